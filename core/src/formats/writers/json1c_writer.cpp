// The 1C JSON writer: a kind, a description and a cell encoder per column, then the rows.
#include "formats/writers/json1c_writer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "formats/writers/chunk_writer.h"
#include "formats/writers/ordered_blocks.h"
#include "base/time/civil_date.h"
#include "frame/text_form.h"
#include "frame/value_text.h"

namespace gw {
namespace {

// Turns one frame into a single JSON document. Each column's dtype is reduced to a kind, which
// selects both the column's description and the encoder of its cells. The descriptions go into the
// chunk buffer first, and the worker threads then encode rows by calling the encoders by column
// index. That buffer is shared: it carries the header into the row chunker, gets the unsent rows
// back, and takes the closing brackets before the last flush.
enum class Kind : uint8_t { Boolean, Number, Text, Date, Datetime };

constexpr size_t kMaxTextLength = 32768;
// The quotes are part of the constant, so the date encoders append it without adding their own.
constexpr std::string_view kMissingDate = "\"0001-01-01T00:00:00\"";

// A dtype that matches none of these tests becomes Text and is written through its text form.
Kind kind_of(DType t) {
  if (t == DType::Boolean) return Kind::Boolean;
  if (is_numeric(t)) return Kind::Number;
  if (t == DType::Date) return Kind::Date;
  if (t == DType::Datetime) return Kind::Datetime;
  return Kind::Text;
}

// Appends the JSON value of one cell, missing values included.
using CellFn = void (*)(std::string& out, const ColumnTextForm& form, size_t row, std::string& scratch);

void cell_boolean(std::string& out, const ColumnTextForm& form, size_t i, std::string&) {
  const Column& c = form.column();
  // The null test comes first, so a missing value is written as false and its stored byte is not
  // read.
  out += !c.is_null(i) && c.values<uint8_t>()[i] != 0 ? "true" : "false";
}

void cell_number(std::string& out, const ColumnTextForm& form, size_t i, std::string&) {
  const Column& c = form.column();
  if (c.is_null(i)) {
    out += '0';
    return;
  }
  // Integer columns take this path too, so 42 comes out as 42.0.
  const double v = c.double_at(i);
  if (!std::isfinite(v)) {
    out += '0';  // JSON has no NaN or infinity
    return;
  }
  append_double_shortest(out, v, /*keep_point_zero=*/true);
}

void cell_string(std::string& out, const ColumnTextForm& form, size_t i, std::string&) {
  const Column& c = form.column();
  out += '"';
  if (!c.is_null(i)) append_json_escaped(out, c.string_at(i));
  out += '"';
}

// The text form is built in `scratch` because it may need escaping. When `append` returns false,
// the cell stays an empty string.
void cell_text(std::string& out, const ColumnTextForm& form, size_t i, std::string& scratch) {
  scratch.clear();
  out += '"';
  if (form.append(scratch, i)) append_json_escaped(out, scratch);
  out += '"';
}

void cell_date(std::string& out, const ColumnTextForm& form, size_t i, std::string&) {
  const Column& c = form.column();
  if (c.is_null(i)) {
    out += kMissingDate;
    return;
  }
  out += '"';
  // Widened before multiplying: 24856 days are 2147558400 seconds, more than 32 bits can hold.
  append_datetime_seconds_year_clamped(out, static_cast<int64_t>(c.values<int32_t>()[i]) * kSecondsPerDay);
  out += '"';
}

// Floor division keeps instants before the epoch in the right second: -1 ms gives second -1, where
// truncation would give 0.
void cell_datetime(std::string& out, const ColumnTextForm& form, size_t i, std::string&) {
  const Column& c = form.column();
  if (c.is_null(i)) {
    out += kMissingDate;
    return;
  }
  out += '"';
  // Whole seconds of the stored instant in the column's unit; a zone is not applied.
  append_datetime_seconds_year_clamped(out, floor_div(c.values<int64_t>()[i], units_per_second(c.datetime().unit)));
  out += '"';
}

CellFn cell_encoder(Kind kind, DType t) {
  switch (kind) {
    case Kind::Boolean: return cell_boolean;
    case Kind::Number: return cell_number;
    case Kind::Date: return cell_date;
    case Kind::Datetime: return cell_datetime;
    case Kind::Text: return t == DType::String ? cell_string : cell_text;
  }
  // The switch covers each enumerator, so only a value outside them gets here.
  return cell_text;
}

// The longest value of a text column in UTF-8 bytes, 1 when there is none or all are empty, at most
// 32768.
size_t text_length(const ColumnTextForm& form) {
  const Column& c = form.column();
  size_t longest = 0;
  if (c.dtype() == DType::String) {
    // Stops once the cap is reached, as longer values cannot change the result.
    for (size_t i = 0; i < c.size() && longest < kMaxTextLength; ++i) {
      if (!c.is_null(i)) longest = std::max<size_t>(longest, c.string_at(i).size());
    }
  } else {
    std::string scratch;
    for (size_t i = 0; i < c.size() && longest < kMaxTextLength; ++i) {
      scratch.clear();
      if (form.append(scratch, i)) longest = std::max(longest, scratch.size());
    }
  }
  return std::clamp<size_t>(longest, 1, kMaxTextLength);
}

// Continues the type name left open above, so each case must close it along with the array and
// objects. Kinds with qualifiers need one more brace than boolean. `length` is read for Text only.
void append_description(std::string& out, std::string_view name, Kind kind, size_t length) {
  out += R"({"Name":{"#type":"jxs:string","#value":")";
  append_json_escaped(out, name);
  out += R"("},"ValueType":{"Type":["{http://www.w3.org/2001/XMLSchema})";
  switch (kind) {
    case Kind::Boolean: out += R"(boolean"]}})"; return;
    case Kind::Number:
      out += R"(decimal"],"NumberQualifiers":{"Digits":19,"FractionDigits":2,"AllowedSign":"Any"}}})";
      return;
    case Kind::Text:
      out += R"(string"],"StringQualifiers":{"Length":)";
      append_uint(out, length);
      out += R"(,"AllowedLength":"Variable"}}})";
      return;
    case Kind::Date:
    case Kind::Datetime: out += R"(dateTime"],"DateQualifiers":{"DateFractions":"DateTime"}}})"; return;
  }
}

}  // namespace

Status Json1cWriter::write(const DataFrame& frame, ByteSink& sink, const WriteContext& context) const {
  StageTimer timer(context.report, "Writer: 1C JSON Generation (streaming)");
  context.report.log(LogLevel::Debug, fmt::format("Starting 1C JSON serialization of {} rows", frame.num_rows()));

  const size_t cols = frame.num_columns();
  std::vector<ColumnTextForm> forms;
  std::vector<CellFn> encoders;
  forms.reserve(cols);
  ChunkWriter out(sink);
  std::string& buf = out.buffer();
  buf += R"({"#type":"jv8:ValueTable","#value":{"column":[)";
  for (size_t j = 0; j < cols; ++j) {
    const Column& c = *frame.column(j);
    const Kind kind = kind_of(c.dtype());
    forms.emplace_back(c);
    encoders.push_back(cell_encoder(kind, c.dtype()));
    if (j > 0) buf += ',';
    // Measuring a text column may scan all its rows, so this work comes before the first row is
    // encoded.
    append_description(buf, frame.name(j), kind, kind == Kind::Text ? text_length(forms.back()) : 0);
  }
  buf += R"(],"row":[)";
  // Rows are encoded in blocks on several threads and handed on in order, in the chunks that
  // appending them one by one would give.
  const EncodeRowsFn encode = [&](size_t begin, size_t end, EncodedBlock& block) {
    // Local to the call, since several threads run this lambda at once.
    std::string scratch;
    std::string& text = block.bytes;
    for (size_t k = begin; k < end; ++k) {
      // `k` counts from the start of the frame, not the block, so a later block opens with the
      // comma that joins it to the one before.
      if (k > 0) text += ',';
      text += '[';
      for (size_t j = 0; j < cols; ++j) {
        if (j > 0) text += ',';
        encoders[j](text, forms[j], k, scratch);
      }
      text += ']';
      end_row(block);
    }
  };
  RowChunker chunker(sink, ChunkWriter::kChunkBytes, buf);
  GW_RETURN_IF_ERROR(encode_rows_in_order(frame.num_rows(), encode,
                                          [&](EncodedBlock& block) { return chunker.take(block); },
                                          OrderedBlockOptions{.block_bytes = ChunkWriter::kChunkBytes, .max_held_bytes = kTextBlocksHeldBytes}));
  // Must come before the closing brackets: it moves the rows still held into `buf`, which would
  // otherwise end up after them.
  chunker.finish();
  // Closes the row array, the "#value" object and the document.
  buf += "]}}";
  GW_RETURN_IF_ERROR(out.flush());
  context.report.debug("1C JSON serialization completed");
  return Status::success();
}

std::unique_ptr<FormatWriter> make_json1c_writer() { return std::make_unique<Json1cWriter>(); }

}  // namespace gw
