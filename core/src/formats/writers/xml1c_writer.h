// Xml1cWriter: the "xml1c" writer (also reached as "1c_xml"). One sheet becomes a 1C:Enterprise
// ValueTable document in XML: the root with the platform's namespaces (data core as default, xs and
// xsi), one `column` element per column declared as xs:string, one `row` per row holding a `Value`
// per column with the value's text form (date-times as YYYY-MM-DDTHH:MM:SS). No declaration, no white
// space between tags; streamed to the sink in chunks. Reads no option. Stateless and shareable.
#pragma once

#include <memory>
#include <string_view>

#include "formats/writers/writer.h"

namespace gw {

class Xml1cWriter final : public FormatWriter {
 public:
  static constexpr std::string_view kName = "xml1c";

  std::string_view name() const override { return kName; }
  Status write(const DataFrame& frame, ByteSink& sink, const WriteContext& context) const override;
};

std::unique_ptr<FormatWriter> make_xml1c_writer();

}  // namespace gw
