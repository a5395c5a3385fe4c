// The process-wide tracer, child spans, the per-request span and report lines as events.
#include "tracing/tracing.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/settings.h"
#include "http/types.h"
#include "tracing/otlp_exporter.h"
#include "util/log.h"
#include "base/text/strings.h"

namespace gw::tracing {

namespace {

constexpr const char* kSchemaURL = "https://opentelemetry.io/schemas/1.24.0";
constexpr size_t kMaxMessageBytes = 500;

// Spans go to `sink`; `processor` is the same object under its concrete type, kept for shutdown
// and counters.
struct Tracer {
  std::shared_ptr<SpanSink> sink;
  std::shared_ptr<BatchSpanProcessor> processor;  // null for test sinks
};

std::mutex g_mu;
std::shared_ptr<Tracer> g_tracer;

// Returns a shared copy, so a caller can go on using its tracer while set_tracer swaps in another.
std::shared_ptr<Tracer> tracer() {
  std::lock_guard lk(g_mu);
  return g_tracer;
}

void set_tracer(std::shared_ptr<Tracer> t) {
  std::lock_guard lk(g_mu);
  g_tracer = std::move(t);
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is kept as it stands: "a%2Cb" becomes "a,b", but "50%"
    // stays "50%".
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// service.name and service.version over what OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME say.
Resource build_resource(const std::string& service, const std::string& version) {
  Resource r;
  r.schema_url = kSchemaURL;
  r.attrs.push_back({"service.name", service});
  r.attrs.push_back({"service.version", version});
  // The first value for a key wins. service.name and service.version are already in the list, so
  // the environment cannot replace them.
  auto taken = [&](const std::string& k) {
    for (const auto& a : r.attrs) {
      if (a.key == k) return true;
    }
    return false;
  };
  if (const char* env = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    // Pairs are split at commas before decoding, so an encoded comma (%2C) stays part of its
    // value. Entries without '=' or with an empty key are skipped.
    for (const auto& pair : str::split(env, ',')) {
      size_t eq = pair.find('=');
      if (eq == std::string::npos) continue;
      std::string k(str::trim(std::string_view(pair).substr(0, eq)));
      std::string v = percent_decoded(str::trim(std::string_view(pair).substr(eq + 1)));
      if (!k.empty() && !taken(k)) r.attrs.push_back({k, v});
    }
  }
  return r;
}

// A missing or null member counts as 0. `ok` is only ever set to false, so one flag can cover
// several reads before it is checked.
std::optional<double> number_or_null(const nlohmann::json& j, const char* key, bool* ok) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0.0;
  if (!it->is_number()) {
    *ok = false;
    return std::nullopt;
  }
  return it->get<double>();
}

struct CoreLog {
  std::string level, msg;
  double ts = 0;
};

// A list of report lines; false when the value is not of that shape.
bool read_lines(const nlohmann::json& j, std::vector<CoreLog>* out) {
  // Null stands for an empty list, and a null element adds a blank line. On false `out` may hold
  // the lines read so far, so the caller must drop it.
  if (j.is_null()) return true;
  if (!j.is_array()) return false;
  for (const auto& e : j) {
    CoreLog l;
    if (e.is_null()) {
      out->push_back(l);
      continue;
    }
    if (!e.is_object()) return false;
    for (auto [key, dst] : {std::pair{"level", &l.level}, std::pair{"msg", &l.msg}}) {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_string()) return false;
      *dst = it->get<std::string>();
    }
    bool ok = true;
    l.ts = number_or_null(e, "ts", &ok).value_or(0);
    if (!ok) return false;
    out->push_back(std::move(l));
  }
  return true;
}

}  // namespace

std::string service_name(const config::Settings::Tracing& c) {
  const std::string& s = c.service_name;
  return s.empty() ? "gridwell-gateway" : s;
}

Result<ShutdownFn> init(const config::Settings::Tracing& c, const std::string& service) {
  if (!c.enabled) {
    // Also removes a tracer set by an earlier init.
    set_tracer(nullptr);
    return ShutdownFn([] {});
  }
  std::string endpoint = c.otlp_endpoint.empty() ? "localhost:4317" : c.otlp_endpoint;
  auto exporter = make_otlp_exporter(endpoint, build_resource(service, c.app_version), service);
  // Returns before set_tracer, so a failure leaves the current tracer as it was.
  if (!exporter.ok()) return make_error("create OTLP exporter: " + exporter.error().message());
  auto t = std::make_shared<Tracer>();
  t->processor = std::make_shared<BatchSpanProcessor>(*exporter, BatchOptions::FromEnv());
  t->sink = t->processor;
  set_tracer(t);
  log::printf("[tracing] OTLP exporter configured: endpoint={}", endpoint);
  // The weak pointer keeps the returned function from holding the processor alive; if it is
  // already gone, shutdown does nothing.
  std::weak_ptr<BatchSpanProcessor> weak = t->processor;
  return ShutdownFn([weak] {
    auto p = weak.lock();
    if (!p) return;
    Status st = p->shutdown(std::chrono::seconds(5));
    if (!st.ok()) log::printf("[tracing] shutdown error: {}", st.error().message());
    // Read after the shutdown, so that spans dropped while it ran are counted too.
    if (uint64_t d = p->dropped(); d > 0) log::printf("[tracing] {} spans were dropped (collector down or slow)", d);
  });
}

ShutdownFn run_once(ShutdownFn fn) {
  // std::function needs a copyable target and once_flag cannot be copied, so the flag is shared
  // and all copies of the wrapper run fn once between them. Concurrent callers wait until the
  // running call returns; if fn throws, a later call tries again.
  auto flag = std::make_shared<std::once_flag>();
  return [flag, fn = std::move(fn)] {
    std::call_once(*flag, [&] {
      if (fn) fn();
    });
  };
}

std::pair<Context, Span> span(const Context& parent, std::string name, Attributes attrs) {
  auto t = tracer();
  if (!t) return {parent, parent.span};
  if (!parent.request_id.empty()) attrs.push_back({"request_id", parent.request_id});
  const SpanContext pc = parent.span.context();
  SpanContext sc;
  // A valid parent passes on its trace id; otherwise the span becomes a root with a new one.
  sc.trace_id = pc.valid() ? pc.trace_id : new_trace_id();
  sc.span_id = new_span_id();
  // A root is always sampled; a child follows its parent.
  sc.flags = pc.valid() ? (pc.flags & 1) : 1;
  // An unsampled span still gets its own id and travels in the context, so its descendants inherit
  // the cleared flag and stay unsampled. A root passes an all-zero parent id.
  Span s = sc.sampled() ? Span::start(t->sink, std::move(name), sc, pc.valid() ? pc.span_id : SpanId{}, std::move(attrs))
                        : Span::non_recording(sc);
  return {Context{s, parent.request_id}, s};
}

Context context_with_request_id(Context ctx, const std::string& request_id) {
  if (!request_id.empty()) ctx.request_id = request_id;
  return ctx;
}

// Times are seconds since the epoch. With start 100 and end 200, ts 250 gives 200 and ts 50 gives
// 100. With end 0 the interval is not ordered, so ts is left alone.
std::optional<Clock::time_point> event_time(double ts, double start, double end) {
  // Written as a negation so that NaN is refused as well.
  if (!(ts > 0)) return std::nullopt;
  double t = ts;
  bool ordered = start < end;
  if (start > 0 && ordered && ts < start) t = start;
  else if (end > 0 && ordered && ts > end) t = end;
  // Whole and fractional seconds are converted apart because a double cannot hold present-day
  // epoch nanoseconds exactly: 1.5 gives 1000000000 + 500000000.
  double whole = std::floor(t);
  auto ns = static_cast<int64_t>(whole) * 1000000000LL + static_cast<int64_t>((t - whole) * 1e9);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

std::string cut_message(std::string_view msg) {
  if (msg.size() <= kMaxMessageBytes) return std::string(msg);
  // msg[500] is the first byte left out. If it is a UTF-8 continuation byte the cut would split a
  // character: a three-byte character starting at 499 moves the cut back to 499.
  size_t cut = kMaxMessageBytes;
  // Back off continuation bytes so the cut lands on the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) --cut;
  return std::string(msg.substr(0, cut)) + "…";
}

void attach_core_logs(const Context& ctx, std::string_view report) {
  Span sp = ctx.span;
  // Tested first so that a report is not parsed for a span that would ignore it.
  if (!sp.is_recording()) return;
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  auto j = nlohmann::json::parse(report.begin(), report.end(), nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return;
  if (j.is_null()) return;
  bool ok = true;
  double start = number_or_null(j, "start_time", &ok).value_or(0);
  double end = number_or_null(j, "end_time", &ok).value_or(0);
  if (!ok) return;
  // Everything is read into local lists before the first event is added, so a report with a wrong
  // shape anywhere leaves the span untouched instead of half filled.
  std::vector<CoreLog> global;
  if (auto it = j.find("global_logs"); it != j.end() && !read_lines(*it, &global)) return;
  std::vector<std::pair<std::string, std::vector<CoreLog>>> sheets;
  if (auto it = j.find("sheets"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return;
    for (const auto& [key, sec] : it->items()) {
      std::vector<CoreLog> lines;
      if (!sec.is_null()) {
        if (!sec.is_object()) return;
        if (auto l = sec.find("logs"); l != sec.end() && !read_lines(*l, &lines)) return;
      }
      sheets.emplace_back(key, std::move(lines));
    }
  }
  for (const CoreLog& l : global) {
    sp.add_event("core.log", {{"level", l.level}, {"msg", cut_message(l.msg)}}, event_time(l.ts, start, end));
  }
  for (const auto& [key, lines] : sheets) {
    for (const CoreLog& l : lines) {
      sp.add_event("core.log", {{"level", l.level}, {"sheet", key}, {"msg", cut_message(l.msg)}},
                   event_time(l.ts, start, end));
    }
  }
}

http::Middleware middleware(std::function<std::string(const http::Request&)> route_of) {
  return [route_of = std::move(route_of)](http::Request& req, const http::Handler& next) {
    // An id already set on the response wins over the one the client sent.
    std::string rid = req.response_headers.value("X-Request-Id");
    if (rid.empty()) rid = req.header("X-Request-Id");
    auto [ctx, sp] = span(current_context(), "http_request",
                          {{"http.method", req.method_text},
                           {"http.target", req.target},
                           {"http.route", route_of ? route_of(req) : std::string()},
                           {"http.request_id", rid}});
    Span request_span = sp;
    // The id enters the context only here, so spans started by the handler copy it as request_id.
    // The span itself carries it as http.request_id.
    Scope scope(context_with_request_id(ctx, rid));
    http::Response r;
    try {
      r = next(req);
    } catch (...) {
      // The exception passes through unchanged; the span is ended first so that it still reaches
      // the sink, without a status code attribute.
      request_span.end();
      throw;
    }
    // Attributes and status must be set before end(), which ignores later changes.
    request_span.set_attribute("http.status_code", static_cast<int64_t>(r.status));
    if (!r.error_text.empty()) {
      request_span.record_error("HTTPError", r.error_text);
      request_span.set_status(StatusCode::kError, r.error_text);
    }
    request_span.end();
    return r;
  };
}

ExportStats export_stats() {
  auto t = tracer();
  // A tracer made by set_sink_for_tests has no processor, so its counters read as zero.
  if (!t || !t->processor) return {};
  return {t->processor->exported(), t->processor->dropped(), t->processor->failed_exports()};
}

void set_sink_for_tests(std::shared_ptr<SpanSink> sink) {
  if (!sink) {
    set_tracer(nullptr);
    return;
  }
  auto t = std::make_shared<Tracer>();
  t->sink = std::move(sink);
  set_tracer(t);
}

}  // namespace gw::tracing
