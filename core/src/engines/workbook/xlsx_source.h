// The XLSX/XLSM implementation of WorkbookSource, over the streaming XLSX reader. Numbers come out as
// floats (the file stores every number as one), numbers under date formats as serial date-times, and
// shared strings as views into the workbook's string table, which the source keeps alive.
#pragma once

#include <memory>

#include "engines/workbook/workbook_source.h"
#include "engines/xlsx/xlsx_reader.h"

namespace gw::wb {

Result<WorkbookSourcePtr> open_xlsx_source(std::shared_ptr<const zip::RandomAccessInput> input,
                                           const xlsx::XlsxOptions& options = {});

}  // namespace gw::wb
