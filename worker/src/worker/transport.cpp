/*
 * Turns the service settings into a connected job transport. build_transport resolves them, picks
 * the connector by the type string and hands it the queue settings. The other functions keep no
 * state: they order the input queues, render addresses and errors as text, and build the failed
 * copy of a message.
 */
#include "worker/transport.h"

#include <algorithm>

namespace gw::worker {
namespace {

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

std::string TransportError::display() const {
  switch (kind) {
    case Kind::Unavailable: return "transport unavailable: " + text;
    case Kind::Timeout: return "transport timeout: " + text;
    case Kind::Other:
    case Kind::Parse: break;
  }
  return "transport error: " + text;
}

std::vector<std::string> input_queues(const QueueConfig& q) {
  std::vector<std::string> out = q.priority_queues;
  // With priorities [a, b], a queue_in of b adds nothing, while c gives [a, b, c]; repeats within
  // priority_queues stay.
  if (q.use_fallback_queue && !q.queue_in.empty() && std::find(out.begin(), out.end(), q.queue_in) == out.end())
    out.push_back(q.queue_in);
  // Runs last so that a queue_in of spaces, which passes the empty() test, is dropped too; the
  // list may end up empty.
  out.erase(std::remove_if(out.begin(), out.end(), blank), out.end());
  return out;
}

std::string describe_transport(const TransportConfig& t) {
  if (t.type == "redis") {
    if (!t.redis) return "<redis не задан>";
    // Leaves out the user and password, unlike redis_url.
    return "redis://" + t.redis->host + ":" + std::to_string(t.redis->port) + "/" + std::to_string(t.redis->db);
  }
  if (t.type == "rabbitmq") {
    if (!t.rabbitmq) return "<url не задан>";
    return queue::mask_url_password(t.rabbitmq->url);
  }
  return "<" + t.type + ">";
}

std::string redis_url(const RedisConfig& r) {
  std::string cred;
  // A user name counts only when a password is set, even an empty one: user u then gives "u:@".
  if (r.username && !r.username->empty() && r.password) {
    cred = *r.username + ":" + *r.password + "@";
  } else if (r.password && !r.password->empty()) {
    cred = ":" + *r.password + "@";
  }
  return "redis://" + cred + r.host + ":" + std::to_string(r.port) + "/" + std::to_string(r.db);
}

queue::QueueMessage dead_letter_copy(const queue::QueueMessage& m, const std::string& error) {
  queue::QueueMessage copy = m;
  // The result field is left untouched, so a finished conversion's report stays in the copy.
  copy.status = queue::MessageStatus::Failed;
  copy.error = error;
  copy.processed_at = queue::Timestamp::now();
  return copy;
}

Result<std::unique_ptr<Transport>> build_transport(const ServiceConfig& cfg) {
  auto t = resolve_transport_config(cfg);
  if (!t.ok()) return t.error();
  if (t->type == "redis") {
    if (!t->redis) return make_error("[transport] type=redis, но секция [transport.redis] (или legacy [redis]) не задана");
    return connect_redis_transport(*t->redis, cfg.queues);
  }
  if (t->type == "rabbitmq") {
    if (!t->rabbitmq)
      return make_error("[transport] type=rabbitmq, но секция [transport.rabbitmq] (или env RABBITMQ_URL) не задана");
    return connect_rabbitmq_transport(t->rabbitmq->url, cfg.queues);
  }
  return make_error("транспорт '" + t->type + "' пока не реализован; доступны: redis, rabbitmq");
}

}  // namespace gw::worker
