// Entity, character reference, line end and _xHHHH_ decoding.
#include "engines/xlsx/xml_text.h"

#include <cstring>
#include <utility>

#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace gw::xlsx {
namespace {

// Turns raw XML text into the characters it stands for, in one left-to-right pass. append_decoded
// copies runs of ordinary characters whole and stops where is_special says a character may need
// decoding for the given TextKind. References and underscore escapes then go to helpers that read
// from the raw text, so decoded output is never scanned again. text_is_literal asks the same
// is_special, so the two agree on what may be used undecoded.
bool is_special(char c, TextKind kind) {
  switch (c) {
    case '&':
    case '\r':
      return true;
    case '_':
      return kind == TextKind::CellText;
    case '\n':
    case '\t':
      return kind == TextKind::Attribute;
    default:
      return false;
  }
}

// Parses _xHHHH_ at s[i] (s[i] == '_'); answers the code unit or -1.
int ooxml_escape_at(std::string_view s, size_t i) {
  // The length test comes first because the indexing after it relies on seven characters being
  // there; it also answers -1 when i is already at the end of the text.
  if (i + 7 > s.size() || s[i + 1] != 'x' || s[i + 6] != '_') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = str::hex_digit_value(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool decode_reference(std::string_view s, size_t& i, std::string& out, std::string& err) {
  // s[i] == '&'
  size_t semi = s.find(';', i + 1);
  // The semicolon may sit at most 12 characters after the ampersand, so a stray '&' in long text
  // is refused instead of swallowing everything up to some distant semicolon.
  if (semi == std::string_view::npos || semi - i > 12) {
    err = "malformed character reference near '" + std::string(s.substr(i, 12)) + "'";
    return false;
  }
  std::string_view name = s.substr(i + 1, semi - i - 1);
  i = semi + 1;
  static constexpr std::pair<std::string_view, char> kPredefined[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [entity, ch] : kPredefined) {
    if (name == entity) {
      out += ch;
      return true;
    }
  }
  if (!name.empty() && name[0] == '#') {
    uint32_t cp = 0;
    bool hex = name.size() > 1 && name[1] == 'x';
    std::string_view digits = name.substr(hex ? 2 : 1);
    bool ok = !digits.empty();
    for (char c : digits) {
      int d = hex ? str::hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      // Testing cp before the multiplication keeps it within 32 bits: the largest value let
      // through is 0x10FFFF, and 0x10FFFF * 16 + 15 still fits, however many digits follow.
      if (d < 0 || cp > 0x10FFFF) {
        ok = false;
        break;
      }
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    if (!ok || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      err = "invalid character reference '&" + std::string(name) + ";'";
      return false;
    }
    gw::append_utf8(out, cp);
    return true;
  }
  err = "undefined entity '&" + std::string(name) + ";' (document type definitions are not read)";
  return false;
}

}  // namespace

bool text_is_literal(std::string_view raw, TextKind kind) {
  for (char c : raw) {
    if (is_special(c, kind)) return false;
  }
  return true;
}

bool append_decoded(std::string_view s, TextKind kind, std::string& out, std::string& err) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t run = i;
    while (run < n && !is_special(s[run], kind)) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const char c = s[i];
    if (c == '&') {
      // Escapes are decoded from the raw text only: a reference that spells "_x0041_" stays literal.
      if (!decode_reference(s, i, out, err)) return false;
      continue;
    }
    if (c == '\r') {
      out += kind == TextKind::Attribute ? ' ' : '\n';  // CR LF and lone CR both end one line
      ++i;
      if (i < n && s[i] == '\n') ++i;
      continue;
    }
    if (c == '\n' || c == '\t') {  // attributes only
      out += ' ';
      ++i;
      continue;
    }
    // '_' in cell text
    int unit = ooxml_escape_at(s, i);
    if (unit < 0) {
      out += '_';
      ++i;
      continue;
    }
    i += 7;
    uint32_t cp = static_cast<uint32_t>(unit);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      int low = ooxml_escape_at(s, i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For example, _xD83D__xDE00_ gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, one
        // character from two escapes.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
        i += 7;
      }
    }
    gw::append_utf8(out, cp);
  }
  return true;
}

}  // namespace gw::xlsx
