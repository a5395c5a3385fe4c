// The worker's transport over RabbitMQ (AMQP 0-9-1). Jobs are fetched with basic.get on channel 1
// and acknowledged only when their outcome was published and confirmed by the broker (publisher
// confirms on the same channel), so the broker hands the job of a worker that died to another one;
// the broker's delivery count comes with each job. Job queues (input, results, dead letters) are
// durable quorum queues with persistent messages, declared on channel 2 (a refused declaration
// closes that channel only, never the one holding the job). An answer queue of a waiting request is
// never created here: when it is gone, its requester gave up. Claims are kept in memory.
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <deque>
#include <set>
#include <thread>

#include "logging/diag_log.h"
#include "queue/amqp_queues.h"
#include "worker/transport.h"

namespace gw::worker {
namespace {

constexpr std::string_view kTarget = "gridwell_core::transport::rabbitmq";
constexpr amqp_channel_t kJobs = 1;     // get, publish (confirmed), ack
constexpr amqp_channel_t kDeclare = 2;  // declarations and queue lengths
constexpr size_t kMaxClaims = 4096;
constexpr int kTagBits = 48;  // delivery tags carry the connection generation above these bits
using Kind = TransportError::Kind;
using Clock = std::chrono::steady_clock;
using queue::QueueMessage;

std::string lib_error(int code) { return amqp_error_string2(code); }

// What a synchronous method came back with.
struct Reply {
  bool ok = false;
  int code = 0;        // reply code of a channel close (404 not found, 406 precondition failed)
  bool dead = false;   // the connection is gone
  std::string text;
};

class Connection {
 public:
  ~Connection() { drop(); }

  Status open(const std::string& url) {
    drop();
    std::string copy = url;
    amqp_connection_info info{};
    amqp_default_connection_info(&info);
    if (amqp_parse_url(copy.data(), &info) != AMQP_STATUS_OK) return make_error("invalid AMQP URL");
    if (info.ssl) return make_error("amqps is not supported");
    state_ = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(state_);
    if (!sock) return fail("cannot create a socket");
    timeval tv{10, 0};
    int rc = amqp_socket_open_noblock(sock, info.host, info.port, &tv);
    if (rc != AMQP_STATUS_OK) return fail(lib_error(rc));
    timeval rpc{30, 0};
    amqp_set_rpc_timeout(state_, &rpc);
    const char* vhost = info.vhost && *info.vhost ? info.vhost : "/";
    amqp_rpc_reply_t login =
        amqp_login(state_, vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
    if (login.reply_type != AMQP_RESPONSE_NORMAL) {
      return fail(login.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ? lib_error(login.library_error)
                                                                      : std::string("login refused"));
    }
    open_ = true;
    if (auto e = open_channel(kJobs)) return fail("channel: " + *e);
    amqp_confirm_select(state_, kJobs);
    if (Reply r = check(kJobs); !r.ok) return fail("confirm.select: " + r.text);
    return Status::success();
  }

  bool is_open() const { return open_; }
  amqp_connection_state_t state() { return state_; }

  Reply check(amqp_channel_t ch) {
    amqp_rpc_reply_t rep = amqp_get_rpc_reply(state_);
    Reply r;
    switch (rep.reply_type) {
      case AMQP_RESPONSE_NORMAL:
        r.ok = true;
        return r;
      case AMQP_RESPONSE_NONE:
        r.text = "missing RPC reply";
        break;
      case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        r.text = lib_error(rep.library_error);
        break;
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (rep.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          auto* m = static_cast<amqp_channel_close_t*>(rep.reply.decoded);
          r.text = std::string(static_cast<const char*>(m->reply_text.bytes), m->reply_text.len);
          r.code = m->reply_code;
          amqp_channel_close_ok_t ok{};
          amqp_send_method(state_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          (ch == kJobs ? jobs_open_ : declare_open_) = false;
          return r;
        }
        if (rep.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
          auto* m = static_cast<amqp_connection_close_t*>(rep.reply.decoded);
          r.text = "connection closed: " + std::string(static_cast<const char*>(m->reply_text.bytes), m->reply_text.len);
          amqp_connection_close_ok_t ok{};
          amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        } else {
          r.text = "unexpected server method";
        }
        break;
    }
    r.dead = true;
    mark_dead();
    return r;
  }

  // channel.open unless open; the error text on failure.
  std::optional<std::string> open_channel(amqp_channel_t ch) {
    if (!open_) return std::string("connection is not open");
    bool& flag = ch == kJobs ? jobs_open_ : declare_open_;
    if (flag) return std::nullopt;
    amqp_channel_open(state_, ch);
    Reply r = check(ch);
    if (!r.ok) return r.text;
    flag = true;
    return std::nullopt;
  }

  bool jobs_channel_open() const { return jobs_open_; }

  void mark_dead() {
    open_ = false;
    jobs_open_ = false;
    declare_open_ = false;
  }

 private:
  Status fail(std::string why) {
    drop();
    return make_error(std::move(why));
  }
  void drop() {
    if (!state_) return;
    if (open_) amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state_);
    state_ = nullptr;
    mark_dead();
  }

  amqp_connection_state_t state_ = nullptr;
  bool open_ = false;
  bool jobs_open_ = false;
  bool declare_open_ = false;
};

enum class Target { JobQueue, Answer, Presence };

class RabbitMqTransport final : public Transport {
 public:
  RabbitMqTransport(std::string url, QueueConfig q, std::unique_ptr<Connection> conn)
      : url_(std::move(url)), queues_(std::move(q)), conn_(std::move(conn)) {}

  std::string name() const override { return "rabbitmq"; }

  // Declares every input queue; a queue held by the broker with other properties is an error.
  std::optional<TransportError> declare_inputs() {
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
      if (auto e = jobs_channel()) return R{std::nullopt, e};
      for (const auto& q : list) {
        amqp_basic_get(conn_->state(), kJobs, amqp_cstring_bytes(q.c_str()), 0);
        amqp_rpc_reply_t rep = amqp_get_rpc_reply(conn_->state());
        if (rep.reply_type == AMQP_RESPONSE_NORMAL) {
          if (rep.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) continue;
          uint64_t tag = static_cast<amqp_basic_get_ok_t*>(rep.reply.decoded)->delivery_tag;
          amqp_message_t msg;
          amqp_rpc_reply_t read = amqp_read_message(conn_->state(), kJobs, &msg, 0);
          if (read.reply_type != AMQP_RESPONSE_NORMAL) {
            conn_->mark_dead();
            return R::fail(Kind::Unavailable, "basic_get " + q + ": message body could not be read");
          }
          std::string body(static_cast<const char*>(msg.body.bytes), msg.body.len);
          uint64_t earlier = queue::delivery_count(msg.properties);
          amqp_destroy_message(&msg);
          amqp_maybe_release_buffers(conn_->state());
          auto parsed = queue::parse_message(body);
          if (!parsed.ok()) {
            diag::warn(kTarget, "⚠️ RabbitMQ: не удалось разобрать сообщение из {}: {}", q, parsed.error().message());
            amqp_basic_ack(conn_->state(), kJobs, tag, 0);
            continue;
          }
          Delivery d{std::move(parsed.value()), q, std::move(body), (generation_ << kTagBits) | tag, earlier + 1};
          return R{std::optional<Delivery>(std::move(d))};
        }
        Reply r = conn_->check(kJobs);
        if (r.dead) return R::fail(Kind::Unavailable, "basic_get " + q + ": " + r.text);
        if (r.code == AMQP_NOT_FOUND) {
          // Deleted behind our back: declared again, so a job sent to it later is not lost.
          if (auto e = declare_job_queue(q)) return R{std::nullopt, e};
          continue;
        }
        diag::warn(kTarget, "⚠️ RabbitMQ basic_get {}: {}; пересоздаю канал", q, r.text);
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
    if (auto e = declare_channel()) return R{std::nullopt, e};
    auto* ok = amqp_queue_declare(conn_->state(), kDeclare, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0,
                                  amqp_empty_table);
    uint64_t count = ok ? ok->message_count : 0;
    Reply r = conn_->check(kDeclare);
    if (r.ok) return R{std::optional<uint64_t>(count)};
    if (r.code == AMQP_NOT_FOUND) return R{std::optional<uint64_t>()};
    return R::fail(r.dead ? Kind::Unavailable : Kind::Other, "passive declare " + queue + ": " + r.text);
  }

  TransportResult<Unit> heartbeat(const std::string& key, const std::string& json) override {
    return publish(key, json, Target::Presence);
  }

  TransportResult<Unit> give_back(const Delivery& d) override {
    if (!held(d)) return {Unit{}};  // the broker put it back when the connection went
    amqp_basic_reject(conn_->state(), kJobs, d.tag & ((uint64_t{1} << kTagBits) - 1), 1);
    return {Unit{}};
  }

  TransportResult<Unit> finish(const Delivery& d) override {
    using R = TransportResult<Unit>;
    if (!held(d)) {
      diag::warn(kTarget, "⚠️ {}: соединение сменилось, брокер доставит задание повторно", d.message.id);
      return R{Unit{}};
    }
    int rc = amqp_basic_ack(conn_->state(), kJobs, d.tag & ((uint64_t{1} << kTagBits) - 1), 0);
    if (rc != AMQP_STATUS_OK) {
      conn_->mark_dead();
      return R::fail(Kind::Unavailable, "basic.ack: " + lib_error(rc));
    }
    return R{Unit{}};
  }

  TransportResult<Unit> keep(const Delivery&) override { return {Unit{}}; }

 private:
  bool held(const Delivery& d) const {
    return conn_->is_open() && conn_->jobs_channel_open() && (d.tag >> kTagBits) == generation_;
  }

  std::optional<TransportError> connect() {
    if (conn_->is_open()) return std::nullopt;
    diag::warn(kTarget, "⚠️ RabbitMQ соединение не активно, переподключаюсь...");
    auto fresh = std::make_unique<Connection>();
    if (Status st = fresh->open(url_); !st.ok())
      return TransportError{Kind::Unavailable,
                            "RabbitMQ connect (" + queue::mask_url_password(url_) + "): " + st.error().message()};
    conn_ = std::move(fresh);
    ++generation_;
    declared_.clear();
    return std::nullopt;
  }

  std::optional<TransportError> jobs_channel() {
    if (auto e = connect()) return e;
    if (conn_->jobs_channel_open()) return std::nullopt;
    if (auto e = conn_->open_channel(kJobs)) return TransportError{Kind::Unavailable, "channel: " + *e};
    amqp_confirm_select(conn_->state(), kJobs);
    if (Reply r = conn_->check(kJobs); !r.ok) return TransportError{Kind::Unavailable, "confirm.select: " + r.text};
    // Deliveries of the closed channel went back to their queues.
    ++generation_;
    return std::nullopt;
  }

  std::optional<TransportError> declare_channel() {
    if (auto e = connect()) return e;
    if (auto e = conn_->open_channel(kDeclare)) return TransportError{Kind::Unavailable, "channel: " + *e};
    return std::nullopt;
  }

  std::optional<TransportError> declare_job_queue(const std::string& queue) {
    if (declared_.count(queue)) return std::nullopt;
    if (auto e = declare_channel()) return e;
    amqp_queue_declare(conn_->state(), kDeclare, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0,
                       queue::job_queue_arguments());
    Reply r = conn_->check(kDeclare);
    if (r.ok) {
      declared_.insert(queue);
      return std::nullopt;
    }
    if (r.code == AMQP_PRECONDITION_FAILED) return TransportError{Kind::Other, queue::queue_mismatch_text(queue, r.text)};
    return TransportError{r.dead ? Kind::Unavailable : Kind::Other, "declare " + queue + ": " + r.text};
  }

  // Whether the queue exists (passive declaration); an error for anything but "not found".
  TransportResult<bool> exists(const std::string& queue) {
    using R = TransportResult<bool>;
    if (auto e = declare_channel()) return R{std::nullopt, e};
    amqp_queue_declare(conn_->state(), kDeclare, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
    Reply r = conn_->check(kDeclare);
    if (r.ok) return R{true};
    if (r.code == AMQP_NOT_FOUND) return R{false};
    return R::fail(r.dead ? Kind::Unavailable : Kind::Other, "declare " + queue + ": " + r.text);
  }

  TransportResult<Unit> publish(const std::string& queue, const std::string& body, Target target) {
    using R = TransportResult<Unit>;
    amqp_basic_properties_t props = queue::persistent_json_properties();
    switch (target) {
      case Target::JobQueue:
        if (auto e = declare_job_queue(queue)) return R{std::nullopt, e};
        break;
      case Target::Answer: {
        auto there = exists(queue);
        if (!there.ok()) return R{std::nullopt, there.error};
        if (!*there.value) {
          diag::warn(kTarget, "⚠️ Очередь ответа {} уже удалена: запрос перестал ждать, ответ не нужен", queue);
          return R{Unit{}};
        }
        break;
      }
      case Target::Presence: {
        auto there = exists(queue);
        if (!there.ok()) return R{std::nullopt, there.error};
        if (!*there.value) {
          if (auto e = declare_channel()) return R{std::nullopt, e};
          amqp_queue_declare(conn_->state(), kDeclare, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0, amqp_empty_table);
          if (Reply r = conn_->check(kDeclare); !r.ok)
            return R::fail(r.dead ? Kind::Unavailable : Kind::Other, "declare " + queue + ": " + r.text);
        }
        props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_EXPIRATION_FLAG;
        props.expiration = amqp_cstring_bytes("60000");
        break;
      }
    }
    if (auto e = jobs_channel()) return R{std::nullopt, e};
    int rc = amqp_basic_publish(conn_->state(), kJobs, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0,
                                &props, amqp_bytes_t{body.size(), const_cast<char*>(body.data())});
    if (rc != AMQP_STATUS_OK) {
      conn_->mark_dead();
      return R::fail(Kind::Unavailable, "publish " + queue + ": " + lib_error(rc));
    }
    return await_confirm(queue);
  }

  // The broker's basic.ack for the message just published on the jobs channel.
  TransportResult<Unit> await_confirm(const std::string& queue) {
    using R = TransportResult<Unit>;
    const auto until = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) {
        conn_->mark_dead();
        return R::fail(Kind::Timeout, "publish " + queue + ": no confirmation from the broker");
      }
      timeval tv{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>((left.count() % 1000) * 1000)};
      amqp_frame_t frame;
      int rc = amqp_simple_wait_frame_noblock(conn_->state(), &frame, &tv);
      if (rc != AMQP_STATUS_OK) {
        conn_->mark_dead();
        return R::fail(rc == AMQP_STATUS_TIMEOUT ? Kind::Timeout : Kind::Unavailable,
                       "publish " + queue + ": " + lib_error(rc));
      }
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      switch (frame.payload.method.id) {
        case AMQP_BASIC_ACK_METHOD: return R{Unit{}};
        case AMQP_BASIC_NACK_METHOD: return R::fail(Kind::Other, "publish " + queue + ": refused by the broker");
        case AMQP_CHANNEL_CLOSE_METHOD: {
          auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
          std::string text(static_cast<const char*>(m->reply_text.bytes), m->reply_text.len);
          amqp_channel_close_ok_t ok{};
          amqp_send_method(conn_->state(), frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          if (frame.channel == kJobs) conn_->mark_dead();  // drop it all: the held job went back anyway
          return R::fail(Kind::Other, "publish " + queue + ": " + text);
        }
        case AMQP_CONNECTION_CLOSE_METHOD:
          conn_->mark_dead();
          return R::fail(Kind::Unavailable, "publish " + queue + ": connection closed by the broker");
        default: continue;
      }
    }
  }

  std::string url_;
  QueueConfig queues_;
  std::unique_ptr<Connection> conn_;
  uint64_t generation_ = 1;
  std::set<std::string> declared_;
  std::deque<std::string> claimed_;
};

}  // namespace

Result<std::unique_ptr<Transport>> connect_rabbitmq_transport(const std::string& url, const QueueConfig& q) {
  auto conn = std::make_unique<Connection>();
  if (Status st = conn->open(url); !st.ok())
    return make_error("RabbitMQ connect (" + queue::mask_url_password(url) + "): " + st.error().message());
  auto t = std::make_unique<RabbitMqTransport>(url, q, std::move(conn));
  if (auto e = t->declare_inputs()) return make_error(e->text);
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace gw::worker
