// The run report: named sections (one per pipeline stage or sheet) with log entries, stage timings,
// statistics, a shape and an optional JSON payload, plus the run's global log list. Components write
// into a section through a ReportHandle from any thread; the section's owner takes it out of the handle
// and enters it into the CoreReport, which the driver serialises once at the end of the run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/json_text.h"

namespace gw {

enum class LogLevel : uint8_t { Info = 0, Warn = 1, Error = 2, Debug = 3, Trace = 4 };

std::string_view log_level_name(LogLevel level);  // "INFO", "WARN", ...
// Lower-cases (Unicode) without trimming and matches info/warn/warning/error/debug/trace.
std::optional<LogLevel> parse_log_level(std::string_view text);

// Process-wide report verbosity: 0 errors, 1 +warn, 2 +info, 3 +debug, 4 +trace. Initially 3.
uint8_t report_verbosity();
void set_report_verbosity(uint8_t v);
// True when an entry of that level is kept under the current verbosity.
bool log_level_enabled(LogLevel level);

// Seconds since the Unix epoch (0 before the epoch).
double unix_time_now();

struct LogEntry {
  LogLevel level;
  std::string msg;
  double ts;
};

struct StageMetric {
  std::string name;
  double duration_ms;
};

struct SheetReport {
  std::string name;
  uint64_t rows = 0;
  uint64_t cols = 0;
  std::vector<LogEntry> logs;
  std::vector<StageMetric> stages;
  std::unordered_map<std::string, double> stats;
  std::optional<nlohmann::ordered_json> payload;
  // Sections made on the way (a parallel step's per-sheet sections) that are entered into the run
  // report together with this one, each under its own name.
  std::vector<SheetReport> carried;

  // Appends second's logs, stages and carried sections, overrides stats and payload, takes rows/cols
  // when larger.
  static SheetReport merge(SheetReport first, SheetReport second);
};

// A shared handle to one section; copies refer to the same section. Thread-safe.
class ReportHandle {
 public:
  explicit ReportHandle(std::string name);

  ReportHandle child_report(std::string_view suffix) const;
  ReportHandle task_report(size_t n) const;
  std::string section_name() const;

  void log(LogLevel level, std::string text) const;
  void log_str(LogLevel level, std::string_view text) const;
  void log_error(std::string_view text) const { log_str(LogLevel::Error, text); }
  void info(std::string_view text) const { log_str(LogLevel::Info, text); }
  void warn(std::string_view text) const { log_str(LogLevel::Warn, text); }
  void debug(std::string_view text) const { log_str(LogLevel::Debug, text); }
  void trace(std::string_view text) const { log_str(LogLevel::Trace, text); }

  void add_stat(std::string_view name, double value) const;
  void set_shape(uint64_t rows, uint64_t cols) const;
  void set_payload(nlohmann::ordered_json value) const;
  void add_stage(std::string_view name, double duration_ms) const;
  void record_memory(std::string_view label) const;
  void log_throughput(std::string_view name, double duration_ms) const;
  void log_last_stage_throughput(std::string_view name) const;
  // Keeps `section` to be entered into the run report with this one (see SheetReport::carried).
  void carry(SheetReport section) const;

  // Moves the section out when this is the last handle; otherwise copies it (and logs a warning).
  SheetReport take_report() &&;

  // Reading helpers (copies under the lock) for tests and the pipeline.
  SheetReport snapshot() const;
  long use_count() const { return state_.use_count(); }

 private:
  struct State {
    std::mutex mu;
    SheetReport report;
  };
  explicit ReportHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Records one StageMetric on its handle at end of scope unless finished otherwise.
class StageTimer {
 public:
  StageTimer(const ReportHandle& handle, std::string name);
  ~StageTimer();
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

  double elapsed_ms() const;
  void finish();
  void finish_with_rows(uint64_t rows, const ReportHandle& handle);
  void finish_with_throughput(const ReportHandle& handle);

 private:
  const ReportHandle& handle_;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
  bool finished_ = false;
};

// The run report, owned by the driver's thread.
class CoreReport {
 public:
  CoreReport();
  void add_error(std::string_view text);
  void add_info();  // "Processing completed" when verbosity >= 2
  void add_global(LogLevel level, std::string_view text);
  // Enters the section and, before it, the sections it carries; a later section of the same name
  // replaces an earlier one.
  void add_section(SheetReport section);
  const std::vector<LogEntry>& global_logs() const { return global_logs_; }
  const std::map<std::string, SheetReport>& sheets() const { return sheets_; }
  // Compact JSON text of the report; sets end_time.
  std::string to_json() &&;

 private:
  double start_time_;
  double end_time_ = 0;
  std::vector<LogEntry> global_logs_;
  std::map<std::string, SheetReport> sheets_;
};

// Number form of report floats: shortest round-trip, ".0" on whole values, exponent outside
// [1e-5, 1e16), NaN/inf as null.
void append_report_number(std::string& out, double v);
// The report's JSON spelling: report strings and report number forms.
JsonStyle report_json_style();

// Probes shared by the section operations (exposed for tests).
// Resident memory of the process in bytes: VmRSS of `status_path`, else the second field of
// `statm_path` times 4096 (0 when that field is unusable); none when neither file can be read.
std::optional<uint64_t> resident_memory_bytes(const char* status_path = "/proc/self/status",
                                              const char* statm_path = "/proc/self/statm");
// rows / (duration_ms / 1000) truncated to u64, saturating (negative and NaN give 0).
uint64_t rows_per_second(uint64_t rows, double duration_ms);
// "{name lower-cased, blanks as '_'}_rows_sec": "Write Total" gives "write_total_rows_sec".
std::string throughput_key(std::string_view name);

}  // namespace gw
