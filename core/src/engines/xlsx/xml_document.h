// Walking the tags of a small part held whole in memory (workbook, relationships, styles): each
// start, empty and end tag is handed to a callback in document order. The document must start with
// markup, must be well nested at the top level and may not declare a DTD.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "engines/xlsx/xml_lexer.h"
#include "base/result.h"

namespace gw::xlsx {

using TagVisitor = std::function<Status(const xml::Tag& tag, int depth)>;

// `depth` is the depth of the element the tag opens or closes (the root is 1).
Status walk_tags(std::string_view doc, std::string_view part_name, const TagVisitor& visit);

// Decodes an attribute value (references, whitespace normalisation).
Result<std::string> attr_text(std::string_view raw);

// XML Schema boolean: "1"/"true" are true; everything else false.
bool xml_bool(std::string_view raw);

}  // namespace gw::xlsx
