// XML text for the XML writers: escaped character data, and element names checked against the XML 1.0
// Name production. Whatever the data, what these produce is well-formed XML 1.0:
// - the five markup characters & < > ' " become entity references, and CR the reference &#13; (a raw CR
//   would be read back as LF);
// - characters XML 1.0 does not allow at all (control characters other than tab, line feed and carriage
//   return; U+FFFE and U+FFFF) and byte sequences that are not UTF-8 become U+FFFD, the replacement
//   character, since not even a character reference may carry them;
// - a column name that is not a valid element name is made into one (xml_element_name).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "formats/writers/chunk_writer.h"
#include "frame/text_form.h"

namespace gw::xml {

// Appends `text` as escaped character data (also fit for an attribute value in double quotes).
void append_escaped(std::string& out, std::string_view text);

// True when `name` matches the XML 1.0 Name production (fifth edition character classes); with
// `allow_colon` false a colon is refused too, so that the name is also a namespace-free local name.
bool is_valid_name(std::string_view name, bool allow_colon);

// `name` when it is a valid element name without a colon; otherwise the name with every character that
// cannot stand in a name (blanks, markup, colons, controls, bytes that are not UTF-8) replaced by '_',
// and with '_' put in front when the first character cannot begin a name ("1st col" -> "_1st_col",
// "" -> "_").
std::string xml_element_name(std::string_view name);

// Appends the escaped text of one cell (nothing for a null); `scratch` is reusable working space.
using CellFn = void (*)(std::string& out, const ColumnTextForm& form, size_t row, std::string& scratch);
// The encoder for a column, chosen once: strings escaped in place, forms that may hold markup built
// first and then escaped, the plain ASCII forms written as they are.
CellFn cell_encoder(const ColumnTextForm& form);

// Appends `rows` rows to `out`, each between row_open and row_close, with each cell between its column's
// open and close tags; hands full chunks to the sink between rows.
Status append_rows(ChunkWriter& out, size_t rows, const std::vector<ColumnTextForm>& forms,
                   const std::vector<CellFn>& encoders, std::string_view row_open, std::string_view row_close,
                   const std::vector<std::string>& opens, const std::vector<std::string>& closes);

}  // namespace gw::xml
