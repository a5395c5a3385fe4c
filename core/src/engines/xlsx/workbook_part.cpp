// Parsing the workbook part.
#include "engines/xlsx/workbook_part.h"

#include <charconv>

#include "engines/xlsx/xml_document.h"

namespace gw::xlsx {

// Collects the date system and the sheet list in one walk over the tags, with sheets in document
// order. A decoding error inside the callback ends the walk and comes back through st. A root
// other than workbook is an error, but an empty sheet list is not.
Result<WorkbookPart> parse_workbook_part(std::string_view doc, std::string_view part_name) {
  WorkbookPart wb;
  bool saw_workbook = false;
  Status st = walk_tags(doc, part_name, [&](const xml::Tag& tag, int depth) -> Status {
    if (tag.kind == xml::TagKind::End) return Status::success();
    if (depth == 1) {
      saw_workbook = tag.is("workbook");
      return Status::success();
    }
    if (tag.is("workbookPr")) {
      wb.date1904 = xml_bool(tag.attr("date1904"));
    } else if (tag.is("sheet") && depth == 3) {
      // Depth 3 is the path workbook, sheets, sheet; a sheet element at another depth is ignored.
      WorkbookSheet s;
      GW_ASSIGN_OR_RETURN(s.name, attr_text(tag.attr("name")));
      GW_ASSIGN_OR_RETURN(s.rel_id, attr_text(tag.attr("id", /*prefixed=*/true)));
      std::string_view id = tag.attr("sheetId");
      // On a missing or malformed number sheet_id keeps its default 0.
      std::from_chars(id.data(), id.data() + id.size(), s.sheet_id);
      std::string_view state = tag.attr("state");
      if (state == "hidden")
        s.state = SheetState::Hidden;
      else if (state == "veryHidden")
        s.state = SheetState::VeryHidden;
      wb.sheets.push_back(std::move(s));
    }
    return Status::success();
  });
  if (!st.ok()) return st.error();
  if (!saw_workbook) return make_error(std::string(part_name) + ": the root element is not <workbook>");
  return wb;
}

}  // namespace gw::xlsx
