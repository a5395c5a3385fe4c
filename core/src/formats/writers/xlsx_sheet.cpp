// Worksheet cells: per-column encoders chosen once, texts escaped in one pass.
#include "formats/writers/xlsx_sheet.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "base/text/utf8.h"
#include "frame/value_text.h"

namespace gw::xlsx {
namespace {

constexpr double kEpochSerial = 25569.0;  // 1970-01-01 in the 1900 date system
// Divides a time of day in microseconds into the fraction of a day that a worksheet stores.
constexpr double kMicrosPerDayF = 86'400'000'000.0;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// Whole numbers up to this size are written with integer digits (the same value, fewer steps).
constexpr double kIntegerDigits = 9'007'199'254'740'992.0;  // 2^53

// Bytes that need a look in a text: markup, control characters other than tab and line feed, '_' (which
// may begin an _xHHHH_ look-alike) and 0xEF (which may begin U+FFFE or U+FFFF).
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  // Carriage return counts as special: an XML parser turns a raw one into a line feed, so it has
  // to be written as an escape to survive.
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t' && c != '\n';
  t['&'] = t['<'] = t['>'] = t['_'] = true;
  t[0xEF] = true;
  return t;
}();

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True when s[i..] reads _xHHHH_ (some readers take _XHHHH_ too), which readers would decode.
bool escape_like_at(std::string_view s, size_t i) {
  // The length test comes first and guards the six look-ahead reads; seven characters are needed
  // in all, as in _x0041_.
  return i + 7 <= s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X') && is_hex(s[i + 2]) && is_hex(s[i + 3]) &&
         is_hex(s[i + 4]) && is_hex(s[i + 5]) && s[i + 6] == '_';
}

// Expects well-formed UTF-8; callers check or mend the text first. Bytes from `run` up to `i` are
// pending: they need no change and are copied in one append when a special byte or the end is met.
void append_escaped_valid(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kSpecial[c]) continue;
    switch (c) {
      case '&':
        out.append(s.data() + run, i - run);
        out += "&amp;";
        break;
      case '<':
        out.append(s.data() + run, i - run);
        out += "&lt;";
        break;
      case '>':
        out.append(s.data() + run, i - run);
        out += "&gt;";
        break;
      case '_':
        // `continue` goes on with the outer loop and leaves `run` alone, so an ordinary underscore
        // stays in the pending stretch. In a match just the underscore is escaped: _x0041_ becomes
        // _x005F_x0041_, which a reader decodes back to the original text.
        if (!escape_like_at(s, i)) continue;
        out.append(s.data() + run, i - run);
        out += "_x005F_";
        break;
      case 0xEF:
        // Other characters that begin with 0xEF, such as full-width forms, are kept. For the two
        // noncharacters, XML allows no such code point, so all three bytes are replaced and `i`
        // skips the two that follow.
        if (i + 2 >= s.size() || s[i + 1] != '\xBF' || (s[i + 2] != '\xBE' && s[i + 2] != '\xBF')) continue;
        out.append(s.data() + run, i - run);
        out += kReplacement;
        i += 2;
        break;
      // NUL gets the replacement character instead of an _x0000_ escape.
      case 0:
        out.append(s.data() + run, i - run);
        out += kReplacement;
        break;
      default:  // a control character
        out.append(s.data() + run, i - run);
        out += "_x00";
        // These characters are below 0x20, so two hex digits after the fixed "00" are enough: 0x1B
        // becomes _x001B_.
        out += kHex[c >> 4];
        out += kHex[c & 15];
        out += '_';
        break;
    }
    run = i + 1;
  }
  // Copies what follows the last special byte; a text without one is copied whole here.
  out.append(s.data() + run, s.size() - run);
}

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// <is><t>, with xml:space="preserve" when blanks at either end must survive.
void append_inline_text(std::string& out, std::string_view text, bool utf8) {
  // The empty test must come first, since front() and back() need at least one character.
  if (!text.empty() && (is_blank_byte(text.front()) || is_blank_byte(text.back()))) {
    out += "<is><t xml:space=\"preserve\">";
  } else {
    out += "<is><t>";
  }
  // `utf8` is the caller's word that the text is well-formed, which saves checking each cell
  // again. False means not known, so the text is checked here.
  if (utf8 || is_valid_utf8(text)) {
    append_escaped_valid(out, text);
  } else {
    append_escaped_valid(out, utf8_lossy(text));
  }
  // Closes the cell as well, so the caller must already have written its opening tag up to and
  // including '>'.
  out += "</t></is></c>";
}

void append_number_value(std::string& out, double v) {
  // The size test comes first in effect too: NaN and infinities fail it, so the cast to int64_t
  // stays defined. Minus zero is kept out because an integer would lose its sign. 3.0 is written
  // as 3, while 2.5 takes the shortest form.
  if (std::fabs(v) < kIntegerDigits && v == std::trunc(v) && !(v == 0 && std::signbit(v))) {
    append_int(out, static_cast<int64_t>(v));
  } else {
    append_double_shortest(out, v, false);
  }
}

// `style_attr` has to begin with the quote that ends the r attribute, which open_cell leaves open.
// The pieces join up as <c r="B5" s="2"><v>45292</v></c>.
void append_value(std::string& out, double v, const char* style_attr) {
  out += style_attr;
  out += "><v>";
  append_number_value(out, v);
  out += "</v></c>";
}

// Each result starts by closing the r attribute's quote, even without a style. The s numbers are
// positions in the workbook's list of cell formats, so that list has to keep the same order.
const char* style_attr(Style s) {
  switch (s) {
    case Style::Bold: return "\" s=\"1\"";
    case Style::Date: return "\" s=\"2\"";
    case Style::Datetime: return "\" s=\"3\"";
    case Style::Time: return "\" s=\"4\"";
    case Style::None: break;
  }
  return "\"";
}

}  // namespace

// The single decision on how a column is stored: the label, the encoder and the length check all
// follow it. A new kind needs a case in cell_label and in the SheetColumn constructor.
CellKind cell_kind(const Column& column) {
  const DType t = column.dtype();
  if (t == DType::Boolean) return CellKind::Boolean;
  if (is_integer(t) || is_float(t)) return CellKind::Number;
  if (t == DType::Date) return CellKind::Date;
  // A zoned date-time is a text cell (its text, with the offset): a serial has no zone.
  if (t == DType::Datetime) return column.datetime().zone.empty() ? CellKind::Datetime : CellKind::Text;
  if (t == DType::Time) return CellKind::Time;
  return CellKind::Text;  // String, Duration, nested values, Null
}

const char* cell_label(const Column& column) {
  const DType t = column.dtype();
  // Follows the cell's kind and not just the column's type, so a zoned date-time is labelled as
  // text. Numbers are split further by type.
  switch (cell_kind(column)) {
    case CellKind::Boolean: return "логическое значение";
    case CellKind::Number:
      if (is_unsigned_integer(t)) return "беззнаковое число";
      if (is_signed_integer(t)) return "целое число";
      return "дробное число";
    case CellKind::Date: return "дата";
    case CellKind::Datetime: return "дата-время";
    case CellKind::Time: return "время";
    case CellKind::Text: break;
  }
  return "текст";
}

std::string column_letters(size_t index) {
  std::string s;
  size_t n = index + 1;
  while (n > 0) {
    // Letters count from 1 with no zero digit, hence the n - 1 in both steps. Index 27: n = 28
    // gives 'B' and leaves 1, which gives 'A', so the result is "AB"; index 25 is "Z" and 26 is
    // "AA".
    s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
    n = (n - 1) / 26;
  }
  return s;
}

void append_text_content(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_escaped_valid(out, text);
  } else {
    append_escaped_valid(out, utf8_lossy(text));
  }
}

size_t stored_text_chars(std::string_view text) {
  // Replacements and escapes stand for one character each, as the characters they replace.
  return is_valid_utf8(text) ? count_chars(text) : count_chars(utf8_lossy(text));
}

void append_text_cell(std::string& out, std::string_view ref, std::string_view text, Style style) {
  // No cell is written at all, so the style is dropped with it.
  if (text.empty()) return;  // a blank cell
  out += "<c r=\"";
  out += ref;
  out += style_attr(style);
  out += " t=\"inlineStr\">";
  // False because nothing is known here about the text's bytes, so they are checked.
  append_inline_text(out, text, false);
}

// Picks one encoder per column, so rows need no test of the type. The encoders capture nothing and
// get the column through `self`. Each expects a non-null row and an opened cell, and itself closes
// the r attribute's quote and the cell.
SheetColumn::SheetColumn(const Column& column, size_t index)
    : form_(column), open_("<c r=\"" + column_letters(index)) {
  switch (cell_kind(column)) {
    case CellKind::Boolean:
      fn_ = [](const SheetColumn& self, std::string& out, size_t i, std::string&) {
        out += self.form_.column().values<uint8_t>()[i] != 0 ? "\" t=\"b\"><v>1</v></c>" : "\" t=\"b\"><v>0</v></c>";
      };
      break;
    case CellKind::Number:
      // Resolves the storage type once, at construction; the lambda returned reads values of that
      // type directly.
      fn_ = visit_dtype(column.dtype(), [](auto tag) -> CellFn {
        constexpr DType T = decltype(tag)::kType;
        if constexpr (is_float(T)) {
          return [](const SheetColumn& self, std::string& out, size_t i, std::string& scratch) {
            const double v = static_cast<double>(self.form_.column().values<storage_t<T>>()[i]);
            // An infinity or NaN would not be valid in a <v> element, so finite values leave here
            // and the rest go on as text.
            if (std::isfinite(v)) return append_value(out, v, "\"");
            // A worksheet has no number for these: their texts, NaN, inf, -inf.
            scratch.clear();
            self.form_.append(scratch, i);
            out += "\" t=\"inlineStr\">";
            append_inline_text(out, scratch, true);
          };
        } else if constexpr (is_signed_integer(T)) {
          return [](const SheetColumn& self, std::string& out, size_t i, std::string&) {
            const auto v = static_cast<int64_t>(self.form_.column().values<storage_t<T>>()[i]);
            out += "\"><v>";
            // Inside these bounds a double holds each integer exactly. Beyond them the digits of
            // the nearest double are written, the value a spreadsheet would hold anyway: 2^53 + 1
            // is written as 2^53.
            if (v > -(int64_t{1} << 53) && v < (int64_t{1} << 53)) {
              append_int(out, v);
            } else {
              append_double_shortest(out, static_cast<double>(v), false);
            }
            out += "</v></c>";
          };
        } else if constexpr (is_unsigned_integer(T)) {
          return [](const SheetColumn& self, std::string& out, size_t i, std::string&) {
            const auto v = static_cast<uint64_t>(self.form_.column().values<storage_t<T>>()[i]);
            out += "\"><v>";
            if (v < (uint64_t{1} << 53)) {
              append_int(out, static_cast<int64_t>(v));
            } else {
              append_double_shortest(out, static_cast<double>(v), false);
            }
            out += "</v></c>";
          };
        } else {
          // cell_kind gives Number to integers and floats alone; this branch is here because the
          // lambda must compile for the other types too.
          return nullptr;
        }
      });
      break;
    case CellKind::Date:
      fn_ = [](const SheetColumn& self, std::string& out, size_t i, std::string&) {
        const double days = static_cast<double>(self.form_.column().values<int32_t>()[i]);
        // Day 19723, 2024-01-01, becomes 45292.
        append_value(out, days + kEpochSerial, style_attr(Style::Date));
      };
      break;
    case CellKind::Datetime:
      fn_ = [](const SheetColumn& self, std::string& out, size_t i, std::string&) {
        // serial = value ÷ units per second ÷ 86400 + 25569, in the column's own unit.
        const Column& c = self.form_.column();
        // Converted before dividing, so the time of day survives as a fraction: 129600000 ms /
        // 1000 / 86400 = 1.5, and the serial is 25570.5, noon on 1970-01-02.
        const double v = static_cast<double>(c.values<int64_t>()[i]);
        const double per_second = static_cast<double>(units_per_second(c.datetime().unit));
        append_value(out, v / per_second / 86400.0 + kEpochSerial, style_attr(Style::Datetime));
      };
      break;
    case CellKind::Time:
      fn_ = [](const SheetColumn& self, std::string& out, size_t i, std::string&) {
        const double us = static_cast<double>(self.form_.column().values<int64_t>()[i]);
        // 18:00 is 64800000000 microseconds, written as 0.75.
        append_value(out, us / kMicrosPerDayF, style_attr(Style::Time));
      };
      break;
    case CellKind::Text:
      if (column.dtype() == DType::String) {
        // One pass over the column here spares a check per cell later. If any value is ill-formed
        // the flag is false, and append_inline_text then checks each value and mends just the bad
        // ones.
        utf8_ = string_column_is_utf8(column);
        fn_ = [](const SheetColumn& self, std::string& out, size_t i, std::string&) {
          out += "\" t=\"inlineStr\">";
          append_inline_text(out, self.form_.column().string_at(i), self.utf8_);
        };
        // Also guards string_at in append_cell, which is called there just for String columns.
        skips_empty_ = true;
      } else {
        fn_ = [](const SheetColumn& self, std::string& out, size_t i, std::string& scratch) {
          scratch.clear();
          self.form_.append(scratch, i);
          out += "\" t=\"inlineStr\">";
          // A form that may need escaping may also hold ill-formed bytes, so it is checked; a
          // plain one skips the check.
          append_inline_text(out, scratch, !self.form_.may_need_escaping());
        };
      }
      break;
  }
}

// Ends inside the r attribute, for example <c r="C7, with its quote still open; the encoder has to
// continue from there.
void SheetColumn::open_cell(std::string& out, std::string_view row_number) const {
  out += open_;
  out += row_number;
}

void SheetColumn::append_cell(std::string& out, size_t row, std::string_view row_number, std::string& scratch) const {
  const Column& c = form_.column();
  // Must precede the encoder, which reads the stored value without looking at nulls. Nothing has
  // been written yet, so the cell is simply absent.
  if (c.is_null(row)) return;
  // An empty text is no value: the cell stays blank, as spreadsheet programs keep it.
  if (skips_empty_ && c.string_at(row).empty()) return;
  open_cell(out, row_number);
  fn_(*this, out, row, scratch);
}

// Gives the index of the first row whose text exceeds kMaxTextChars, or SIZE_MAX when there is
// none. `rows` may be larger than the column.
size_t SheetColumn::first_overlong_text(size_t rows) const {
  const Column& c = form_.column();
  if (cell_kind(c) != CellKind::Text || !form_.may_need_escaping()) return SIZE_MAX;  // short plain forms
  rows = std::min(rows, c.size());
  if (c.dtype() == DType::String) {
    for (size_t i = 0; i < rows; ++i) {
      // A stored character takes at least one byte: only long values need counting.
      if (c.is_null(i)) continue;
      const std::string_view s = c.string_at(i);
      // The byte count is the cheap test and rules out short values; characters are counted just
      // for the rest, since a long value in a multi-byte script may still fit.
      if (s.size() > kMaxTextChars && stored_text_chars(s) > kMaxTextChars) return i;
    }
    return SIZE_MAX;
  }
  std::string text;
  for (size_t i = 0; i < rows; ++i) {
    text.clear();
    // Measures the same text the cell encoder builds. Rows for which append returns false are
    // passed over.
    if (form_.append(text, i) && text.size() > kMaxTextChars && stored_text_chars(text) > kMaxTextChars) return i;
  }
  return SIZE_MAX;
}

// Rows are numbered from `k` alone, so separate ranges can be formatted independently and joined
// in order.
void append_rows(std::string& out, const std::vector<SheetColumn>& columns, size_t begin, size_t end) {
  std::string scratch;
  char digits[24];
  for (size_t k = begin; k < end; ++k) {
    // Data row 0 is worksheet row 2; row 1 is not written here. The buffer has room for the 20
    // digits of the largest 64-bit number, and `number` points into it, so it holds for this pass
    // of the loop.
    const auto res = std::to_chars(digits, digits + sizeof digits, k + 2);
    const std::string_view number(digits, static_cast<size_t>(res.ptr - digits));
    const size_t start = out.size();
    out += "<row r=\"";
    out += number;
    out += "\">";
    const size_t opened = out.size();
    for (const SheetColumn& col : columns) col.append_cell(out, k, number, scratch);
    // Unchanged length means every cell was null or blank, so the opening tag is taken back. Later
    // rows keep their places, because each carries its own number.
    if (out.size() == opened) {
      out.resize(start);  // no value in this row
    } else {
      out += "</row>";
    }
  }
}

}  // namespace gw::xlsx
