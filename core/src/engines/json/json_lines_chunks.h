// JSON Lines read in chunks side by side: the input cut at line ends, each chunk read by `read_json` on
// a thread of its own, the columns joined in order. Used only when the join is exactly what one pass
// over the whole input gives; otherwise the caller reads the input in one pass.
#pragma once

#include <optional>
#include <string_view>

#include "engines/json/json_reader.h"

namespace gw::json {

// The table, or nothing when the input is too small to cut, a chunk fails, or the chunks' columns
// differ in names, order or types (then one pass decides, with its messages). `data` has no
// byte-order mark.
std::optional<JsonTable> read_lines_in_chunks(std::string_view data, const JsonReadOptions& options);

}  // namespace gw::json
