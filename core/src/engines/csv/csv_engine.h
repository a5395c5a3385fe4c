// CsvEngine: reads a CSV file as one table. The load parses the whole buffer once with our CSV reader
// (separator configured or detected), drops empty rows when the run asks for it and stores the table as
// the only sheet "csv_data" of the run's SharedCache; the read takes it back, applies the row limit and
// detects the column types. Input must be UTF-8. Copies made by clone_box share the rule lists.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/engine.h"
#include "preprocessing/date_rules.h"
#include "preprocessing/transformer/transformer.h"
#include "settings/job_options.h"

namespace gw {

class CsvEngine final : public Engine {
 public:
  // Settings from the job options (may be null); never fails.
  explicit CsvEngine(const JobOptionsPtr& options);

  std::string debug_string() const override;
  Status load_file_into_cache(SharedBytes data, std::string_view path, const SharedCacheHandle& cache,
                              const ReportHandle& report) override;
  Result<SheetFrame> read_sheet_from_cached_data(const CachedData& cached, uint64_t sheet_index,
                                                 std::optional<uint64_t> data_start_row,
                                                 std::optional<uint64_t> max_read_rows,
                                                 const ReportHandle& report) override;
  Result<SheetFrame> read_sheet(std::string_view path, uint64_t sheet_index) override;
  Status load_file(std::string_view path) override;
  Result<std::vector<std::string>> sheet_names(std::string_view path) override;
  std::optional<ColumnKinds> last_column_types() const override { return last_column_types_.column_types(); }
  std::unique_ptr<Engine> clone_box() const override;
  MemoryProfile memory_profile() const override { return MemoryProfile{2097152, 1.0f}; }
  std::span<const std::string_view> supported_formats() const override;
  std::string_view name() const override { return "csv"; }

  // Settings as read from the configuration (for tests and diagnostics).
  std::optional<char> csv_delimiter() const { return csv_delimiter_; }
  bool csv_has_header() const { return csv_has_header_; }
  bool skip_empty_rows() const { return skip_empty_rows_; }
  const FloatRules& float_rules() const { return *compiled_float_rules_; }
  const DateRules& date_rules() const { return *compiled_date_rules_; }

 private:
  CsvEngine() = default;
  char choose_separator(std::string_view text, const ReportHandle& report) const;

  LastReadRecord last_column_types_;
  std::shared_ptr<const FloatRules> compiled_float_rules_;
  std::shared_ptr<const DateRules> compiled_date_rules_;
  std::optional<char> csv_delimiter_;
  bool csv_has_header_ = true;
  bool skip_empty_rows_ = true;
  std::optional<std::string> unusable_delimiter_;  // a configured separator that cannot be used
};

// The maker the engine factory uses.
std::unique_ptr<Engine> make_csv_engine(const JobOptionsPtr& options);

}  // namespace gw
