// ColumnTextForm: the text form of one column's values, chosen once per column, for every writer
// that writes values as text (JSON pretty layout, XML, 1C XML, CSV, XLSX text cells, 1C JSON text
// columns). The forms are the frame's cast to text:
//   booleans true/false; integers in decimal; floats in the shortest round-trip form with ".0" on
//   whole numbers, exponent form outside [1e-5, 1e16), NaN, inf, -inf; dates YYYY-MM-DD; date-times as
//   the TextStyle says; times HH:MM:SS.fffffffff; durations in ISO 8601 (PT90.5S); nested values as
//   compact JSON; strings unchanged.
// Thread safety: immutable; the column must outlive the form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/column.h"

namespace gw {

// How date-time values are written: the fraction has the 3, 6 or 9 digits of the column's unit; a
// zoned column shows its zone's wall time and, except in the seconds form, the offset ("+03:00").
enum class DatetimeText : uint8_t {
  SpaceFraction,  // "2024-03-01 08:05:00.000000": the cast to text
  IsoFraction,    // "2024-03-01T08:05:00.000000"
  IsoSeconds,     // "2024-03-01T08:05:00": the fraction of the second dropped
};

struct TextStyle {
  DatetimeText datetime = DatetimeText::SpaceFraction;
};

class ColumnTextForm {
 public:
  explicit ColumnTextForm(const Column& column, TextStyle style = {});

  // Appends the text of `row`; false, with nothing appended, for a null.
  bool append(std::string& out, size_t row) const { return fn_(out, *column_, row); }
  // True when the texts may hold any character (strings, nested values); the other forms are plain
  // ASCII letters, digits and the punctuation . - : + (never a quote, a control or markup).
  bool may_need_escaping() const { return may_need_escaping_; }
  const Column& column() const { return *column_; }

 private:
  using Fn = bool (*)(std::string& out, const Column& col, size_t row);
  const Column* column_;
  Fn fn_;
  bool may_need_escaping_;
};

}  // namespace gw
