// JsonWriter: the "json" writer. One sheet becomes one JSON array of row objects, in one of two
// layouts chosen by the write option `json_pretty`: compact (values keep their JSON types, no white
// space) or pretty (indented, every value a JSON string holding the value's text form). Encoders are
// chosen once per column; the document is streamed to the sink in chunks. Stateless and shareable.
//
// ColumnTextForm is the text form of a column's values used by the pretty layout; the XML writer and
// the XLSX writer's text cells use the same forms: booleans true/false, integers in decimal, floats in
// the shortest round-trip form with ".0" on whole numbers (NaN, inf, -inf), dates YYYY-MM-DD, date-times
// "YYYY-MM-DD HH:MM:SS.ffffff", times "HH:MM:SS.fffffffff", durations in ISO 8601, nested values as
// compact JSON.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "formats/writers/writer.h"

namespace gw {

class JsonWriter final : public FormatWriter {
 public:
  static constexpr std::string_view kName = "json";

  std::string_view name() const override { return kName; }
  Status write(const DataFrame& frame, ByteSink& sink, const WriteContext& context) const override;
};

// Registry maker.
std::unique_ptr<FormatWriter> make_json_writer();

class ColumnTextForm {
 public:
  // The column must outlive this object.
  explicit ColumnTextForm(const Column& column);

  // Appends the text of `row`; false, with nothing appended, for a null.
  bool append(std::string& out, size_t row) const { return fn_(out, column_, row); }
  // True when the texts may hold characters that JSON or XML must escape (strings, nested values);
  // the other forms are plain ASCII digits, letters and punctuation.
  bool may_need_escaping() const { return may_need_escaping_; }

 private:
  using Fn = bool (*)(std::string& out, const Column& col, size_t row);
  const Column& column_;
  Fn fn_;
  bool may_need_escaping_;
};

// Shortest decimal text that reads back to the same 32-bit float ("0.1" for 0.1f, not the widened
// 0.10000000149011612), in the layout of append_double_shortest.
void append_float32_shortest(std::string& out, float v, bool keep_point_zero);

}  // namespace gw
