// A run context of the test's own for a scope, with an executor of a given size: the code under test
// takes that size as the parallelism it may use, whatever the machine has, and draws its helpers from
// an executor the test can observe.
#pragma once

#include <cstddef>
#include <memory>

#include "util/executor.h"
#include "util/run_context.h"

namespace gw::test {

struct ExecutorRun {
  explicit ExecutorRun(size_t threads)
      : executor(std::make_shared<Executor>(threads)),
        context(std::make_shared<RunContext>(RunLimits{}, nullptr, executor)),
        scope(context) {}

  std::shared_ptr<Executor> executor;
  RunContextPtr context;
  RunScope scope;
};

}  // namespace gw::test
