// The JSON writer: per-column encoders for the compact and pretty layouts.
// Whatever bytes the frame holds, the document is UTF-8: a text column that is not well-formed UTF-8
// gets a lossy encoder (U+FFFD for each ill-formed sequence), nested values and names are mended.
#include "formats/writers/json_writer.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "formats/writers/ordered_blocks.h"
#include "base/time/civil_date.h"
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
    // A naive value as date, blank, time; a zoned one in RFC 3339 with its offset.
    const DatetimeMeta& meta = c.datetime();
    out += '"';
    append_datetime_text(out, c.values<int64_t>()[i], meta, meta.zone.empty() ? ' ' : 'T', FractionDigits::IfNonZero,
                         true);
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

// Rows encoded in blocks on several threads, handed to the sink in order and in the chunks that
// appending them one by one to `buffer` would give; what is left of the last chunk stays in `buffer`.
Status write_rows(size_t rows, const EncodeRowsFn& encode, ByteSink& sink, std::string& buffer) {
  RowChunker chunker(sink, kChunkBytes, buffer);
  GW_RETURN_IF_ERROR(encode_rows_in_order(rows, encode,
                                          [&](EncodedBlock& block) { return chunker.take(block); },
                                          OrderedBlockOptions{.block_bytes = kChunkBytes, .max_held_bytes = kTextBlocksHeldBytes}));
  chunker.finish();
  return Status::success();
}

// A zone that is neither UTC nor a fixed offset has no RFC 3339 form.
Status check_zones(const Column& c, std::string_view name) {
  if (c.dtype() == DType::Datetime && !c.datetime().zone.empty() && !zone_offset_minutes(c.datetime().zone)) {
    return make_error(fmt::format("column '{}': the time zone '{}' is not a fixed offset and has no JSON form", name,
                                  c.datetime().zone));
  }
  for (const ColumnPtr& child : c.children()) GW_RETURN_IF_ERROR(check_zones(*child, name));
  return Status::success();
}

Status write_compact(const DataFrame& frame, ByteSink& sink) {
  const size_t cols = frame.num_columns();
  for (size_t j = 0; j < cols; ++j) GW_RETURN_IF_ERROR(check_zones(*frame.column(j), frame.name(j)));
  std::vector<std::string> keys;
  std::vector<JsonFn> encoders;
  for (size_t j = 0; j < cols; ++j) {
    keys.push_back(member_key(frame.name(j), j == 0, false));
    encoders.push_back(json_encoder_for(*frame.column(j)));
  }
  std::string buffer;
  buffer.reserve(kChunkBytes + kChunkBytes / 4);
  buffer += '[';
  const EncodeRowsFn encode = [&](size_t begin, size_t end, EncodedBlock& block) {
    std::string& out = block.bytes;
    for (size_t k = begin; k < end; ++k) {
      if (k > 0) out += ',';
      out += '{';
      for (size_t j = 0; j < cols; ++j) {
        out += keys[j];
        encoders[j](out, *frame.column(j), k);
      }
      out += '}';
      end_row(block);
    }
  };
  GW_RETURN_IF_ERROR(write_rows(frame.num_rows(), encode, sink, buffer));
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
  buffer += "[\n";
  const EncodeRowsFn encode = [&](size_t begin, size_t end, EncodedBlock& block) {
    std::string scratch;
    std::string& out = block.bytes;
    for (size_t k = begin; k < end; ++k) {
      if (k > 0) out += ",\n";
      out += "  {";
      for (size_t j = 0; j < cols; ++j) {
        out += keys[j];
        encoders[j](out, forms[j], *frame.column(j), k, scratch);
      }
      out += "\n  }";
      end_row(block);
    }
  };
  GW_RETURN_IF_ERROR(write_rows(frame.num_rows(), encode, sink, buffer));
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
  return Status::success();
}

std::unique_ptr<FormatWriter> make_json_writer() { return std::make_unique<JsonWriter>(); }

}  // namespace gw
