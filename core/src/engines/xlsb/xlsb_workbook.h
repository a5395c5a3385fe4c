// XlsbWorkbook: a binary workbook (XLSB) as a WorkbookSource. Opening reads the package relationships,
// the workbook part (sheet names, visibility, relationship ids, date system), the shared strings and
// the styles (which cell formats show dates); sheets are streamed record by record, on demand, into a
// SheetCellSink. RK numbers stored as integers arrive as integers, every other number as a float.
// Read-only after open: several threads may read different sheets at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engines/workbook/workbook_source.h"
#include "engines/xlsx/workbook_part.h"
#include "engines/xlsx/xml_stream.h"
#include "base/zip/zip_archive.h"
#include "base/result.h"

namespace gw::xlsb {

struct XlsbOptions {
  zip::ZipLimits zip;
  uint64_t max_relationship_part_bytes = 16ull << 20;
  size_t max_record_bytes = 64u << 20;  // one record of a part
  uint64_t max_strings = 64ull << 20;
};

// Record types this reader understands.
enum RecordType : uint32_t {
  kRowHdr = 0,
  kCellBlank = 1,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellSt = 6,
  kCellIsst = 7,
  kFmlaString = 8,
  kFmlaNum = 9,
  kFmlaBool = 10,
  kFmlaError = 11,
  kShortBlank = 12,  // short forms: no column, the previous cell's column + 1
  kShortRk = 13,
  kShortError = 14,
  kShortBool = 15,
  kShortReal = 16,
  kShortSt = 17,
  kShortIsst = 18,
  kSstItem = 19,
  kFmt = 44,
  kXf = 47,
  kCellRString = 62,
  kShortRString = 63,
  kWbProp = 153,
  kBundleSh = 156,
  kBeginSst = 159,
  kBeginFmts = 615,
  kEndFmts = 616,
  kBeginCellXfs = 617,
  kEndCellXfs = 618,
};

struct XlsbSheet {
  std::string name;
  xlsx::SheetState state = xlsx::SheetState::Visible;
  std::string rel_id;
  std::string part;  // empty when the relationship is missing
};

struct WorkbookInfo {
  std::vector<XlsbSheet> sheets;
  bool date1904 = false;
};

// Every string of the shared string table in one flat buffer.
class StringTable {
 public:
  StringTable() : offsets_{0} {}
  size_t size() const { return offsets_.size() - 1; }
  std::string_view get(size_t i) const {
    return std::string_view(data_.data() + offsets_[i], static_cast<size_t>(offsets_[i + 1] - offsets_[i]));
  }
  // The entries back to back, and their size()+1 bounds within them.
  std::string_view bytes() const { return data_; }
  const uint64_t* offsets() const { return offsets_.data(); }

 private:
  friend Result<StringTable> parse_shared_strings(xlsx::ByteSource&, std::string_view, const XlsbOptions&);
  std::string data_;
  std::vector<uint64_t> offsets_;
};

// For each cell format index, whether its number format shows a date or time.
struct DateStyles {
  std::vector<uint8_t> date_xf;
  bool is_date(uint32_t xf) const { return xf < date_xf.size() && date_xf[xf] != 0; }
};

struct SheetContext {
  const StringTable* strings = nullptr;
  const DateStyles* styles = nullptr;
  bool date1904 = false;
};

// The parts' parsers, over any byte source (the package reader uses ZIP entries).
Result<WorkbookInfo> parse_workbook(xlsx::ByteSource& src, std::string_view part, const XlsbOptions& options = {});
Result<StringTable> parse_shared_strings(xlsx::ByteSource& src, std::string_view part, const XlsbOptions& options = {});
Result<DateStyles> parse_styles(xlsx::ByteSource& src, std::string_view part, const XlsbOptions& options = {});
Status scan_sheet(xlsx::ByteSource& src, std::string_view part, const SheetContext& ctx, wb::SheetCellSink& sink,
                  const XlsbOptions& options = {});

class XlsbWorkbook final : public wb::WorkbookSource {
 public:
  static Result<std::shared_ptr<const XlsbWorkbook>> open(std::shared_ptr<const zip::RandomAccessInput> input,
                                                          const XlsbOptions& options = {});

  wb::WorkbookFormat format() const override { return wb::WorkbookFormat::Xlsb; }
  const std::vector<std::string>& sheet_names() const override { return names_; }
  bool date1904() const override { return date1904_; }
  Status read_sheet(size_t index, wb::SheetCellSink& sink) const override;

  const std::vector<XlsbSheet>& sheets() const { return sheets_; }
  const StringTable& shared_strings() const { return strings_; }
  const wb::TextDictionary* text_dictionary() const override { return dictionary_.get(); }

 private:
  XlsbWorkbook() = default;
  Status load(std::shared_ptr<const zip::RandomAccessInput> input, const XlsbOptions& options);
  Result<std::unique_ptr<xlsx::ByteSource>> part_source(std::string_view part) const;

  XlsbOptions options_;
  std::shared_ptr<const zip::ZipArchive> archive_;
  std::vector<XlsbSheet> sheets_;
  std::vector<std::string> names_;
  bool date1904_ = false;
  StringTable strings_;
  std::unique_ptr<wb::TextDictionary> dictionary_;  // over strings_
  DateStyles styles_;
};

}  // namespace gw::xlsb
