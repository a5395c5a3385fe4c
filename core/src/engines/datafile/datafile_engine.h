// DataFileEngine: the engine for single-table data files (CSV, JSON, JSON Lines, Parquet). The load
// picks the reader by the file name's extension (format_reader.h), stores the one table in the run's
// SharedCache and logs under the tag "[POLARS]" ("[POLARS-JSON]" and so on for a format's lines); the
// read takes the table back, applies the row limit and detects the column types on a sample. Headers
// are never searched for. Copies made by clone_box share the rule lists and hold their own last-read
// record.
#pragma once

#include <memory>
#include <mutex>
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

class DataFileEngine final : public Engine {
 public:
  // Rule lists from the job configuration (may be null); never fails.
  explicit DataFileEngine(const JobOptionsPtr& options);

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
  std::span<const std::string_view> supported_formats() const override;
  std::string_view name() const override;

  const FloatRules& float_rules() const { return *compiled_float_rules_; }
  const DateRules& date_rules() const { return *compiled_date_rules_; }

 private:
  struct SampleRows {
    std::mutex mu;
    std::optional<size_t> rows;  // never set: this engine ignores set_detect_sample_rows
  };
  DataFileEngine() = default;

  LastReadRecord last_column_types_;
  std::shared_ptr<const FloatRules> compiled_float_rules_;
  std::shared_ptr<const DateRules> compiled_date_rules_;
  std::shared_ptr<SampleRows> detect_sample_rows_;
};

// The maker the engine factory uses.
std::unique_ptr<Engine> make_data_file_engine(const JobOptionsPtr& options);

// The file name's extension as this engine sees it: after the last full stop of the name (none for no
// full stop or only a leading one), lower-cased.
std::string data_file_extension(std::string_view path);

}  // namespace gw
