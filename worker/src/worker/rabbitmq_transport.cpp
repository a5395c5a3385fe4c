// The worker's transport over RabbitMQ (AMQP 0-9-1). Jobs are fetched with basic.get on channel 1
// and acknowledged only when their outcome was published and confirmed by the broker (publisher
// confirms on the same channel), so the broker hands the job of a worker that died to another one;
// the broker's delivery count comes with each job. Job queues (input, results, dead letters) are
// durable quorum queues with persistent messages, declared on channel 2 (a refused declaration
// closes that channel only, never the one holding the job). An answer queue of a waiting request is
// never created here: when it is gone, its requester gave up. Claims are kept in memory.
#include <algorithm>
#include <deque>
#include <set>
#include <thread>

#include "logging/diag_log.h"
#include "queue/amqp_client.h"
#include "queue/amqp_queues.h"
#include "worker/transport.h"

namespace gw::worker {
namespace {

constexpr std::string_view kTarget = "gridwell_core::transport::rabbitmq";
constexpr amqp_channel_t kJobs = queue::kConfirmChannel;  // get, publish (confirmed), ack
constexpr amqp_channel_t kDeclare = 2;                    // declarations and queue lengths
constexpr size_t kMaxClaims = 4096;
constexpr int kTagBits = 48;  // delivery tags carry the opening of their channel above these bits
constexpr uint64_t kTagMask = (uint64_t{1} << kTagBits) - 1;
using Kind = TransportError::Kind;
using Clock = std::chrono::steady_clock;
using queue::AmqpConnection;
using queue::QueueMessage;

Kind kind_of(const Error& e) {
  switch (e.code()) {
    case ErrorCode::Unavailable: return Kind::Unavailable;
    case ErrorCode::Timeout: return Kind::Timeout;
    default: return Kind::Other;
  }
}

TransportError transport_error(const Error& e) { return TransportError{kind_of(e), e.message()}; }

enum class Target { JobQueue, Answer, Presence };

class RabbitMqTransport final : public Transport {
 public:
  RabbitMqTransport(queue::AmqpEndpoint endpoint, QueueConfig q)
      : link_(std::move(endpoint), queue::AmqpTimeouts{std::chrono::seconds(10), std::chrono::seconds(30)}),
        queues_(std::move(q)) {}

  std::string name() const override { return "rabbitmq"; }

  // Connects and declares every input queue; a queue held by the broker with other properties is
  // an error.
  std::optional<TransportError> start() {
    if (auto c = link_.connection(); !c.ok()) return transport_error(c.error());
    for (const auto& q : input_queues(queues_))
      if (auto e = declare_job_queue(q)) return e;
    return std::nullopt;
  }

  TransportResult<std::optional<Delivery>> receive(std::chrono::milliseconds timeout) override {
    using R = TransportResult<std::optional<Delivery>>;
    std::vector<std::string> list = input_queues(queues_);
    if (list.empty()) return R::fail(Kind::Unavailable, "не заданы входные очереди (priority_queues/queue_in)");
    auto deadline = Clock::now() + std::min(timeout, std::chrono::milliseconds(86400000));
    for (;;) {
      auto conn = connection();
      if (!conn.ok()) return R{std::nullopt, conn.error};
      AmqpConnection& c = **conn.value;
      for (const auto& q : list) {
        auto got = c.get(kJobs, q, false);
        if (!got.ok()) {
          if (!c.alive()) return R::fail(kind_of(got.error()), got.error().message());
          if (got.error().is(ErrorCode::NotFound)) {
            // Deleted behind our back: declared again, so a job sent to it later is not lost.
            if (auto e = declare_job_queue(q)) return R{std::nullopt, e};
            continue;
          }
          diag::warn(kTarget, "⚠️ RabbitMQ basic_get {}: {}; пересоздаю канал", q, got.error().message());
          continue;
        }
        if (!*got) continue;
        queue::AmqpMessage& msg = **got;
        uint64_t tag = (c.channel_serial(kJobs) << kTagBits) | msg.tag;
        auto parsed = queue::parse_message(msg.body);
        if (!parsed.ok()) {
          diag::warn(kTarget, "⚠️ RabbitMQ: не удалось разобрать сообщение из {}: {}", q, parsed.error().message());
          (void)c.ack(kJobs, msg.tag);
          continue;
        }
        Delivery d{std::move(parsed.value()), q, std::move(msg.body), tag, msg.earlier_deliveries + 1};
        return R{std::optional<Delivery>(std::move(d))};
      }
      auto now = Clock::now();
      if (now >= deadline) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
    return R{std::optional<Delivery>()};
  }

  TransportResult<bool> claim(const QueueMessage& m) override {
    if (std::find(claimed_.begin(), claimed_.end(), m.id) != claimed_.end()) return {false};
    claimed_.push_back(m.id);
    if (claimed_.size() > kMaxClaims) claimed_.pop_front();
    return {true};
  }

  TransportResult<Unit> release_claim(const QueueMessage& m) override {
    claimed_.erase(std::remove(claimed_.begin(), claimed_.end(), m.id), claimed_.end());
    return {Unit{}};
  }

  TransportResult<Unit> publish_result(const std::string& queue, const QueueMessage& m) override {
    bool answer = m.reply_to && queue == *m.reply_to;
    return publish(queue, queue::to_worker_json(m), answer ? Target::Answer : Target::JobQueue);
  }

  TransportResult<Unit> send_to_dlq(const std::string& queue, const QueueMessage& m, const std::string& error) override {
    return publish(queue, queue::to_worker_json(dead_letter_copy(m, error)), Target::JobQueue);
  }

  TransportResult<std::optional<uint64_t>> queue_length(const std::string& queue) override {
    using R = TransportResult<std::optional<uint64_t>>;
    auto conn = connection();
    if (!conn.ok()) return R{std::nullopt, conn.error};
    auto n = (*conn.value)->queue_length(kDeclare, queue);
    if (n.ok()) return R{std::optional<uint64_t>(*n)};
    if (n.error().is(ErrorCode::NotFound)) return R{std::optional<uint64_t>()};
    return R{std::nullopt, transport_error(n.error())};
  }

  TransportResult<Unit> heartbeat(const std::string& key, const std::string& json) override {
    return publish(key, json, Target::Presence);
  }

  TransportResult<Unit> give_back(const Delivery& d) override {
    if (!held(d)) return {Unit{}};  // the broker put it back when the channel or connection went
    (void)link_.current()->reject(kJobs, d.tag & kTagMask, true);
    return {Unit{}};
  }

  TransportResult<Unit> finish(const Delivery& d) override {
    using R = TransportResult<Unit>;
    if (!held(d)) {
      diag::warn(kTarget, "⚠️ {}: соединение сменилось, брокер доставит задание повторно", d.message.id);
      return R{Unit{}};
    }
    if (Status st = link_.current()->ack(kJobs, d.tag & kTagMask); !st.ok())
      return R{std::nullopt, transport_error(st.error())};
    return R{Unit{}};
  }

  TransportResult<Unit> keep(const Delivery&) override { return {Unit{}}; }

 private:
  // Whether the channel that took `d` is still the open one: otherwise the broker has put it back.
  bool held(const Delivery& d) {
    AmqpConnection* c = link_.current();
    return c && c->channel_open(kJobs) && c->channel_serial(kJobs) == (d.tag >> kTagBits);
  }

  TransportResult<AmqpConnection*> connection() {
    using R = TransportResult<AmqpConnection*>;
    if (AmqpConnection* c = link_.current()) return R{c};
    diag::warn(kTarget, "⚠️ RabbitMQ соединение не активно, переподключаюсь...");
    auto c = link_.connection();
    if (!c.ok()) return R{std::nullopt, transport_error(c.error())};
    declared_.clear();
    return R{*c};
  }

  std::optional<TransportError> declare_job_queue(const std::string& queue) {
    if (declared_.count(queue)) return std::nullopt;
    auto conn = connection();
    if (!conn.ok()) return conn.error;
    if (Status st = (*conn.value)->declare_job_queue(kDeclare, queue); !st.ok()) return transport_error(st.error());
    declared_.insert(queue);
    return std::nullopt;
  }

  // Whether the queue exists (passive declaration); an error for anything but "not found".
  TransportResult<bool> exists(AmqpConnection& c, const std::string& queue) {
    auto n = c.queue_length(kDeclare, queue);
    if (n.ok()) return {true};
    if (n.error().is(ErrorCode::NotFound)) return {false};
    return TransportResult<bool>(std::nullopt, transport_error(n.error()));
  }

  TransportResult<Unit> publish(const std::string& queue, const std::string& body, Target target) {
    using R = TransportResult<Unit>;
    amqp_basic_properties_t props = queue::persistent_json_properties();
    if (target == Target::JobQueue) {
      if (auto e = declare_job_queue(queue)) return R{std::nullopt, e};
    }
    auto conn = connection();
    if (!conn.ok()) return R{std::nullopt, conn.error};
    AmqpConnection& c = **conn.value;
    switch (target) {
      case Target::JobQueue: break;
      case Target::Answer: {
        // An answer queue of a waiting request is never created here: when it is gone, its
        // requester gave up.
        auto there = exists(c, queue);
        if (!there.ok()) return R{std::nullopt, there.error};
        if (!*there.value) {
          diag::warn(kTarget, "⚠️ Очередь ответа {} уже удалена: запрос перестал ждать, ответ не нужен", queue);
          return R{Unit{}};
        }
        break;
      }
      case Target::Presence: {
        auto there = exists(c, queue);
        if (!there.ok()) return R{std::nullopt, there.error};
        if (!*there.value) {
          if (Status st = c.declare_queue(kDeclare, queue, std::nullopt); !st.ok())
            return R{std::nullopt, transport_error(st.error())};
        }
        props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_EXPIRATION_FLAG;
        props.expiration = amqp_cstring_bytes("60000");
        break;
      }
    }
    if (Status st = c.publish(queue, body, props); !st.ok()) return R{std::nullopt, transport_error(st.error())};
    return R{Unit{}};
  }

  queue::AmqpLink link_;
  QueueConfig queues_;
  std::set<std::string> declared_;
  std::deque<std::string> claimed_;
};

}  // namespace

Result<std::unique_ptr<Transport>> connect_rabbitmq_transport(const std::string& url, const QueueConfig& q) {
  auto endpoint = queue::parse_amqp_url(url);
  if (!endpoint.ok()) return endpoint.error();
  auto t = std::make_unique<RabbitMqTransport>(std::move(endpoint.value()), q);
  if (auto e = t->start()) {
    ErrorCode code = e->kind == Kind::Unavailable ? ErrorCode::Unavailable
                     : e->kind == Kind::Timeout   ? ErrorCode::Timeout
                                                  : ErrorCode::Unknown;
    return make_error(code, e->text);
  }
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace gw::worker
