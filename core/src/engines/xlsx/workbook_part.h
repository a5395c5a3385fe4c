// The workbook part (xl/workbook.xml): the sheet list in workbook order with each sheet's name,
// visibility and relationship id, and the date system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace gw::xlsx {

enum class SheetState : uint8_t { Visible, Hidden, VeryHidden };

struct WorkbookSheet {
  std::string name;
  std::string rel_id;
  uint32_t sheet_id = 0;
  SheetState state = SheetState::Visible;
};

struct WorkbookPart {
  std::vector<WorkbookSheet> sheets;
  bool date1904 = false;
};

Result<WorkbookPart> parse_workbook_part(std::string_view doc, std::string_view part_name);

}  // namespace gw::xlsx
