// Router, chain order, body readers and request helpers, without sockets.
#include <gtest/gtest.h>

#include <fstream>

#include "http/router.h"
#include "test_support.h"

namespace {

using namespace gw::http;

Response ok(const std::string& tag) { return Response::text(200, tag, "text/plain"); }

// HEAD is never registered, yet it is answered by the GET handler of the same path. The body stays
// in the Response at this level, which is why the HEAD rows expect the same text as GET.
TEST(Router, ExactPrefixNotFoundAndMethodNotAllowed) {
  Router r;
  r.get("/health", [](Request&) { return ok("health"); });
  r.post("/health", [](Request&) { return ok("post"); });
  r.get("/static/*", [](Request&) { return ok("static"); });
  r.get("/static/deep/*", [](Request&) { return ok("deep"); });
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/health", 200, "health"},
      {"POST", "/health", 200, "post"},
      {"GET", "/static/app.css", 200, "static"},
      {"GET", "/static/deep/x.js", 200, "deep"},
      {"HEAD", "/health", 200, "health"},
      {"HEAD", "/static/deep/x.js", 200, "deep"},
      {"GET", "/static", 404, "{\"error\":\"Not Found\",\"message\":\"Not Found\"}\n"},
      {"GET", "/nope", 404, "{\"error\":\"Not Found\",\"message\":\"Not Found\"}\n"},
      {"DELETE", "/health", 405, "{\"error\":\"Method Not Allowed\",\"message\":\"Method Not Allowed\"}\n"},
  };
  for (const auto& c : cases) {
    auto req = gwtest::make_request(c.method, c.path);
    Response res = r.dispatch(req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
  }
  // The path is known but the method is not, so the 405 must list what is allowed. HEAD appears
  // because GET is registered, although no route names it.
  auto req = gwtest::make_request("PUT", "/health");
  EXPECT_EQ(r.dispatch(req).headers.value("allow"), "GET, HEAD, POST");
}

TEST(Chain, FirstMiddlewareIsOutermost) {
  std::string trace;
  // The trace is captured by reference so that all the layers write to one string. The name is
  // captured by value, since it is a parameter that is gone by the time the middleware runs.
  auto mw = [&](const char* name) {
    return Middleware([&trace, name](Request& req, const Handler& next) {
      trace += std::string(name) + ">";
      Response r = next(req);
      trace += std::string("<") + name;
      return r;
    });
  };
  Handler h = chain({mw("a"), mw("b")}, [&](Request&) {
    trace += "h";
    return ok("x");
  });
  auto req = gwtest::make_request("GET", "/");
  h(req);
  EXPECT_EQ(trace, "a>b>h<b<a");
}

TEST(Body, LimitedReaderAllowsExactlyTheLimit) {
  // The test keeps its own pointer to the limiter to ask tripped() after the read. read_body gets
  // 1000, far above 100, so a refusal can come only from the limiter.
  auto exact = std::make_shared<LimitedBodyReader>(std::make_shared<StringBodyReader>(std::string(100, 'x')), 100);
  Request r1;
  r1.body = exact;
  auto all = r1.read_body(1000);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 100u);
  EXPECT_FALSE(exact->tripped());

  // One byte more than the limit, 101 against 100, is enough to fail the whole read.
  auto over = std::make_shared<LimitedBodyReader>(std::make_shared<StringBodyReader>(std::string(101, 'x')), 100);
  Request r2;
  r2.body = over;
  auto res = r2.read_body(1000);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), kBodyTooLarge);
  EXPECT_TRUE(over->tripped());
}

TEST(RequestHelpers, CookiesQueryAndHeaders) {
  auto req = gwtest::make_request("GET", "/x?a=1&b=hello%20world&c=a+b");
  req.headers.add("Cookie", "csrf=tok; gridwell-session=\"v1\"");
  // A second Cookie header under another case: cookie() searches both fields, while header() below
  // returns just the first. The quotes around v1 are dropped by cookie() but kept by header().
  req.headers.add("cookie", "other=2");
  EXPECT_EQ(req.cookie("csrf"), "tok");
  EXPECT_EQ(req.cookie("gridwell-session"), "v1");
  EXPECT_EQ(req.cookie("other"), "2");
  EXPECT_FALSE(req.cookie("missing"));
  EXPECT_EQ(req.query_param("b"), "hello world");
  EXPECT_EQ(req.query_param("c"), "a b");
  EXPECT_EQ(req.header("COOKIE"), "csrf=tok; gridwell-session=\"v1\"");
  Headers h;
  // set() replaces whatever the case of the name, so only "2" remains, whereas add() keeps both
  // Set-Cookie values.
  h.set("X-A", "1");
  h.set("x-a", "2");
  h.add("Set-Cookie", "a");
  h.add("Set-Cookie", "b");
  EXPECT_EQ(h.value("X-A"), "2");
  EXPECT_EQ(h.values("set-cookie").size(), 2u);
  // Two whole escapes form one UTF-8 letter; the cut-off "%2" at the end is copied as it stands.
  EXPECT_EQ(percent_decode("%D0%B0%2", false), "а%2");
}

}  // namespace
