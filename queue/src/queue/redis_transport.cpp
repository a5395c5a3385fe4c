// Job transport over Redis lists. Jobs are appended to the tail of their input list (workers pop
// from the head, so a list is served first in, first out); a waiting job's answer arrives on the
// list reply_prefix + id, asynchronous results on queue_out; the worker's presence record is the
// string under "<queue_sync>:heartbeat".
#include <algorithm>
#include <thread>

#include "queue/redis_client.h"
#include "queue/transport.h"

namespace gw::queue {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class RedisTransport final : public JobTransport, public WorkerHeartbeatReader, public WorkerHeartbeatLister {
 public:
  RedisTransport(RedisAddress addr, QueueNames names, ConnectOptions opts)
      : names_(std::move(names)), opts_(opts), client_(std::move(addr), opts) {}

  Status close() override {
    client_.close();
    return Status::success();
  }

  std::string name() const override { return "redis"; }

  Status ping() override { return client_.ping(); }

  Status enqueue(QueueMessage msg, int64_t size_mb) override {
    if (msg.processing_mode == ProcessingMode::Sync && !msg.reply_to) msg.reply_to = names_.reply_prefix + msg.id;
    if (msg.created_at.secs == Timestamp::kYearOne && msg.created_at.nanos == 0) msg.created_at = Timestamp::now();
    std::string queue = queue_for_message(names_, &msg, size_mb);
    auto r = client_.command({"RPUSH", queue, to_gateway_json(msg)});
    if (!r.ok() && r.error().is(ErrorCode::Unavailable) && client_.backoff_left().count() > 0) {
      // A loss seen a moment ago (by another caller) must not refuse a job once the server is
      // back: the pause before the next connection attempt is waited out, once.
      std::this_thread::sleep_for(client_.backoff_left());
      r = client_.command({"RPUSH", queue, to_gateway_json(msg)});
    }
    if (!r.ok()) return r.error().wrap("enqueue " + queue);
    return Status::success();
  }

  Result<std::optional<QueueMessage>> wait_reply(const std::string& job_id, milliseconds limit,
                                                 const std::atomic<bool>* cancel) override {
    return pop_message(names_.reply_prefix + job_id, limit, cancel, "BLPOP");
  }

  Result<std::optional<QueueMessage>> read_result(milliseconds wait) override {
    return pop_message(names_.queue_out, wait, nullptr, "BRPOP");
  }

  Result<std::vector<QueueMessage>> list(const std::string& queue, int64_t limit) override {
    if (limit <= 0) limit = 100;
    auto r = client_.command({"LRANGE", queue, "0", std::to_string(limit - 1)});
    if (!r.ok()) return r.error();
    std::vector<QueueMessage> out;
    for (const auto& e : r->elements) {
      auto m = parse_message(e.str);
      if (m.ok()) out.push_back(std::move(m.value()));
    }
    return out;
  }

  Result<bool> remove(const std::string& job_id) override {
    std::vector<std::string> queues = names_.priority_queues;
    queues.push_back(names_.queue_in);
    for (const auto& q : queues) {
      if (q.empty()) continue;
      auto r = client_.command({"LRANGE", q, "0", "-1"});
      if (!r.ok()) return r.error();
      for (const auto& e : r->elements) {
        auto m = parse_message(e.str);
        if (!m.ok() || m->id != job_id) continue;
        auto d = client_.command({"LREM", q, "1", e.str});
        if (!d.ok()) return d.error();
        if (d->integer > 0) return true;
      }
    }
    return false;
  }

  Result<std::map<std::string, int64_t>> stats() override {
    std::vector<std::string> queues = names_.priority_queues;
    for (const auto* q : {&names_.queue_in, &names_.queue_out, &names_.queue_dlq, &names_.queue_pending})
      queues.push_back(*q);
    std::map<std::string, int64_t> out;
    for (const auto& q : queues) {
      if (q.empty() || out.count(q)) continue;
      auto n = client_.llen(q);
      if (!n.ok()) return n.error();
      out[q] = *n;
    }
    return out;
  }

  Result<int64_t> queue_length(const std::string& queue) override { return client_.llen(queue); }

  Result<std::optional<WorkerHeartbeat>> read_worker_heartbeat() override {
    auto v = client_.get(heartbeat_key(names_.queue_sync));
    if (!v.ok()) return v.error();
    if (!v->has_value()) return std::optional<WorkerHeartbeat>();
    auto hb = parse_heartbeat(**v);
    if (!hb.ok()) return hb.error().wrap("heartbeat");
    return std::optional<WorkerHeartbeat>(std::move(hb.value()));
  }

  Result<std::vector<WorkerHeartbeat>> list_worker_heartbeats() override {
    auto one = read_worker_heartbeat();
    if (!one.ok()) return one.error();
    std::vector<WorkerHeartbeat> out;
    if (one->has_value()) out.push_back(std::move(**one));
    return out;
  }

 private:
  // Pops one message from `key`, waiting until `limit` passes. A lost connection is retried
  // (after the client's pause) until then; the last connection error is returned when the limit
  // passes while the server is unreachable.
  Result<std::optional<QueueMessage>> pop_message(const std::string& key, milliseconds limit,
                                                  const std::atomic<bool>* cancel, const char* cmd) {
    auto deadline = Clock::now() + limit;
    std::optional<Error> last;
    for (;;) {
      if (cancel && cancel->load()) return make_error("wait cancelled: context canceled");
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        if (last) return *last;
        return std::optional<QueueMessage>();
      }
      // Short slices keep a cancelled or disconnected caller from waiting the whole limit.
      auto slice = std::min<milliseconds>(left, cancel ? milliseconds(1000) : left);
      slice = std::max<milliseconds>(slice, milliseconds(10));
      char secs[32];
      std::snprintf(secs, sizeof secs, "%.3f", static_cast<double>(slice.count()) / 1000.0);
      auto r = client_.command({cmd, key, secs}, slice);
      if (!r.ok()) {
        const auto& text = r.error().message();
        if (text.rfind("redis: ", 0) != 0 || text == "redis: client is closed") return r.error();
        last = r.error();  // connection trouble: try again until the limit
        auto pause = std::max(client_.backoff_left(), milliseconds(50));
        auto rest = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        std::this_thread::sleep_for(std::max(milliseconds(0), std::min(pause, rest)));
        continue;
      }
      last.reset();
      if (r->kind == RedisReply::Kind::Nil || r->elements.size() < 2) continue;
      auto m = parse_message(r->elements[1].str);
      if (!m.ok()) return m.error().wrap("malformed message on " + key);
      return std::optional<QueueMessage>(std::move(m.value()));
    }
  }

  QueueNames names_;
  ConnectOptions opts_;
  RedisClient client_;
};

}  // namespace

Result<std::unique_ptr<JobTransport>> make_redis_transport(const std::string& url, QueueNames names,
                                                           ConnectOptions opts) {
  auto addr = parse_redis_url(url);
  if (!addr.ok()) return addr.error();
  return std::unique_ptr<JobTransport>(std::make_unique<RedisTransport>(std::move(addr.value()), std::move(names), opts));
}

}  // namespace gw::queue
