// The gateway's calls into the core library. Only the three C entry points cross: run_conversion,
// ping_rust and free_rust_string; every text the library returns is copied and freed here.
#pragma once

#include <string>

#include "base/result.h"

namespace gw::bridge {

// Health probe: "pong" is success; a null or different answer is an error.
Status Ping();

// Runs one conversion in process on the calling thread and returns the copied report text (or the
// library's error answer). The extension point of the convert endpoint.
std::string RunConversion(const std::string& config_json, const std::string& input_path, const std::string& output_dir);

}  // namespace gw::bridge
