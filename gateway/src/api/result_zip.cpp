// The streaming ZIP writer and the packing of result.zip.
#include "api/result_zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#ifdef GW_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "api/core_bridge.h"

namespace gw::api {

namespace {

// Writes a ZIP archive front to back without seeking and uses it to pack a conversion's output
// folder. Each entry goes through begin, write and end: the data is deflated into zout_, collected
// in buf_ and written to the descriptor in blocks, while cur_ gathers the CRC and sizes. end()
// moves that summary to done_, from which finish() builds the central directory, so an archive is
// complete only after finish() succeeds. written_ counts every byte accepted, buffered or not, and
// supplies the offsets. EnsureResultZip is the entry that prefers a ready archive and otherwise
// calls PackResult.
constexpr size_t kBuf = 256 * 1024;

void le16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
// Low half first: 0x04034b50 becomes the bytes 50 4b 03 04, which begin with "PK".
void le32(std::string& s, uint32_t v) {
  le16(s, static_cast<uint16_t>(v & 0xFFFF));
  le16(s, static_cast<uint16_t>(v >> 16));
}
void le64(std::string& s, uint64_t v) {
  le32(s, static_cast<uint32_t>(v & 0xFFFFFFFFu));
  le32(s, static_cast<uint32_t>(v >> 32));
}

// Reads errno, so call it before any other system call, such as a close, can change it.
Error errnoError(const std::string& what) { return make_error(what + ": " + std::strerror(errno)); }

bool isAscii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// The Deflate encoder of one entry. ISA-L's fast level when the library is present (archives of
// large sheets are packed several times faster than by zlib), else zlib's default level.
struct ZipStreamWriter::Z {
#ifdef GW_HAVE_ISAL
  isal_zstream s{};
  std::vector<uint8_t> level_buf;
  bool init() {
    isal_deflate_init(&s);
    s.level = 1;
    level_buf.resize(ISAL_DEF_LVL1_DEFAULT);
    // The encoder keeps this pointer, so level_buf must live as long as s and must not be resized
    // afterwards.
    s.level_buf = level_buf.data();
    s.level_buf_size = static_cast<uint32_t>(level_buf.size());
    s.gzip_flag = IGZIP_DEFLATE;
    s.flush = NO_FLUSH;
    return true;
  }
#else
  z_stream s{};
  bool ready = false;
  bool init() {
    // Negative window bits ask zlib for raw Deflate without its own header and trailer, which is
    // the form a ZIP entry holds.
    ready = deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    return ready;
  }
  ~Z() {
    if (ready) deflateEnd(&s);
  }
#endif
};

ZipStreamWriter::ZipStreamWriter(int fd) : fd_(fd), z_(std::make_unique<Z>()) {
  buf_.reserve(kBuf);
  zout_.resize(kBuf);
}

// Closes the descriptor if finish() did not get that far; buffered bytes are not written here.
ZipStreamWriter::~ZipStreamWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<ZipStreamWriter>> ZipStreamWriter::create(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return errnoError("open " + path);
  return std::unique_ptr<ZipStreamWriter>(new ZipStreamWriter(fd));
}

Status ZipStreamWriter::flushBuf() {
  const char* p = buf_.data();
  size_t n = buf_.size();
  while (n > 0) {
    // write() may take fewer bytes than asked, so the loop advances by what was accepted.
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errnoError("write result.zip");
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  buf_.clear();
  return {};
}

Status ZipStreamWriter::put(const char* p, size_t n) {
  // Counted before flushing, so written_ is the position in the archive even while bytes wait in
  // buf_. 300000 bytes put into an empty buffer cause one flush of 262144 and leave 37856 waiting.
  written_ += n;
  while (n > 0) {
    size_t k = std::min(n, kBuf - buf_.size());
    buf_.insert(buf_.end(), p, p + k);
    p += k;
    n -= k;
    if (buf_.size() == kBuf) GW_RETURN_IF_ERROR(flushBuf());
  }
  return {};
}

// Writes the local header and prepares a fresh encoder. open_entry_ is set last, so a begin() that
// fails leaves no entry open.
Status ZipStreamWriter::begin(const EntryInfo& info) {
  if (open_entry_) return make_error("zip: previous entry not closed");
  cur_ = Done{};
  cur_.info = info;
  cur_.offset = written_;
  cur_.flags = 0x0008;  // sizes and CRC follow in a data descriptor
  // Marks the name as UTF-8, needed only when it has bytes outside ASCII.
  if (!isAscii(info.name)) cur_.flags |= 0x0800;
  if (info.has_mtime) {
    std::tm tm{};
    localtime_r(&info.mtime, &tm);
    int year = std::max(tm.tm_year + 1900, 1980);
    // Packed DOS fields in local time, with years before 1980 raised to 1980 and seconds halved.
    // 2024-05-17 14:30:20 gives the date 17 + (5 << 5) + (44 << 9) = 22705 and the time 10 + (30
    // << 5) + (14 << 11) = 29642.
    cur_.dos_date = static_cast<uint16_t>(tm.tm_mday + ((tm.tm_mon + 1) << 5) + ((year - 1980) << 9));
    cur_.dos_time = static_cast<uint16_t>(tm.tm_sec / 2 + (tm.tm_min << 5) + (tm.tm_hour << 11));
  }
  std::string h;
  le32(h, 0x04034b50);
  le16(h, 20);
  le16(h, cur_.flags);
  le16(h, 8);
  le16(h, cur_.dos_time);
  le16(h, cur_.dos_date);
  // CRC and both sizes are still unknown and stay zero; end() writes them after the data.
  le32(h, 0);
  le32(h, 0);
  le32(h, 0);
  le16(h, static_cast<uint16_t>(info.name.size()));
  // The extra field takes 9 bytes: two for its id, two for its length, one flag byte and four for
  // the time.
  le16(h, static_cast<uint16_t>(info.has_mtime ? 9 : 0));
  h += info.name;
  if (info.has_mtime) {
    le16(h, 0x5455);
    le16(h, 5);
    h += '\x01';
    le32(h, static_cast<uint32_t>(info.mtime));
  }
  GW_RETURN_IF_ERROR(put(h.data(), h.size()));
  z_ = std::make_unique<Z>();
  if (!z_->init()) return make_error("zip: deflate init failed");
  open_entry_ = true;
  return {};
}

Status ZipStreamWriter::deflateChunk(const char* p, size_t n, int flush) {
#ifdef GW_HAVE_ISAL
  isal_zstream& zs = z_->s;
  zs.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(p));
  zs.avail_in = static_cast<uint32_t>(n);
  zs.end_of_stream = flush == Z_FINISH ? 1 : 0;
  // Repeats while input remains or the output buffer came back full. A finishing call also goes on
  // until the encoder reaches its end state, or the tail of the stream would be lost.
  do {
    zs.next_out = reinterpret_cast<uint8_t*>(zout_.data());
    zs.avail_out = static_cast<uint32_t>(zout_.size());
    if (isal_deflate(&zs) != COMP_OK) return make_error("zip: deflate failed");
    size_t got = zout_.size() - zs.avail_out;
    cur_.csize += got;
    GW_RETURN_IF_ERROR(put(zout_.data(), got));
  } while (zs.avail_in > 0 || zs.avail_out == 0 || (flush == Z_FINISH && zs.internal_state.state != ZSTATE_END));
#else
  z_->s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
  z_->s.avail_in = static_cast<uInt>(n);
  do {
    z_->s.next_out = reinterpret_cast<Bytef*>(zout_.data());
    z_->s.avail_out = static_cast<uInt>(zout_.size());
    int rc = deflate(&z_->s, flush);
    // Z_BUF_ERROR is not a failure here: when output ends exactly at the buffer's end, the extra
    // pass has nothing to do, returns that code and ends the loop.
    if (rc == Z_STREAM_ERROR) return make_error("zip: deflate failed");
    size_t got = zout_.size() - z_->s.avail_out;
    cur_.csize += got;
    GW_RETURN_IF_ERROR(put(zout_.data(), got));
  } while (z_->s.avail_out == 0 || z_->s.avail_in > 0);
#endif
  return {};
}

Status ZipStreamWriter::write(const char* data, size_t n) {
  if (!open_entry_) return make_error("zip: no open entry");
  while (n > 0) {
    // Pieces of at most 1 MiB keep the length within the 32-bit counters of the encoders. The CRC
    // covers the data before compression.
    size_t k = std::min<size_t>(n, 1u << 20);
    cur_.crc = static_cast<uint32_t>(crc32(cur_.crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(k)));
    cur_.usize += k;
    GW_RETURN_IF_ERROR(deflateChunk(data, k, Z_NO_FLUSH));
    data += k;
    n -= k;
  }
  return {};
}

Status ZipStreamWriter::end() {
  if (!open_entry_) return make_error("zip: no open entry");
  // An empty finishing call makes the encoder emit what it still holds, so csize is final only
  // after it.
  GW_RETURN_IF_ERROR(deflateChunk(nullptr, 0, Z_FINISH));
  z_.reset();
  open_entry_ = false;
  std::string d;
  le32(d, 0x08074b50);
  le32(d, cur_.crc);
  // Both sizes widen to 64 bits together as soon as one reaches the 32-bit limit.
  if (cur_.csize >= 0xFFFFFFFFu || cur_.usize >= 0xFFFFFFFFu) {
    le64(d, cur_.csize);
    le64(d, cur_.usize);
  } else {
    le32(d, static_cast<uint32_t>(cur_.csize));
    le32(d, static_cast<uint32_t>(cur_.usize));
  }
  GW_RETURN_IF_ERROR(put(d.data(), d.size()));
  done_.push_back(cur_);
  return {};
}

// Closes an entry left open, then writes one directory record per finished entry and the end
// records. Nothing can be added afterwards, as the descriptor is gone.
Status ZipStreamWriter::finish() {
  if (open_entry_) GW_RETURN_IF_ERROR(end());
  uint64_t dir_start = written_;
  for (const Done& e : done_) {
    // One oversized value switches the whole record: all three 32-bit fields become 0xFFFFFFFF and
    // the real values go to the ZIP64 extra field, in the order usize, csize, offset.
    bool big = e.csize >= 0xFFFFFFFFu || e.usize >= 0xFFFFFFFFu || e.offset >= 0xFFFFFFFFu;
    std::string extra;
    if (big) {
      std::string z;
      le64(z, e.usize);
      le64(z, e.csize);
      le64(z, e.offset);
      le16(extra, 0x0001);
      le16(extra, static_cast<uint16_t>(z.size()));
      extra += z;
    }
    if (e.info.has_mtime) {
      le16(extra, 0x5455);
      le16(extra, 5);
      extra += '\x01';
      le32(extra, static_cast<uint32_t>(e.info.mtime));
    }
    std::string h;
    le32(h, 0x02014b50);
    // The high byte 3 names Unix as the origin, which tells readers to take the mode from the
    // upper half of the external attributes.
    le16(h, static_cast<uint16_t>((e.info.has_mode ? (3 << 8) : 0) | (big ? 45 : 20)));
    le16(h, big ? 45 : 20);
    le16(h, e.flags);
    le16(h, 8);
    le16(h, e.dos_time);
    le16(h, e.dos_date);
    le32(h, e.crc);
    le32(h, big ? 0xFFFFFFFFu : static_cast<uint32_t>(e.csize));
    le32(h, big ? 0xFFFFFFFFu : static_cast<uint32_t>(e.usize));
    le16(h, static_cast<uint16_t>(e.info.name.size()));
    le16(h, static_cast<uint16_t>(extra.size()));
    le16(h, 0);
    le16(h, 0);
    le16(h, 0);
    uint32_t ext = 0;
    if (e.info.has_mode) {
      // A regular file with mode 0100644 is 0x81A4 and gives 0x81A40000.
      ext = (e.info.mode & 0xFFFF) << 16;
      if ((e.info.mode & 0200) == 0) ext |= 0x01;  // MS-DOS read-only
    }
    le32(h, ext);
    le32(h, big ? 0xFFFFFFFFu : static_cast<uint32_t>(e.offset));
    h += e.info.name;
    h += extra;
    GW_RETURN_IF_ERROR(put(h.data(), h.size()));
  }
  uint64_t dir_end = written_;
  uint64_t count = done_.size();
  std::string t;
  if (count >= 0xFFFF || dir_start >= 0xFFFFFFFFu || dir_end - dir_start >= 0xFFFFFFFFu) {
    le32(t, 0x06064b50);
    // Length of the rest of this record, without its signature and this field: 2 + 2 + 4 + 4 +
    // four times 8 = 44.
    le64(t, 44);
    le16(t, 45);
    le16(t, 45);
    le32(t, 0);
    le32(t, 0);
    le64(t, count);
    le64(t, count);
    le64(t, dir_end - dir_start);
    le64(t, dir_start);
    le32(t, 0x07064b50);
    le32(t, 0);
    // The ZIP64 end record starts right where the directory stops, so dir_end is its offset.
    le64(t, dir_end);
    le32(t, 1);
    count = std::min<uint64_t>(count, 0xFFFF);
    dir_start = std::min<uint64_t>(dir_start, 0xFFFFFFFFu);
  }
  le32(t, 0x06054b50);
  le16(t, 0);
  le16(t, 0);
  le16(t, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  le16(t, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  le32(t, static_cast<uint32_t>(std::min<uint64_t>(dir_end - dir_start, 0xFFFFFFFFu)));
  le32(t, static_cast<uint32_t>(std::min<uint64_t>(dir_start, 0xFFFFFFFFu)));
  le16(t, 0);
  GW_RETURN_IF_ERROR(put(t.data(), t.size()));
  GW_RETURN_IF_ERROR(flushBuf());
  int fd = fd_;
  // Cleared before close() so the destructor does not close the same descriptor again, even when
  // close() reports an error.
  fd_ = -1;
  if (::close(fd) != 0) return errnoError("close result.zip");
  return {};
}

namespace {

// Adds every finished regular file below `dir` (relative name `rel`), names in byte order.
Status addTree(ZipStreamWriter& zw, const std::string& dir, const std::string& rel) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errnoError("open " + dir);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir() returns names in no fixed order; sorting makes the entry order repeatable.
  std::sort(names.begin(), names.end());
  std::unique_ptr<char[]> buf(new char[kBuf]);
  for (const auto& n : names) {
    std::string path = dir + "/" + n;
    std::string name = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errnoError("lstat " + path);
    if (S_ISDIR(st.st_mode)) {
      GW_RETURN_IF_ERROR(addTree(zw, path, name));
      continue;
    }
    // Links, devices and files still being staged by a writer are not output.
    if (!S_ISREG(st.st_mode) || isStagingName(n)) continue;
    if (name.rfind("../", 0) == 0 || name == "..") return make_error("path " + path + " escapes srcDir");
    // The path may have changed since lstat(): O_NOFOLLOW refuses a link in its place, and fstat()
    // checks the type of what was really opened. Time and mode come from that same descriptor.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errnoError("open " + path);
    struct stat fst {};
    if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
      ::close(fd);
      return make_error("open " + path + ": not a regular file");
    }
    ZipStreamWriter::EntryInfo info;
    info.name = name;
    info.has_mtime = true;
    info.mtime = fst.st_mtime;
    info.has_mode = true;
    info.mode = fst.st_mode;
    Status s = zw.begin(info);
    while (s.ok()) {
      ssize_t r = ::read(fd, buf.get(), kBuf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        s = errnoError("read " + path);
        break;
      }
      if (r == 0) break;
      s = zw.write(buf.get(), static_cast<size_t>(r));
    }
    ::close(fd);
    // Checked after the close so that a failed read or write does not leak the descriptor.
    GW_RETURN_IF_ERROR(s);
    GW_RETURN_IF_ERROR(zw.end());
  }
  return {};
}

bool isRegularFile(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Status PackResult(const std::string& out_dir, const std::string& report, const std::string& archive_path) {
  GW_ASSIGN_OR_RETURN(auto zw, ZipStreamWriter::create(archive_path));
  ZipStreamWriter::EntryInfo meta;
  meta.name = "metadata.json";
  Status st = zw->begin(meta);
  if (st.ok()) st = zw->write(report.data(), report.size());
  if (st.ok()) st = zw->end();
  if (st.ok()) {
    struct stat root {};
    if (::lstat(out_dir.c_str(), &root) != 0) {
      st = errnoError("lstat " + out_dir);
    } else if (!S_ISDIR(root.st_mode)) {
      st = make_error(out_dir + ": not a directory");
    } else {
      st = addTree(*zw, out_dir, "");
    }
  }
  // Runs even after a failure, but the earlier error is the one returned.
  Status fin = zw->finish();
  if (!st.ok()) return st;
  return fin;
}

// Replaces the target's content. After an error the target may hold only part of the data, so
// callers must check the status.
Status copyFileLocal(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errnoError("open " + from);
  int out = ::open(to.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0666);
  if (out < 0) {
    // Built before close(in), which could change errno.
    Error e = errnoError("open " + to);
    ::close(in);
    return e;
  }
  std::unique_ptr<char[]> buf(new char[kBuf]);
  Status st;
  while (st.ok()) {
    ssize_t r = ::read(in, buf.get(), kBuf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      st = errnoError("read " + from);
      break;
    }
    if (r == 0) break;
    const char* p = buf.get();
    size_t n = static_cast<size_t>(r);
    while (n > 0) {
      ssize_t w = ::write(out, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = errnoError("write " + to);
        break;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  // A write error may surface only at close, so its result counts unless an earlier error is
  // already held.
  if (::close(out) != 0 && st.ok()) st = errnoError("close " + to);
  ::close(in);
  return st;
}

Status EnsureResultZip(const std::string& out_dir, const std::string& report, const std::string& archive_path) {
  // A ready archive counts only as a regular file: a link would hand out whatever it points at.
  for (const std::string& cand : {out_dir + "/result.zip", out_dir + "/data/result.zip"}) {
    if (!isRegularFile(cand)) continue;
    // Already in place. Copying a file onto itself would truncate it before the first read.
    if (cand == archive_path) return {};
    // A ready archive is copied as it is; the report is used only when packing. The one directly
    // in out_dir wins over the one in data.
    return copyFileLocal(cand, archive_path);
  }
  return PackResult(out_dir, report, archive_path);
}

}  // namespace gw::api
