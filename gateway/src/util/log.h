// Process-wide gateway logger. Lines start with the local date and time to the second
// ("2024/05/01 12:00:00 text"). Until setup_logger() runs they go to standard error; afterwards to
// standard output and, when a log file is configured, to a size-rotated file. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace gw::log {

// Writes one line with the date prefix.
void line(std::string_view text);
// Writes one line exactly as given (the request-log line carries its own date).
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

// Test hook: capture every line into a string instead of the sinks (empty to stop capturing).
void capture_for_tests(bool on);
std::string captured();

}  // namespace gw::log
