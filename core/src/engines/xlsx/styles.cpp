// Reading numFmts and cellXfs from the styles part.
#include "engines/xlsx/styles.h"

#include <charconv>
#include <string>
#include <unordered_map>

#include "engines/xlsx/number_format.h"
#include "engines/xlsx/xml_document.h"

namespace gw::xlsx {

// Walks the styles part once, noting custom formats by id and the format id of each xf in cellXfs,
// then turns each id into a date flag. Ids are looked up only after the walk, so the order of
// numFmts and cellXfs does not matter. The flags keep document order, since is_date takes an xf's
// position as its index.
Result<StyleTable> StyleTable::parse(std::string_view doc, std::string_view part_name) {
  std::unordered_map<uint32_t, bool> custom;  // numFmtId -> is a date format
  std::vector<uint32_t> xf_fmt;
  int cell_xfs_depth = 0;  // depth of the open <cellXfs>, 0 outside it
  Status st = walk_tags(doc, part_name, [&](const xml::Tag& tag, int depth) -> Status {
    if (tag.kind == xml::TagKind::End) {
      if (tag.is("cellXfs") && depth == cell_xfs_depth) cell_xfs_depth = 0;
      return Status::success();
    }
    if (tag.is("cellXfs") && tag.kind == xml::TagKind::Start) {
      cell_xfs_depth = depth;
    } else if (tag.is("numFmt")) {
      std::string_view id = tag.attr("numFmtId");
      uint32_t n = 0;
      if (std::from_chars(id.data(), id.data() + id.size(), n).ec == std::errc()) {
        GW_ASSIGN_OR_RETURN(std::string code, attr_text(tag.attr("formatCode")));
        custom[n] = is_date_format_code(code);
      }
    } else if (tag.is("xf") && cell_xfs_depth != 0 && depth == cell_xfs_depth + 1) {
      std::string_view id = tag.attr("numFmtId");
      uint32_t n = 0;
      std::from_chars(id.data(), id.data() + id.size(), n);  // absent or malformed: General (0)
      // Pushed even when the id is unreadable: a skipped xf would shift the index of those after
      // it.
      xf_fmt.push_back(n);
    }
    return Status::success();
  });
  if (!st.ok()) return st.error();
  StyleTable t;
  t.date_xf_.reserve(xf_fmt.size());
  for (uint32_t id : xf_fmt) {
    auto it = custom.find(id);
    // A definition in the part wins over the built-in meaning of its id; of repeated ids the last
    // counts.
    bool date = it != custom.end() ? it->second : is_builtin_date_format(id);
    t.date_xf_.push_back(date ? 1 : 0);
  }
  return t;
}

}  // namespace gw::xlsx
