// The worker's transport over Redis lists: a blocking pop over the input lists, a pending copy of
// every message in flight (removed when the claim is released), a claim key per message id with an
// expiry from the message's time budget, result and dead-letter lists, and the heartbeat string.
#include <chrono>
#include <string>

#include "logging/diag_log.h"
#include "queue/redis_client.h"
#include "worker/transport.h"

namespace gw::worker {
namespace {

constexpr std::string_view kRedisTarget = "gridwell_core::redis";
constexpr std::string_view kTransportTarget = "gridwell_core::transport::redis";
using Kind = TransportError::Kind;
using queue::QueueMessage;

bool is_timeout(const Error& e) { return e.is(ErrorCode::Timeout); }

class RedisTransport final : public Transport {
 public:
  RedisTransport(queue::RedisAddress addr, queue::ConnectOptions opts, QueueConfig q)
      : queues_(std::move(q)), client_(std::move(addr), opts) {}

  Status ping() { return client_.ping(); }

  std::string name() const override { return "redis"; }

  TransportResult<std::optional<Delivery>> receive(std::chrono::milliseconds timeout) override {
    using R = TransportResult<std::optional<Delivery>>;
    int64_t t = std::max<int64_t>(1, timeout.count() / 1000);
    std::vector<std::string> argv = {"BLPOP"};
    argv.insert(argv.end(), queues_.priority_queues.begin(), queues_.priority_queues.end());
    if (queues_.use_fallback_queue) argv.push_back(queues_.queue_in);
    if (argv.size() == 1) return R{std::optional<Delivery>()};
    argv.push_back(std::to_string(t));
    auto r = client_.command(argv, std::chrono::seconds(t));
    if (!r.ok() || (r->kind != queue::RedisReply::Kind::Nil &&
                    (r->kind != queue::RedisReply::Kind::Array || r->elements.size() != 2))) {
      diag::error(kRedisTarget, "BLPOP raw error: {}", r.ok() ? std::string("unexpected reply") : r.error().message());
      return R::fail(Kind::Other, "BLPOP failed");
    }
    if (r->kind == queue::RedisReply::Kind::Nil) return R{std::optional<Delivery>()};
    const std::string& source = r->elements[0].str;
    const std::string& payload = r->elements[1].str;
    auto parsed = queue::parse_message(payload);
    if (!parsed.ok()) {
      const std::string& why = parsed.error().message();
      diag::warn(kRedisTarget, "⚠️ Ошибка парсинга из {}: {}. Отправляю в parse_errors.", source, why);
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
      auto push = client_.command({"LPUSH", queues_.queue_pending + ":parse_errors", queue::to_worker_json(rec)});
      if (!push.ok()) return R::fail(Kind::Other, push.error().message());
      return R::fail(Kind::Parse, "Deserialization failed from " + source + ": " + why);
    }
    QueueMessage m = std::move(parsed.value());
    diag::info(kRedisTarget, "📨 Получено из очереди: {} (id={})", source, m.id);
    m.status = queue::MessageStatus::Pending;
    auto push = client_.command({"LPUSH", queues_.queue_pending, queue::to_worker_json(m)});
    if (!push.ok()) return R::fail(Kind::Other, push.error().message());
    auto exp = client_.command({"EXPIRE", queues_.queue_pending, "3600"});
    if (!exp.ok()) return R::fail(Kind::Other, exp.error().message());
    return R{std::optional<Delivery>(Delivery{std::move(m), source})};
  }

  TransportResult<bool> claim(const QueueMessage& m) override {
    using R = TransportResult<bool>;
    uint64_t t = m.timeout_secs;
    uint64_t expiry = t + t / 2;
    auto r = client_.command({"SET", queue::claim_key(m.id), "claimed", "NX", "EX", std::to_string(expiry)});
    if (!r.ok()) return R::fail(Kind::Other, is_timeout(r.error()) ? "Failed to claim message (timeout)" : r.error().message());
    return R{r->kind != queue::RedisReply::Kind::Nil};
  }

  TransportResult<Unit> release_claim(const QueueMessage& m) override {
    using R = TransportResult<Unit>;
    auto d = client_.command({"DEL", queue::claim_key(m.id)});
    if (!d.ok()) return R::fail(Kind::Other, is_timeout(d.error()) ? "Failed to release claim (timeout)" : d.error().message());
    auto l = client_.command({"LREM", queues_.queue_pending, "1", queue::to_worker_json(m)});
    if (!l.ok()) {
      std::string why = is_timeout(l.error()) ? "Failed to remove pending message (timeout)" : l.error().message();
      diag::warn(kTransportTarget, "failed to remove {} from pending: {}", m.id, why);
    }
    return R{Unit{}};
  }

  TransportResult<Unit> publish_result(const std::string& queue, const QueueMessage& m) override {
    using R = TransportResult<Unit>;
    auto r = client_.command({"LPUSH", queue, queue::to_worker_json(m)});
    if (!r.ok())
      return R::fail(Kind::Other, is_timeout(r.error()) ? "Не удалось опубликовать результат (таймаут)" : r.error().message());
    return R{Unit{}};
  }

  TransportResult<Unit> send_to_dlq(const std::string& queue, const QueueMessage& m, const std::string& error) override {
    using R = TransportResult<Unit>;
    auto r = client_.command({"LPUSH", queue, queue::to_worker_json(dead_letter_copy(m, error))});
    if (!r.ok())
      return R::fail(Kind::Other, is_timeout(r.error()) ? "Не удалось отправить в DLQ (таймаут)" : r.error().message());
    diag::info(kRedisTarget, "📦 {} отправлен в DLQ", m.id);
    return R{Unit{}};
  }

  TransportResult<std::optional<uint64_t>> queue_length(const std::string& queue) override {
    using R = TransportResult<std::optional<uint64_t>>;
    auto n = client_.llen(queue);
    if (!n.ok()) return R::fail(Kind::Other, is_timeout(n.error()) ? "Queue length query timeout" : n.error().message());
    return R{std::optional<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(0, *n)))};
  }

  TransportResult<Unit> heartbeat(const std::string& key, const std::string& json) override {
    using R = TransportResult<Unit>;
    auto r = client_.command({"SET", key, json, "EX", "60"});
    if (!r.ok()) return R::fail(Kind::Other, "Не удалось записать heartbeat воркера");
    return R{Unit{}};
  }

  TransportResult<Unit> give_back(const Delivery& d) override {
    using R = TransportResult<Unit>;
    QueueMessage fresh = d.message;
    fresh.status = queue::MessageStatus::New;
    auto r = client_.command({"LPUSH", d.source_queue, queue::to_worker_json(fresh)});
    if (!r.ok()) return R::fail(Kind::Other, r.error().message());
    (void)client_.command({"LREM", queues_.queue_pending, "1", queue::to_worker_json(d.message)});
    return R{Unit{}};
  }

 private:
  QueueConfig queues_;
  queue::RedisClient client_;
};

}  // namespace

Result<std::unique_ptr<Transport>> connect_redis_transport(const RedisConfig& r, const QueueConfig& q) {
  queue::RedisAddress addr;
  addr.host = r.host;
  addr.port = r.port;
  addr.user = r.username.value_or("");
  addr.password = r.password.value_or("");
  addr.db = r.db;
  queue::ConnectOptions opts;
  auto limit = std::chrono::seconds(std::clamp<uint64_t>(r.connection_timeout, 1, 86400));
  opts.connect_timeout = limit;
  opts.command_timeout = limit;
  opts.max_idle_connections = 2;
  auto t = std::make_unique<RedisTransport>(addr, opts, q);
  if (Status st = t->ping(); !st.ok()) {
    diag::warn(kRedisTarget, "Redis PING {}: {}", queue::mask_url_password(redis_url(r)), st.error().message());
    return make_error("Redis не отвечает на PING");
  }
  diag::info(kRedisTarget, "✅ Redis connection established: db={}", r.db);
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace gw::worker
