// Reading an XLSB package: relationships (XML, as in XLSX), then the binary workbook, shared strings,
// styles and sheet parts.
#include "engines/xlsb/xlsb_workbook.h"

#include <algorithm>
#include <bit>
#include <unordered_map>

#include "engines/serial_date.h"
#include "engines/xlsb/biff12_reader.h"
#include "engines/xlsx/cell_ref.h"
#include "engines/xlsx/number_format.h"
#include "engines/xlsx/relationships.h"
#include "base/zip/entry_reader.h"

namespace gw::xlsb {
namespace {

// Opens an XLSB package and turns its binary parts into sheet names, shared strings, date styles
// and streams of cells. XlsbWorkbook::open runs load, which finds the workbook part through the
// package relationships, parses it, then follows that part's own relationships to the sheets,
// strings and styles. Each binary part is read through its own Biff12Reader, with a predicate
// picking the record types to hand over. read_sheet later streams one sheet through scan_sheet
// into SheetScan, which needs the strings, styles and date system gathered by load to turn records
// into cells.
constexpr std::string_view kDefaultWorkbookPart = "xl/workbook.bin";
constexpr size_t kCellHeader = 8;           // column (4 bytes), style index (3 bytes) and flags
constexpr size_t kShortCellHeader = 4;      // style index and flags only

// The short types kShortBlank to kShortIsst are consecutive values, 12 to 18, so one range test
// covers them; kShortRString (63) lies apart. A new short type must be added here, or its first
// bytes would be read as a column.
bool is_short_form(uint32_t type) { return (type >= kShortBlank && type <= kShortIsst) || type == kShortRString; }

Error xlsb_error(const std::string& what) { return make_error("XLSB: " + what); }

Error short_record(std::string_view part, const Record& rec) {
  return make_error(std::string(part) + ": record " + std::to_string(rec.type) + " is too short (" +
                    std::to_string(rec.size) + " bytes)");
}

std::string_view error_text(uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#DATA!";  // data still being fetched
    // A code outside the table still yields an error cell, shown as #N/A, rather than failing the
    // sheet.
    default: return "#N/A";
  }
}

xlsx::SheetState state_of(uint32_t hs) {
  switch (hs) {
    case 1: return xlsx::SheetState::Hidden;
    case 2: return xlsx::SheetState::VeryHidden;
    // Any value other than 1 or 2 counts as visible, so an unknown state does not hide a sheet.
    default: return xlsx::SheetState::Visible;
  }
}

// Turns the records of one sheet into cells for the sink. It carries the current row and the next
// column from record to record, so records must arrive in file order. It keeps a reference to the
// context and a view of the part name; both must outlive it.
class SheetScan {
 public:
  SheetScan(std::string_view part, const SheetContext& ctx, wb::SheetCellSink& sink)
      : part_(part), ctx_(ctx), sink_(sink) {}

  Status record(const Record& rec) {
    if (rec.type == kRowHdr) {
      if (rec.size < 4) return short_record(part_, rec);
      row_ = le32(rec.data);
      if (row_ >= xlsx::kMaxRows) return fail("row " + std::to_string(row_) + " is outside the sheet");
      // A short cell directly after a row header therefore lands in column 0.
      next_col_ = 0;
      return Status::success();
    }
    // A short form leaves out the column: it is the one after the previous cell of the row.
    const bool short_form = is_short_form(rec.type);
    const size_t header = short_form ? kShortCellHeader : kCellHeader;
    if (rec.size < header) return short_record(part_, rec);
    const uint32_t col = short_form ? next_col_ : le32(rec.data);
    if (col >= xlsx::kMaxCols) return fail("column " + std::to_string(col) + " is outside the sheet");
    // Blank cells advance the column too, although nothing is delivered for them: a blank at
    // column 4 followed by a short cell puts that cell at column 5. After the last column, 16383,
    // a further short cell gets 16384 and fails the check above.
    next_col_ = col + 1;
    // The last four bytes of either header hold the style index in their low 24 bits; the mask
    // drops the flags in the top byte. They start at byte 4 in the long form and at byte 0 in the
    // short one.
    const uint32_t style = le32(rec.data + header - 4) & 0x00FFFFFFu;
    const uint8_t* v = rec.data + header;
    const size_t n = rec.size - header;
    switch (rec.type) {
      case kCellBlank:
      case kShortBlank:
        return Status::success();
      case kCellRk:
      case kShortRk: {
        if (n < 4) return short_record(part_, rec);
        const uint32_t rk = le32(v);
        // Bit 0 says the value was stored times 100, bit 1 that the upper 30 bits are an integer
        // rather than part of a double.
        const bool x100 = (rk & 1) != 0;
        if ((rk & 2) != 0) {
          // The shift is made on a signed value so that negative numbers keep their sign:
          // 0xFFFFFFFE gives -1. With both flags set, 49383 shifts to 12345 and is delivered as
          // the float 123.45.
          const int32_t i = static_cast<int32_t>(rk) >> 2;
          if (!x100) return integer(col, style, i);
          return number(col, style, static_cast<double>(i) / 100.0);
        }
        // The upper 30 bits are the top of a double whose remaining bits are zero, so the two flag
        // bits are cleared before widening: 0x3FF00000 becomes 1.0.
        double d = std::bit_cast<double>(static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32);
        if (x100) d /= 100.0;
        return number(col, style, d);
      }
      case kCellReal:
      case kShortReal:
      case kFmlaNum:
        if (n < 8) return short_record(part_, rec);
        return number(col, style, le_double(v));
      case kCellBool:
      case kShortBool:
      case kFmlaBool:
        if (n < 1) return short_record(part_, rec);
        sink_.on_cell(row_, col, wb::SourceCell::of_bool(v[0] != 0));
        return Status::success();
      case kCellError:
      case kShortError:
      case kFmlaError:
        if (n < 1) return short_record(part_, rec);
        sink_.on_cell(row_, col, wb::SourceCell::of_text(error_text(v[0]), CellKind::Error, true));
        return Status::success();
      case kCellIsst:
      case kShortIsst: {
        if (n < 4) return short_record(part_, rec);
        const uint32_t isst = le32(v);
        // The index comes from the file, and StringTable::get does no bounds check, so it must be
        // tested here. A workbook without a shared strings part has an empty table, and every
        // index fails.
        if (ctx_.strings == nullptr || isst >= ctx_.strings->size()) {
          return fail("shared string " + std::to_string(isst) + " does not exist");
        }
        sink_.on_cell(row_, col, wb::SourceCell::of_text(ctx_.strings->get(isst), CellKind::Text, true));
        return Status::success();
      }
      case kCellSt:
      case kShortSt:
      case kFmlaString:
      case kCellRString:
      case kShortRString: {
        // a rich string starts with its flags
        size_t off = header + (rec.type == kCellRString || rec.type == kShortRString ? 1 : 0);
        // One buffer serves all inline strings of the sheet, and read_wide_string appends, so it
        // is cleared first. Its text lasts only until the next such cell.
        text_.clear();
        if (!read_wide_string(rec, off, text_)) return short_record(part_, rec);
        sink_.on_cell(row_, col, wb::SourceCell::of_text(text_));
        return Status::success();
      }
      default:
        return Status::success();
    }
  }

 private:
  // Delivers a date when the style's number format shows one, otherwise a plain float. A style
  // index beyond the table counts as no date.
  Status number(uint32_t col, uint32_t style, double d) {
    if (ctx_.styles != nullptr && ctx_.styles->is_date(style)) {
      sink_.on_cell(row_, col, wb::SourceCell::of_datetime_days(serial_days(d, ctx_.date1904)));
    } else {
      sink_.on_cell(row_, col, wb::SourceCell::of_number(d));
    }
    return Status::success();
  }
  Status integer(uint32_t col, uint32_t style, int64_t i) {
    // A date serial may be stored as an integer; it takes the same path as a float so that both
    // become date cells.
    if (ctx_.styles != nullptr && ctx_.styles->is_date(style)) return number(col, style, static_cast<double>(i));
    sink_.on_cell(row_, col, wb::SourceCell::of_integer(i));
    return Status::success();
  }
  Error fail(const std::string& what) const { return make_error(std::string(part_) + ": " + what); }

  std::string_view part_;
  const SheetContext& ctx_;
  wb::SheetCellSink& sink_;
  uint32_t row_ = 0;
  uint32_t next_col_ = 0;
  std::string text_;
};

// Types 0 to 18 are the row header and the cell records, long and short; the two rich string types
// lie apart. Each type accepted here other than kRowHdr is read by SheetScan::record as starting
// with a cell header.
bool is_sheet_record(uint32_t type) {
  return type <= kShortIsst || type == kCellRString || type == kShortRString;
}

}  // namespace

Result<WorkbookInfo> parse_workbook(xlsx::ByteSource& src, std::string_view part, const XlsbOptions& options) {
  Biff12Reader reader(src, std::string(part), options.max_record_bytes);
  WorkbookInfo info;
  Record rec;
  for (;;) {
    GW_ASSIGN_OR_RETURN(bool got, reader.next(rec, [](uint32_t t) { return t == kWbProp || t == kBundleSh; }));
    if (!got) break;
    if (rec.type == kWbProp) {
      if (rec.size < 4) return short_record(part, rec);
      // The lowest bit of the first byte selects the 1904 date system; without this record the
      // 1900 system stays in force.
      info.date1904 = (rec.data[0] & 1) != 0;
      continue;
    }
    if (rec.size < 8) return short_record(part, rec);
    XlsbSheet sheet;
    sheet.state = state_of(le32(rec.data));
    // The visibility state takes bytes 0 to 3 and the next four are passed over. The relationship
    // id comes before the name and may be absent, which leaves it empty.
    size_t off = 8;
    if (!read_wide_string(rec, off, sheet.rel_id, true) || !read_wide_string(rec, off, sheet.name)) {
      return short_record(part, rec);
    }
    info.sheets.push_back(std::move(sheet));
  }
  return info;
}

Result<StringTable> parse_shared_strings(xlsx::ByteSource& src, std::string_view part, const XlsbOptions& options) {
  Biff12Reader reader(src, std::string(part), options.max_record_bytes);
  StringTable table;
  Record rec;
  for (;;) {
    GW_ASSIGN_OR_RETURN(bool got, reader.next(rec, [](uint32_t t) { return t == kSstItem || t == kBeginSst; }));
    if (!got) break;
    if (rec.type == kBeginSst) {
      // The declared count is not trusted: it reserves at most a modest amount.
      if (rec.size >= 8) table.offsets_.reserve(std::min<uint32_t>(le32(rec.data + 4), 1u << 16) + 1);
      continue;
    }
    // Tested before the string is appended, so a table of exactly max_strings entries is still
    // accepted.
    if (table.size() >= options.max_strings) {
      return make_error(std::string(part) + ": more than the limit of " + std::to_string(options.max_strings) +
                        " strings");
    }
    size_t off = 1;  // flags of the rich string
    if (rec.size < 1 || !read_wide_string(rec, off, table.data_)) return short_record(part, rec);
    // Each item adds its end bound, even when empty or repeated, because cells refer to strings by
    // position. The items "ab", "" and "c" give the offsets 0, 2, 2, 3.
    table.offsets_.push_back(table.data_.size());
  }
  table.data_.shrink_to_fit();
  table.offsets_.shrink_to_fit();
  return table;
}

Result<DateStyles> parse_styles(xlsx::ByteSource& src, std::string_view part, const XlsbOptions& options) {
  Biff12Reader reader(src, std::string(part), options.max_record_bytes);
  std::unordered_map<uint32_t, bool> custom;  // format id -> shows a date
  std::vector<uint16_t> xf_fmt;
  bool in_cell_xfs = false;
  Record rec;
  for (;;) {
    GW_ASSIGN_OR_RETURN(bool got, reader.next(rec, [](uint32_t t) {
      return t == kFmt || t == kXf || t == kBeginCellXfs || t == kEndCellXfs;
    }));
    if (!got) break;
    switch (rec.type) {
      case kBeginCellXfs: in_cell_xfs = true; break;
      case kEndCellXfs: in_cell_xfs = false; break;
      case kFmt: {
        if (rec.size < 2) return short_record(part, rec);
        std::string code;
        size_t off = 2;
        if (!read_wide_string(rec, off, code)) return short_record(part, rec);
        // A later definition of the same id replaces the earlier one.
        custom[le16(rec.data)] = xlsx::is_date_format_code(code);
        break;
      }
      case kXf:
        if (!in_cell_xfs) break;  // cell style formats do not number cells
        if (rec.size < 4) return short_record(part, rec);
        // The position in this list is the style index that cells carry, so each cell format must
        // add exactly one entry.
        xf_fmt.push_back(le16(rec.data + 2));
        break;
      default: break;
    }
  }
  DateStyles styles;
  styles.date_xf.reserve(xf_fmt.size());
  for (uint16_t id : xf_fmt) {
    // Ids are resolved after the whole part is read, so formats may be defined before or after
    // their use. A definition in the file wins over the built-in meaning of the same id.
    auto it = custom.find(id);
    styles.date_xf.push_back((it != custom.end() ? it->second : xlsx::is_builtin_date_format(id)) ? 1 : 0);
  }
  return styles;
}

Status scan_sheet(xlsx::ByteSource& src, std::string_view part, const SheetContext& ctx, wb::SheetCellSink& sink,
                  const XlsbOptions& options) {
  Biff12Reader reader(src, std::string(part), options.max_record_bytes);
  SheetScan scan(part, ctx, sink);
  Record rec;
  for (;;) {
    GW_ASSIGN_OR_RETURN(bool got, reader.next(rec, is_sheet_record));
    if (!got) return Status::success();
    // The payload is valid only until the next read, so each record is fully handled before the
    // loop goes on.
    GW_RETURN_IF_ERROR(scan.record(rec));
  }
}

Result<std::shared_ptr<const XlsbWorkbook>> XlsbWorkbook::open(std::shared_ptr<const zip::RandomAccessInput> input,
                                                               const XlsbOptions& options) {
  std::shared_ptr<XlsbWorkbook> wb(new XlsbWorkbook());
  GW_RETURN_IF_ERROR(wb->load(std::move(input), options));
  // Built after load, because it is handed the buffers and count of the finished table; strings_
  // must not be replaced or changed afterwards.
  wb->dictionary_ =
      std::make_unique<wb::TextDictionary>(wb->strings_.bytes(), wb->strings_.offsets(), wb->strings_.size());
  return std::shared_ptr<const XlsbWorkbook>(std::move(wb));
}

Result<std::unique_ptr<xlsx::ByteSource>> XlsbWorkbook::part_source(std::string_view part) const {
  auto idx = archive_->find(part);
  if (!idx) return xlsb_error("part '" + std::string(part) + "' is missing");
  GW_ASSIGN_OR_RETURN(auto reader, zip::EntryReader::open(archive_, *idx));
  return std::unique_ptr<xlsx::ByteSource>(std::make_unique<xlsx::EntrySource>(std::move(reader)));
}

Status XlsbWorkbook::load(std::shared_ptr<const zip::RandomAccessInput> input, const XlsbOptions& options) {
  options_ = options;
  GW_ASSIGN_OR_RETURN(archive_, zip::ZipArchive::open(std::move(input), options.zip));
  auto read_rels = [&](const std::string& name) -> Result<std::vector<xlsx::Relationship>> {
    auto idx = archive_->find(name);
    // A missing relationship part counts as an empty list, which lets the search for the workbook
    // fall back to its usual name.
    if (!idx) return std::vector<xlsx::Relationship>{};
    GW_ASSIGN_OR_RETURN(std::string doc, zip::read_entry(archive_, *idx, options_.max_relationship_part_bytes));
    return xlsx::parse_relationships(doc, name);
  };

  // The main part: the package's officeDocument relationship, or the usual name.
  std::string workbook_part;
  GW_ASSIGN_OR_RETURN(auto package_rels, read_rels("_rels/.rels"));
  for (const auto& r : package_rels) {
    if (!r.external && xlsx::rel_type_is(r.type, "officeDocument")) {
      GW_ASSIGN_OR_RETURN(workbook_part, xlsx::resolve_target("", r.target));
      break;
    }
  }
  if (workbook_part.empty() || !archive_->find(workbook_part)) {
    if (!archive_->find(kDefaultWorkbookPart)) return xlsb_error("not an XLSB workbook: the package has no workbook.bin");
    workbook_part = std::string(kDefaultWorkbookPart);
  }
  WorkbookInfo info;
  {
    GW_ASSIGN_OR_RETURN(auto src, part_source(workbook_part));
    GW_ASSIGN_OR_RETURN(info, parse_workbook(*src, workbook_part, options_));
  }
  date1904_ = info.date1904;

  GW_ASSIGN_OR_RETURN(auto rels, read_rels(xlsx::rels_part_name(workbook_part)));
  // A sheet with no matching internal relationship keeps an empty part. Opening still succeeds,
  // and only read_sheet on that sheet reports the error.
  for (XlsbSheet& s : info.sheets) {
    for (const auto& r : rels) {
      if (r.id == s.rel_id && !r.external) {
        GW_ASSIGN_OR_RETURN(s.part, xlsx::resolve_target(workbook_part, r.target));
        break;
      }
    }
  }
  sheets_ = std::move(info.sheets);
  names_.reserve(sheets_.size());
  for (const auto& s : sheets_) names_.push_back(s.name);

  std::string strings_part, styles_part;
  for (const auto& r : rels) {
    if (r.external) continue;
    if (strings_part.empty() && xlsx::rel_type_is(r.type, "sharedStrings")) {
      GW_ASSIGN_OR_RETURN(strings_part, xlsx::resolve_target(workbook_part, r.target));
    } else if (styles_part.empty() && xlsx::rel_type_is(r.type, "styles")) {
      GW_ASSIGN_OR_RETURN(styles_part, xlsx::resolve_target(workbook_part, r.target));
    }
  }
  if (!strings_part.empty()) {
    // A strings part that is named but missing is an error, since cells would point at absent
    // text. Missing styles are tolerated below: numbers then arrive without date conversion.
    GW_ASSIGN_OR_RETURN(auto src, part_source(strings_part));
    GW_ASSIGN_OR_RETURN(strings_, parse_shared_strings(*src, strings_part, options_));
  }
  if (!styles_part.empty() && archive_->find(styles_part)) {
    GW_ASSIGN_OR_RETURN(auto src, part_source(styles_part));
    GW_ASSIGN_OR_RETURN(styles_, parse_styles(*src, styles_part, options_));
  }
  return Status::success();
}

Status XlsbWorkbook::read_sheet(size_t index, wb::SheetCellSink& sink) const {
  if (index >= sheets_.size()) return xlsb_error("no sheet with index " + std::to_string(index));
  const XlsbSheet& sheet = sheets_[index];
  if (sheet.part.empty()) return xlsb_error("sheet '" + sheet.name + "' has no part in the package");
  // Each call opens its own source and keeps its scan state on the stack, so calls for different
  // sheets share only members that are no longer changed.
  GW_ASSIGN_OR_RETURN(auto src, part_source(sheet.part));
  const SheetContext ctx{&strings_, &styles_, date1904_};
  return scan_sheet(*src, sheet.part, ctx, sink, options_);
}

}  // namespace gw::xlsb
