// The worker's transport over RabbitMQ (AMQP 0-9-1): jobs fetched with basic.get in automatic-
// acknowledgement mode from each input queue in turn, every 50 ms until the wait is up; results,
// dead letters and heartbeats published through the default exchange to queues that are created
// (non-durable) when missing; claims kept in memory. Each operation opens a channel of its own and
// closes it when done; a connection found dead is replaced on the next operation.
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <deque>
#include <thread>

#include "logging/diag_log.h"
#include "worker/transport.h"

namespace gw::worker {
namespace {

constexpr std::string_view kTarget = "gridwell_core::transport::rabbitmq";
constexpr amqp_channel_t kChannel = 1;
constexpr size_t kMaxClaims = 4096;
using Kind = TransportError::Kind;
using Clock = std::chrono::steady_clock;
using queue::QueueMessage;

std::string lib_error(int code) { return amqp_error_string2(code); }

// What a synchronous method came back with.
struct Reply {
  bool ok = false;
  bool not_found = false;  // the soft channel exception 404: the channel is closed
  bool dead = false;       // the connection is gone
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
    timeval tv{30, 0};
    int rc = amqp_socket_open_noblock(sock, info.host, info.port, &tv);
    if (rc != AMQP_STATUS_OK) return fail(lib_error(rc));
    timeval rpc{60, 0};
    amqp_set_rpc_timeout(state_, &rpc);
    const char* vhost = info.vhost && *info.vhost ? info.vhost : "/";
    amqp_rpc_reply_t login =
        amqp_login(state_, vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
    if (login.reply_type != AMQP_RESPONSE_NORMAL) {
      return fail(login.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ? lib_error(login.library_error)
                                                                      : std::string("login refused"));
    }
    open_ = true;
    return Status::OK();
  }

  bool is_open() const { return open_; }
  amqp_connection_state_t state() { return state_; }

  Reply check() {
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
          r.not_found = m->reply_code == AMQP_NOT_FOUND;
          amqp_channel_close_ok_t ok{};
          amqp_send_method(state_, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          channel_open_ = false;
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
    open_ = false;
    channel_open_ = false;
    return r;
  }

  // channel.open; the error text on failure.
  std::optional<std::string> open_channel() {
    if (!open_) return std::string("connection is not open");
    amqp_channel_open(state_, kChannel);
    Reply r = check();
    if (!r.ok) return r.text;
    channel_open_ = true;
    return std::nullopt;
  }

  void close_channel() {
    if (!open_ || !channel_open_) return;
    amqp_channel_close(state_, kChannel, AMQP_REPLY_SUCCESS);
    channel_open_ = false;
    if (amqp_get_rpc_reply(state_).reply_type != AMQP_RESPONSE_NORMAL) open_ = false;
  }

  void mark_dead() {
    open_ = false;
    channel_open_ = false;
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
    open_ = false;
    channel_open_ = false;
  }

  amqp_connection_state_t state_ = nullptr;
  bool open_ = false;
  bool channel_open_ = false;
};

class RabbitMqTransport final : public Transport {
 public:
  RabbitMqTransport(std::string url, QueueConfig q, std::unique_ptr<Connection> conn)
      : url_(std::move(url)), queues_(std::move(q)), conn_(std::move(conn)) {}

  std::string name() const override { return "rabbitmq"; }

  TransportResult<std::optional<Delivery>> receive(std::chrono::milliseconds timeout) override {
    using R = TransportResult<std::optional<Delivery>>;
    std::vector<std::string> list = queues_.priority_queues;
    if (queues_.use_fallback_queue) list.push_back(queues_.queue_in);
    if (list.empty()) return R::fail(Kind::Unavailable, "не заданы входные очереди (priority_queues/queue_in)");
    auto deadline = Clock::now() + std::min(timeout, std::chrono::milliseconds(86400000));
    if (auto e = channel()) return R{std::nullopt, e};
    for (;;) {
      for (const auto& q : list) {
        amqp_basic_get(conn_->state(), kChannel, amqp_cstring_bytes(q.c_str()), 1);
        amqp_rpc_reply_t rep = amqp_get_rpc_reply(conn_->state());
        if (rep.reply_type == AMQP_RESPONSE_NORMAL) {
          if (rep.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) continue;
          amqp_message_t msg;
          amqp_rpc_reply_t read = amqp_read_message(conn_->state(), kChannel, &msg, 0);
          if (read.reply_type != AMQP_RESPONSE_NORMAL) {
            conn_->mark_dead();
            return R::fail(Kind::Other, "basic_get " + q + ": message body could not be read");
          }
          std::string body(static_cast<const char*>(msg.body.bytes), msg.body.len);
          amqp_destroy_message(&msg);
          amqp_maybe_release_buffers(conn_->state());
          auto parsed = queue::parse_message(body);
          if (!parsed.ok()) {
            diag::warn(kTarget, "⚠️ RabbitMQ: не удалось разобрать сообщение из {}: {}", q, parsed.error().message());
            continue;
          }
          conn_->close_channel();
          return R{std::optional<Delivery>(Delivery{std::move(parsed.value()), q})};
        }
        Reply r = conn_->check();
        if (!r.not_found) diag::warn(kTarget, "⚠️ RabbitMQ basic_get {}: {}; пересоздаю канал", q, r.text);
        conn_->close_channel();
        if (auto e = channel()) return R{std::nullopt, e};
      }
      auto now = Clock::now();
      if (now >= deadline) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
    conn_->close_channel();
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
    return publish_to_queue(queue, queue::to_worker_json(m), false);
  }

  TransportResult<Unit> send_to_dlq(const std::string& queue, const QueueMessage& m, const std::string& error) override {
    return publish_to_queue(queue, queue::to_worker_json(dead_letter_copy(m, error)), false);
  }

  TransportResult<std::optional<uint64_t>> queue_length(const std::string& queue) override {
    using R = TransportResult<std::optional<uint64_t>>;
    if (auto e = channel()) return R{std::nullopt, e};
    auto* ok = amqp_queue_declare(conn_->state(), kChannel, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0,
                                  amqp_empty_table);
    Reply r = conn_->check();
    uint64_t count = ok ? ok->message_count : 0;
    conn_->close_channel();
    if (r.ok) return R{std::optional<uint64_t>(count)};
    if (r.not_found) return R{std::optional<uint64_t>()};
    return R::fail(Kind::Other, "passive declare " + queue + ": " + r.text);
  }

  TransportResult<Unit> heartbeat(const std::string& key, const std::string& json) override {
    return publish_to_queue(key, json, true);
  }

  TransportResult<Unit> give_back(const Delivery& d) override {
    QueueMessage fresh = d.message;
    return publish_to_queue(d.source_queue, queue::to_worker_json(fresh), false);
  }

 private:
  // A fresh channel on a live connection (reconnecting first when needed); the error otherwise.
  std::optional<TransportError> channel() {
    if (!conn_->is_open()) {
      diag::warn(kTarget, "⚠️ RabbitMQ соединение не активно, переподключаюсь...");
      auto fresh = std::make_unique<Connection>();
      if (Status st = fresh->open(url_); !st.ok())
        return TransportError{Kind::Unavailable,
                              "RabbitMQ connect (" + queue::mask_url_password(url_) + "): " + st.error().message()};
      conn_ = std::move(fresh);
    }
    if (auto e = conn_->open_channel()) return TransportError{Kind::Unavailable, "channel: " + *e};
    return std::nullopt;
  }

  TransportResult<Unit> publish_to_queue(const std::string& queue, const std::string& body, bool heartbeat) {
    using R = TransportResult<Unit>;
    if (auto e = channel()) return R{std::nullopt, e};
    amqp_queue_declare(conn_->state(), kChannel, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
    Reply r = conn_->check();
    if (!r.ok) {
      if (!r.not_found) {
        conn_->close_channel();
        return R::fail(Kind::Other, "declare " + queue + ": " + r.text);
      }
      if (auto e = channel()) return R{std::nullopt, e};
      amqp_queue_declare(conn_->state(), kChannel, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0, amqp_empty_table);
      r = conn_->check();
      if (!r.ok) {
        conn_->close_channel();
        return R::fail(Kind::Other, "declare " + queue + ": " + r.text);
      }
    }
    amqp_basic_properties_t props{};
    if (heartbeat) {
      props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_EXPIRATION_FLAG;
      props.content_type = amqp_cstring_bytes("application/json");
      props.expiration = amqp_cstring_bytes("60000");
    }
    int rc = amqp_basic_publish(conn_->state(), kChannel, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0,
                                &props, amqp_bytes_t{body.size(), const_cast<char*>(body.data())});
    if (rc != AMQP_STATUS_OK) {
      conn_->mark_dead();
      return R::fail(Kind::Other, "publish " + queue + ": " + lib_error(rc));
    }
    conn_->close_channel();
    return R{Unit{}};
  }

  std::string url_;
  QueueConfig queues_;
  std::unique_ptr<Connection> conn_;
  std::deque<std::string> claimed_;
};

}  // namespace

Result<std::unique_ptr<Transport>> connect_rabbitmq_transport(const std::string& url, const QueueConfig& q) {
  auto conn = std::make_unique<Connection>();
  if (Status st = conn->open(url); !st.ok())
    return make_error("RabbitMQ connect (" + queue::mask_url_password(url) + "): " + st.error().message());
  return std::unique_ptr<Transport>(std::make_unique<RabbitMqTransport>(url, q, std::move(conn)));
}

}  // namespace gw::worker
