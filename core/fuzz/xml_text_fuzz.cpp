// Fuzz target for the XML writers' text: any bytes, escaped, must give UTF-8 character data that
// XML 1.0 accepts (no markup character outside an entity reference, no forbidden control character,
// no U+FFFE or U+FFFF; CR only as `&#13;`), and any bytes made into an element name must give a valid name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/writers/xml_text.h"
#include "base/text/utf8.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %zu bytes\n", what, text.size());
  std::abort();
}

void check_character_data(const std::string& out) {
  if (!gw::is_valid_utf8(out)) fail("escaped text is not UTF-8", out);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 && c != '\t' && c != '\n') fail("forbidden or raw control character (CR must be &#13;)", out);
    if (c == '<' || c == '>' || c == '"' || c == '\'') fail("bare markup character", out);
    if (c == '&') {
      const std::string_view rest(out.data() + i, out.size() - i);
      bool entity = false;
      // The five named references, and CR as a character reference (a raw CR would be normalised
      // to LF by every reader).
      for (std::string_view e : {"&amp;", "&lt;", "&gt;", "&apos;", "&quot;", "&#13;"})
        entity |= rest.substr(0, e.size()) == e;
      if (!entity) fail("bare ampersand", out);
    }
    if (c == 0xEF && i + 2 < out.size() && static_cast<unsigned char>(out[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(out[i + 2]) == 0xBE || static_cast<unsigned char>(out[i + 2]) == 0xBF)) {
      fail("noncharacter U+FFFE/U+FFFF", out);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  gw::xml::append_escaped(out, in);
  check_character_data(out);
  const std::string name = gw::xml::xml_element_name(in);
  if (!gw::xml::is_valid_name(name, /*allow_colon=*/false)) fail("element name is not a valid name", name);
  return 0;
}
