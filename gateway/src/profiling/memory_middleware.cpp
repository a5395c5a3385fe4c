// Memory lines around handlers.
#include "profiling/memory_middleware.h"

#include <malloc.h>

#include <cstdlib>
#include <fstream>

#include "base/text/strings.h"
#include "util/log.h"

// Present when the program links mimalloc (not in sanitizer builds).
extern "C" void mi_collect(bool force) __attribute__((weak));

namespace gw::profiling {

// Logs the process's memory around each request handler. The middleware calls log_mem_stats before
// and after the next handler, and for the conversion route releases free allocator memory and logs
// a third time. Figures come from /proc/self/status and stay 0 if it cannot be read.
void log_mem_stats(const std::string& label) {
  std::ifstream f("/proc/self/status");
  std::string line;
  int64_t rss_kb = 0, vm_kb = 0;
  while (std::getline(f, line)) {
    // The value is in kB; strtoll skips the padding and stops at the unit.
    if (str::starts_with(line, "VmRSS:")) rss_kb = std::strtoll(line.c_str() + 6, nullptr, 10);
    if (str::starts_with(line, "VmSize:")) vm_kb = std::strtoll(line.c_str() + 7, nullptr, 10);
  }
  log::printf("[MEM] {} | Alloc={} MB | Sys={} MB | NumGC=0", label, rss_kb / 1024, vm_kb / 1024);
}

void release_free_memory() {
  // The weak symbol has a null address when mimalloc is not linked.
  if (mi_collect) {
    mi_collect(true);
  } else {
    ::malloc_trim(0);
  }
}

http::Middleware memory_middleware(std::function<std::string(const http::Request&)> route_of) {
  return [route_of = std::move(route_of)](http::Request& req, const http::Handler& next) {
    // Taken before next runs, so all lines of a request share one label.
    const std::string route = route_of ? route_of(req) : std::string();
    log_mem_stats("Before: " + route);
    http::Response r = next(req);
    log_mem_stats("After: " + route);
    if (route == "/api/v1/convert") {
      release_free_memory();
      log_mem_stats("After GC: " + route);
    }
    return r;
  };
}

}  // namespace gw::profiling
