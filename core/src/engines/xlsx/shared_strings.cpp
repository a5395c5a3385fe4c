// Streaming parse of the shared string table.
#include "engines/xlsx/shared_strings.h"

#include <algorithm>
#include <charconv>

#include "engines/xlsx/rich_text.h"
#include "engines/xlsx/xml_lexer.h"

namespace gw::xlsx {

namespace {

// Skips a UTF-8 BOM and checks that the part starts with markup.
Status check_prolog(XmlWindow& w, std::string_view part) {
  // Four bytes cover the longest mark tested below; a shorter part ends the loop early, hence the
  // length checks that follow.
  while (w.end() - w.pos() < 4) {
    GW_ASSIGN_OR_RETURN(bool got, w.more());
    if (!got) break;
  }
  const char* p = w.pos();
  const char* end = w.end();
  // The casts matter where char is signed: a raw 0xFF byte would compare as -1.
  if (end - p >= 2 && ((static_cast<uint8_t>(p[0]) == 0xFF && static_cast<uint8_t>(p[1]) == 0xFE) ||
                       (static_cast<uint8_t>(p[0]) == 0xFE && static_cast<uint8_t>(p[1]) == 0xFF))) {
    return make_error(std::string(part) + ": UTF-16 XML is not supported");
  }
  if (end - p >= 3 && std::string_view(p, 3) == "\xEF\xBB\xBF") p += 3;
  while (p < end && xml::is_space(*p)) ++p;
  // A part of nothing but white space passes here and fails in parse, which finds no root.
  if (p < end && *p != '<') return make_error(std::string(part) + ": not an XML document");
  w.advance_to(p);
  return Status::success();
}

}  // namespace

// Each pass reads one item from w.pos() with p running ahead. The window advances past the item
// only once it is whole, so NeedMore refills and restarts it. offsets_ begins with 0 and gains the
// end of each string: "ab", "" and "c" give the bytes "abc" and the offsets 0, 2, 2, 3.
Result<SharedStrings> SharedStrings::parse(ByteSource& src, std::string_view part_name,
                                           const SharedStringsLimits& limits) {
  using xml::Lex;
  SharedStrings ss;
  XmlWindow w(src, part_name, limits.max_item_bytes);
  GW_RETURN_IF_ERROR(check_prolog(w, part_name));
  std::string err;
  xml::Tag tag;
  // Counts open elements. An <si> directly under the root never changes it, because
  // append_rich_text consumes the matching end tag too.
  int depth = 0;
  bool saw_root = false;
  auto fail = [&](const std::string& what, const char* at) {
    return make_error(std::string(part_name) + ": " + what + " (at byte " + std::to_string(w.offset_of(at)) +
                      ")");
  };
  for (;;) {
    const char* p = w.pos();
    const char* end = w.end();
    Lex r = Lex::NeedMore;
    if (xml::next_markup(p, end) == Lex::Ok) {
      // Checked before advance_to, which moves w.pos() past the skipped text.
      if (depth == 0) {
        for (const char* t = w.pos(); t < p; ++t) {
          if (!xml::is_space(*t)) return fail("text outside the root element", t);
        }
      }
      w.advance_to(p);
      const size_t mark = ss.data_.size();
      r = xml::lex_tag(p, end, tag, err);
      if (r == Lex::Ok) {
        if (tag.kind == xml::TagKind::Start && tag.is("si") && depth == 1) {
          r = append_rich_text(p, end, ss.data_, err);
          if (r == Lex::Ok) {
            // Tested before the new bound is added, so size() still counts only earlier strings:
            // with a limit of 2, the third fails.
            if (ss.size() >= limits.max_strings) {
              return fail("more than the limit of " + std::to_string(limits.max_strings) + " strings", p);
            }
            ss.offsets_.push_back(ss.data_.size());
          } else {
            ss.data_.resize(mark);  // retried as a whole after the refill
          }
        } else if (tag.kind == xml::TagKind::Empty && tag.is("si") && depth == 1) {
          if (ss.size() >= limits.max_strings) {
            return fail("more than the limit of " + std::to_string(limits.max_strings) + " strings", p);
          }
          // Repeating the current end records an empty string, which keeps the indexes of later
          // strings right.
          ss.offsets_.push_back(ss.data_.size());
        } else if (tag.kind == xml::TagKind::Start) {
          if (depth == 0 && saw_root) return fail("more than one root element", w.pos());
          if (depth == 0 && !tag.is("sst")) return fail("the root element is not <sst>", w.pos());
          if (depth == 0) {
            // Reserve from the declared count only as far as a modest cap: it is not trusted.
            std::string_view cnt = tag.attr("uniqueCount");
            uint64_t n = 0;
            // A missing or unreadable count leaves n at 0. A count of 5000000 reserves 65537
            // entries, and the vector grows from there.
            std::from_chars(cnt.data(), cnt.data() + cnt.size(), n);
            ss.offsets_.reserve(static_cast<size_t>(std::min<uint64_t>(n, 1u << 16)) + 1);
          }
          saw_root = true;
          ++depth;
        } else if (tag.kind == xml::TagKind::End) {
          // Tested before the decrement, so depth never goes negative.
          if (depth == 0) return fail("unbalanced end tag", w.pos());
          --depth;
        } else if (tag.kind == xml::TagKind::Empty && depth == 0) {
          if (saw_root) return fail("more than one root element", w.pos());
          saw_root = true;
        }
      }
    } else if (depth == 0) {
      for (const char* t = w.pos(); t < end; ++t) {
        if (!xml::is_space(*t)) return fail("text outside the root element", t);
      }
      // Blank text is given up at once, so it does not pile up in the window.
      w.advance_to(end);
    } else {
      w.advance_to(end);  // character data between elements
    }
    if (r == Lex::Ok) {
      w.advance_to(p);
      continue;
    }
    if (r == Lex::Error) return fail(err, w.pos());
    GW_ASSIGN_OR_RETURN(bool got, w.more());
    if (!got) {
      // Plain text has already been consumed by now, so bytes left over at the end of input belong
      // to an unfinished item.
      if (w.pos() != w.end()) return fail("unexpected end of document", w.pos());
      break;
    }
  }
  // Catches input that ends between items: no root at all, or elements still open.
  if (!saw_root || depth != 0) return make_error(std::string(part_name) + ": unexpected end of document");
  ss.data_.shrink_to_fit();
  ss.offsets_.shrink_to_fit();
  return ss;
}

}  // namespace gw::xlsx
