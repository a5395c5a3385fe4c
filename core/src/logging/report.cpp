// Run report: log filter and verbosity, section handles, stage timers, probes and the JSON form.
#include "logging/report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "logging/diag_log.h"
#include "base/text/json_text.h"
#include "base/text/utf8.h"
#include "frame/value_text.h"

namespace gw {

namespace {

// Collects what a run logs and measures, and turns it into one compact JSON text. A section lives
// in a state shared by all copies of its handle and guarded by that state's mutex, so writers on
// several threads append to the same logs, stages and stats. A stage timer feeds its handle when
// it is finished or goes out of scope. Once writing is over, the section is taken out of the
// handle and entered into the run report, which has no lock of its own and is emptied when
// serialised. The process-wide verbosity is consulted as entries are added, so changing it later
// neither removes nor restores entries.
constexpr std::string_view kTarget = "gridwell_core::logging::report";

// Relaxed loads and stores are enough because the value stands alone: no other data is published
// through it. At the initial 3, trace entries are dropped.
std::atomic<uint8_t> g_verbosity{3};

// Verbosity needed to keep an entry of the level.
uint8_t level_rank(LogLevel level) {
  // The enum's own numbers do not follow severity (Info is 0, Error is 2), so they can't be
  // compared with the verbosity directly. A new level needs a case here, otherwise it ranks with
  // Trace.
  switch (level) {
    case LogLevel::Error: return 0;
    case LogLevel::Warn: return 1;
    case LogLevel::Info: return 2;
    case LogLevel::Debug: return 3;
    case LogLevel::Trace: return 4;
  }
  return 4;
}

// Accepts one optional plus sign followed by decimal digits up to the end of the text. A minus
// sign, trailing characters, an empty text or a value beyond 64 bits gives nullopt; "+12" gives 12
// and "12kB" gives nothing.
std::optional<uint64_t> parse_unsigned(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// Skips leading blanks and returns a view up to the next blank, empty when there is nothing else.
// The view points into the caller's text, which must stay alive while it is used.
std::string_view first_token(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0;
  while (b < s.size() && ws(s[b])) ++b;
  size_t e = b;
  while (e < s.size() && !ws(s[e])) ++e;
  return s.substr(b, e - b);
}

void append_entries(std::string& out, const std::vector<LogEntry>& entries) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"level\":\"";
    out += log_level_name(e.level);
    out += "\",\"msg\":";
    append_json_string(out, e.msg);
    out += ",\"ts\":";
    append_report_number(out, e.ts);
    out.push_back('}');
  }
  out.push_back(']');
}

// Writes one section as an object with fixed member order. Carried sections are not written here;
// they become entries of their own in CoreReport::add_section.
void append_section(std::string& out, const SheetReport& s) {
  out += "{\"name\":";
  append_json_string(out, s.name);
  out += ",\"rows\":";
  out += std::to_string(s.rows);
  out += ",\"cols\":";
  out += std::to_string(s.cols);
  out += ",\"logs\":";
  append_entries(out, s.logs);
  out += ",\"stages\":[";
  for (size_t i = 0; i < s.stages.size(); ++i) {
    if (i) out.push_back(',');
    out += "{\"name\":";
    append_json_string(out, s.stages[i].name);
    out += ",\"duration_ms\":";
    append_report_number(out, s.stages[i].duration_ms);
    out.push_back('}');
  }
  out += "],\"stats\":{";
  // Sorted so that equal reports give equal texts.
  std::vector<const std::pair<const std::string, double>*> stats;
  // Pointers are sorted instead of the entries, which avoids copying the names. They stay valid
  // because the map isn't changed before the loop below has used them.
  stats.reserve(s.stats.size());
  for (const auto& kv : s.stats) stats.push_back(&kv);
  std::sort(stats.begin(), stats.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (size_t i = 0; i < stats.size(); ++i) {
    if (i) out.push_back(',');
    append_json_string(out, stats[i]->first);
    out.push_back(':');
    append_report_number(out, stats[i]->second);
  }
  out += "},\"payload\":";
  if (s.payload) {
    // The report style makes floats inside the payload look like those in the stats and timings.
    append_json_value(out, *s.payload, report_json_style());
  } else {
    out += "null";
  }
  out.push_back('}');
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "TRACE";
}

// A text that matches no name gives nullopt, so the caller decides on the fallback. Surrounding
// blanks are not removed: " info" does not match.
std::optional<LogLevel> parse_log_level(std::string_view text) {
  const std::string t = lower_unicode(text, /*special_casing=*/true);
  if (t == "info") return LogLevel::Info;
  if (t == "warn" || t == "warning") return LogLevel::Warn;
  if (t == "error") return LogLevel::Error;
  if (t == "debug") return LogLevel::Debug;
  if (t == "trace") return LogLevel::Trace;
  return std::nullopt;
}

uint8_t report_verbosity() { return g_verbosity.load(std::memory_order_relaxed); }
void set_report_verbosity(uint8_t v) { g_verbosity.store(v, std::memory_order_relaxed); }
bool log_level_enabled(LogLevel level) { return report_verbosity() >= level_rank(level); }

double unix_time_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  // Whole seconds and the remainder are converted separately, so the nanosecond count stays below
  // 1e9 and converts to double exactly.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

std::optional<uint64_t> resident_memory_bytes(const char* status_path, const char* statm_path) {
  // VmRSS is given in kibibytes: "VmRSS:   2048 kB" yields the token "2048" and 2097152 bytes. If
  // the line is absent or its number doesn't parse, the loop runs to the end of the file and the
  // statm path is tried.
  if (std::ifstream status(status_path); status) {
    std::string line;
    while (std::getline(status, line)) {
      constexpr std::string_view kPrefix = "VmRSS:";
      if (line.rfind(kPrefix, 0) != 0) continue;
      if (auto kib = parse_unsigned(first_token(std::string_view(line).substr(kPrefix.size())))) {
        return *kib * 1024;
      }
    }
  }
  std::ifstream statm(statm_path);
  if (!statm) return std::nullopt;
  std::stringstream ss;
  ss << statm.rdbuf();
  std::string text = ss.str();
  std::istringstream fields(text);
  std::string first, second;
  // A readable file with fewer than two fields reports 0 rather than nullopt, so record_memory
  // still adds a statistic in that case. Only a file that can't be opened gives nullopt.
  if (!(fields >> first >> second)) return 0;
  const auto pages = parse_unsigned(second);
  return pages ? *pages * 4096 : 0;
}

// 1500 rows in 400 ms give 1500 / 0.4 = 3750. With a duration of zero the division yields infinity
// for a positive row count, which saturates, and NaN for zero rows, which gives 0.
uint64_t rows_per_second(uint64_t rows, double duration_ms) {
  const double rps = static_cast<double>(rows) / (duration_ms / 1000.0);
  if (!(rps > 0)) return 0;  // negative, zero and NaN
  // The constant is 2^64, the first double that no longer fits. Converting it or anything larger
  // to uint64_t would be undefined, so the check must come before the cast.
  if (rps >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(rps);
}

std::string throughput_key(std::string_view name) {
  std::string key = lower_unicode(name, /*special_casing=*/true);
  std::replace(key.begin(), key.end(), ' ', '_');
  key += "_rows_sec";
  return key;
}

// ---- SheetReport ----

SheetReport SheetReport::merge(SheetReport first, SheetReport second) {
  // The order of arguments matters: first's entries stay ahead of second's, and first's name is
  // kept.
  first.logs.insert(first.logs.end(), std::make_move_iterator(second.logs.begin()),
                    std::make_move_iterator(second.logs.end()));
  first.stages.insert(first.stages.end(), std::make_move_iterator(second.stages.begin()),
                      std::make_move_iterator(second.stages.end()));
  // For a statistic present in both, second's value wins.
  for (auto& [k, v] : second.stats) first.stats[k] = v;
  if (second.payload) first.payload = std::move(second.payload);
  first.carried.insert(first.carried.end(), std::make_move_iterator(second.carried.begin()),
                       std::make_move_iterator(second.carried.end()));
  // Rows and columns move as a pair, so the result is a shape that one of the two really had. With
  // 10x3 and 20x2 it is 20x2; on equal row counts first's shape stays.
  if (first.rows < second.rows) {
    first.rows = second.rows;
    first.cols = second.cols;
  }
  return first;
}

// ---- ReportHandle ----

ReportHandle::ReportHandle(std::string name) : state_(std::make_shared<State>()) {
  state_->report.name = std::move(name);
}

// The child has its own state and mutex and is not linked to the parent. Its section reaches the
// run report only if someone takes it and adds or carries it.
ReportHandle ReportHandle::child_report(std::string_view suffix) const {
  std::string name = section_name();
  name += '_';
  name += suffix;
  return ReportHandle(std::move(name));
}

ReportHandle ReportHandle::task_report(size_t n) const { return child_report(fmt::format("task_{}", n)); }

std::string ReportHandle::section_name() const {
  std::lock_guard lock(state_->mu);
  return state_->report.name;
}

// The level is tested before the lock, so a dropped entry costs no contention. The time is read
// while the lock is held, so timestamps are taken in the order in which entries are appended.
void ReportHandle::log(LogLevel level, std::string text) const {
  if (!log_level_enabled(level)) return;
  std::lock_guard lock(state_->mu);
  state_->report.logs.push_back(LogEntry{level, std::move(text), unix_time_now()});
}

void ReportHandle::log_str(LogLevel level, std::string_view text) const {
  if (!log_level_enabled(level)) return;
  std::lock_guard lock(state_->mu);
  state_->report.logs.push_back(LogEntry{level, std::string(text), unix_time_now()});
}

// A repeated name overwrites the earlier value, whereas stages and logs accumulate.
void ReportHandle::add_stat(std::string_view name, double value) const {
  std::lock_guard lock(state_->mu);
  state_->report.stats[std::string(name)] = value;
}

void ReportHandle::set_shape(uint64_t rows, uint64_t cols) const {
  std::lock_guard lock(state_->mu);
  state_->report.rows = rows;
  state_->report.cols = cols;
}

void ReportHandle::carry(SheetReport section) const {
  std::lock_guard lock(state_->mu);
  state_->report.carried.push_back(std::move(section));
}

void ReportHandle::set_payload(nlohmann::ordered_json value) const {
  std::lock_guard lock(state_->mu);
  state_->report.payload = std::move(value);
}

void ReportHandle::add_stage(std::string_view name, double duration_ms) const {
  std::lock_guard lock(state_->mu);
  state_->report.stages.push_back(StageMetric{std::string(name), duration_ms});
}

// Does nothing when memory can't be read. The lock isn't held here, since add_stat and log each
// take it themselves.
void ReportHandle::record_memory(std::string_view label) const {
  const auto bytes = resident_memory_bytes();
  if (!bytes) return;
  const double mb = static_cast<double>(*bytes) / 1024.0 / 1024.0;
  add_stat(fmt::format("{}_memory_mb", label), mb);
  if (log_level_enabled(LogLevel::Debug)) log(LogLevel::Debug, fmt::format("[MEM] {} memory: {:.2f} MB", label, mb));
}

void ReportHandle::log_throughput(std::string_view name, double duration_ms) const {
  // The row count is copied in an inner scope so that the lock is released before add_stat and
  // log. The mutex is not recursive, and calling them while holding it would block this thread on
  // itself.
  uint64_t rows = 0;
  {
    std::lock_guard lock(state_->mu);
    rows = state_->report.rows;
  }
  // Needs an earlier set_shape with a nonzero row count; without it neither the statistic nor the
  // log line appears. The negated comparison also rejects a NaN duration.
  if (rows == 0 || !(duration_ms > 0)) return;
  // For a section of 5000 rows and a stage named "Load" of 250 ms this is 20000, stored as
  // "load_rows_sec".
  const uint64_t rps = rows_per_second(rows, duration_ms);
  add_stat(throughput_key(name), static_cast<double>(rps));
  if (log_level_enabled(LogLevel::Info)) {
    log(LogLevel::Info, fmt::format("Performance [{}]: {} rows/sec (processed {} rows in {:.2f} ms)", name, rps,
                                    rows, duration_ms));
  }
}

// Uses the most recently appended stage, whatever its name; `name` only labels the result. Without
// stages nothing is recorded.
void ReportHandle::log_last_stage_throughput(std::string_view name) const {
  std::optional<double> last;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->report.stages.empty()) last = state_->report.stages.back().duration_ms;
  }
  if (last) log_throughput(name, *last);
}

SheetReport ReportHandle::take_report() && {
  // Leaves this handle without a state, so it must not be used afterwards. The local pointer keeps
  // the state alive until the function returns.
  std::shared_ptr<State> state = std::move(state_);
  const long refs = state.use_count();
  if (refs == 1) return std::move(state->report);
  diag::warn(kTarget, "{} references to report, forcing clone", refs);
  // Other handles may still be writing, so the copy is made under the lock. What they add later
  // doesn't reach the returned section.
  std::lock_guard lock(state->mu);
  return state->report;
}

SheetReport ReportHandle::snapshot() const {
  std::lock_guard lock(state_->mu);
  return state_->report;
}

// ---- StageTimer ----

StageTimer::StageTimer(const ReportHandle& handle, std::string name)
    : handle_(handle), name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}

// The timer holds its handle by reference, so that handle must outlive it. Any of the finish
// methods sets finished_, which prevents a second record here.
StageTimer::~StageTimer() {
  if (!finished_) handle_.add_stage(name_, elapsed_ms());
}

double StageTimer::elapsed_ms() const {
  const auto d = std::chrono::steady_clock::now() - start_;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<double>(secs.count()) * 1000.0 + static_cast<double>(nanos.count()) / 1e6;
}

void StageTimer::finish() {
  if (finished_) return;
  handle_.add_stage(name_, elapsed_ms());
  finished_ = true;
}

// Records a throughput statistic and possibly a log line, but no stage, and setting finished_
// keeps the destructor from adding one. The row count comes from the caller, not from the
// section's shape.
void StageTimer::finish_with_rows(uint64_t rows, const ReportHandle& handle) {
  const double elapsed = elapsed_ms();
  const uint64_t rps = rows_per_second(rows, elapsed);
  handle.add_stat(throughput_key(name_), static_cast<double>(rps));
  if (log_level_enabled(LogLevel::Info)) {
    handle.log(LogLevel::Info, fmt::format("[PERF] {}: {} rows in {:.2f} ms ({}/sec)", name_, rows, elapsed, rps));
  }
  finished_ = true;
}

// Takes the row count from the shape of the given handle's section, so set_shape must have been
// called on it. The timer counts as finished even if log_throughput records nothing.
void StageTimer::finish_with_throughput(const ReportHandle& handle) {
  handle.log_throughput(name_, elapsed_ms());
  finished_ = true;
}

// ---- CoreReport ----

CoreReport::CoreReport() : start_time_(unix_time_now()) {}

// Unlike add_global this skips the verbosity test, which an error would pass anyway because its
// rank is 0.
void CoreReport::add_error(std::string_view text) {
  global_logs_.push_back(LogEntry{LogLevel::Error, std::string(text), unix_time_now()});
}

void CoreReport::add_info() {
  if (report_verbosity() >= 2) {
    global_logs_.push_back(LogEntry{LogLevel::Info, "Processing completed", unix_time_now()});
  }
}

void CoreReport::add_global(LogLevel level, std::string_view text) {
  if (!log_level_enabled(level)) return;
  global_logs_.push_back(LogEntry{level, std::string(text), unix_time_now()});
}

void CoreReport::add_section(SheetReport section) {
  // Carried sections are entered depth first and the enclosing one last, so on equal names the
  // enclosing section replaces a carried one.
  std::vector<SheetReport> carried = std::move(section.carried);
  section.carried.clear();
  for (SheetReport& c : carried) add_section(std::move(c));
  // The key needs its own copy because the section, including its name, is moved in the same call.
  std::string key = section.name;
  sheets_.insert_or_assign(std::move(key), std::move(section));
}

// Sections come out in name order because they are kept in an ordered map. The logs and sections
// are cleared at the end, so a second call would give an empty report.
std::string CoreReport::to_json() && {
  end_time_ = unix_time_now();
  std::string out;
  out.reserve(256 + 128 * global_logs_.size());
  out += "{\"start_time\":";
  append_report_number(out, start_time_);
  out += ",\"end_time\":";
  append_report_number(out, end_time_);
  out += ",\"global_logs\":";
  append_entries(out, global_logs_);
  out += ",\"sheets\":{";
  bool first = true;
  for (const auto& [key, section] : sheets_) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, key);
    out.push_back(':');
    append_section(out, section);
  }
  out += "}}";
  global_logs_.clear();
  sheets_.clear();
  return out;
}

void append_report_number(std::string& out, double v) {
  // JSON has no spelling for NaN or infinity, so null keeps the text parseable.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shared shortest form with ".0" on whole values is exactly the report's number form.
  append_double_shortest(out, v, /*keep_point_zero=*/true);
}

JsonStyle report_json_style() {
  JsonStyle style;
  style.append_float = append_report_number;
  return style;
}

}  // namespace gw
