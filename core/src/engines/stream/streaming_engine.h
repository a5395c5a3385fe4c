// StreamingWorkbookEngine: the Engine for XLSX files read row by row. Its loading stores nothing; it
// reads sheets that the cache holds as row lists (as read_row_list gives them): the header row or block
// is placed with the header detection on the first rows, the rows below become a data frame and the
// column types are detected. Copies made by clone_box share the per-sheet options and keep their own
// last-read record. The pipeline does not offer this engine; the factory builds it on request.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/engine.h"
#include "engines/stream/row_frame.h"
#include "preprocessing/header_detection.h"
#include "settings/job_options.h"

namespace gw {

namespace stream {
class XlsxRowReader;
}

class StreamingWorkbookEngine final : public Engine {
 public:
  // Compiles the string entries of `/read/header_patterns` (when that is an array) as the header
  // patterns of this engine and its copies; the configuration is not kept.
  explicit StreamingWorkbookEngine(const JobOptionsPtr& options);

  std::string debug_string() const override;
  Status load_file_into_cache(SharedBytes data, std::string_view path, const SharedCacheHandle& cache,
                              const ReportHandle& report) override;
  void set_sheet_read_options(SheetReadOptionsMap options) override;
  Result<SheetFrame> read_sheet_from_cached_data(const CachedData& cached, uint64_t sheet_index,
                                                 std::optional<uint64_t> data_start_row,
                                                 std::optional<uint64_t> max_read_rows,
                                                 const ReportHandle& report) override;
  // The same read straight from the row reader, without a row list: a first pass finds the sheet's
  // used range, the second hands each row to the conversion as the scan leaves it, so memory holds
  // the detection window and the frame being built, never the sheet's cells. A sheet whose rows are
  // out of order is gathered into a row list first.
  Result<SheetFrame> read_sheet_rows(const stream::XlsxRowReader& reader, uint64_t sheet_index,
                                     std::optional<uint64_t> data_start_row, std::optional<uint64_t> max_read_rows,
                                     const ReportHandle& report, const FillLimits& limits = {});
  Result<SheetFrame> read_sheet(std::string_view path, uint64_t sheet_index) override;
  Status load_file(std::string_view path) override;
  // The workbook's sheet names in workbook order, read with the row reader.
  Result<std::vector<std::string>> sheet_names(std::string_view path) override;
  std::optional<ColumnKinds> last_column_types() const override { return record_.column_types(); }
  std::unique_ptr<Engine> clone_box() const override;
  std::span<const std::string_view> supported_formats() const override;
  std::string_view name() const override;

 private:
  StreamingWorkbookEngine() = default;
  bool skip_empty_rows_for(uint64_t sheet_index) const;

  mutable LastReadRecord record_;
  std::shared_ptr<const SheetReadOptionsMap> sheet_read_options_;
  // The run's own header patterns (`/read/header_patterns`), kept with the engine rather than in the
  // process, so that concurrent runs do not see each other's.
  HeaderPatterns patterns_;
};

// The maker the engine factory uses.
std::unique_ptr<Engine> make_streaming_engine(const JobOptionsPtr& options);

}  // namespace gw
