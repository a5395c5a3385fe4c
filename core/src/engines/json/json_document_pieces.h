// A JSON document whose top level is one array, cut into runs of elements so that it can be parsed a
// run at a time: one light pass over the text finds where the array's elements end (strings and
// escapes respected, brackets counted, nothing else judged). Each run is later parsed as an array of
// its own, so a wrongly placed cut can only make a run fail to parse, never change what is read.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace gw::json {

// Consecutive elements of the document's array: [begin, end) of the text, the commas between them
// included, no bracket.
struct ElementRun {
  size_t begin = 0;
  size_t end = 0;
};

struct DocumentRuns {
  std::vector<ElementRun> runs;
};

// The runs of `data` (no byte-order mark), each of about `run_bytes` (at least one element), or nothing
// when `data` is not one array with at least one element and nothing but whitespace around it (as far
// as quotes, backslashes and brackets tell).
std::optional<DocumentRuns> cut_document(std::string_view data, size_t run_bytes);

// How many elements a run holds, as its commas outside strings and brackets tell.
size_t count_elements(std::string_view run);

}  // namespace gw::json
