// Column casts: one pass over the rows through the shared cell conversions; strict mode stops at the
// first value that does not convert and names it.
#include "frame/cast.h"

#include <string>

#include "frame/builder.h"
#include "frame/convert.h"
#include "frame/datetime_column.h"
#include "frame/text_form.h"
#include "frame/value_text.h"

namespace gw {
namespace {

bool nested(DType t) { return t == DType::List || t == DType::Struct; }

std::string unsupported(DType from, DType to) {
  std::string m = "cast from ";
  m += dtype_name(from);
  m += " to ";
  m += dtype_name(to);
  m += " is not supported";
  return m;
}

// Nested values to text: their compact JSON.
ColumnPtr nested_to_string(const Column& col) {
  StringColumnBuilder b(col.size());
  std::string tmp;
  for (size_t i = 0; i < col.size(); ++i) {
    if (col.is_null(i)) {
      b.append_null();
      continue;
    }
    tmp.clear();
    append_json_value(tmp, col, i);
    b.append(tmp);
  }
  return b.finish();
}

// Date-times to text in their own unit and zone (the cast's text form), so no digit or offset is lost.
ColumnPtr datetime_to_string(const Column& col) {
  const ColumnTextForm form(col);
  StringColumnBuilder b(col.size());
  std::string tmp;
  for (size_t i = 0; i < col.size(); ++i) {
    tmp.clear();
    if (form.append(tmp, i)) {
      b.append(tmp);
    } else {
      b.append_null();
    }
  }
  return b.finish();
}

}  // namespace

Result<ColumnPtr> cast(const ColumnPtr& input, DType to, CastMode mode) {
  if (!input) return make_error("cast of a missing column");
  if (input->dtype() == to) return input;
  if (input->dtype() == DType::Datetime && to == DType::String) return datetime_to_string(*input);
  // Every other cast of a date-time works on microsecond wall times (a zoned value's own day and hour).
  const ColumnPtr column = datetime_wall_micros(input);
  const Column& col = *column;
  const DType from = col.dtype();
  if (from == DType::Null) return Column::nulls(to, col.size());
  if (nested(from)) {
    if (to == DType::String) return nested_to_string(col);
    return make_error(unsupported(from, to));
  }
  if (nested(to)) return make_error(unsupported(from, to));

  std::string failure;
  auto get = [&](size_t i) { return conv::cell_at(col, i); };
  auto fail = [&](size_t i, const conv::Cell& c) {
    if (mode == CastMode::Lenient) return true;
    failure = "cast from ";
    failure += dtype_name(from);
    failure += " to ";
    failure += dtype_name(to);
    failure += " failed at row ";
    failure += std::to_string(i + 1);
    failure += ": value \"";
    std::string text;
    conv::append_text(text, c);
    if (text.size() > 64) {
      size_t cut = 64;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // keep UTF-8 whole
      text.resize(cut);
      text += "...";
    }
    failure += text;
    failure += "\" does not convert";
    return false;
  };
  ColumnPtr out = conv::convert_cells(to, col.size(), get, fail);
  if (!out) return make_error(std::move(failure));
  return out;
}

}  // namespace gw
