// Shared helpers of the gateway unit tests: a fresh settings store with chosen file values and
// environment, a temporary directory, a SQLite pool with the full schema.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "config/config.h"
#include "config/settings.h"
#include "db/db.h"
#include "db/schema.h"
#include "http/types.h"
#include "requestlog/request_log.h"

namespace gwtest {

// Replaces the process-wide store: built-in defaults, `file` as the file layer, `env` as the
// whole environment; the request log takes the new settings as the server does when it is built.
inline void reset_config(std::map<std::string, gw::config::Value> file = {},
                         std::map<std::string, std::string> env = {}) {
  auto& s = gw::config::global();
  s = gw::config::Store();
  gw::config::register_defaults(s);
  s.set_file_values(std::move(file));
  s.set_env_source([env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  gw::config::load_settings();
  gw::requestlog::configure(gw::config::settings().request_log);
}

class TempDir {
 public:
  TempDir() {
    auto base = std::filesystem::temp_directory_path() / "gw-unit-XXXXXX";
    std::string t = base.string();
    path_ = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A SQLite pool on a file in `dir` with the schema created.
inline std::shared_ptr<gw::db::Pool> schema_pool(const std::string& dir) {
  auto pool = gw::db::open_sqlite(gw::db::sqlite_dsn_with_pragmas(dir + "/test.db"));
  auto st = gw::db::init_schema(*pool, "sqlite");
  if (!st.ok()) return nullptr;
  return pool;
}

inline gw::http::Request make_request(const std::string& method, const std::string& target,
                                      const std::string& remote = "127.0.0.1:40000") {
  gw::http::Request r;
  r.method = boost::beast::http::string_to_verb(method);
  r.method_text = method;
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.remote_addr = remote;
  return r;
}

// The file-creation mask of this process, read without changing it: a directory made with mode
// 0750 comes out as 0750 & ~mask (0700 under umask 077).
inline unsigned process_umask() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

}  // namespace gwtest
