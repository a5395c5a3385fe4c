// VtEngine: the engine for 1C value-table text ("1c_vt"). The load parses the whole file (parser.h),
// builds the one data frame (frame_builder.h), drops empty rows when the run asks for it, records the
// column kinds and stores the frame as sheet 0 "1c_vt" of the run's SharedCache; a read hands that
// frame out, cut to the row limit. No header or type detection: the file declares both.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/engine.h"
#include "settings/job_options.h"

namespace gw {

class VtEngine final : public Engine {
 public:
  // skip_empty_rows from /read/skip_empty_rows (a JSON boolean; true otherwise).
  explicit VtEngine(const JobOptionsPtr& options);

  std::string debug_string() const override;
  Status load_file_into_cache(SharedBytes data, std::string_view path, const SharedCacheHandle& cache,
                              const ReportHandle& report) override;
  Result<SheetFrame> read_sheet_from_cached_data(const CachedData& cached, uint64_t sheet_index,
                                                 std::optional<uint64_t> data_start_row,
                                                 std::optional<uint64_t> max_read_rows,
                                                 const ReportHandle& report) override;
  Result<SheetFrame> read_sheet(std::string_view path, uint64_t sheet_index) override;
  Status load_file(std::string_view) override { return Status::success(); }
  Result<std::vector<std::string>> sheet_names(std::string_view) override { return std::vector<std::string>{"1c_vt"}; }
  std::optional<ColumnKinds> last_column_types() const override { return last_column_types_.column_types(); }
  std::unique_ptr<Engine> clone_box() const override;
  MemoryProfile memory_profile() const override { return MemoryProfile{8388608, 3.0f}; }
  std::span<const std::string_view> supported_formats() const override;
  std::string_view name() const override { return "vt"; }

  bool skip_empty_rows() const { return skip_empty_rows_; }

 private:
  VtEngine() = default;

  LastReadRecord last_column_types_;
  bool skip_empty_rows_ = true;
};

// The column kind of a frame column's data type (Boolean, Number, Date, else String).
ColumnKind vt_column_kind(DType dtype);

// The maker the engine factory uses.
std::unique_ptr<Engine> make_vt_engine(const JobOptionsPtr& options);

}  // namespace gw
