// Spans in the OpenTelemetry model, kept small: ids, attributes, events, status, parentage. A Span
// is a cheap handle; a default one records nothing. Ended spans go to the SpanSink of the provider
// that started them. The context current on a thread (the request's span and its request id) is
// set with a Scope and read with current_context(). Span operations are thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gw::tracing {

using Clock = std::chrono::system_clock;
using AttrValue = std::variant<std::string, int64_t, double, bool>;

struct Attribute {
  std::string key;
  AttrValue value;
};
using Attributes = std::vector<Attribute>;

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  uint8_t flags = 0;  // bit 0: sampled
  bool remote = false;

  bool valid() const;
  bool sampled() const { return (flags & 1) != 0; }
};

struct Event {
  std::string name;
  Clock::time_point time;
  Attributes attrs;
};

enum class StatusCode { kUnset, kOk, kError };

// Everything a finished span holds, as the exporter sends it.
struct SpanData {
  SpanContext context;
  SpanId parent_span_id{};  // all zero for a root span
  std::string name;
  Clock::time_point start, end;
  Attributes attrs;
  std::vector<Event> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;
};

// Receives spans as they end (the batching processor).
class SpanSink {
 public:
  virtual ~SpanSink() = default;
  virtual void on_end(SpanData&& span) = 0;
};

class Span {
 public:
  Span() = default;
  // A span that records nothing but carries `ctx` (a parent read from elsewhere).
  static Span non_recording(const SpanContext& ctx);
  // A recording span; it goes to `sink` when it ends.
  static Span start(std::shared_ptr<SpanSink> sink, std::string name, const SpanContext& ctx,
                    const SpanId& parent, Attributes attrs, Clock::time_point start = Clock::now());

  bool is_recording() const;
  SpanContext context() const { return ctx_; }

  void set_attribute(std::string key, AttrValue v);
  // The event's time is `t` when given, else now.
  void add_event(std::string name, Attributes attrs, std::optional<Clock::time_point> t = std::nullopt);
  // The standard exception event ("exception" with exception.type and exception.message).
  void record_error(std::string_view type, std::string_view message);
  void set_status(StatusCode code, std::string description = {});
  // Ends the span once; later calls and changes after it are ignored.
  void end(Clock::time_point t = Clock::now());

 private:
  struct State;
  std::shared_ptr<State> st_;
  SpanContext ctx_;
};

// What flows with a request: its current span and the request id that spans copy.
struct Context {
  Span span;
  std::string request_id;
};

// The context current on this thread (an empty one when none was set).
const Context& current_context();

// Makes `ctx` current on this thread until destroyed; scopes nest.
class Scope {
 public:
  explicit Scope(Context ctx);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Context saved_;
};

// Random, non-zero ids.
TraceId new_trace_id();
SpanId new_span_id();

std::string to_hex(const uint8_t* p, size_t n);

}  // namespace gw::tracing
