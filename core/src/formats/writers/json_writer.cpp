// The JSON writer: per-column encoders for the compact and pretty layouts.
// Whatever bytes the frame holds, the document is UTF-8: a text column that is not well-formed UTF-8
// gets a lossy encoder (U+FFFD for each ill-formed sequence), nested values and names are mended.
#include "formats/writers/json_writer.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "frame/civil_date.h"
#include "frame/text_form.h"
#include "frame/value_text.h"
#include "base/text/json_text.h"
#include "base/text/utf8.h"

namespace gw {
namespace {

constexpr size_t kChunkBytes = 1 << 20;

// ----- compact layout: JSON values with their types -----

using JsonFn = void (*)(std::string& out, const Column& col, size_t row);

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

template <DType T>
void json_cell(std::string& out, const Column& c, size_t i) {
  using Storage = storage_t<T>;
  if (c.is_null(i)) {
    out += "null";
    return;
  }
  if constexpr (T == DType::Null) {
    out += "null";
  } else if constexpr (T == DType::Boolean) {
    out += c.values<uint8_t>()[i] ? "true" : "false";
  } else if constexpr (is_signed_integer(T)) {
    append_int(out, static_cast<int64_t>(c.values<Storage>()[i]));
  } else if constexpr (is_unsigned_integer(T)) {
    append_uint(out, static_cast<uint64_t>(c.values<Storage>()[i]));
  } else if constexpr (is_float(T)) {
    const Storage v = c.values<Storage>()[i];
    if (!std::isfinite(v)) {
      out += "null";  // JSON has no NaN or infinity
    } else if constexpr (T == DType::Float32) {
      append_float32_shortest(out, v, true);
    } else {
      append_double_shortest(out, v, true);
    }
  } else if constexpr (T == DType::String) {
    out += '"';
    append_json_escaped(out, c.string_at(i));
    out += '"';
  } else if constexpr (T == DType::Date) {
    out += '"';
    append_date_iso(out, c.values<int32_t>()[i]);
    out += '"';
  } else if constexpr (T == DType::Datetime) {
    const int64_t us = c.values<int64_t>()[i];
    out += '"';
    append_datetime_iso(out, us, ' ', false);
    append_fraction_if_any(out, floor_mod(us, kMicrosPerSecond));
    out += '"';
  } else if constexpr (T == DType::Time) {
    const int64_t us = c.values<int64_t>()[i];
    out += '"';
    append_time_iso(out, us, false);
    append_fraction_if_any(out, floor_mod(us, kMicrosPerSecond));
    out += '"';
  } else if constexpr (T == DType::Duration) {
    out += '"';
    append_duration_iso(out, c.values<int64_t>()[i]);
    out += '"';
  } else {
    static_assert(is_nested(T));
    const size_t mark = out.size();
    append_json_value(out, c, i);
    mend_utf8_after(out, mark);
  }
}

JsonFn json_encoder_for(DType t) {
  return visit_dtype(t, [](auto tag) -> JsonFn { return &json_cell<decltype(tag)::kType>; });
}

// A text column that is not well-formed UTF-8 gets the lossy encoder; checked once per column.
JsonFn json_encoder_for(const Column& c) {
  if (c.dtype() == DType::String && !string_column_is_utf8(c)) return json_string_lossy;
  return json_encoder_for(c.dtype());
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
    keys.push_back(member_key(frame.name(j), j == 0, false));
    encoders.push_back(json_encoder_for(*frame.column(j)));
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

Status JsonWriter::write(const DataFrame& frame, ByteSink& sink, const WriteContext& context) const {
  StageTimer timer(context.report, "Write:JSON generation");
  context.report.log(LogLevel::Debug, fmt::format("Starting JSON serialization of {} rows", frame.num_rows()));
  const bool pretty = context.write_options().json_pretty.value_or(false);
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
