// core_execute: input checks, configuration parsing, the orchestrator run and the status members of
// the final report; the verbosity and diagnostics settings steps; the error counting walk.
#include "ffi/driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include <fmt/format.h>

#include "logging/diag_log.h"
#include "base/text/json_text.h"
#include "settings/core_options.h"
#include "settings/core_settings.h"
#include "util/run_context.h"

namespace gw {

namespace {

// Takes a conversion from its raw strings to one JSON answer. execute refreshes the diagnostics
// values, checks the input file and the configuration, and returns a refusal when a check fails.
// After that it builds the orchestrator and the run context, runs the job and passes the result to
// complete_report, which adds the status members by walking the finished report. core_execute
// wraps all this and turns an escaping exception into a refusal. The diagnostics flag is a
// process-wide atomic, while its level text is guarded by a shared mutex.
constexpr std::string_view kTarget = "gridwell_core::ffi";
constexpr std::string_view kPanicMessage = "Panic occurred during execution";
// Deeper configurations are refused before parsing: the walks over JSON values recurse.
constexpr int kMaxJsonDepth = 128;

std::atomic<void (*)()> g_run_hook{nullptr};
std::atomic<bool> g_diag_enabled{false};
std::shared_mutex g_diag_mu;
// The string is built on first use, so it is ready even for a caller running during static
// initialisation. It hands out a bare reference: callers must hold g_diag_mu while they use it.
std::string& diag_level_text() {
  static std::string level = "normal";
  return level;
}

// The run's limits: a work budget of a multiple of the input's size, kept between a floor and a
// ceiling (a tiny file may still need some room; no file may take the process's memory), and a
// bound on the bytes of all output files together.
RunLimits run_limits_for(uint64_t input_bytes) {
  const LimitsSettings l = settings::core_settings()->limits;
  constexpr uint64_t kMiB = 1024 * 1024;
  const uint64_t multiple = l.work_budget_input_multiple;
  const uint64_t floor = l.work_budget_min_mb * kMiB;
  const uint64_t ceiling = l.work_budget_max_mb * kMiB;
  // The division tests for overflow before multiplying, and a product that would not fit becomes
  // UINT64_MAX, which the ceiling then cuts down. A multiple of 0 is replaced by 1 in the divisor
  // alone; the product is then 0 and the floor applies.
  const uint64_t scaled = input_bytes > UINT64_MAX / std::max<uint64_t>(multiple, 1) ? UINT64_MAX : input_bytes * multiple;
  RunLimits limits;
  // With a multiple of 10, a floor of 64 MiB and a ceiling of 1024 MiB, a 1 MiB input gets 64 MiB,
  // a 20 MiB input 200 MiB and a 500 MiB input 1024 MiB. If the ceiling is set below the floor,
  // the floor wins.
  limits.work_bytes = std::min(std::max(scaled, floor), std::max(ceiling, floor));
  limits.output_bytes = l.max_output_mb * kMiB;
  return limits;
}

CoreOutcome refusal(std::string_view msg) { return CoreOutcome{CoreOutcome::Kind::Refusal, error_answer(msg)}; }

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest names line and column.
std::string json_error_text(const std::exception& e) {
  std::string_view w = e.what();
  if (!w.empty() && w.front() == '[') {
    const size_t close = w.find("] ");
    if (close != std::string_view::npos) w.remove_prefix(close + 2);
  }
  return std::string(w);
}

// Entries that are not objects or have no string level are passed over, so an oddly shaped log
// cannot throw here.
void examine_entries(const nlohmann::ordered_json& entries, ReportErrors& out) {
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    const auto level = e.find("level");
    if (level == e.end() || !level->is_string()) continue;
    const auto& text = level->get_ref<const std::string&>();
    // The length test makes the fixed five-step loop below stay inside the text. The comparison
    // ignores ASCII case: "Error" and "ERROR" both count, "errors" does not.
    if (text.size() != 5) continue;
    bool is_error = true;
    for (size_t i = 0; i < 5; ++i) {
      const char c = text[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != "error"[i]) is_error = false;
    }
    if (!is_error) continue;
    ++out.count;
    // An error entry without a string msg is still counted but leaves first_message unset, so a
    // later error entry can supply it.
    if (!out.first_message) {
      const auto msg = e.find("msg");
      if (msg != e.end() && msg->is_string()) out.first_message = msg->get<std::string>();
    }
  }
}

void walk_report(const nlohmann::ordered_json& v, ReportErrors& out) {
  if (v.is_array()) {
    for (const auto& e : v) walk_report(e, out);
  } else if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      // A member with one of these names is not descended into, even when it is not an array, so
      // text nested inside log entries is not counted as further errors.
      if (key == "global_logs" || key == "logs") {
        if (value.is_array()) examine_entries(value, out);
      } else {
        walk_report(value, out);
      }
    }
  }
}

std::string normalise_path(std::string p) {
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

CoreOutcome execute(const ConvertOptions& options, std::string input_path, std::string output_path,
                    WriterPool* pool) {
  CoreReport report;
  apply_diagnostics_settings();
  const std::string input = normalise_path(std::move(input_path));
  const std::string output = normalise_path(std::move(output_path));
  diag::trace(kTarget, "[DEBUG] Processing file: {}", input);

  // stat stops at the first NUL, so a path with one inside would be tested as its shorter front
  // part. Such a path is refused before stat sees it.
  const bool has_nul = input.find('\0') != std::string::npos;
  struct stat st {};
  if (has_nul || ::stat(input.c_str(), &st) != 0) return refusal(fmt::format("File not found: {}", input));
  if (::stat(input.c_str(), &st) != 0) return refusal(fmt::format("Cannot read file metadata: {}", os_error_text(errno)));
  if (st.st_size == 0) return refusal(fmt::format("File is empty: {}", input));

  if (auto deep = json_depth_excess(options.config, kMaxJsonDepth)) {
    return refusal(fmt::format("JSON error: parse error at line {}, column {}: nesting depth exceeds {}", deep->line,
                               deep->column, kMaxJsonDepth));
  }
  nlohmann::ordered_json parsed;
  try {
    parsed = nlohmann::ordered_json::parse(options.config);
  } catch (const nlohmann::ordered_json::parse_error& e) {
    return refusal("JSON error: " + json_error_text(e));
  }
  // The text "null" parses without an error, so it needs its own refusal.
  if (parsed.is_null()) return refusal("Config is null");

  Orchestrator orchestrator = orchestrator_for_config(parsed);
  orchestrator.configure_staging(options.zip_mode, options.staging_dir);
  const std::string output_dir = output_dir_for(output);

  // The run's own context, current on this thread and taken over by every thread the run starts: its
  // limits, its stop flag and the executor its parallel work runs on.
  auto context = std::make_shared<RunContext>(run_limits_for(static_cast<uint64_t>(st.st_size)), options.cancel,
                                              options.executor ? options.executor : default_executor());
  RunScope run(context);
  if (auto hook = g_run_hook.load(std::memory_order_acquire)) hook();
  Status result;
  try {
    context->check_cancelled();
    // A caller's writer pool selects process_file; without one the orchestrator's run is used.
    // Both fill the same report, which is completed below even when the result is a failure.
    result = pool != nullptr ? orchestrator.process_file(input, output_dir, report, pool)
                             : orchestrator.run(input, output_dir, report);
    // A stage may have turned the stop into a failure of its own (or a sheet's) text: a stopped run
    // ends with the stop's text, whatever it finished before.
    context->check_cancelled();
  } catch (const RunLimitExceeded& e) {
    // A run limit becomes a failed result, so what the report gathered so far is kept. Other
    // exceptions leave execute, and core_execute then answers with a refusal that has no report.
    result = Error(e.what());
  }
  return complete_report(std::move(report), result);
}

}  // namespace

// The closing log entry is added before serialising, so it is part of the text that is parsed back
// and counted. A failed run gets its own message as msg and skips the count; a run that returned
// ok can still end as "error" when its logs hold error entries.
CoreOutcome complete_report(CoreReport report, const Status& result) {
  if (result.ok()) {
    report.add_info();
  } else {
    report.add_error("Processing failed: " + result.error().message());
  }

  // This consumes the report, so nothing may be added to it afterwards; the status members go into
  // the parsed value instead.
  const std::string text = std::move(report).to_json();
  nlohmann::ordered_json value;
  try {
    value = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::ordered_json::parse_error& e) {
    return refusal("Report error: " + json_error_text(e));
  }
  if (value.is_object()) {
    if (!result.ok()) {
      value["status"] = "error";
      value["msg"] = result.error().message();
    } else {
      const ReportErrors errors = count_report_errors(value);
      if (errors.count > 0) {
        value["status"] = "error";
        value["errors_count"] = errors.count;
        if (errors.first_message) value["first_error"] = *errors.first_message;
      } else {
        value["status"] = "success";
      }
    }
  }
  return CoreOutcome{CoreOutcome::Kind::Report, compact_json(value, report_json_style())};
}

void set_run_hook_for_testing(void (*hook)()) { g_run_hook.store(hook, std::memory_order_release); }

Orchestrator orchestrator_for_config(const nlohmann::ordered_json& config) {
  // A configuration that is not an object yields end(), the same as a missing member, and both
  // reach the plugin parser as a null pointer. The pointer otherwise refers into config, which
  // must outlive the call.
  const auto member = config.is_object() ? config.find("plugins") : config.end();
  return Orchestrator::create(std::make_shared<const JobOptions>(parse_job_options(&config)),
                              plugins::parse_plugins_config(member != config.end() ? &*member : nullptr));
}

ConvertOptions ConvertOptions::make(std::string config) {
  ConvertOptions o;
  o.config = std::move(config);
  return o;
}

// Callable on a temporary or a moved object, since it moves the whole options value out. An absent
// or empty staging text keeps the directory already set.
ConvertOptions ConvertOptions::set_storage(ZipResultMode mode, std::optional<std::string_view> staging) && {
  zip_mode = mode;
  if (staging && !staging->empty()) staging_dir = std::string(*staging);
  return std::move(*this);
}

std::string error_answer(std::string_view msg) {
  std::string out = "{ \"status\": \"error\", \"msg\": ";
  // The literals around this call hold no quotes for the message, so append_json_string has to
  // write them along with the escaping.
  append_json_string(out, msg);
  out += " }";
  return out;
}

LogLevel current_log_level() {
  switch (report_verbosity()) {
    case 0: return LogLevel::Error;
    case 1: return LogLevel::Warn;
    case 2: return LogLevel::Info;
    case 3: return LogLevel::Debug;
    default: return LogLevel::Trace;
  }
}

void set_log_level(LogLevel level) {
  switch (level) {
    case LogLevel::Error: set_report_verbosity(0); return;
    case LogLevel::Warn: set_report_verbosity(1); return;
    case LogLevel::Info: set_report_verbosity(2); return;
    case LogLevel::Debug: set_report_verbosity(3); return;
    case LogLevel::Trace: set_report_verbosity(4); return;
  }
}

void apply_log_level_setting() {
  const std::string text = settings::core_settings()->logging.level;
  const auto level = parse_log_level(text);
  if (!level) return;
  set_log_level(*level);
  if (*level == LogLevel::Debug || *level == LogLevel::Trace) {
    diag::info(kTarget, "[LOG] Sheet log level set to {}", text);
  }
}

void apply_diagnostics_settings() {
  const auto cfg = settings::core_settings();
  const bool enabled = cfg->logging.diagnostics_enabled;
  std::string level = cfg->logging.diagnostics_level;
  g_diag_enabled.store(enabled, std::memory_order_relaxed);
  // Logged before the level is moved from below, and before the lock is taken, so readers of the
  // level do not wait for the log write.
  if (enabled) diag::info(kTarget, "[DIAG] Диагностика включена, уровень: {}", level);
  std::unique_lock lock(g_diag_mu);
  diag_level_text() = std::move(level);
}

bool diagnostics_enabled() { return g_diag_enabled.load(std::memory_order_relaxed); }

std::string diagnostics_level() {
  // The copy is made while the shared lock is held; returning the reference would let a concurrent
  // settings update change the text under the reader.
  std::shared_lock lock(g_diag_mu);
  return diag_level_text();
}

ReportErrors count_report_errors(const nlohmann::ordered_json& report) {
  ReportErrors out;
  walk_report(report, out);
  return out;
}

// Trailing slashes are ignored when judging the name: "/out/a.json/" gives "/out". A path without
// an extension comes back untouched, so "/out/" keeps its slash.
std::string output_dir_for(std::string_view output_path) {
  std::string_view trimmed = output_path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const size_t slash = trimmed.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A dot at the front is no extension, so ".cache" and "." count as directories. ".." needs its
  // own test because its last dot is at index 1.
  const bool has_extension = name != ".." && dot != std::string_view::npos && dot > 0;
  if (!has_extension) return std::string(output_path);
  if (slash == std::string_view::npos) return std::string();  // a bare file name: the working directory
  std::string_view parent = trimmed.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // For "/a.json" the slash is at index 0 and the parent comes out empty, which would otherwise
  // read as the working directory.
  if (parent.empty()) return "/";
  return std::string(parent);
}

CoreOutcome core_execute(const ConvertOptions& options, std::string input_path, std::string output_path,
                         WriterPool* pool) {
  try {
    return execute(options, std::move(input_path), std::move(output_path), pool);
  } catch (...) {
  }
  // Building the refusal allocates and may throw as well, hence the second try. The last answer
  // holds an empty string, which needs no allocation; run_conversion replaces an empty text with
  // its fixed error answer.
  try {
    return refusal(kPanicMessage);
  } catch (...) {
    return CoreOutcome{CoreOutcome::Kind::Refusal, std::string()};  // no memory left even for the answer
  }
}

CoreOutcome core_execute_without_pool(const ConvertOptions& options, std::string input_path,
                                      std::string output_path) {
  return core_execute(options, std::move(input_path), std::move(output_path), nullptr);
}

}  // namespace gw
