// Memory lines around handlers.
#include "profiling/memory_middleware.h"

#include <malloc.h>

#include "app/startup.h"

// Present when the program links mimalloc (not in sanitizer builds).
extern "C" void mi_collect(bool force) __attribute__((weak));

namespace gw::profiling {

void release_free_memory() {
  if (mi_collect) {
    mi_collect(true);
  } else {
    ::malloc_trim(0);
  }
}

http::Middleware memory_middleware(std::function<std::string(const http::Request&)> route_of) {
  return [route_of = std::move(route_of)](http::Request& req, const http::Handler& next) {
    const std::string route = route_of ? route_of(req) : std::string();
    app::log_mem_stats("Before: " + route);
    http::Response r = next(req);
    app::log_mem_stats("After: " + route);
    if (route == "/api/v1/convert") {
      release_free_memory();
      app::log_mem_stats("After GC: " + route);
    }
    return r;
  };
}

}  // namespace gw::profiling
