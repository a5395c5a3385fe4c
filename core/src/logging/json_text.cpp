// Report JSON text: number forms, string escaping, value writer, lossy UTF-8 and lower-casing.
#include "logging/json_text.h"

#include <cmath>
#include <cstdint>

#include <utf8proc.h>

#include "frame/value_text.h"
#include "logging/report.h"

namespace gw {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Walks s as lossy UTF-8: `emit_run` receives each maximal well-formed run in order, and U+FFFD is
// appended to `out` in place of each maximal ill-formed prefix between them.
template <typename EmitRun>
void for_each_lossy_run(std::string& out, std::string_view s, EmitRun&& emit_run) {
  // Bytes from run to i are known to be well-formed but not yet emitted.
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
    // The run goes out before the replacement to keep the input order, so emit_run has to append
    // to the same `out`. The run is empty when two ill-formed pieces touch. bad is at least 1
    // here, so the walk always advances.
    emit_run(s.substr(run, i - run));
    out += kReplacement;
    i += bad;
    run = i;
  }
  emit_run(s.substr(run));
}

}  // namespace

// Returns the length 1 to 4 of the character at the start of s, or 0 with *bad_len set to the
// number of bytes that one U+FFFD should replace. For E2 82 41 it reports 2, so the 'A' survives.
// Empty input also gives 0, with a bad length of 1.
size_t utf8_sequence_length(std::string_view s, size_t* bad_len) {
  auto fail = [&](size_t n) -> size_t {
    if (bad_len) *bad_len = n;
    return 0;
  };
  if (s.empty()) return fail(1);
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  size_t need = 0;
  // Narrowed for four lead bytes: after E0 and F0 it shuts out overlong forms, after ED the
  // surrogates, and after F4 code points above U+10FFFF.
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
    // Continuation bytes, C0, C1 and F5 to FF cannot start a character.
    return fail(1);
  }
  for (size_t k = 1; k <= need; ++k) {
    // Input that ends inside a character fails with the k bytes present, so a cut-off tail becomes
    // a single replacement.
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
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for_each_lossy_run(out, s, [&out](std::string_view run) { out.append(run); });
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Only well-formed runs pass through the escaper; the replacement characters are put between
  // them directly.
  for_each_lossy_run(out, s, [&out](std::string_view run) { append_json_escaped(out, run); });
  out.push_back('"');
}

void append_report_number(std::string& out, double v) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shared shortest form with ".0" on whole values is exactly the report's number form.
  append_double_shortest(out, v, /*keep_point_zero=*/true);
}

// Writes without any whitespace and recurses once per nesting level. Object members come out in
// insertion order, which ordered_json keeps, and keys get the same escaping and UTF-8 repair as
// string values.
void append_json_value(std::string& out, const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      out += "null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    // Kept apart from the signed case so that values above the int64_t maximum are written
    // exactly.
    case T::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case T::number_float:
      append_report_number(out, v.get<double>());
      return;
    case T::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        append_json_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        append_json_value(out, value);
      }
      out.push_back('}');
      return;
    }
  }
  out += "null";
}

std::string compact_json(const nlohmann::ordered_json& v) {
  std::string out;
  append_json_value(out, v);
  return out;
}

// Lower-cases one code point at a time without context, so a capital sigma gives the same letter
// at the end of a word as elsewhere. Ill-formed bytes are copied unchanged, so the result is valid
// UTF-8 only if the input was.
std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    const size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i), static_cast<utf8proc_ssize_t>(n), &cp);
    // utf8proc_tolower returns a single code point, so the one mapping that yields two is handled
    // apart.
    if (cp == 0x130) {
      out += "i\xCC\x87";  // full lower-casing of capital I with dot above: i + combining dot
    } else {
      utf8proc_uint8_t enc[4];
      const auto len = utf8proc_encode_char(utf8proc_tolower(cp), enc);
      out.append(reinterpret_cast<const char*>(enc), static_cast<size_t>(len));
    }
    // Advances by the input length, which can differ from the length written: the ohm sign U+2126
    // takes three bytes, its lower-case omega two.
    i += n;
  }
  return out;
}

}  // namespace gw
