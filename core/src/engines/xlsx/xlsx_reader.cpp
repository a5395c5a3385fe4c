// Opening an XLSX/XLSM package: find the workbook part through the package relationships, read the
// sheet list, shared strings and styles; scan sheets on request.
#include "engines/xlsx/xlsx_reader.h"

#include "engines/xlsx/prefetch_source.h"
#include "engines/xlsx/relationships.h"
#include "engines/xlsx/xml_stream.h"
#include "base/zip/entry_reader.h"

namespace gw::xlsx {
namespace {

// Opens the archive, resolves the workbook part and what it refers to into members, and later
// streams single sheets into a sink. The order in load matters: the workbook part's path is the
// base for its relationship targets, and those relationships give each sheet its part and kind and
// locate the shared strings and styles. Scans only read these members and pass pointers to them
// on, so the workbook must outlive a running scan.
constexpr std::string_view kDefaultWorkbookPart = "xl/workbook.xml";

Error xlsx_error(const std::string& what) { return make_error("XLSX: " + what); }

SheetKind kind_of(std::string_view rel_type) {
  if (rel_type_is(rel_type, "worksheet")) return SheetKind::Worksheet;
  if (rel_type_is(rel_type, "chartsheet")) return SheetKind::Chartsheet;
  if (rel_type_is(rel_type, "dialogsheet")) return SheetKind::Dialogsheet;
  if (rel_type_is(rel_type, "xlMacrosheet") || rel_type_is(rel_type, "xlIntlMacrosheet")) {
    return SheetKind::Macrosheet;
  }
  return SheetKind::Other;
}

}  // namespace

Result<std::unique_ptr<XlsxWorkbook>> XlsxWorkbook::open(std::shared_ptr<const zip::RandomAccessInput> input,
                                                         const XlsxOptions& options) {
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<XlsxWorkbook> wb(new XlsxWorkbook());
  // If loading fails, the half-filled object is destroyed here; a caller gets a fully loaded
  // workbook or an error.
  GW_RETURN_IF_ERROR(wb->load(std::move(input), options));
  return wb;
}

Result<std::string> XlsxWorkbook::read_part(std::string_view part) const {
  auto idx = archive_->find(part);
  if (!idx) return xlsx_error("part '" + std::string(part) + "' is missing");
  return zip::read_entry(archive_, *idx, options_.max_metadata_part_bytes);
}

Status XlsxWorkbook::load(std::shared_ptr<const zip::RandomAccessInput> input, const XlsxOptions& options) {
  // Stored before any part is read, because read_part takes its size limit from options_.
  options_ = options;
  GW_ASSIGN_OR_RETURN(archive_, zip::ZipArchive::open(std::move(input), options.zip));

  // The main part: the package's officeDocument relationship, or the usual name when the package
  // relationships are missing.
  std::string workbook_part;
  if (archive_->find("_rels/.rels")) {
    GW_ASSIGN_OR_RETURN(std::string doc, read_part("_rels/.rels"));
    GW_ASSIGN_OR_RETURN(auto rels, parse_relationships(doc, "_rels/.rels"));
    for (const Relationship& r : rels) {
      if (!r.external && rel_type_is(r.type, "officeDocument")) {
        GW_ASSIGN_OR_RETURN(workbook_part, resolve_target("", r.target));
        break;
      }
    }
  }
  // The usual name is also tried when the relationship names a part that the archive does not
  // hold.
  if (workbook_part.empty() || !archive_->find(workbook_part)) {
    if (!archive_->find(kDefaultWorkbookPart)) {
      return xlsx_error("not an XLSX workbook: the package has no workbook part");
    }
    workbook_part = std::string(kDefaultWorkbookPart);
  }
  GW_ASSIGN_OR_RETURN(std::string wb_doc, read_part(workbook_part));
  GW_ASSIGN_OR_RETURN(WorkbookPart wb, parse_workbook_part(wb_doc, workbook_part));
  date1904_ = wb.date1904;

  std::vector<Relationship> rels;
  const std::string wb_rels = rels_part_name(workbook_part);
  // Without this part rels stays empty: the sheets are still listed, but with an empty part, and
  // reading one fails in open_sheet_part.
  if (archive_->find(wb_rels)) {
    GW_ASSIGN_OR_RETURN(std::string doc, read_part(wb_rels));
    GW_ASSIGN_OR_RETURN(rels, parse_relationships(doc, wb_rels));
  }
  auto target_of = [&](const Relationship& r) -> Result<std::string> {
    // Targets are relative to the workbook part, not to the package root: for xl/workbook.xml,
    // worksheets/sheet1.xml means xl/worksheets/sheet1.xml.
    return resolve_target(workbook_part, r.target);
  };

  sheets_.clear();
  sheets_.reserve(wb.sheets.size());
  for (const WorkbookSheet& s : wb.sheets) {
    SheetInfo info;
    info.name = s.name;
    info.state = s.state;
    for (const Relationship& r : rels) {
      // The first internal relationship with this id wins. If there is none, part stays empty and
      // kind keeps its default, Worksheet.
      if (r.id == s.rel_id && !r.external) {
        info.kind = kind_of(r.type);
        GW_ASSIGN_OR_RETURN(info.part, target_of(r));
        break;
      }
    }
    // Added even when no relationship was found, so that indexes follow the workbook's own sheet
    // order.
    sheets_.push_back(std::move(info));
  }

  std::string strings_part, styles_part;
  for (const Relationship& r : rels) {
    if (r.external) continue;
    // Only the first relationship of each type is used; the empty() tests keep later ones from
    // replacing it.
    if (strings_part.empty() && rel_type_is(r.type, "sharedStrings")) {
      GW_ASSIGN_OR_RETURN(strings_part, target_of(r));
    } else if (styles_part.empty() && rel_type_is(r.type, "styles")) {
      GW_ASSIGN_OR_RETURN(styles_part, target_of(r));
    }
  }
  if (!strings_part.empty()) {
    if (auto idx = archive_->find(strings_part)) {
      GW_ASSIGN_OR_RETURN(auto reader, zip::EntryReader::open(archive_, *idx));
      // Shared strings are parsed from a stream instead of through read_part, so their own limits
      // apply and not max_metadata_part_bytes.
      EntrySource src(std::move(reader));
      GW_ASSIGN_OR_RETURN(strings_, SharedStrings::parse(src, strings_part, options_.shared_strings));
    } else {
      // A workbook may have no shared strings, but once a relationship names the part it must
      // exist, as cells refer to its entries by index.
      return xlsx_error("part '" + strings_part + "' is missing");
    }
  }
  // Missing styles are tolerated, unlike missing shared strings: styles_ stays empty and is_date
  // answers false for every index.
  if (!styles_part.empty() && archive_->find(styles_part)) {
    GW_ASSIGN_OR_RETURN(std::string doc, read_part(styles_part));
    GW_ASSIGN_OR_RETURN(styles_, StyleTable::parse(doc, styles_part));
  }
  return Status::OK();
}

std::optional<size_t> XlsxWorkbook::sheet_index(std::string_view name) const {
  for (size_t i = 0; i < sheets_.size(); ++i) {
    // The comparison is exact, so case counts; the first match is returned.
    if (sheets_[i].name == name) return i;
  }
  return std::nullopt;
}

Result<std::unique_ptr<zip::EntryReader>> XlsxWorkbook::open_sheet_part(size_t index) const {
  if (index >= sheets_.size()) return xlsx_error("no sheet with index " + std::to_string(index));
  const SheetInfo& info = sheets_[index];
  // Separate from the lookup below: here no part name is known at all, there the name is known but
  // the archive lacks it.
  if (info.part.empty()) return xlsx_error("sheet '" + info.name + "' has no part in the package");
  auto idx = archive_->find(info.part);
  if (!idx) return xlsx_error("sheet '" + info.name + "': part '" + info.part + "' is missing");
  return zip::EntryReader::open(archive_, *idx);
}

Result<ScanSummary> XlsxWorkbook::read_sheet(size_t index, CellSink& sink) const {
  GW_ASSIGN_OR_RETURN(auto reader, open_sheet_part(index));
  // Decompression runs on a thread of its own, ahead of the scan.
  PrefetchSource src(std::make_unique<EntrySource>(std::move(reader)));
  // The context, reader and source belong to this call and the members are only read, which lets
  // scans of different sheets run side by side.
  SheetContext ctx{&strings_, &styles_, date1904_};
  return scan_sheet(src, sheets_[index].part, ctx, sink, options_.scan);
}

Result<std::optional<ScanSummary>> XlsxWorkbook::read_sheet_in_ranges(size_t index, RangeSinks& sinks) const {
  // Opens a reader of its own, so a later read_sheet, after an empty result here, gets the part
  // from its beginning.
  GW_ASSIGN_OR_RETURN(auto reader, open_sheet_part(index));
  // Decompression runs on a thread of its own; the calling thread cuts, the workers scan.
  PrefetchSource src(std::make_unique<EntrySource>(std::move(reader)));
  SheetContext ctx{&strings_, &styles_, date1904_};
  return scan_sheet_in_ranges(src, ctx, sinks, options_.scan);
}

}  // namespace gw::xlsx
