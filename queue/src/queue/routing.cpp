/*
 * Chooses the queue a job is put on from its demo flag, size and processing mode, without touching
 * a connection. queue_for_message tries the rules in that order; its size rule asks
 * priority_queue_for_size, which gets each level's name from priority_queue_name. Everything comes
 * from the QueueNames passed in, so no state is kept between calls.
 */
#include <algorithm>

#include "queue/transport.h"

namespace gw::queue {

std::pair<std::string, std::string> split_queue_suffix(const std::string& queue_in, const std::string& queue_sync) {
  auto p = queue_sync.find(":sync");
  if (p != std::string::npos && queue_in.size() >= p) {
    std::string cut = queue_sync.substr(0, p) + queue_sync.substr(p + 5);
    if (cut == queue_in) return {queue_in.substr(0, p), queue_in.substr(p)};
  }
  return {queue_in, ""};
}

std::string priority_queue_name(const QueueNames& n, const std::string& level) {
  auto [base, suffix] = split_queue_suffix(n.queue_in, n.queue_sync);
  // A suffixed name is returned without a look at priority_queues; an unsuffixed one must be
  // listed there, and "" tells the caller to try the next level.
  if (!suffix.empty()) return base + ":" + level + suffix;
  std::string name = base + ":" + level;
  if (std::find(n.priority_queues.begin(), n.priority_queues.end(), name) != n.priority_queues.end()) return name;
  return "";
}

std::string priority_queue_for_size(const QueueNames& n, int64_t size_mb) {
  int64_t high = n.threshold_high_mb > 0 ? n.threshold_high_mb : 5;
  int64_t medium = n.threshold_medium_mb > 0 ? n.threshold_medium_mb : 15;
  int64_t low = n.threshold_low_mb > 0 ? n.threshold_low_mb : 35;
  // Limits are inclusive and a missing level falls through: with 5/15/35, a 5 MB job goes to
  // medium when no high queue is listed, and a 36 MB job to queue_in.
  if (size_mb <= high) {
    if (auto q = priority_queue_name(n, "high"); !q.empty()) return q;
  }
  if (size_mb <= medium) {
    if (auto q = priority_queue_name(n, "medium"); !q.empty()) return q;
  }
  if (size_mb <= low) {
    if (auto q = priority_queue_name(n, "low"); !q.empty()) return q;
  }
  return n.queue_in.empty() ? "excel:in" : n.queue_in;
}

std::string queue_for_message(const QueueNames& n, const QueueMessage* m, int64_t size_mb) {
  if (m && m->demo) {
    auto [base, suffix] = split_queue_suffix(n.queue_in, n.queue_sync);
    return (base.empty() ? std::string("excel:in") : base) + ":demo" + suffix;
  }
  if (!n.priority_queues.empty()) {
    if (auto q = priority_queue_for_size(n, size_mb); !q.empty()) return q;
  }
  // Reached only with no priority queues configured, since the size rule always yields a name.
  if (m && m->processing_mode == ProcessingMode::Sync) return n.queue_sync;
  return n.queue_in.empty() ? "excel:in" : n.queue_in;
}

}  // namespace gw::queue
