// Json1cWriter: the "json1c" writer (also reached as "1c_json"). One sheet becomes a 1C:Enterprise
// value table in the platform's JSON serialisation: {"#type":"jv8:ValueTable","#value":{"column":[...],
// "row":[[...],...]}}. Each column gets a kind once (boolean, number, text, date, date-time) with its
// description; the rows are streamed value by value. Numbers are 64-bit floats in the shortest form
// (42.0, 1e16; NaN and infinities as 0), dates and date-times "YYYY-MM-DDThh:mm:ss" with the year kept
// within 0..9999, missing values in each kind's empty form. Reads no option. Stateless and shareable.
#pragma once

#include <memory>
#include <string_view>

#include "formats/writers/writer.h"

namespace gw {

class Json1cWriter final : public FormatWriter {
 public:
  static constexpr std::string_view kName = "json1c";

  std::string_view name() const override { return kName; }
  Status write(const DataFrame& frame, ByteSink& sink, const WriteContext& context) const override;
};

std::unique_ptr<FormatWriter> make_json1c_writer();

}  // namespace gw
