// JsonWriter: the "json" writer. One sheet becomes one JSON array of row objects, in one of two
// layouts chosen by the write option `json_pretty`: compact (values keep their JSON types, no white
// space) or pretty (indented, every value a JSON string holding the value's text form, the frame's
// ColumnTextForm). Encoders are chosen once per column; the document is streamed to the sink in
// chunks. Stateless and shareable.
#pragma once

#include <memory>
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

}  // namespace gw
