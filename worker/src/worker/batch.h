// Batch mode: one conversion outside the queues, on the calling thread, without a time limit.
#pragma once

#include <string>

#include "base/result.h"

namespace gw::worker {

// The run report (also when its status is "error"), or "Ошибка выполнения core_execute: <refusal>".
Result<std::string> run_batch(const std::string& config, const std::string& input_path, const std::string& output_path);

}  // namespace gw::worker
