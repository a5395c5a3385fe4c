// Copies and frees the library's texts.
#include "bridge/core.h"

#include <memory>

#include "gridwell_core.h"

namespace gw::bridge {

namespace {
// Asks the core library for its ping text, judges it, and lets a unique_ptr hand any non-null text
// back to the library's own free function.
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

}  // namespace gw::bridge
