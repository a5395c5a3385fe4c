// Job transport over RabbitMQ (AMQP 0-9-1, default exchange, queue name as routing key). Jobs are
// published as persistent messages to their input queue (a durable quorum queue, created when
// missing as workers create theirs, so that a broker restart keeps every waiting job);
// a waiting job's answer is fetched with basic.get from the queue reply_prefix + id, which the
// gateway declares before the job leaves (with an expiry, so an abandoned one disappears);
// asynchronous results are fetched from queue_out. Presence records are messages with a 60 s
// expiry in the queue "<queue_sync>:heartbeat": the gateway reads them without taking them
// (fetched unacknowledged, handed back when the channel closes).
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "queue/amqp_queues.h"
#include "queue/transport.h"

namespace gw::queue {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr amqp_channel_t kChannel = 1;
constexpr size_t kPeekLimit = 1000;

timeval to_timeval(milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string library_error(int code) {
  std::string s = lower(amqp_error_string2(code));
  if (code == AMQP_STATUS_SOCKET_ERROR || code == AMQP_STATUS_CONNECTION_CLOSED) s += " (unexpected eof)";
  if (code == AMQP_STATUS_TIMEOUT) s = "i/o timeout";
  return "amqp: " + s;
}

struct AmqpUrl {
  std::string host, user, password, vhost;
  int port = 5672;
};

Result<AmqpUrl> parse_url(const std::string& url) {
  std::string copy = url;
  amqp_connection_info info{};
  amqp_default_connection_info(&info);
  if (amqp_parse_url(copy.data(), &info) != AMQP_STATUS_OK)
    return make_error("invalid amqp url: " + mask_url_password(url));
  if (info.ssl) return make_error("amqps urls are not supported: " + mask_url_password(url));
  // "amqp://host/" names the empty virtual host by the letter of the URI scheme; nobody means that,
  // and the usual clients take it as the default "/".
  std::string vhost = info.vhost && *info.vhost ? info.vhost : "/";
  return AmqpUrl{info.host, info.user, info.password, vhost, info.port};
}

// One broker connection with channel 1 open.
struct Conn {
  amqp_connection_state_t state = nullptr;
  bool channel_open = false;
  ~Conn() {
    if (!state) return;
    amqp_connection_close(state, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state);
  }
};

// The outcome of one synchronous method: ok, a channel refusal (channel closed, `code` set), or a
// dead connection (the error text).
struct Rpc {
  bool ok = false;
  int code = 0;           // server reply code of a channel or connection close
  bool conn_dead = false;
  std::string text;
};

class RabbitTransport final : public JobTransport, public WorkerHeartbeatReader, public WorkerHeartbeatLister {
 public:
  RabbitTransport(AmqpUrl url, std::string masked, QueueNames names, ConnectOptions opts)
      : url_(std::move(url)), masked_(std::move(masked)), names_(std::move(names)), opts_(opts) {}

  Status close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle_.clear();
    return Status::success();
  }

  std::string name() const override { return "rabbitmq"; }

  Status ping() override {
    return with_conn([&](Conn& c) -> Status {
      amqp_exchange_declare(c.state, kChannel, amqp_cstring_bytes("amq.direct"), amqp_cstring_bytes("direct"), 1, 1,
                            0, 0, amqp_empty_table);
      Rpc r = check(c);
      if (!r.ok) return make_error(r.text);
      return Status::success();
    });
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
        amqp_table_entry_t e;
        e.key = amqp_cstring_bytes("x-expires");
        e.value.kind = AMQP_FIELD_KIND_I64;
        e.value.value.i64 = ttl_ms;
        amqp_table_t args{1, &e};
        amqp_queue_declare(c.state, kChannel, amqp_cstring_bytes(msg.reply_to->c_str()), 0, 0, 0, 0, args);
        Rpc r = check(c);
        if (!r.ok) return make_error("declare " + *msg.reply_to + ": " + r.text);
      }
      GW_RETURN_IF_ERROR(ensure_queue(c, queue));
      amqp_basic_properties_t props = persistent_json_properties();
      int rc = amqp_basic_publish(c.state, kChannel, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0,
                                  &props, amqp_bytes_t{body.size(), const_cast<char*>(body.data())});
      if (rc != AMQP_STATUS_OK) return mark_dead(c, "publish " + queue + ": " + library_error(rc));
      // The job is accepted only once the broker holds it.
      return await_confirm(c, queue);
    });
  }

  Result<std::optional<QueueMessage>> wait_reply(const std::string& job_id, milliseconds limit,
                                                 const std::atomic<bool>* cancel) override {
    std::string q = names_.reply_prefix + job_id;
    auto r = poll_get(q, limit, cancel);
    if (r.ok() || (cancel && cancel->load())) {
      // The answer queue has served its purpose (answered, or nobody waits any more).
      (void)with_conn([&](Conn& c) -> Status {
        amqp_queue_delete(c.state, kChannel, amqp_cstring_bytes(q.c_str()), 0, 0);
        check(c);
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
      auto* ok = amqp_queue_declare(c.state, kChannel, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
      Rpc r = check(c);
      if (r.ok) {
        n = ok ? static_cast<int64_t>(ok->message_count) : 0;
        return Status::success();
      }
      if (r.code == AMQP_NOT_FOUND) return Status::success();
      return make_error("passive declare " + queue + ": " + r.text);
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

  // Reads the server's answer to the last synchronous method; a refused method closes the channel
  // (answered and reopened here), a closed connection marks it dead.
  Rpc check(Conn& c) {
    amqp_rpc_reply_t rep = amqp_get_rpc_reply(c.state);
    Rpc r;
    switch (rep.reply_type) {
      case AMQP_RESPONSE_NORMAL:
        r.ok = true;
        return r;
      case AMQP_RESPONSE_NONE:
        r.conn_dead = true;
        r.text = "amqp: missing reply (unexpected eof)";
        break;
      case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        r.conn_dead = true;
        r.text = library_error(rep.library_error);
        break;
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (rep.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          auto* m = static_cast<amqp_channel_close_t*>(rep.reply.decoded);
          r.code = m->reply_code;
          r.text = "amqp: " + std::string(static_cast<const char*>(m->reply_text.bytes), m->reply_text.len);
          amqp_channel_close_ok_t ok{};
          amqp_send_method(c.state, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          c.channel_open = false;
          reopen_channel(c);
        } else {
          if (rep.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            auto* m = static_cast<amqp_connection_close_t*>(rep.reply.decoded);
            r.code = m->reply_code;
            r.text = "amqp: connection closed by the broker: " +
                     std::string(static_cast<const char*>(m->reply_text.bytes), m->reply_text.len);
          } else {
            r.text = "amqp: unexpected server method";
          }
          r.conn_dead = true;
        }
        break;
    }
    if (r.conn_dead) c.channel_open = false;
    return r;
  }

  // Opens channel 1 in confirm mode: every publish is answered by the broker once it holds the
  // message.
  bool reopen_channel(Conn& c) {
    amqp_channel_open(c.state, kChannel);
    amqp_rpc_reply_t rep = amqp_get_rpc_reply(c.state);
    c.channel_open = rep.reply_type == AMQP_RESPONSE_NORMAL;
    if (!c.channel_open) return false;
    amqp_confirm_select(c.state, kChannel);
    c.channel_open = amqp_get_rpc_reply(c.state).reply_type == AMQP_RESPONSE_NORMAL;
    return c.channel_open;
  }

  // The broker's confirmation of the message just published on channel 1.
  Status await_confirm(Conn& c, const std::string& queue) {
    const auto until = Clock::now() + opts_.command_timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      if (left.count() <= 0) return mark_dead(c, "publish " + queue + ": amqp: i/o timeout (no confirmation)");
      timeval tv = to_timeval(left);
      amqp_frame_t frame;
      int rc = amqp_simple_wait_frame_noblock(c.state, &frame, &tv);
      if (rc != AMQP_STATUS_OK) return mark_dead(c, "publish " + queue + ": " + library_error(rc));
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      switch (frame.payload.method.id) {
        case AMQP_BASIC_ACK_METHOD: return Status::success();
        case AMQP_BASIC_NACK_METHOD: return make_error("publish " + queue + ": refused by the broker");
        case AMQP_CHANNEL_CLOSE_METHOD: {
          auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
          std::string text(static_cast<const char*>(m->reply_text.bytes), m->reply_text.len);
          amqp_channel_close_ok_t ok{};
          amqp_send_method(c.state, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          c.channel_open = false;
          reopen_channel(c);
          return make_error("publish " + queue + ": amqp: " + text);
        }
        case AMQP_CONNECTION_CLOSE_METHOD:
          return mark_dead(c, "publish " + queue + ": amqp: connection closed by the broker (unexpected eof)");
        default: continue;
      }
    }
  }

  Status mark_dead(Conn& c, std::string text) {
    c.channel_open = false;
    return make_error(std::move(text));
  }

  Status ensure_queue(Conn& c, const std::string& queue) {
    amqp_queue_declare(c.state, kChannel, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
    Rpc r = check(c);
    if (r.ok) return Status::success();
    if (r.code != AMQP_NOT_FOUND || !c.channel_open) return make_error("declare " + queue + ": " + r.text);
    amqp_queue_declare(c.state, kChannel, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0, job_queue_arguments());
    r = check(c);
    if (r.code == AMQP_PRECONDITION_FAILED) return make_error(queue_mismatch_text(queue, r.text));
    if (!r.ok) return make_error("declare " + queue + ": " + r.text);
    return Status::success();
  }

  // Reads the header and body frames of a delivered message. A body over the size limit is read
  // and thrown away (the connection stays in step) and reported as too large.
  Result<std::string> read_body(Conn& c) {
    amqp_frame_t frame;
    int rc = amqp_simple_wait_frame(c.state, &frame);
    if (rc != AMQP_STATUS_OK) return mark_dead(c, library_error(rc)).error();
    if (frame.frame_type != AMQP_FRAME_HEADER) return mark_dead(c, "amqp: unexpected frame (unexpected eof)").error();
    uint64_t size = frame.payload.properties.body_size;
    bool too_large = size > opts_.max_message_bytes;
    std::string body;
    if (!too_large) body.reserve(size);
    uint64_t got = 0;
    while (got < size) {
      rc = amqp_simple_wait_frame(c.state, &frame);
      if (rc != AMQP_STATUS_OK) return mark_dead(c, library_error(rc)).error();
      if (frame.frame_type != AMQP_FRAME_BODY) return mark_dead(c, "amqp: unexpected frame (unexpected eof)").error();
      got += frame.payload.body_fragment.len;
      if (!too_large) body.append(static_cast<const char*>(frame.payload.body_fragment.bytes), frame.payload.body_fragment.len);
      amqp_maybe_release_buffers(c.state);
    }
    if (too_large)
      return make_error("message of " + std::to_string(size) + " bytes exceeds the limit of " +
                        std::to_string(opts_.max_message_bytes));
    return body;
  }

  // One basic.get; nullopt when the queue is empty or does not exist.
  Result<std::optional<std::string>> get_one(Conn& c, const std::string& queue, bool no_ack, uint64_t* tag) {
    amqp_basic_get(c.state, kChannel, amqp_cstring_bytes(queue.c_str()), no_ack ? 1 : 0);
    amqp_rpc_reply_t rep = amqp_get_rpc_reply(c.state);
    if (rep.reply_type == AMQP_RESPONSE_NORMAL) {
      if (rep.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) return std::optional<std::string>();
      if (tag) *tag = static_cast<amqp_basic_get_ok_t*>(rep.reply.decoded)->delivery_tag;
      auto body = read_body(c);
      if (!body.ok()) return body.error();
      return std::optional<std::string>(std::move(body.value()));
    }
    // Re-run the classification through check() with the stored reply.
    Rpc r = check(c);
    if (r.code == AMQP_NOT_FOUND && !r.conn_dead) return std::optional<std::string>();
    return make_error("basic.get " + queue + ": " + r.text);
  }

  // Fetches up to `limit` messages unacknowledged; `take` says which to acknowledge (take away).
  // Closing the channel afterwards hands every other one back to the queue.
  template <typename F>
  Status peek(const std::string& queue, size_t limit, F take) {
    return with_conn([&](Conn& c) -> Status {
      Status result = Status::success();
      for (size_t i = 0; i < limit; ++i) {
        uint64_t tag = 0;
        auto m = get_one(c, queue, false, &tag);
        if (!m.ok()) {
          result = m.error();
          break;
        }
        if (!m->has_value()) break;
        if (take(**m, tag)) {
          amqp_basic_ack(c.state, kChannel, tag, 0);
          break;
        }
      }
      if (c.channel_open) {
        amqp_channel_close(c.state, kChannel, AMQP_REPLY_SUCCESS);
        c.channel_open = false;
        reopen_channel(c);
      }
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
        auto m = get_one(c, queue, true, nullptr);
        if (!m.ok()) {
          if (c.channel_open) fatal = m.error();  // the broker refused: not a connection problem
          return m.error();
        }
        body = std::move(m.value());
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
      if (closed_) return make_error("amqp: transport is closed");
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        if (reused) *reused = true;
        return c;
      }
      if (Clock::now() < retry_at_) return make_error(last_error_);
    }
    auto fail = [&](std::string why) -> Result<std::unique_ptr<Conn>> {
      std::lock_guard lk(mu_);
      backoff_ = backoff_.count() == 0 ? opts_.backoff_min : std::min(backoff_ * 2, opts_.backoff_max);
      retry_at_ = Clock::now() + backoff_;
      last_error_ = why;
      return make_error(why);
    };
    auto c = std::make_unique<Conn>();
    c->state = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(c->state);
    if (!sock) return fail("amqp: cannot create a socket");
    timeval ctv = to_timeval(opts_.connect_timeout);
    int rc = amqp_socket_open_noblock(sock, url_.host.c_str(), url_.port, &ctv);
    if (rc != AMQP_STATUS_OK) {
      std::string why = rc == AMQP_STATUS_SOCKET_ERROR || rc == AMQP_STATUS_TCP_ERROR
                            ? "amqp: dial tcp " + url_.host + ":" + std::to_string(url_.port) + ": connection refused"
                            : library_error(rc);
      return fail("RabbitMQ connect (" + masked_ + "): " + why);
    }
    timeval rtv = to_timeval(opts_.command_timeout);
    amqp_set_handshake_timeout(c->state, &ctv);
    amqp_set_rpc_timeout(c->state, &rtv);
    amqp_rpc_reply_t login = amqp_login(c->state, url_.vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                                        url_.user.c_str(), url_.password.c_str());
    if (login.reply_type != AMQP_RESPONSE_NORMAL) {
      std::string why = login.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ? library_error(login.library_error)
                                                                            : "amqp: login refused";
      return fail("RabbitMQ connect (" + masked_ + "): " + why);
    }
    if (!reopen_channel(*c)) return fail("RabbitMQ connect (" + masked_ + "): amqp: channel open refused");
    std::lock_guard lk(mu_);
    backoff_ = milliseconds(0);
    retry_at_ = {};
    return c;
  }

  // Runs `fn` on a borrowed connection; a connection that lost its channel is not given back.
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
      if (c->channel_open) {
        std::lock_guard lk(mu_);
        if (!closed_ && idle_.size() < opts_.max_idle_connections) idle_.push_back(std::move(c));
        return st;
      }
      if (st.ok() || !reused || attempt > 0) return st;
      std::lock_guard lk(mu_);
      idle_.clear();
    }
  }

  AmqpUrl url_;
  std::string masked_;
  QueueNames names_;
  ConnectOptions opts_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  Clock::time_point retry_at_{};
  milliseconds backoff_{0};
  std::string last_error_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<JobTransport>> make_rabbitmq_transport(const std::string& url, QueueNames names,
                                                              ConnectOptions opts) {
  auto u = parse_url(url);
  if (!u.ok()) return u.error();
  return std::unique_ptr<JobTransport>(
      std::make_unique<RabbitTransport>(std::move(u.value()), mask_url_password(url), std::move(names), opts));
}

}  // namespace gw::queue
