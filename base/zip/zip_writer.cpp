// Streaming ZIP writer: local headers completed in place, raw Deflate through zlib, ZIP64 when needed.
#include "base/zip/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <zlib.h>

#include "base/result.h"

namespace gw {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kVersionDeflate = 20;
constexpr uint16_t kVersionZip64 = 45;
constexpr uint16_t kVersionMadeBy = (3 << 8) | kVersionZip64;  // Unix
constexpr uint16_t kDosTime = 0;                               // 00:00:00
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;         // 1980-01-01
constexpr uint16_t kFlagUtf8 = 1 << 11;
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFF;
// Entries expected this large get ZIP64 local sizes: Deflate may grow incompressible data a little.
constexpr uint64_t kZip64Threshold = 0xFF000000ull;
constexpr size_t kDeflateOut = 64 * 1024;

void le16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void le64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

struct ZipWriter::Deflater {
  z_stream zs{};
  bool ready = false;
  std::vector<uint8_t> out = std::vector<uint8_t>(kDeflateOut);
  ~Deflater() {
    if (ready) deflateEnd(&zs);
  }
};

ZipWriter::ZipWriter(int fd, int level, size_t buffer_capacity)
    : fd_(fd), level_(level), buffer_(buffer_capacity == 0 ? 1 : buffer_capacity), deflater_(std::make_unique<Deflater>()) {}

ZipWriter::~ZipWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<ZipWriter>> ZipWriter::create(const std::string& path, int level, size_t buffer_capacity) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error(os_error_text(errno));
  std::unique_ptr<ZipWriter> w(new ZipWriter(fd, level, buffer_capacity));
  if (deflateInit2(&w->deflater_->zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("deflate initialisation failed");
  }
  w->deflater_->ready = true;
  return w;
}

Status ZipWriter::flush_buffer() {
  size_t done = 0;
  while (done < buffered_) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffered_ - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  buffered_ = 0;
  return Status::OK();
}

Status ZipWriter::put(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    if (buffered_ == buffer_.size()) GW_RETURN_IF_ERROR(flush_buffer());
    const size_t n = std::min(size, buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, p, n);
    buffered_ += n;
    offset_ += n;
    p += n;
    size -= n;
  }
  return Status::OK();
}

Status ZipWriter::patch(uint64_t offset, const std::vector<uint8_t>& bytes) {
  GW_RETURN_IF_ERROR(flush_buffer());
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  return Status::OK();
}

Status ZipWriter::deflate_chunk(const uint8_t* data, size_t size, bool finish) {
  z_stream& zs = deflater_->zs;
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  while (true) {
    zs.next_out = deflater_->out.data();
    zs.avail_out = static_cast<uInt>(deflater_->out.size());
    const int rc = deflate(&zs, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return Error("deflate failed");
    const size_t produced = deflater_->out.size() - zs.avail_out;
    if (produced > 0) {
      GW_RETURN_IF_ERROR(put(deflater_->out.data(), produced));
      entries_.back().compressed += produced;
    }
    if (finish ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) return Status::OK();
  }
}

Status ZipWriter::begin_entry(std::string_view name, uint64_t size_hint) {
  if (!error_.ok()) return error_;
  if (finished_) return Error("archive already finished");
  if (entry_open_) GW_RETURN_IF_ERROR(end_entry());
  if (name.size() > kMax16) return error_ = Error("entry name too long");

  EntryRecord e;
  e.name = std::string(name);
  e.header_offset = offset_;
  e.zip64_local = size_hint >= kZip64Threshold;
  std::vector<uint8_t> h;
  le32(h, kLocalSig);
  le16(h, e.zip64_local ? kVersionZip64 : kVersionDeflate);
  le16(h, is_ascii(name) ? 0 : kFlagUtf8);
  le16(h, kMethodDeflate);
  le16(h, kDosTime);
  le16(h, kDosDate);
  le32(h, 0);  // crc, completed when the entry ends
  le32(h, e.zip64_local ? kMax32 : 0);
  le32(h, e.zip64_local ? kMax32 : 0);
  le16(h, static_cast<uint16_t>(name.size()));
  le16(h, e.zip64_local ? 20 : 0);
  h.insert(h.end(), name.begin(), name.end());
  if (e.zip64_local) {
    le16(h, 0x0001);
    le16(h, 16);
    le64(h, 0);
    le64(h, 0);
  }
  entries_.push_back(std::move(e));
  if (Status st = put(h.data(), h.size()); !st.ok()) return error_ = st;
  if (deflateReset(&deflater_->zs) != Z_OK) return error_ = Error("deflate reset failed");
  entry_open_ = true;
  return Status::OK();
}

Status ZipWriter::write(std::string_view data) {
  if (!error_.ok()) return error_;
  if (!entry_open_) return Error("no open entry");
  EntryRecord& e = entries_.back();
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t left = data.size();
  while (left > 0) {
    // zlib counts in 32 bits.
    const size_t n = std::min<size_t>(left, 1u << 30);
    e.crc = static_cast<uint32_t>(crc32(e.crc, p, static_cast<uInt>(n)));
    e.uncompressed += n;
    if (Status st = deflate_chunk(p, n, false); !st.ok()) return error_ = st;
    p += n;
    left -= n;
  }
  return Status::OK();
}

Status ZipWriter::end_entry() {
  if (!error_.ok()) return error_;
  if (!entry_open_) return Status::OK();
  entry_open_ = false;
  if (Status st = deflate_chunk(nullptr, 0, true); !st.ok()) return error_ = st;
  const EntryRecord& e = entries_.back();
  if (!e.zip64_local && (e.compressed >= kMax32 || e.uncompressed >= kMax32)) {
    return error_ = Error("entry grew beyond its expected size: " + e.name);
  }
  std::vector<uint8_t> fields;
  le32(fields, e.crc);
  if (e.zip64_local) {
    if (Status st = patch(e.header_offset + 14, fields); !st.ok()) return error_ = st;
    std::vector<uint8_t> sizes;
    le64(sizes, e.uncompressed);
    le64(sizes, e.compressed);
    if (Status st = patch(e.header_offset + 30 + e.name.size() + 4, sizes); !st.ok()) return error_ = st;
  } else {
    le32(fields, static_cast<uint32_t>(e.compressed));
    le32(fields, static_cast<uint32_t>(e.uncompressed));
    if (Status st = patch(e.header_offset + 14, fields); !st.ok()) return error_ = st;
  }
  return Status::OK();
}

Status ZipWriter::finish() {
  if (!error_.ok()) return error_;
  if (finished_) return Status::OK();
  GW_RETURN_IF_ERROR(end_entry());
  const uint64_t cd_offset = offset_;
  for (const EntryRecord& e : entries_) {
    const bool big_u = e.uncompressed >= kMax32;
    const bool big_c = e.compressed >= kMax32;
    const bool big_o = e.header_offset >= kMax32;
    std::vector<uint8_t> extra;
    if (big_u || big_c || big_o) {
      le16(extra, 0x0001);
      le16(extra, static_cast<uint16_t>(8 * (big_u + big_c + big_o)));
      if (big_u) le64(extra, e.uncompressed);
      if (big_c) le64(extra, e.compressed);
      if (big_o) le64(extra, e.header_offset);
    }
    const bool zip64 = !extra.empty() || e.zip64_local;
    std::vector<uint8_t> h;
    le32(h, kCentralSig);
    le16(h, kVersionMadeBy);
    le16(h, zip64 ? kVersionZip64 : kVersionDeflate);
    le16(h, is_ascii(e.name) ? 0 : kFlagUtf8);
    le16(h, kMethodDeflate);
    le16(h, kDosTime);
    le16(h, kDosDate);
    le32(h, e.crc);
    le32(h, big_c ? kMax32 : static_cast<uint32_t>(e.compressed));
    le32(h, big_u ? kMax32 : static_cast<uint32_t>(e.uncompressed));
    le16(h, static_cast<uint16_t>(e.name.size()));
    le16(h, static_cast<uint16_t>(extra.size()));
    le16(h, 0);                     // comment
    le16(h, 0);                     // disk
    le16(h, 0);                     // internal attributes
    le32(h, (0100644u) << 16);      // regular file, rw-r--r--
    le32(h, big_o ? kMax32 : static_cast<uint32_t>(e.header_offset));
    h.insert(h.end(), e.name.begin(), e.name.end());
    h.insert(h.end(), extra.begin(), extra.end());
    if (Status st = put(h.data(), h.size()); !st.ok()) return error_ = st;
  }
  const uint64_t cd_size = offset_ - cd_offset;
  const uint64_t count = entries_.size();
  const bool zip64_end = count >= kMax16 || cd_size >= kMax32 || cd_offset >= kMax32;
  std::vector<uint8_t> t;
  if (zip64_end) {
    const uint64_t z64_offset = offset_;
    le32(t, kZip64EndSig);
    le64(t, 44);
    le16(t, kVersionMadeBy);
    le16(t, kVersionZip64);
    le32(t, 0);
    le32(t, 0);
    le64(t, count);
    le64(t, count);
    le64(t, cd_size);
    le64(t, cd_offset);
    le32(t, kZip64LocatorSig);
    le32(t, 0);
    le64(t, z64_offset);
    le32(t, 1);
  }
  le32(t, kEndSig);
  le16(t, 0);
  le16(t, 0);
  le16(t, zip64_end ? kMax16 : static_cast<uint16_t>(count));
  le16(t, zip64_end ? kMax16 : static_cast<uint16_t>(count));
  le32(t, zip64_end ? kMax32 : static_cast<uint32_t>(cd_size));
  le32(t, zip64_end ? kMax32 : static_cast<uint32_t>(cd_offset));
  le16(t, 0);
  if (Status st = put(t.data(), t.size()); !st.ok()) return error_ = st;
  if (Status st = flush_buffer(); !st.ok()) return error_ = st;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return error_ = Error(os_error_text(errno));
  finished_ = true;
  return Status::OK();
}

}  // namespace gw
