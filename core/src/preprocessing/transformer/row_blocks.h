// Row blocks: a column's rows cut into blocks of equal size (the last one shorter) and worked on by a few
// threads of their own, for the stages that treat every row alike (number cleaning, dates, casts,
// truncation, the row filter). Each block is handed to exactly one call; calls for different blocks may run
// at the same time, so the work function writes only what belongs to its block. Small inputs stay on the
// caller's thread. An exception thrown by a call is rethrown to the caller once every thread has stopped.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/column.h"

namespace gw::tf {

struct RowBlockOptions {
  size_t block_rows = 64 * 1024;  // rows per block (0 is taken as 1)
  size_t threads = 0;             // most threads working at once; 0: the usable CPUs, at most 8
};

// Blocks of `rows` rows (none when rows is 0).
size_t row_block_count(size_t rows, const RowBlockOptions& options);
// How many threads for_each_row_block uses for `rows` rows (1: the caller's thread alone).
size_t row_block_threads(size_t rows, const RowBlockOptions& options);

// Calls work(block, begin, end) once for every block, [begin, end) being its rows.
void for_each_row_block(size_t rows, const RowBlockOptions& options,
                        const std::function<void(size_t block, size_t begin, size_t end)>& work);

// Per block, in row order: (row, text) entries, such as the source texts that did not convert.
using RowTexts = std::vector<std::vector<std::pair<size_t, std::string_view>>>;
// A String column of `rows` rows holding each entry's text at its row and null elsewhere (the entries
// of all blocks ascend by row).
ColumnPtr text_column_at_rows(size_t rows, const RowTexts& entries);

// A String column of `rows` nulls. Columns never change, so while one of that length is alive it is
// handed out again (the "_errors" columns of a sheet without errors share one), which spares zeroing
// eight bytes per row for each of them. Thread-safe.
ColumnPtr null_text_column(size_t rows);

// Whole bytes of a validity bitmap per block: block_rows rounded up to a multiple of 8.
RowBlockOptions bitmap_aligned(RowBlockOptions options);

}  // namespace gw::tf
