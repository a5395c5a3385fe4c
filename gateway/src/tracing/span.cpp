// Span handles, the thread's current context and id generation.
#include "tracing/span.h"

#include <mutex>
#include <random>

namespace gw::tracing {

namespace {

template <size_t N>
bool all_zero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

// One generator per thread, seeded on first use, so ids are drawn without a lock.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return gen;
}

template <size_t N>
std::array<uint8_t, N> random_id() {
  std::array<uint8_t, N> id{};
  do {
    for (size_t i = 0; i < N; i += 8) {
      // Each 64-bit draw fills up to eight bytes, lowest byte first: a trace id takes two draws, a
      // span id one. The loop repeats on an all-zero result because valid() treats that as no id.
      uint64_t v = rng()();
      for (size_t k = 0; k < 8 && i + k < N; ++k) id[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
  } while (all_zero(id));
  return id;
}

thread_local Context t_current;

}  // namespace

bool SpanContext::valid() const { return !all_zero(trace_id) && !all_zero(span_id); }

TraceId new_trace_id() { return random_id<16>(); }
SpanId new_span_id() { return random_id<8>(); }

std::string to_hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

// Shared by all copies of a Span handle, so ending one copy ends them all. mu guards the other
// fields.
struct Span::State {
  std::mutex mu;
  bool ended = false;
  SpanData data;
  std::shared_ptr<SpanSink> sink;
};

Span Span::non_recording(const SpanContext& ctx) {
  Span s;
  s.ctx_ = ctx;
  return s;
}

// The context is kept both in the handle and in the data: context() reads the handle's copy
// without a lock and still works after end() has moved the data away.
Span Span::start(std::shared_ptr<SpanSink> sink, std::string name, const SpanContext& ctx, const SpanId& parent,
                 Attributes attrs, Clock::time_point start) {
  Span s;
  s.ctx_ = ctx;
  s.st_ = std::make_shared<State>();
  s.st_->sink = std::move(sink);
  SpanData& d = s.st_->data;
  d.context = ctx;
  d.parent_span_id = parent;
  d.name = std::move(name);
  d.start = start;
  d.attrs = std::move(attrs);
  return s;
}

bool Span::is_recording() const {
  if (!st_) return false;
  std::lock_guard lk(st_->mu);
  return !st_->ended;
}

void Span::set_attribute(std::string key, AttrValue v) {
  if (!st_) return;
  std::lock_guard lk(st_->mu);
  if (st_->ended) return;
  // A repeated key overwrites the value in place, so the attribute keeps its position. The scan is
  // linear, which suits short lists.
  for (auto& a : st_->data.attrs) {
    if (a.key == key) {
      a.value = std::move(v);
      return;
    }
  }
  st_->data.attrs.push_back({std::move(key), std::move(v)});
}

void Span::add_event(std::string name, Attributes attrs, std::optional<Clock::time_point> t) {
  if (!st_) return;
  std::lock_guard lk(st_->mu);
  if (st_->ended) return;
  st_->data.events.push_back({std::move(name), t.value_or(Clock::now()), std::move(attrs)});
}

void Span::record_error(std::string_view type, std::string_view message) {
  add_event("exception", {{"exception.type", std::string(type)}, {"exception.message", std::string(message)}});
}

void Span::set_status(StatusCode code, std::string description) {
  if (!st_) return;
  std::lock_guard lk(st_->mu);
  if (st_->ended) return;
  st_->data.status = code;
  // A description is kept only for errors; changing the status to another code also clears an
  // earlier message.
  st_->data.status_message = code == StatusCode::kError ? std::move(description) : std::string();
}

void Span::end(Clock::time_point t) {
  if (!st_) return;
  SpanData done;
  std::shared_ptr<SpanSink> sink;
  {
    std::lock_guard lk(st_->mu);
    if (st_->ended) return;
    // Set before the data is moved out, so that later calls on any copy stop at this flag and
    // never touch the emptied data.
    st_->ended = true;
    st_->data.end = t;
    done = std::move(st_->data);
    // Moving the sink out drops the state's reference, so handles kept after the end do not keep
    // the sink alive.
    sink = std::move(st_->sink);
  }
  // Called outside the lock, so the sink's own locking never nests inside the span's.
  if (sink) sink->on_end(std::move(done));
}

const Context& current_context() { return t_current; }

// The old context is moved aside and restored by the destructor, so scopes must be destroyed on
// the thread that created them and in reverse order.
Scope::Scope(Context ctx) : saved_(std::move(t_current)) { t_current = std::move(ctx); }

Scope::~Scope() { t_current = std::move(saved_); }

}  // namespace gw::tracing
