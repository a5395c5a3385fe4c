// Opening an .xls file: container, workbook stream, globals.
#include "engines/xls/xls_workbook.h"

#include "engines/xls/xls_sheet.h"

namespace gw::xls {

Result<std::unique_ptr<XlsWorkbook>> XlsWorkbook::open(std::shared_ptr<const zip::RandomAccessInput> input,
                                                       const XlsOptions& options) {
  GW_ASSIGN_OR_RETURN(auto cf, CompoundFile::open(std::move(input)));
  // Encrypted OOXML packages travel in a compound document too.
  if (cf->has_entry("EncryptedPackage") || cf->has_entry("EncryptionInfo")) return make_error(kPasswordProtected);
  const CompoundFile::Entry* entry = cf->find_stream("Workbook");
  if (entry == nullptr) entry = cf->find_stream("Book");
  if (entry == nullptr) return make_error("the compound document holds no Workbook stream (not an Excel workbook)");
  GW_ASSIGN_OR_RETURN(StreamBytes stream, cf->read_stream(*entry));
  return from_stream(std::move(stream), options);
}

Result<std::unique_ptr<XlsWorkbook>> XlsWorkbook::from_stream(StreamBytes stream, const XlsOptions& options) {
  std::unique_ptr<XlsWorkbook> wb(new XlsWorkbook());
  wb->stream_ = std::move(stream);
  GW_ASSIGN_OR_RETURN(wb->globals_, read_globals(wb->stream_.bytes(), options));
  return wb;
}

Status XlsWorkbook::read_sheet(size_t index, wb::SheetCellSink& sink) const {
  if (index >= globals_.sheets.size()) return make_error("sheet index " + std::to_string(index) + " is out of range");
  // A VBA module is listed among the sheets but holds code, not cells.
  if (globals_.sheets[index].kind == kSheetKindVbaModule) return Status::success();
  return read_sheet_cells(globals_, stream_.bytes(), globals_.sheets[index].offset, sink);
}

}  // namespace gw::xls
