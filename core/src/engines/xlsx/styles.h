// The styles part, reduced to what reading values needs: for each cell format (xf) index of
// cellXfs, whether its number format shows a date or time.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace gw::xlsx {

class StyleTable {
 public:
  static Result<StyleTable> parse(std::string_view doc, std::string_view part_name);

  // An index outside the table (or a workbook without styles) is General: not a date.
  bool is_date(uint32_t xf) const { return xf < date_xf_.size() && date_xf_[xf] != 0; }
  size_t size() const { return date_xf_.size(); }

 private:
  std::vector<uint8_t> date_xf_;
};

}  // namespace gw::xlsx
