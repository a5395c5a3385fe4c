// The output-format registry: the fixed table of writer entries, in order ("1c_VT", "1c_value_table",
// "csv", "parquet", "json", "jsonb", "json1c", "1c_json", "xml", "xml1c", "1c_xml", "xlsx"; "xlsx" also
// answers to "excel"), and the look-ups over it. An output file's extension only ever comes from here:
// a format the registry does not know gets no file name. Immutable; callable from any thread.
//
// Each main writer's file provides a maker, listed in the table in registry.cpp; the alias entries
// ("1c_value_table", "jsonb", "1c_json", "1c_xml") keep their own name and forward their writes to the
// main entry. An entry whose writer is not part of the build refuses its writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/writers/writer.h"

namespace gw {

using WriterMaker = std::unique_ptr<FormatWriter> (*)();

// Enabled entries, in table order.
std::vector<const FormatWriter*> list_writers();
std::vector<std::string_view> writer_names();

// Name or alias (Unicode white space trimmed, ASCII case ignored) → that entry's own name, spelled as
// the table spells it ("Excel" → "xlsx", "1C_vt" → "1c_VT", "JSONB" → "jsonb"); none when unknown.
std::optional<std::string_view> find_writer(std::string_view text);
// The entry `text` names; null when unknown.
const FormatWriter* writer_by_name(std::string_view text);

// "sheet_<index>.<canonical name>" for a known format; none (so no file is made) for an unknown one.
std::optional<std::string> output_file_name(uint64_t sheet_index, std::string_view format);

// A writer entry that forwards to `target` under its own name (exposed for tests).
std::unique_ptr<FormatWriter> make_alias_writer(std::string_view name, const FormatWriter& target);

}  // namespace gw
