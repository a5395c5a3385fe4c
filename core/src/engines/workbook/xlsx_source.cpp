// XLSX/XLSM workbooks as a WorkbookSource: the reader's cells translated to source cells.
#include "engines/workbook/xlsx_source.h"

#include <functional>

namespace gw::wb {
namespace {

// Passes the reader's cells on, recognising texts that live in the shared-string table.
class CellAdapter final : public xlsx::CellSink {
 public:
  // Relies on the table keeping its texts in one buffer of byte_size() bytes that starts with
  // string 0. For an empty table both pointers stay null, and in_table then answers false for
  // every text.
  CellAdapter(const xlsx::SharedStrings& strings, SheetCellSink& out) : out_(out) {
    if (strings.size() > 0 && strings.byte_size() > 0) {
      table_begin_ = strings.get(0).data();
      table_end_ = table_begin_ + strings.byte_size();
    }
  }

  bool on_cell(const xlsx::Cell& c) override {
    switch (c.kind) {
      case xlsx::CellKind::Number:
        out_.on_cell(c.row, c.col, SourceCell::of_number(c.number));
        break;
      case xlsx::CellKind::DateTime:
        // The number is passed on as days since 1899-12-30 with no 1904 shift here; a count
        // outside the calendar reaches the sink as an error cell.
        out_.on_cell(c.row, c.col, SourceCell::of_datetime_days(c.number));
        break;
      case xlsx::CellKind::String:
        out_.on_cell(c.row, c.col, SourceCell::of_text(c.text, CellKind::Text, in_table(c.text)));
        break;
      case xlsx::CellKind::Bool:
        out_.on_cell(c.row, c.col, SourceCell::of_bool(c.boolean));
        break;
      case xlsx::CellKind::Error:
        // Marked stable, so cell_error_text must return text that lives at least as long as the
        // source.
        out_.on_cell(c.row, c.col, SourceCell::of_text(xlsx::cell_error_text(c.error), CellKind::Error, true));
        break;
      case xlsx::CellKind::IsoDate:
        out_.on_cell(c.row, c.col, SourceCell::of_text(c.text, CellKind::DateTimeIso, false));
        break;
    }
    return true;
  }

 private:
  // Tells by address, not by content, whether a text is a view into the shared table. Equal bytes
  // held elsewhere answer false, and the sink then has to copy them.
  bool in_table(std::string_view t) const {
    if (t.empty() || table_begin_ == nullptr) return false;
    const std::less_equal<const char*> le;
    // std::less_equal orders pointers into unrelated buffers, which the built-in comparison does
    // not promise. The end is inclusive: in a 10-byte table a 3-byte text at offset 7 ends exactly
    // at table_end_ and belongs to it.
    return le(table_begin_, t.data()) && le(t.data() + t.size(), table_end_);
  }

  SheetCellSink& out_;
  const char* table_begin_ = nullptr;
  const char* table_end_ = nullptr;
};

// The reader's cells of one row range into one piece.
class PieceAdapter final : public xlsx::CellSink {
 public:
  PieceAdapter(const xlsx::SharedStrings& strings, std::unique_ptr<SheetCellSink> piece)
      : piece_(std::move(piece)), adapter_(strings, *piece_) {}
  bool on_cell(const xlsx::Cell& c) override { return adapter_.on_cell(c); }
  // Moving the pointer leaves the sink at its address, but piece_ is null afterwards, so piece()
  // must not be called again.
  std::unique_ptr<SheetCellSink> take_piece() { return std::move(piece_); }
  SheetCellSink& piece() { return *piece_; }

 private:
  // Must stay declared before adapter_, which is built from *piece_.
  std::unique_ptr<SheetCellSink> piece_;
  CellAdapter adapter_;
};

// Translates the reader's range calls into SheetPieces calls. It holds references and no state of
// its own, so open_range adds nothing for threads to contend over. The downcasts hold as long as
// the reader hands back the sinks that open_range made.
class PieceRanges final : public xlsx::RangeSinks {
 public:
  PieceRanges(const xlsx::SharedStrings& strings, SheetPieces& pieces) : strings_(strings), pieces_(pieces) {}
  std::unique_ptr<xlsx::CellSink> open_range() override {
    return std::make_unique<PieceAdapter>(strings_, pieces_.open_piece());
  }
  void range_scanned(xlsx::CellSink& sink) override { pieces_.seal_piece(static_cast<PieceAdapter&>(sink).piece()); }
  bool close_range(std::unique_ptr<xlsx::CellSink> sink) override {
    return pieces_.close_piece(static_cast<PieceAdapter&>(*sink).take_piece());
  }

 private:
  const xlsx::SharedStrings& strings_;
  SheetPieces& pieces_;
};

class XlsxSource final : public WorkbookSource {
 public:
  explicit XlsxSource(std::unique_ptr<xlsx::XlsxWorkbook> wb)
      : wb_(std::move(wb)),
        dictionary_(wb_->shared_strings().bytes(), wb_->shared_strings().offsets(), wb_->shared_strings().size()) {
    names_.reserve(wb_->sheets().size());
    for (const auto& s : wb_->sheets()) names_.push_back(s.name);
  }

  WorkbookFormat format() const override { return WorkbookFormat::Xlsx; }
  const std::vector<std::string>& sheet_names() const override { return names_; }
  bool date1904() const override { return wb_->date1904(); }

  Status read_sheet(size_t index, SheetCellSink& sink) const override {
    // One adapter for each call, so threads reading different sheets do not share it.
    CellAdapter adapter(wb_->shared_strings(), sink);
    auto summary = wb_->read_sheet(index, adapter);
    if (!summary.ok()) return summary.error();
    return Status::success();
  }

  Result<bool> read_sheet_in_pieces(size_t index, SheetPieces& pieces) const override {
    PieceRanges ranges(wb_->shared_strings(), pieces);
    GW_ASSIGN_OR_RETURN(auto summary, wb_->read_sheet_in_ranges(index, ranges));
    // No summary means the reader did not finish the sheet in ranges. The caller then drops the
    // closed pieces and uses read_sheet.
    return summary.has_value();
  }

  const TextDictionary* text_dictionary() const override { return &dictionary_; }

 private:
  // Declared before dictionary_, whose constructor reads the shared strings through it.
  std::unique_ptr<xlsx::XlsxWorkbook> wb_;
  TextDictionary dictionary_;
  std::vector<std::string> names_;
};

}  // namespace

Result<WorkbookSourcePtr> open_xlsx_source(std::shared_ptr<const zip::RandomAccessInput> input,
                                           const xlsx::XlsxOptions& options) {
  GW_ASSIGN_OR_RETURN(auto wb, xlsx::XlsxWorkbook::open(std::move(input), options));
  return WorkbookSourcePtr(std::make_shared<const XlsxSource>(std::move(wb)));
}

}  // namespace gw::wb
