// Token bucket and demo window at controlled instants.
#include <gtest/gtest.h>

#include "app/ratelimit.h"
#include "test_support.h"

namespace {

using namespace gw::app;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Each instant is handed to allow_at, so refill is checked by arithmetic instead of sleeping. The
// steps share one bucket for "a" and depend on their order: empty it, refill part of it, then
// reach the cap.
TEST(TokenBucket, BurstRefillCapAndRetry) {
  RateLimiterConfig cfg;
  cfg.rate = 10;
  cfg.burst = 30;
  TokenBucketLimiter lim(cfg);
  auto t0 = Clock::now();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(lim.allow_at("a", t0)) << i;
  EXPECT_FALSE(lim.allow_at("a", t0));
  // 50 ms at 10 tokens per second gives 0.5 token. The refused call must not cost that half, or
  // fewer than 10 calls would pass at the one-second mark.
  EXPECT_FALSE(lim.allow_at("a", t0 + milliseconds(50))) << "half a token is not enough";
  EXPECT_TRUE(lim.allow_at("b", t0)) << "keys are independent";
  // After one second 10 tokens, no more.
  int allowed = 0;
  for (int i = 0; i < 20; ++i) allowed += lim.allow_at("a", t0 + seconds(1)) ? 1 : 0;
  EXPECT_EQ(allowed, 10);
  // A long idle never fills beyond the burst.
  allowed = 0;
  // An hour at 10 per second would give 36000 tokens, and the burst of 30 caps it.
  for (int i = 0; i < 40; ++i) allowed += lim.allow_at("a", t0 + seconds(3600)) ? 1 : 0;
  EXPECT_EQ(allowed, 30);
  // One token takes 0.1 s at this rate and is announced as 1 whole second. At 6 per minute it
  // takes 10 s.
  EXPECT_EQ(lim.retry_seconds(), 1);
  RateLimiterConfig per_min;
  per_min.rate = 6.0 / 60.0;
  per_min.burst = 6;
  EXPECT_EQ(TokenBucketLimiter(per_min).retry_seconds(), 10);
  RateLimiterConfig zero;
  TokenBucketLimiter defaults(zero);
  EXPECT_DOUBLE_EQ(defaults.config().rate, 10);
  EXPECT_EQ(defaults.config().burst, 30);
}

TEST(TokenBucket, IdleEntriesAreSwept) {
  RateLimiterConfig cfg;
  TokenBucketLimiter lim(cfg);
  auto t0 = Clock::now();
  lim.allow_at("old", t0);
  // The sweep runs inside allow_at and goes by the instant passed in, so this call for another key
  // is what removes "old".
  lim.allow_at("new", t0 + seconds(700));
  EXPECT_EQ(lim.size(), 1u) << "the sweep after 300 s drops entries idle for over 600 s";
}

TEST(DemoWindow, CountsRefusalsAndAnnouncesTheRestOfTheWindow) {
  DemoRateLimiter lim(10, seconds(60));
  auto t0 = Clock::now();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(lim.allow_at("ip", t0).allowed);
  auto refused = lim.allow_at("ip", t0 + seconds(10));
  EXPECT_FALSE(refused.allowed);
  // 10 s into a 60 s window leaves 50 s, and the announced wait is one second more.
  EXPECT_EQ(refused.retry, 51);
  EXPECT_FALSE(lim.allow_at("ip", t0 + seconds(59)).allowed) << "refusals do not shift the window";
  EXPECT_TRUE(lim.allow_at("ip", t0 + seconds(60)).allowed) << "a new window starts";
  EXPECT_TRUE(lim.allow_at("ip", t0 + seconds(61)).allowed);

  gwtest::reset_config({}, {{"DEMO_MAX_ATTEMPTS_PER_MINUTE", "1"}});
  auto shared = DemoRateLimiter::from_config();
  // Both handlers wrap the same limiter object, so with a limit of 1 the first route uses up the
  // allowance of the second for that client_ip.
  auto convert = shared->wrap([](gw::http::Request&) { return gw::http::Response::text(200, "ok", "text/plain"); });
  auto analyze = shared->wrap([](gw::http::Request&) { return gw::http::Response::text(200, "ok", "text/plain"); });
  auto r1 = gwtest::make_request("POST", "/api/v1/demo/convert");
  r1.client_ip = "198.51.100.1";
  EXPECT_EQ(convert(r1).status, 200);
  auto r2 = gwtest::make_request("POST", "/api/v1/demo/analyze");
  r2.client_ip = "198.51.100.1";
  auto res = analyze(r2);
  EXPECT_EQ(res.status, 429) << "one count for both demo routes";
  auto j = nlohmann::json::parse(res.body);
  EXPECT_EQ(j["error"], "demo rate limit exceeded");
  // The wrapped handlers take no instant, so the wait is read back from the body instead of being
  // fixed. The header is looked up on the request's response_headers, not on the returned
  // response.
  EXPECT_EQ(j["message"], "Слишком много попыток. Попробуйте через " + std::to_string(j["retry_after"].get<int>()) + " сек.");
  EXPECT_EQ(r2.response_headers.value("Retry-After"), std::to_string(j["retry_after"].get<int>()));
}

}  // namespace
