// The character check of workbook XML: a part must be UTF-8 text holding only the characters XML 1.0
// allows (tab, line feed, carriage return, U+0020..U+D7FF, U+E000..U+FFFD, U+10000..U+10FFFF). The
// streaming window runs it over every byte as it arrives, before any scanner sees them, so ill-formed
// text fails its part instead of reaching a value. ASCII is passed over 32 bytes per step.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gw::xlsx {

struct XmlCharsCheck {
  size_t good = 0;     // leading bytes that were checked and are allowed
  bool fault = false;  // the bytes at `good` are not allowed; otherwise any bytes after `good` are the
                       // start of a character cut off by the end of the input
};

XmlCharsCheck check_xml_chars(std::string_view bytes);

// What is wrong with the bytes at the start of `bytes` (a fault found by check_xml_chars, or a cut-off
// character): "invalid UTF-8 byte 0xFF", "character U+0001 is not allowed in XML".
std::string xml_chars_fault_text(std::string_view bytes);

}  // namespace gw::xlsx
