// Registry storage and exposition.
#include "metrics/metrics.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace gw::metrics {

namespace {

// Keeps process-wide counters and renders them as Prometheus text. The update functions load
// g_registry and do nothing while it is null; init() creates the Registry, and expose() calls
// init() itself. Labelled counters sit in a map behind a shared mutex, plain figures are bare
// atomics. The rejection counters live in a map of their own, which neither init() nor
// reset_for_tests() touches.
constexpr size_t kBuckets = 20;  // 1024 * 2^k, k = 0..19

struct LabeledCounter {
  std::shared_mutex mu;
  std::map<std::string, std::unique_ptr<std::atomic<uint64_t>>> series;  // key: rendered labels

  // Tries the shared lock first, so threads bumping known series do not block each other. Another
  // thread may add the same series between the two locks, hence the second look-up and the null
  // test before creating the atomic.
  void inc(const std::string& labels) {
    {
      std::shared_lock lk(mu);
      auto it = series.find(labels);
      if (it != series.end()) {
        it->second->fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
    std::unique_lock lk(mu);
    auto& p = series[labels];
    if (!p) p = std::make_unique<std::atomic<uint64_t>>(0);
    p->fetch_add(1, std::memory_order_relaxed);
  }
};

struct Registry {
  std::atomic<int64_t> active{0};
  LabeledCounter jobs;
  LabeledCounter analyze;
  // Each slot counts its own range only; expose() sums them into cumulative buckets.
  std::array<std::atomic<uint64_t>, kBuckets + 1> buckets{};  // last: +Inf
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> sum{0};
  std::atomic<uint64_t> requests{0};  // not exposed: the start page's figure only
};

std::atomic<Registry*> g_registry{nullptr};
std::mutex g_init_mu;

// Escapes the three characters that would break a quoted label value in the text format.
std::string label_value(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

struct Rejections {
  std::shared_mutex mu;
  std::map<std::string, std::unique_ptr<std::atomic<int64_t>>> counters;
};
Rejections& rejections() {
  static Rejections* r = new Rejections();
  return *r;
}

}  // namespace

void init() {
  // The lock makes concurrent first calls create a single Registry.
  std::lock_guard lk(g_init_mu);
  if (!g_registry.load()) g_registry.store(new Registry());
}

void reset_for_tests() {
  std::lock_guard lk(g_init_mu);
  g_registry.store(nullptr);  // leaked on purpose: concurrent readers may still hold it
}

void inc_jobs(const std::string& status) {
  if (auto* r = g_registry.load()) r->jobs.inc("status=\"" + label_value(status) + "\"");
}

void inc_analyze(const std::string& kind, const std::string& status) {
  if (auto* r = g_registry.load()) {
    // The rendered text is the series key, so the label order must stay fixed or one series would
    // split in two.
    r->analyze.inc("kind=\"" + label_value(kind) + "\",status=\"" + label_value(status) + "\"");
  }
}

void observe_file_size(int64_t bytes) {
  auto* r = g_registry.load();
  if (!r) return;
  double v = static_cast<double>(bytes);
  // Stays at the +Inf slot unless a bound fits. Bounds are inclusive: 1024 bytes go to slot 0,
  // 1025 to slot 1, and sizes above 536870912 (1024 * 2^19) keep slot 20.
  size_t idx = kBuckets;
  for (size_t k = 0; k < kBuckets; ++k) {
    if (v <= static_cast<double>(1024ull << k)) {
      idx = k;
      break;
    }
  }
  r->buckets[idx].fetch_add(1, std::memory_order_relaxed);
  r->count.fetch_add(1, std::memory_order_relaxed);
  // A negative size adds 0, since the cast would turn it into a huge unsigned number.
  r->sum.fetch_add(static_cast<uint64_t>(bytes < 0 ? 0 : bytes), std::memory_order_relaxed);
}

void inc_requests() {
  if (auto* r = g_registry.load()) r->requests.fetch_add(1, std::memory_order_relaxed);
}

Figures figures() {
  Figures f;
  Registry* r = g_registry.load();
  if (!r) return f;
  f.active_jobs = r->active.load();
  f.total_requests = r->requests.load(std::memory_order_relaxed);
  // Holds off inc(), which may insert into the map during the walk.
  std::shared_lock lk(r->jobs.mu);
  for (const auto& [labels, v] : r->jobs.series) f.total_jobs += v->load();
  return f;
}

void inc_active() {
  if (auto* r = g_registry.load()) r->active.fetch_add(1);
}
void dec_active() {
  if (auto* r = g_registry.load()) r->active.fetch_sub(1);
}

std::string expose() {
  init();
  Registry* r = g_registry.load();
  std::string out;
  out += "# HELP converter_active_jobs Number of conversion jobs currently running\n";
  out += "# TYPE converter_active_jobs gauge\n";
  out += fmt::format("converter_active_jobs {}\n", r->active.load());

  auto labeled = [&out](const char* name, const char* help, LabeledCounter& c) {
    std::shared_lock lk(c.mu);
    // A family without series is left out entirely, header lines included.
    if (c.series.empty()) return;
    out += fmt::format("# HELP {} {}\n# TYPE {} counter\n", name, help, name);
    for (const auto& [labels, v] : c.series) out += fmt::format("{}{{{}}} {}\n", name, labels, v->load());
  };
  labeled("converter_analyze_total", "Total analyze/sample requests by kind and status", r->analyze);

  out += "# HELP converter_file_size_bytes Uploaded file size distribution\n";
  out += "# TYPE converter_file_size_bytes histogram\n";
  uint64_t cum = 0;
  for (size_t k = 0; k < kBuckets; ++k) {
    // Slots holding 2, 3 and 1 are written as 2, 5 and 6.
    cum += r->buckets[k].load();
    out += fmt::format("converter_file_size_bytes_bucket{{le=\"{}\"}} {}\n", 1024ull << k, cum);
  }
  cum += r->buckets[kBuckets].load();
  out += fmt::format("converter_file_size_bytes_bucket{{le=\"+Inf\"}} {}\n", cum);
  out += fmt::format("converter_file_size_bytes_sum {}\n", r->sum.load());
  out += fmt::format("converter_file_size_bytes_count {}\n", r->count.load());

  labeled("converter_jobs_total", "Total conversion jobs by mode and status", r->jobs);
  return out;
}

// The reference stays valid for the life of the process: entries are never erased and the map
// itself is never destroyed, so a caller may keep it.
std::atomic<int64_t>& rejection_counter(const std::string& reason) {
  Rejections& rj = rejections();
  {
    std::shared_lock lk(rj.mu);
    auto it = rj.counters.find(reason);
    if (it != rj.counters.end()) return *it->second;
  }
  std::unique_lock lk(rj.mu);
  auto& p = rj.counters[reason];
  if (!p) p = std::make_unique<std::atomic<int64_t>>(0);
  return *p;
}

}  // namespace gw::metrics
