// The column text forms: one function per dtype (and date-time style), picked once per column.
#include "frame/text_form.h"

#include "base/time/civil_date.h"
#include "frame/value_text.h"

namespace gw {
namespace {

// Writes one cell as text through a function chosen when the form is built, so the dtype and the
// date-time style are not examined again for each row. Datetime columns choose by style among the
// instances of datetime_text; other dtypes reach their instance of text_of through visit_dtype.
// Both templates share one signature and test for null before they append.
template <DatetimeText Style>
bool datetime_text(std::string& out, const Column& c, size_t i) {
  if (c.is_null(i)) return false;
  constexpr bool kSeconds = Style == DatetimeText::IsoSeconds;
  append_datetime_text(out, c.values<int64_t>()[i], c.datetime(), Style == DatetimeText::SpaceFraction ? ' ' : 'T',
                       kSeconds ? FractionDigits::None : FractionDigits::Unit, !kSeconds);
  return true;
}

template <DType T>
bool text_of(std::string& out, const Column& c, size_t i) {
  using Storage = storage_t<T>;
  if (c.is_null(i)) return false;
  if constexpr (T == DType::Null) {
    return false;
  } else if constexpr (T == DType::Boolean) {
    out += c.values<uint8_t>()[i] ? "true" : "false";
  } else if constexpr (is_signed_integer(T)) {
    append_int(out, static_cast<int64_t>(c.values<Storage>()[i]));
  } else if constexpr (is_unsigned_integer(T)) {
    append_uint(out, static_cast<uint64_t>(c.values<Storage>()[i]));
  } else if constexpr (T == DType::Float32) {
    // Uses the float's own shortest digits: widened to double first, 0.1f would print as
    // 0.10000000149011612.
    append_float32_shortest(out, c.values<float>()[i], true);
  } else if constexpr (T == DType::Float64) {
    append_double_shortest(out, c.values<double>()[i], true);
  } else if constexpr (T == DType::String) {
    out += c.string_at(i);
  } else if constexpr (T == DType::Datetime) {
    // visit_dtype instantiates text_of for each dtype, so this branch must exist even though the
    // constructor picks a datetime_text function for Datetime columns.
    return datetime_text<DatetimeText::SpaceFraction>(out, c, i);
  } else if constexpr (T == DType::Date) {
    append_date_iso(out, c.values<int32_t>()[i]);
  } else if constexpr (T == DType::Time) {
    // Times of day show nine fraction digits.
    const int64_t us = c.values<int64_t>()[i];
    append_time_iso(out, us, false);
    out += '.';
    // The stored microseconds give six digits and the zeros below fill up to nine: 29'100'250'000
    // is 08:05:00, then 250000, then 000.
    append_zero_padded(out, floor_mod(us, kMicrosPerSecond), 6);
    out += "000";
  } else if constexpr (T == DType::Duration) {
    append_duration_iso(out, c.values<int64_t>()[i]);
  } else {
    // A new dtype without a branch above fails to compile here instead of being written as JSON.
    static_assert(is_nested(T), "every dtype has a text form");
    append_json_value(out, c, i);
  }
  return true;
}

}  // namespace

ColumnTextForm::ColumnTextForm(const Column& column, TextStyle style) : column_(&column) {
  may_need_escaping_ = column.dtype() == DType::String || is_nested(column.dtype());
  if (column.dtype() == DType::Datetime) {
    switch (style.datetime) {
      case DatetimeText::SpaceFraction: fn_ = datetime_text<DatetimeText::SpaceFraction>; break;
      case DatetimeText::IsoFraction: fn_ = datetime_text<DatetimeText::IsoFraction>; break;
      case DatetimeText::IsoSeconds: fn_ = datetime_text<DatetimeText::IsoSeconds>; break;
    }
    // Without this return the assignment below would replace the chosen style with the
    // SpaceFraction form.
    return;
  }
  fn_ = visit_dtype(column.dtype(), [](auto tag) -> Fn { return &text_of<decltype(tag)::kType>; });
}

}  // namespace gw
