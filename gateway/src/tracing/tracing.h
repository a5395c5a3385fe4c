// The gateway's traces: init() sets up the process-wide tracer (OTLP/gRPC export through a
// batching processor when tracing.enabled is on, nothing otherwise); span() starts child spans of
// a context and copies its request id into them; middleware() opens "http_request" per request;
// attach_core_logs() adds a run report's log lines to a span as "core.log" events.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/types.h"
#include "tracing/batch_processor.h"
#include "tracing/span.h"
#include "base/result.h"
#include "config/settings.h"

namespace gw::tracing {

using ShutdownFn = std::function<void()>;

// tracing.service_name trimmed; "gridwell-gateway" when blank.
std::string service_name(const config::Settings::Tracing& c);

// Sets the process-wide tracer. With tracing.enabled off: nothing is recorded and the shutdown
// does nothing. Otherwise spans go to tracing.otlp_endpoint ("localhost:4317" when empty); an
// exporter that cannot be created is the error "create OTLP exporter: %s" and no tracer is set.
// The shutdown flushes and stops export within 5 s ("[tracing] shutdown error: %v" otherwise).
Result<ShutdownFn> init(const config::Settings::Tracing& c, const std::string& service);

// The shutdown wrapped so that it runs at most once however often it is called.
ShutdownFn run_once(ShutdownFn fn);

// Starts a span named `name` as a child of `parent`'s span, with `attrs` and, when `parent`
// carries a request id, the attribute request_id. Without a tracer: `parent` unchanged and the
// span it carries. The caller ends the span.
std::pair<Context, Span> span(const Context& parent, std::string name, Attributes attrs = {});
// `ctx` with its request id set (unchanged for an empty id).
Context context_with_request_id(Context ctx, const std::string& request_id);

// Adds the log lines of a run report to `ctx`'s span as "core.log" events (nothing when the span
// does not record or the text is not a report).
void attach_core_logs(const Context& ctx, std::string_view report);
// The time of a report line: none for ts <= 0; clamped into [start, end] when that run interval is
// known and well ordered.
std::optional<Clock::time_point> event_time(double ts, double start, double end);
// `msg` cut to at most 500 bytes at a character boundary, followed by "…" when cut.
std::string cut_message(std::string_view msg);

// The "http_request" span of every request: http.method, http.target, http.route (from
// `route_of`), http.request_id at its start, http.status_code at its end; answers that stand
// for an error the handler returned mark the span Error with an exception event. The span is
// the current context of the handler's thread while it runs.
http::Middleware middleware(std::function<std::string(const http::Request&)> route_of);

// Counters of the active processor (tests and the shutdown line); zero without one.
struct ExportStats {
  uint64_t exported = 0, dropped = 0, failed_exports = 0;
};
ExportStats export_stats();

// Tests: replaces the process-wide tracer with one on `sink` (null: no tracer).
void set_sink_for_tests(std::shared_ptr<SpanSink> sink);

}  // namespace gw::tracing
