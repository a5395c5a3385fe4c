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

// Where the JSON value that starts at `pos` (whitespace allowed before it) ends: the offset of the first
// ',', ']' or '}' outside strings and outside any array or object the value opens, or `text.size()`
// when the text ends there; `std::string_view::npos` when the text ends inside a string or an unclosed
// array or object.
size_t element_end(std::string_view text, size_t pos);

// The runs of `data` (no byte-order mark), each of about `run_bytes` (at least one element), or nothing
// when `data` is not one array with at least one element and nothing but whitespace around it (as far
// as quotes, backslashes and brackets tell).
std::optional<DocumentRuns> cut_document(std::string_view data, size_t run_bytes);

// How many elements a run holds, as its commas outside strings and brackets tell.
size_t count_elements(std::string_view run);

}  // namespace gw::json
