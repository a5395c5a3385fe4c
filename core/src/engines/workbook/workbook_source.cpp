// Opening a workbook source by format, or by recognising the format from the file's content.
#include "engines/workbook/workbook_source.h"

#include <array>
#include <cstring>

#include "engines/workbook/xls_source.h"
#include "engines/workbook/xlsx_source.h"
#include "engines/ods/ods_workbook.h"
#include "engines/xlsb/xlsb_workbook.h"
#include "base/zip/zip_archive.h"

namespace gw::wb {
namespace {

// Chooses the reader for a workbook, either by a format the caller names or by looking at the
// content. Automatic opening sends a compound document to the Xls reader by its first bytes; other
// input is opened as a ZIP archive and told apart by the parts it contains. The detected format
// then goes through the same open_workbook switch as a named one. The two ZIP signatures only
// decide which error is reported once detection has failed.
constexpr std::array<uint8_t, 4> kZipMagic = {0x50, 0x4B, 0x03, 0x04};
constexpr std::array<uint8_t, 4> kZipEmptyMagic = {0x50, 0x4B, 0x05, 0x06};
constexpr std::array<uint8_t, 8> kCfbMagic = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

template <size_t N>
bool starts_with(const zip::RandomAccessInput& input, const std::array<uint8_t, N>& magic) {
  // Input shorter than the signature, like a failed read below, counts as no match rather than as
  // an error.
  if (input.size() < N) return false;
  std::array<uint8_t, N> head{};
  if (!input.read_at(0, head).ok()) return false;
  return head == magic;
}

Error not_supported(WorkbookFormat format) {
  return make_error(std::string(workbook_format_name(format)) + " workbooks are not supported yet");
}

// A ZIP package: XLSB keeps a binary workbook part, ODS a content.xml; everything else is read as XLSX.
Result<WorkbookFormat> package_format(const std::shared_ptr<const zip::RandomAccessInput>& input) {
  GW_ASSIGN_OR_RETURN(auto archive, zip::ZipArchive::open(input));
  // The order decides for packages with several of these parts: the binary workbook wins over all,
  // and content.xml counts only without xl/workbook.xml.
  if (archive->find("xl/workbook.bin")) return WorkbookFormat::Xlsb;
  if (!archive->find("xl/workbook.xml") && archive->find("content.xml")) return WorkbookFormat::Ods;
  return WorkbookFormat::Xlsx;
}

}  // namespace

std::string_view workbook_format_name(WorkbookFormat format) {
  switch (format) {
    case WorkbookFormat::Xlsx: return "Xlsx";
    case WorkbookFormat::Xlsb: return "Xlsb";
    case WorkbookFormat::Xls: return "Xls";
    case WorkbookFormat::Ods: return "Ods";
  }
  return "Xlsx";
}

Result<WorkbookSourcePtr> open_workbook(WorkbookFormat format, std::shared_ptr<const zip::RandomAccessInput> input,
                                        const OpenOptions& options) {
  if (!input) return make_error("no workbook data");
  switch (format) {
    case WorkbookFormat::Xlsx: return open_xlsx_source(std::move(input));
    case WorkbookFormat::Xls: return open_xls_source(std::move(input), {options.windows_cyrillic_fallback});
    case WorkbookFormat::Xlsb: {
      GW_ASSIGN_OR_RETURN(auto xlsb, xlsb::XlsbWorkbook::open(std::move(input)));
      return WorkbookSourcePtr(std::move(xlsb));
    }
    case WorkbookFormat::Ods: {
      GW_ASSIGN_OR_RETURN(auto ods, ods::OdsWorkbook::open(std::move(input)));
      return WorkbookSourcePtr(std::move(ods));
    }
  }
  // Every case above returns, so only a value outside the four named formats gets here.
  return not_supported(format);
}

Result<WorkbookSourcePtr> open_workbook_auto(std::shared_ptr<const zip::RandomAccessInput> input,
                                             const OpenOptions& options) {
  if (!input) return make_error("no workbook data");
  if (starts_with(*input, kCfbMagic)) return open_workbook(WorkbookFormat::Xls, std::move(input), options);
  // Anything else must be a ZIP package (possibly behind a prefix, which the ZIP reader finds).
  auto format = package_format(input);
  // package_format only borrowed the pointer, so input can still be examined here and handed on
  // below. Input that starts like a ZIP keeps the archive reader's own error, which says more than
  // the general message.
  if (!format.ok()) {
    const bool zip_like = starts_with(*input, kZipMagic) || starts_with(*input, kZipEmptyMagic);
    if (zip_like) return format.error();
    return make_error("Cannot detect workbook format: the file is neither a ZIP package nor a compound document");
  }
  return open_workbook(*format, std::move(input), options);
}

}  // namespace gw::wb
