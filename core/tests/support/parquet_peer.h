// Test helpers for Parquet interoperability: runs the npm peer script (tests/peers/parquet_peer.mjs,
// installed with `npm ci` in tests/peers) and turns our frames into the same canonical JSON rows the
// peer prints, so one comparison covers values, types and nulls. Header-only; only Parquet tests use it.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "frame/dataframe.h"
#include "frame/value_text.h"

namespace gw::test {

using PeerJson = nlohmann::json;

// Runs a Node script through the shell and renders data frames as JSON, so that both sides' rows
// can be compared cell by cell. run_parquet_peer builds on run_command and hands back the exit
// code with the captured text; parsing that text is left to the caller. canonical_rows turns a
// frame into an array of row arrays through canonical_value, and compare_rows walks two such
// arrays with same_value until the first mismatch. Check exit_code before using out: a failed
// popen leaves -1 and an empty string.
struct CommandResult {
  int exit_code = -1;
  std::string out;
};

// Runs a shell command and captures its standard output.
inline CommandResult run_command(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // The loop above has to drain the pipe first; closing it early could end a child that is still
  // writing with SIGPIPE.
  const int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The peer script, from the test's working directory (core/) or the repository root.
inline std::string parquet_peer_script() {
  for (const char* candidate : {"../tests/peers/parquet_peer.mjs", "tests/peers/parquet_peer.mjs"}) {
    if (std::filesystem::exists(candidate)) return std::filesystem::absolute(candidate).string();
  }
  // When neither path exists, node is left to report the missing script, so the failure reaches
  // the caller as a nonzero exit code.
  return "tests/peers/parquet_peer.mjs";
}

// Only the script path is quoted here; args reaches the shell as it stands, so the caller quotes
// any paths in it.
inline CommandResult run_parquet_peer(const std::string& args) {
  return run_command("node '" + parquet_peer_script() + "' " + args);
}

inline std::string two(unsigned v) { return (v < 10 ? "0" : "") + std::to_string(v); }

inline std::string canonical_date(int32_t days) {
  const CivilDate c = civil_from_days(days);
  std::string y = std::to_string(c.year);
  while (y.size() < 4) y = "0" + y;
  return y + "-" + two(c.month) + "-" + two(c.day);
}

// Expects a value within one day: 3723000045 gives 3723 seconds and the fraction 45, padded to
// 000045, hence 01:02:03.000045.
inline std::string canonical_time(int64_t micros_of_day) {
  const int64_t secs = micros_of_day / 1000000;
  std::string frac = std::to_string(micros_of_day % 1000000);
  while (frac.size() < 6) frac = "0" + frac;
  return two(static_cast<unsigned>(secs / 3600)) + ":" + two(static_cast<unsigned>(secs / 60 % 60)) + ":" +
         two(static_cast<unsigned>(secs % 60)) + "." + frac;
}

inline PeerJson canonical_value(const Column& c, size_t i) {
  if (c.is_null(i)) return nullptr;
  switch (c.dtype()) {
    case DType::Null: return nullptr;
    case DType::Boolean: return c.bool_at(i);
    case DType::Int8:
    case DType::Int16:
    case DType::Int32:
    case DType::UInt8:
    case DType::UInt16:
    case DType::UInt32: return c.int_at(i);
    // 64-bit integers become text because a JavaScript number is exact only up to 2^53.
    case DType::Int64: return std::to_string(c.int_at(i));
    case DType::UInt64: return std::to_string(c.uint_at(i));
    case DType::Float32:
    case DType::Float64: {
      const double d = c.double_at(i);
      // JSON has no NaN or infinity, and NaN never equals itself; as text they survive and compare
      // equal.
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
      return d;
    }
    case DType::String: return std::string(c.string_at(i));
    case DType::Date: return canonical_date(static_cast<int32_t>(c.int_at(i)));
    case DType::Datetime: {
      // The peer shows microseconds (UTC for zoned values, which hold UTC instants).
      const int64_t us = datetime_to_micros(c.int_at(i), c.datetime().unit);
      // Flooring keeps the time of day non-negative before 1970: -1 microsecond is day -1 plus
      // 86399999999, so 1969-12-31 23:59:59.999999.
      const int64_t day = floor_div(us, 86400000000LL);
      return canonical_date(static_cast<int32_t>(day)) + " " + canonical_time(us - day * 86400000000LL);
    }
    case DType::Time: return canonical_time(c.int_at(i));
    // The stored count is printed without converting its unit.
    case DType::Duration: return std::to_string(c.int_at(i));
    case DType::List: {
      PeerJson a = PeerJson::array();
      ColumnPtr items = c.list_at(i);
      for (size_t k = 0; k < items->size(); ++k) a.push_back(canonical_value(*items, k));
      return a;
    }
    case DType::Struct: {
      PeerJson o = PeerJson::object();
      // Struct children are columns as long as the parent, so the same row index i applies to
      // each.
      for (size_t f = 0; f < c.children().size(); ++f) o[c.field_names()[f]] = canonical_value(*c.children()[f], i);
      return o;
    }
  }
  return nullptr;
}

inline PeerJson canonical_rows(const DataFrame& f) {
  PeerJson rows = PeerJson::array();
  for (size_t r = 0; r < f.num_rows(); ++r) {
    PeerJson row = PeerJson::array();
    for (const ColumnPtr& c : f.columns()) row.push_back(canonical_value(*c, r));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Equal canonical values; a decimal the peer gives as text equals our Float64 of the same value.
inline bool same_value(const PeerJson& a, const PeerJson& b) {
  if (a.is_number() && b.is_number()) {
    // 3 equals 3.0 here, while two integers are compared exactly below.
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    return a == b;
  }
  if (a.is_number() && b.is_string()) return a.get<double>() == std::strtod(b.get<std::string>().c_str(), nullptr);
  if (a.is_string() && b.is_number()) return same_value(b, a);
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      // With equal sizes, finding each key of a in b proves the key sets match.
      if (!b.contains(it.key()) || !same_value(it.value(), b[it.key()])) return false;
    }
    return true;
  }
  // Strings, booleans and nulls end here; differing types are unequal, so null does not match 0 or
  // "".
  return a == b;
}

// Empty when equal; otherwise where the first difference is.
inline std::string compare_rows(const std::vector<std::string>& names, const PeerJson& ours, const PeerJson& peer) {
  if (ours.size() != peer.size()) return "row counts " + std::to_string(ours.size()) + " vs " + std::to_string(peer.size());
  for (size_t r = 0; r < ours.size(); ++r) {
    if (ours[r].size() != peer[r].size()) return "column counts differ in row " + std::to_string(r);
    for (size_t c = 0; c < ours[r].size(); ++c) {
      // names only labels the message; a column beyond its end shows as "?".
      if (!same_value(ours[r][c], peer[r][c])) {
        return "row " + std::to_string(r) + " column '" + (c < names.size() ? names[c] : "?") + "': ours " +
               ours[r][c].dump() + ", peer " + peer[r][c].dump();
      }
    }
  }
  return {};
}

}  // namespace gw::test
