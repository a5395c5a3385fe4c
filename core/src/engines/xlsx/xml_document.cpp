// Tag walking over in-memory parts.
#include "engines/xlsx/xml_document.h"

#include "engines/xlsx/xml_chars.h"

namespace gw::xlsx {

namespace {

// Skips a UTF-8 byte order mark and whitespace; refuses UTF-16 and documents that do not start
// with markup.
Status check_start(std::string_view doc, size_t& i, std::string_view part) {
  // Tested before the character check, which would report these bytes merely as invalid UTF-8.
  if (doc.size() >= 2 && ((static_cast<uint8_t>(doc[0]) == 0xFF && static_cast<uint8_t>(doc[1]) == 0xFE) ||
                          (static_cast<uint8_t>(doc[0]) == 0xFE && static_cast<uint8_t>(doc[1]) == 0xFF))) {
    return make_error(std::string(part) + ": UTF-16 XML is not supported");
  }
  const XmlCharsCheck chars = check_xml_chars(doc);
  // Covers a forbidden character and also one cut off at the end, since good stops short of the
  // size in both cases.
  if (chars.good < doc.size()) {
    return make_error(std::string(part) + ": not well-formed XML: " + xml_chars_fault_text(doc.substr(chars.good)) +
                      " (at byte " + std::to_string(chars.good) + ")");
  }
  // The byte order mark is a valid character and passes the check above; left in place, it would
  // fail the test for '<' below.
  if (doc.size() >= 3 && doc.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (i < doc.size() && xml::is_space(doc[i])) ++i;
  if (i >= doc.size() || doc[i] != '<') return make_error(std::string(part) + ": not an XML document");
  return Status::success();
}

}  // namespace

// Lexes one tag after another and passes it to visit, stopping at the first error from either. The
// depth rises before a start tag is visited and falls after an end tag is, so both report the same
// number: an element directly under the root gets 2 for each.
Status walk_tags(std::string_view doc, std::string_view part_name, const TagVisitor& visit) {
  size_t start = 0;
  GW_RETURN_IF_ERROR(check_start(doc, start, part_name));
  const char* p = doc.data() + start;
  const char* end = doc.data() + doc.size();
  std::string err;
  xml::Tag tag;
  int depth = 0;
  bool saw_root = false;
  auto fail = [&](const std::string& what) { return make_error(std::string(part_name) + ": " + what); };
  while (p < end) {
    if (xml::next_markup(p, end) != xml::Lex::Ok) break;
    xml::Lex r = xml::lex_tag(p, end, tag, err);
    // The whole document is already in memory, so there is nothing to refill from and NeedMore
    // means it is truncated.
    if (r == xml::Lex::NeedMore) return fail("unexpected end of document");
    if (r == xml::Lex::Error) return fail(err);
    switch (tag.kind) {
      case xml::TagKind::Start:
        if (depth == 0 && saw_root) return fail("more than one root element");
        saw_root = true;
        ++depth;
        GW_RETURN_IF_ERROR(visit(tag, depth));
        break;
      case xml::TagKind::Empty:
        if (depth == 0 && saw_root) return fail("more than one root element");
        saw_root = true;
        // Visited at the depth a start tag would have, but depth itself stays and no End call
        // follows. A visitor that waits for an end tag must therefore tell Empty from Start.
        GW_RETURN_IF_ERROR(visit(tag, depth + 1));
        break;
      case xml::TagKind::End:
        if (depth == 0) return fail("unbalanced end tag </" + std::string(tag.local) + ">");
        GW_RETURN_IF_ERROR(visit(tag, depth));
        --depth;
        break;
      case xml::TagKind::Other:
        break;
    }
  }
  // Reached when no markup is left: fails if an element is still open or if there was none, as in
  // a document of comments only.
  if (!saw_root || depth != 0) return fail("unexpected end of document");
  return Status::success();
}

Result<std::string> attr_text(std::string_view raw) {
  std::string out, err;
  if (!append_decoded(raw, TextKind::Attribute, out, err)) return make_error(err);
  return out;
}

// Case counts, so "TRUE" is false; an absent attribute arrives as an empty view and is false too.
bool xml_bool(std::string_view raw) { return raw == "1" || raw == "true"; }

}  // namespace gw::xlsx
