/*
 * Wraps a librabbitmq connection for declaring queues, publishing with broker confirmations and
 * fetching messages one at a time. A parsed URL goes to `AmqpConnection::open`, which connects,
 * logs in and opens the confirm channel; queue operations open their channel on demand, while ack
 * and reject need one that is already open. Failures become Error values: a broker refusal closes
 * just its channel, whereas a broken or out-of-step connection is marked dead and stays so.
 * `AmqpLink` then replaces it at the next request. There is no locking around a connection, so two
 * threads must not use one at the same time.
 */
#include "queue/amqp_client.h"

#include <amqp_tcp_socket.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <thread>

#include "queue/amqp_queues.h"
#include "queue/message.h"

namespace gw::queue {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Counts channel openings over all connections of the process, so a serial is not repeated after a
// reconnect. It is atomic because connections may live in different threads.
std::atomic<uint64_t> g_channel_openings{0};

// 1500 ms becomes 1 second and 500000 microseconds; the microsecond part has to stay below a
// million.
timeval to_timeval(milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// The parameter is unsigned char because `tolower` is undefined for negative values, which bytes
// above 127 can be as plain char.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Broker strings carry a length and no terminating zero, so the length must be passed along.
std::string text_of(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// A lost socket gets the same "unexpected eof" mark that other messages about lost connections in
// this code carry.
std::string library_error(int code) {
  if (code == AMQP_STATUS_TIMEOUT) return "amqp: i/o timeout";
  std::string s = lower(amqp_error_string2(code));
  if (code == AMQP_STATUS_SOCKET_ERROR || code == AMQP_STATUS_CONNECTION_CLOSED) s += " (unexpected eof)";
  return "amqp: " + s;
}

ErrorCode library_code(int code) { return code == AMQP_STATUS_TIMEOUT ? ErrorCode::Timeout : ErrorCode::Unavailable; }

// `declare_job_queue` relies on a failed precondition coming out as Invalid to recognise a queue
// that exists with other settings.
ErrorCode refusal_code(int reply_code) {
  switch (reply_code) {
    case AMQP_NOT_FOUND: return ErrorCode::NotFound;
    case AMQP_PRECONDITION_FAILED: return ErrorCode::Invalid;
    case AMQP_ACCESS_REFUSED: return ErrorCode::Denied;
    default: return ErrorCode::Unknown;
  }
}

}  // namespace

Result<AmqpEndpoint> parse_amqp_url(const std::string& url) {
  // The parser cuts its input in place and leaves pointers into it, so it works on a copy that
  // must outlive `info`. The untouched `url` is still needed for the masked text.
  std::string copy = url;
  amqp_connection_info info{};
  amqp_default_connection_info(&info);
  if (amqp_parse_url(copy.data(), &info) != AMQP_STATUS_OK)
    return make_error(ErrorCode::Invalid, "invalid amqp url: " + mask_url_password(url));
  if (info.ssl) return make_error(ErrorCode::Invalid, "amqps urls are not supported: " + mask_url_password(url));
  // "amqp://host/" names the empty virtual host by the letter of the URI scheme; nobody means that,
  // and the usual clients take it as the default "/".
  std::string vhost = info.vhost && *info.vhost ? info.vhost : "/";
  return AmqpEndpoint{info.host, info.user, info.password, vhost, info.port, mask_url_password(url)};
}

Result<std::unique_ptr<AmqpConnection>> AmqpConnection::open(const AmqpEndpoint& ep, AmqpTimeouts timeouts) {
  const std::string prefix = "RabbitMQ connect (" + ep.masked_url + "): ";
  amqp_connection_state_t state = amqp_new_connection();
  // From here on `c` owns the library state, so each early return below frees it through the
  // destructor.
  std::unique_ptr<AmqpConnection> c(new AmqpConnection(state, timeouts));
  c->alive_ = false;  // nothing to close politely until logged in
  amqp_socket_t* sock = amqp_tcp_socket_new(state);
  if (!sock) return make_error(ErrorCode::Unavailable, prefix + "amqp: cannot create a socket");
  timeval ctv = to_timeval(timeouts.connect);
  int rc = amqp_socket_open_noblock(sock, ep.host.c_str(), ep.port, &ctv);
  if (rc != AMQP_STATUS_OK) {
    std::string why = rc == AMQP_STATUS_SOCKET_ERROR || rc == AMQP_STATUS_TCP_ERROR
                          ? "amqp: dial tcp " + ep.host + ":" + std::to_string(ep.port) + ": connection refused"
                          : library_error(rc);
    return make_error(library_code(rc), prefix + why);
  }
  timeval rtv = to_timeval(timeouts.command);
  amqp_set_handshake_timeout(state, &ctv);
  // This limits the later synchronous calls, which would otherwise wait without end for a silent
  // broker.
  amqp_set_rpc_timeout(state, &rtv);
  // The zeros are no channel limit and no heartbeat; 131072 is the largest frame. Without
  // heartbeats an idle connection that was lost is noticed only when the next call fails.
  amqp_rpc_reply_t login = amqp_login(state, ep.vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, ep.user.c_str(),
                                      ep.password.c_str());
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    if (login.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION)
      return make_error(library_code(login.library_error), prefix + library_error(login.library_error));
    return make_error(ErrorCode::Unavailable, prefix + "amqp: login refused");
  }
  // Must come before `open_channel`, which refuses to work on a connection that is not alive. If
  // that call fails with the connection intact, the destructor now closes it politely.
  c->alive_ = true;
  if (Status st = c->open_channel(kConfirmChannel); !st.ok())
    return make_error(st.error().code(), prefix + "amqp: channel open refused (" + st.error().message() + ")");
  return c;
}

AmqpConnection::~AmqpConnection() {
  // The closing handshake waits for an answer, so it is skipped on a dead connection; the state is
  // freed either way.
  if (alive_) amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(state_);
}

bool AmqpConnection::channel_open(amqp_channel_t ch) const { return alive_ && ch < kChannels && open_[ch]; }

// The serial changes with each opening and 0 means never opened. Delivery tags belong to one
// opening, so a caller can compare serials to see whether a tag is still valid.
uint64_t AmqpConnection::channel_serial(amqp_channel_t ch) const { return ch < kChannels ? serial_[ch] : 0; }

// All channels end with their connection, so their flags are cleared together. The error is
// returned so that callers can write `return dead(...)`; the socket itself stays until the
// destructor.
Error AmqpConnection::dead(std::string text, ErrorCode code) {
  alive_ = false;
  std::fill(std::begin(open_), std::end(open_), false);
  return make_error(code, std::move(text));
}

// The server's answer to the last synchronous method, as an error (an empty Unknown error never
// comes out: callers use ok_or for the success case). A refusal closes its channel, answered here.
Error AmqpConnection::check(amqp_channel_t ch, const std::string& what) {
  // Reads the reply the library has stored and waits for nothing, so `ok_or` and this method can
  // both ask for it.
  amqp_rpc_reply_t rep = amqp_get_rpc_reply(state_);
  switch (rep.reply_type) {
    case AMQP_RESPONSE_NORMAL: return Error();
    case AMQP_RESPONSE_NONE: return dead(what + ": amqp: missing reply (unexpected eof)");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return dead(what + ": " + library_error(rep.library_error), library_code(rep.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      break;
  }
  if (rep.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* m = static_cast<amqp_channel_close_t*>(rep.reply.decoded);
    amqp_channel_close_ok_t ok{};
    // The broker keeps the channel number reserved until its close is answered; without this the
    // channel could not be opened again.
    amqp_send_method(state_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    if (ch < kChannels) open_[ch] = false;
    return make_error(refusal_code(m->reply_code), what + ": amqp: " + text_of(m->reply_text));
  }
  if (rep.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* m = static_cast<amqp_connection_close_t*>(rep.reply.decoded);
    std::string text = what + ": amqp: connection closed by the broker: " + text_of(m->reply_text);
    amqp_connection_close_ok_t ok{};
    // Connection-level methods travel on channel 0, whichever channel the failed call used.
    amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    return dead(std::move(text));
  }
  return dead(what + ": amqp: unexpected server method");
}

Status AmqpConnection::ok_or(amqp_channel_t ch, const std::string& what) {
  if (amqp_get_rpc_reply(state_).reply_type == AMQP_RESPONSE_NORMAL) return Status::success();
  return check(ch, what);
}

Status AmqpConnection::open_channel(amqp_channel_t ch) {
  if (!alive_) return make_error(ErrorCode::Unavailable, "amqp: connection is closed (unexpected eof)");
  // Channel 0 belongs to the connection itself and cannot be opened.
  if (ch == 0 || ch >= kChannels) return make_error(ErrorCode::Invalid, "amqp: no such channel");
  if (open_[ch]) return Status::success();
  amqp_channel_open(state_, ch);
  GW_RETURN_IF_ERROR(ok_or(ch, "channel.open"));
  open_[ch] = true;
  // The increment comes first, so the first serial is 1 and 0 stays free for "never opened".
  serial_[ch] = ++g_channel_openings;
  // Confirm mode lasts only as long as the opening, so it is asked for each time. If that fails,
  // `check` has already cleared the open flag, so this channel is never left open without
  // confirmations.
  if (ch == kConfirmChannel) {
    amqp_confirm_select(state_, ch);
    GW_RETURN_IF_ERROR(ok_or(ch, "confirm.select"));
  }
  return Status::success();
}

void AmqpConnection::close_channel(amqp_channel_t ch) {
  if (!channel_open(ch)) return;
  amqp_rpc_reply_t rep = amqp_channel_close(state_, ch, AMQP_REPLY_SUCCESS);
  open_[ch] = false;
  // With no proper answer it is unknown what the broker will send next, so the whole connection is
  // given up.
  if (rep.reply_type != AMQP_RESPONSE_NORMAL) (void)dead("channel.close: amqp: no answer (unexpected eof)");
}

Status AmqpConnection::declare_job_queue(amqp_channel_t ch, const std::string& queue) {
  GW_RETURN_IF_ERROR(open_channel(ch));
  // The flags after the name are passive, durable, exclusive and auto-delete: a job queue is
  // durable and shared.
  amqp_queue_declare(state_, ch, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0, job_queue_arguments());
  Status st = ok_or(ch, "declare " + queue);
  if (!st.ok() && st.error().is(ErrorCode::Invalid)) {
    // Only the broker's own words go into the mismatch text. "declare jobs: amqp: X" becomes "X",
    // the 6 being the length of "amqp: ". The refusal has closed the channel, and the next call
    // opens it again.
    std::string broker_text = st.error().message();
    auto at = broker_text.find("amqp: ");
    if (at != std::string::npos) broker_text = broker_text.substr(at + 6);
    return make_error(ErrorCode::Invalid, queue_mismatch_text(queue, broker_text));
  }
  return st;
}

Status AmqpConnection::declare_queue(amqp_channel_t ch, const std::string& queue, std::optional<int64_t> expires_ms) {
  GW_RETURN_IF_ERROR(open_channel(ch));
  // `args` points at this entry, so it has to live until the declare call is done. Without
  // `expires_ms` the queue gets no arguments.
  amqp_table_entry_t e{};
  amqp_table_t args = amqp_empty_table;
  if (expires_ms) {
    e.key = amqp_cstring_bytes("x-expires");
    e.value.kind = AMQP_FIELD_KIND_I64;
    e.value.value.i64 = *expires_ms;
    args = amqp_table_t{1, &e};
  }
  // All flags are zero, so unlike a job queue this one does not survive a broker restart.
  amqp_queue_declare(state_, ch, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0, args);
  return ok_or(ch, "declare " + queue);
}

Result<uint64_t> AmqpConnection::queue_length(amqp_channel_t ch, const std::string& queue) {
  GW_RETURN_IF_ERROR(open_channel(ch));
  // The passive flag asks about the queue without creating it. A missing queue comes back as
  // NotFound and costs the channel. The count covers messages ready for delivery, not those
  // delivered and still unacknowledged.
  auto* ok = amqp_queue_declare(state_, ch, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
  uint64_t count = ok ? ok->message_count : 0;
  GW_RETURN_IF_ERROR(ok_or(ch, "passive declare " + queue));
  return count;
}

Status AmqpConnection::delete_queue(amqp_channel_t ch, const std::string& queue) {
  GW_RETURN_IF_ERROR(open_channel(ch));
  // The two zeros drop the "if unused" and "if empty" conditions, so the queue goes together with
  // its messages.
  amqp_queue_delete(state_, ch, amqp_cstring_bytes(queue.c_str()), 0, 0);
  return ok_or(ch, "delete " + queue);
}

Status AmqpConnection::ping(amqp_channel_t ch) {
  GW_RETURN_IF_ERROR(open_channel(ch));
  // A passive declaration of an exchange that every broker has: a full round trip that changes
  // nothing.
  amqp_exchange_declare(state_, ch, amqp_cstring_bytes("amq.direct"), amqp_cstring_bytes("direct"), 1, 1, 0, 0,
                        amqp_empty_table);
  return ok_or(ch, "ping");
}

// A negative confirmation means the broker did not take the message (a quorum queue whose leader
// is still starting on a busy host refuses the first publishes, a full queue refuses until it
// drains), so sending it again cannot duplicate it: it is sent again after short pauses before the
// refusal reaches the caller, as a temporary unavailability.
Status AmqpConnection::publish(const std::string& queue, const std::string& body, const amqp_basic_properties_t& props) {
  // Three pauses mean at most four attempts and 1.5 seconds of sleep in the calling thread, on top
  // of the wait for each confirmation.
  static constexpr milliseconds kPauses[] = {milliseconds(100), milliseconds(400), milliseconds(1000)};
  for (size_t attempt = 0;; ++attempt) {
    GW_RETURN_IF_ERROR(open_channel(kConfirmChannel));
    // The empty exchange name is the default exchange, which routes by queue name. The mandatory
    // flag is off, so a message for an unknown queue is not returned; the queue must be declared
    // beforehand.
    int rc = amqp_basic_publish(state_, kConfirmChannel, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0,
                                &props, amqp_bytes_t{body.size(), const_cast<char*>(body.data())});
    if (rc != AMQP_STATUS_OK) return dead("publish " + queue + ": " + library_error(rc), library_code(rc));
    bool refused = false;
    Status st = await_confirm(queue, &refused);
    // Success and all other errors leave at once; only a negative confirmation is tried again.
    if (!refused) return st;
    if (attempt == std::size(kPauses))
      return make_error(ErrorCode::Unavailable, "publish " + queue + ": refused by the broker");
    std::this_thread::sleep_for(kPauses[attempt]);
  }
}

// The broker's answer to the message just published on the confirm channel. A connection that
// does not answer in time is given up: the confirmation could still come later and be taken for
// the next message's.
Status AmqpConnection::await_confirm(const std::string& queue, bool* refused) {
  // One deadline for the whole wait, so frames that are skipped below do not extend it.
  const auto until = Clock::now() + timeouts_.command;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0)
      return dead("publish " + queue + ": amqp: i/o timeout (no confirmation)", ErrorCode::Timeout);
    timeval tv = to_timeval(left);
    amqp_frame_t frame;
    int rc = amqp_simple_wait_frame_noblock(state_, &frame, &tv);
    if (rc != AMQP_STATUS_OK) return dead("publish " + queue + ": " + library_error(rc), library_code(rc));
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    switch (frame.payload.method.id) {
      // The tag is not compared, because only one message is ever waiting for its confirmation on
      // this channel.
      case AMQP_BASIC_ACK_METHOD: return Status::success();
      case AMQP_BASIC_NACK_METHOD:
        *refused = true;
        return make_error(ErrorCode::Unavailable, "publish " + queue + ": refused by the broker");
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
        // Text and code are copied out before the answer is sent, and the channel is then marked
        // closed so that the next publish opens it again.
        std::string text = text_of(m->reply_text);
        ErrorCode code = refusal_code(m->reply_code);
        amqp_channel_close_ok_t ok{};
        amqp_send_method(state_, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        if (frame.channel < kChannels) open_[frame.channel] = false;
        return make_error(code, "publish " + queue + ": amqp: " + text);
      }
      case AMQP_CONNECTION_CLOSE_METHOD:
        return dead("publish " + queue + ": amqp: connection closed by the broker (unexpected eof)");
      default: continue;
    }
  }
}

// The header and body frames of a delivered message.
Result<std::string> AmqpConnection::read_body(uint64_t max_bytes, uint64_t* earlier_deliveries) {
  auto next = [&](amqp_frame_t* frame) -> Status {
    // The time limit applies to each frame, so a large body may take longer in total.
    timeval tv = to_timeval(timeouts_.command);
    int rc = amqp_simple_wait_frame_noblock(state_, frame, &tv);
    if (rc != AMQP_STATUS_OK) return dead(library_error(rc), library_code(rc));
    return Status::success();
  };
  amqp_frame_t frame;
  GW_RETURN_IF_ERROR(next(&frame));
  if (frame.frame_type != AMQP_FRAME_HEADER) return dead("amqp: unexpected frame (unexpected eof)");
  uint64_t size = frame.payload.properties.body_size;
  if (earlier_deliveries)
    *earlier_deliveries = delivery_count(*static_cast<amqp_basic_properties_t*>(frame.payload.properties.decoded));
  // A body over the limit is still read to its end but not kept. Stopping early would leave its
  // frames in the stream to be taken for the answer to the next call.
  bool too_large = size > max_bytes;
  std::string body;
  // Reserved only after the size check, so an announced size cannot claim more than `max_bytes`.
  if (!too_large) body.reserve(size);
  uint64_t got = 0;
  // The body comes in pieces no larger than a frame: 200000 bytes with frames of 131072 need two.
  // An empty body has no body frame, and the loop is skipped.
  while (got < size) {
    GW_RETURN_IF_ERROR(next(&frame));
    if (frame.frame_type != AMQP_FRAME_BODY) return dead("amqp: unexpected frame (unexpected eof)");
    got += frame.payload.body_fragment.len;
    // The fragment points into the library's buffers, so it is copied before they are released on
    // the next line.
    if (!too_large) body.append(static_cast<const char*>(frame.payload.body_fragment.bytes), frame.payload.body_fragment.len);
    amqp_maybe_release_buffers(state_);
  }
  amqp_maybe_release_buffers(state_);
  if (too_large)
    return make_error(ErrorCode::TooLarge, "message of " + std::to_string(size) + " bytes exceeds the limit of " +
                                               std::to_string(max_bytes));
  return body;
}

Result<std::optional<AmqpMessage>> AmqpConnection::get(amqp_channel_t ch, const std::string& queue, bool no_ack,
                                                       uint64_t max_bytes) {
  GW_RETURN_IF_ERROR(open_channel(ch));
  amqp_basic_get(state_, ch, amqp_cstring_bytes(queue.c_str()), no_ack ? 1 : 0);
  amqp_rpc_reply_t rep = amqp_get_rpc_reply(state_);
  if (rep.reply_type != AMQP_RESPONSE_NORMAL) return check(ch, "basic.get " + queue);
  // An empty queue is a success without a value, to be told apart from an error.
  if (rep.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) return std::optional<AmqpMessage>();
  AmqpMessage m;
  // The tag is copied first, because `read_body` releases the buffers that hold the decoded reply.
  m.tag = static_cast<amqp_basic_get_ok_t*>(rep.reply.decoded)->delivery_tag;
  auto body = read_body(max_bytes, &m.earlier_deliveries);
  // The caller gets no tag on failure. A message fetched with `no_ack` false then stays
  // unacknowledged until its channel closes, when the broker queues it again.
  if (!body.ok()) return body.error().wrap("basic.get " + queue);
  m.body = std::move(body.value());
  return std::optional<AmqpMessage>(std::move(m));
}

Status AmqpConnection::ack(amqp_channel_t ch, uint64_t tag) {
  // The channel is not opened on demand here, since a new opening would not know the tag. The
  // broker sends no answer to an ack, so success means only that it was sent.
  if (!channel_open(ch)) return make_error(ErrorCode::Unavailable, "basic.ack: amqp: channel is closed");
  int rc = amqp_basic_ack(state_, ch, tag, 0);
  if (rc != AMQP_STATUS_OK) return dead("basic.ack: " + library_error(rc), library_code(rc));
  return Status::success();
}

Status AmqpConnection::reject(amqp_channel_t ch, uint64_t tag, bool requeue) {
  if (!channel_open(ch)) return make_error(ErrorCode::Unavailable, "basic.reject: amqp: channel is closed");
  // With `requeue` the message returns to the queue; without it the broker discards it or passes
  // it to a dead-letter exchange if the queue has one.
  int rc = amqp_basic_reject(state_, ch, tag, requeue ? 1 : 0);
  if (rc != AMQP_STATUS_OK) return dead("basic.reject: " + library_error(rc), library_code(rc));
  return Status::success();
}

// The pointer is borrowed: it stays owned by the link and ends when a later call replaces a dead
// connection.
Result<AmqpConnection*> AmqpLink::connection() {
  if (conn_ && conn_->alive()) return conn_.get();
  // The old connection is freed before the new one is opened. If opening fails, `conn_` stays
  // empty and the next call tries again, with no pause added here.
  conn_.reset();
  auto fresh = AmqpConnection::open(endpoint_, timeouts_);
  if (!fresh.ok()) return fresh.error();
  conn_ = std::move(fresh.value());
  // Rises only after a successful connect, so a holder of channels or tags can see that they
  // belong to an earlier connection.
  ++generation_;
  return conn_.get();
}

}  // namespace gw::queue
