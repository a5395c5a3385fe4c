// Header confirmation by ratio and type profiles of the rows below the chosen header.
#include "preprocessing/header_confirmation.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text/utf8.h"

namespace gw {
namespace {

// Judges the chosen row against up to five rows below it, first by their shares of numbers and
// texts, then by cell kinds position by position. confirm_header_row gathers both results before
// deciding, and a positive bonus skips the comparison altogether. A row that neither comparison
// supports is refused, except a first row that is not weak and has only texts below it.
constexpr size_t kRowsBelow = 5;
constexpr size_t kIdenticalProfileRows = 20;
constexpr float kProfileDifference = 0.15f;

uint8_t type_code(const HeaderCell& c) {
  if (c.is_empty()) return 0;
  if (c.is_numeric()) return 2;
  if (c.as_text()) return 1;
  return 3;
}

// Also true for a row filled only with date-times, booleans or errors, since neither share counts
// them; such rows stay out of the averages.
bool is_zero_profile(const std::pair<float, float>& p) { return p.first == 0.0f && p.second == 0.0f; }

}  // namespace

std::vector<uint8_t> row_type_profile(const HeaderRow& row) {
  std::vector<uint8_t> codes(row.size(), 0);
  for (const auto& e : row.entries()) codes[e.col] = type_code(e.cell);
  return codes;
}

std::pair<float, float> row_ratio_profile(const HeaderRow& row) {
  uint32_t filled = 0, numeric = 0, text = 0;
  for (const auto& e : row.entries()) {
    ++filled;
    if (e.cell.is_numeric()) ++numeric;
    if (e.cell.as_text()) ++text;
  }
  if (filled == 0) return {0.0f, 0.0f};
  // One number, two texts and a date-time give 0.25 and 0.5, so the shares need not add up to 1.
  return {static_cast<float>(numeric) / static_cast<float>(filled), static_cast<float>(text) / static_cast<float>(filled)};
}

bool row_has_duplicate_texts(const HeaderRow& row) {
  std::unordered_set<std::string_view> seen;
  for (const auto& e : row.entries()) {
    auto text = e.cell.as_text();
    if (!text) continue;
    const std::string_view t = trim_unicode(*text);
    if (t.empty()) continue;
    if (!seen.insert(t).second) return true;
  }
  return false;
}

bool confirm_header_row(const HeaderRows& rows, size_t h, const RowFeatures& features, const ReportHandle& report) {
  if (features.bonus > 0) return true;
  // A weak row is not refused here: it loses the early exit after the comparisons and the
  // acceptance by position at the end. Testing filled first avoids a division by zero.
  const bool weak =
      features.filled == 0 || static_cast<float>(features.headers) / static_cast<float>(features.filled) < 0.5f;

  const std::pair<float, float> header_profile = row_ratio_profile(rows[h]);
  const size_t below_end = std::min(rows.size(), h + 1 + kRowsBelow);

  // Ratio profiles of the rows below.
  float sum_numeric = 0.0f, sum_text = 0.0f;
  uint32_t counted = 0;
  for (size_t r = h + 1; r < below_end; ++r) {
    const auto p = row_ratio_profile(rows[r]);
    if (is_zero_profile(p)) continue;
    sum_numeric += p.first;
    sum_text += p.second;
    ++counted;
  }
  // With no usable row below, nothing contradicts the header, so it counts as different.
  bool differs = counted == 0;
  if (!differs) {
    const float avg_numeric = sum_numeric / static_cast<float>(counted);
    const float avg_text = sum_text / static_cast<float>(counted);
    // A header of (0, 1) over rows averaging (0.2, 0.8) is 0.2 apart and passes. The text share is
    // tested as well because date-times lower it without raising the numeric share.
    differs = std::fabs(header_profile.first - avg_numeric) >= kProfileDifference ||
              std::fabs(header_profile.second - avg_text) >= kProfileDifference;
  }

  // Type profiles of the same rows.
  const std::vector<uint8_t> header_types = row_type_profile(rows[h]);
  bool numbers_below = false;
  uint32_t identical = 0, different = 0;
  for (size_t r = h + 1; r < below_end; ++r) {
    if (rows[r].entries().empty()) continue;  // all codes 0, or no cells
    const std::vector<uint8_t> types = row_type_profile(rows[r]);
    for (uint8_t c : types) {
      if (c == 2 || c == 3) numbers_below = true;
    }
    // The vectors must match in length too, so rows of different width count as different.
    if (types == header_types) {
      ++identical;
    } else {
      ++different;
    }
  }

  // A tie favours the header: 2 identical and 2 different rows settle it, 3 against 2 do not.
  const bool settled = differs || identical <= different;
  if (!weak && settled) return true;

  // A sheet whose first rows all look alike has no header at all.
  std::vector<std::pair<float, float>> profiles;
  for (size_t r = 0; r < rows.size() && profiles.size() < kIdenticalProfileRows; ++r) {
    const auto p = row_ratio_profile(rows[r]);
    if (!is_zero_profile(p)) profiles.push_back(p);
  }
  // All 20 profiles must have been gathered, so a sheet with fewer usable rows does not take this
  // exit. Rows above h are among them.
  if (profiles.size() == kIdenticalProfileRows &&
      std::all_of(profiles.begin(), profiles.end(), [&](const auto& p) { return p == profiles.front(); })) {
    report.warn(fmt::format("[HEADER] First {} rows share an identical type profile — treating sheet as headerless",
                            kIdenticalProfileRows));
    return false;
  }
  if (settled) return true;
  // numbers_below also covers date-times and booleans, but only within the rows compared above.
  if (h != 0 || weak || numbers_below) {
    report.warn(fmt::format("[HEADER] Row {} looks like data (profile {:.2f}/{:.2f} ≈ data) — treating sheet as headerless",
                            h + 1, header_profile.first, header_profile.second));
    return false;
  }
  report.warn(
      "[HEADER] Шапка определена по позиции: на листе нет чисел и дат, структурно подтвердить шапку невозможно, "
      "за шапку принята первая строка. Если шапки нет — первая строка данных станет именами колонок; укажите "
      "read.data_start_row: 1, чтобы сохранить все строки как данные");
  report.add_stat("header_assumed_by_position", 1.0);
  return true;
}

}  // namespace gw
