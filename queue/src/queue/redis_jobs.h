// Jobs in flight on Redis. A worker moves a job atomically from its input list to the tail of the
// pending list, and records a lease (deadline and source list) and a delivery count beside it; the
// lease is renewed while the job is worked on. Whatever sits on the pending list with an expired
// lease belonged to a worker that died: the clean-up puts it back at the head of its input list, or,
// once it was delivered too often, moves it to a list of abandoned jobs that the caller fails. Every
// step is one Lua script, so several workers may take and sweep at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "queue/redis_client.h"

namespace gw::queue {

struct TakenJob {
  std::string source;   // the input list it came from
  std::string payload;  // the message exactly as queued (the pending entry)
  uint64_t deliveries = 1;
};

struct SweepOutcome {
  int64_t returned = 0;               // put back on their input lists
  std::vector<std::string> abandoned;  // delivered too often: to be failed by the caller
};

class RedisJobs {
 public:
  // `pending` is the pending list; the lease hash, the delivery counts and the abandoned jobs live
  // under "<pending>:leases", "<pending>:deliveries" and "<pending>:abandoned".
  RedisJobs(RedisClient& client, std::string pending);

  // The first job of the first non-empty list of `sources`, leased for `lease`; nullopt when all
  // are empty.
  Result<std::optional<TakenJob>> take(const std::vector<std::string>& sources, std::chrono::milliseconds lease);
  // Renews the lease; false when it is no longer held (the clean-up took the job back).
  Result<bool> renew(const std::string& payload, const std::string& source, std::chrono::milliseconds lease);
  // The job is done: its pending entry, lease and count go.
  Status finish(const std::string& payload);
  // Back at the head of `source`, not counted as a delivery (a stop before the job was started).
  Status give_back(const std::string& payload, const std::string& source);
  // One pass over the first `batch` pending entries. An entry without a lease (left by an older
  // worker) is given one of `orphan_lease`, with `fallback_source` as its list.
  Result<SweepOutcome> sweep(uint64_t max_deliveries, size_t batch, std::chrono::milliseconds orphan_lease,
                             const std::string& fallback_source);
  // Abandoned jobs a caller did not get to fail (it died in between).
  Result<std::vector<std::string>> abandoned(size_t limit);
  Status forget_abandoned(const std::string& payload);

  const std::string& leases_key() const { return leases_; }
  const std::string& deliveries_key() const { return deliveries_; }
  const std::string& abandoned_key() const { return abandoned_; }

 private:
  RedisClient& client_;
  std::string pending_, leases_, deliveries_, abandoned_;
};

}  // namespace gw::queue
