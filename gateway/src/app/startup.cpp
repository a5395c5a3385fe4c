// Directories, listen address and the memory line.
#include "app/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "base/text/strings.h"
#include "config/settings.h"
#include "util/log.h"

namespace gw::app {

namespace {
// Turns the settings into directories on disk and a listen address. ensure_dirs takes the list
// from working_dirs and has mkdir_all build each path one level at a time, stopping at the first
// failure. The settings are read again on each call, and nothing is kept between calls.
std::string dir_part(const std::string& path) {
  if (path.empty()) return ".";
  auto parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

Status mkdir_all(const std::string& dir) {
  std::string cur;
  std::filesystem::path p(dir);
  for (const auto& part : p) {
    if (!cur.empty() && cur.back() != '/') cur.push_back('/');
    cur += part.string();
    // An absolute path yields "/" as its first part, which needs no mkdir: for "/var/gw" the calls
    // are "/var", then "/var/gw".
    if (cur == "/" || cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0750) != 0 && errno != EEXIST) {
      return make_error("mkdir " + cur + ": " + std::strerror(errno));
    }
    // EEXIST is also the answer for a plain file of that name, so stat decides. It follows links,
    // so a link to a directory passes.
    struct stat st {};
    if (::stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return make_error("mkdir " + cur + ": not a directory");
  }
  return {};
}
}  // namespace

std::vector<std::string> working_dirs() {
  std::vector<std::string> out;
  for (const std::string& d : {config::settings().limits.temp_dir, dir_part(config::settings().database.path),
                               dir_part(config::settings().server.log_file)}) {
    if (d.empty() || d == ".") continue;
    out.push_back(d);
  }
  return out;
}

Status ensure_dirs() {
  for (const auto& d : working_dirs()) {
    if (Status st = mkdir_all(d); !st.ok()) return make_error(fmt::format("Failed to create directory {}: {}", d, st.error().message()));
  }
  return {};
}

std::string listen_addr() {
  std::string host(str::trim(config::settings().server.host));
  std::string port(str::trim(config::settings().server.port));
  // A port written as ":8080" becomes "8080", since the colon is added back below.
  if (!port.empty() && port[0] == ':') port = port.substr(1);
  if (port.empty()) port = "11878";
  // A colon inside the host marks an IPv6 address: "::1" with an empty port gives "[::1]:11878".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace gw::app
