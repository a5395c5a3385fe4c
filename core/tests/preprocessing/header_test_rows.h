// Test helpers for header detection: sheets written as tables of short tokens (text, kNum for a number,
// kDate for a date-time, kBool for another filled cell such as a boolean, "" for an empty cell), and log look-ups.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logging/report.h"
#include "preprocessing/header_common.h"
#include "settings/core_settings.h"

namespace gw::test {

using Cells = std::vector<std::vector<std::string>>;

inline const std::string kNum = "\x01N";
inline const std::string kDate = "\x01" "D";
inline const std::string kBool = "\x01" "B";

// Owns the texts the rows borrow.
class Sheet {
 public:
  explicit Sheet(std::vector<std::vector<std::string>> cells) : cells_(std::move(cells)) {
    for (const auto& r : cells_) {
      std::vector<HeaderCell> row;
      for (const std::string& c : r) {
        if (c.empty()) {
          row.push_back(HeaderCell::empty());
        } else if (c == kNum) {
          row.push_back(HeaderCell::number());
        } else if (c == kDate) {
          row.push_back(HeaderCell::datetime());
        } else if (c == kBool) {
          row.push_back(HeaderCell::other());
        } else {
          row.push_back(HeaderCell::of_text(c));
        }
      }
      rows_.emplace_back(row);
    }
  }
  Sheet(const Sheet&) = delete;
  Sheet& operator=(const Sheet&) = delete;

  const HeaderRows& rows() const { return rows_; }

 private:
  std::vector<std::vector<std::string>> cells_;
  HeaderRows rows_;
};

// `n` copies of one row.
inline std::vector<std::vector<std::string>> repeat_rows(const std::vector<std::string>& row, size_t n) {
  return std::vector<std::vector<std::string>>(n, row);
}

inline bool has_log(const ReportHandle& r, LogLevel level, const std::string& msg) {
  for (const auto& e : r.snapshot().logs) {
    if (e.level == level && e.msg == msg) return true;
  }
  return false;
}

inline size_t count_level(const ReportHandle& r, LogLevel level) {
  size_t n = 0;
  for (const auto& e : r.snapshot().logs) n += e.level == level;
  return n;
}

inline bool has_log_starting(const ReportHandle& r, LogLevel level, const std::string& prefix) {
  for (const auto& e : r.snapshot().logs) {
    if (e.level == level && e.msg.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Restores the report verbosity and default settings when a test ends.
class ScopedVerbosity {
 public:
  explicit ScopedVerbosity(uint8_t v) : saved_(report_verbosity()) { set_report_verbosity(v); }
  ~ScopedVerbosity() { set_report_verbosity(saved_); }

 private:
  uint8_t saved_;
};

}  // namespace gw::test
