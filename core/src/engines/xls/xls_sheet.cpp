// Reading a worksheet substream's cell records.
#include "engines/xls/xls_sheet.h"

#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engines/serial_date.h"

namespace gw::xls {
namespace {

// Walks one sheet's records in order and hands each cell to the sink as soon as its value is
// decoded. read_sheet_cells picks the fields out of a record by fixed byte positions, and
// CellEmitter turns them into cells, using the XF's date flag from the globals to choose between
// number and date-time. Two things carry over between records: the nesting depth of substreams,
// and the position of a formula whose text comes in a later STRING record. Cell records too short
// for their fixed fields are skipped without an error.
std::string_view error_text(uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#DATA!";
    default: return "#N/A";
  }
}

class CellEmitter {
 public:
  CellEmitter(const WorkbookGlobals& g, wb::SheetCellSink& sink)
      : g_(g), sink_(sink) {}

  void number(uint16_t row, uint16_t col, uint16_t xf, double v) {
    if (g_.is_date(xf)) {
      sink_.on_cell(row, col, wb::SourceCell::of_datetime_days(serial_days(v, g_.date1904)));
    } else {
      sink_.on_cell(row, col, wb::SourceCell::of_number(v));
    }
  }
  void rk(uint16_t row, uint16_t col, uint16_t xf, uint32_t raw) {
    const RkValue v = decode_rk(raw);
    if (!v.is_integer) return number(row, col, xf, v.number);
    if (g_.is_date(xf)) {
      sink_.on_cell(row, col, wb::SourceCell::of_datetime_days(serial_days(static_cast<double>(v.integer), g_.date1904)));
    } else {
      sink_.on_cell(row, col, wb::SourceCell::of_integer(v.integer));
    }
  }
  // Callers pass `stable` as true for shared strings, which live in the globals, and false for the
  // scratch buffer in read_sheet_cells, which the next text overwrites.
  void text(uint16_t row, uint16_t col, std::string_view t, bool stable) {
    sink_.on_cell(row, col, wb::SourceCell::of_text(t, CellKind::Text, stable));
  }
  void boolean(uint16_t row, uint16_t col, bool b) { sink_.on_cell(row, col, wb::SourceCell::of_bool(b)); }
  void error(uint16_t row, uint16_t col, uint8_t code) {
    sink_.on_cell(row, col, wb::SourceCell::of_text(error_text(code), CellKind::Error, true));
  }

 private:
  const WorkbookGlobals& g_;
  wb::SheetCellSink& sink_;
};

}  // namespace

// Bit 0 asks for division by 100, and bit 1 marks a signed integer in the upper 30 bits. So 0x16
// gives the integer 5, 0x17 gives 0.05, and 0xFFFFFFFE gives -1 because the shift is done on a
// signed value.
RkValue decode_rk(uint32_t rk) {
  RkValue v;
  const bool div100 = rk & 0x01;
  if (rk & 0x02) {
    const int64_t i = static_cast<int32_t>(rk) >> 2;
    if (!div100) {
      v.is_integer = true;
      v.integer = i;
    } else {
      v.number = static_cast<double>(i) / 100.0;
    }
    return v;
  }
  // Here the upper 30 bits are the top of a double whose other bits are zero, so the two flags are
  // masked out first. 0x3FF00000 gives 1.0 and 0x3FF00001 gives 0.01.
  const uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32;
  v.number = std::bit_cast<double>(bits);
  if (div100) v.number /= 100.0;
  return v;
}

Status read_sheet_cells(const WorkbookGlobals& g, std::span<const uint8_t> stream, uint64_t offset,
                        wb::SheetCellSink& sink) {
  // Checked in 64 bits, before the cast to size_t below could shorten the offset.
  if (offset >= stream.size()) return make_error("the sheet's offset lies outside the workbook stream");
  RecordReader rd(stream, static_cast<size_t>(offset));
  Record r;
  GW_ASSIGN_OR_RETURN(bool any, rd.next(r));
  if (!any || r.type != rec::kBof) return make_error("the sheet's substream does not start with a BOF record");
  const bool biff8 = g.version == BiffVersion::Biff8;
  CellEmitter out(g, sink);
  // Starts at 1 as the sheet's own BOF is already read. An embedded chart's BOF raises it to 2 and
  // its EOF brings it back to 1; the sheet's EOF makes it 0 and ends the loop.
  int depth = 1;
  std::optional<std::pair<uint16_t, uint16_t>> pending_string;  // a FORMULA waiting for its STRING
  std::string text;

  for (;;) {
    GW_ASSIGN_OR_RETURN(bool more, rd.next(r));
    if (!more) break;  // a substream without its EOF ends with the stream
    const auto d = r.data;
    if (r.type == rec::kBof) {
      ++depth;
      continue;
    }
    if (r.type == rec::kEof) {
      if (--depth == 0) break;
      continue;
    }
    if (depth != 1) continue;
    switch (r.type) {
      case rec::kNumber:
        if (d.size() >= 14) {
          double v;
          std::memcpy(&v, d.data() + 6, 8);
          out.number(le16(&d[0]), le16(&d[2]), le16(&d[4]), v);
        }
        break;
      case rec::kRk:
        if (d.size() >= 10) out.rk(le16(&d[0]), le16(&d[2]), le16(&d[4]), le32(&d[6]));
        break;
      case rec::kMulRk:
        if (d.size() >= 12) {
          const uint16_t row = le16(&d[0]);
          const uint16_t first = le16(&d[2]);
          // Row and first column take 4 bytes and 2 more close the record; between them lie 6-byte
          // pairs of XF and RK. A 24-byte record thus holds 3 cells, in columns first to first +
          // 2.
          const size_t n = (d.size() - 6) / 6;
          for (size_t k = 0; k < n; ++k) {
            const uint8_t* p = &d[4 + 6 * k];
            out.rk(row, static_cast<uint16_t>(first + k), le16(p), le32(p + 2));
          }
        }
        break;
      case rec::kLabelSst:
        if (d.size() >= 10) {
          const uint32_t i = le32(&d[6]);
          // An index past the table, as after a truncated SST, yields no cell.
          if (i < g.sst.size()) out.text(le16(&d[0]), le16(&d[2]), g.sst.get(i), true);
        }
        break;
      case rec::kLabel:
      case rec::kRString:
        if (d.size() >= 8) {
          text.clear();
          const bool ok = biff8 ? read_record_unicode(d, 6, 2, text).has_value()
                                : (g.codepage.append_utf8(d.subspan(8, std::min<size_t>(le16(&d[6]), d.size() - 8)), text),
                                   true);
          if (ok) out.text(le16(&d[0]), le16(&d[2]), text, false);
        }
        break;
      case rec::kBoolErr:
        if (d.size() >= 8) {
          // Byte 7 tells whether byte 6 is an error code or a truth value.
          if (d[7]) {
            out.error(le16(&d[0]), le16(&d[2]), d[6]);
          } else {
            out.boolean(le16(&d[0]), le16(&d[2]), d[6] != 0);
          }
        }
        break;
      case rec::kFormula:
        // A formula still waiting is dropped here, so its cell cannot take the text meant for a
        // later one.
        pending_string.reset();
        if (d.size() >= 20) {
          const uint16_t row = le16(&d[0]), col = le16(&d[2]), xf = le16(&d[4]);
          // The 8-byte result is a double unless its top two bytes are 0xFFFF; then byte 6 gives
          // the kind, and byte 8 the value of a boolean or error.
          if (le16(&d[12]) != 0xFFFF) {
            double v;
            std::memcpy(&v, d.data() + 6, 8);
            out.number(row, col, xf, v);
          } else {
            switch (d[6]) {
              case 0: pending_string.emplace(row, col); break;
              case 1: out.boolean(row, col, d[8] != 0); break;
              case 2: out.error(row, col, d[8]); break;
              case 3: out.text(row, col, std::string_view(), true); break;
              default: break;
            }
          }
        }
        break;
      case rec::kString:
        if (pending_string) {
          text.clear();
          bool ok = false;
          if (biff8) {
            std::vector<std::span<const uint8_t>> segs{d};
            while (rd.peek_type() == rec::kContinue) {
              Record c;
              GW_ASSIGN_OR_RETURN(bool cont, rd.next(c));
              if (!cont) break;
              segs.push_back(c.data);
            }
            ContinuedReader cr(std::move(segs));
            ok = cr.read_unicode_string(text);
          } else if (d.size() >= 2) {
            g.codepage.append_utf8(d.subspan(2, std::min<size_t>(le16(&d[0]), d.size() - 2)), text);
            ok = true;
          }
          if (ok) out.text(pending_string->first, pending_string->second, text, false);
          pending_string.reset();
        }
        break;
      default:
        break;
    }
  }
  return Status::success();
}

}  // namespace gw::xls
