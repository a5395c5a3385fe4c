// The workbook globals of a BIFF5/BIFF8 workbook stream: version, code page, date system, sheet list
// (with each sheet's stream offset, kind and visibility), the shared string table and, per cell format
// (XF), whether its number format shows a date. An encrypted workbook (FILEPASS) is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/xls/biff_records.h"
#include "base/result.h"

namespace gw::xls {

// The text of the refusal of an encrypted workbook (OLE encryption or a BIFF password).
extern const char* const kPasswordProtected;

enum class SheetVisibility : uint8_t { Visible = 0, Hidden = 1, VeryHidden = 2 };

constexpr uint8_t kSheetKindVbaModule = 6;

struct SheetEntry {
  std::string name;
  uint32_t offset = 0;  // of the sheet's BOF record in the workbook stream
  SheetVisibility visibility = SheetVisibility::Visible;
  uint8_t kind = 0;     // 0 worksheet, 1 macro sheet, 2 chart, 6 VBA module
};

struct XlsOptions {
  // Text of a BIFF5 workbook without a usable CODEPAGE reads as windows-1251 (else windows-1252).
  bool windows_cyrillic_fallback = true;
};

// The shared strings, decoded to UTF-8 into one flat buffer.
class StringTable {
 public:
  size_t size() const { return ends_.size(); }
  std::string_view get(size_t i) const {
    const size_t b = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(b, ends_[i] - b);
  }
  void add(std::string_view s) {
    bytes_ += s;
    ends_.push_back(bytes_.size());
  }
  std::string& bytes() { return bytes_; }
  void close_last() { ends_.push_back(bytes_.size()); }
  void reserve(size_t n) { ends_.reserve(n); }

 private:
  std::string bytes_;
  std::vector<size_t> ends_;
};

struct WorkbookGlobals {
  BiffVersion version = BiffVersion::Biff8;
  bool date1904 = false;
  std::optional<uint16_t> codepage_id;
  CodePage codepage;
  std::vector<SheetEntry> sheets;
  StringTable sst;
  std::vector<uint8_t> date_xf;  // per XF index: 1 when its number format is a date or time

  bool is_date(uint16_t xf) const { return xf < date_xf.size() && date_xf[xf] != 0; }
};

// Reads the globals substream at the start of `stream`.
Result<WorkbookGlobals> read_globals(std::span<const uint8_t> stream, const XlsOptions& options);

}  // namespace gw::xls
