// A sheet cell sink for fuzz targets: counts the text bytes of the cells and keeps nothing else.
#pragma once

#include <cstdint>

#include "engines/workbook/workbook_source.h"

class NullSink final : public gw::wb::SheetCellSink {
 public:
  void on_cell(uint32_t, uint32_t, const gw::wb::SourceCell& c) override { bytes += c.text.size(); }
  uint64_t bytes = 0;
};
