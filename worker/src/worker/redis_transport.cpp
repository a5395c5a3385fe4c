// The worker's transport over Redis lists: a job moves atomically from its input list to the pending
// list under a lease that the task renews while it works (RedisJobs), and leaves it when its outcome
// is published; a claim key per message id with an expiry from the message's time budget; result and
// dead-letter lists, and the heartbeat string.
#include <chrono>
#include <string>

#include "logging/diag_log.h"
#include "queue/redis_client.h"
#include "queue/redis_jobs.h"
#include <thread>
#include "worker/transport.h"

namespace gw::worker {
namespace {

constexpr std::string_view kRedisTarget = "gridwell_core::redis";
constexpr std::string_view kTransportTarget = "gridwell_core::transport::redis";
using Kind = TransportError::Kind;
using queue::QueueMessage;

bool is_timeout(const Error& e) { return e.is(ErrorCode::Timeout); }
// A connection failure (the server away) rather than a refusal by the server.
Kind kind_of(const Error& e) {
  if (is_timeout(e)) return Kind::Timeout;
  return e.is(ErrorCode::Unavailable) ? Kind::Unavailable : Kind::Other;
}

class RedisTransport final : public Transport {
 public:
  RedisTransport(queue::RedisAddress addr, queue::ConnectOptions opts, QueueConfig q)
      : queues_(std::move(q)), client_(std::move(addr), opts), jobs_(client_, queues_.queue_pending) {}

  Status ping() { return client_.ping(); }

  std::string name() const override { return "redis"; }

  // The same period serves taking and renewing a job, so each renewal asks for a full lease again.
  // The clamp keeps it between 1 second and 365 days: a configured 0 becomes 1 second.
  std::chrono::milliseconds lease() const {
    return std::chrono::seconds(std::clamp<uint64_t>(queues_.visibility_timeout_secs, 1, 86400 * 365));
  }

  // Ends in one of three ways: a job, an empty optional when the time is up, or a failure. A
  // returned job is leased but not yet claimed; claim() is a separate step for the caller.
  TransportResult<std::optional<Delivery>> receive(std::chrono::milliseconds timeout) override {
    using R = TransportResult<std::optional<Delivery>>;
    std::vector<std::string> sources = input_queues(queues_);
    if (sources.empty()) return R{std::optional<Delivery>()};
    // The lists are polled rather than waited on: one script takes from the first non-empty list in
    // priority order and records the lease in the same step, which no blocking pop can do.
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::optional<queue::TakenJob> taken;
    // The lists are tried before the clock is looked at, so even a zero timeout makes one attempt.
    for (;;) {
      auto r = jobs_.take(sources, lease());
      if (!r.ok()) {
        diag::error(kRedisTarget, "take raw error: {}", r.error().message());
        // A timeout is reported as Unavailable too; only a refusal by the server stays Other.
        return R::fail(kind_of(r.error()) == Kind::Other ? Kind::Other : Kind::Unavailable,
                       "take failed: " + r.error().message());
      }
      if (r->has_value()) {
        taken = std::move(**r);
        break;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return R{std::optional<Delivery>()};
      // The pause is cut to the time left: with 10 ms to go it sleeps 10 ms, then tries the lists
      // once more before giving up.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(25)));
    }
    const std::string& source = taken->source;
    const std::string& payload = taken->payload;
    auto parsed = queue::parse_message(payload);
    if (!parsed.ok()) {
      const std::string& why = parsed.error().message();
      diag::warn(kRedisTarget, "⚠️ Ошибка парсинга из {}: {}. Отправляю в parse_errors.", source, why);
      // An unreadable payload yields no id or settings, so a substitute record is filled in: the
      // id comes from the clock in milliseconds, the raw text goes into config and the reason into
      // error.
      QueueMessage rec;
      rec.processing_mode = queue::ProcessingMode::Async;
      rec.priority = 0;
      rec.timeout_secs = 0;
      rec.created_at = queue::Timestamp{0, 0};
      auto now = std::chrono::system_clock::now();
      rec.id = "parse_err_" +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
      rec.config = payload;
      rec.status = queue::MessageStatus::Failed;
      rec.error = "JSON parse error: " + why;
      rec.processed_at = queue::Timestamp::now();
      // The record is stored before the job is finished. If the push fails, the return below skips
      // finish(), so the payload is not dropped without a trace.
      auto push = client_.command({"LPUSH", queues_.queue_pending + ":parse_errors", queue::to_worker_json(rec)});
      if (!push.ok()) return R::fail(Kind::Other, push.error().message());
      (void)jobs_.finish(payload);
      // The Parse kind tells the poller that this payload has been dealt with: it counts the error
      // and polls again without a pause.
      return R::fail(Kind::Parse, "Deserialization failed from " + source + ": " + why);
    }
    QueueMessage m = std::move(parsed.value());
    diag::info(kRedisTarget, "📨 Получено из очереди: {} (id={}, доставка {})", source, m.id, taken->deliveries);
    // Whatever status the payload carried, the worker starts from Pending; the raw text keeps the
    // old one.
    m.status = queue::MessageStatus::Pending;
    // Left in place, the old key would make claim() answer false for the redelivered job until the
    // key expired.
    if (taken->deliveries > 1) {
      // The worker that held it before let its lease run out (it died): its claim goes with it.
      (void)client_.command({"DEL", queue::claim_key(m.id)});
    }
    // The payload travels along unchanged because finish(), keep() and give_back() name the job to
    // RedisJobs by its raw text; a re-serialized message could differ. The tag is 0, as nothing in
    // this transport reads it.
    Delivery d{std::move(m), source, payload, 0, taken->deliveries};
    return R{std::optional<Delivery>(std::move(d))};
  }

  // SET with NX writes the key only when it is absent, in one step on the server, so of several
  // workers claiming the same id just one gets true.
  TransportResult<bool> claim(const QueueMessage& m) override {
    using R = TransportResult<bool>;
    uint64_t t = m.timeout_secs;
    // One and a half times the message's budget, in integer arithmetic: 300 gives 450 and 5 gives
    // 7. Redis takes only a positive EX, so a budget of 0 ends as a failure, not as a claim.
    uint64_t expiry = t + t / 2;
    auto r = client_.command({"SET", queue::claim_key(m.id), "claimed", "NX", "EX", std::to_string(expiry)});
    if (!r.ok()) return R::fail(Kind::Other, is_timeout(r.error()) ? "Failed to claim message (timeout)" : r.error().message());
    // A Nil reply means the key was already there: someone else holds the claim, which is an
    // answer and not an error.
    return R{r->kind != queue::RedisReply::Kind::Nil};
  }

  // Deleting a key that has already expired is no error in Redis, so a late or repeated release
  // succeeds as well.
  TransportResult<Unit> release_claim(const QueueMessage& m) override {
    using R = TransportResult<Unit>;
    auto d = client_.command({"DEL", queue::claim_key(m.id)});
    if (!d.ok()) return R::fail(Kind::Other, is_timeout(d.error()) ? "Failed to release claim (timeout)" : d.error().message());
    return R{Unit{}};
  }

  // Call it after the outcome was published: in the reverse order, a worker dying between the two
  // steps would lose the result.
  TransportResult<Unit> finish(const Delivery& d) override {
    using R = TransportResult<Unit>;
    if (Status st = jobs_.finish(d.raw); !st.ok())
      return R::fail(Kind::Other, is_timeout(st.error()) ? "Failed to remove pending message (timeout)" : st.error().message());
    return R{Unit{}};
  }

  TransportResult<Unit> keep(const Delivery& d) override {
    using R = TransportResult<Unit>;
    auto r = jobs_.renew(d.raw, d.source_queue, lease());
    if (!r.ok()) return R::fail(Kind::Other, r.error().message());
    // A lease that could not be renewed is only logged, and the call still succeeds, so the caller
    // cannot tell from the result that another worker may have the job.
    if (!*r) diag::warn(kTransportTarget, "⚠️ {}: аренда истекла, задание могло уйти другому воркеру", d.message.id);
    return R{Unit{}};
  }

  // LPUSH creates a missing list, so no declaration is needed first. The job itself stays pending
  // until finish().
  TransportResult<Unit> publish_result(const std::string& queue, const QueueMessage& m) override {
    using R = TransportResult<Unit>;
    auto r = client_.command({"LPUSH", queue, queue::to_worker_json(m)});
    // The kind is kept here, unlike in claim() or finish(), so the caller can tell an unreachable
    // server from a refusal.
    if (!r.ok())
      return R::fail(kind_of(r.error()), is_timeout(r.error()) ? "Не удалось опубликовать результат (таймаут)" : r.error().message());
    return R{Unit{}};
  }

  TransportResult<Unit> send_to_dlq(const std::string& queue, const QueueMessage& m, const std::string& error) override {
    using R = TransportResult<Unit>;
    // The error text goes into a copy, and the caller's message stays as it was. As with a result,
    // finish() still has to follow.
    auto r = client_.command({"LPUSH", queue, queue::to_worker_json(dead_letter_copy(m, error))});
    if (!r.ok())
      return R::fail(kind_of(r.error()), is_timeout(r.error()) ? "Не удалось отправить в DLQ (таймаут)" : r.error().message());
    diag::info(kRedisTarget, "📦 {} отправлен в DLQ", m.id);
    return R{Unit{}};
  }

  TransportResult<std::optional<uint64_t>> queue_length(const std::string& queue) override {
    using R = TransportResult<std::optional<uint64_t>>;
    auto n = client_.llen(queue);
    if (!n.ok()) return R::fail(Kind::Other, is_timeout(n.error()) ? "Queue length query timeout" : n.error().message());
    // Redis reports 0 for a missing list, so a successful answer always holds a number, where the
    // RabbitMQ transport returns an empty optional.
    return R{std::optional<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(0, *n)))};
  }

  TransportResult<Unit> heartbeat(const std::string& key, const std::string& json) override {
    using R = TransportResult<Unit>;
    // Each beat replaces the value and restarts the 60 seconds. Beats must come more often than
    // that, or the key vanishes while the worker is still alive.
    auto r = client_.command({"SET", key, json, "EX", "60"});
    if (!r.ok()) return R::fail(Kind::Other, "Не удалось записать heartbeat воркера");
    return R{Unit{}};
  }

  TransportResult<Unit> give_back(const Delivery& d) override {
    using R = TransportResult<Unit>;
    if (Status st = jobs_.give_back(d.raw, d.source_queue); !st.ok()) return R::fail(Kind::Other, st.error().message());
    return R{Unit{}};
  }

  queue::RedisJobs& jobs() { return jobs_; }

 private:
  // Members are initialised in this order, and jobs_ is built from client_ and from a name in
  // queues_, so it has to stay last.
  QueueConfig queues_;
  queue::RedisClient client_;
  queue::RedisJobs jobs_;
};

}  // namespace

queue::RedisAddress redis_address(const RedisConfig& r) {
  queue::RedisAddress addr;
  addr.host = r.host;
  addr.port = r.port;
  addr.user = r.username.value_or("");
  addr.password = r.password.value_or("");
  addr.db = r.db;
  return addr;
}

Result<std::unique_ptr<Transport>> connect_redis_transport(const RedisConfig& r, const QueueConfig& q) {
  const queue::RedisAddress addr = redis_address(r);
  queue::ConnectOptions opts;
  // One limit for connecting and for each command, from 1 second to one day; a configured 0
  // becomes 1 second.
  auto limit = std::chrono::seconds(std::clamp<uint64_t>(r.connection_timeout, 1, 86400));
  opts.connect_timeout = limit;
  opts.command_timeout = limit;
  opts.max_idle_connections = 2;
  auto t = std::make_unique<RedisTransport>(addr, opts, q);
  // A transport is handed out only after the server has answered, so a wrong address or password
  // shows up here and not at the first job. The details go to the log with the URL's password
  // masked, while the returned error has a fixed text.
  if (Status st = t->ping(); !st.ok()) {
    diag::warn(kRedisTarget, "Redis PING {}: {}", queue::mask_url_password(redis_url(r)), st.error().message());
    return make_error("Redis не отвечает на PING");
  }
  diag::info(kRedisTarget, "✅ Redis connection established: db={}", r.db);
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace gw::worker
