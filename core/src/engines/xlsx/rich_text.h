// The text of a string item (<si> in shared strings, <is> in an inline string cell): the <t>
// elements directly inside it or inside its <r> runs, concatenated; phonetic runs (<rPh>) and run
// properties are not part of the value.
#pragma once

#include <string>

#include "engines/xlsx/xml_lexer.h"

namespace gw::xlsx {

// Called after the container's start tag; consumes through its end tag.
inline xml::Lex append_rich_text(const char*& p, const char* end, std::string& out, std::string& err) {
  using xml::Lex;
  xml::Tag tag;
  for (;;) {
    if (xml::next_markup(p, end) != Lex::Ok) return Lex::NeedMore;
    Lex r = xml::lex_tag(p, end, tag, err);
    if (r != Lex::Ok) return r;
    switch (tag.kind) {
      case xml::TagKind::Start:
        if (tag.is("t")) {
          r = xml::append_text(p, end, TextKind::CellText, out, err);
        } else if (!tag.is("r")) {  // a run's own <t> is part of the text; everything else is not
          r = xml::skip_element(p, end, err);
        }
        if (r != Lex::Ok) return r;
        break;
      case xml::TagKind::End:
        if (!tag.is("r")) return Lex::Ok;  // the container ends
        break;
      default:
        break;
    }
  }
}

}  // namespace gw::xlsx
