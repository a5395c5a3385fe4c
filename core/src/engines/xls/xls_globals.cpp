// Reading the workbook globals substream.
#include "engines/xls/xls_globals.h"

#include <cstdio>
#include <unordered_map>

#include "engines/xlsx/number_format.h"

namespace gw::xls {

// Turns the start of the workbook stream into the tables that sheet reading depends on. One pass
// over the records checks the BOF, takes simple settings at once and sets aside the raw bytes of
// formats, sheets and shared strings. Those are decoded after the pass, since BIFF5 texts need the
// code page, which is settled only then. Number formats end up as one date flag per XF, and the
// shared strings as one flat buffer.
const char* const kPasswordProtected =
    "the workbook is password-protected (encrypted); save it without a password and try again";

namespace {

// A BIFF5 text: an 8-bit count of `len_bytes` (1 or 2) bytes, then the bytes in the code page.
std::optional<size_t> read_biff5_text(std::span<const uint8_t> d, size_t pos, size_t len_bytes, const CodePage& cp,
                                      std::string& out) {
  // Fails only when the count itself does not fit. With a 1-byte count at position 6 of a 10-byte
  // record, at most 3 text bytes are read, whatever the count says.
  if (pos + len_bytes > d.size()) return std::nullopt;
  const size_t n = len_bytes == 2 ? le16(&d[pos]) : d[pos];
  pos += len_bytes;
  const size_t take = std::min(n, d.size() - pos);  // a count past the record reads what is there
  cp.append_utf8(d.subspan(pos, take), out);
  return pos + take;
}

void read_sst(const std::vector<std::span<const uint8_t>>& segments, StringTable& table) {
  ContinuedReader rd(segments);
  uint32_t total = 0, unique = 0;
  if (!rd.read_u32(total) || !rd.read_u32(unique)) return;
  size_t bytes = 0;
  for (const auto& s : segments) bytes += s.size();
  // Each string takes at least 3 bytes: a count that lies cannot reserve more than the data allows.
  table.reserve(std::min<size_t>(unique, bytes / 3));
  for (uint32_t i = 0; i < unique; ++i) {
    // Strings are decoded straight into the table's buffer and close_last then records the end:
    // "ab", "" and "c" leave the ends 2, 2, 3.
    std::string& buf = table.bytes();
    const size_t mark = buf.size();
    if (!rd.read_unicode_string(buf)) {
      buf.resize(mark);  // a truncated table keeps the strings read whole
      break;
    }
    table.close_last();
  }
}

}  // namespace

Result<WorkbookGlobals> read_globals(std::span<const uint8_t> stream, const XlsOptions& options) {
  WorkbookGlobals g;
  RecordReader rd(stream);
  Record r;
  GW_ASSIGN_OR_RETURN(bool any, rd.next(r));
  if (!any) return make_error("the workbook stream is empty");
  if (r.type == 0x0009 || r.type == 0x0209 || r.type == 0x0409) {
    return make_error("BIFF2-BIFF4 workbooks are not supported");
  }
  if (r.type != rec::kBof || r.data.size() < 4) return make_error("the workbook stream does not start with a BOF record");
  const uint16_t vers = le16(r.data.data());
  if (vers == 0x0600) {
    g.version = BiffVersion::Biff8;
  } else if (vers == 0x0500) {
    g.version = BiffVersion::Biff5;
  } else {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", vers);
    return make_error("unsupported BIFF version 0x" + std::string(hex));
  }
  const bool biff8 = g.version == BiffVersion::Biff8;

  std::vector<std::span<const uint8_t>> formats, sheets, sst;
  std::vector<uint16_t> xf_formats;
  for (;;) {
    GW_ASSIGN_OR_RETURN(bool more, rd.next(r));
    // A stream that stops without an EOF record is accepted with what was read so far.
    if (!more || r.type == rec::kEof) break;
    const auto d = r.data;
    switch (r.type) {
      case rec::kFilePass:
        return make_error(kPasswordProtected);
      case rec::kCodePage:
        if (d.size() >= 2) g.codepage_id = le16(d.data());
        break;
      case rec::kDateMode:
        if (d.size() >= 2) g.date1904 = le16(d.data()) == 1;
        break;
      case rec::kFormat:
        formats.push_back(d);
        break;
      case rec::kXf:
        if (d.size() >= 4) xf_formats.push_back(le16(d.data() + 2));
        break;
      case rec::kBoundSheet:
        sheets.push_back(d);
        break;
      case rec::kSst:
        if (!biff8) break;
        sst.clear();
        sst.push_back(d);
        // Peeking leaves the first record of another type to the outer loop. The pieces stay
        // separate because a string split between them resumes with a fresh flags byte.
        while (rd.peek_type() == rec::kContinue) {
          GW_ASSIGN_OR_RETURN(bool cont, rd.next(r));
          if (!cont) break;
          sst.push_back(r.data);
        }
        break;
      default:
        break;
    }
  }

  // BIFF8 keeps its texts in Unicode; the code page matters for BIFF5 texts only.
  g.codepage = CodePage::for_id(g.codepage_id, options.windows_cyrillic_fallback);

  std::unordered_map<uint16_t, bool> custom;  // format id -> shows a date
  for (const auto& d : formats) {
    if (d.size() < 3) continue;
    std::string code;
    const auto end = biff8 ? read_record_unicode(d, 2, 2, code) : read_biff5_text(d, 2, 1, g.codepage, code);
    // A later FORMAT with the same id replaces the earlier one; one whose text cannot be read
    // leaves the id to the built-in rule below.
    if (end) custom[le16(d.data())] = xlsx::is_date_format_code(code);
  }
  g.date_xf.reserve(xf_formats.size());
  for (uint16_t id : xf_formats) {
    auto it = custom.find(id);
    const bool date = it != custom.end() ? it->second : xlsx::is_builtin_date_format(id);
    g.date_xf.push_back(date ? 1 : 0);
  }

  for (const auto& d : sheets) {
    // A record too short for offset, visibility, kind and name length is passed over, so sheet
    // indexes count only the entries kept.
    if (d.size() < 7) continue;
    SheetEntry e;
    e.offset = le32(d.data());
    // Two bits can hold 3, which the enum lacks; it is taken as VeryHidden.
    e.visibility = static_cast<SheetVisibility>(std::min<uint8_t>(d[4] & 0x03, 2));
    e.kind = d[5];
    const auto end = biff8 ? read_record_unicode(d, 6, 1, e.name) : read_biff5_text(d, 6, 1, g.codepage, e.name);
    if (!end) return make_error("a BOUNDSHEET record is truncated");
    g.sheets.push_back(std::move(e));
  }
  if (!sst.empty()) read_sst(sst, g.sst);
  return g;
}

}  // namespace gw::xls
