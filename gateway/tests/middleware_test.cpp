// The chain as new_server builds it, driven with in-memory requests: request ids, security headers
// on refusals, the global body limit, CSRF rules, internal-only guard, size helpers.
#include <gtest/gtest.h>

#include <regex>

#include "app/server.h"
#include "intake/limits.h"
#include "test_support.h"
#include "util/log.h"

namespace {

using namespace gw;
using namespace gw::app;
using gw::config::Value;
using nlohmann::json;

// Each test builds a whole server without a database and calls its handler in memory, so the
// complete chain of guards runs but no socket is opened.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override { log::capture_for_tests(true); }
  void TearDown() override { log::capture_for_tests(false); }
  // The settings go in before the server is made, because it is built from them. They are shared
  // by the process, so a second build also changes what an earlier server reads at request time.
  std::shared_ptr<Server> build(std::map<std::string, Value> file = {}, std::map<std::string, std::string> env = {}) {
    gwtest::reset_config(std::move(file), std::move(env));
    return new_server({nullptr, "sqlite"});
  }
  // Runs the request through the handler and merges the pre-set fields as the HTTP server does.
  http::Response run(Server& s, http::Request& req) {
    http::Response r = s.handler(req);
    for (const auto& [k, v] : req.response_headers) {
      // Fields collected on the request never replace one the response already has. Set-Cookie is
      // the exception: it may occur several times, so each is added.
      if (!r.headers.has(k) || http::Headers::name_equal(k, "Set-Cookie")) r.headers.add(k, v);
    }
    return r;
  }
};

TEST_F(ChainTest, RequestIdIsAlwaysFreshAndTheClientsMovesAside) {
  auto s = build();
  auto req = gwtest::make_request("GET", "/ready");
  req.headers.set("X-Request-Id", "abc");
  auto res = run(*s, req);
  std::string id = res.headers.value("X-Request-Id");
  // The pattern of a random, version 4 UUID: the third group starts with 4, and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(req.header("X-Client-Request-ID"), "abc");
  // The request's own field is overwritten too, so handlers further in see the same id that the
  // client gets and the log shows.
  EXPECT_EQ(req.header("X-Request-Id"), id);
  EXPECT_NE(log::captured().find("[" + id + "] 200 GET /ready ("), std::string::npos) << log::captured();
}

TEST_F(ChainTest, RefusalsCarrySecurityHeadersAndRequestId) {
  // A burst of one lets the first request through and refuses the next one straight after it.
  auto s = build({{"security.rate_limit_burst", Value(int64_t{1})}});
  auto first = gwtest::make_request("GET", "/metrics");
  EXPECT_EQ(run(*s, first).status, 200);
  auto second = gwtest::make_request("GET", "/metrics");
  auto limited = run(*s, second);
  EXPECT_EQ(limited.status, 429);
  auto big = gwtest::make_request("POST", "/api/v1/convert");
  // Only the length is declared and no body is attached, so this refusal is made before a byte is
  // read.
  big.content_length = 7340032;
  auto refused = run(*s, big);
  EXPECT_EQ(refused.status, 413);
  // Both refusals are made by guards, before a handler runs, and must still carry the fields a
  // normal answer has.
  for (const auto* r : {&limited, &refused}) {
    EXPECT_EQ(r->headers.value("X-Frame-Options"), "DENY");
    EXPECT_EQ(r->headers.value("Permissions-Policy"), "geolocation=(), microphone=(), camera=()");
    EXPECT_EQ(r->headers.value("X-Request-Id").size(), 36u);
    EXPECT_FALSE(r->headers.has("Strict-Transport-Security"));
  }
  auto tls = build({{"server.use_tls", Value(true)}, {"security.hsts_max_age", Value(int64_t{0})}});
  auto req = gwtest::make_request("GET", "/ready");
  // An age of 0 does not switch the field off: the default of 31536000 seconds, 365 days, is sent
  // instead.
  EXPECT_EQ(run(*tls, req).headers.value("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
}

TEST_F(ChainTest, BodyLimitStructuredAndPlainRefusals) {
  auto s = build();
  auto req = gwtest::make_request("POST", "/api/v1/convert");
  // 7 MB is over both limits in force, 5 MB for the file and 6 MB for the body. When the file
  // limit is exceeded, the answer is the structured one with the figures.
  req.content_length = 7340032;
  req.body = std::make_shared<http::StringBodyReader>(std::string(7340032, 'x'));
  auto res = run(*s, req);
  ASSERT_EQ(res.status, 413);
  EXPECT_EQ(json::parse(res.body), json({{"error", "файл превышает лимит поставки: 5 МБ (загружено 7340032 байт)"},
                                         {"limit_source", "config"},
                                         {"limit_mb", 5},
                                         {"file_size_bytes", 7340032},
                                         {"limit_size_bytes", 5242880}}));

  // Over the body limit (capped at 512 MB) but within the file-size limit: the plain refusal.
  auto s2 = build({{"app.max_file_size_mb", Value(int64_t{600})}});
  auto plain_req = gwtest::make_request("POST", "/api/v1/convert");
  // 550 MB lies between the two limits: under the file limit of 600, over the body limit of 512.
  // The file limit is therefore not to blame, and the answer names the body limit.
  plain_req.content_length = (550ull << 20);
  auto plain = run(*s2, plain_req);
  EXPECT_EQ(plain.status, 413);
  EXPECT_EQ(json::parse(plain.body), json({{"error", "request body exceeds limit 512 MB"}, {"message", "request body exceeds limit 512 MB"}}));

  // A chunked body read past the limit by the handler turns its failure into the plain 413.
  auto s3 = build();
  // Routes added to the router after the server is built are served through the same chain.
  s3->router.post("/echo", [](http::Request& r) {
    // The handler itself would accept 100 MB, so the read can only fail on the chain's own limit
    // of 6 MB.
    auto b = r.read_body(100u << 20);
    return b.ok() ? http::Response::text(200, "ok", "text/plain") : http::Response::error(400, b.error().message());
  });
  auto chunked = gwtest::make_request("POST", "/echo");
  // One byte over 6 MB and with no declared length, so the excess shows only while the body is
  // being read.
  chunked.body = std::make_shared<http::StringBodyReader>(std::string((6u << 20) + 1, 'x'));
  auto r3 = run(*s3, chunked);
  EXPECT_EQ(r3.status, 413);
  EXPECT_EQ(json::parse(r3.body)["message"], "request body exceeds limit 6 MB");
  // The request log has the status the client got, not the handler's.
  std::string rid = r3.headers.value("X-Request-Id");
  EXPECT_NE(log::captured().find("[" + rid + "] 413 POST /echo ("), std::string::npos) << log::captured();
  EXPECT_EQ(log::captured().find("[" + rid + "] 400 "), std::string::npos) << log::captured();

  // A handler that refuses the size itself keeps its own answer.
  s3->router.post("/own", [](http::Request& r) {
    auto b = r.read_body(100u << 20);
    return b.ok() ? http::Response::text(200, "ok", "text/plain") : http::Response::error(413, "file too big for me");
  });
  auto own = gwtest::make_request("POST", "/own");
  own.body = std::make_shared<http::StringBodyReader>(std::string((6u << 20) + 1, 'x'));
  auto r4 = run(*s3, own);
  EXPECT_EQ(r4.status, 413);
  EXPECT_EQ(json::parse(r4.body), json({{"error", "file too big for me"}}));
}

TEST_F(ChainTest, SizeHelpers) {
  gwtest::reset_config();
  struct Case {
    int64_t base, ceiling, limit;
  };
  // With a base of 0 the limit follows the file ceiling with some room on top: 5 gives 6 and 100
  // gives 116, but never more than 512. A base of 20 over a ceiling of 5 is used as it is.
  for (auto c : {Case{0, 5, 6}, Case{0, 100, 116}, Case{0, 600, 512}, Case{20, 5, 20}, Case{0, 2048, 512}}) {
    EXPECT_EQ(intake::effective_body_limit_mb(c.base, c.ceiling), c.limit) << c.base << "/" << c.ceiling;
  }
  struct SizeCase {
    const char* text;
    int64_t mb;
  };
  // The result is whole megabytes, rounded down: 1500KB gives 1 and 512K gives 0. A number without
  // a unit counts as megabytes, case and blanks do not matter, and text without a number gives
  // 200. A fraction is not carried over, so "1.5G" comes out as 1, not 1536.
  for (auto c : {SizeCase{"100M", 100}, SizeCase{"2G", 2048}, SizeCase{"1500KB", 1}, SizeCase{"512K", 0},
                 SizeCase{"64", 64}, SizeCase{"1.5G", 1}, SizeCase{"abc", 200}, SizeCase{"", 200}, SizeCase{" 3 gb", 3072}}) {
    EXPECT_EQ(intake::parse_size_mb(c.text), c.mb) << c.text;
  }
  auto req = gwtest::make_request("POST", "/");
  // The smaller of the user's limit and the configured one applies, and the source names which it
  // was: 2 is below the configured 5, while 50 is above it.
  req.ctx.max_file_size_mb = 2;
  auto lim = intake::get_max_file_size_limit(req, intake::configured_ceiling_mb(config::settings().limits));
  EXPECT_EQ(lim.mb, 2);
  EXPECT_EQ(lim.source, "user");
  req.ctx.max_file_size_mb = 50;
  EXPECT_EQ(intake::get_max_file_size_limit(req, intake::configured_ceiling_mb(config::settings().limits)).source, "config");
  EXPECT_EQ(intake::file_size_limit_reason_for_source(4194305, 2, "user"),
            "файл превышает лимит пользователя: 2 МБ (загружено 4194305 байт)");
  // A file size of 0 means not set, so the ceiling is taken from the body size, 2G or 2048 MB.
  gwtest::reset_config({{"app.max_file_size_mb", Value(int64_t{0})}, {"app.max_body_size", Value(std::string("2G"))}});
  EXPECT_EQ(intake::configured_ceiling_mb(config::settings().limits), 2048);
  // Quota refusals are recognised by their wording, in English and in Russian capitals as well, so
  // changing such a message can change how the refusal is classed.
  for (const char* t : {"Sheet exceeds the limit of rows", "ПРЕВЫШЕН ЛИМИТ строк", "max_rows reached"})
    EXPECT_TRUE(intake::is_quota_rejection(t)) << t;
  for (const char* t : {"invalid header", "", "   "}) EXPECT_FALSE(intake::is_quota_rejection(t)) << t;
  auto r = gwtest::make_request("GET", "/");
  // Zero and negative waits leave the field out altogether.
  intake::set_retry_after(r, 0);
  intake::set_retry_after(r, -2);
  EXPECT_FALSE(r.response_headers.has("Retry-After"));
  intake::set_retry_after(r, 3);
  EXPECT_EQ(r.response_headers.value("Retry-After"), "3");
  gwtest::reset_config({{"app.temp_dir", Value(std::string(""))}});
  EXPECT_EQ(intake::temp_dir_root(config::settings().limits.temp_dir), std::filesystem::temp_directory_path().string());
}

TEST_F(ChainTest, CsrfGuardOnlyWhenASecretIsConfigured) {
  auto off = build();
  auto post = gwtest::make_request("POST", "/api/v1/validate");
  post.headers.add("Cookie", "gridwell-session=x");
  post.headers.add("x-job-options", R"({"read":{"format":"csv"}})");  // reaching the handler: 200
  EXPECT_EQ(run(*off, post).status, 200) << "no secret: no guard";

  // The secret comes from the environment, the second argument, and its presence alone turns the
  // guard on.
  auto s = build({}, {{"SESSION_SECRET", "configured"}});
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    const char* message;
  };
  // The rows show which requests are guarded and what lets them pass. An API token skips the guard
  // despite the session cookie; otherwise the csrf cookie must equal the token sent, or the
  // browser must report same-origin. "same-site" is not enough and still asks for a token. The
  // /nowhere row has no session cookie but a form body, which is guarded as well, and gets 400
  // rather than 404, so the guard runs before the route is looked up.
  const Case cases[] = {
      {"POST", "/api/v1/validate", {}, 200, nullptr},  // no session cookie: passed over
      {"POST", "/api/v1/validate", {{"Cookie", "gridwell-session=x"}, {"X-API-Token", "t"}}, 200, nullptr},
      {"POST", "/api/v1/validate", {{"Cookie", "gridwell-session=x"}}, 400, "missing csrf token in the form parameter"},
      {"POST", "/api/v1/validate", {{"Cookie", "gridwell-session=x; csrf=aaa"}, {"X-CSRF-Token", "bbb"}}, 403, "invalid csrf token"},
      {"POST", "/api/v1/validate", {{"Cookie", "gridwell-session=x; csrf=aaa"}, {"X-CSRF-Token", "aaa"}}, 200, nullptr},
      {"POST", "/api/v1/validate", {{"Cookie", "gridwell-session=x"}, {"Sec-Fetch-Site", "same-origin"}}, 200, nullptr},
      {"POST", "/api/v1/validate", {{"Cookie", "gridwell-session=x"}, {"Sec-Fetch-Site", "cross-site"}}, 403,
       "cross-site request blocked by CSRF"},
      {"POST", "/nowhere", {{"Sec-Fetch-Site", "same-site"}, {"Cookie", "csrf=k"}, {"Content-Type", "application/x-www-form-urlencoded"}}, 400,
       "missing csrf token in the form parameter"},
      {"GET", "/docs", {}, 200, nullptr},
  };
  for (const auto& c : cases) {
    auto req = gwtest::make_request(c.method, c.path);
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    // Gives the validate handler options it accepts, so that a 200 means the guard let the request
    // through.
    req.headers.add("x-job-options", R"({"read":{"format":"csv"}})");
    auto res = run(*s, req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " " << res.body;
    // A null message leaves the body of an accepted request unchecked.
    if (c.message) {
      EXPECT_EQ(json::parse(res.body)["message"], c.message);
    }
  }
  // A form field token is accepted and the body stays readable.
  s->router.post("/form", [](http::Request& r) { return http::Response::text(200, *r.read_body(1000), "text/plain"); });
  // There is no session cookie here; the form content type is what brings the guard in.
  auto form = gwtest::make_request("POST", "/form");
  form.headers.add("Cookie", "csrf=tok123");
  form.headers.add("Content-Type", "application/x-www-form-urlencoded");
  form.body = std::make_shared<http::StringBodyReader>("a=1&csrf_token=tok123");
  auto res = run(*s, form);
  EXPECT_EQ(res.status, 200);
  // The guard has to read the body to find the token and must hand it back whole, or the handler
  // would get an empty form.
  EXPECT_EQ(res.body, "a=1&csrf_token=tok123");
  // The token in the client's cookie is kept and its life renewed for 86400 seconds, one day.
  EXPECT_NE(res.headers.value("Set-Cookie").find("csrf=tok123; Path=/; Max-Age=86400; HttpOnly; SameSite=Strict"),
            std::string::npos);
}

TEST_F(ChainTest, InternalOnlyUsesTheConnectionAddressAndTheKey) {
  auto s = build();
  auto local = gwtest::make_request("GET", "/metrics", "127.0.0.1:5000");
  EXPECT_EQ(run(*s, local).status, 200);
  auto lan = gwtest::make_request("GET", "/metrics", "192.168.1.10:5000");
  // The forwarded address claims loopback, but the guard goes by the peer of the connection, so a
  // client cannot talk its way in with a header.
  lan.headers.add("X-Forwarded-For", "127.0.0.1");
  auto refused = run(*s, lan);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(json::parse(refused.body), json({{"error", "forbidden"}}));

  auto keyed = build({{"security.internal_api_key_required", Value(true)}, {"converter.internal_api_key", Value(std::string("k1"))}});
  auto nokey = gwtest::make_request("GET", "/metrics");
  // The same request passes when no key is required, so the address alone is no longer enough
  // here.
  EXPECT_EQ(json::parse(run(*keyed, nokey).body)["error"], "invalid internal key");
  auto withkey = gwtest::make_request("GET", "/metrics");
  withkey.headers.add("X-Internal-Key", "k1");
  EXPECT_EQ(run(*keyed, withkey).status, 200);
  auto empty_key = build({{"security.internal_api_key_required", Value(true)}});
  auto any = gwtest::make_request("GET", "/metrics");
  any.headers.add("X-Internal-Key", "whatever");
  EXPECT_EQ(run(*empty_key, any).status, 403) << "an empty configured key admits nobody";
  auto bad_subnet = build({{"auth.internal_subnet", Value(std::string("nonsense"))}});
  auto r = gwtest::make_request("GET", "/metrics");
  // An unreadable subnet closes the route to everyone, even to a client that is otherwise
  // admitted.
  EXPECT_EQ(json::parse(run(*bad_subnet, r).body)["error"], "invalid internal subnet");
}

TEST_F(ChainTest, RoutesFollowTheirSwitchesAndPanicsAreAnswered) {
  auto s = build({{"app.analyze_enabled", Value(false)}});
  auto analyze = gwtest::make_request("POST", "/api/v1/analyze");
  // With its switch off the route does not exist, so the answer is 404 and not a refusal.
  EXPECT_EQ(run(*s, analyze).status, 404);
  auto demo = gwtest::make_request("POST", "/api/v1/demo/analyze");
  EXPECT_EQ(run(*s, demo).status, 400) << "the public analysis stays routed; an empty upload is refused";
  auto mcp = gwtest::make_request("POST", "/mcp");
  EXPECT_EQ(run(*s, mcp).status, 404);
  // The exception must not leave the chain. The client gets a general 500 with the usual security
  // fields, and the exception's own text goes only to the log.
  s->router.get("/boom", [](http::Request&) -> http::Response { throw std::runtime_error("kaput"); });
  auto boom = gwtest::make_request("GET", "/boom");
  auto res = run(*s, boom);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json::parse(res.body), json({{"error", "Internal Server Error"}, {"message", "Internal Server Error"}}));
  EXPECT_EQ(res.headers.value("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(log::captured().find("[PANIC RECOVER] kaput"), std::string::npos);
}

// The largest unit that gives at least 1 is used. Fractions keep all their digits but no trailing
// zeros: 1500 ns is 1.5µs, 2345678 ns is 2.345678ms, and two full seconds have no decimal point.
TEST(Latency, GoStyleDurationText) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(format_latency(nanoseconds(999)), "999ns");
  EXPECT_EQ(format_latency(nanoseconds(1500)), "1.5µs");
  EXPECT_EQ(format_latency(nanoseconds(2345678)), "2.345678ms");
  EXPECT_EQ(format_latency(nanoseconds(2000000000)), "2s");
}

}  // namespace
