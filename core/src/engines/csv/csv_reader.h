// The CSV reader: one UTF-8 CSV text in memory to one DataFrame. Phases, in order: skip the byte-order
// mark and check the text (utf8_check), read the header record, infer each column's type from the first
// records (cell_parse), then stream the records in batches (tokenizer) into typed column builders.
// A later value that does not fit its column's inferred type turns that column into text (read again
// from the buffer), so no value is lost. A large input of regular records is read in chunks on several
// threads (split at line feeds, each chunk accepted only where the records before it really end) and
// gives the same table; anything irregular is read record by record from the start instead. Ragged records: short ones are padded with nulls, long ones add
// columns with generated names. Given InputPages, the chunked read hands back the input as its values
// reach the columns, and has it brought back before reading it again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "frame/dataframe.h"
#include "base/result.h"

namespace gw::csv {

// The memory of the input text, for a chunked read that gives back the ranges whose values are
// already in the columns. Without it (CsvReadOptions::pages null) the text is kept whole.
class InputPages {
 public:
  static constexpr size_t kPageBytes = 4096;
  virtual ~InputPages() = default;
  // The reader will not read [begin, end) of the text again unless restore() comes first: the whole
  // pages (of kPageBytes) inside it may be given back. Called from several threads at once, never
  // twice for the same page.
  virtual void release(const char* begin, const char* end) = 0;
  // Every released range holds its bytes again, or an error when they cannot be had as they were.
  virtual Status restore() = 0;
};

struct CsvReadOptions {
  char separator = ',';
  bool has_header = true;     // the first record names the columns
  size_t infer_rows = 100;    // records that decide the column types
  // A value that does not fit its column's type becomes null instead of turning the column into text.
  bool mismatch_as_null = false;
  size_t max_columns = size_t{1} << 20;
  // Records per batch; a batch also ends once it holds this many fields.
  size_t batch_rows = 4096;
  size_t batch_fields = size_t{1} << 17;
  // Bytes per chunk of the parallel read after the inference records: 0 chooses from the input's size
  // and the CPUs (small inputs, and a process on one CPU, are read in one pass); any other value reads
  // in chunks of about that size even on one CPU.
  size_t chunk_bytes = 0;
  InputPages* pages = nullptr;  // not owned; see InputPages
};

struct CsvReadStats {
  size_t rows = 0;
  size_t short_rows = 0;       // records with fewer fields than columns, padded with nulls
  size_t long_rows = 0;        // records with more fields than the header (the first record)
  size_t added_columns = 0;    // columns beyond the header's, opened by long records
  size_t mismatched_values = 0;             // values read as null (mismatch_as_null)
  std::vector<std::string> retyped_columns;  // columns read as text after a value did not fit
  size_t chunks = 0;  // pieces the records were read in on several threads (0: read in one pass)
};

struct CsvTable {
  DataFrame frame;
  CsvReadStats stats;
};

// Reads the whole text. Errors: "empty CSV", invalid UTF-8 (the message contains "utf-8"), an
// unterminated quoted field, a record over max_columns fields, and ragged records that would need more
// empty cells than the input can justify.
Result<CsvTable> read_csv(std::string_view data, const CsvReadOptions& options = {});

}  // namespace gw::csv
