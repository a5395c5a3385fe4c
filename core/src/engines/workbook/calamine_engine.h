// CalamineEngine: the Engine for workbooks (XLSX and XLSM now; XLS, XLSB and ODS through the same
// WorkbookSource interface). Loading reads every selected sheet once, places its header, turns its data
// rows into a data frame, detects the column types and stores the frame in the run's SharedCache
// (several sheets are converted in parallel from a setting's threshold on); a read takes a cached frame
// back. Copies made by clone_box share the rules, options and header patterns, and keep their own
// last-read record.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/engine.h"
#include "engines/workbook/sheet_cells.h"
#include "engines/workbook/sheet_columns.h"
#include "engines/workbook/workbook_source.h"
#include "preprocessing/date_rules.h"
#include "preprocessing/header_detection.h"
#include "preprocessing/transformer/transformer.h"
#include "preprocessing/type_detection.h"
#include "settings/job_options.h"

namespace gw {

// "[CALAMINE]": starts the engine's log lines.
std::string calamine_tag();

// The engine's number rule when the job configures none: digits, white space, points and commas; a
// double space becomes one, the comma a decimal point.
FloatRule default_workbook_float_rule();

class CalamineEngine final : public Engine {
 public:
  // Settings from the job options (may be null); never fails.
  explicit CalamineEngine(const JobOptionsPtr& options);

  std::string debug_string() const override;
  Status load_file_into_cache(SharedBytes data, std::string_view path, const SharedCacheHandle& cache,
                              const ReportHandle& report) override;
  void set_sheet_read_options(SheetReadOptionsMap options) override;
  void set_detect_sample_rows(std::optional<size_t> rows) override;
  Result<SheetFrame> read_sheet_from_cached_data(const CachedData& cached, uint64_t sheet_index,
                                                 std::optional<uint64_t> data_start_row,
                                                 std::optional<uint64_t> max_read_rows,
                                                 const ReportHandle& report) override;
  Result<SheetFrame> read_sheet(std::string_view path, uint64_t sheet_index) override;
  Status load_file(std::string_view path) override;
  Result<std::vector<std::string>> sheet_names(std::string_view path) override;
  std::optional<ColumnKinds> last_column_types() const override { return record_.column_types(); }
  std::optional<RuleIndices> last_rule_indices() const override { return record_.rule_indices(); }
  std::unique_ptr<Engine> clone_box() const override;
  std::span<const std::string_view> supported_formats() const override;
  std::string_view name() const override;

  // One sheet's conversion while loading (or of a cached cell range): header placement, the data rows
  // as a frame, column types. Safe to run for several sheets at once.
  Result<SheetFrame> convert_sheet_range(const wb::SheetCells& range, const SheetReadOptions& options,
                                         const ReportHandle& report) const;
  // The same conversion with the standard parser for a sheet held column by column; the cells are given
  // back column by column while the frame is built, on `threads` threads (a few when the sheet is the
  // only one in flight).
  Result<SheetFrame> convert_sheet_columns(wb::SheetColumns columns, const SheetReadOptions& options,
                                           const ReportHandle& report, size_t threads = 1) const;
  // True when the configuration asks for the fast range parser (which needs the cells row by row).
  static bool fast_parser_enabled();
  // Detects the column types of the frame's first rows, records them (and the rule indices) as this
  // object's latest read and writes the type statistics.
  Result<ColumnKinds> detect_sheet_column_types(const DataFrame& frame, const ReportHandle& report) const;

  // The options stored for a sheet, or the defaults (no data start row, skip empty rows).
  static SheetReadOptions sheet_read_options_for(const SheetReadOptionsMap& options, uint64_t sheet_index);

  // Settings as read from the configuration (tests and diagnostics).
  const FloatRules& float_rules() const { return *float_rules_; }
  const DateRules& date_rules() const { return *date_rules_; }
  const std::optional<std::vector<uint64_t>>& sheet_ids() const { return sheet_ids_; }
  const HeaderPatterns& header_patterns() const { return header_patterns_; }
  const SheetReadOptionsMap& sheet_read_options() const { return *sheet_read_options_; }
  std::optional<size_t> detect_sample_rows() const;

 private:
  CalamineEngine() = default;

  // A number shared by every copy, behind its own lock.
  struct SampleRows {
    mutable std::mutex mu;
    std::optional<size_t> rows;
  };

  mutable LastReadRecord record_;
  std::shared_ptr<const FloatRules> float_rules_;
  std::shared_ptr<const DateRules> date_rules_;
  std::optional<std::vector<uint64_t>> sheet_ids_;
  wb::OpenOptions open_options_;  // how legacy text is read (the job's windows_cyrillic_fallback)
  std::shared_ptr<const SheetReadOptionsMap> sheet_read_options_;
  std::shared_ptr<SampleRows> detect_sample_rows_;
  HeaderPatterns header_patterns_;
};

// The maker the engine factory uses.
std::unique_ptr<Engine> make_calamine_engine(const JobOptionsPtr& options);

}  // namespace gw
