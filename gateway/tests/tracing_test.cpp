// Tracing: traceparent texts, report lines as events, the per-request span and its children, and
// export over OTLP/gRPC to a collector that is up, slow, failing or absent.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_collector.h"
#include "test_support.h"
#include "tracing/batch_processor.h"
#include "tracing/otlp_exporter.h"
#include "tracing/propagation.h"
#include "tracing/tracing.h"
#include "util/log.h"

namespace gw::tracing {
namespace {

// Keeps ended spans in memory.
struct CaptureSink : SpanSink {
  // Held only while a span is added. named() and the tests read spans without it, so the spans
  // must have ended by then.
  std::mutex mu;
  std::vector<SpanData> spans;
  void on_end(SpanData&& s) override {
    std::lock_guard lk(mu);
    spans.push_back(std::move(s));
  }
  // Returns the first match in the order the spans ended, or null when there is none.
  const SpanData* named(const std::string& n) {
    for (auto& s : spans) {
      if (s.name == n) return &s;
    }
    return nullptr;
  }
};

// Reads text and integer values only; a matching key with another type also ends in "<absent>".
// That marker keeps a missing attribute apart from one whose text is empty.
std::string attr_text(const Attributes& attrs, const std::string& key) {
  for (const auto& a : attrs) {
    if (a.key != key) continue;
    if (auto* s = std::get_if<std::string>(&a.value)) return *s;
    if (auto* i = std::get_if<int64_t>(&a.value)) return std::to_string(*i);
  }
  return "<absent>";
}

// Keeps the order of the attributes, so comparing with a list checks both which keys are present
// and their sequence.
std::vector<std::string> keys(const Attributes& attrs) {
  std::vector<std::string> k;
  for (const auto& a : attrs) k.push_back(a.key);
  return k;
}

class TracingTest : public ::testing::Test {
 protected:
  // Settings are shared by the whole process, so each test starts from the built-in defaults,
  // whatever an earlier one configured.
  void SetUp() override { gwtest::reset_config(); }
  // The sink outlives the test that set it; left in place, it would make spans record in tests
  // that expect no tracer.
  void TearDown() override { set_sink_for_tests(nullptr); }
};

TEST(Traceparent, RoundTripAndRefusals) {
  SpanContext c;
  c.trace_id = new_trace_id();
  c.span_id = new_span_id();
  c.flags = 1;
  std::string text = format_traceparent(c);
  // 2 version digits, 32 for the trace id, 16 for the span id and 2 for the flags, plus 3 dashes,
  // make 55.
  ASSERT_EQ(text.size(), 55u);
  auto back = parse_traceparent(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->trace_id, c.trace_id);
  EXPECT_EQ(back->span_id, c.span_id);
  EXPECT_TRUE(back->sampled());
  // The original context never set this and the text has no field for it: parsing marks the
  // context as coming from elsewhere.
  EXPECT_TRUE(back->remote);
  // A context without ids gives no text at all, rather than a header of zeros that the parser
  // would refuse.
  EXPECT_EQ(format_traceparent(SpanContext{}), "");

  const char* good = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  ASSERT_TRUE(parse_traceparent(good));
  EXPECT_EQ(format_traceparent(*parse_traceparent(good)), good);
  for (const char* bad : {"", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7",
                          "00-00000000000000000000000000000000-00f067aa0ba902b7-01",
                          "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",
                          "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
                          "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",
                          "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra",
                          "00_4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}) {
    // In order: empty text, flags missing, zero trace id, zero span id, version ff, capital hex
    // digits, an extra field under version 00, and a wrong separator. Each entry breaks one rule,
    // so a failure names the check that was lost.
    EXPECT_FALSE(parse_traceparent(bad)) << bad;
  }
  // A later version may carry more fields after a dash.
  EXPECT_TRUE(parse_traceparent("01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-more"));
}

// The arguments are the line's time, then the start and end of the report, in seconds since the
// epoch.
TEST(ReportLines, EventTimeClampsOnlyIntoAKnownOrderedInterval) {
  auto secs = [](std::optional<Clock::time_point> t) {
    // Dereferences the optional unchecked, so it is only for calls that must yield a time.
    return std::chrono::duration<double>(t->time_since_epoch()).count();
  };
  // Zero or a negative number means the line has no time; the result is empty even though the
  // interval is known.
  EXPECT_FALSE(event_time(0, 100, 200));
  EXPECT_FALSE(event_time(-5, 100, 200));
  EXPECT_DOUBLE_EQ(secs(event_time(150.25, 100, 200)), 150.25);
  EXPECT_DOUBLE_EQ(secs(event_time(50, 100, 200)), 100);   // before the start
  EXPECT_DOUBLE_EQ(secs(event_time(250, 100, 200)), 200);  // after the end
  EXPECT_DOUBLE_EQ(secs(event_time(50, 0, 200)), 50);      // start unknown: no clamp below
  EXPECT_DOUBLE_EQ(secs(event_time(250, 300, 200)), 250);  // interval not ordered: no clamp
}

TEST(ReportLines, MessagesAreCutAtACharacterBoundary) {
  std::string cyr;
  // The letter takes two bytes in UTF-8, so the limit of 500 bytes falls exactly between letters
  // 250 and 251.
  for (int i = 0; i < 300; ++i) cyr += "ж";  // 600 bytes
  std::string cut = cut_message(cyr);
  // The ellipsis comes on top of the limit: 500 bytes of text and 3 for the mark, 503 in all.
  EXPECT_EQ(cut.size(), 500u + std::string("…").size());
  EXPECT_EQ(cut.substr(0, 500), cyr.substr(0, 500));
  // One ASCII byte first: byte 500 falls inside a letter, so 499 bytes are kept.
  std::string odd = "a" + cyr;
  EXPECT_EQ(cut_message(odd), odd.substr(0, 499) + "…");
  // A text of exactly 500 bytes is within the limit and gets no ellipsis.
  EXPECT_EQ(cut_message(std::string(500, 'x')), std::string(500, 'x'));
}

TEST_F(TracingTest, WithoutTracerSpansPassTheContextThrough) {
  Context parent;
  parent.request_id = "r1";
  // The returned context must still carry the request id when nothing is recorded, because code
  // further down reads it from there.
  auto [ctx, sp] = span(parent, "HandleConvert");
  EXPECT_FALSE(sp.is_recording());
  EXPECT_EQ(ctx.request_id, "r1");
  attach_core_logs(ctx, R"({"global_logs":[{"level":"INFO","msg":"x","ts":1}]})");  // nothing to record into
  sp.end();
}

TEST_F(TracingTest, ReportLinesBecomeCoreLogEvents) {
  auto sink = std::make_shared<CaptureSink>();
  set_sink_for_tests(sink);
  auto [ctx, sp] = span(Context{}, "core.convert");
  std::string long_msg(600, 'm');
  // Times are in seconds. The unknown key "other" and the number beside "logs" must be skipped
  // without losing the lines around them.
  attach_core_logs(ctx, R"({"start_time": 1000.5, "end_time": 1010, "other": [1,2],
    "global_logs": [{"level":"INFO","msg":"started","ts":1001.25}, {"level":"WARN","msg":"early","ts":900},
                    {"level":"DEBUG","msg":"no time","ts":0}],
    "sheets": {"Лист1": {"logs": [{"level":"ERROR","msg":")" + long_msg + R"(","ts":1011}], "rows": 5}}})");
  // Reports that are not of that shape add nothing.
  for (const char* bad : {"not json", "[1,2]", R"({"global_logs": "x"})", R"({"global_logs":[{"msg": 5}]})",
                          R"({"sheets": {"a": {"logs": [1]}}})", R"({"start_time": "soon"})"}) {
    // These go to the same span as the good report, so an event made from one of them would raise
    // the count checked below.
    attach_core_logs(ctx, bad);
  }
  // The sink receives the span only when it ends, so the events can be inspected only after this.
  sp.end();
  ASSERT_EQ(sink->spans.size(), 1u);
  const auto& ev = sink->spans[0].events;
  // Three global lines come first, then the one line of the sheet.
  ASSERT_EQ(ev.size(), 4u);
  for (const auto& e : ev) EXPECT_EQ(e.name, "core.log");
  EXPECT_EQ(keys(ev[0].attrs), (std::vector<std::string>{"level", "msg"}));
  EXPECT_EQ(attr_text(ev[0].attrs, "msg"), "started");
  auto at = [](const Event& e) { return std::chrono::duration<double>(e.time.time_since_epoch()).count(); };
  EXPECT_DOUBLE_EQ(at(ev[0]), 1001.25);
  EXPECT_DOUBLE_EQ(at(ev[1]), 1000.5);           // clamped to the start
  // 1.6e9 seconds is in September 2020, so a current clock passes while a time clamped into the
  // report, about 1000, would not.
  EXPECT_GT(at(ev[2]), 1.6e9);                   // no time: when it was added
  // Only lines from a sheet carry its name, placed between level and msg.
  EXPECT_EQ(keys(ev[3].attrs), (std::vector<std::string>{"level", "sheet", "msg"}));
  EXPECT_EQ(attr_text(ev[3].attrs, "sheet"), "Лист1");
  EXPECT_EQ(attr_text(ev[3].attrs, "msg"), std::string(500, 'm') + "…");
  EXPECT_DOUBLE_EQ(at(ev[3]), 1010);             // clamped to the end
}

// The id is put in the response headers, not among the request's own; the span attributes checked
// below take it from there.
http::Request request(const std::string& target) {
  auto r = gwtest::make_request("POST", target);
  r.response_headers.set("X-Request-Id", "0b6f3d1e-5a52-4c55-9a43-3bd8e7a0c001");
  return r;
}

TEST_F(TracingTest, RequestSpanIsTheParentOfHandlerSpans) {
  auto sink = std::make_shared<CaptureSink>();
  set_sink_for_tests(sink);
  // The function passed in supplies the route, which is recorded as http.route separately from the
  // raw target with its query.
  auto mw = middleware([](const http::Request&) { return std::string("/api/v1/convert"); });
  http::Request req = request("/api/v1/convert?x=1");
  http::Response res = mw(req, [](http::Request&) {
    // Inside the handler, current_context() holds the request span, so a span started from it
    // becomes that span's child.
    auto [ctx, sp] = span(current_context(), "HandleConvert", {{"mode", std::string("sync")}});
    // Started from ctx, not from current_context(): the parent must be HandleConvert, not the
    // request span.
    auto [inner_ctx, inner] = span(ctx, "core.convert");
    inner.end();
    sp.end();
    http::Response r;
    r.status = 201;
    return r;
  });
  EXPECT_EQ(res.status, 201u);
  // The two handler spans end inside the handler and the request span when the middleware
  // finishes, so all three are here once mw returns.
  ASSERT_EQ(sink->spans.size(), 3u);
  const SpanData* root = sink->named("http_request");
  const SpanData* handler = sink->named("HandleConvert");
  const SpanData* core = sink->named("core.convert");
  ASSERT_TRUE(root && handler && core);
  // The status code is last because it is known only after the handler has answered.
  EXPECT_EQ(keys(root->attrs), (std::vector<std::string>{"http.method", "http.target", "http.route",
                                                          "http.request_id", "http.status_code"}));
  EXPECT_EQ(attr_text(root->attrs, "http.method"), "POST");
  EXPECT_EQ(attr_text(root->attrs, "http.target"), "/api/v1/convert?x=1");
  EXPECT_EQ(attr_text(root->attrs, "http.route"), "/api/v1/convert");
  EXPECT_EQ(attr_text(root->attrs, "http.status_code"), "201");
  // An all-zero parent id marks a root span; this request carries no traceparent.
  EXPECT_EQ(root->parent_span_id, SpanId{});
  EXPECT_EQ(handler->parent_span_id, root->context.span_id);
  EXPECT_EQ(core->parent_span_id, handler->context.span_id);
  EXPECT_EQ(core->context.trace_id, root->context.trace_id);
  // The handler passed only "mode" and the inner span nothing, so the request id must come from
  // the context each was started with.
  EXPECT_EQ(attr_text(handler->attrs, "request_id"), "0b6f3d1e-5a52-4c55-9a43-3bd8e7a0c001");
  EXPECT_EQ(attr_text(core->attrs, "request_id"), "0b6f3d1e-5a52-4c55-9a43-3bd8e7a0c001");
  // A successful answer leaves the status unset instead of marking it OK.
  EXPECT_EQ(root->status, StatusCode::kUnset);
  // The handler's context does not outlive the request.
  EXPECT_FALSE(current_context().span.context().valid());

  // Each request starts its own trace.
  http::Request again = request("/health");
  mw(again, [](http::Request&) { return http::Response::json(200, {}); });
  EXPECT_NE(sink->spans.back().context.trace_id, root->context.trace_id);
}

TEST_F(TracingTest, ErrorAnswersAndCrashesEndTheRequestSpan) {
  auto sink = std::make_shared<CaptureSink>();
  set_sink_for_tests(sink);
  // No route function is given; the middleware has to work without one.
  auto mw = middleware(nullptr);
  http::Request req = request("/api/v1/convert");
  // An answer built with Response::message makes the span an error: its text becomes the status
  // message and an exception event, even for a 400.
  mw(req, [](http::Request&) { return http::Response::message(400, "bad options"); });
  ASSERT_EQ(sink->spans.size(), 1u);
  const SpanData& s = sink->spans[0];
  EXPECT_EQ(s.status, StatusCode::kError);
  EXPECT_EQ(s.status_message, "bad options");
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].name, "exception");
  EXPECT_EQ(attr_text(s.events[0].attrs, "exception.message"), "bad options");
  EXPECT_EQ(attr_text(s.attrs, "http.status_code"), "400");

  // A refusal with an `error` body is an ordinary answer.
  mw(req, [](http::Request&) { return http::Response::error(422, "invalid"); });
  EXPECT_EQ(sink->spans.back().status, StatusCode::kUnset);

  // The middleware must end the span and clear the current context, yet let the exception reach
  // its caller. The count of three below includes this span.
  EXPECT_THROW(mw(req, [](http::Request&) -> http::Response { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(sink->spans.size(), 3u);
  EXPECT_FALSE(current_context().span.context().valid());
}

TEST_F(TracingTest, InitWhenDisabledOrWithABadEndpoint) {
  // Log output is captured so that the test can check that a disabled init writes no [tracing]
  // line.
  log::capture_for_tests(true);
  auto off = init(config::settings().tracing, "svc");
  ASSERT_TRUE(off.ok());
  (*off)();
  auto [ctx, sp] = span(Context{}, "x");
  EXPECT_FALSE(sp.is_recording());
  EXPECT_EQ(log::captured().find("[tracing]"), std::string::npos);

  gwtest::reset_config({{"tracing.enabled", true}, {"tracing.otlp_endpoint", std::string("no port here")}});
  auto bad = init(config::settings().tracing, "svc");
  // The endpoint is checked when the exporter is created, so a bad one fails init at once, and
  // spans started later still do not record.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "create OTLP exporter: invalid endpoint \"no port here\"");
  auto [ctx2, sp2] = span(Context{}, "x");
  EXPECT_FALSE(sp2.is_recording());
  log::capture_for_tests(false);

  // A name of only spaces counts as unset and gives the default; otherwise the surrounding spaces
  // are trimmed.
  gwtest::reset_config({{"tracing.service_name", std::string("   ")}});
  EXPECT_EQ(service_name(config::settings().tracing), "gridwell-gateway");
  gwtest::reset_config({{"tracing.service_name", std::string(" api-1 ")}});
  EXPECT_EQ(service_name(config::settings().tracing), "api-1");

  int runs = 0;
  // The wrapper runs its function on the first call and ignores later ones.
  auto once = run_once([&] { ++runs; });
  once();
  once();
  EXPECT_EQ(runs, 1);
}

TEST_F(TracingTest, SpansReachTheCollectorOverGrpc) {
  gw::testing::TestCollector collector;
  // The collector starts first because its port, and so the endpoint put into the settings, is
  // known only once it listens.
  ASSERT_TRUE(collector.start());
  gwtest::reset_config({{"tracing.enabled", true},
                        {"tracing.otlp_endpoint", collector.endpoint()},
                        {"app.version", std::string("0.3.5")}});
  log::capture_for_tests(true);
  // The name given here appears at the collector both as service.name and as the scope name; the
  // version comes from app.version.
  auto shutdown = init(config::settings().tracing, "gw-test");
  ASSERT_TRUE(shutdown.ok()) << shutdown.error().message();
  EXPECT_NE(log::captured().find("[tracing] OTLP exporter configured: endpoint=" + collector.endpoint()),
            std::string::npos);
  log::capture_for_tests(false);
  {
    auto mw = middleware([](const http::Request&) { return std::string("/api/v1/convert"); });
    http::Request req = request("/api/v1/convert");
    mw(req, [](http::Request&) {
      auto [ctx, sp] = span(current_context(), "core.convert", {{"core.input", std::string("/tmp/in.xlsx")}});
      // With ts 0 the event takes the time it was added. The Cyrillic text checks that UTF-8
      // survives the trip.
      attach_core_logs(ctx, R"({"global_logs":[{"level":"INFO","msg":"готово","ts":0}]})");
      sp.end();
      return http::Response::json(200, {});
    });
  }
  (*shutdown)();  // flushes
  // No wait_for is needed: shutdown returns after the queued spans were delivered.
  auto got = collector.spans();
  ASSERT_EQ(got.size(), 2u);
  auto root = collector.named("http_request");
  auto core = collector.named("core.convert");
  ASSERT_EQ(root.size(), 1u);
  ASSERT_EQ(core.size(), 1u);
  EXPECT_EQ(root[0].resource["service.name"], "gw-test");
  EXPECT_EQ(root[0].resource["service.version"], "0.3.5");
  EXPECT_EQ(root[0].schema_url, "https://opentelemetry.io/schemas/1.24.0");
  EXPECT_EQ(root[0].scope, "gw-test");
  EXPECT_EQ(root[0].attr("http.status_code"), "200");
  // The link between parent and child has to survive the conversion to OTLP, where ids travel as
  // raw bytes and are compared here as hex.
  EXPECT_EQ(core[0].parent_hex(), root[0].span_hex());
  EXPECT_EQ(core[0].trace_hex(), root[0].trace_hex());
  EXPECT_EQ(core[0].attr("core.input"), "/tmp/in.xlsx");
  EXPECT_EQ(core[0].attr("request_id"), "0b6f3d1e-5a52-4c55-9a43-3bd8e7a0c001");
  ASSERT_EQ(core[0].span.events_size(), 1);
  EXPECT_EQ(core[0].span.events(0).name(), "core.log");
  EXPECT_EQ(gw::testing::ReceivedSpan::attr(core[0].span.events(0).attributes(), "msg"), "готово");
  // Equality is allowed because a very short span may start and end on the same clock reading.
  EXPECT_GE(core[0].span.end_time_unix_nano(), core[0].span.start_time_unix_nano());
}

// An exporter that never answers until cancelled: the slowest collector there is.
struct StuckExporter : SpanExporter {
  // Atomic because cancel() is called from another thread than the one waiting in export_spans.
  std::atomic<bool> cancelled{false};
  std::atomic<int> calls{0};
  Status export_spans(const std::vector<SpanData>&, std::chrono::steady_clock::time_point deadline) override {
    ++calls;
    // Checks every 5 ms, so the wait ends soon after a cancel or at the deadline. Either way the
    // export reports failure, which keeps the exported count at zero.
    while (!cancelled && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return make_error("deadline");
  }
  void cancel() override { cancelled = true; }
};

TEST(BatchProcessor, AFullQueueDropsAndCountsInsteadOfWaiting) {
  auto stuck = std::make_shared<StuckExporter>();
  BatchOptions o;
  // At most 8 spans wait in the queue and 4 sit in the stuck export, so of 1000 spans at least 988
  // must be dropped while they are being ended.
  o.max_queue = 8;
  o.max_batch = 4;
  o.schedule_delay = std::chrono::milliseconds(10);
  // Longer than the 20 seconds allowed below, so an on_end that waited for room could not be
  // rescued by the export timing out.
  o.export_timeout = std::chrono::seconds(60);
  auto proc = std::make_shared<BatchSpanProcessor>(stuck, o);
  // Ending spans runs on the request's thread; with the exporter stuck it must still return.
  auto ended = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) {
      SpanData d;
      d.name = "s";
      proc->on_end(std::move(d));
    }
  });
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_GE(proc->dropped(), 1000u - 8u - 4u);
  // Shutdown gives up on the stuck export at its deadline and says so.
  Status st = proc->shutdown(std::chrono::milliseconds(200));
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(stuck->cancelled);
  EXPECT_EQ(proc->exported(), 0u);
  // Shutdown also counts the spans it gave up on, up to 12 in the queue and the stuck batch, so
  // every ended span is accounted for.
  EXPECT_EQ(proc->dropped(), 1000u);
}

TEST_F(TracingTest, CollectorSlowFailingOrAbsent) {
  gw::testing::TestCollector collector;
  ASSERT_TRUE(collector.start());
  Resource res;
  auto ex = make_otlp_exporter(collector.endpoint(), res, "svc");
  ASSERT_TRUE(ex.ok());
  std::vector<SpanData> one(1);
  // The span is built by hand, not through span(), so its ids must be filled in here.
  one[0].context.trace_id = new_trace_id();
  one[0].context.span_id = new_span_id();
  one[0].name = "n";

  collector.set_failing(true);
  EXPECT_FALSE((*ex)->export_spans(one, std::chrono::steady_clock::now() + std::chrono::seconds(5)).ok());
  collector.set_failing(false);
  collector.set_delay(std::chrono::seconds(3));
  // The collector would answer after 3 seconds, far beyond this 200 ms deadline.
  auto slow = (*ex)->export_spans(one, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  EXPECT_FALSE(slow.ok());  // the deadline ends the call
  collector.set_delay(std::chrono::milliseconds(0));
  // The same exporter succeeds once the collector recovers, so an earlier failure or timeout must
  // not leave it unusable.
  EXPECT_TRUE((*ex)->export_spans(one, std::chrono::steady_clock::now() + std::chrono::seconds(5)).ok());

  // Nobody listens: the export fails and the batch is counted as dropped.
  int free_port = collector.port();
  collector.stop();
  auto absent = make_otlp_exporter("127.0.0.1:" + std::to_string(free_port), res, "svc");
  // Creating the exporter succeeds with nobody listening: only the form of the endpoint matters
  // here, and the missing collector shows at export.
  ASSERT_TRUE(absent.ok());
  BatchOptions o;
  o.schedule_delay = std::chrono::milliseconds(10);
  o.export_timeout = std::chrono::seconds(2);
  BatchSpanProcessor proc(*absent, o);
  SpanData d = one[0];
  proc.on_end(std::move(d));
  // Polls for at least 3 seconds, longer than the 2 second export timeout, so even an export that
  // runs to its deadline is seen.
  for (int i = 0; i < 300 && proc.failed_exports() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(proc.failed_exports(), 1u);
  EXPECT_EQ(proc.dropped(), 1u);
  // The failed batch is already counted and nothing is left in the queue, so shutdown has nothing
  // to give up on and reports success.
  EXPECT_TRUE(proc.shutdown(std::chrono::seconds(5)).ok());
}

}  // namespace
}  // namespace gw::tracing
