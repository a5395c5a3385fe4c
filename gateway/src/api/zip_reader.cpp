// ZIP central directory and entry inflation over zlib.
#include "api/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace gw::api {

namespace {

// Reads ZIP archives through a random-access source held in memory or in a file. readZipDirectory
// finds the end record near the tail, follows it to the central directory and returns the entries;
// inflateZipEntry takes one of them, locates its data through the local header and streams the
// bytes to a sink. Sizes and offsets come from the archive itself, so they are checked against the
// source size before they steer a read or an allocation.
constexpr uint32_t kEocdSig = 0x06054b50, kEocd64Sig = 0x06064b50, kLocatorSig = 0x07064b50;
constexpr uint32_t kCentralSig = 0x02014b50, kLocalSig = 0x04034b50;

// Builds the value byte by byte, low byte first, so host byte order and alignment do not matter.
// The uint8_t casts stop a negative char from spreading its sign: bytes 34 12 give 0x1234.
uint16_t le16(const char* p) { return static_cast<uint16_t>(uint8_t(p[0]) | (uint8_t(p[1]) << 8)); }
uint32_t le32(const char* p) { return uint32_t(le16(p)) | (uint32_t(le16(p + 2)) << 16); }
uint64_t le64(const char* p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

Error notZip() { return make_error("zip: not a valid zip file"); }

}  // namespace

Status MemoryRandomAccess::readAt(uint64_t off, char* buf, size_t n) const {
  // Subtracts rather than adding off + n, which could wrap. With 10 bytes, off 5 and n 8 fail
  // because only 5 remain.
  if (off > data_.size() || n > data_.size() - off) return make_error("unexpected EOF");
  std::memcpy(buf, data_.data() + off, n);
  return {};
}

Result<std::unique_ptr<FileRandomAccess>> FileRandomAccess::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so it is saved for the message first.
    int err = errno;
    ::close(fd);
    return make_error("stat " + path + ": " + std::strerror(err));
  }
  return std::unique_ptr<FileRandomAccess>(new FileRandomAccess(fd, static_cast<uint64_t>(st.st_size)));
}

FileRandomAccess::~FileRandomAccess() { ::close(fd_); }

Status FileRandomAccess::readAt(uint64_t off, char* buf, size_t n) const {
  size_t done = 0;
  while (done < n) {
    // pread may deliver less than asked, hence the loop. It leaves the descriptor's file position
    // alone, so concurrent reads do not disturb each other.
    ssize_t r = ::pread(fd_, buf + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return make_error(std::string("read: ") + std::strerror(errno));
    }
    if (r == 0) return make_error("unexpected EOF");
    done += static_cast<size_t>(r);
  }
  return {};
}

bool ZipEntry::isDir() const {
  if (!name.empty() && name.back() == '/') return true;
  uint8_t sys = static_cast<uint8_t>(creator);
  // These systems keep the file mode in the upper 16 bits: mode 040755 is stored as 0x41ED0000,
  // and its type bits 0040000 mean a directory.
  if (sys == 3 || sys == 19) return ((external_attrs >> 16) & 0170000) == 0040000;  // Unix, macOS
  if (sys == 0 || sys == 11 || sys == 14) return (external_attrs & 0x10) != 0;      // FAT, NTFS, VFAT
  return false;
}

Result<std::vector<ZipEntry>> readZipDirectory(const RandomAccess& src) {
  uint64_t size = src.size();
  if (size < 22) return notZip();
  // The end record lies within the last 64 KiB + 22 bytes (its comment is at most 65535 bytes).
  uint64_t tail = std::min<uint64_t>(size, 65535 + 22);
  std::string buf(tail, '\0');
  if (!src.readAt(size - tail, buf.data(), tail).ok()) return notZip();
  int64_t at = -1;
  for (int64_t i = static_cast<int64_t>(tail) - 22; i >= 0; --i) {
    if (le32(&buf[i]) == kEocdSig) {
      uint16_t comment = le16(&buf[i + 20]);
      // The scan runs backwards and accepts a signature only if its comment fits in the remaining
      // bytes; this weeds out many chance matches inside a comment.
      if (static_cast<uint64_t>(i) + 22 + comment <= tail) {
        at = i;
        break;
      }
    }
  }
  if (at < 0) return notZip();
  const char* e = &buf[at];
  uint64_t count = le16(e + 10);
  uint64_t dir_size = le32(e + 12);
  uint64_t dir_off = le32(e + 16);
  uint64_t eocd_pos = size - tail + static_cast<uint64_t>(at);
  // All-ones fields announce ZIP64 values, found through a 20-byte locator directly before the end
  // record. Without a locator the short values stand; with one, an unreadable ZIP64 record refuses
  // the archive.
  if ((count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_off == 0xFFFFFFFF) && eocd_pos >= 20) {
    char loc[20];
    if (src.readAt(eocd_pos - 20, loc, 20).ok() && le32(loc) == kLocatorSig) {
      uint64_t rec = le64(loc + 8);
      char z[56];
      if (!src.readAt(rec, z, 56).ok() || le32(z) != kEocd64Sig) return notZip();
      count = le64(z + 32);
      dir_size = le64(z + 40);
      dir_off = le64(z + 48);
    }
  }
  if (dir_off > size || dir_size > size - dir_off) return notZip();
  // Each directory record takes at least 46 bytes: a count that cannot fit is a lie.
  if (count > dir_size / 46 + 1) return notZip();
  std::string dir(dir_size, '\0');
  if (!src.readAt(dir_off, dir.data(), dir_size).ok()) return notZip();
  std::vector<ZipEntry> out;
  size_t p = 0;
  while (p + 46 <= dir.size() && le32(&dir[p]) == kCentralSig) {
    const char* h = &dir[p];
    ZipEntry z;
    z.creator = le16(h + 4) >> 8;
    z.flags = le16(h + 8);
    z.method = le16(h + 10);
    z.crc32 = le32(h + 16);
    z.compressed_size = le32(h + 20);
    z.uncompressed_size = le32(h + 24);
    uint16_t nlen = le16(h + 28), xlen = le16(h + 30), clen = le16(h + 32);
    z.external_attrs = le32(h + 38);
    z.local_offset = le32(h + 42);
    // Must precede the reads of name and extra field, whose lengths come from the archive.
    if (p + 46 + nlen + xlen + clen > dir.size()) return notZip();
    z.name.assign(h + 46, nlen);
    // ZIP64 extra: the 32-bit fields that are all ones come from it, in this order.
    const char* x = h + 46 + nlen;
    for (size_t q = 0; q + 4 <= xlen;) {
      uint16_t id = le16(x + q), len = le16(x + q + 2);
      if (q + 4 + len > xlen) break;
      if (id == 0x0001) {
        const char* d = x + q + 4;
        size_t k = 0;
        auto take = [&](uint64_t& field) {
          // Consumes 8 bytes only for a field that is all ones. If just the compressed size is,
          // the first 8 bytes belong to it, not to the uncompressed size.
          if (field == 0xFFFFFFFF && k + 8 <= len) {
            field = le64(d + k);
            k += 8;
          }
        };
        take(z.uncompressed_size);
        take(z.compressed_size);
        take(z.local_offset);
      }
      q += 4 + len;
    }
    out.push_back(std::move(z));
    p += 46 + nlen + xlen + clen;
  }
  // The plain end record counts in 16 bits, so only the low 16 are compared: 70000 entries match a
  // stored 4464. A walk that stopped early normally shows up here.
  if ((out.size() & 0xFFFF) != (count & 0xFFFF)) return notZip();
  return out;
}

Result<InflateResult> inflateZipEntry(const RandomAccess& src, const ZipEntry& e, uint64_t limit, ByteSink& sink) {
  if (e.method != 0 && e.method != 8) return make_error("zip: unsupported compression algorithm");
  char lh[30];
  if (!src.readAt(e.local_offset, lh, 30).ok() || le32(lh) != kLocalSig) return make_error("zip: not a valid zip file");
  // Name and extra lengths are taken from the local header, since its extra field may differ from
  // the directory's. Offset 0 with a 5-byte name and no extra puts the data at 35.
  uint64_t data = e.local_offset + 30 + le16(lh + 26) + le16(lh + 28);
  if (data > src.size() || e.compressed_size > src.size() - data) return make_error("unexpected EOF");

  InflateResult res;
  uLong crc = crc32(0L, Z_NULL, 0);
  // One byte beyond the limit tells "exactly full" from "too much". With limit 10 and two chunks
  // of 8, the second passes 3 bytes, produced becomes 11 and over_limit is set.
  const uint64_t cap = limit + 1;
  auto emit = [&](const char* p, size_t n) -> Status {
    size_t room = static_cast<size_t>(std::min<uint64_t>(n, cap - res.produced));
    if (room > 0) {
      GW_RETURN_IF_ERROR(sink.write(p, room));
      crc = crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(room));
      res.produced += room;
    }
    if (res.produced > limit) res.over_limit = true;
    return {};
  };

  std::unique_ptr<char[]> in(new char[64 * 1024]);
  std::unique_ptr<char[]> out(new char[256 * 1024]);
  uint64_t left = e.compressed_size;
  uint64_t pos = data;
  if (e.method == 0) {
    while (left > 0 && !res.over_limit) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, 64 * 1024));
      GW_RETURN_IF_ERROR(src.readAt(pos, in.get(), n));
      pos += n;
      left -= n;
      GW_RETURN_IF_ERROR(emit(in.get(), n));
    }
  } else {
    z_stream zs{};
    // Negative window bits select raw Deflate, as ZIP entries carry no zlib header.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return make_error("zip: inflate init failed");
    // Frees the inflater on every return below, including sink and read errors.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    int rc = Z_OK;
    while (rc != Z_STREAM_END && !res.over_limit) {
      if (zs.avail_in == 0 && left > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, 64 * 1024));
        GW_RETURN_IF_ERROR(src.readAt(pos, in.get(), n));
        pos += n;
        left -= n;
        zs.next_in = reinterpret_cast<Bytef*>(in.get());
        zs.avail_in = static_cast<uInt>(n);
      }
      zs.next_out = reinterpret_cast<Bytef*>(out.get());
      zs.avail_out = 256 * 1024;
      rc = inflate(&zs, Z_NO_FLUSH);
      // No input left and no progress possible: the entry's data ends before its stream does.
      if (rc == Z_BUF_ERROR) return make_error("unexpected EOF");
      if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_NEED_DICT) {
        return make_error(std::string("flate: corrupt input") + (zs.msg ? std::string(" (") + zs.msg + ")" : ""));
      }
      GW_RETURN_IF_ERROR(emit(out.get(), 256 * 1024 - zs.avail_out));
    }
  }
  // A stopped entry is incomplete, so its size and checksum cannot be compared; callers must look
  // at over_limit before using the output.
  if (res.over_limit) return res;
  if (res.produced != e.uncompressed_size) return make_error("unexpected EOF");
  if (static_cast<uint32_t>(crc) != e.crc32) return make_error("zip: checksum error");
  return res;
}

}  // namespace gw::api
