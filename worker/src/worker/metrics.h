// Process-wide worker metrics: jobs under way, finished and failed jobs, a duration histogram and
// the last length seen of each queue, rendered as Prometheus text for the health endpoint. Lock-free
// on the per-job path; safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace gw::worker::metrics {

extern std::atomic<uint64_t> active_jobs;
// Worker tasks that hold a working broker connection; /health is not ready while one lacks it.
extern std::atomic<uint64_t> connected_tasks;
extern std::atomic<uint64_t> expected_tasks;

// Takes the job back from active_jobs and counts it (success: the conversion returned its report).
void record_job_finished(bool success, double seconds);
void set_queue_length(const std::string& queue, uint64_t length);
std::string render_prometheus();
double unix_timestamp_secs();

}  // namespace gw::worker::metrics
