// OneCpuScope: narrows the calling thread (and the threads it starts meanwhile) to the first CPU it may
// run on, for tests that compare a result on one CPU with the result on all; the earlier affinity is
// put back when the scope ends. Header-only.
#pragma once

#include <sched.h>

#include <gtest/gtest.h>

namespace gw::test {

class OneCpuScope {
 public:
  OneCpuScope() {
    CPU_ZERO(&saved_);
    EXPECT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &one);
        break;
      }
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  }
  ~OneCpuScope() { EXPECT_EQ(sched_setaffinity(0, sizeof saved_, &saved_), 0); }
  OneCpuScope(const OneCpuScope&) = delete;
  OneCpuScope& operator=(const OneCpuScope&) = delete;

 private:
  cpu_set_t saved_;
};

}  // namespace gw::test
