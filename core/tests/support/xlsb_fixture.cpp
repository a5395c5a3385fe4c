// BIFF12 records and XLSB packages for tests.
#include "support/xlsb_fixture.h"

#include <bit>
#include <cstring>

#include "support/xlsx_fixture.h"

namespace gw::test {
namespace {

// Assembles Excel binary workbooks in memory as byte strings. Little-endian and wide string
// encoders supply payloads to biff_record, which puts the type and size in front, and the cell
// functions go through xlsb_cell, which adds column and style. Tests join rows and cells into a
// sheet's records; build_xlsb wraps those in begin and end records, adds optional strings and
// styles parts with their relationships, and passes everything to build_zip. Cells carry no row
// number, so an xlsb_row must come before the cells that belong to it.
std::string varint(uint32_t v, int max_bytes) {
  std::string out;
  for (int i = 0; i < max_bytes; ++i) {
    const uint8_t b = v & 0x7F;
    v >>= 7;
    // Low 7-bit group first, with the high bit set while more groups follow: 156 gives 0x1C with
    // that bit, so 0x9C, then 0x01.
    if (v == 0) {
      out.push_back(static_cast<char>(b));
      return out;
    }
    out.push_back(static_cast<char>(b | 0x80));
  }
  return out;
}

// The mask keeps the style index to 24 bits, because the top byte of this field holds flags.
std::string cell_head(uint32_t col, uint32_t style) { return le_u32(col) + le_u32(style & 0x00FFFFFFu); }

// A formula's tail: flags, an empty parsed formula and no extra data.
std::string formula_tail() { return le_u16(0) + le_u32(0) + le_u32(0); }

constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

}  // namespace

// The type may take two bytes and the size four, so types must stay below 16384 and payloads below
// 256 MiB.
std::string biff_record(uint32_t type, std::string_view payload) {
  return varint(type, 2) + varint(static_cast<uint32_t>(payload.size()), 4) + std::string(payload);
}

// The braces select the character list constructor; parentheses would mean a count and a fill
// character.
std::string le_u16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le_u32(uint32_t v) {
  std::string s(4, '\0');
  // Copies the host's byte order, so this and le_f64 rely on a little-endian machine; le_u16
  // shifts instead.
  std::memcpy(s.data(), &v, 4);
  return s;
}
std::string le_f64(double v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}

// Decodes UTF-8 and encodes UTF-16. The prefix counts 16-bit units, not characters or bytes, and
// is known only after the loop. The input should be valid UTF-8, since sequences are not checked.
std::string wide_string(std::string_view utf8) {
  std::string units;
  uint32_t count = 0;
  auto unit = [&](uint32_t u) {
    units += le_u16(static_cast<uint16_t>(u));
    ++count;
  };
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<uint8_t>(utf8[i]);
    uint32_t cp = b;
    size_t len = 1;
    // The lead byte gives the length, tested from the longest form down: 0xE2 starts three bytes
    // and contributes its low four bits.
    if (b >= 0xF0) {
      cp = b & 0x07;
      len = 4;
    } else if (b >= 0xE0) {
      cp = b & 0x0F;
      len = 3;
    } else if (b >= 0xC0) {
      cp = b & 0x1F;
      len = 2;
    }
    // Each further byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC. The bound on i + k keeps a
    // cut-off sequence from reading past the end.
    for (size_t k = 1; k < len && i + k < utf8.size(); ++k) cp = (cp << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      // Code points above 0xFFFF need a surrogate pair: U+1F600 leaves 0xF600, which gives D83D
      // and DE00, and counts as two units.
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return le_u32(count) + units;
}

std::string xlsb_row(uint32_t row) {
  // row, cell format, height, flags, and an empty list of column spans
  return biff_record(0, le_u32(row) + le_u32(0) + le_u16(300) + le_u16(0) + std::string(1, '\0') + le_u32(0));
}

// The value bytes must already have the layout that the record type calls for; nothing here checks
// that they do.
std::string xlsb_cell(uint32_t type, uint32_t col, std::string_view value, uint32_t style) {
  return biff_record(type, cell_head(col, style) + std::string(value));
}

std::string xlsb_real(uint32_t col, double v, uint32_t style) { return xlsb_cell(5, col, le_f64(v), style); }

// Bit 1 marks an integer and bit 0 a division by 100, so v = 1234 with x100 is stored as 4939 and
// reads as 12.34. Only 30 bits remain for v: -2^29 to 2^29 - 1. Casting before the shift keeps
// negative values well defined.
std::string xlsb_rk_int(uint32_t col, int32_t v, uint32_t style, bool x100) {
  const uint32_t rk = (static_cast<uint32_t>(v) << 2) | 2u | (x100 ? 1u : 0u);
  return xlsb_cell(2, col, le_u32(rk), style);
}

// Drops the low 34 bits of the double, so only values where these are zero, such as 1.5, come back
// exactly. v is not scaled for x100: pass 150 to have a reader see 1.5.
std::string xlsb_rk_float(uint32_t col, double v, uint32_t style, bool x100) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  const uint32_t rk = (static_cast<uint32_t>(bits >> 32) & 0xFFFFFFFCu) | (x100 ? 1u : 0u);
  return xlsb_cell(2, col, le_u32(rk), style);
}

std::string xlsb_text(uint32_t col, std::string_view utf8, uint32_t style) {
  return xlsb_cell(6, col, wide_string(utf8), style);
}
// The index is the zero-based position in XlsbParts::shared_strings.
std::string xlsb_isst(uint32_t col, uint32_t index, uint32_t style) { return xlsb_cell(7, col, le_u32(index), style); }
std::string xlsb_bool(uint32_t col, bool v, uint32_t style) {
  return xlsb_cell(4, col, std::string(1, v ? '\1' : '\0'), style);
}
std::string xlsb_error(uint32_t col, uint8_t code, uint32_t style) {
  return xlsb_cell(3, col, std::string(1, static_cast<char>(code)), style);
}
// Formula cells hold the cached result first, in the same bytes as the plain cell of that kind,
// and then the constant tail.
std::string xlsb_fmla_num(uint32_t col, double v, uint32_t style) {
  return xlsb_cell(9, col, le_f64(v) + formula_tail(), style);
}
std::string xlsb_fmla_text(uint32_t col, std::string_view utf8, uint32_t style) {
  return xlsb_cell(8, col, wide_string(utf8) + formula_tail(), style);
}
std::string xlsb_fmla_bool(uint32_t col, bool v, uint32_t style) {
  return xlsb_cell(10, col, std::string(1, v ? '\1' : '\0') + formula_tail(), style);
}
std::string xlsb_fmla_error(uint32_t col, uint8_t code, uint32_t style) {
  return xlsb_cell(11, col, std::string(1, static_cast<char>(code)) + formula_tail(), style);
}

std::string build_xlsb(const XlsbParts& parts) {
  std::vector<ZipFixtureEntry> e;
  std::string ct =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.bin\" ContentType=\"application/vnd.ms-excel.sheet.binary.macroEnabled.main\"/>";
  std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::string wb = biff_record(131, "");                                           // begin book
  wb += biff_record(153, le_u32(parts.date1904 ? 1 : 0) + le_u32(0) + wide_string(""));  // properties
  wb += biff_record(143, "");                                                      // begin sheet list
  for (size_t i = 0; i < parts.sheets.size(); ++i) {
    const XlsbSheetSpec& s = parts.sheets[i];
    // One number ties the parts together: the first sheet has id 1, relationship rId1 and file
    // sheet1.bin. The id in the workbook record must match the one in rels, or the sheet cannot be
    // found.
    const std::string n = std::to_string(i + 1);
    wb += biff_record(156, le_u32(s.state) + le_u32(static_cast<uint32_t>(i + 1)) + wide_string("rId" + n) +
                               wide_string(s.name));
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + kRelNs + "worksheet\" Target=\"worksheets/sheet" + n +
            ".bin\"/>";
    ct += "<Override PartName=\"/xl/worksheets/sheet" + n + ".bin\" ContentType=\"application/vnd.ms-excel.worksheet\"/>";
    std::string sheet = biff_record(129, "");
    // The range is written as the caller gave it, not computed from the records, so the two may
    // disagree.
    sheet += biff_record(148, le_u32(s.dim[0]) + le_u32(s.dim[1]) + le_u32(s.dim[2]) + le_u32(s.dim[3]));
    sheet += biff_record(145, "") + s.records + biff_record(146, "") + biff_record(130, "");
    e.emplace_back("xl/worksheets/sheet" + n + ".bin", sheet);
  }
  wb += biff_record(144, "") + biff_record(132, "");
  const size_t k = parts.sheets.size();
  if (!parts.shared_strings.empty()) {
    const auto count = static_cast<uint32_t>(parts.shared_strings.size());
    // Total and unique count are the same number, as duplicates are not merged; entry i therefore
    // keeps index i.
    std::string sst = biff_record(159, le_u32(count) + le_u32(count));
    for (const auto& s : parts.shared_strings) sst += biff_record(19, std::string(1, '\0') + wide_string(s));
    sst += biff_record(160, "");
    rels += "<Relationship Id=\"rId" + std::to_string(k + 1) + "\" Type=\"" + kRelNs +
            "sharedStrings\" Target=\"sharedStrings.bin\"/>";
    ct += "<Override PartName=\"/xl/sharedStrings.bin\" ContentType=\"application/vnd.ms-excel.sharedStrings\"/>";
    e.emplace_back("xl/sharedStrings.bin", sst);
  }
  if (!parts.formats.empty() || !parts.cell_xf_formats.empty()) {
    std::string st = biff_record(278, "");
    st += biff_record(615, le_u32(static_cast<uint32_t>(parts.formats.size())));
    for (const auto& [id, code] : parts.formats) st += biff_record(44, le_u16(id) + wide_string(code));
    st += biff_record(616, "");
    // One cell style format, which must not count as a cell format.
    const std::string xf_tail = le_u16(0) + le_u16(0) + le_u16(0) + std::string(2, '\0') + le_u16(0) + std::string(2, '\0');
    // Number format 14 is a built-in date, so a reader that counted this entry would shift the
    // style indexes by one and turn some numbers into dates.
    st += biff_record(626, le_u32(1)) + biff_record(47, le_u16(0xFFFF) + le_u16(14) + xf_tail) + biff_record(627, "");
    st += biff_record(617, le_u32(static_cast<uint32_t>(parts.cell_xf_formats.size())));
    // The position in this list is the style index that cells refer to.
    for (uint16_t f : parts.cell_xf_formats) st += biff_record(47, le_u16(0) + le_u16(f) + xf_tail);
    st += biff_record(618, "") + biff_record(279, "");
    // Ids continue after the sheets: with two sheets, strings take rId3 and styles rId4. Styles
    // keep k + 2 even without strings, which leaves a gap but no clash.
    rels += "<Relationship Id=\"rId" + std::to_string(k + 2) + "\" Type=\"" + kRelNs + "styles\" Target=\"styles.bin\"/>";
    ct += "<Override PartName=\"/xl/styles.bin\" ContentType=\"application/vnd.ms-excel.styles\"/>";
    e.emplace_back("xl/styles.bin", st);
  }
  rels += "</Relationships>";
  ct += "</Types>";
  e.emplace_back("[Content_Types].xml", ct);
  e.emplace_back("_rels/.rels",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                 "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                 "<Relationship Id=\"rId1\" Type=\"" +
                     std::string(kRelNs) + "officeDocument\" Target=\"xl/workbook.bin\"/></Relationships>");
  e.emplace_back("xl/workbook.bin", wb);
  e.emplace_back("xl/_rels/workbook.bin.rels", rels);
  return build_zip(e);
}

}  // namespace gw::test
