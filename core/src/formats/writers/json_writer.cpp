// The JSON writer: per-column encoders for the compact and pretty layouts, and the column text forms.
// Whatever bytes the frame holds, the document is UTF-8: a text column that is not well-formed UTF-8
// gets a lossy encoder (U+FFFD for each ill-formed sequence), nested values and names are mended.
#include "formats/writers/json_writer.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "frame/value_text.h"
#include "logging/json_text.h"

namespace gw {
namespace {

constexpr size_t kChunkBytes = 1 << 20;
constexpr int64_t kMicrosPerSecond = 1'000'000;

int64_t floor_mod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

void append_digits(std::string& out, int64_t v, int width) {
  char buf[16];
  for (int k = width - 1; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// ----- text forms (pretty layout, XML, XLSX text cells) -----

bool text_boolean(std::string& out, const Column& c, size_t i) {
  if (c.is_null(i)) return false;
  out += c.values<uint8_t>()[i] ? "true" : "false";
  return true;
}

template <typename T>
bool text_signed(std::string& out, const Column& c, size_t i) {
  if (c.is_null(i)) return false;
  append_int(out, static_cast<int64_t>(c.values<T>()[i]));
  return true;
}

template <typename T>
bool text_unsigned(std::string& out, const Column& c, size_t i) {
  if (c.is_null(i)) return false;
  append_uint(out, static_cast<uint64_t>(c.values<T>()[i]));
  return true;
}

bool text_float32(std::string& out, const Column& c, size_t i) {
  if (c.is_null(i)) return false;
  append_float32_shortest(out, c.values<float>()[i], true);
  return true;
}

bool text_float64(std::string& out, const Column& c, size_t i) {
  if (c.is_null(i)) return false;
  append_double_shortest(out, c.values<double>()[i], true);
  return true;
}

bool text_string(std::string& out, const Column& c, size_t i) {
  if (c.is_null(i)) return false;
  out += c.string_at(i);
  return true;
}

bool text_date(std::string& out, const Column& c, size_t i) {
  if (c.is_null(i)) return false;
  append_date_iso(out, c.values<int32_t>()[i]);
  return true;
}

// Microsecond date-times always show their six fraction digits.
bool text_datetime(std::string& out, const Column& c, size_t i) {
  if (c.is_null(i)) return false;
  const int64_t us = c.values<int64_t>()[i];
  append_datetime_iso(out, us, ' ', false);
  out += '.';
  append_digits(out, floor_mod(us, kMicrosPerSecond), 6);
  return true;
}

// Times of day show nine fraction digits.
bool text_time(std::string& out, const Column& c, size_t i) {
  if (c.is_null(i)) return false;
  const int64_t us = c.values<int64_t>()[i];
  append_time_iso(out, us, false);
  out += '.';
  append_digits(out, floor_mod(us, kMicrosPerSecond), 6);
  out += "000";
  return true;
}

bool text_duration(std::string& out, const Column& c, size_t i) {
  if (c.is_null(i)) return false;
  append_duration_iso(out, c.values<int64_t>()[i]);
  return true;
}

bool text_nested(std::string& out, const Column& c, size_t i) {
  if (c.is_null(i)) return false;
  append_json_value(out, c, i);
  return true;
}

bool text_null(std::string&, const Column&, size_t) { return false; }

// ----- compact layout: JSON values with their types -----

using JsonFn = void (*)(std::string& out, const Column& col, size_t row);

void json_null(std::string& out, const Column&, size_t) { out += "null"; }

// Wraps a text form: null as null, other values bare or quoted.
template <bool (*Text)(std::string&, const Column&, size_t), bool Quoted>
void json_from_text(std::string& out, const Column& c, size_t i) {
  if (c.is_null(i)) {
    out += "null";
    return;
  }
  if constexpr (Quoted) out += '"';
  Text(out, c, i);
  if constexpr (Quoted) out += '"';
}

template <typename T>
void json_float(std::string& out, const Column& c, size_t i) {
  if (c.is_null(i)) {
    out += "null";
    return;
  }
  const T v = c.values<T>()[i];
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no NaN or infinity
  } else if constexpr (sizeof(T) == sizeof(float)) {
    append_float32_shortest(out, v, true);
  } else {
    append_double_shortest(out, v, true);
  }
}

void json_string(std::string& out, const Column& c, size_t i) {
  if (c.is_null(i)) {
    out += "null";
    return;
  }
  out += '"';
  append_json_escaped(out, c.string_at(i));
  out += '"';
}

// A fraction of 3 or 6 digits, only when there is one.
void append_short_fraction(std::string& out, int64_t frac_us) {
  if (frac_us == 0) return;
  out += '.';
  if (frac_us % 1000 == 0) {
    append_digits(out, frac_us / 1000, 3);
  } else {
    append_digits(out, frac_us, 6);
  }
}

void json_datetime(std::string& out, const Column& c, size_t i) {
  if (c.is_null(i)) {
    out += "null";
    return;
  }
  const int64_t us = c.values<int64_t>()[i];
  out += '"';
  append_datetime_iso(out, us, ' ', false);
  append_short_fraction(out, floor_mod(us, kMicrosPerSecond));
  out += '"';
}

void json_time(std::string& out, const Column& c, size_t i) {
  if (c.is_null(i)) {
    out += "null";
    return;
  }
  const int64_t us = c.values<int64_t>()[i];
  out += '"';
  append_time_iso(out, us, false);
  append_short_fraction(out, floor_mod(us, kMicrosPerSecond));
  out += '"';
}

// Replaces ill-formed UTF-8 in what was appended after `mark` (inside JSON strings, the only place
// such bytes can be) by U+FFFD.
void mend_utf8_after(std::string& out, size_t mark) {
  const std::string_view added(out.data() + mark, out.size() - mark);
  if (simdjson::validate_utf8(added.data(), added.size())) return;
  std::string mended = utf8_lossy(added);
  out.resize(mark);
  out += mended;
}

void json_string_lossy(std::string& out, const Column& c, size_t i) {
  if (c.is_null(i)) {
    out += "null";
    return;
  }
  append_json_string(out, c.string_at(i));
}

void json_nested(std::string& out, const Column& c, size_t i) {
  const size_t mark = out.size();
  append_json_value(out, c, i);
  mend_utf8_after(out, mark);
}

JsonFn json_string_encoder(const Column& c) { return string_column_is_utf8(c) ? json_string : json_string_lossy; }

JsonFn json_encoder_for(DType t) {
  switch (t) {
    case DType::Null: return json_null;
    case DType::Boolean: return json_from_text<text_boolean, false>;
    case DType::Int8: return json_from_text<text_signed<int8_t>, false>;
    case DType::Int16: return json_from_text<text_signed<int16_t>, false>;
    case DType::Int32: return json_from_text<text_signed<int32_t>, false>;
    case DType::Int64: return json_from_text<text_signed<int64_t>, false>;
    case DType::UInt8: return json_from_text<text_unsigned<uint8_t>, false>;
    case DType::UInt16: return json_from_text<text_unsigned<uint16_t>, false>;
    case DType::UInt32: return json_from_text<text_unsigned<uint32_t>, false>;
    case DType::UInt64: return json_from_text<text_unsigned<uint64_t>, false>;
    case DType::Float32: return json_float<float>;
    case DType::Float64: return json_float<double>;
    case DType::String: return json_string;  // json_string_encoder chooses per column
    case DType::Date: return json_from_text<text_date, true>;
    case DType::Datetime: return json_datetime;
    case DType::Time: return json_time;
    case DType::Duration: return json_from_text<text_duration, true>;
    case DType::List:
    case DType::Struct: return json_nested;
  }
  return json_null;
}

// ----- pretty layout: every value a JSON string of its text form -----

// Appends `"text"` for row i, or `""` for a null.
using PrettyFn = void (*)(std::string& out, const ColumnTextForm& form, const Column& col, size_t row,
                          std::string& scratch);

void pretty_plain(std::string& out, const ColumnTextForm& form, const Column&, size_t i, std::string&) {
  out += '"';
  form.append(out, i);
  out += '"';
}

void pretty_string(std::string& out, const ColumnTextForm&, const Column& c, size_t i, std::string&) {
  out += '"';
  if (!c.is_null(i)) append_json_escaped(out, c.string_at(i));
  out += '"';
}

void pretty_string_lossy(std::string& out, const ColumnTextForm&, const Column& c, size_t i, std::string&) {
  if (c.is_null(i)) {
    out += "\"\"";
    return;
  }
  append_json_string(out, c.string_at(i));
}

void pretty_escaped(std::string& out, const ColumnTextForm& form, const Column&, size_t i, std::string& scratch) {
  scratch.clear();
  out += '"';
  const size_t mark = out.size();
  if (form.append(scratch, i)) append_json_escaped(out, scratch);
  mend_utf8_after(out, mark);
  out += '"';
}

// `{"name":` or `,"name":` (compact), `\n    "name": ` or `,\n    "name": ` (pretty).
std::string member_key(std::string_view name, bool first, bool pretty) {
  std::string key;
  if (!first) key += ',';
  if (pretty) key += "\n    ";
  append_json_string(key, name);
  key += pretty ? ": " : ":";
  return key;
}

Status flush_if_full(ByteSink& sink, std::string& buffer) {
  if (buffer.size() < kChunkBytes) return Status::OK();
  Status st = sink.write(buffer);
  buffer.clear();
  return st;
}

Status write_compact(const DataFrame& frame, ByteSink& sink) {
  const size_t cols = frame.num_columns();
  std::vector<std::string> keys;
  std::vector<JsonFn> encoders;
  for (size_t j = 0; j < cols; ++j) {
    const Column& c = *frame.column(j);
    keys.push_back(member_key(frame.name(j), j == 0, false));
    encoders.push_back(c.dtype() == DType::String ? json_string_encoder(c) : json_encoder_for(c.dtype()));
  }
  std::string buffer;
  buffer.reserve(kChunkBytes + kChunkBytes / 4);
  buffer += '[';
  for (size_t k = 0; k < frame.num_rows(); ++k) {
    if (k > 0) buffer += ',';
    buffer += '{';
    for (size_t j = 0; j < cols; ++j) {
      buffer += keys[j];
      encoders[j](buffer, *frame.column(j), k);
    }
    buffer += '}';
    GW_RETURN_IF_ERROR(flush_if_full(sink, buffer));
  }
  buffer += ']';
  return sink.write(buffer);
}

Status write_pretty(const DataFrame& frame, ByteSink& sink) {
  const size_t cols = frame.num_columns();
  std::vector<std::string> keys;
  std::vector<ColumnTextForm> forms;
  std::vector<PrettyFn> encoders;
  forms.reserve(cols);
  for (size_t j = 0; j < cols; ++j) {
    const Column& c = *frame.column(j);
    keys.push_back(member_key(frame.name(j), j == 0, true));
    forms.emplace_back(c);
    if (c.dtype() == DType::String) {
      encoders.push_back(string_column_is_utf8(c) ? pretty_string : pretty_string_lossy);
    } else {
      encoders.push_back(forms.back().may_need_escaping() ? pretty_escaped : pretty_plain);
    }
  }
  std::string buffer;
  buffer.reserve(kChunkBytes + kChunkBytes / 4);
  std::string scratch;
  buffer += "[\n";
  for (size_t k = 0; k < frame.num_rows(); ++k) {
    if (k > 0) buffer += ",\n";
    buffer += "  {";
    for (size_t j = 0; j < cols; ++j) {
      buffer += keys[j];
      encoders[j](buffer, forms[j], *frame.column(j), k, scratch);
    }
    buffer += "\n  }";
    GW_RETURN_IF_ERROR(flush_if_full(sink, buffer));
  }
  buffer += "\n]\n";
  return sink.write(buffer);
}

}  // namespace

void append_float32_shortest(std::string& out, float v, bool keep_point_zero) {
  if (!std::isfinite(v)) {
    append_double_shortest(out, static_cast<double>(v), keep_point_zero);
    return;
  }
  // The float's own shortest digits (at most 9) read back as the double nearest to them, and the
  // double's shortest text is those same digits; the shared layout then places the point.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  append_double_shortest(out, d, keep_point_zero);
}

ColumnTextForm::ColumnTextForm(const Column& column) : column_(column), may_need_escaping_(false) {
  switch (column.dtype()) {
    case DType::Null: fn_ = text_null; break;
    case DType::Boolean: fn_ = text_boolean; break;
    case DType::Int8: fn_ = text_signed<int8_t>; break;
    case DType::Int16: fn_ = text_signed<int16_t>; break;
    case DType::Int32: fn_ = text_signed<int32_t>; break;
    case DType::Int64: fn_ = text_signed<int64_t>; break;
    case DType::UInt8: fn_ = text_unsigned<uint8_t>; break;
    case DType::UInt16: fn_ = text_unsigned<uint16_t>; break;
    case DType::UInt32: fn_ = text_unsigned<uint32_t>; break;
    case DType::UInt64: fn_ = text_unsigned<uint64_t>; break;
    case DType::Float32: fn_ = text_float32; break;
    case DType::Float64: fn_ = text_float64; break;
    case DType::String:
      fn_ = text_string;
      may_need_escaping_ = true;
      break;
    case DType::Date: fn_ = text_date; break;
    case DType::Datetime: fn_ = text_datetime; break;
    case DType::Time: fn_ = text_time; break;
    case DType::Duration: fn_ = text_duration; break;
    case DType::List:
    case DType::Struct:
      fn_ = text_nested;
      may_need_escaping_ = true;
      break;
    default:
      fn_ = text_null;
  }
}

Status JsonWriter::write(const DataFrame& frame, ByteSink& sink, const WriteContext& context) const {
  StageTimer timer(context.report, "Write:JSON generation");
  context.report.log(LogLevel::Debug, fmt::format("Starting JSON serialization of {} rows", frame.num_rows()));
  const bool pretty = context.option_bool("json_pretty").value_or(false);
  if (pretty) {
    GW_RETURN_IF_ERROR(write_pretty(frame, sink));
    context.report.debug("JSON serialization completed (pretty)");
  } else {
    GW_RETURN_IF_ERROR(write_compact(frame, sink));
    context.report.debug("JSON serialization completed (compact)");
  }
  return Status::OK();
}

std::unique_ptr<FormatWriter> make_json_writer() { return std::make_unique<JsonWriter>(); }

}  // namespace gw
