// A Redis client for many threads: a pool of hiredis connections to one server. Each command
// borrows a connection, so a blocking pop holds only its own. A connection that fails is dropped;
// when connecting fails, further attempts wait a growing pause (100 ms doubling up to a limit) and
// calls made during the pause fail at once with the last error. Every command has a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "queue/transport.h"
#include "base/result.h"

struct redisContext;

namespace gw::queue {

struct RedisReply {
  enum class Kind { Nil, String, Integer, Array, Status, Error } kind = Kind::Nil;
  std::string str;
  int64_t integer = 0;
  std::vector<RedisReply> elements;
};

// redis://[user:password@]host[:port][/db]; nullopt with a reason for anything else.
struct RedisAddress {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string user, password;
  int64_t db = 0;
};
Result<RedisAddress> parse_redis_url(const std::string& url);

class RedisClient {
 public:
  RedisClient(RedisAddress addr, ConnectOptions opts);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Runs one command. `wait` extends the time limit for blocking commands (BLPOP and the like).
  // Connection failures read "redis: connection refused", "redis: i/o timeout", "redis: unexpected
  // eof"…; a Redis error reply is returned as an error with its text.
  Result<RedisReply> command(const std::vector<std::string>& argv,
                             std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  Status ping();
  Result<int64_t> llen(const std::string& key);
  Result<std::optional<std::string>> get(const std::string& key);
  Result<RedisReply> eval(const std::string& script, const std::vector<std::string>& keys,
                          const std::vector<std::string>& args);
  void close();
  // Time left before the next connection attempt is allowed (0 when none is pending).
  std::chrono::milliseconds backoff_left();

 private:
  struct Conn;
  Result<std::unique_ptr<Conn>> acquire();
  void release(std::unique_ptr<Conn> c);

  RedisAddress addr_;
  ConnectOptions opts_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::milliseconds backoff_{0};
  Error last_error_;
  bool closed_ = false;
};

}  // namespace gw::queue
