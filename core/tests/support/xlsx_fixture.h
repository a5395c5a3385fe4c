// Test helpers for workbook readers: a tiny ZIP writer (stored, deflate and zstd entries, ZIP64,
// prepended bytes, and overrides of sizes and CRC for corrupt or malicious archives), a builder of
// minimal XLSX packages from hand-written XML, and a wrapper that writes a real workbook with
// libxlsxwriter and returns its bytes.
#pragma once

#include <xlsxwriter.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gw::test {

enum class ZipMethod : uint16_t { Stored = 0, Deflate = 8, Zstd = 93 };

struct ZipFixtureEntry {
  ZipFixtureEntry(std::string n, std::string d, ZipMethod m = ZipMethod::Deflate)
      : name(std::move(n)), data(std::move(d)), method(m) {}
  // Overrides for crafted archives: the compressed bytes as they are to be stored, the declared
  // uncompressed size and CRC, and the general purpose flags (bit 0: encrypted).
  ZipFixtureEntry& stored_as(std::string bytes) {
    compressed = std::move(bytes);
    return *this;
  }
  ZipFixtureEntry& declaring(uint64_t size) {
    declared_size = size;
    return *this;
  }
  ZipFixtureEntry& with_crc(uint32_t crc) {
    declared_crc = crc;
    return *this;
  }
  ZipFixtureEntry& with_flags(uint16_t f) {
    flags = f;
    return *this;
  }

  std::string name;
  std::string data;  // the uncompressed content (ignored when `compressed` is set)
  ZipMethod method;
  std::optional<std::string> compressed;
  std::optional<uint64_t> declared_size;
  std::optional<uint32_t> declared_crc;
  uint16_t flags = 0;
};

struct ZipWriteOptions {
  bool force_zip64 = false;  // ZIP64 extra fields and end records even for small entries
  std::string prefix;        // bytes before the archive (a self-extractor stub)
  std::string comment;       // archive comment after the end record
};

std::string build_zip(const std::vector<ZipFixtureEntry>& entries, const ZipWriteOptions& options = {});

// Raw deflate (as ZIP stores it) and zstd of a string.
std::string raw_deflate(std::string_view data, int level = 6);
std::string zstd_compress(std::string_view data);
uint32_t crc32_of(std::string_view data);
// The raw deflate of `n` zero bytes, made in constant memory, with its CRC: a decompression bomb.
std::pair<std::string, uint32_t> deflated_zeros(uint64_t n);

// A minimal XLSX package. Sheet XML is used as given; `wrap_sheet` makes it from rows.
struct XlsxParts {
  std::vector<std::pair<std::string, std::string>> sheets;  // name, worksheet XML
  std::optional<std::string> shared_strings;                // sharedStrings.xml
  std::optional<std::string> styles;                        // styles.xml
  std::optional<std::string> workbook_xml;                  // replaces the generated workbook.xml
  bool date1904 = false;
  std::vector<std::string> sheet_states;  // per sheet: "", "hidden", "veryHidden"
  ZipMethod method = ZipMethod::Deflate;
};

std::string build_xlsx(const XlsxParts& parts);
// <worksheet><sheetData>inner</sheetData></worksheet> with the main namespace.
std::string wrap_sheet(std::string_view sheet_data_inner);
// <sst> with one plain <si><t> per string (text escaped).
std::string shared_strings_xml(const std::vector<std::string>& strings);
// styles.xml whose cellXfs use the given number format ids, with optional custom formats.
std::string styles_xml(const std::vector<uint32_t>& xf_num_fmt_ids,
                       const std::vector<std::pair<uint32_t, std::string>>& custom_formats = {});

// Writes a workbook with libxlsxwriter into a temporary file and answers its bytes.
std::string xlsxwriter_workbook(const std::function<void(lxw_workbook*)>& fill, bool constant_memory = false,
                                bool zip64 = false);

std::string read_file_bytes(const std::string& path);

}  // namespace gw::test
