// ZIP, XLSX and libxlsxwriter fixture builders for reader tests.
#include "support/xlsx_fixture.h"

#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace gw::test {
namespace {

// Builds the archives, packages and XML parts that reader tests need, as byte strings. build_zip
// writes the container by hand, and an entry's compressed bytes, declared size and checksum can be
// overridden, so an archive can contradict its own content. build_xlsx generates the workbook,
// relationships and content types around the caller's sheet XML and passes them to build_zip;
// wrap_sheet, shared_strings_xml and styles_xml produce parts that it accepts. xlsxwriter_workbook
// takes a separate route, in which libxlsxwriter writes a temporary file that is read back and
// removed.
void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A single pass, so the ampersands it adds are not escaped again: a<b becomes a&lt;b. Apostrophes
// can stay because the attributes built here use double quotes.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

uint32_t crc32_of(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  size_t pos = 0;
  while (pos < data.size()) {
    // zlib takes a 32-bit length, so the data goes in steps of at most 1 GiB, each continuing from
    // the previous checksum.
    uInt n = static_cast<uInt>(std::min<size_t>(data.size() - pos, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + pos), n);
    pos += n;
  }
  return static_cast<uint32_t>(crc);
}

std::string raw_deflate(std::string_view data, int level) {
  z_stream z{};
  // Negative window bits ask for a bare deflate stream without the zlib header and trailer, which
  // is the form ZIP entries hold.
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out;
  // deflateBound is the worst case for one pass, so the single Z_FINISH call below can complete
  // and any result but Z_STREAM_END is an error.
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // This field is 32 bits wide, so inputs must stay under 4 GiB; deflated_zeros feeds its input in
  // steps instead.
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zstd_compress(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd");
  // The buffer was sized for the worst case; cut it to the bytes in use.
  out.resize(n);
  return out;
}

// Compresses n zero bytes without holding them all, by feeding one 1 MiB block repeatedly. The
// result is the raw stream and the CRC-32 of the zeros, which fit an entry's compressed and
// declared_crc fields; declared_size then has to be set to n.
std::pair<std::string, uint32_t> deflated_zeros(uint64_t n) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  static const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t left = n;
  for (;;) {
    // For 2.5 MiB the steps are 1, 1 and 0.5 MiB. With n = 0 there is one empty step, which still
    // finishes the stream.
    const uInt step = static_cast<uInt>(std::min<uint64_t>(left, zeros.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = step;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), step);
    left -= step;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A full buffer means that more output may be waiting. On the last step the loop also runs on
    // until the end of the stream is written.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (left == 0) break;
  }
  deflateEnd(&z);
  return {out, static_cast<uint32_t>(crc)};
}

std::string build_zip(const std::vector<ZipFixtureEntry>& entries, const ZipWriteOptions& options) {
  std::string out = options.prefix;
  // Offsets count from the first entry, not from the start of the string: after a 100-byte prefix
  // the first entry still has offset 0.
  const uint64_t base = out.size();
  struct Written {
    uint64_t offset, csize, usize;
    uint32_t crc;
  };
  std::vector<Written> written;
  bool any_zip64 = options.force_zip64;
  for (const ZipFixtureEntry& e : entries) {
    std::string comp;
    // Ready-made bytes win over the method, which is then only declared in the headers and not
    // applied.
    if (e.compressed) {
      comp = *e.compressed;
    } else if (e.method == ZipMethod::Stored) {
      comp = e.data;
    } else if (e.method == ZipMethod::Deflate) {
      comp = raw_deflate(e.data);
    } else {
      comp = zstd_compress(e.data);
    }
    // The compressed size is always the real one. Size and checksum default to those of e.data, so
    // an entry that supplies only compressed bytes must declare both.
    Written w{out.size() - base, comp.size(), e.declared_size.value_or(e.data.size()),
              e.declared_crc.value_or(crc32_of(e.data))};
    // 0xFFFFFFFF is itself the marker for "see the ZIP64 field", so a size equal to it needs ZIP64
    // too.
    const bool z64 = options.force_zip64 || w.usize >= 0xFFFFFFFFull || w.csize >= 0xFFFFFFFFull;
    any_zip64 = any_zip64 || z64;
    put32(out, 0x04034b50);
    put16(out, z64 ? 45 : 20);
    put16(out, e.flags);
    put16(out, static_cast<uint16_t>(e.method));
    put16(out, 0);
    // The DOS date 1980-01-01 (month 1 shifted by 5, plus day 1) with time 0, so the output does
    // not depend on the clock.
    put16(out, 0x21);
    put32(out, w.crc);
    put32(out, z64 ? 0xFFFFFFFF : static_cast<uint32_t>(w.csize));
    put32(out, z64 ? 0xFFFFFFFF : static_cast<uint32_t>(w.usize));
    put16(out, static_cast<uint16_t>(e.name.size()));
    // Four bytes of tag and length plus two 8-byte sizes.
    put16(out, z64 ? 20 : 0);
    out += e.name;
    if (z64) {
      put16(out, 0x0001);
      put16(out, 16);
      // The uncompressed size comes first here, the reverse of the 32-bit fields above.
      put64(out, w.usize);
      put64(out, w.csize);
    }
    out += comp;
    written.push_back(w);
  }
  const uint64_t cd_start = out.size() - base;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipFixtureEntry& e = entries[i];
    const Written& w = written[i];
    // Must be the same test as in the first loop, so that an entry's local and central headers
    // take the same form.
    const bool z64 = options.force_zip64 || w.usize >= 0xFFFFFFFFull || w.csize >= 0xFFFFFFFFull;
    put32(out, 0x02014b50);
    put16(out, 0x031E);
    put16(out, z64 ? 45 : 20);
    put16(out, e.flags);
    put16(out, static_cast<uint16_t>(e.method));
    put16(out, 0);
    put16(out, 0x21);
    put32(out, w.crc);
    put32(out, z64 ? 0xFFFFFFFF : static_cast<uint32_t>(w.csize));
    put32(out, z64 ? 0xFFFFFFFF : static_cast<uint32_t>(w.usize));
    put16(out, static_cast<uint16_t>(e.name.size()));
    // Four bytes of tag and length plus 24 bytes: this header also carries the offset.
    put16(out, z64 ? 28 : 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put32(out, 0);
    // Readers take ZIP64 values in order, one for each field set to the marker, so the offset is
    // marked whenever the extra field includes it.
    put32(out, z64 ? 0xFFFFFFFF : static_cast<uint32_t>(w.offset));
    out += e.name;
    if (z64) {
      put16(out, 0x0001);
      put16(out, 24);
      put64(out, w.usize);
      put64(out, w.csize);
      put64(out, w.offset);
    }
  }
  const uint64_t cd_size = out.size() - base - cd_start;
  if (any_zip64) {
    const uint64_t z_pos = out.size() - base;
    put32(out, 0x06064b50);
    // The bytes that follow this field: two 2-byte versions, two 4-byte disk numbers and four
    // 8-byte values, 44 in all.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, cd_size);
    put64(out, cd_start);
    // The locator must sit directly before the end record, because readers look for it 20 bytes
    // back from there; it leads them to z_pos.
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, z_pos);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // One ZIP64 entry is enough to mark these four fields, which sends readers to the ZIP64 end
  // record for the real values.
  put16(out, any_zip64 ? 0xFFFF : static_cast<uint16_t>(entries.size()));
  put16(out, any_zip64 ? 0xFFFF : static_cast<uint16_t>(entries.size()));
  put32(out, any_zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(cd_size));
  put32(out, any_zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(cd_start));
  put16(out, static_cast<uint16_t>(options.comment.size()));
  out += options.comment;
  return out;
}

// inner is inserted without escaping, so it must be finished row XML.
std::string wrap_sheet(std::string_view inner) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheetData>";
  s += inner;
  s += "</sheetData></worksheet>";
  return s;
}

std::string shared_strings_xml(const std::vector<std::string>& strings) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"" +
      std::to_string(strings.size()) + "\" uniqueCount=\"" + std::to_string(strings.size()) + "\">";
  // Takes plain text and escapes it. xml:space keeps leading and trailing spaces, and duplicates
  // stay, so a string's position is its index.
  for (const std::string& t : strings) s += "<si><t xml:space=\"preserve\">" + xml_escape(t) + "</t></si>";
  s += "</sst>";
  return s;
}

// The position in xf_ids is the style index used by cells; the value is a built-in number format
// id or one defined in custom.
std::string styles_xml(const std::vector<uint32_t>& xf_ids,
                       const std::vector<std::pair<uint32_t, std::string>>& custom) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  if (!custom.empty()) {
    s += "<numFmts count=\"" + std::to_string(custom.size()) + "\">";
    for (const auto& [id, code] : custom) {
      s += "<numFmt numFmtId=\"" + std::to_string(id) + "\" formatCode=\"" + xml_escape(code) + "\"/>";
    }
    s += "</numFmts>";
  }
  // cellStyleXfs come first in real files and must not be mistaken for cell formats.
  s += "<cellStyleXfs count=\"1\"><xf numFmtId=\"14\"/></cellStyleXfs>";
  s += "<cellXfs count=\"" + std::to_string(xf_ids.size()) + "\">";
  // These entries have a child element, while the one in cellStyleXfs is self-closing, so a reader
  // meets both forms.
  for (uint32_t id : xf_ids) s += "<xf numFmtId=\"" + std::to_string(id) + "\" xfId=\"0\"><alignment/></xf>";
  s += "</cellXfs></styleSheet>";
  return s;
}

std::string build_xlsx(const XlsxParts& parts) {
  std::vector<ZipFixtureEntry> e;
  // Compresses every part of the package with the one method chosen in parts.
  auto add = [&](std::string name, std::string data) {
    e.emplace_back(std::move(name), std::move(data), parts.method);
  };
  std::string ct =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  // Overrides name the parts' content types, as spreadsheet programs write them (other readers, such
  // as the peers some tests compare with, find the workbook by them).
  const std::string sml = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
  auto override_part = [&](const std::string& part, const std::string& type) {
    ct += "<Override PartName=\"/" + part + "\" ContentType=\"" + sml + type + "+xml\"/>";
  };
  override_part("xl/workbook.xml", "sheet.main");
  // These names must match the ones under which the sheets are added below.
  for (size_t i = 0; i < parts.sheets.size(); ++i) {
    override_part("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", "worksheet");
  }
  if (parts.shared_strings) override_part("xl/sharedStrings.xml", "sharedStrings");
  if (parts.styles) override_part("xl/styles.xml", "styles");
  ct += "</Types>";
  add("[Content_Types].xml", ct);
  add("_rels/.rels",
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  std::string wb =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">";
  if (parts.date1904) wb += "<workbookPr date1904=\"1\"/>";
  wb += "<sheets>";
  std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (size_t i = 0; i < parts.sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    wb += "<sheet name=\"" + xml_escape(parts.sheets[i].first) + "\" sheetId=\"" + n + "\"";
    // sheet_states may be shorter than sheets; a missing or empty state writes no attribute, which
    // means visible.
    if (i < parts.sheet_states.size() && !parts.sheet_states[i].empty()) {
      wb += " state=\"" + parts.sheet_states[i] + "\"";
    }
    wb += " r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
            "Target=\"worksheets/sheet" +
            n + ".xml\"/>";
    add("xl/worksheets/sheet" + n + ".xml", parts.sheets[i].second);
  }
  wb += "</sheets></workbook>";
  const size_t k = parts.sheets.size();
  if (parts.shared_strings) {
    // Ids go on after the sheets, and styles always take k + 2, so leaving out the strings does
    // not renumber them.
    rels += "<Relationship Id=\"rId" + std::to_string(k + 1) +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
            "Target=\"sharedStrings.xml\"/>";
    add("xl/sharedStrings.xml", *parts.shared_strings);
  }
  if (parts.styles) {
    rels += "<Relationship Id=\"rId" + std::to_string(k + 2) +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
            "Target=\"styles.xml\"/>";
    add("xl/styles.xml", *parts.styles);
  }
  rels += "</Relationships>";
  // A replacement workbook changes only this part. The relationships still follow parts.sheets, so
  // it has to refer to rId1, rId2 and so on.
  add("xl/workbook.xml", parts.workbook_xml.value_or(wb));
  add("xl/_rels/workbook.xml.rels", rels);
  return build_zip(e);
}

// A file that cannot be opened gives an empty string, not an exception.
std::string read_file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string xlsxwriter_workbook(const std::function<void(lxw_workbook*)>& fill, bool constant_memory,
                                bool zip64) {
  char path[] = "/tmp/gw_xlsx_fixture_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  // mkstemp serves only to reserve a unique name; the library opens the path itself.
  close(fd);
  lxw_workbook_options opts{};
  opts.constant_memory = constant_memory ? LXW_TRUE : LXW_FALSE;
  opts.use_zip64 = zip64 ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* wb = workbook_new_opt(path, &opts);
  if (wb == nullptr) throw std::runtime_error("workbook_new_opt");
  // fill must not close the workbook, since workbook_close below also frees it.
  fill(wb);
  // The finished file exists only after closing, so the bytes are read after this call.
  lxw_error err = workbook_close(wb);
  std::string bytes = read_file_bytes(path);
  std::remove(path);
  // Thrown only after the temporary file is removed, so a failed close leaves nothing behind.
  if (err != LXW_NO_ERROR) throw std::runtime_error(std::string("libxlsxwriter: ") + lxw_strerror(err));
  return bytes;
}

}  // namespace gw::test
