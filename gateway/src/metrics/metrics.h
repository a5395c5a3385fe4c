// The gateway's own metrics: a small registry holding four families (active jobs gauge, jobs
// counter by status, file-size histogram, analyze counter by kind and status) with Prometheus text
// exposition, and process-wide refusal counters by reason (not exposed). Updates are lock-free
// for existing series; every update does nothing before Init().
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace gw::metrics {

void Init();

// Prometheus text exposition (format 0.0.4) of the registry; families sorted by name.
std::string Expose();

void IncJobs(const std::string& status);
void ObserveFileSize(int64_t bytes);
void IncAnalyze(const std::string& kind, const std::string& status);
void IncActive();
void DecActive();

std::atomic<int64_t>& rejectionCounter(const std::string& reason);

// Test hook: drop the registry so Init() starts from zero.
void ResetForTests();

}  // namespace gw::metrics
