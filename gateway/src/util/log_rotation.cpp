// Log-file rotation.
#include "util/log_rotation.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

namespace gw::log {

namespace fs = std::filesystem;

namespace {

// Base name without the extension, and the extension with its dot.
std::pair<std::string, std::string> split_name(const fs::path& p) {
  // The extension is cut off the end by length, so "server.log" gives "server" and ".log", and
  // only the last dot counts.
  std::string file = p.filename().string();
  std::string ext = p.extension().string();
  return {file.substr(0, file.size() - ext.size()), ext};
}

// "YYYY-MM-DDTHH-MM-SS.mmm"
bool is_stamp(std::string_view s) {
  // In the shape a 'd' stands for one digit and every other character must match itself. Only the
  // form is tested, so a month of 99 passes.
  static const std::string_view shape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace

std::string rotated_log_name(const std::string& path, std::chrono::system_clock::time_point when) {
  fs::path p(path);
  auto [base, ext] = split_name(p);
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  return (p.parent_path() / fmt::format("{}-{}.{:03}{}", base, stamp, ms, ext)).string();
}

std::vector<std::string> log_backups(const std::string& path) {
  fs::path p(path);
  auto [base, ext] = split_name(p);
  // A bare file name has an empty parent, which cannot be listed, so "." is walked instead. The
  // results are still joined to the original parent and keep the form of `path`.
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  std::vector<std::string> out;
  std::error_code ec;
  // The error-code overloads keep a missing or unreadable directory from throwing; the walk then
  // ends with what it has found.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // This length test must come first: it keeps the subtractions below from wrapping. For
    // "server-2025-01-31T14-05-09.123.log", 34 - 6 - 1 - 4 leaves the 23 characters of the stamp.
    if (name.size() <= base.size() + 1 + ext.size() || name.compare(0, base.size() + 1, base + "-") != 0) continue;
    if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
    std::string_view stamp(name.data() + base.size() + 1, name.size() - base.size() - 1 - ext.size());
    if (is_stamp(stamp)) out.push_back((p.parent_path() / name).string());
  }
  std::sort(out.begin(), out.end());  // the stamp sorts by time
  return out;
}

Status rotate_log_file(const std::string& path, int64_t max_backups, std::chrono::system_clock::time_point when) {
  std::error_code ec;
  std::string target = rotated_log_name(path, when);
  // Two rotations within one millisecond must not overwrite each other.
  while (fs::exists(target, ec)) {
    // The time itself moves, so a stamp ending in 09.999 rolls over to 10.000.
    when += std::chrono::milliseconds(1);
    target = rotated_log_name(path, when);
  }
  fs::rename(path, target, ec);
  // Returning here leaves the old backups alone when the log file could not be moved.
  if (ec) return make_error("rename " + path + ": " + ec.message());
  if (max_backups > 0) {
    auto backups = log_backups(path);
    // The file just renamed counts as a backup. With 7 backups and a maximum of 5, indexes 0 and 1
    // go, the oldest two. Adding on the left avoids an unsigned wrap when there are fewer backups
    // than the maximum. A failed removal does not fail the rotation.
    for (size_t i = 0; i + static_cast<size_t>(max_backups) < backups.size(); ++i) fs::remove(backups[i], ec);
  }
  return {};
}

}  // namespace gw::log
