// Benchmark workbook generators. Column c of row r holds: c % 4 == 0 a decimal number, 1 a text
// from a pool of 5,000 distinct values, 2 a date (date format), 3 an integer.
#include "sheet_generator.h"

#include <xlsxwriter.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace gw::bench {
namespace {

// Number of distinct texts. The generators reduce their text index modulo this value, so an index
// into the shared table stays within it.
constexpr uint32_t kTextPool = 5000;
const std::string kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// The number at the end makes each text distinct: 7 gives "Invoice 7", from word 7 % 6 = 1. The
// words must stay free of <, > and &, because the XML generators insert them without escaping.
std::string pool_text(uint32_t i) {
  static const char* words[] = {"Поставщик", "Invoice", "ООО Ромашка", "payment", "склад №", "Client"};
  return std::string(words[i % 6]) + " " + std::to_string(i);
}

// The modulo is taken on integers before the division: row 0, column 4 gives 404 / 7.0 =
// 57.714..., a value with a long fraction that makes number parsing work.
double number_at(uint32_t r, uint32_t c) { return (r * 37 + c * 101) % 1000003 / 7.0; }
// Serial day 40000 to 46999 plus a whole number of hours: row 30 gives 40030.25, six in the
// morning. iso_of relies on the fraction being whole hours.
double date_at(uint32_t r) { return 40000 + (r % 7000) + (r % 24) / 24.0; }

// Letters work like base 26 without a zero digit, hence the n - 1 in both places. For c = 27, n is
// 28: 27 % 26 = 1 gives B, then n = 27 / 26 = 1 gives A, so the name is AB.
std::string col_name(uint32_t c) {
  std::string s;
  for (uint32_t n = c + 1; n > 0; n = (n - 1) / 26)
    s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
  return s;
}

// These helpers append the low byte first whatever the host's byte order, as ZIP and XLSB fields
// require: 0x1234 becomes 34 12.
void put16(std::string& s, uint16_t v) { s.append({static_cast<char>(v), static_cast<char>(v >> 8)}); }
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}
void put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s += static_cast<char>(v >> (8 * i));
}

// A minimal streaming ZIP writer: each entry deflated as it is produced, ZIP64 throughout so
// entries may exceed 4 GiB.
class ZipOut {
 public:
  // The caller keeps ownership of the file and closes it after finish(). Calls go begin, data as
  // often as needed, end, for one entry at a time, and finish once after the last entry. The file
  // must be seekable, because end() goes back to patch the header.
  explicit ZipOut(FILE* f) : f_(f) {}
  void begin(const std::string& name) {
    name_ = name;
    offset_ = pos_;
    // Checksum and sizes are not known until the data has passed through, so zeros hold their
    // place until end().
    header_ = local_header(0, 0, 0);
    write(header_);
    // Negative window bits select raw deflate, without the zlib header and trailer, which is what
    // a ZIP entry holds.
    deflateInit2(&z_, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    crc_ = crc32(0, nullptr, 0);
    usize_ = csize_ = 0;
  }
  void data(const std::string& s) { feed(s, Z_NO_FLUSH); }
  void end() {
    feed({}, Z_FINISH);
    deflateEnd(&z_);
    // Patch the local header with the real sizes.
    std::string h = local_header(crc_, csize_, usize_);
    // Overwriting in place works because the header has the same length for the same name: the
    // sizes sit in fixed 8-byte fields. This goes through fwrite and not write(), as pos_ must not
    // count these bytes again.
    fseeko(f_, static_cast<off_t>(offset_), SEEK_SET);
    fwrite(h.data(), 1, h.size(), f_);
    // Without this the next entry would be written over the data of the one just finished.
    fseeko(f_, 0, SEEK_END);
    // Kept for the central directory, which repeats these values for every entry.
    entries_.push_back({name_, offset_, crc_, csize_, usize_});
  }
  // Writes the central directory, then the ZIP64 end record, its locator and the classic end
  // record. Readers start from the end of the file and follow these back to the entries.
  void finish() {
    const uint64_t cd_start = pos_;
    for (const Entry& e : entries_) {
      std::string c;
      put32(c, 0x02014b50);
      // Version 4.5 is the one that introduced ZIP64.
      put16(c, 45);
      put16(c, 45);
      put16(c, 0);
      put16(c, 8);
      put32(c, 0);
      put32(c, e.crc);
      // The all-ones value says that the real size is in the ZIP64 extra field; the offset below
      // does the same.
      put32(c, 0xFFFFFFFF);
      put32(c, 0xFFFFFFFF);
      put16(c, static_cast<uint16_t>(e.name.size()));
      // Length of the extra field: 2 bytes of id, 2 of length and three 8-byte values, 28 in
      // total.
      put16(c, 28);
      put16(c, 0);
      put16(c, 0);
      put16(c, 0);
      put32(c, 0);
      put32(c, 0xFFFFFFFF);
      c += e.name;
      // ZIP64 extra field. Its order is fixed: uncompressed size, compressed size, offset, the
      // reverse of the two size fields in the main header.
      put16(c, 1);
      put16(c, 24);
      put64(c, e.usize);
      put64(c, e.csize);
      put64(c, e.offset);
      write(c);
    }
    const uint64_t cd_size = pos_ - cd_start;
    // Position of the ZIP64 end record, taken before it is written because the locator has to
    // point to it.
    const uint64_t z_pos = pos_;
    std::string t;
    put32(t, 0x06064b50);
    // The record's size leaves out its own signature and this field: 56 - 12 = 44.
    put64(t, 44);
    put16(t, 45);
    put16(t, 45);
    put32(t, 0);
    put32(t, 0);
    put64(t, entries_.size());
    put64(t, entries_.size());
    put64(t, cd_size);
    put64(t, cd_start);
    // The locator is how a reader that found the classic end record gets to the ZIP64 one.
    put32(t, 0x07064b50);
    put32(t, 0);
    put64(t, z_pos);
    put32(t, 1);
    put32(t, 0x06054b50);
    put16(t, 0);
    put16(t, 0);
    // Counts, size and offset are filled with ones, which sends readers to the ZIP64 record for
    // the real values.
    put16(t, 0xFFFF);
    put16(t, 0xFFFF);
    put32(t, 0xFFFFFFFF);
    put32(t, 0xFFFFFFFF);
    put16(t, 0);
    write(t);
  }

 private:
  struct Entry {
    std::string name;
    uint64_t offset;
    uint32_t crc;
    uint64_t csize, usize;
  };
  // Builds the header for the entry named in name_, so begin() must set that first. The length
  // depends on the name alone: 30 fixed bytes, the name and 20 bytes of extra field, or 58 for
  // "mimetype".
  std::string local_header(uint32_t crc, uint64_t csize, uint64_t usize) {
    std::string h;
    put32(h, 0x04034b50);
    put16(h, 45);
    put16(h, 0);
    put16(h, 8);
    put32(h, 0);
    put32(h, crc);
    put32(h, 0xFFFFFFFF);
    put32(h, 0xFFFFFFFF);
    put16(h, static_cast<uint16_t>(name_.size()));
    // Here the extra field has two 8-byte values and no offset: 2 + 2 + 16 = 20.
    put16(h, 20);
    h += name_;
    put16(h, 1);
    put16(h, 16);
    put64(h, usize);
    put64(h, csize);
    return h;
  }
  // Moves pos_ along with the file. Entry and directory offsets are taken from pos_, so appended
  // bytes must be counted here or in feed().
  void write(const std::string& s) {
    fwrite(s.data(), 1, s.size(), f_);
    pos_ += s.size();
  }
  // Checksum and plain size cover the input, while csize_ and pos_ count the deflated output. A
  // single piece must stay below 4 GiB, as zlib takes its length in 32 bits.
  void feed(const std::string& s, int flush) {
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
    usize_ += s.size();
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z_.avail_in = static_cast<uInt>(s.size());
    char buf[1 << 16];
    int rc;
    // A full output buffer means deflate may hold more, so it is called again. With Z_FINISH the
    // loop also waits for the end of the stream, or the entry would be cut short.
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      rc = deflate(&z_, flush);
      const size_t n = sizeof buf - z_.avail_out;
      fwrite(buf, 1, n, f_);
      pos_ += n;
      csize_ += n;
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }

  FILE* f_;
  // Zeroed so that zlib sees null allocator pointers and uses its own. The stream is set up again
  // by each begin() and released by end().
  z_stream z_{};
  std::string name_, header_;
  // pos_ runs over the whole archive; the other three belong to the current entry.
  uint64_t offset_ = 0, pos_ = 0, csize_ = 0, usize_ = 0;
  uint32_t crc_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace

// Writes the sheet through libxlsxwriter, with the same cell formulas as the other generators. In
// constant-memory mode the library keeps one row at a time and stores texts inside the cells, so
// this file has no useful shared string table.
std::string write_with_libxlsxwriter(const std::string& path, const SheetShape& shape) {
  lxw_workbook_options opt{};
  opt.constant_memory = LXW_TRUE;
  opt.use_zip64 = LXW_TRUE;
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &opt);
  if (!wb) return "cannot create " + path;
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Data");
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "dd.mm.yyyy hh:mm");
  std::vector<std::string> pool;
  for (uint32_t i = 0; i < kTextPool; ++i) pool.push_back(pool_text(i));
  // Rows have to be written in ascending order: constant-memory mode has already flushed the
  // earlier ones.
  for (uint32_t r = 0; r < shape.rows; ++r) {
    for (uint32_t c = 0; c < shape.cols; ++c) {
      switch (c % 4) {
        case 0:
          worksheet_write_number(ws, r, static_cast<lxw_col_t>(c), number_at(r, c), nullptr);
          break;
        case 1:
          // Row 1, column 1 takes text 8. The step of 7 per row keeps neighbouring rows from
          // repeating a text.
          worksheet_write_string(ws, r, static_cast<lxw_col_t>(c), pool[(r * 7 + c) % kTextPool].c_str(),
                                 nullptr);
          break;
        case 2:
          worksheet_write_number(ws, r, static_cast<lxw_col_t>(c), date_at(r), date);
          break;
        default:
          worksheet_write_number(ws, r, static_cast<lxw_col_t>(c), (r * 13 + c) % 100000, nullptr);
          break;
      }
    }
  }
  // Writes the file and frees the workbook with its sheets and formats, so nothing obtained from
  // wb may be used after it.
  lxw_error e = workbook_close(wb);
  return e == LXW_NO_ERROR ? "" : std::string("libxlsxwriter: ") + lxw_strerror(e);
}

namespace {

// Writes a one-sheet package; `sheet` streams the worksheet part through the writer.
template <typename SheetFn>
std::string write_package(const std::string& path, const std::string& shared_strings, SheetFn sheet) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return "cannot create " + path;
  ZipOut z(f);
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  z.begin("[Content_Types].xml");
  // Content types and namespaces as spreadsheet programs write them: other readers (the end-to-end
  // benchmark's comparisons) find the parts through them.
  const std::string ml = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
  z.data(head + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">" +
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>" +
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>" +
         "<Override PartName=\"/xl/workbook.xml\" ContentType=\"" + ml + "sheet.main+xml\"/>" +
         "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"" + ml + "worksheet+xml\"/>" +
         "<Override PartName=\"/xl/styles.xml\" ContentType=\"" + ml + "styles+xml\"/>" +
         "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"" + ml + "sharedStrings+xml\"/></Types>");
  z.end();
  z.begin("_rels/.rels");
  z.data(head +
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/"
         "officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  z.end();
  z.begin("xl/workbook.xml");
  z.data(head +
         "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
         "<sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  z.end();
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // The ids here must agree with the workbook part: its sheet refers to rId1, which leads to
  // sheet1.xml.
  z.begin("xl/_rels/workbook.xml.rels");
  z.data(head + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         "<Relationship Id=\"rId1\" Type=\"" + rel +
         "worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + rel +
         "sharedStrings\" Target=\"sharedStrings.xml\"/><Relationship Id=\"rId3\" Type=\"" + rel +
         "styles\" Target=\"styles.xml\"/></Relationships>");
  z.end();
  // Two cell styles, numbered by position: 0 is general, 1 uses format 164, the first id open to
  // custom formats. Date cells choose theirs with s="1".
  z.begin("xl/styles.xml");
  z.data(head +
         "<styleSheet xmlns=\"" + kMainNs +
         "\"><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"dd.mm.yyyy hh:mm\"/></numFmts>"
         "<cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/></cellXfs></styleSheet>");
  z.end();
  z.begin("xl/sharedStrings.xml");
  z.data(head + shared_strings);
  z.end();
  z.begin("xl/worksheets/sheet1.xml");
  // The callback adds what stands between the opening and closing worksheet tags, sheetData
  // included.
  z.data(head + "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">");
  sheet(z);
  z.data("</worksheet>");
  z.end();
  // Must run before the file is closed, since without the directory the archive cannot be opened.
  z.finish();
  std::fclose(f);
  return "";
}

}  // namespace

// Builds the string table in memory, as it is small and of fixed size, and streams the sheet row
// by row so that memory does not grow with the row count.
std::string write_with_shared_strings(const std::string& path, const SheetShape& shape) {
  std::string sst =
      "<sst xmlns=\"" + kMainNs + "\" count=\"" + std::to_string(kTextPool) + "\" uniqueCount=\"" +
      std::to_string(kTextPool) + "\">";
  for (uint32_t i = 0; i < kTextPool; ++i) sst += "<si><t>" + pool_text(i) + "</t></si>";
  sst += "</sst>";
  return write_package(path, sst, [&](ZipOut& z) {
    // The range runs to the last cell: 20 columns and 50,000 rows give A1:T50000.
    z.data("<dimension ref=\"A1:" + col_name(shape.cols - 1) + std::to_string(shape.rows) +
           "\"/><sheetData>");
    std::vector<std::string> cols;
    // Column letters are worked out once here, not for every cell.
    for (uint32_t c = 0; c < shape.cols; ++c) cols.push_back(col_name(c));
    std::string buf;
    char num[64];
    for (uint32_t r = 0; r < shape.rows; ++r) {
      const std::string rn = std::to_string(r + 1);
      buf += "<row r=\"" + rn + "\" spans=\"1:" + std::to_string(shape.cols) + "\">";
      for (uint32_t c = 0; c < shape.cols; ++c) {
        // The cell tag is left open: each case adds its own attributes, closes the tag and opens
        // <v>, and the shared line after the switch closes both elements.
        buf += "<c r=\"" + cols[c] + rn + "\"";
        switch (c % 4) {
          case 0:
            // 17 significant digits are enough to read back exactly the same double.
            std::snprintf(num, sizeof num, "%.17g", number_at(r, c));
            buf += "><v>";
            buf += num;
            break;
          case 1:
            // t="s" makes the value an index into the shared strings, not a number.
            buf += " t=\"s\"><v>" + std::to_string((r * 7 + c) % kTextPool);
            break;
          case 2:
            std::snprintf(num, sizeof num, "%.17g", date_at(r));
            buf += " s=\"1\"><v>";
            buf += num;
            break;
          default:
            buf += "><v>" + std::to_string((r * 13 + c) % 100000);
            break;
        }
        buf += "</v></c>";
      }
      buf += "</row>";
      // Hands over about 1 MiB at a time, which saves calls to deflate and bounds the buffer.
      if (buf.size() > (1 << 20)) {
        z.data(buf);
        buf.clear();
      }
    }
    z.data(buf + "</sheetData>");
  });
}

// Writes a sheet that looks huge but holds a single value, in the very last cell. The rows before
// it have styled empty cells in A and T. A reader that allocated by the declared range would need
// 16,384 x 1,048,576 cells, over 17 billion. The column count of the shape is not used.
std::string write_sparse_styled(const std::string& path, const SheetShape& shape) {
  return write_package(path, "<sst xmlns=\"" + kMainNs + "\"/>", [&](ZipOut& z) {
    z.data("<dimension ref=\"A1:XFD1048576\"/><sheetData>");
    std::string buf;
    // Leaves the last row free for the one real value; a larger request is cut to 1,048,575.
    const uint32_t rows = std::min<uint32_t>(shape.rows, 1048575);
    for (uint32_t r = 1; r <= rows; ++r) {
      const std::string rn = std::to_string(r);
      buf += "<row r=\"" + rn +
             "\" spans=\"1:20\" s=\"1\" customFormat=\"1\" ht=\"15\" customHeight=\"1\"><c r=\"A" + rn +
             "\" s=\"1\"/><c r=\"T" + rn + "\" s=\"1\"/></row>";
      if (buf.size() > (1 << 20)) {
        z.data(buf);
        buf.clear();
      }
    }
    z.data(buf + "<row r=\"1048576\"><c r=\"XFD1048576\"><v>1</v></c></row></sheetData>");
  });
}

}  // namespace gw::bench

namespace gw::bench {
namespace {

// Frames one XLSB record as type, payload size and payload. Type and size are written seven bits
// at a time, low bits first, with the top bit set while more follow: type 278 becomes 96 02. The
// limits are two bytes for the type and four for the size.
std::string biff(uint32_t type, const std::string& payload) {
  std::string out;
  auto varint = [&](uint32_t v, int max) {
    for (int i = 0; i < max; ++i) {
      const auto b = static_cast<char>(v & 0x7F);
      v >>= 7;
      if (v == 0) {
        out += b;
        return;
      }
      out += static_cast<char>(b | 0x80);
    }
  };
  varint(type, 2);
  varint(static_cast<uint32_t>(payload.size()), 4);
  return out + payload;
}

// Converts UTF-8 to a length-prefixed UTF-16 string, the prefix counting units and not bytes. The
// input must be valid and use sequences of at most three bytes, as the pool texts and part names
// do. For example, D0 9F gives (0x10 << 6) | 0x1F = 0x041F, stored as 1F 04.
std::string wide(const std::string& utf8) {
  std::string units;
  uint32_t n = 0;
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<uint8_t>(utf8[i]);
    uint32_t cp = b;
    size_t len = b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (len > 1) cp = b & (len == 2 ? 0x1F : 0x0F);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
    i += len;
    put16(units, static_cast<uint16_t>(cp));
    ++n;
  }
  std::string s;
  put32(s, n);
  return s + units;
}

std::string cell_head(uint32_t col, uint32_t style) {
  std::string s;
  put32(s, col);
  put32(s, style);
  return s;
}

// Copies the bytes in host order, so it matches the little-endian file format on little-endian
// machines.
std::string real(double v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}

// "2009-07-06T01:00:00" of a serial date-time whose fraction is whole hours.
std::string iso_of(double serial) {
  // The whole part is the day. The fraction times 24 can land just below a whole hour, so 0.5 is
  // added before truncating.
  const auto days = static_cast<int64_t>(serial);
  const int hours = static_cast<int>((serial - static_cast<double>(days)) * 24 + 0.5);
  // Civil date of day number z (days since 1970-01-01).
  int64_t z = days - 25569 + 719468;
  // The calendar repeats every 400 years, or 146,097 days. Serial 40000 is day 14431 from 1970, so
  // z is 733899, the era is 5 and 3414 days remain.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March, which puts the leap day at the end of the year. Serial 40000
  // has day of year 127 here, so mp = 637 / 153 = 4, the day is 127 - 122 + 1 = 6 and the month is
  // 7: 6 July 2009.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:00:00", static_cast<long long>(y), m, d, hours);
  return buf;
}

}  // namespace

// Writes the same cells as the XLSX generator, with the parts encoded as binary records. The
// string u is scratch space for payloads and has to be cleared before it is filled again.
std::string write_xlsb(const std::string& path, const SheetShape& shape) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return "cannot create " + path;
  ZipOut z(f);
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  z.begin("[Content_Types].xml");
  z.data(head + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">" +
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>" +
         "<Default Extension=\"bin\" ContentType=\"application/vnd.ms-excel.sheet.binary.macroEnabled.main\"/>" +
         "<Override PartName=\"/xl/worksheets/sheet1.bin\" ContentType=\"application/vnd.ms-excel.worksheet\"/>" +
         "<Override PartName=\"/xl/styles.bin\" ContentType=\"application/vnd.ms-excel.styles\"/>" +
         "<Override PartName=\"/xl/sharedStrings.bin\" ContentType=\"application/vnd.ms-excel.sharedStrings\"/></Types>");
  z.end();
  z.begin("_rels/.rels");
  z.data(head + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         "<Relationship Id=\"rId1\" Type=\"" + rel + "officeDocument\" Target=\"xl/workbook.bin\"/></Relationships>");
  z.end();
  z.begin("xl/_rels/workbook.bin.rels");
  z.data(head + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         "<Relationship Id=\"rId1\" Type=\"" + rel + "worksheet\" Target=\"worksheets/sheet1.bin\"/>" +
         "<Relationship Id=\"rId2\" Type=\"" + rel + "sharedStrings\" Target=\"sharedStrings.bin\"/>" +
         "<Relationship Id=\"rId3\" Type=\"" + rel + "styles\" Target=\"styles.bin\"/></Relationships>");
  z.end();
  std::string u;
  z.begin("xl/workbook.bin");
  put32(u, 0);
  put32(u, 0);
  std::string wb = biff(131, "") + biff(153, u + wide("")) + biff(143, "");
  u.clear();
  put32(u, 0);
  put32(u, 1);
  // Connects the sheet name "Data" to relationship rId1, which points to sheet1.bin.
  wb += biff(156, u + wide("rId1") + wide("Data")) + biff(144, "") + biff(132, "");
  z.data(wb);
  z.end();
  z.begin("xl/styles.bin");
  u.clear();
  put16(u, 0);
  put16(u, 0);
  std::string xf0 = u + std::string(12, '\0');
  u.clear();
  put16(u, 0);
  put16(u, 22);  // built-in date and time
  // Second style, so index 1: the date cells below refer to it. Swapping the order in which xf0
  // and xf1 are written would move the date format to the wrong cells.
  std::string xf1 = u + std::string(12, '\0');
  u.clear();
  put32(u, 2);
  z.data(biff(278, "") + biff(617, u) + biff(47, xf0) + biff(47, xf1) + biff(618, "") + biff(279, ""));
  z.end();
  z.begin("xl/sharedStrings.bin");
  u.clear();
  put32(u, kTextPool);
  put32(u, kTextPool);
  std::string sst = biff(159, u + u.substr(0, 4));
  // A zero byte comes before each string. Cells refer to strings by their position, so the order
  // must stay that of pool_text.
  for (uint32_t i = 0; i < kTextPool; ++i) sst += biff(19, std::string(1, '\0') + wide(pool_text(i)));
  z.data(sst + biff(160, ""));
  z.end();
  z.begin("xl/worksheets/sheet1.bin");
  std::string buf = biff(129, "") + biff(145, "");
  // The row record has to come before its cells, because a cell record stores its column but not
  // its row.
  for (uint32_t r = 0; r < shape.rows; ++r) {
    u.clear();
    put32(u, r);
    put32(u, 0);
    put16(u, 300);
    put16(u, 0);
    buf += biff(0, u + std::string(5, '\0'));
    for (uint32_t c = 0; c < shape.cols; ++c) {
      switch (c % 4) {
        case 0: buf += biff(5, cell_head(c, 0) + real(number_at(r, c))); break;
        case 1: {
          u.clear();
          put32(u, (r * 7 + c) % kTextPool);
          buf += biff(7, cell_head(c, 0) + u);
          break;
        }
        case 2: buf += biff(5, cell_head(c, 1) + real(date_at(r))); break;
        default: {
          u.clear();
          // An integer in the packed number form: the value sits in the upper 30 bits, and bit 1
          // marks it as an integer. Row 1, column 3 gives 16, stored as (16 << 2) | 2 = 66. Values
          // below 100,000 fit easily.
          put32(u, (((r * 13 + c) % 100000) << 2) | 2u);
          buf += biff(2, cell_head(c, 0) + u);
          break;
        }
      }
    }
    if (buf.size() > (1 << 20)) {
      z.data(buf);
      buf.clear();
    }
  }
  z.data(buf + biff(146, "") + biff(130, ""));
  z.end();
  z.finish();
  // Buffered data may reach the disk only at this point, so a full disk can first show up as an
  // error from fclose.
  return std::fclose(f) == 0 ? std::string() : "cannot write " + path;
}

// Writes the same cells as an ODS package, streaming content.xml row by row. The repeated empty
// row at the end fills the sheet up to 1,048,576 rows: after 50,000 data rows it stands for
// 998,576.
std::string write_ods(const std::string& path, const SheetShape& shape) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return "cannot create " + path;
  ZipOut z(f);
  // The mimetype entry comes first in the archive, where ODS readers expect it to identify the
  // document.
  z.begin("mimetype");
  z.data("application/vnd.oasis.opendocument.spreadsheet");
  z.end();
  z.begin("META-INF/manifest.xml");
  z.data("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<manifest:manifest "
         "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" manifest:version=\"1.2\">"
         "<manifest:file-entry manifest:full-path=\"/\" manifest:version=\"1.2\" "
         "manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>"
         "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
         "</manifest:manifest>");
  z.end();
  z.begin("content.xml");
  z.data("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content "
         "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
         "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
         "xmlns:number=\"urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0\" "
         "xmlns:calcext=\"urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0\" "
         "office:version=\"1.2\"><office:automatic-styles><style:style style:name=\"ce1\" "
         "style:family=\"table-cell\" style:parent-style-name=\"Default\" style:data-style-name=\"N50\"/>"
         "</office:automatic-styles><office:body><office:spreadsheet><table:table table:name=\"Data\" "
         "table:style-name=\"ta1\"><table:table-column table:style-name=\"co1\" table:number-columns-repeated=\"" +
         std::to_string(shape.cols) + "\" table:default-cell-style-name=\"Default\"/>");
  std::string buf;
  char num[64];
  for (uint32_t r = 0; r < shape.rows; ++r) {
    buf += "<table:table-row table:style-name=\"ro1\">";
    for (uint32_t c = 0; c < shape.cols; ++c) {
      switch (c % 4) {
        case 0: {
          const double v = number_at(r, c);
          std::snprintf(num, sizeof num, "%.17g", v);
          buf += "<table:table-cell office:value-type=\"float\" office:value=\"";
          buf += num;
          // The attribute carries the exact value, and the paragraph a 15-digit form like the one
          // a program would display.
          std::snprintf(num, sizeof num, "%.15g", v);
          buf += "\" calcext:value-type=\"float\"><text:p>";
          buf += num;
          break;
        }
        // There is no shared string table here, so the text is written out in every cell that uses
        // it.
        case 1:
          buf += "<table:table-cell office:value-type=\"string\" calcext:value-type=\"string\"><text:p>" +
                 pool_text((r * 7 + c) % kTextPool);
          break;
        case 2: {
          // The attribute takes the ISO form and the text is cut from it by position:
          // 2009-07-06T00:00:00 is shown as 06.07.2009 00:00.
          const std::string iso = iso_of(date_at(r));
          buf += "<table:table-cell table:style-name=\"ce1\" office:value-type=\"date\" office:date-value=\"" + iso +
                 "\" calcext:value-type=\"date\"><text:p>" + iso.substr(8, 2) + "." + iso.substr(5, 2) + "." +
                 iso.substr(0, 4) + " " + iso.substr(11, 5);
          break;
        }
        default: {
          const std::string v = std::to_string((r * 13 + c) % 100000);
          buf += "<table:table-cell office:value-type=\"float\" office:value=\"" + v +
                 "\" calcext:value-type=\"float\"><text:p>" + v;
          break;
        }
      }
      // Every case above stops inside the paragraph, so that both elements are closed in one
      // place.
      buf += "</text:p></table:table-cell>";
    }
    buf += "</table:table-row>";
    if (buf.size() > (1 << 20)) {
      z.data(buf);
      buf.clear();
    }
  }
  // The trailing empty rows and columns spreadsheet programs write.
  z.data(buf + "<table:table-row table:style-name=\"ro1\" table:number-rows-repeated=\"" +
         std::to_string(1048576 - std::min<uint32_t>(shape.rows, 1048575)) +
         "\"><table:table-cell table:number-columns-repeated=\"16384\"/></table:table-row></table:table>"
         "</office:spreadsheet></office:body></office:document-content>");
  z.end();
  z.finish();
  return std::fclose(f) == 0 ? std::string() : "cannot write " + path;
}

}  // namespace gw::bench
