#include "queue/redis_client.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace gw::queue {
namespace {

using Clock = std::chrono::steady_clock;

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Connection failures in the words the gateway recognises as "transport unavailable", of kind
// Timeout when a time limit ran out and Unavailable otherwise.
Error describe(const redisContext* c) {
  if (!c) return make_error(ErrorCode::Unavailable, "redis: cannot allocate a connection");
  switch (c->err) {
    case REDIS_ERR_EOF: return make_error(ErrorCode::Unavailable, "redis: unexpected eof (server closed the connection)");
    default: {
      std::string s = c->errstr;
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (s.find("refused") != std::string::npos) return make_error(ErrorCode::Unavailable, "redis: connection refused");
      if (s.find("timed out") != std::string::npos || s.find("temporarily") != std::string::npos)
        return make_error(ErrorCode::Timeout, "redis: i/o timeout");
      if (s.find("reset") != std::string::npos)
        return make_error(ErrorCode::Unavailable, "redis: connection reset by peer");
      if (s.find("broken pipe") != std::string::npos) return make_error(ErrorCode::Unavailable, "redis: broken pipe");
      return make_error(ErrorCode::Unavailable, "redis: " + s);
    }
  }
}

RedisReply convert(const redisReply* r, size_t max_bytes, std::string& too_large) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::String;
      if (r->len > max_bytes) {
        too_large = "reply of " + std::to_string(r->len) + " bytes exceeds the limit of " + std::to_string(max_bytes);
        break;
      }
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::Array;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i], max_bytes, too_large));
      break;
    default:
      out.kind = RedisReply::Kind::Nil;
  }
  return out;
}

}  // namespace

struct RedisClient::Conn {
  redisContext* ctx = nullptr;
  ~Conn() {
    if (ctx) redisFree(ctx);
  }
};

Result<RedisAddress> parse_redis_url(const std::string& url) {
  RedisAddress a;
  std::string rest;
  if (url.rfind("redis://", 0) == 0) rest = url.substr(8);
  else return make_error("unsupported redis url scheme (want redis://): " + mask_url_password(url));
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    std::string userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = userinfo.find(':');
    if (colon == std::string::npos) {
      a.user = userinfo;
    } else {
      a.user = userinfo.substr(0, colon);
      a.password = userinfo.substr(colon + 1);
    }
  }
  std::string hostport = rest, path;
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    hostport = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  if (auto colon = hostport.rfind(':'); colon != std::string::npos && hostport.find(']') == std::string::npos) {
    a.host = hostport.substr(0, colon);
    try {
      size_t n = 0;
      a.port = std::stoi(hostport.substr(colon + 1), &n);
      if (n != hostport.size() - colon - 1 || a.port < 1 || a.port > 65535) throw std::out_of_range("port");
    } catch (const std::exception&) {
      return make_error("invalid port in redis url: " + mask_url_password(url));
    }
  } else if (!hostport.empty()) {
    a.host = hostport;
  }
  if (a.host.empty()) a.host = "127.0.0.1";
  if (!path.empty()) {
    try {
      size_t n = 0;
      a.db = std::stoll(path, &n);
      if (n != path.size() || a.db < 0) throw std::out_of_range("db");
    } catch (const std::exception&) {
      return make_error("invalid database number in redis url: " + mask_url_password(url));
    }
  }
  return a;
}

RedisClient::RedisClient(RedisAddress addr, ConnectOptions opts) : addr_(std::move(addr)), opts_(opts) {}
RedisClient::~RedisClient() = default;

std::chrono::milliseconds RedisClient::backoff_left() {
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  if (retry_at_ <= now) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(retry_at_ - now) + std::chrono::milliseconds(1);
}

Result<std::unique_ptr<RedisClient::Conn>> RedisClient::acquire() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return make_error(ErrorCode::Unavailable, "redis: client is closed");
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    if (Clock::now() < retry_at_) return last_error_;
  }
  auto c = std::make_unique<Conn>();
  timeval tv = to_timeval(opts_.connect_timeout);
  c->ctx = redisConnectWithTimeout(addr_.host.c_str(), addr_.port, tv);
  auto fail = [&](Error why) -> Result<std::unique_ptr<Conn>> {
    std::lock_guard lk(mu_);
    backoff_ = backoff_.count() == 0 ? opts_.backoff_min : std::min(backoff_ * 2, opts_.backoff_max);
    retry_at_ = Clock::now() + backoff_;
    last_error_ = why;
    return why;
  };
  if (!c->ctx || c->ctx->err) return fail(describe(c->ctx));
  redisSetTimeout(c->ctx, to_timeval(opts_.command_timeout));
  redisEnableKeepAlive(c->ctx);
  auto setup = [&](std::vector<std::string> argv) -> std::optional<Error> {
    std::vector<const char*> av;
    std::vector<size_t> al;
    for (auto& a : argv) av.push_back(a.data()), al.push_back(a.size());
    auto* r = static_cast<redisReply*>(redisCommandArgv(c->ctx, static_cast<int>(av.size()), av.data(), al.data()));
    if (!r) return describe(c->ctx);
    std::optional<Error> err;
    if (r->type == REDIS_REPLY_ERROR) err = make_error(ErrorCode::Unavailable, std::string("redis server: ") + r->str);
    freeReplyObject(r);
    return err;
  };
  if (!addr_.password.empty()) {
    auto e = addr_.user.empty() ? setup({"AUTH", addr_.password}) : setup({"AUTH", addr_.user, addr_.password});
    if (e) return fail(*e);
  }
  if (addr_.db != 0) {
    auto e = setup({"SELECT", std::to_string(addr_.db)});
    if (e) return fail(*e);
  }
  std::lock_guard lk(mu_);
  backoff_ = std::chrono::milliseconds(0);
  retry_at_ = {};
  return c;
}

void RedisClient::release(std::unique_ptr<Conn> c) {
  std::lock_guard lk(mu_);
  if (!closed_ && idle_.size() < opts_.max_idle_connections) idle_.push_back(std::move(c));
}

Result<RedisReply> RedisClient::command(const std::vector<std::string>& argv, std::chrono::milliseconds wait) {
  auto lease = acquire();
  if (!lease.ok()) return lease.error();
  auto c = std::move(lease.value());
  if (wait.count() > 0) redisSetTimeout(c->ctx, to_timeval(opts_.command_timeout + wait));
  std::vector<const char*> av;
  std::vector<size_t> al;
  for (const auto& a : argv) av.push_back(a.data()), al.push_back(a.size());
  auto* r = static_cast<redisReply*>(redisCommandArgv(c->ctx, static_cast<int>(av.size()), av.data(), al.data()));
  if (!r) return describe(c->ctx);  // the connection is dropped with the lease
  std::string too_large;
  RedisReply out = convert(r, opts_.max_message_bytes, too_large);
  freeReplyObject(r);
  if (wait.count() > 0) redisSetTimeout(c->ctx, to_timeval(opts_.command_timeout));
  release(std::move(c));
  if (!too_large.empty()) return make_error(ErrorCode::TooLarge, too_large);
  if (out.kind == RedisReply::Kind::Error) return make_error("redis server: " + out.str);
  return out;
}

Status RedisClient::ping() {
  auto r = command({"PING"});
  if (!r.ok()) return r.error();
  return Status::success();
}

Result<int64_t> RedisClient::llen(const std::string& key) {
  auto r = command({"LLEN", key});
  if (!r.ok()) return r.error();
  return r->integer;
}

Result<std::optional<std::string>> RedisClient::get(const std::string& key) {
  auto r = command({"GET", key});
  if (!r.ok()) return r.error();
  if (r->kind == RedisReply::Kind::Nil) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r->str));
}

Result<RedisReply> RedisClient::eval(const std::string& script, const std::vector<std::string>& keys,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"EVAL", script, std::to_string(keys.size())};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return command(argv);
}

void RedisClient::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  idle_.clear();
}

}  // namespace gw::queue
