// Job transport over RabbitMQ (AMQP 0-9-1, default exchange, queue name as routing key). Jobs are
// published as persistent messages to their input queue (a durable quorum queue, created when
// missing as workers create theirs, so that a broker restart keeps every waiting job);
// a waiting job's answer is fetched with basic.get from the queue reply_prefix + id, which the
// gateway declares before the job leaves (with an expiry, so an abandoned one disappears);
// asynchronous results are fetched from queue_out. Presence records are messages with a 60 s
// expiry in the queue "<queue_sync>:heartbeat": the gateway reads them without taking them
// (fetched unacknowledged, handed back when the channel closes).
#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "queue/amqp_client.h"
#include "queue/amqp_queues.h"
#include "queue/transport.h"

namespace gw::queue {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Conn = AmqpConnection;
constexpr amqp_channel_t kChannel = kConfirmChannel;
constexpr size_t kPeekLimit = 1000;

class RabbitTransport final : public JobTransport, public WorkerHeartbeatReader, public WorkerHeartbeatLister {
 public:
  RabbitTransport(AmqpEndpoint endpoint, QueueNames names, ConnectOptions opts)
      : endpoint_(std::move(endpoint)), names_(std::move(names)), opts_(opts) {}

  Status close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle_.clear();
    return Status::success();
  }

  std::string name() const override { return "rabbitmq"; }

  Status ping() override {
    return with_conn([&](Conn& c) -> Status { return c.ping(kChannel); });
  }

  Status enqueue(QueueMessage msg, int64_t size_mb) override {
    if (msg.processing_mode == ProcessingMode::Sync && !msg.reply_to) msg.reply_to = names_.reply_prefix + msg.id;
    if (msg.created_at.secs == Timestamp::kYearOne && msg.created_at.nanos == 0) msg.created_at = Timestamp::now();
    std::string queue = queue_for_message(names_, &msg, size_mb);
    std::string body = to_gateway_json(msg);
    Status sent = publish_job(msg, queue, body);
    if (!sent.ok() && backoff_left().count() > 0) {
      // A loss seen a moment ago (by another caller) must not refuse a job once the broker is
      // back: the pause before the next connection attempt is waited out, once.
      std::this_thread::sleep_for(backoff_left());
      sent = publish_job(msg, queue, body);
    }
    return sent;
  }

  Status publish_job(const QueueMessage& msg, const std::string& queue, const std::string& body) {
    return with_conn([&](Conn& c) -> Status {
      if (msg.processing_mode == ProcessingMode::Sync) {
        // The answer queue exists before the job can be taken; unused for a while, it expires.
        int64_t ttl_ms = static_cast<int64_t>(std::min<uint64_t>(msg.timeout_secs, 86400) + 300) * 1000;
        GW_RETURN_IF_ERROR(c.declare_queue(kChannel, *msg.reply_to, ttl_ms));
      }
      GW_RETURN_IF_ERROR(ensure_queue(c, queue));
      // The job is accepted only once the broker holds it (a confirmed publish).
      return c.publish(queue, body, persistent_json_properties());
    });
  }

  Result<std::optional<QueueMessage>> wait_reply(const std::string& job_id, milliseconds limit,
                                                 const std::atomic<bool>* cancel) override {
    std::string q = names_.reply_prefix + job_id;
    auto r = poll_get(q, limit, cancel);
    if (r.ok() || (cancel && cancel->load())) {
      // The answer queue has served its purpose (answered, or nobody waits any more).
      (void)with_conn([&](Conn& c) -> Status {
        (void)c.delete_queue(kChannel, q);
        return Status::success();
      });
    }
    return r;
  }

  Result<std::optional<QueueMessage>> read_result(milliseconds wait) override {
    return poll_get(names_.queue_out, wait, nullptr);
  }

  Result<std::vector<QueueMessage>> list(const std::string& queue, int64_t limit) override {
    std::vector<QueueMessage> out;
    auto st = peek(queue, limit > 0 ? static_cast<size_t>(limit) : 100, [&](const std::string& body, uint64_t) {
      auto m = parse_message(body);
      if (m.ok()) out.push_back(std::move(m.value()));
      return false;
    });
    if (!st.ok()) return st.error();
    return out;
  }

  Result<bool> remove(const std::string& job_id) override {
    std::vector<std::string> queues = names_.priority_queues;
    queues.push_back(names_.queue_in);
    for (const auto& q : queues) {
      if (q.empty()) continue;
      bool found = false;
      auto st = peek(q, kPeekLimit, [&](const std::string& body, uint64_t) {
        auto m = parse_message(body);
        found = m.ok() && m->id == job_id;
        return found;  // acknowledged (taken) when it is the job
      });
      if (!st.ok()) return st.error();
      if (found) return true;
    }
    return false;
  }

  Result<std::map<std::string, int64_t>> stats() override {
    std::vector<std::string> queues = names_.priority_queues;
    for (const auto* q : {&names_.queue_in, &names_.queue_out, &names_.queue_dlq}) queues.push_back(*q);
    std::map<std::string, int64_t> out;
    for (const auto& q : queues) {
      if (q.empty() || out.count(q)) continue;
      auto n = queue_length(q);
      if (!n.ok()) return n.error();
      out[q] = *n;
    }
    return out;
  }

  Result<int64_t> queue_length(const std::string& queue) override {
    int64_t n = 0;
    auto st = with_conn([&](Conn& c) -> Status {
      auto len = c.queue_length(kChannel, queue);
      if (len.ok()) n = static_cast<int64_t>(*len);
      if (len.ok() || len.error().is(ErrorCode::NotFound)) return Status::success();
      return len.error();
    });
    if (!st.ok()) return st.error();
    return n;
  }

  Result<std::optional<WorkerHeartbeat>> read_worker_heartbeat() override {
    auto all = read_heartbeats();
    if (!all.ok()) return all.error();
    std::optional<WorkerHeartbeat> best;
    for (auto& hb : *all)
      if (!best || hb.ts >= best->ts) best = std::move(hb);
    return best;
  }

  Result<std::vector<WorkerHeartbeat>> list_worker_heartbeats() override {
    auto all = read_heartbeats();
    if (!all.ok()) return all.error();
    std::unordered_map<std::string, WorkerHeartbeat> latest;
    for (auto& hb : *all) {
      auto it = latest.find(hb.worker_id);
      if (it == latest.end() || hb.ts >= it->second.ts) latest[hb.worker_id] = std::move(hb);
    }
    std::vector<WorkerHeartbeat> out;
    for (auto& [_, hb] : latest) out.push_back(std::move(hb));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.worker_id < b.worker_id; });
    return out;
  }

 private:
  Result<std::vector<WorkerHeartbeat>> read_heartbeats() {
    std::vector<WorkerHeartbeat> out;
    auto st = peek(heartbeat_key(names_.queue_sync), kPeekLimit, [&](const std::string& body, uint64_t) {
      auto hb = parse_heartbeat(body);
      if (hb.ok()) out.push_back(std::move(hb.value()));
      return false;
    });
    if (!st.ok()) return st.error();
    return out;
  }

  // A job queue is created when missing, as a worker creates it; one that exists is used as it is.
  Status ensure_queue(Conn& c, const std::string& queue) {
    auto len = c.queue_length(kChannel, queue);
    if (len.ok()) return Status::success();
    if (!len.error().is(ErrorCode::NotFound) || !c.alive()) return len.error();
    return c.declare_job_queue(kChannel, queue);
  }

  // One message of `queue`; nothing when the queue is empty or does not exist.
  Result<std::optional<AmqpMessage>> get_one(Conn& c, const std::string& queue, bool no_ack) {
    auto m = c.get(kChannel, queue, no_ack, opts_.max_message_bytes);
    if (!m.ok() && m.error().is(ErrorCode::NotFound) && c.alive()) return std::optional<AmqpMessage>();
    return m;
  }

  // Fetches up to `limit` messages unacknowledged; `take` says which to acknowledge (take away).
  // Closing the channel afterwards hands every other one back to the queue.
  template <typename F>
  Status peek(const std::string& queue, size_t limit, F take) {
    return with_conn([&](Conn& c) -> Status {
      Status result = Status::success();
      for (size_t i = 0; i < limit; ++i) {
        auto m = get_one(c, queue, false);
        if (!m.ok()) {
          result = m.error();
          break;
        }
        if (!m->has_value()) break;
        if (take((*m)->body, (*m)->tag)) {
          result = c.ack(kChannel, (*m)->tag);
          break;
        }
      }
      c.close_channel(kChannel);
      return result;
    });
  }

  // Polls `queue` every 50 ms until a message comes or `limit` passes; connection trouble is
  // retried until the limit (the last error is returned when it passes while the broker is away).
  Result<std::optional<QueueMessage>> poll_get(const std::string& queue, milliseconds limit,
                                               const std::atomic<bool>* cancel) {
    auto deadline = Clock::now() + limit;
    std::optional<Error> last;
    for (;;) {
      if (cancel && cancel->load()) return make_error("wait cancelled: context canceled");
      std::optional<std::string> body;
      std::optional<Error> fatal;
      auto st = with_conn([&](Conn& c) -> Status {
        auto m = get_one(c, queue, true);
        if (!m.ok()) {
          if (c.alive()) fatal = m.error();  // the broker refused: not a connection problem
          return m.error();
        }
        if (*m) body = std::move((*m)->body);
        return Status::success();
      });
      if (fatal) return *fatal;
      if (st.ok()) {
        last.reset();
        if (body) {
          auto m = parse_message(*body);
          if (!m.ok()) return m.error().wrap("malformed message on " + queue);
          return std::optional<QueueMessage>(std::move(m.value()));
        }
      } else {
        last = st.error();
      }
      auto now = Clock::now();
      if (now >= deadline) {
        if (last) return *last;
        return std::optional<QueueMessage>();
      }
      auto pause = last ? std::max(backoff_left(), milliseconds(50)) : milliseconds(50);
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    }
  }

  milliseconds backoff_left() {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    return retry_at_ > now ? std::chrono::duration_cast<milliseconds>(retry_at_ - now) : milliseconds(0);
  }

  Result<std::unique_ptr<Conn>> acquire(bool* reused = nullptr) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return make_error(ErrorCode::Unavailable, "amqp: transport is closed");
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        if (reused) *reused = true;
        return c;
      }
      if (Clock::now() < retry_at_) return last_error_;
    }
    auto c = AmqpConnection::open(endpoint_, AmqpTimeouts{opts_.connect_timeout, opts_.command_timeout});
    std::lock_guard lk(mu_);
    if (!c.ok()) {
      backoff_ = backoff_.count() == 0 ? opts_.backoff_min : std::min(backoff_ * 2, opts_.backoff_max);
      retry_at_ = Clock::now() + backoff_;
      last_error_ = c.error();
      return c.error();
    }
    backoff_ = milliseconds(0);
    retry_at_ = {};
    return std::move(c.value());
  }

  // Runs `fn` on a borrowed connection; a dead connection is not given back.
  // A pooled connection found dead (the broker restarted, or closed it while idle) is replaced and
  // `fn` run once more on a fresh one, with every other idle connection dropped as well.
  template <typename F>
  Status with_conn(F fn) {
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      auto lease = acquire(&reused);
      if (!lease.ok()) return lease.error();
      auto c = std::move(lease.value());
      Status st = fn(*c);
      if (c->alive()) {
        std::lock_guard lk(mu_);
        if (!closed_ && idle_.size() < opts_.max_idle_connections) idle_.push_back(std::move(c));
        return st;
      }
      if (st.ok() || !reused || attempt > 0) return st;
      std::lock_guard lk(mu_);
      idle_.clear();
    }
  }

  AmqpEndpoint endpoint_;
  QueueNames names_;
  ConnectOptions opts_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  Clock::time_point retry_at_{};
  milliseconds backoff_{0};
  Error last_error_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<JobTransport>> make_rabbitmq_transport(const std::string& url, QueueNames names,
                                                              ConnectOptions opts) {
  auto u = parse_amqp_url(url);
  if (!u.ok()) return u.error();
  return std::unique_ptr<JobTransport>(std::make_unique<RabbitTransport>(std::move(u.value()), std::move(names), opts));
}

}  // namespace gw::queue
