// Process-wide gateway logger. Lines start with the local date and time to the second
// ("2024/05/01 12:00:00 text"). Until setup_logger() runs they go to standard error; afterwards to
// standard output and, when a log file is configured, to a size-rotated file. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace gw::log {

// Longest line written; a longer text keeps its first bytes (whole characters) followed by
// "… [обрезано: всего N байт]", so no client-supplied text can blow up the log.
inline constexpr size_t kMaxLineBytes = 16384;
// The text bounded as every line is.
std::string capped_line(std::string_view text);

// Writes one line with the date prefix.
void line(std::string_view text);
// Writes one line exactly as given (the request-log line carries its own date), bounded alike.
void raw(std::string_view text);
// Writes one line with the date prefix to the console only, after the lines handed in before:
// for a secret shown once to the operator, which no log file may keep.
void console_only(std::string_view text);

template <typename... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// Switches the sinks to standard output plus an optional rotating file. An empty path means
// standard output only. max_size_mb below 1 means 100; max_backups below 1 keeps every backup.
void setup(const std::string& file_path, int64_t max_size_mb, int64_t max_backups);

// Returns once every line handed in so far is written (a line may otherwise still be on its way
// with another caller's write when the process ends).
void flush();

// Test hook: capture every line into a string instead of the sinks (empty to stop capturing).
void capture_for_tests(bool on);
std::string captured();

}  // namespace gw::log
