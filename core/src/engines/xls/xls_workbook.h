// XlsWorkbook: an .xls file opened for reading: the compound document, its Workbook (BIFF8) or Book
// (BIFF5) stream and the workbook globals; sheets are read on demand. An encrypted workbook (an OLE
// EncryptedPackage or a BIFF FILEPASS) is refused as password-protected.
// Immutable once opened; several threads may read different sheets at once.
#pragma once

#include <memory>

#include "engines/workbook/workbook_source.h"
#include "engines/xls/cfb.h"
#include "engines/xls/xls_globals.h"
#include "base/zip/random_access_input.h"

namespace gw::xls {

class XlsWorkbook {
 public:
  static Result<std::unique_ptr<XlsWorkbook>> open(std::shared_ptr<const zip::RandomAccessInput> input,
                                                   const XlsOptions& options = {});
  // Over a workbook stream taken out of its container already (tests, fuzzing).
  static Result<std::unique_ptr<XlsWorkbook>> from_stream(StreamBytes stream, const XlsOptions& options = {});

  const WorkbookGlobals& globals() const { return globals_; }
  const std::vector<SheetEntry>& sheets() const { return globals_.sheets; }
  Status read_sheet(size_t index, wb::SheetCellSink& sink) const;

 private:
  XlsWorkbook() = default;
  StreamBytes stream_;
  WorkbookGlobals globals_;
};

}  // namespace gw::xls
