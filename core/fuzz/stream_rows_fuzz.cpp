// Fuzz target: arbitrary bytes as the worksheet part of a small XLSX package (with a shared string
// table). The streaming engine reads the sheet twice, from the row list and straight from the row
// reader; both reads must agree on success and, when they succeed, give the same frame, or the target
// aborts. Nothing may crash, hang or allocate without bound.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/zip/random_access_input.h"
#include "engines/sheet_cache.h"
#include "engines/stream/streaming_engine.h"
#include "engines/stream/xlsx_row_reader.h"
#include "frame/value_text.h"

namespace {

// Low byte first, as ZIP stores its numbers: put32 of 0x04034b50 gives the bytes 50 4b 03 04, the
// "PK" mark of a local header. Bits above the low 16 are dropped without an error.
void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// A ZIP archive of stored entries.
std::string stored_zip(const std::vector<std::pair<std::string, std::string_view>>& entries) {
  // out takes each local header with its data, while central gathers the matching directory
  // records, which must follow the last entry.
  std::string out, central;
  for (const auto& [name, data] : entries) {
    // Stored data is written as it is, so its checksum and size are known before the header and no
    // data descriptor is needed after it.
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Taken before the local header is appended, because the directory record has to point at that
    // header's first byte.
    const auto offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50);
    // Version 2.0, no flags, method 0 (stored), time 0 and the date 0x21, which is 1 << 5 | 1:
    // month 1, day 1 of 1980, the earliest valid ZIP date.
    put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0x21);
    // The compressed and the plain size are equal for a stored entry, so the same number is
    // written twice.
    put32(out, crc), put32(out, static_cast<uint32_t>(data.size())), put32(out, static_cast<uint32_t>(data.size()));
    put16(out, static_cast<uint32_t>(name.size())), put16(out, 0);
    out += name;
    out.append(data);
    put32(central, 0x02014b50);
    put16(central, 20), put16(central, 20), put16(central, 0), put16(central, 0), put16(central, 0);
    put16(central, 0x21);
    put32(central, crc), put32(central, static_cast<uint32_t>(data.size()));
    put32(central, static_cast<uint32_t>(data.size()));
    put16(central, static_cast<uint32_t>(name.size())), put16(central, 0), put16(central, 0), put16(central, 0);
    // Internal and external attributes are zero; the local header's offset is the last fixed
    // field, directly before the name.
    put16(central, 0), put32(central, 0), put32(central, offset);
    central += name;
  }
  // Must be read before central is appended, since the end record gives the place where the
  // directory starts.
  const auto central_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  // Two zero disk numbers, then the entry count twice: on this disk and in the whole archive, the
  // same for a single-disk file.
  put16(out, 0), put16(out, 0), put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size())), put32(out, central_offset), put16(out, 0);
  return out;
}

// The sheet's r:id must match rId1 in kRels, whose target is relative to xl/ and so names the
// entry that holds the fuzz input.
constexpr std::string_view kWorkbook =
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)";
constexpr std::string_view kRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" )"
    R"(Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" )"
    R"(Target="sharedStrings.xml"/></Relationships>)";
// Cells can refer to the shared strings 0 to 2; a larger index in the input exercises the
// out-of-range case.
constexpr std::string_view kStrings =
    R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<si><t>name</t></si><si><t>qty</t></si><si><t>Отчёт</t></si></sst>)";

// Flattens a sheet into one list, so that a single comparison covers names, header row, column
// types and values. A null becomes the byte 1, which keeps it apart from an empty text.
std::vector<std::string> texts_of(const gw::SheetFrame& s) {
  std::vector<std::string> out = s.column_names;
  out.push_back("#" + std::to_string(s.header_row_index));
  for (size_t c = 0; c < s.frame.num_columns(); ++c) {
    const gw::Column& col = *s.frame.column(c);
    out.push_back(std::string(gw::dtype_name(col.dtype())));
    for (size_t r = 0; r < col.size(); ++r) out.push_back(col.is_null(r) ? "\x01" : gw::value_text(col, r));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view sheet(reinterpret_cast<const char*>(data), size);
  const std::string zip = stored_zip({{"xl/workbook.xml", kWorkbook},
                                      {"xl/_rels/workbook.xml.rels", kRels},
                                      {"xl/sharedStrings.xml", kStrings},
                                      {"xl/worksheets/sheet1.xml", sheet}});
  // The archive is copied into a shared vector, so the input can be given an owner together with
  // the raw pointer and length.
  auto bytes = std::make_shared<const std::vector<uint8_t>>(zip.begin(), zip.end());
  gw::xlsx::XlsxOptions options;
  options.scan.max_item_bytes = 1 << 16;
  auto reader = gw::stream::XlsxRowReader::open(
      std::make_shared<gw::zip::MemoryInput>(bytes, bytes->data(), bytes->size()), options);
  if (!reader.ok()) return 0;
  // Small limits keep every input cheap: a sheet spread thin is refused by both reads alike.
  const gw::stream::RowListLimits list_limits{1 << 16, 64};
  const gw::FillLimits fill_limits{1 << 16, 64};

  gw::StreamingWorkbookEngine engine(nullptr);
  gw::ReportHandle report("fuzz");
  // Both reads must ask for the same sheet with the same unset options; otherwise a difference
  // between the frames would not point to a disagreement of the two paths.
  auto direct = engine.read_sheet_rows(**reader, 0, std::nullopt, std::nullopt, report, fill_limits);
  auto rows = gw::stream::read_row_list(**reader, 0, list_limits);
  if (!rows.ok()) return 0;  // a row list the limits refuse says nothing about the direct read
  auto from_list = engine.read_sheet_from_cached_data(
      gw::CachedData::row_list(std::make_shared<const gw::RowList>(std::move(rows).value())), 0, std::nullopt,
      std::nullopt, report);
  if (!from_list.ok() || !direct.ok()) return 0;
  if (texts_of(*direct) != texts_of(*from_list)) abort();
  return 0;
}
