// The gateway's calls into the core library (its health probe and a conversion) and the readers
// of what came back. Only the three C entry points of the library are used; every text it returns
// is copied and released at once. convert_in_core blocks the calling thread until the core returns
// (no time limit); it keeps no state and may run on many threads at once.
#pragma once

#include <string>

#include "base/result.h"
#include "http/types.h"

namespace gw::convert {

// Health probe of the library: "pong" is success; a null or different answer is an error.
Status ping_core();
// Never fails: every failure comes back as an error answer {"status":"error","msg":...}.
std::string convert_in_core(const std::string& config_json, const std::string& input_path,
                            const std::string& output_dir);
// The report's error text, or "" when it carries none (a text that is not a JSON object included).
std::string core_report_error(const std::string& report);
// 413 when the text reports an exceeded size or row limit, else 400.
unsigned core_error_status(const std::string& error_text);
http::Response write_core_error(const std::string& error_text);
// True when a finished, non-empty regular file other than metadata.json lies below `dir`.
bool output_has_data(const std::string& dir);

}  // namespace gw::convert
