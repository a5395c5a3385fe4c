// Scanning one sheet part in row ranges on several threads. The calling thread reads the part from its
// source (which the workbook reader decompresses ahead on a thread of its own) and cuts it into ranges
// of about ScanOptions::range_bytes, each ending right before a `<row` tag; workers
// check each range's characters and scan it into a sink of its own; the calling thread hands the sinks
// back in range order. A cut that lands anywhere but between two rows of <sheetData> (inside a comment,
// CDATA or a malformed tag) leaves its range unfinished, and anything irregular (an error of any kind, a
// row without a number at the start of a range, a range without a cut within the item limit) abandons
// the whole attempt: the caller then scans the sheet in one stream, which gives the sequential scan's
// cells or its exact error. Memory: a few ranges more than workers in flight.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "engines/xlsx/cell_sink.h"
#include "engines/xlsx/sheet_scanner.h"
#include "engines/xlsx/xml_stream.h"
#include "base/result.h"

namespace gw::xlsx {

// Where the cells of the ranges go.
class RangeSinks {
 public:
  virtual ~RangeSinks() = default;
  // A fresh sink for the cells of one range. Called on the worker threads, possibly at the same time.
  virtual std::unique_ptr<CellSink> open_range() = 0;
  // The range is scanned without fault; called on the worker that scanned it, before close_range.
  virtual void range_scanned(CellSink& sink) { (void)sink; }
  // The range's cells are complete; called on the calling thread in range order. Answer false to abandon
  // the attempt.
  virtual bool close_range(std::unique_ptr<CellSink> sink) = 0;
};

// The summary of the whole part, or none when the attempt was abandoned (or ranges would not help: one
// usable CPU, or a single thread asked for) and the sheet must be scanned with scan_sheet instead. The
// sinks closed before an abandonment hold cells that are to be thrown away.
std::optional<ScanSummary> scan_sheet_in_ranges(ByteSource& src, const SheetContext& ctx, RangeSinks& sinks,
                                                const ScanOptions& options = {});

// The offset of the last `<row` tag (followed by white space, '>' or '/') in bytes[from, end), or none.
std::optional<size_t> last_row_cut(std::string_view bytes, size_t from);

}  // namespace gw::xlsx
