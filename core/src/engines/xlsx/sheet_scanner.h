// The worksheet scanner: reads a sheet part as a byte stream, item by item (a row tag, a whole
// cell), and hands every cell that holds a value to a CellSink. No tree is built and no memory is
// allocated per cell; memory is one window plus the scratch of the longest cell text. Cells are
// sparse: a declared <dimension> is reported but never used to size anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engines/xlsx/cell_sink.h"
#include "engines/xlsx/shared_strings.h"
#include "engines/xlsx/styles.h"
#include "engines/xlsx/xml_stream.h"
#include "base/result.h"

namespace gw::xlsx {

struct SheetContext {
  const SharedStrings* strings = nullptr;  // null: a workbook without shared strings
  const StyleTable* styles = nullptr;      // null: every number is General
  bool date1904 = false;                   // the workbook's date system, for serial_days
};

struct ScanOptions {
  size_t max_item_bytes = 64u << 20;  // one cell element (or an unknown element skipped whole)
  size_t chunk_bytes = 1u << 20;      // decompression step
  bool fast_path = true;              // off: every cell through the general path (for tests)
  // Scanning a sheet in row ranges on several threads (range_scan.h): the aimed-for bytes of one range,
  // and the scanning threads (0: as many as the process may use, at most 12; 1: never in ranges).
  size_t range_bytes = 1u << 20;
  size_t range_threads = 0;
};

struct ScanSummary {
  uint64_t cells = 0;                  // delivered to the sink
  bool stopped = false;                // the sink asked to stop
  std::optional<CellRange> used;       // bounding box of the delivered cells
  std::optional<CellRange> dimension;  // as declared by the sheet; informational only
  uint64_t xml_bytes = 0;              // bytes of the part read
};

Result<ScanSummary> scan_sheet(ByteSource& src, std::string_view part_name, const SheetContext& ctx,
                               CellSink& sink, const ScanOptions& options = {});

// One piece of a sheet part scanned on its own (see range_scan.h).
struct RangeScan {
  bool regular = false;  // false: the piece must not be used, the sheet is to be scanned in one stream
  uint64_t cells = 0;
  std::optional<CellRange> used;
  std::optional<CellRange> dimension;
};

// Scans `bytes`, a piece of a sheet part in memory (readable for 16 bytes past its end) that starts at
// the part's start (`first`) or at a <row> tag directly inside <sheetData>, and ends at the part's end
// (`last`) or right before such a tag. The piece is regular when it is a run of whole items, free of
// errors, that leaves the scan between two rows of <sheetData> (or, for the last, at the document's
// end), and a piece that starts inside <sheetData> opens with a row that carries its number. Merged
// ranges are not delivered; the bytes' characters are not checked here.
RangeScan scan_sheet_range(std::string_view bytes, bool first, bool last, const SheetContext& ctx, CellSink& sink,
                           const ScanOptions& options = {});

}  // namespace gw::xlsx
