// In-memory request limiters keyed by client address: a token bucket (the global per-address
// limiter and the analyze/sample routes) and a fixed window (the demo routes). Each limiter has
// its own lock; idle entries are swept at most every 300 s on an allowing path.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/types.h"

namespace gw::app {

using Clock = std::chrono::steady_clock;

struct RateLimiterConfig {
  std::function<bool(const http::Request&)> skipper;  // true passes the request over
  double rate = 0;   // tokens per second; not above 0 becomes 10
  int64_t burst = 0; // below 1 becomes 30
  std::function<std::string(const http::Request&)> key_func;
  std::function<http::Response(http::Request&, int64_t retry)> denied_handler;
};

class TokenBucketLimiter {
 public:
  explicit TokenBucketLimiter(RateLimiterConfig cfg);
  bool allow(const std::string& key) { return allow_at(key, Clock::now()); }
  bool allow_at(const std::string& key, Clock::time_point now);
  const RateLimiterConfig& config() const { return cfg_; }
  size_t size() const;
  int64_t retry_seconds() const;

 private:
  struct Entry {
    double tokens;
    Clock::time_point last_seen;
  };
  void maybe_cleanup(Clock::time_point now);

  RateLimiterConfig cfg_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> ips_;
  Clock::time_point cleaned_;
};

// rate_limiter_with_config: the middleware over a new token bucket.
http::Middleware rate_limiter_with_config(RateLimiterConfig cfg);
// The same over an existing limiter (tests).
http::Middleware rate_limiter_middleware(std::shared_ptr<TokenBucketLimiter> lim);

class DemoRateLimiter {
 public:
  DemoRateLimiter(int64_t max_attempts, std::chrono::seconds window);
  // Reads demo.max_attempts_per_minute and demo.window_minutes (10 and 1 when not above 0).
  static std::shared_ptr<DemoRateLimiter> from_config();
  struct Decision {
    bool allowed;
    int64_t retry;
  };
  Decision allow(const std::string& ip) { return allow_at(ip, Clock::now()); }
  Decision allow_at(const std::string& ip, Clock::time_point now);
  http::Handler wrap(http::Handler next);
  size_t size() const;

 private:
  struct Entry {
    int64_t count;
    Clock::time_point window_start;
  };
  void maybe_cleanup(Clock::time_point now);

  int64_t max_attempts_;
  std::chrono::seconds window_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> ips_;
  Clock::time_point cleaned_;
};

}  // namespace gw::app
