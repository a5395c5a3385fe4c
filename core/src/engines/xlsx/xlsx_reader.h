// XlsxWorkbook: an XLSX or XLSM workbook opened from a random-access input. Opening reads the
// package relationships, the workbook part (sheet names, visibility, date system), the shared
// strings and the styles; sheets are then scanned one at a time, on demand, straight from the
// archive into a CellSink. The object is read-only after open: several threads may scan different
// sheets at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/xlsx/cell_sink.h"
#include "engines/xlsx/range_scan.h"
#include "engines/xlsx/shared_strings.h"
#include "engines/xlsx/sheet_scanner.h"
#include "engines/xlsx/styles.h"
#include "engines/xlsx/workbook_part.h"
#include "base/zip/random_access_input.h"
#include "base/zip/zip_archive.h"
#include "base/result.h"

namespace gw::xlsx {

struct XlsxOptions {
  zip::ZipLimits zip;
  // Parts read whole (workbook, relationships, styles, content types) may be at most this large.
  uint64_t max_metadata_part_bytes = 256ull << 20;
  SharedStringsLimits shared_strings;
  ScanOptions scan;
};

enum class SheetKind : uint8_t { Worksheet, Chartsheet, Dialogsheet, Macrosheet, Other };

struct SheetInfo {
  std::string name;
  SheetState state = SheetState::Visible;
  SheetKind kind = SheetKind::Worksheet;
  std::string part;  // the sheet's part in the package; empty when its relationship is missing
};

class XlsxWorkbook {
 public:
  static Result<std::unique_ptr<XlsxWorkbook>> open(std::shared_ptr<const zip::RandomAccessInput> input,
                                                    const XlsxOptions& options = {});

  // Every sheet of the workbook in workbook order, whatever its kind or visibility.
  const std::vector<SheetInfo>& sheets() const { return sheets_; }
  std::optional<size_t> sheet_index(std::string_view name) const;
  bool date1904() const { return date1904_; }
  const SharedStrings& shared_strings() const { return strings_; }

  // Scans sheet `index` into `sink`. A sheet whose part is missing from the package is an error.
  Result<ScanSummary> read_sheet(size_t index, CellSink& sink) const;
  // Scans sheet `index` in row ranges on several threads (range_scan.h). None: the attempt was
  // abandoned (or would not help), and the sheet is to be read with read_sheet.
  Result<std::optional<ScanSummary>> read_sheet_in_ranges(size_t index, RangeSinks& sinks) const;

 private:
  XlsxWorkbook() = default;
  Status load(std::shared_ptr<const zip::RandomAccessInput> input, const XlsxOptions& options);
  Result<std::string> read_part(std::string_view part) const;
  Result<std::unique_ptr<zip::EntryReader>> open_sheet_part(size_t index) const;

  XlsxOptions options_;
  std::shared_ptr<const zip::ZipArchive> archive_;
  std::vector<SheetInfo> sheets_;
  bool date1904_ = false;
  SharedStrings strings_;
  StyleTable styles_;
};

}  // namespace gw::xlsx
