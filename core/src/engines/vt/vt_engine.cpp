// VtEngine: load (parse, build, clean, record, cache) and read (limit).
#include "engines/vt/vt_engine.h"

#include <fmt/format.h>

#include "engines/cleanup.h"
#include "engines/sheet_cache.h"
#include "engines/vt/parser.h"
#include "preprocessing/type_detection.h"

namespace gw {

// Kinds follow the declared data type alone, so no cell value is looked at. Load calls it once per
// frame column.
ColumnKind vt_column_kind(DType dtype) {
  switch (dtype) {
    case DType::Boolean: return ColumnKind::Boolean;
    case DType::Date:
    case DType::Datetime: return ColumnKind::Date;
    // Booleans and both date types are matched before this point, so is_numeric only sorts the
    // rest. A type it rejects counts as String, so a newly added DType lands here without a
    // compile error.
    default: return is_numeric(dtype) ? ColumnKind::Number : ColumnKind::String;
  }
}

VtEngine::VtEngine(const JobOptionsPtr& options)
    : skip_empty_rows_(options_or_defaults(options).read.skip_empty_rows) {}

std::string VtEngine::debug_string() const {
  std::string kinds = "None";
  if (auto k = last_column_types_.column_types()) {
    kinds = "Some([";
    for (size_t i = 0; i < k->size(); ++i) kinds += (i ? ", " : "") + std::to_string(static_cast<int>((*k)[i]));
    kinds += "])";
  }
  return fmt::format("VtEngine {{ last_column_types: {}, skip_empty_rows: {} }}", kinds, skip_empty_rows_);
}

// A parse or build error returns before the column kinds or the cache are touched, so a failed
// load leaves the previous record in place.
Status VtEngine::load_file_into_cache(SharedBytes data, std::string_view path, const SharedCacheHandle& cache,
                                      const ReportHandle& report) {
  // A null buffer becomes an empty view, which leaves the verdict on missing input to the parser.
  // The view points into data, which this by-value parameter holds until the function returns.
  const std::string_view text = data ? std::string_view(reinterpret_cast<const char*>(data->data()), data->size())
                                     : std::string_view();
  GW_ASSIGN_OR_RETURN(vt::ParsedTable parsed, vt::parse_value_table(text, path, report));
  DataFrame frame;
  {
    // The inner block ends the timer with the build, so row cleanup and caching are not counted in
    // this stage.
    StageTimer timer(report, "VT:Build DataFrame");
    GW_ASSIGN_OR_RETURN(frame, vt::vt_build_frame(std::move(parsed.columns), parsed.rows));
  }
  if (skip_empty_rows_) {
    auto [kept, removed] = drop_empty_rows(frame);
    // With nothing removed, the built frame is kept as it is and no message is written.
    if (removed > 0) {
      report.info(fmt::format("[VT] read.skip_empty_rows=true: удалено {} полностью пустых строк", removed));
      frame = std::move(kept);
    }
  }
  // Must run before the frame is moved into the cache below, and after the cleanup, so the kinds
  // describe the stored columns in their order.
  ColumnKinds kinds;
  kinds.reserve(frame.num_columns());
  for (const ColumnPtr& c : frame.columns()) kinds.push_back(vt_column_kind(c->dtype()));
  last_column_types_.store(std::move(kinds));
  {
    // The block destroys the write guard before the memory figure is recorded.
    auto guard = cache.write();
    guard->store_single_table(std::move(frame), "1c_vt", "vt");
  }
  report.record_memory("vt_load_after");
  return Status::success();
}

Result<SheetFrame> VtEngine::read_sheet_from_cached_data(const CachedData& cached, uint64_t /*sheet_index*/,
                                                         std::optional<uint64_t> /*data_start_row*/,
                                                         std::optional<uint64_t> max_read_rows,
                                                         const ReportHandle& report) {
  const DataFrame* cached_frame = cached.as_frame();
  if (cached_frame == nullptr) return make_error("VT: неверный тип кэша для движка «таблица значений»");
  // The limit is applied to this local frame, so the cached one keeps all its rows for later reads
  // with another limit.
  DataFrame frame = *cached_frame;
  // For 250 rows, a limit of 100 leaves the first 100; a limit of 250 or more, or none, changes
  // and logs nothing.
  if (max_read_rows && *max_read_rows < frame.num_rows()) {
    report.info(fmt::format("VT read limit applied: {} rows of {} (read.max_read_rows)", *max_read_rows,
                            frame.num_rows()));
    frame = frame.head(static_cast<size_t>(*max_read_rows));
  }
  report.set_shape(frame.num_rows(), frame.num_columns());
  // Names are taken before the return statement, whose first initializer moves the frame away.
  std::vector<std::string> names = frame.names();
  return SheetFrame{std::move(frame), 0, std::move(names)};
}

Result<SheetFrame> VtEngine::read_sheet(std::string_view, uint64_t) {
  return make_error("Direct read_sheet not supported. Use load_file_into_cache + read_sheet_from_cached_data");
}

std::unique_ptr<Engine> VtEngine::clone_box() const { return std::make_unique<VtEngine>(*this); }

std::span<const std::string_view> VtEngine::supported_formats() const {
  static constexpr std::string_view kFormats[] = {"1c_vt", "vt", "1cvt"};
  return kFormats;
}

std::unique_ptr<Engine> make_vt_engine(const JobOptionsPtr& options) { return std::make_unique<VtEngine>(options); }

}  // namespace gw
