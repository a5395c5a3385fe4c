// XLS workbooks as a WorkbookSource.
#include "engines/workbook/xls_source.h"

#include "engines/xls/xls_workbook.h"

namespace gw::wb {
namespace {

// Puts an opened XLS workbook behind the WorkbookSource interface: the constructor copies the
// sheet names out in workbook order, and sheet reads go straight to the workbook with the same
// index. read_sheet_in_pieces and text_dictionary keep their base versions, so callers get false
// and null and read each sheet whole through read_sheet.
class XlsSource final : public WorkbookSource {
 public:
  explicit XlsSource(std::unique_ptr<xls::XlsWorkbook> wb) : wb_(std::move(wb)) {
    names_.reserve(wb_->sheets().size());
    for (const auto& s : wb_->sheets()) names_.push_back(s.name);
  }

  WorkbookFormat format() const override { return WorkbookFormat::Xls; }
  const std::vector<std::string>& sheet_names() const override { return names_; }
  bool date1904() const override { return wb_->globals().date1904; }
  Status read_sheet(size_t index, SheetCellSink& sink) const override { return wb_->read_sheet(index, sink); }

 private:
  std::unique_ptr<xls::XlsWorkbook> wb_;
  std::vector<std::string> names_;
};

}  // namespace

Result<WorkbookSourcePtr> open_xls_source(std::shared_ptr<const zip::RandomAccessInput> input,
                                          const xls::XlsOptions& options) {
  // A failed open returns its error from here, before a source is built.
  GW_ASSIGN_OR_RETURN(auto wb, xls::XlsWorkbook::open(std::move(input), options));
  return WorkbookSourcePtr(std::make_shared<const XlsSource>(std::move(wb)));
}

}  // namespace gw::wb
