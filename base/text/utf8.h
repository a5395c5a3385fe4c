// UTF-8 text: well-formedness and the two lossy repairs, code points, Unicode white space (the \s of
// the job dialect plus U+00A0), trimming, lower-casing, character counting and cutting by characters.
// Unless said otherwise, ill-formed bytes count as one character each and are never split or dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gw {

// Length of the well-formed UTF-8 sequence at the start of `s` (1..4), or 0 when it is ill-formed;
// then `*bad_len` (when given) receives the length of its maximal ill-formed prefix (at least 1).
size_t utf8_sequence_length(std::string_view s, size_t* bad_len = nullptr);
bool is_valid_utf8(std::string_view s);
// Every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed prefix).
std::string utf8_lossy(std::string_view s);
// Every byte that does not belong to a well-formed sequence replaced by U+FFFD (one per byte).
std::string utf8_lossy_per_byte(std::string_view s);

// Walks s as lossy UTF-8: `emit_run` receives each maximal well-formed run in order, and U+FFFD is
// appended to `out` in place of each maximal ill-formed prefix between them.
template <typename EmitRun>
inline void for_each_lossy_run(std::string& out, std::string_view s, EmitRun&& emit_run) {
  size_t run = 0;  // start of the pending well-formed run
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0;
    const size_t n = utf8_sequence_length(s.substr(i), &bad);
    if (n != 0) {
      i += n;
      continue;
    }
    emit_run(s.substr(run, i - run));
    out += "\xEF\xBF\xBD";
    i += bad;
    run = i;
  }
  emit_run(s.substr(run));
}

// Decodes the code point at s[i]; returns its byte length (1 for an ill-formed byte, cp = 0xFFFD).
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);
// A surrogate or a value past U+10FFFF is written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);
// Appends `count` UTF-16LE code units (the strings of the binary workbook formats) as UTF-8; a
// lone surrogate becomes U+FFFD.
void append_utf16le(const uint8_t* units, size_t count, std::string& out);

// Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t cp);
// Byte length of the white-space character at s[i], or 0 when there is none there.
size_t space_length_at(std::string_view s, size_t i);

std::string_view trim_unicode(std::string_view s);
bool is_blank(std::string_view s);  // empty after trim_unicode

// Unicode lower-casing, code point by code point (simple case mapping). With `special_casing`, U+0130
// (capital I with dot above) becomes "i" plus U+0307 as full lower-casing has it.
std::string lower_unicode(std::string_view s, bool special_casing = false);

size_t count_chars(std::string_view s);
// The first n characters of s (a prefix of s).
std::string_view first_chars(std::string_view s, size_t n);

}  // namespace gw
