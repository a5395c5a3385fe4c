// Rows from the worksheet scanner: cells are gathered into the current row until the scan moves to
// another row, which is then handed on.
#include "engines/stream/xlsx_row_reader.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace gw::stream {
namespace {

// Groups the scanner's cells into rows.
class RowAssembler final : public xlsx::CellSink {
 public:
  // Holds the sink by reference, so the sink must outlive the assembler; read_rows keeps both
  // within one call.
  explicit RowAssembler(RowSink& out) : out_(out) {}

  // A row has no end mark here: it ends when a cell with another row number arrives, which is why
  // the last row needs finish(). When the sink refuses a finished row, the cell that triggered the
  // flush is dropped and false goes back to the scanner.
  bool on_cell(const xlsx::Cell& c) override {
    if (open_ && c.row != row_) {
      if (!flush()) return false;
    }
    if (!open_) {
      open_ = true;
      row_ = c.row;
    }
    // The row grows only as far as its highest column, so a cell in column index 3 after one in
    // index 0 gives four positions with 1 and 2 left empty. A smaller column later in the same row
    // just fills its place.
    if (c.col >= cells_.size()) cells_.resize(size_t{c.col} + 1);
    cells_[c.col] = row_cell_value(c);
    return true;
  }

  // Hands on the last row; false when the sink stopped.
  bool finish() { return !open_ || flush(); }

 private:
  bool flush() {
    // Closed before the sink is asked, so a row the sink refuses is not delivered a second time by
    // finish().
    open_ = false;
    const bool go_on = out_.on_row(row_, cells_);
    cells_.clear();  // keeps the capacity for the next row
    return go_on;
  }

  RowSink& out_;
  bool open_ = false;
  uint32_t row_ = 0;
  std::vector<CellValue> cells_;
};

}  // namespace

CellValue row_cell_value(const xlsx::Cell& c) {
  switch (c.kind) {
    case xlsx::CellKind::Number: return CellValue::number(c.number);
    case xlsx::CellKind::DateTime: return CellValue::datetime_serial(c.number);
    case xlsx::CellKind::String: return CellValue::text(std::string(c.text));
    case xlsx::CellKind::Bool: return CellValue::boolean(c.boolean);
    case xlsx::CellKind::Error: return CellValue::error(std::string(xlsx::cell_error_text(c.error)));
    case xlsx::CellKind::IsoDate: return CellValue::datetime_iso(std::string(c.text));
  }
  // Reached only by a kind that no case names; such a cell counts as unfilled.
  return CellValue::empty();
}

// The names are copied once here, so sheet_names() can hand out a reference without touching the
// workbook again.
XlsxRowReader::XlsxRowReader(std::unique_ptr<xlsx::XlsxWorkbook> wb) : wb_(std::move(wb)) {
  names_.reserve(wb_->sheets().size());
  for (const auto& s : wb_->sheets()) names_.push_back(s.name);
}

Result<std::unique_ptr<XlsxRowReader>> XlsxRowReader::open(std::shared_ptr<const zip::RandomAccessInput> input,
                                                           const xlsx::XlsxOptions& options) {
  GW_ASSIGN_OR_RETURN(auto wb, xlsx::XlsxWorkbook::open(std::move(input), options));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<XlsxRowReader>(new XlsxRowReader(std::move(wb)));
}

Result<std::unique_ptr<XlsxRowReader>> XlsxRowReader::open_file(const std::string& path,
                                                                const xlsx::XlsxOptions& options) {
  GW_ASSIGN_OR_RETURN(auto file, zip::MappedFileInput::open(path));
  return open(std::move(file), options);
}

Status XlsxRowReader::read_rows(size_t index, RowSink& sink) const {
  RowAssembler rows(sink);
  GW_ASSIGN_OR_RETURN(xlsx::ScanSummary summary, wb_->read_sheet(index, rows));
  // After an early stop the sink has already declined, so no further row is sent. A stop is still
  // reported as success; a sink that stops because of a problem must keep the error itself, as
  // RowCollector does.
  if (!summary.stopped) rows.finish();
  return Status::success();
}

namespace {

// Keeps every row with its number; rows met again later are merged into the first.
class RowCollector final : public RowSink {
 public:
  explicit RowCollector(const RowListLimits& limits) : limits_(limits) {}

  bool on_row(uint32_t row, std::span<const CellValue> cells) override {
    positions_ += cells.size();
    for (const CellValue& c : cells) filled_ += !c.is_empty();
    // With the default limits the floor of 16,777,216 positions decides up to 262,144 filled
    // cells; beyond that the ratio does, so 300,000 filled cells allow 19,200,000 positions. The
    // test runs before the row is copied, so an oversized row is not stored.
    if (positions_ > std::max(limits_.min_positions, limits_.max_fill_ratio * filled_)) {
      error_ = make_error(fmt::format(
          "XLSX: the sheet's cells are too far apart to read as rows ({} positions for {} filled cells)", positions_,
          filled_));
      return false;
    }
    // Equal row numbers leave the flag alone, since the merge in finish() joins neighbours without
    // a sort.
    if (!rows_.empty() && row < rows_.back().first) in_order_ = false;
    // The cells must be copied: the span points into the assembler's buffer, which is cleared
    // after this call.
    rows_.emplace_back(row, std::vector<CellValue>(cells.begin(), cells.end()));
    return true;
  }

  Result<RowList> finish() && {
    if (error_) return *error_;
    if (rows_.empty()) return RowList{};
    if (!in_order_) {
      // The sort must be stable: entries with the same row number have to stay in document order
      // for the later cells to win in the merge.
      std::stable_sort(rows_.begin(), rows_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // Rows listed twice: the later cells win, as they would in the file's own reading.
    std::vector<std::pair<uint32_t, std::vector<CellValue>>> merged;
    merged.reserve(rows_.size());
    for (auto& [row, cells] : rows_) {
      if (!merged.empty() && merged.back().first == row) {
        auto& into = merged.back().second;
        if (cells.size() > into.size()) into.resize(cells.size());
        for (size_t c = 0; c < cells.size(); ++c) {
          // Only filled cells overwrite, so a second listing that holds just column B leaves the
          // first listing's A and C as they were.
          if (!cells[c].is_empty()) into[c] = std::move(cells[c]);
        }
      } else {
        merged.emplace_back(row, std::move(cells));
      }
    }
    rows_.clear();

    size_t first_col = SIZE_MAX, last_col = 0;
    for (const auto& [row, cells] : merged) {
      for (size_t c = 0; c < cells.size(); ++c) {
        if (cells[c].is_empty()) continue;
        first_col = std::min(first_col, c);
        last_col = std::max(last_col, c);
      }
    }
    const uint32_t first_row = merged.front().first;
    RowList out(size_t{merged.back().first} - first_row + 1);
    for (auto& [row, cells] : merged) {
      // Indexing by distance from the first row leaves skipped rows empty: rows 5 and 7 give three
      // entries, with the middle one untouched.
      std::vector<CellValue>& dst = out[row - first_row];
      dst.assign(std::make_move_iterator(cells.begin() + static_cast<ptrdiff_t>(first_col)),
                 std::make_move_iterator(cells.end()));
    }
    out.front().resize(last_col - first_col + 1);
    return out;
  }

 private:
  RowListLimits limits_;
  std::vector<std::pair<uint32_t, std::vector<CellValue>>> rows_;
  bool in_order_ = true;
  uint64_t positions_ = 0, filled_ = 0;
  std::optional<Error> error_;
};

}  // namespace

Result<RowList> read_row_list(const XlsxRowReader& reader, size_t index, const RowListLimits& limits) {
  RowCollector collector(limits);
  // A scan error is returned first; a limit error kept by the collector surfaces only in finish(),
  // because the stopped scan itself reports success.
  GW_RETURN_IF_ERROR(reader.read_rows(index, collector));
  return std::move(collector).finish();
}

}  // namespace gw::stream
