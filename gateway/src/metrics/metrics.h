// The gateway's own metrics: a small registry holding four families (active jobs gauge, jobs
// counter by status, file-size histogram, analyze counter by kind and status) with Prometheus text
// exposition, and process-wide refusal counters by reason (not exposed). Updates are lock-free
// for existing series; every update does nothing before Init().
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace gw::metrics {

void init();

// Prometheus text exposition (format 0.0.4) of the registry; families sorted by name.
std::string expose();

void inc_jobs(const std::string& status);
void observe_file_size(int64_t bytes);
void inc_analyze(const std::string& kind, const std::string& status);
void inc_active();
void dec_active();

std::atomic<int64_t>& rejection_counter(const std::string& reason);

// Figures of the start page (/api/v1/stats): conversions running now, conversions counted since
// start (every status), and requests received since start. Zero before Init().
struct Figures {
  int64_t active_jobs = 0;
  uint64_t total_jobs = 0;
  uint64_t total_requests = 0;
};
Figures figures();
void inc_requests();

// Test hook: drop the registry so Init() starts from zero.
void reset_for_tests();

}  // namespace gw::metrics
