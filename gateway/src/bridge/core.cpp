// Copies and frees the library's texts.
#include "bridge/core.h"

#include <memory>

#include "gridwell_core.h"

namespace gw::bridge {

namespace {
struct Freer {
  void operator()(char* p) const { free_rust_string(p); }
};
}  // namespace

Status Ping() {
  std::unique_ptr<char, Freer> p(ping_rust());
  if (!p) return make_error("rust library returned nil pointer");
  std::string text(p.get());
  if (text != "pong") return make_error("rust library returned unexpected response: " + text);
  return {};
}

std::string RunConversion(const std::string& config_json, const std::string& input_path, const std::string& output_dir) {
  std::unique_ptr<char, Freer> p(run_conversion(config_json.c_str(), input_path.c_str(), output_dir.c_str()));
  if (!p) return R"({"status":"error","msg":"core returned no report"})";
  return std::string(p.get());
}

}  // namespace gw::bridge
