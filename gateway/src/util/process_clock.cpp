#include "util/process_clock.h"

namespace gw::util {

std::chrono::steady_clock::time_point process_start() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}

namespace {
// Notes the start time when the program's code is initialised.
[[maybe_unused]] const auto kStartNoted = process_start();
}  // namespace

}  // namespace gw::util
