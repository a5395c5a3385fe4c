// The process diagnostic log: events with a level, a target (module path under "gridwell_core") and a
// message, independent of the run report. Until a host installs a collector (init_logging) every event
// is dropped before its text is formatted. Thread-safe; the collector serialises writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace gw::diag {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// Directives "target=level" or a bare level, comma-separated. The most specific matching target wins
// (a target matches itself and its "::" sub-modules); otherwise the bare level, otherwise off.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view directives);
  bool enabled(Level level, std::string_view target) const;

 private:
  Level default_level_ = Level::Off;
  std::vector<std::pair<std::string, Level>> targets_;
};

// The filter used when the environment variable GW_LOG is unset or does not parse.
inline constexpr std::string_view kDefaultDirectives = "info,gridwell_core=debug";
inline constexpr const char* kFilterEnvVar = "GW_LOG";

// True when an installed collector would show the event (false while none is installed).
bool enabled(Level level, std::string_view target);
// Writes an already formatted event (no-op when filtered out).
void emit(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  emit(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Trace, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Error, target, f, std::forward<Args>(args)...);
}

// Sets up the console output (standard error; ANSI colours unless NO_COLOR is set to a non-empty text)
// and, when `to_file`, appends to `log_file` (creating its directory). Call once, before the first
// conversion. Errors: "Не удалось создать директорию логов: {}" / "Не удалось открыть лог-файл: {}".
Status init_logging(const std::string& log_file, bool to_file);

// Building blocks of init_logging, also used by tests.
bool console_colors_wanted();  // reads NO_COLOR
std::shared_ptr<spdlog::sinks::sink> make_console_sink(std::FILE* target, bool colors);
// Installs a collector writing to `sinks` with `filter`, replacing any earlier one. Never fails.
void install_collector(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks, Filter filter);
// Drops every event again (tests).
void uninstall_collector();

// Reports every abnormal termination (std::terminate, e.g. an exception escaping a thread) as the ERROR
// event "🔥 PANIC (FILES-09): {} | поток: {} | место: {}", then runs the previous handler. Idempotent.
void install_panic_hook();
// Text of a failure payload: the what() of a std::exception, a thrown std::string or C string, else
// "<паника без строкового сообщения>".
std::string panic_message(const std::exception_ptr& payload);

// Names the calling thread for diagnostic lines (also the OS thread name, cut to 15 bytes).
void set_thread_name(std::string_view name);
// The name given to set_thread_name, "main" on the process's first thread, else "<безымянный>".
std::string current_thread_name();

}  // namespace gw::diag
