// Start-up pieces of the program: the working directories and the listen address.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace gw::app {

// Candidate directories in order: app.temp_dir, the directory of app.db_path, the directory of
// server.log_file (empty and "." skipped).
std::vector<std::string> working_dirs();
// Creates each with its parents, mode 0750; the first failure is "Failed to create directory %s: %v".
Status ensure_dirs();
// host:port, "[v6]:port" for IPv6 hosts, ":port" for every interface; port 11878 when empty.
std::string listen_addr();

}  // namespace gw::app
