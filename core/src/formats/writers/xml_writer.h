// XmlWriter: the "xml" writer. One sheet becomes a generic XML document: a root element (write option
// `xml_root`, default "dataset"), one element per row (`xml_row`, default "row") and inside it one
// element per column holding the value's text form; four spaces of indentation per level, no XML
// declaration, no line feed after the last end tag. A column name that is not a valid element name is
// written as the name xml_element_name makes of it (a WARN line says so). Stateless and shareable.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "formats/writers/writer.h"

namespace gw {

class XmlWriter final : public FormatWriter {
 public:
  static constexpr std::string_view kName = "xml";

  std::string_view name() const override { return kName; }
  Status write(const DataFrame& frame, ByteSink& sink, const WriteContext& context) const override;
};

std::unique_ptr<FormatWriter> make_xml_writer();

// The element name an option names: the option's text trimmed of Unicode white space when it is a
// valid element name (a letter or '_' first, then letters, digits and other numerals, '-', '.', ':' and
// '_'), else `fallback`; an invalid text also logs a WARN line. A missing option, a blank text and a
// value that is not a text give `fallback` silently.
std::string validate_xml_name_option(const WriteContext& context, const std::optional<std::string>& value,
                                     std::string_view key, std::string_view fallback);

}  // namespace gw
