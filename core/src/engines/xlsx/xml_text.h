// Decoding of XML character data as it appears in workbook parts: the five predefined entities and
// numeric character references (no DTD is ever read, so no other entity exists), line-end
// normalisation, and the _xHHHH_ escapes that spreadsheet text uses for characters XML cannot carry.
#pragma once

#include <string>
#include <string_view>

namespace gw::xlsx {

enum class TextKind : uint8_t {
  Plain,      // element content: references and line ends
  CellText,   // cell or shared string text: also _xHHHH_ escapes
  Attribute,  // attribute value: also tab/newline to space, as XML requires
};

// True when `raw` holds nothing that decoding would change, so it can be used as it is.
bool text_is_literal(std::string_view raw, TextKind kind);

// Appends the decoded form of `raw` to `out`. On a malformed or unknown reference answers false and
// sets `err` (the partial output is left in `out`).
bool append_decoded(std::string_view raw, TextKind kind, std::string& out, std::string& err);

}  // namespace gw::xlsx
