// The 1C value-table text encoding: document pieces, column descriptions, value blocks and texts.
#include "formats/writers/vt_format.h"

#include <cstring>

#include "base/time/civil_date.h"
#include "frame/value_text.h"

namespace gw::vt {
namespace {

// `v` must be below 100, or the tens character leaves '0'..'9'. No terminator is written; `p`
// moves past the two characters, so consecutive calls lay a date out from left to right.
void append_2(char*& p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  p += 2;
}

// `{"D",YYYYMMDDhhmmss}` in one append for the years 1..9999 that nearly every date has; false,
// with nothing appended, for other years.
bool append_date_block_common(std::string& out, int32_t days, unsigned seconds_of_day) {
  const CivilDate c = civil_from_days(days);
  if (c.year < 1 || c.year > 9999) return false;
  // Filled exactly: 5 opening characters, 14 digits and the closing brace make 20, which is why
  // the append below takes the whole array. A change of layout has to change this size too.
  char buf[20] = {'{', '"', 'D', '"', ','};
  char* p = buf + 5;
  const unsigned y = static_cast<unsigned>(c.year);
  append_2(p, y / 100);
  append_2(p, y % 100);
  append_2(p, c.month);
  append_2(p, c.day);
  // For 45296 seconds: 45296 / 3600 = 12, 754 % 60 = 34 and 45296 % 60 = 56, giving 123456.
  append_2(p, seconds_of_day / 3600);
  append_2(p, seconds_of_day / 60 % 60);
  append_2(p, seconds_of_day % 60);
  *p = '}';
  out.append(buf, sizeof buf);
  return true;
}

}  // namespace

// The class fixes the pattern in the column's description, so it has to agree with the value
// blocks that the column's encoder writes.
ValueClass value_class_of(DType dtype) {
  if (dtype == DType::Boolean) return ValueClass::Boolean;
  if (is_numeric(dtype)) return ValueClass::Number;
  if (dtype == DType::Date || dtype == DType::Datetime) return ValueClass::Date;
  return ValueClass::Text;
}

// ---------------------------------------------------------------------------------------------------
// Document structure

void append_head(std::string& out, size_t columns) {
  // Leaves three braces open: append_column_list_end closes the innermost, append_document_end the
  // other two.
  out += "{\"#\",";
  out += kTableGuid;
  out += ",{9,{";
  append_uint(out, columns);
  out += ',';
}

void append_column_description(std::string& out, size_t position, std::string_view name, ValueClass cls) {
  out += '{';
  append_uint(out, position);
  out += ",\"";
  append_doubled_quotes(out, name);
  // Text carries two more pattern values and is finished here; the other classes write just their
  // letter, as in {1,"Qty",{"Pattern",{"N"}},"",0}.
  if (cls == ValueClass::Text) {
    out += "\",{\"Pattern\",{\"S\",1024,1}},\"\",0}";
    return;
  }
  out += "\",{\"Pattern\",{\"";
  out += static_cast<char>(cls);
  out += "\"}},\"\",0}";
}

void append_column_list_end(std::string& out) { out += "}, "; }

void append_display_block(std::string& out, size_t columns) {
  out += "{2,";
  append_uint(out, columns);
  out += ",0,0,";
  // Column 0 gets no pair: three columns give "1, 1, 2, 2, " and one column gives nothing. The
  // block stays open around the data block, until append_document_end closes it.
  for (size_t j = 1; j < columns; ++j) {
    append_uint(out, j);
    out += ", ";
    append_uint(out, j);
    out += ", ";
  }
}

void append_data_head(std::string& out, size_t rows) {
  out += "{1,";
  append_uint(out, rows);
  out += ", ";
}

void append_record_head(std::string& out, size_t row, size_t columns) {
  out += "{2,";
  append_uint(out, row);
  out += ',';
  append_uint(out, columns);
  out += ',';
}

void append_record_tail(std::string& out) { out += ",0}"; }

void append_data_end(std::string& out) { out += "}, "; }

void append_display_tail(std::string& out, size_t columns, size_t rows) {
  // Last indexes, not counts: 3 columns and 10 rows give "2,9 ". The zero tests keep the unsigned
  // subtraction from wrapping round to a huge number.
  append_uint(out, columns == 0 ? 0 : columns - 1);
  out += ',';
  append_uint(out, rows == 0 ? 0 : rows - 1);
  out += ' ';
}

void append_document_end(std::string& out) { out += "},{0,0}}} "; }

// ---------------------------------------------------------------------------------------------------
// Value blocks

void append_doubled_quotes(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // Jumps from quote to quote, so stretches without one are copied whole. An empty text does not
    // enter the loop, and memchr gets no null pointer.
    const void* q = std::memchr(p, '"', static_cast<size_t>(end - p));
    if (q == nullptr) {
      out.append(p, static_cast<size_t>(end - p));
      return;
    }
    const char* quote = static_cast<const char*>(q);
    // The + 1 copies the quote itself with the text before it; the next line adds its double. Thus
    // a"b becomes a""b.
    out.append(p, static_cast<size_t>(quote - p) + 1);
    out += '"';
    p = quote + 1;
  }
}

void append_text_value(std::string& out, std::string_view text) {
  out += "{\"S\",\"";
  append_doubled_quotes(out, text);
  out += "\"}";
}

// The argument's type picks among the three overloads. A plain int converts equally well to each
// and does not compile, so callers cast first.
void append_number_value(std::string& out, int64_t v) {
  out += "{\"N\",";
  append_int(out, v);
  out += '}';
}

void append_number_value(std::string& out, uint64_t v) {
  out += "{\"N\",";
  append_uint(out, v);
  out += '}';
}

void append_number_value(std::string& out, double v) {
  out += "{\"N\",";
  append_number_text(out, v);
  out += '}';
}

void append_boolean_value(std::string& out, bool v) { out += v ? "{\"B\",1}" : "{\"B\",0}"; }

void append_date_value(std::string& out, int32_t days) {
  if (append_date_block_common(out, days, 0)) return;
  out += "{\"D\",";
  // A refused date has appended nothing, so the null date's digits can follow the opening already
  // written.
  if (!append_date_text(out, days, 0)) out += "00010101000000";
  out += '}';
}

void append_datetime_value(std::string& out, int64_t micros) {
  // Rounding down, not towards zero, keeps seconds_of_day in [0, 86400) before 1970: -1
  // microsecond becomes second -1, day -1 and second 86399, written as 19691231235959.
  const int64_t seconds = floor_div(micros, kMicrosPerSecond);
  const int64_t days = floor_div(seconds, kSecondsPerDay);
  const int64_t seconds_of_day = seconds - days * kSecondsPerDay;
  if (append_date_block_common(out, static_cast<int32_t>(days), static_cast<unsigned>(seconds_of_day))) return;
  out += "{\"D\",";
  // |micros| < 2^63 keeps |days| far inside int32.
  if (!append_date_text(out, static_cast<int32_t>(days), seconds_of_day)) {
    out += "00010101000000";
  }
  out += '}';
}

std::string_view null_value(ValueClass cls) {
  switch (cls) {
    case ValueClass::Text: return kNullText;
    case ValueClass::Number: return kNullNumber;
    case ValueClass::Boolean: return kNullBoolean;
    case ValueClass::Date: return kNullDate;
  }
  // Reached just by a value that is none of the enumerators, which an enum with a fixed underlying
  // type can hold.
  return kNullText;
}

// ---------------------------------------------------------------------------------------------------
// Texts

void append_number_text(std::string& out, double v) {
  // The shared shortest form with ".0" on whole numbers is exactly the number text of this format.
  append_double_shortest(out, v, /*keep_point_zero=*/true);
}

bool append_date_text(std::string& out, int32_t days, int64_t seconds_of_day) {
  const CivilDate c = civil_from_days(days);
  // This test also bounds the buffers below: a year has six digits at most, so a sign, the year
  // and ten more digits fit in `buf`.
  if (c.year < kMinYear || c.year > kMaxYear) return false;
  char buf[24];
  char* p = buf;
  unsigned year = static_cast<unsigned>(c.year < 0 ? -c.year : c.year);
  // Four characters at least, the minus sign of a negative year among them.
  const unsigned min_digits = c.year < 0 ? 3 : 4;
  char digits[8];
  unsigned n = 0;
  // Digits come out last one first and are copied back in reverse. The loop runs at least once, so
  // year 0 yields a digit and is padded to 0000.
  do {
    digits[n++] = static_cast<char>('0' + year % 10);
    year /= 10;
  } while (year != 0);
  if (c.year < 0) *p++ = '-';
  // Year -44 has two digits against a minimum of three, so it becomes -044; year 33 becomes 0033.
  for (unsigned k = n; k < min_digits; ++k) *p++ = '0';
  while (n > 0) *p++ = digits[--n];
  append_2(p, c.month);
  append_2(p, c.day);
  const unsigned s = static_cast<unsigned>(seconds_of_day);
  append_2(p, s / 3600);
  append_2(p, s / 60 % 60);
  append_2(p, s % 60);
  out.append(buf, static_cast<size_t>(p - buf));
  return true;
}

}  // namespace gw::vt
