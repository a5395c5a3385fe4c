// The moment the program's code was initialised: the start of its uptime (health, the agent's stats).
#pragma once

#include <chrono>

namespace gw::util {

std::chrono::steady_clock::time_point process_start();

}  // namespace gw::util
