// Token bucket and fixed-window limiters.
#include "app/ratelimit.h"

#include <cmath>

#include <fmt/format.h>

#include "config/settings.h"
#include "intake/limits.h"

namespace gw::app {

// Limits requests in memory in two ways: a token bucket refilled by elapsed time, and a fixed
// window counting attempts since its first one. Each limiter keeps one entry per key under its own
// mutex, and the middleware or wrapped handler passes the request on or answers with a retry time,
// by default as a 429. The allow_at methods take the time as an argument and still hold the lock
// when they call maybe_cleanup. The constructor's negated comparison also catches a NaN rate, so
// retry_seconds never divides by zero.
TokenBucketLimiter::TokenBucketLimiter(RateLimiterConfig cfg) : cfg_(std::move(cfg)), cleaned_(Clock::now()) {
  if (!(cfg_.rate > 0)) cfg_.rate = 10;
  if (cfg_.burst < 1) cfg_.burst = 30;
}

bool TokenBucketLimiter::allow_at(const std::string& key, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = ips_.find(key);
  if (it == ips_.end()) {
    // A new key starts with a full bucket less the token this request spends: with burst 30 it
    // holds 29.
    ips_[key] = Entry{static_cast<double>(cfg_.burst) - 1, now};
    maybe_cleanup(now);
    return true;
  }
  Entry& e = it->second;
  double elapsed = std::chrono::duration<double>(now - e.last_seen).count();
  // Refill is worked out on demand: at rate 0.5, four seconds since the last call add 2 tokens.
  // The cap below keeps a long idle spell from saving up more than burst.
  if (elapsed > 0) e.tokens += elapsed * cfg_.rate;
  if (e.tokens > static_cast<double>(cfg_.burst)) e.tokens = static_cast<double>(cfg_.burst);
  // Moves on refusal too, because the elapsed time is already in the bucket; keeping the old time
  // would credit it twice.
  e.last_seen = now;
  if (e.tokens < 1) return false;
  e.tokens -= 1;
  maybe_cleanup(now);
  return true;
}

// The caller must hold mu_, which is not recursive.
void TokenBucketLimiter::maybe_cleanup(Clock::time_point now) {
  if (now - cleaned_ < std::chrono::seconds(300)) return;
  for (auto it = ips_.begin(); it != ips_.end();) {
    if (now - it->second.last_seen > std::chrono::seconds(600)) it = ips_.erase(it);
    else ++it;
  }
  cleaned_ = now;
}

size_t TokenBucketLimiter::size() const {
  std::lock_guard lk(mu_);
  return ips_.size();
}

int64_t TokenBucketLimiter::retry_seconds() const {
  // Time to earn one whole token, rounded up: rate 0.5 gives 2 s, rate 10 gives 1 s.
  auto r = static_cast<int64_t>(std::ceil(1.0 / cfg_.rate));
  return r < 1 ? 1 : r;
}

http::Middleware rate_limiter_middleware(std::shared_ptr<TokenBucketLimiter> lim) {
  return [lim](http::Request& req, const http::Handler& next) {
    const auto& cfg = lim->config();
    if (cfg.skipper && cfg.skipper(req)) return next(req);
    std::string key = req.client_ip;
    if (cfg.key_func) {
      std::string k = cfg.key_func(req);
      if (!k.empty()) key = k;
    }
    if (lim->allow(key)) return next(req);
    int64_t retry = lim->retry_seconds();
    intake::set_retry_after(req, retry);
    if (cfg.denied_handler) return cfg.denied_handler(req, retry);
    return http::Response::error(429, fmt::format("rate limit exceeded: повторите через ~{} с", retry));
  };
}

http::Middleware rate_limiter_with_config(RateLimiterConfig cfg) {
  return rate_limiter_middleware(std::make_shared<TokenBucketLimiter>(std::move(cfg)));
}

DemoRateLimiter::DemoRateLimiter(int64_t max_attempts, std::chrono::seconds window)
    : max_attempts_(max_attempts), window_(window), cleaned_(Clock::now()) {}

std::shared_ptr<DemoRateLimiter> DemoRateLimiter::from_config() {
  int64_t max = config::settings().security.demo_max_attempts_per_minute;
  int64_t minutes = config::settings().security.demo_window_minutes;
  if (max <= 0) max = 10;
  if (minutes <= 0) minutes = 1;
  return std::make_shared<DemoRateLimiter>(max, std::chrono::seconds(minutes * 60));
}

DemoRateLimiter::Decision DemoRateLimiter::allow_at(const std::string& ip, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = ips_.find(ip);
  if (it == ips_.end() || now - it->second.window_start >= window_) {
    ips_[ip] = Entry{1, now};
    maybe_cleanup(now);
    return {true, 0};
  }
  Entry& e = it->second;
  ++e.count;
  // Refused attempts are counted but leave window_start alone, so the block ends with the window.
  // With a limit of 10, the eleventh attempt is the first refused.
  if (e.count > max_attempts_) {
    // Whole seconds left in the window (truncated), then one more.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(window_ - (now - e.window_start));
    int64_t retry = static_cast<int64_t>(left.count()) + 1;
    return {false, retry < 1 ? 1 : retry};
  }
  return {true, 0};
}

void DemoRateLimiter::maybe_cleanup(Clock::time_point now) {
  if (now - cleaned_ < std::chrono::seconds(300)) return;
  for (auto it = ips_.begin(); it != ips_.end();) {
    // An expired entry would be restarted by allow_at anyway, so erasing it loses nothing.
    if (now - it->second.window_start >= window_) it = ips_.erase(it);
    else ++it;
  }
  cleaned_ = now;
}

size_t DemoRateLimiter::size() const {
  std::lock_guard lk(mu_);
  return ips_.size();
}

http::Handler DemoRateLimiter::wrap(http::Handler next) {
  // The handler captures a bare pointer, so this limiter must outlive it.
  return [this, next = std::move(next)](http::Request& req) {
    auto d = allow(req.client_ip);
    if (d.allowed) return next(req);
    intake::set_retry_after(req, d.retry);
    return http::Response::json(
        429, nlohmann::json{{"error", "demo rate limit exceeded"},
                            {"retry_after", d.retry},
                            {"message", fmt::format("Слишком много попыток. Попробуйте через {} сек.", d.retry)}});
  };
}

}  // namespace gw::app
