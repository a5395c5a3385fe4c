// Text form of a duration for log lines: two decimals in the largest unit in which it is at least 1
// ("1.50s", "350.20ms", "12.00µs", "5.00ns"), half rounded up.
#pragma once

#include <chrono>
#include <string>

namespace gw {

std::string format_duration(std::chrono::nanoseconds d);

}  // namespace gw
