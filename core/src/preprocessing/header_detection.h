// Header row detection: looks at the first rows of a sheet, computes features for each row (how many
// cells are filled, how many are numbers, how many look like column titles, whether the row reads like a
// report title or transliterated Cyrillic), scores every row and picks the likeliest column header.
// fallback_header_row is the simpler number-versus-text rule used when no row could be scored.
// A detector belongs to one sheet and one thread; the built-in pattern lists are shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/report.h"
#include "settings/core_options.h"
#include "preprocessing/header_common.h"
#include "util/regex.h"

namespace gw {

// The features of one row. Counts cover non-empty cells only; a text cell of white space is empty here.
struct RowFeatures {
  std::optional<size_t> first_filled_col;  // first non-empty position
  size_t row_index = 0;                    // 0-based
  uint32_t filled = 0;                     // non-empty cells
  uint32_t numbers = 0;                    // non-empty numeric cells
  uint32_t headers = 0;                    // cells accepted as header-like text
  uint32_t merged = 0;                     // positions i >= 1 with cell i empty and cell i-1 not
  uint32_t cells = 0;                      // cells in the row, empty ones included
  int32_t bonus = 0;                       // keyword/custom bonuses of the accepted cells
  bool translit = false;                   // Latin text that looks like transliterated Cyrillic
  bool service = false;                    // report/service words (date, page, report, ...)
};

// Extra header patterns of a run ("/read/header_patterns"), compiled; shared read-only by the run.
using HeaderPatterns = std::shared_ptr<const std::vector<rx::RegexPtr>>;
// Compiles the texts in order, dropping those that do not compile.
HeaderPatterns compile_header_patterns(const std::vector<std::string>& texts);
// Replaces the process-wide list consulted by detectors built without a list of their own.
void set_custom_header_patterns(const std::vector<std::string>& texts);

class HeaderDetector {
 public:
  // Reads the settings and logs them. `custom` null: the process-wide list is consulted instead.
  // `rows` and `report` must outlive the detector.
  HeaderDetector(const HeaderRows& rows, const ReportHandle& report, HeaderPatterns custom = nullptr);

  const HeaderDetectorSettings& settings() const { return settings_; }

  RowFeatures header_row_features(size_t row_index, const HeaderRow& row) const;
  // Features of a row of the detector's rows; none past the last row.
  std::optional<RowFeatures> row_features_at(size_t row_index) const;
  // 0-based index of the likeliest header row among the first max_rows_to_scan rows, or none when no
  // row could be featured. Records header_detection_time_ms, header_row_index, header_detection_score.
  std::optional<size_t> detect_header_row() const;

 private:
  // Header-likeness of one trimmed text: accepted (with its bonus) or not.
  std::optional<int32_t> header_text_bonus(std::string_view text) const;
  bool matches_custom(std::string_view text) const;

  const HeaderRows& rows_;
  ReportHandle report_;
  HeaderPatterns custom_;
  HeaderDetectorSettings settings_;
};

// The row with the most text and the fewest numbers (a numeric row below helps), among the first
// header_detection.fallback_max_rows rows; 0 when no row has a filled cell.
size_t fallback_header_row(const HeaderRows& rows, const ReportHandle& report);

}  // namespace gw
