// The XLSX writer: checks first, then the package's fixed parts, then the worksheet's rows encoded
// and deflated in ordered blocks straight into the sink.
#include "formats/writers/xlsx_writer.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text/utf8.h"
#include "base/zip/zip_writer.h"
#include "formats/writers/ordered_blocks.h"
#include "formats/writers/xml_text.h"
#include "formats/writers/xlsx_sheet.h"
#include "frame/value_text.h"
#include "util/run_context.h"

namespace gw {
namespace {

using xlsx::SheetColumn;

// Has static storage because aliases() returns a span over this array, not a copy.
constexpr std::string_view kAliases[] = {"excel"};
// Caps how many values per column are turned into text merely to size it; a longer value further
// down does not widen the column.
constexpr size_t kWidthSampleRows = 200;
constexpr size_t kMaxWidth = 60;
constexpr size_t kMinWidth = 8;
constexpr size_t kMaxSheetNameChars = 31;
// Aimed-for size of the XML of one block of rows (deflated to a fraction of it).
constexpr size_t kBlockBytes = 1 << 20;

constexpr std::string_view kIndexOutOfRange = "Worksheet row or column index out of range.";
constexpr std::string_view kTextTooLong = "String exceeds Excel's limit of 32,767 characters.";

// Kept apart from the constant part bodies: add_part writes it ahead of them as the head, while
// the formatted parts insert it through their first placeholder.
constexpr std::string_view kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The part names here must match the entry names that write_package passes to the zip, apart from
// the leading slash. The two .rels parts need no override because the default for their extension
// covers them, so renaming or adding another part means changing this table too.
constexpr std::string_view kContentTypes =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/docProps/app.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
    "<Override PartName=\"/docProps/core.xml\" "
    "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
    "<Override PartName=\"/xl/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
    "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/></Types>";

// Targets are relative to the package root and must follow the entry names used in write_package.
constexpr std::string_view kRootRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    "officeDocument\" Target=\"xl/workbook.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
    "core-properties\" Target=\"docProps/core.xml\"/>"
    "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    "extended-properties\" Target=\"docProps/app.xml\"/></Relationships>";

// Targets are relative to xl/, the folder of the workbook part. The id rId1 is the one the sheet
// element in workbook_part refers to through r:id, so the two must change together.
constexpr std::string_view kWorkbookRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    "worksheet\" Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    "styles\" Target=\"styles.xml\"/></Relationships>";

// The cell formats by their index (xlsx::Style): none, bold header, date, date-time, time.
constexpr std::string_view kStyles =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<numFmts count=\"3\"><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/>"
    "<numFmt numFmtId=\"165\" formatCode=\"yyyy-mm-dd hh:mm:ss\"/><numFmt numFmtId=\"166\" formatCode=\"hh:mm:ss\"/>"
    "</numFmts><fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
    "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font></fonts>"
    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"5\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>"
    "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
    "<xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
    "<xf numFmtId=\"166\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/></cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
    "<dxfs count=\"0\"/><tableStyles count=\"0\" defaultTableStyle=\"TableStyleMedium9\" "
    "defaultPivotStyle=\"PivotStyleLight16\"/></styleSheet>";

constexpr std::string_view kPageMargins =
    "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>";

// The initialiser of sheet_name is the real default, kept when the caller gives no usable name.
// The three flags are assigned unconditionally in read_options, so their defaults are decided by
// value_or(true) there.
struct Options {
  std::string sheet_name = "Sheet1";
  bool bold_header = true;
  bool autofilter = true;
  bool freeze_header = true;
};

Options read_options(const WriteContext& context) {
  Options o;
  const WriteOptions& options = context.write_options();
  // Trimming serves just to detect a blank name, which falls back to Sheet1. A name with other
  // characters is taken as given, outer spaces included, and is judged later by
  // sheet_name_problem.
  if (const auto& name = options.xlsx_sheet_name; name && !trim_unicode(*name).empty()) {
    o.sheet_name = *name;
  }
  o.bold_header = options.xlsx_bold_header.value_or(true);
  o.autofilter = options.xlsx_autofilter.value_or(true);
  o.freeze_header = options.xlsx_freeze_header.value_or(true);
  return o;
}

// Why a worksheet cannot have this name, or an empty text.
std::string_view sheet_name_problem(std::string_view name) {
  // Must come first: the front() and back() calls further down need at least one character.
  if (name.empty()) return "Worksheet name is empty.";
  // Comes before the byte scan below, which relies on well-formed sequences: in valid UTF-8 the
  // byte EF occurs solely as the lead of a three-byte character, so a match there cannot straddle
  // two characters.
  if (!is_valid_utf8(name)) return "Worksheet name is not UTF-8 text.";
  if (count_chars(name) > kMaxSheetNameChars) return "Worksheet name exceeds Excel's limit of 31 characters.";
  if (name.find_first_of("[]:*?/\\") != std::string_view::npos) {
    return "Worksheet name cannot contain invalid characters: '[ ] : * ? / \\'";
  }
  if (name.front() == '\'' || name.back() == '\'') return "Worksheet name cannot start or end with an apostrophe.";
  // A name is stored in attributes and formulas, where neither control characters nor the two
  // noncharacters can be carried.
  for (size_t i = 0; i < name.size(); ++i) {
    // Converted to unsigned because char may be signed; otherwise the bytes of non-ASCII letters
    // would be negative and pass for control characters in the c < 0x20 test.
    const auto c = static_cast<unsigned char>(name[i]);
    // U+FFFE is encoded as EF BF BE and U+FFFF as EF BF BF, so the first two bytes are shared and
    // the third decides.
    const bool noncharacter =
        c == 0xEF && i + 2 < name.size() && name[i + 1] == '\xBF' && (name[i + 2] == '\xBE' || name[i + 2] == '\xBF');
    if (c < 0x20 || noncharacter) {
      return "Worksheet name cannot contain control characters.";
    }
  }
  return {};
}

// XML character data or a double-quoted attribute value.
std::string xml_escaped(std::string_view s) {
  std::string out;
  xml::append_escaped(out, s);
  return out;
}

// Both arguments are 0-based, so cell_ref(3, 3) is "D4". As the header takes sheet row 0, passing
// a count of data rows as `row` gives the last of those rows.
std::string cell_ref(size_t col, size_t row) { return xlsx::column_letters(col) + std::to_string(row + 1); }

// The column's width in characters: its name and its first 200 values, plus 2, within 8..60.
size_t column_width(std::string_view name, const ColumnTextForm& form) {
  size_t len = count_chars(name);
  const size_t sample = std::min(form.column().size(), kWidthSampleRows);
  std::string text;
  // Stops early once len reaches the maximum, since the clamp below would discard anything longer.
  for (size_t i = 0; i < sample && len < kMaxWidth; ++i) {
    text.clear();
    // A value for which append returns false leaves the width untouched. The buffer is cleared on
    // each pass because append adds to what is already there.
    if (form.append(text, i)) len = std::max(len, count_chars(text));
  }
  // A longest text of 3 characters gives 5 and is raised to 8; one of 20 gives 22; one of 59 gives
  // 61 and is cut to 60.
  return std::clamp(len + 2, kMinWidth, kMaxWidth);
}

// A width in characters as the stored column width: the character cells of a 7-pixel digit plus the
// 5 pixels of padding, in 1/256ths of a character, as spreadsheet programs store it.
double stored_width(size_t chars) {
  // Both casts truncate, the first after adding 0.5 so that it rounds. For 8 characters: 56.5
  // becomes 56, plus 5 is 61 pixels; 61 / 7 * 256 is 2230.86, cut to 2230, and 2230 / 256 gives
  // 8.7109375.
  const auto pixels = static_cast<unsigned>(static_cast<double>(chars) * 7.0 + 0.5) + 5;
  return static_cast<double>(static_cast<unsigned>(pixels / 7.0 * 256.0)) / 256.0;
}

std::string utc_timestamp() {
  std::string s;
  append_datetime_seconds_year_clamped(s, static_cast<int64_t>(std::time(nullptr)));
  // The suffix marks the time as UTC, which holds because the value is formatted from the epoch
  // seconds without any local offset.
  return s + 'Z';
}

// The counts in both vectors are fixed for a workbook of exactly one worksheet; another sheet
// would need a larger count and its own title entry.
std::string app_part(std::string_view sheet) {
  return fmt::format(
      "{}<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
      "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
      "<Application>Microsoft Excel</Application><DocSecurity>0</DocSecurity><ScaleCrop>false</ScaleCrop>"
      "<HeadingPairs><vt:vector size=\"2\" baseType=\"variant\"><vt:variant><vt:lpstr>Worksheets</vt:lpstr>"
      "</vt:variant><vt:variant><vt:i4>1</vt:i4></vt:variant></vt:vector></HeadingPairs><TitlesOfParts>"
      "<vt:vector size=\"1\" baseType=\"lpstr\"><vt:lpstr>{}</vt:lpstr></vt:vector></TitlesOfParts>"
      "<Company></Company><LinksUpToDate>false</LinksUpToDate><SharedDoc>false</SharedDoc>"
      "<HyperlinksChanged>false</HyperlinksChanged><AppVersion>12.0000</AppVersion></Properties>",
      kXmlDecl, xml_escaped(sheet));
}

std::string core_part() {
  // The clock is read once so that the created and modified times are identical.
  const std::string now = utc_timestamp();
  return fmt::format(
      "{}<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
      "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
      "<dc:creator></dc:creator><cp:lastModifiedBy></cp:lastModifiedBy>"
      "<dcterms:created xsi:type=\"dcterms:W3CDTF\">{}</dcterms:created>"
      "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">{}</dcterms:modified></cp:coreProperties>",
      kXmlDecl, now, now);
}

// `filter`: the autofilter's range ("$A$1:$D$4"), empty for none.
std::string workbook_part(std::string_view sheet, std::string_view filter) {
  // Stays empty without a filter, in which case its placeholder in the workbook text adds nothing.
  std::string defined;
  if (!filter.empty()) {
    // The sheet's name quoted for a formula: apostrophes doubled.
    std::string quoted = "'";
    // A sheet called Q1's becomes 'Q1''s'! and, with the range, 'Q1''s'!$A$1:$D$4. XML escaping is
    // applied afterwards to the quoted name; the range needs none, being made of letters, digits,
    // dollar signs and a colon.
    for (const char c : sheet) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    quoted += "'!";
    defined = fmt::format(
        "<definedNames><definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"0\" hidden=\"1\">{}{}"
        "</definedName></definedNames>",
        xml_escaped(quoted), filter);
  }
  // The order of the children is set by the SpreadsheetML schema: the defined names belong after
  // the sheets and before calcPr.
  return fmt::format(
      "{}<workbook xmlns=\"{}\" xmlns:r=\"{}\"><fileVersion appName=\"xl\" lastEdited=\"4\" lowestEdited=\"4\" "
      "rupBuild=\"4505\"/><workbookPr/><bookViews><workbookView xWindow=\"240\" yWindow=\"15\" "
      "windowWidth=\"16095\" windowHeight=\"9660\"/></bookViews><sheets><sheet name=\"{}\" sheetId=\"1\" "
      "r:id=\"rId1\"/></sheets>{}<calcPr calcId=\"124519\" fullCalcOnLoad=\"1\"/></workbook>",
      kXmlDecl, kMainNs, kRelNs, xml_escaped(sheet), defined);
}

// What the worksheet says before its data rows (the header row included) and after them.
struct SheetFrame {
  std::string head;
  std::string tail;
};

// For a frame without columns write() leaves the three flags false and last_row at 0. An
// autofilter therefore implies at least one column and one row, which is what makes the cols - 1
// in the range computations free of unsigned wraparound.
struct Layout {
  size_t rows = 0;
  size_t cols = 0;
  size_t last_row = 0;  // the last sheet row that holds a cell
  bool freeze = false;
  bool autofilter = false;
  bool bold = false;
};

SheetFrame sheet_frame(const Layout& l, const DataFrame& frame, const std::vector<SheetColumn>& columns) {
  SheetFrame f;
  std::string& h = f.head;
  h += kXmlDecl;
  h += fmt::format("<worksheet xmlns=\"{}\" xmlns:r=\"{}\">", kMainNs, kRelNs);
  // A sheet whose used area is at most the single cell A1 names that cell alone instead of a
  // range. Otherwise 4 columns with last_row 9 give A1:D10, the header being row 1.
  if (l.cols == 0 || (l.cols == 1 && l.last_row == 0)) {
    h += "<dimension ref=\"A1\"/>";
  } else {
    h += fmt::format("<dimension ref=\"A1:{}\"/>", cell_ref(l.cols - 1, l.last_row));
  }
  if (l.freeze) {
    h += "<sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
         "activePane=\"bottomLeft\" state=\"frozen\"/><selection pane=\"bottomLeft\"/></sheetView></sheetViews>";
  } else {
    h += "<sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"/></sheetViews>";
  }
  h += "<sheetFormatPr defaultRowHeight=\"15\"/>";
  if (l.cols == 0) {
    h += "<sheetData/>";
  } else {
    h += "<cols>";
    for (size_t j = 0; j < l.cols; ++j) {
      // Column numbers in this element are 1-based, and min equals max because each column gets
      // its own width.
      h += fmt::format("<col min=\"{}\" max=\"{}\" width=\"", j + 1, j + 1);
      append_double_shortest(h, stored_width(column_width(frame.name(j), columns[j].form())), false);
      h += "\" customWidth=\"1\"/>";
    }
    h += "</cols><sheetData><row r=\"1\">";
    for (size_t j = 0; j < l.cols; ++j) {
      // A column with an empty name gets no header cell, since append_text_cell writes nothing for
      // an empty text.
      xlsx::append_text_cell(h, cell_ref(j, 0), frame.name(j), l.bold ? xlsx::Style::Bold : xlsx::Style::None);
    }
    h += "</row>";
    // Closes the element left open at the end of the head, between which the row blocks are
    // streamed. The branch without columns has already written a self-closed sheetData, so its
    // tail must not close it again.
    f.tail += "</sheetData>";
  }
  // Uses rows, not last_row, so trailing rows of nulls stay inside the filter. With 4 columns and
  // 3 rows this is A1:D4, and it must cover the same cells as the defined name built in
  // write_package.
  if (l.autofilter) f.tail += fmt::format("<autoFilter ref=\"A1:{}\"/>", cell_ref(l.cols - 1, l.rows));
  // The schema wants the page margins after the autofilter, which in turn follows the sheet data.
  f.tail += kPageMargins;
  f.tail += "</worksheet>";
  return f;
}

// The first refusal of a cell, in the order cells are written: the header left to right, then each
// column top to bottom.
std::string first_refusal(const DataFrame& frame, const std::vector<SheetColumn>& columns) {
  const size_t cols = frame.num_columns();
  const size_t rows = frame.num_rows();
  for (size_t j = 0; j < cols; ++j) {
    if (j >= xlsx::kMaxColumns) return fmt::format("XLSX: шапка (колонка {}): {}", j, kIndexOutOfRange);
    if (xlsx::stored_text_chars(frame.name(j)) > xlsx::kMaxTextChars) {
      return fmt::format("XLSX: шапка (колонка {}): {}", j, kTextTooLong);
    }
  }
  for (size_t j = 0; j < cols; ++j) {
    const SheetColumn& col = columns[j];
    const Column& c = col.form().column();
    // Data row k is sheet row k + 1: the rows past the last one fail at their first value.
    size_t beyond = SIZE_MAX;
    // With the header in sheet row 0, data row 1,048,574 lands on the last sheet row, 1,048,575,
    // and data row 1,048,575 is the first without a place. Shorter frames skip this loop. Nulls
    // past the limit are tolerated because no cell is written for them.
    for (size_t k = xlsx::kMaxRows - 1; k < rows; ++k) {
      if (!c.is_null(k)) {
        beyond = k;
        break;
      }
    }
    // The search ends before the first value that is out of range, so an overlong text found here
    // lies above it and is rightly reported first. When nothing is out of range, beyond is
    // SIZE_MAX and the whole column is searched.
    const size_t overlong = col.first_overlong_text(std::min(rows, beyond));
    const char* label = xlsx::cell_label(c);
    if (overlong != SIZE_MAX) return fmt::format("XLSX: {} (колонка {}): {}", label, j, kTextTooLong);
    if (beyond != SIZE_MAX) return fmt::format("XLSX: {} (колонка {}): {}", label, j, kIndexOutOfRange);
  }
  return {};
}

bool row_is_empty(const DataFrame& frame, size_t k) {
  for (size_t j = 0; j < frame.num_columns(); ++j) {
    if (!frame.column(j)->is_null(k)) return false;
  }
  return true;
}

// The sink as the package is streamed into it; remembers whether the sink itself failed.
class WatchedSink final : public ByteSink {
 public:
  explicit WatchedSink(ByteSink& inner) : inner_(inner) {}
  Status write(std::string_view bytes) override {
    Status st = inner_.write(bytes);
    // Never reset, so write() can still tell after the package has failed whether the destination
    // or the assembly was the cause.
    if (!st.ok()) failed_ = true;
    return st;
  }
  bool failed() const { return failed_; }

 private:
  // Held by reference: the wrapped sink must outlive this object.
  ByteSink& inner_;
  bool failed_ = false;
};

Status add_part(zip::ZipWriter& zip, std::string_view name, std::string_view head, std::string_view body = {}) {
  GW_RETURN_IF_ERROR(zip.begin_entry(zip::ZipEntryInfo{.name = std::string(name), .dos_date = 0x21}));
  GW_RETURN_IF_ERROR(zip.write(head));
  if (!body.empty()) GW_RETURN_IF_ERROR(zip.write(body));
  return zip.end_entry();
}

// The checksum and the length passed on are those of the uncompressed text, which is what a ZIP
// entry records. The scratch buffer is the caller's so that its memory can serve the next call.
Status add_deflated(zip::ZipWriter& zip, std::string_view raw, std::string& scratch) {
  GW_ASSIGN_OR_RETURN(const uint32_t crc, zip::deflate_block(raw, scratch));
  return zip.write_deflated(scratch, crc, raw.size());
}

// The whole package: fixed parts, then the worksheet, its rows encoded and deflated in ordered blocks.
Status write_package(zip::ZipWriter& zip, const Options& opt, const Layout& layout, const DataFrame& frame,
                     const std::vector<SheetColumn>& columns) {
  std::string filter;
  if (layout.autofilter) {
    // The absolute form of the range in sheet_frame; rows + 1 accounts for the header, so 3 rows
    // in 4 columns give $A$1:$D$4.
    filter = fmt::format("$A$1:${}${}", xlsx::column_letters(layout.cols - 1), layout.rows + 1);
  }
  GW_RETURN_IF_ERROR(add_part(zip, "[Content_Types].xml", kXmlDecl, kContentTypes));
  GW_RETURN_IF_ERROR(add_part(zip, "_rels/.rels", kXmlDecl, kRootRels));
  GW_RETURN_IF_ERROR(add_part(zip, "docProps/app.xml", app_part(opt.sheet_name)));
  GW_RETURN_IF_ERROR(add_part(zip, "docProps/core.xml", core_part()));
  GW_RETURN_IF_ERROR(add_part(zip, "xl/workbook.xml", workbook_part(opt.sheet_name, filter)));
  GW_RETURN_IF_ERROR(add_part(zip, "xl/_rels/workbook.xml.rels", kXmlDecl, kWorkbookRels));
  GW_RETURN_IF_ERROR(add_part(zip, "xl/styles.xml", kXmlDecl, kStyles));

  const SheetFrame sheet = sheet_frame(layout, frame, columns);
  // Entries expected near 4 GiB are announced as ZIP64 from the start.
  const uint64_t size_hint = static_cast<uint64_t>(layout.rows) * (layout.cols * 40 + 16);
  GW_RETURN_IF_ERROR(zip.begin_entry(
      zip::ZipEntryInfo{.name = "xl/worksheets/sheet1.xml", .dos_date = 0x21, .size_hint = size_hint}));
  std::string deflated;
  GW_RETURN_IF_ERROR(add_deflated(zip, sheet.head, deflated));
  if (layout.cols > 0 && layout.rows > 0) {
    const EncodeRowsFn encode = [&](size_t begin, size_t end, EncodedBlock& block) {
      // One buffer per thread keeps concurrent calls apart and lets its capacity be reused from
      // block to block. It must be cleared first because append_rows adds to the existing content.
      thread_local std::string raw;
      raw.clear();
      xlsx::append_rows(raw, columns, begin, end);
      Result<uint32_t> crc = zip::deflate_block(raw, block.bytes);
      // The callback has no return value, so a failed compression can leave it just as an
      // exception.
      if (!crc.ok()) throw std::runtime_error(crc.error().message());
      block.crc = *crc;
      block.raw_bytes = raw.size();
    };
    const EmitBlockFn emit = [&](EncodedBlock& block) {
      check_cancelled();  // a stopped run ends the write between blocks
      return zip.write_deflated(block.bytes, block.crc, block.raw_bytes);
    };
    // The count is layout.rows, not last_row: trailing empty rows are visited too, but append_rows
    // leaves them out of the XML.
    GW_RETURN_IF_ERROR(
        encode_rows_in_order(layout.rows, encode, emit, OrderedBlockOptions{.block_bytes = kBlockBytes, .compressed = true}));
  }
  GW_RETURN_IF_ERROR(add_deflated(zip, sheet.tail, deflated));
  return zip.finish();
}

}  // namespace

std::span<const std::string_view> XlsxWriter::aliases() const { return kAliases; }

Status XlsxWriter::write(const DataFrame& frame, ByteSink& sink, const WriteContext& context) const {
  const ReportHandle& report = context.report;
  const Options opt = read_options(context);
  Layout layout;
  layout.rows = frame.num_rows();
  layout.cols = frame.num_columns();
  report.log(LogLevel::Info, fmt::format("[XLSX] serialization start: {} rows x {} cols, sheet='{}'", layout.rows,
                                         layout.cols, opt.sheet_name));
  // Checked before the columns are looked at, so a bad name is refused even for a frame without
  // columns.
  if (const std::string_view problem = sheet_name_problem(opt.sheet_name); !problem.empty()) {
    return Error(fmt::format("XLSX: не удалось задать имя листа: {}", problem));
  }

  std::vector<SheetColumn> columns;
  if (layout.cols > 0) {
    columns.reserve(layout.cols);
    // Built in frame order, so columns[j] belongs to frame column j; first_refusal and sheet_frame
    // index both with the same j. The encoders refer to the frame's columns, which stay alive for
    // the whole call.
    for (size_t j = 0; j < layout.cols; ++j) columns.emplace_back(*frame.column(j), j);
    // Runs before the zip writer exists, so a refused frame leaves the sink untouched.
    if (std::string refusal = first_refusal(frame, columns); !refusal.empty()) return Error(std::move(refusal));
    layout.freeze = opt.freeze_header;
    layout.bold = opt.bold_header;
    layout.autofilter = opt.autofilter && layout.rows > 0;
    // The filter ends at sheet row rows + 1, so 1,048,575 rows still fit and 1,048,576 do not. The
    // check is needed besides first_refusal, which lets rows past the limit through when they hold
    // nothing but nulls.
    if (layout.autofilter && layout.rows >= xlsx::kMaxRows) {
      return Error(fmt::format("XLSX: автофильтр: {}", kIndexOutOfRange));
    }
    // Walks back from the end over rows of nulls: 5 rows with the last 2 empty give 3, so the
    // declared dimension ends at sheet row 4.
    layout.last_row = layout.rows;
    while (layout.last_row > 0 && row_is_empty(frame, layout.last_row - 1)) --layout.last_row;
  } else {
    report.warn("[XLSX] DataFrame без колонок — записан пустой лист");
  }

  // Declared before the zip writer that streams into it, so it is destroyed after it.
  WatchedSink watched(sink);
  const std::unique_ptr<zip::ZipWriter> zip = zip::ZipWriter::create(watched);
  Status st;
  try {
    st = write_package(*zip, opt, layout, frame, columns);
  } catch (const RunLimitExceeded& e) {
    // Handled ahead of the general case so that the message of a stopped run is returned as it is,
    // without the XLSX prefix and the cause added below.
    return Error(e.what());
  } catch (const std::exception& e) {
    st = Error(e.what());
  }
  if (!st.ok()) {
    const std::string_view what = watched.failed() ? "ошибка записи в поток" : "ошибка сборки файла";
    return Error(fmt::format("XLSX: {}: {}", what, st.error().message()));
  }
  // A sheet without columns counts as success but reports neither the size statistic nor the
  // closing log line.
  if (layout.cols == 0) return Status::success();
  const uint64_t bytes = zip->bytes_written();
  report.add_stat("xlsx_bytes", static_cast<double>(bytes));
  report.log(LogLevel::Info, fmt::format("[XLSX] serialization done: {} байт ({} строк)", bytes, layout.rows));
  return Status::success();
}

std::unique_ptr<FormatWriter> make_xlsx_writer() { return std::make_unique<XlsxWriter>(); }

}  // namespace gw
