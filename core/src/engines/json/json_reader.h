// The JSON reader: one JSON text in memory to one DataFrame, in two forms: a whole document (an array
// of objects, one row each, or a single object, one row) and JSON Lines (one object per line; blank
// lines are passed over; a leading UTF-8 byte-order mark is skipped). Phases, in order: parse (simdjson
// DOM; lines one at a time in place, a large document's array a run of elements at a time, any other
// document whole from a padded copy), infer the column set and types from the records, build typed columns.
// Nested objects become Struct columns and arrays List columns.
//
// Types: null < bool | int64 < float64 < text. The first `infer_rows` records decide; a later record
// whose value does not fit widens its column (int to float, anything else to text) and a key first met
// later adds a column, so no value is ever lost; both are reported in the stats. A value read into a
// text column that is not a JSON string keeps its compact JSON text. An integer beyond the int64 range
// is read as text holding its exact digits (account numbers must not lose any).
//
// Bounds: nesting deeper than `max_depth`, more than `max_keys` distinct keys, or more empty cells than
// the input can justify fail with a clean error, as do invalid UTF-8 and malformed JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "frame/dataframe.h"
#include "base/result.h"

namespace gw::json {

enum class JsonForm { Document, Lines };

struct JsonReadOptions {
  JsonForm form = JsonForm::Document;
  size_t infer_rows = 100;
  size_t max_depth = 64;       // nesting levels of arrays and objects, the document's own included
  size_t max_keys = 65536;     // distinct keys over all (nested) objects
  // JSON Lines of at least two chunks of `chunk_min_bytes` are cut at line ends and the chunks read on
  // up to `threads` threads (0: the CPUs the process may use), then joined; whenever the chunks do not
  // give exactly what one pass gives (a chunk fails, or their column sets or types differ), the input
  // is read again in one pass, which also gives the messages. A document of at least `chunk_min_bytes`
  // whose top level is an array is never parsed whole: runs of about `chunk_min_bytes / 64` bytes of its
  // elements are parsed on up to `threads` threads, the next runs while the records of the last ones
  // are read, in order, in one pass; should that fail, the whole document is parsed at once, which
  // gives the message.
  size_t threads = 0;
  size_t chunk_min_bytes = size_t{8} << 20;
};

struct JsonReadStats {
  size_t rows = 0;
  std::vector<std::string> late_columns;     // keys first met after the inference window
  std::vector<std::string> widened_columns;  // columns whose type a later value widened
  size_t padded_cells = 0;                   // empty cells added for keys a record lacks
  size_t keys = 0;                           // keys counted against max_keys
  size_t document_runs = 0;                  // runs a large document's array was parsed in (0: whole)
};

struct JsonTable {
  DataFrame frame;
  JsonReadStats stats;
};

// Messages of failures the engine shows as they are.
inline constexpr std::string_view kNotObjects = "can only deserialize json objects";

Result<JsonTable> read_json(std::string_view data, const JsonReadOptions& options = {});

}  // namespace gw::json
