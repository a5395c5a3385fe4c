// Header placement on a sheet's first rows and the typed columns of the rows below it.
#include "engines/stream/row_frame.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engines/serial_date.h"
#include "frame/builder.h"
#include "preprocessing/header_block.h"
#include "preprocessing/header_confirmation.h"
#include "preprocessing/header_detection.h"
#include "settings/core_options.h"

namespace gw {
namespace {

// What header detection asks of a cell; the same view the workbook engine takes, so that both engines
// place a sheet's header alike.
HeaderCell header_cell(const CellValue& c) {
  switch (c.kind) {
    case CellKind::Empty: return HeaderCell::empty();
    case CellKind::Int:
    case CellKind::Float: return HeaderCell::number();
    case CellKind::DateTime: return HeaderCell::datetime();
    case CellKind::Text: return HeaderCell::of_text(std::get<std::string>(c.value));
    case CellKind::Bool:
    case CellKind::DateTimeIso:
    case CellKind::DurationIso:
    case CellKind::Error: return HeaderCell::other();
  }
  return HeaderCell::other();
}

// A window row of `width` positions; cells past it are left out. Texts are borrowed from `row`.
HeaderRow header_row(const std::vector<CellValue>& row, size_t width) {
  std::vector<HeaderRow::Entry> entries;
  const size_t n = std::min(row.size(), width);
  for (size_t c = 0; c < n; ++c) {
    if (!row[c].is_empty()) entries.push_back({static_cast<uint32_t>(c), header_cell(row[c])});
  }
  return HeaderRow(width, std::move(entries));
}

bool row_is_empty(std::span<const CellValue> row) {
  return std::all_of(row.begin(), row.end(), [](const CellValue& c) { return c.is_empty(); });
}

std::vector<std::string> generated_names(size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (size_t c = 0; c < count; ++c) names.push_back(fmt::format("column_{}", c));
  return names;
}

struct Placement {
  std::vector<std::string> names;
  uint64_t header_row_index = 0;
  size_t data_start = 0;
};

Placement place_header(const HeaderRows& window, size_t columns, std::optional<uint64_t> data_start_row,
                       const ReportHandle& report, const HeaderPatterns& patterns) {
  if (data_start_row && *data_start_row <= 1) return {generated_names(columns), 0, 0};

  size_t top = 0, bottom = 0;
  if (data_start_row) {
    // The header sits just above the configured first data row, within the window.
    bottom = window.empty() ? 0 : static_cast<size_t>(std::min<uint64_t>(*data_start_row - 2, window.size() - 1));
    top = bottom;
    if (bottom < window.size() && !window[bottom].entries().empty()) {
      while (top > 0 && !window[top - 1].entries().empty()) --top;
    }
  } else {
    HeaderDetector detector(window, report, patterns);
    const std::optional<size_t> found = detector.detect_header_row();
    const size_t row = found ? *found : fallback_header_row(window, report);
    if (row < window.size()) {
      const RowFeatures features = detector.header_row_features(row, window[row]);
      if (!confirm_header_row(window, row, features, report)) return {generated_names(columns), 0, 0};
    }
    const HeaderBlock block = detect_multi_level_header(window, row, report);
    top = block.top;
    bottom = block.bottom;
  }

  std::vector<std::string> names;
  if (top != bottom) {
    names = merge_header_rows(window, top, bottom, columns, report);
  } else if (top < window.size()) {
    names = header_names_from_row(window[top], columns);
  } else {
    names = generated_names(columns);
  }
  return {std::move(names), top, bottom + 1};
}

Value frame_value(const CellValue& c) {
  switch (c.kind) {
    case CellKind::Empty: return Value();
    case CellKind::Bool:
    case CellKind::Int:
    case CellKind::Float: return c.value;
    case CellKind::DateTime: {
      const double* serial = std::get_if<double>(&c.value);
      return Value(DatetimeValue{row_serial_to_micros(serial ? *serial : 0.0)});
    }
    case CellKind::Text:
    case CellKind::DateTimeIso:
    case CellKind::DurationIso:
    case CellKind::Error: return c.value;
  }
  return Value();
}

// One frame column built from cells. While every value is of one kind it is appended to the typed
// builder of that kind; a second kind turns the column into mixed values (the values so far are
// replayed), whose common type the frame's own promotion picks. The result is the same as building
// from mixed values throughout, at a fraction of the memory for the usual one-kind column.
class CellColumn {
 public:
  void append(const CellValue& c) {
    if (c.is_empty()) {
      append_null();
      return;
    }
    const Mode m = mode_of(c);
    if (mode_ == Mode::Nulls) start(m);
    if (mode_ != m && mode_ != Mode::Mixed) to_mixed();
    switch (mode_) {
      case Mode::Float: floats_->append(std::get<double>(c.value)); break;
      case Mode::Int: ints_->append(std::get<int64_t>(c.value)); break;
      case Mode::Bool: bools_->append(static_cast<uint8_t>(std::get<bool>(c.value))); break;
      case Mode::Datetime: ints_->append(std::get<DatetimeValue>(frame_value(c)).micros); break;
      case Mode::Text: texts_->append(std::get<std::string>(c.value)); break;
      case Mode::Mixed: mixed_.append(frame_value(c)); break;
      case Mode::Nulls: break;
    }
  }

  void append_null() {
    switch (mode_) {
      case Mode::Nulls: ++leading_nulls_; break;
      case Mode::Float: floats_->append_null(); break;
      case Mode::Int:
      case Mode::Datetime: ints_->append_null(); break;
      case Mode::Bool: bools_->append_null(); break;
      case Mode::Text: texts_->append_null(); break;
      case Mode::Mixed: mixed_.append_null(); break;
    }
  }

  // True while the column has seen only empty cells (it then costs a counter, not a buffer).
  bool untouched() const { return mode_ == Mode::Nulls; }

  // Null on a failure of the frame's promotion.
  ColumnPtr finish() {
    switch (mode_) {
      case Mode::Nulls: return Column::nulls(DType::Null, leading_nulls_);
      case Mode::Float: return floats_->finish();
      case Mode::Int:
      case Mode::Datetime: return ints_->finish();
      case Mode::Bool: return bools_->finish();
      case Mode::Text: return texts_->finish();
      case Mode::Mixed: return mixed_.finish();
    }
    return nullptr;
  }

 private:
  enum class Mode : uint8_t { Nulls, Float, Int, Bool, Datetime, Text, Mixed };

  // The typed builder a cell goes to; a cell whose value does not match its kind goes the mixed way.
  static Mode mode_of(const CellValue& c) {
    switch (c.kind) {
      case CellKind::Float: return std::holds_alternative<double>(c.value) ? Mode::Float : Mode::Mixed;
      case CellKind::Int: return std::holds_alternative<int64_t>(c.value) ? Mode::Int : Mode::Mixed;
      case CellKind::Bool: return std::holds_alternative<bool>(c.value) ? Mode::Bool : Mode::Mixed;
      case CellKind::DateTime: return Mode::Datetime;
      default: return std::holds_alternative<std::string>(c.value) ? Mode::Text : Mode::Mixed;
    }
  }

  void start(Mode m) {
    mode_ = m;
    switch (m) {
      case Mode::Float: floats_.emplace(DType::Float64); break;
      case Mode::Int: ints_.emplace(DType::Int64); break;
      case Mode::Datetime: ints_.emplace(DType::Datetime); break;
      case Mode::Bool: bools_.emplace(DType::Boolean); break;
      case Mode::Text: texts_.emplace(); break;
      case Mode::Mixed:
      case Mode::Nulls: break;
    }
    for (size_t i = 0; i < leading_nulls_; ++i) append_null();
  }

  void to_mixed() {
    ColumnPtr done = finish();
    floats_.reset();
    ints_.reset();
    bools_.reset();
    texts_.reset();
    mode_ = Mode::Mixed;
    for (size_t i = 0; i < done->size(); ++i) mixed_.append(value_at(*done, i));
  }

  Mode mode_ = Mode::Nulls;
  size_t leading_nulls_ = 0;
  std::optional<Float64ColumnBuilder> floats_;
  std::optional<Int64ColumnBuilder> ints_;
  std::optional<BoolColumnBuilder> bools_;
  std::optional<StringColumnBuilder> texts_;
  ValueColumnBuilder mixed_;
};

// A sheet's rows, pushed in order, to a frame: the first rows are held as the detection window; once
// it is full (or the rows end) the header is placed and the rows below it go straight into the
// columns, so only the window is ever held besides the frame being built.
class Converter {
 public:
  Converter(std::optional<uint64_t> data_start_row, std::optional<uint64_t> max_read_rows, bool skip_empty_rows,
               const ReportHandle& report, const HeaderPatterns& patterns, const FillLimits& limits = {})
      : limits_(limits),
        window_limit_(settings::core_settings()->header_detection.max_rows_to_scan),
        data_start_row_(data_start_row),
        cap_(max_read_rows && *max_read_rows != 0 ? *max_read_rows : UINT64_MAX),
        skip_empty_rows_(skip_empty_rows),
        report_(report),
        patterns_(patterns) {}

  // Takes the sheet's next row; false once no further row can change the result.
  bool push(std::span<const CellValue> row) {
    if (!placed_) {
      if (window_.size() < window_limit_) {
        window_.emplace_back(row.begin(), row.end());
        if (window_.size() < window_limit_) return true;
        place();
        return kept_ < cap_ && columns_ != 0;
      }
      place();  // a window of 0 rows
    }
    if (next_ < placement_.data_start) {
      ++next_;
      return true;
    }
    ++next_;
    return take(row);
  }

  Result<SheetFrame> finish() {
    if (!placed_) place();
    if (error_) return *error_;
    std::vector<ColumnPtr> built;
    built.reserve(columns_);
    for (size_t c = 0; c < columns_; ++c) {
      ColumnPtr col = builders_[c].finish();
      if (!col) return make_error(fmt::format("column {}: mixed values could not be combined", c));
      built.push_back(std::move(col));
    }
    builders_.clear();
    GW_ASSIGN_OR_RETURN(DataFrame frame, DataFrame::make_unique_names(placement_.names, std::move(built)));
    return SheetFrame{std::move(frame), placement_.header_row_index, std::move(placement_.names)};
  }

 private:
  // Header placement on the window, then the window's rows below the header into the columns.
  void place() {
    placed_ = true;
    columns_ = window_.empty() ? 0 : window_.front().size();
    HeaderRows rows;
    rows.reserve(window_.size());
    for (const auto& r : window_) rows.push_back(header_row(r, columns_));
    placement_ = place_header(rows, columns_, data_start_row_, report_, patterns_);
    builders_.resize(columns_);
    next_ = window_.size();
    for (size_t r = static_cast<size_t>(std::min<uint64_t>(placement_.data_start, window_.size())); r < window_.size();
         ++r) {
      if (!take(window_[r])) break;
    }
    window_.clear();
    window_.shrink_to_fit();
  }

  bool take(std::span<const CellValue> row) {
    if (columns_ == 0 || kept_ >= cap_ || error_) return false;
    if (skip_empty_rows_ && row_is_empty(row)) return true;
    const size_t n = std::min(row.size(), columns_);
    for (size_t c = 0; c < n; ++c) {
      if (!row[c].is_empty()) {
        filled_columns_ += builders_[c].untouched();
        ++filled_cells_;
      }
      builders_[c].append(row[c]);
    }
    for (size_t c = n; c < columns_; ++c) builders_[c].append_null();
    ++kept_;
    // Every filled column holds a value or a null for every row: a few cells spread over many rows
    // and columns would make those nulls, not the cells, cost the memory.
    if (filled_columns_ * kept_ > std::max(limits_.min_positions, limits_.max_fill_ratio * filled_cells_)) {
      error_ = make_error(fmt::format("the sheet is too sparse to read as a table: {} rows × {} columns for {} cells",
                                      kept_, filled_columns_, filled_cells_));
      return false;
    }
    return kept_ < cap_;
  }

  const FillLimits limits_;
  const size_t window_limit_;
  const std::optional<uint64_t> data_start_row_;
  const uint64_t cap_;
  const bool skip_empty_rows_;
  const ReportHandle& report_;
  const HeaderPatterns& patterns_;

  std::vector<std::vector<CellValue>> window_;
  bool placed_ = false;
  size_t columns_ = 0;
  Placement placement_;
  std::vector<CellColumn> builders_;
  uint64_t next_ = 0;  // index of the next row pushed
  uint64_t kept_ = 0;
  uint64_t filled_columns_ = 0, filled_cells_ = 0;
  std::optional<Error> error_;
};

}  // namespace

int64_t row_serial_to_micros(double serial) {
  // Cells outside the calendar were read as errors already; this only keeps a stray one defined.
  if (!serial_day_in_range(serial)) serial = 0.0;
  constexpr double kDay = 86400000000.0;
  const double days = std::trunc(serial);
  const double fraction = std::round((serial - days) * kDay);
  return static_cast<int64_t>(days) * 86400000000LL + static_cast<int64_t>(fraction) - 2209161600000000LL;
}

struct RowConverter::State : Converter {
  using Converter::Converter;
};

RowConverter::RowConverter(std::optional<uint64_t> data_start_row, std::optional<uint64_t> max_read_rows,
                           bool skip_empty_rows, const ReportHandle& report, const HeaderPatterns& patterns,
                           const FillLimits& limits)
    : state_(std::make_unique<State>(data_start_row, max_read_rows, skip_empty_rows, report, patterns, limits)) {}

RowConverter::~RowConverter() = default;

bool RowConverter::push(std::span<const CellValue> row) { return state_->push(row); }

Result<SheetFrame> RowConverter::finish() { return state_->finish(); }

}  // namespace gw
