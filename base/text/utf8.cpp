// UTF-8 checks, repairs, code points, white space and case.
#include "base/text/utf8.h"

#include <utf8proc.h>

namespace gw {

namespace {

// U+FFFD in UTF-8, three bytes, so a text can grow when single bad bytes are replaced.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Walks s as lossy UTF-8: `emit_run` receives each maximal well-formed run in order, and U+FFFD is
// appended to `out` in place of each maximal ill-formed prefix between them.
}  // namespace

// Returns the length, 1 to 4, of the well-formed character at the start of s, or 0. On failure
// only, bad_len (which may be null) receives the length of the ill-formed prefix: E2 82 41 fails
// at k = 2, so it gets 2 and the 41 is left to be read as a character.
size_t utf8_sequence_length(std::string_view s, size_t* bad_len) {
  auto fail = [&](size_t n) -> size_t {
    if (bad_len) *bad_len = n;
    return 0;
  };
  // Empty input counts as a failure with length 1 although there is no byte to skip, so callers
  // must test for the end themselves.
  if (s.empty()) return fail(1);
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  size_t need = 0;
  // Four lead bytes narrow this range. E0 and F0 raise lo to shut out overlong forms, ED lowers hi
  // to shut out surrogates, and F4 lowers it to stop at U+10FFFF. ED A0 80, which would be U+D800,
  // thus fails at its second byte.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (in_range(b0, 0xC2, 0xDF)) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if (in_range(b0, 0xE1, 0xEC) || in_range(b0, 0xEE, 0xEF)) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (in_range(b0, 0xF1, 0xF3)) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    // What is left can't start a character: continuation bytes 80 to BF, C0 and C1 (overlong), and
    // F5 to FF (beyond U+10FFFF).
    return fail(1);
  }
  for (size_t k = 1; k <= need; ++k) {
    // Text that ends inside a character fails with the number of bytes that were still good.
    if (k >= s.size()) return fail(k);
    const auto b = static_cast<unsigned char>(s[k]);
    const bool ok = k == 1 ? in_range(b, lo, hi) : in_range(b, 0x80, 0xBF);
    if (!ok) return fail(k);
  }
  return need + 1;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  // Well-formed text is copied whole; the walk with replacements runs only when there is something
  // to repair.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for_each_lossy_run(out, s, [&out](std::string_view run) { out.append(run); });
  return out;
}

std::string utf8_lossy_per_byte(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) {
      out += kReplacement;
      // Advancing by one byte sets this apart from utf8_lossy: a cut-off E2 82 becomes two U+FFFD
      // here and one there.
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}


// Needs i < s.size(). An ill-formed byte gives U+FFFD with length 1, while a real U+FFFD in the
// text has length 3, so the returned length tells the two apart.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  utf8proc_int32_t c = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  if (n <= 0 || c < 0) {
    cp = 0xFFFD;
    return 1;
  }
  cp = static_cast<char32_t>(c);
  return static_cast<size_t>(n);
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form and are replaced before the length is
  // chosen.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Six bits go into each trailing byte and the rest into the lead byte: U+20AC gives E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_utf16le(const uint8_t* units, size_t count, std::string& out) {
  // Units are put together from single bytes, so the buffer needs no alignment and the host's byte
  // order doesn't matter. count is in units: 2 * count bytes are read.
  auto unit = [units](size_t i) { return static_cast<uint32_t>(units[2 * i] | (units[2 * i + 1] << 8)); };
  for (size_t i = 0; i < count; ++i) {
    uint32_t u = unit(i);
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
      const uint32_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        // The extra ++i skips the second half; if that isn't a low surrogate, it is handled as a
        // unit of its own.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, u);  // a lone surrogate turns into U+FFFD there
  }
}

bool is_unicode_space(char32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0x85) return false;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

size_t space_length_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) ? 1 : 0;
  // These are the lead bytes of the non-ASCII spaces in is_unicode_space: C2 for U+0085 and
  // U+00A0, E1 for U+1680, E2 for U+2000 to U+205F, E3 for U+3000. A space added there with
  // another lead byte must be added here too.
  if (b0 != 0xC2 && b0 != 0xE1 && b0 != 0xE2 && b0 != 0xE3) return 0;  // quick reject
  char32_t cp = 0;
  const size_t n = decode_utf8(s, i, cp);
  return is_unicode_space(cp) ? n : 0;
}

std::string_view trim_unicode(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const size_t n = space_length_at(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    const size_t n = space_length_at(s, start);
    // The space must end exactly at e. In a blank followed by a stray 80, the step back lands on
    // the blank, whose length 1 falls short of e, so trimming stops and the stray byte is kept.
    if (n == 0 || start + n != e) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Wider than str::is_blank, which knows only ASCII white space: a lone U+00A0 is blank here but
// not there.
bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

std::string lower_unicode(std::string_view s, bool special_casing) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out += (b0 >= 'A' && b0 <= 'Z') ? static_cast<char>(b0 + 32) : static_cast<char>(b0);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = decode_utf8(s, i, cp);
    // ASCII was handled above, so length 1 can only mean an ill-formed byte.
    if (n == 1) {
      out += s[i];  // ill-formed byte kept as it is
    } else if (special_casing && cp == 0x130) {
      out += "i\xCC\x87";  // capital I with dot above: i + combining dot above
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
    i += n;
  }
  return out;
}

// Each ill-formed byte counts as one character, so a cut-off E2 82 counts as 2.
size_t count_chars(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    i += decode_utf8(s, i, cp);
    ++count;
  }
  return count;
}

// Counts as count_chars does and returns a view that ends between characters, never inside a
// well-formed one. If n exceeds the count, the whole text comes back.
std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  size_t count = 0;
  while (i < s.size() && count < n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      char32_t cp = 0;
      i += decode_utf8(s, i, cp);
    }
    ++count;
  }
  return s.substr(0, i);
}

}  // namespace gw
