// OdsWorkbook: an OpenDocument spreadsheet (ODS) as a WorkbookSource. All sheets live in one part,
// content.xml: opening streams it once to list the tables (names and where each starts); reading a
// sheet streams the part again, passes over the bytes before its table without parsing them, and
// parses that table cell by cell without building a tree. Numbers are floats, dates and times become
// serial date-times (texts that do not parse stay ISO texts). Repeat counts never drive a loop over
// empty cells, and repeated cells with values count against the sheet's cell limit. Read-only after
// open: several threads may read different sheets at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engines/workbook/workbook_source.h"
#include "engines/xlsx/xml_stream.h"
#include "base/zip/zip_archive.h"
#include "base/result.h"

namespace gw::ods {

struct OdsOptions {
  zip::ZipLimits zip;
  size_t max_item_bytes = 64u << 20;        // one cell element, or one tag
  size_t chunk_bytes = 1u << 20;            // decompression step
  uint64_t max_cells_per_sheet = 1ull << 26;  // value cells of one sheet, repeats included
  int max_depth = 64;                       // element nesting inside a table or a cell
};

// Where each table of content.xml starts (offset of its start tag in the part).
struct TableEntry {
  std::string name;
  uint64_t offset = 0;
};

// Lists the tables of a content part; the part must be an OpenDocument content document. A table's
// content is passed over up to its end tag without being parsed.
Result<std::vector<TableEntry>> list_tables(xlsx::ByteSource& src, std::string_view part,
                                            const OdsOptions& options = {});
// Parses the table whose start tag begins the source and hands its value cells to `sink`.
Status scan_table(xlsx::ByteSource& src, std::string_view part, wb::SheetCellSink& sink,
                  const OdsOptions& options = {});

// office:date-value ("2024-01-15", "2024-01-15T10:30:00.5", "2024-01-15T10:30:00.000Z") to days since
// 1899-12-30 (a plain count, as date-time cells carry it); a zone is passed over (the written time is
// the value). False for any other form.
bool parse_date_value(std::string_view text, double& days);
// office:time-value (an ISO 8601 duration in days and time: "PT10H30M00S", "-P1DT2H") to days.
bool parse_time_value(std::string_view text, double& days);

class OdsWorkbook final : public wb::WorkbookSource {
 public:
  static Result<std::shared_ptr<const OdsWorkbook>> open(std::shared_ptr<const zip::RandomAccessInput> input,
                                                         const OdsOptions& options = {});

  wb::WorkbookFormat format() const override { return wb::WorkbookFormat::Ods; }
  const std::vector<std::string>& sheet_names() const override { return names_; }
  bool date1904() const override { return false; }  // dates are stored as dates, not as serials
  Status read_sheet(size_t index, wb::SheetCellSink& sink) const override;

 private:
  OdsWorkbook() = default;
  Status load(std::shared_ptr<const zip::RandomAccessInput> input, const OdsOptions& options);

  OdsOptions options_;
  std::shared_ptr<const zip::ZipArchive> archive_;
  size_t content_ = 0;  // entry index of content.xml
  std::vector<TableEntry> tables_;
  std::vector<std::string> names_;
};

}  // namespace gw::ods
