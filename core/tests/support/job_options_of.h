// Test helper: the typed job options of a configuration written as JSON text or held as a document.
#pragma once

#include <memory>
#include <string_view>

#include "settings/job_options.h"

namespace gw::test {

inline JobOptionsPtr options_of_doc(const Json& doc) { return std::make_shared<const JobOptions>(parse_job_options(&doc)); }
inline JobOptionsPtr options_of(std::string_view json) { return options_of_doc(Json::parse(json)); }

}  // namespace gw::test
