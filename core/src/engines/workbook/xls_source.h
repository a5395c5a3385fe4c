// The XLS (BIFF5/BIFF8) implementation of WorkbookSource over our compound-document and BIFF reader.
// RK integers come out as integers, other numbers as floats, numbers under date formats as serial
// date-times; shared strings are views into the workbook's string table, which the source keeps alive.
#pragma once

#include <memory>

#include "engines/workbook/workbook_source.h"
#include "engines/xls/xls_globals.h"

namespace gw::wb {

Result<WorkbookSourcePtr> open_xls_source(std::shared_ptr<const zip::RandomAccessInput> input,
                                          const xls::XlsOptions& options = {});

}  // namespace gw::wb
