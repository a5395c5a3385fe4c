// The files built into the program at compile time (web pages, styles, scripts, fonts, the
// documentation site and the page templates), looked up by their name relative to the build's
// roots ("assets/index.html", "templates/site_demo.mustache"). Read-only, shared by all threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw::web {

// The bytes of a built-in file; nullopt when no such file was built in.
std::optional<std::string_view> embedded_file(std::string_view name);
// True when some built-in file lies below the folder `dir` ("assets/docs-site").
bool embedded_dir_exists(std::string_view dir);
// Names of all built-in files, sorted.
std::vector<std::string_view> embedded_names();

}  // namespace gw::web
