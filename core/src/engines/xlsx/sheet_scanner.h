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

}  // namespace gw::xlsx
