// Fuzz target: the JSON-RPC decoder of POST /mcp over arbitrary bodies. Any body must give a
// request or an error, never a crash, a hang or unbounded memory (deep nesting is refused before
// parsing); a decoded request's method is a text and its id is a value that can be written back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mcp/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto rq = gw::mcp::decode_rpc_request(body);
  if (rq.ok()) {
    // The answer carries the id back: writing it must not throw whatever it holds.
    std::string id = rq->id.dump(-1, ' ', false, gw::mcp::Json::error_handler_t::replace);
    if (id.empty()) __builtin_trap();
  }
  return 0;
}
