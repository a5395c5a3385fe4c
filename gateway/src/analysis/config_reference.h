// The configuration reference served by GET /api/v1/config/default and the MCP tool
// default_config: a ready job configuration to start from, and the accepted formats, job modes,
// column type codes, preset date formats and number rules, and the plugin steps with an example
// each. Built anew on every call; the presets are loaded once per process.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace gw::analysis {

// `presets_root`: app.default_config_path.
nlohmann::ordered_json build_config_default(const std::string& presets_root);

}  // namespace gw::analysis
