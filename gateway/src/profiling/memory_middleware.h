// The app.debug memory middleware: a "[MEM]" line before and after every handler, labelled with
// the route pattern; after a conversion the allocator returns its free memory first and a third
// line shows what remains.
#pragma once

#include <functional>
#include <string>

#include "http/types.h"

namespace gw::profiling {

http::Middleware memory_middleware(std::function<std::string(const http::Request&)> route_of);
// "[MEM] label | Alloc=%d MB | Sys=%d MB | NumGC=0" from the process's own memory statistics.
void log_mem_stats(const std::string& label);
// Makes the allocator give free memory back to the system (mimalloc when linked, else glibc).
void release_free_memory();

}  // namespace gw::profiling
