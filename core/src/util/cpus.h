// How many CPUs this process may run on: its affinity mask (which `taskset` or a container narrows),
// else the hardware threads, and at least 1.
#pragma once

#include <cstddef>

namespace gw {

size_t usable_cpus();

}  // namespace gw
