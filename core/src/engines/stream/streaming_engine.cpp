// StreamingWorkbookEngine: reads of row lists and of rows straight from the row reader (used range
// first, then the rows), the column types, and the small operations.
#include "engines/stream/streaming_engine.h"

#include <algorithm>

#include <fmt/format.h>

#include "engines/engine_factory.h"
#include "engines/sheet_cache.h"
#include "engines/stream/row_frame.h"
#include "engines/stream/xlsx_row_reader.h"
#include "preprocessing/transformer/transformer.h"
#include "preprocessing/type_detection.h"
#include "settings/core_options.h"

namespace gw {
namespace {

// First pass of a read from the row reader: the bounding box of the filled cells, and whether every
// row comes after the one before it.
struct UsedRange final : stream::RowSink {
  bool on_row(uint32_t row, std::span<const CellValue> cells) override {
    for (size_t c = 0; c < cells.size(); ++c) {
      if (cells[c].is_empty()) continue;
      first_col = std::min(first_col, c);
      last_col = std::max(last_col, c);
    }
    if (!any) {
      first_row = row;
    } else if (row <= last_row) {
      out_of_order = true;
      return false;
    }
    any = true;
    last_row = row;
    return true;
  }
  bool any = false, out_of_order = false;
  uint32_t first_row = 0, last_row = 0;
  size_t first_col = SIZE_MAX, last_col = 0;
};

// Second pass: the rows of the used range, as read_row_list would give them, handed to the converter
// one at a time (rows the file skips as rows without cells; the first row spans the range's width).
class RangeRows final : public stream::RowSink {
 public:
  RangeRows(const UsedRange& used, RowConverter& out) : used_(used), out_(out) {}

  bool on_row(uint32_t row, std::span<const CellValue> cells) override {
    for (uint64_t gap = next_row_; gap < row; ++gap) {
      if (!out_.push({})) return false;
    }
    next_row_ = uint64_t{row} + 1;
    std::span<const CellValue> part =
        cells.size() > used_.first_col ? cells.subspan(used_.first_col) : std::span<const CellValue>{};
    if (row == used_.first_row) {
      first_.assign(part.begin(), part.end());
      first_.resize(used_.last_col - used_.first_col + 1);
      part = first_;
    }
    return out_.push(part);
  }

 private:
  const UsedRange& used_;
  RowConverter& out_;
  uint64_t next_row_ = used_.first_row;
  std::vector<CellValue> first_;
};

// The frame, its column types (stored as the engine copy's latest read) and the report's shape.
Result<SheetFrame> finish_read(RowConverter& converter, LastReadRecord& record, const ReportHandle& report) {
  GW_ASSIGN_OR_RETURN(SheetFrame sheet, converter.finish());
  const size_t sample = settings::core_settings()->type_detection.sample_size;
  const ColumnTypeDetection detection =
      detect_column_types(sheet.frame.head(sample), report, std::vector<FloatRule>{}, DateRules{});
  record.store(detection.kinds);
  report.set_shape(sheet.frame.num_rows(), sheet.frame.num_columns());
  return sheet;
}

}  // namespace

StreamingWorkbookEngine::StreamingWorkbookEngine(const JobOptionsPtr& options) {
  sheet_read_options_ = std::make_shared<const SheetReadOptionsMap>();
  patterns_ = compile_header_patterns(options_or_defaults(options).read.header_patterns);
}

std::string StreamingWorkbookEngine::debug_string() const {
  std::string kinds = "None";
  if (auto k = record_.column_types()) {
    kinds = "Some([";
    for (size_t i = 0; i < k->size(); ++i) kinds += (i ? ", " : "") + std::to_string(static_cast<int>((*k)[i]));
    kinds += "])";
  }
  std::string options = "{";
  for (const auto& [index, o] : *sheet_read_options_) {
    if (options.size() > 1) options += ", ";
    options += fmt::format("{}: SheetReadOptions {{ data_start_row: {}, skip_empty_rows: {} }}", index,
                           o.data_start_row ? fmt::format("Some({})", *o.data_start_row) : std::string("None"),
                           o.skip_empty_rows);
  }
  options += "}";
  return fmt::format("StreamingWorkbookEngine {{ last_column_types: {}, sheet_read_options: {} }}", kinds, options);
}

Status StreamingWorkbookEngine::load_file_into_cache(SharedBytes data, std::string_view, const SharedCacheHandle&,
                                                     const ReportHandle&) {
  data.reset();
  return Status::success();
}

void StreamingWorkbookEngine::set_sheet_read_options(SheetReadOptionsMap options) {
  sheet_read_options_ = std::make_shared<const SheetReadOptionsMap>(std::move(options));
}

Result<SheetFrame> StreamingWorkbookEngine::read_sheet_from_cached_data(const CachedData& cached, uint64_t sheet_index,
                                                                        std::optional<uint64_t> data_start_row,
                                                                        std::optional<uint64_t> max_read_rows,
                                                                        const ReportHandle& report) {
  const RowList* rows = cached.as_row_list();
  if (rows == nullptr) return make_error("Invalid cache type");
  RowConverter converter(data_start_row, max_read_rows, skip_empty_rows_for(sheet_index), report, patterns_);
  for (const std::vector<CellValue>& row : *rows) {
    if (!converter.push(row)) break;
  }
  return finish_read(converter, record_, report);
}

Result<SheetFrame> StreamingWorkbookEngine::read_sheet_rows(const stream::XlsxRowReader& reader, uint64_t sheet_index,
                                                            std::optional<uint64_t> data_start_row,
                                                            std::optional<uint64_t> max_read_rows,
                                                            const ReportHandle& report, const FillLimits& limits) {
  const size_t index = static_cast<size_t>(sheet_index);
  // First pass: the used range, and whether the rows come in order.
  UsedRange used;
  GW_RETURN_IF_ERROR(reader.read_rows(index, used));
  RowConverter converter(data_start_row, max_read_rows, skip_empty_rows_for(sheet_index), report, patterns_, limits);
  if (used.out_of_order) {
    // Rows must be put in place before they can be read in order: the whole sheet is gathered first.
    GW_ASSIGN_OR_RETURN(RowList rows, stream::read_row_list(reader, index));
    for (const std::vector<CellValue>& row : rows) {
      if (!converter.push(row)) break;
    }
  } else if (used.any) {
    // Second pass: each row goes to the converter as the scan leaves it.
    RangeRows feed(used, converter);
    GW_RETURN_IF_ERROR(reader.read_rows(index, feed));
  }
  return finish_read(converter, record_, report);
}

bool StreamingWorkbookEngine::skip_empty_rows_for(uint64_t sheet_index) const {
  auto it = sheet_read_options_->find(sheet_index);
  return it == sheet_read_options_->end() ? true : it->second.skip_empty_rows;
}

Result<SheetFrame> StreamingWorkbookEngine::read_sheet(std::string_view, uint64_t) {
  return make_error("Use read_sheet_from_cached_data");
}

Status StreamingWorkbookEngine::load_file(std::string_view) { return make_error("Use load_file_into_cache"); }

Result<std::vector<std::string>> StreamingWorkbookEngine::sheet_names(std::string_view path) {
  auto reader = stream::XlsxRowReader::open_file(std::string(path));
  if (!reader.ok()) return make_error(fmt::format("Failed to open ZIP: {}", reader.error().message()));
  return (*reader)->sheet_names();
}

std::unique_ptr<Engine> StreamingWorkbookEngine::clone_box() const { return std::make_unique<StreamingWorkbookEngine>(*this); }

std::span<const std::string_view> StreamingWorkbookEngine::supported_formats() const {
  static constexpr std::string_view kFormats[] = {"xlsx"};
  return kFormats;
}

std::string_view StreamingWorkbookEngine::name() const { return kStreamingEngineName; }

std::unique_ptr<Engine> make_streaming_engine(const JobOptionsPtr& options) {
  return std::make_unique<StreamingWorkbookEngine>(options);
}

}  // namespace gw
