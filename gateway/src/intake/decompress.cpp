// gzip and single-file ZIP unpacking with limits.
#include "intake/decompress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "base/text/strings.h"
#include "base/zip/entry_reader.h"
#include "jobopts/job_validate.h"
#include "jobopts/text_util.h"

namespace gw::intake {

// Unpacks gzip and one-file ZIP uploads under a byte limit, either in place on disk or in memory.
// Both entry points pick gunzip_limited or unzip_single by the compression name, then derive the
// input format from the inner file name. The unpackers push into a ByteSink and let through at
// most one byte past the limit, which tells an oversized result from one that just fits. On disk
// the content goes to a temporary file first, and the upload is replaced only after every step has
// succeeded. ZIP content is judged by the bytes that really come out, not by declared sizes.
Status write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return make_error(ErrorCode::Io, std::strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

namespace {

// Turns the byte limit back into the whole megabytes of the setting: 52428800 / 1048576 gives 50.
std::string too_large_text(uint64_t limit_bytes) {
  return "распакованный файл превышает предел " + std::to_string(limit_bytes / 1048576) +
         " МБ (app.max_uncompressed_size_mb)";
}

// Reads from a descriptor it does not own, so whoever opened it must close it. An interrupted read
// is repeated, and a count of zero means end of file.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<size_t> read(char* buf, size_t n) override {
    while (true) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return make_error(std::strerror(errno));
    }
  }

 private:
  int fd_;
};

// Serves a view piece by piece; the viewed bytes must outlive the source. Once pos_ reaches the
// end, k is 0, which the unpackers take as end of input.
class MemSource : public ByteSource {
 public:
  explicit MemSource(std::string_view d) : d_(d) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, d_.size() - pos_);
    std::memcpy(buf, d_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

// Remembers why a write failed: the unpackers wrap the text into their own, and a disk that
// refuses the unpacked content is our failure, not a fault of the archive.
class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Status write(std::string_view bytes) override {
    Status st = write_all(fd_, bytes.data(), bytes.size());
    // Only the first failure is kept. An empty text means no write has failed, and
    // decompress_input tests exactly that after unpacking.
    if (!st.ok() && failure_.empty()) failure_ = st.error().message();
    return st;
  }
  const std::string& failure() const { return failure_; }

 private:
  int fd_;
  std::string failure_;
};

// Removes the temporary file unless it was renamed into place.
struct TempFile {
  std::string path;
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Drops a lower-case ".gz" so that the inner name decides the format: "report.csv.gz" becomes
// "report.csv", while "DATA.GZ" stays as it is. The size test keeps size() - 3 from wrapping on
// shorter names.
std::string name_without_gz(std::string_view name) {
  std::string n(name);
  if (n.size() > 2 && n.compare(n.size() - 3, 3, ".gz") == 0) n.resize(n.size() - 3);
  return n;
}

}  // namespace

DecompressLimits decompress_limits(const IntakeSettings& settings) {
  // Zero or negative settings fall back to 1000 entries and 50 MB rather than meaning "no limit".
  // The shift turns megabytes into bytes, so 50 becomes 52428800.
  int64_t entries = settings.max_zip_entries;
  if (entries < 1) entries = 1000;
  int64_t mb = settings.max_uncompressed_mb;
  return {entries, static_cast<uint64_t>(mb < 1 ? 50 : mb) << 20};
}

GunzipResult gunzip_limited(ByteSource& in, ByteSink& out, uint64_t limit) {
  GunzipResult res;
  auto fail = [&](std::string msg, bool too_large = false) {
    res.error = DecompressError{std::move(msg), too_large};
    return res;
  };
  std::unique_ptr<char[]> ibuf(new char[64 * 1024]);
  std::unique_ptr<char[]> obuf(new char[256 * 1024]);
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper and check its trailing checksum
  // and length itself.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("gzip decompression failed: out of memory");
  // From here on each return, early or not, releases zlib's state through this guard.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);

  // The first member's header decides whether this is gzip at all.
  size_t have = 0;
  // A source may return fewer bytes than asked for, so reading goes on until the three header
  // bytes are there or the input ends.
  while (have < 3) {
    auto r = in.read(ibuf.get() + have, 64 * 1024 - have);
    if (!r.ok()) return fail("gzip decompression failed: " + r.error().message());
    if (*r == 0) break;
    have += *r;
  }
  auto b = [&](size_t i) { return static_cast<unsigned char>(ibuf[i]); };
  if (have < 3) {
    return fail("input.compression=gzip, но файл не является gzip-архивом: " +
                std::string(have == 0 ? "EOF" : "unexpected EOF"));
  }
  if (b(0) != 0x1F || b(1) != 0x8B || b(2) != 8) {
    return fail("input.compression=gzip, но файл не является gzip-архивом: gzip: invalid header");
  }
  // The bytes already read are handed to zlib from the start, header included, because inflate
  // parses the header again itself.
  zs.next_in = reinterpret_cast<Bytef*>(ibuf.get());
  zs.avail_in = static_cast<uInt>(have);
  const uint64_t cap = limit + 1;
  bool eof = false;
  while (true) {
    // Refill only when zlib has used up the buffer, since next_in points into it and an earlier
    // read would overwrite unread input. End of input does not stop the loop, because inflate may
    // still hold output to deliver.
    if (zs.avail_in == 0 && !eof) {
      auto r = in.read(ibuf.get(), 64 * 1024);
      if (!r.ok()) return fail("gzip decompression failed: " + r.error().message());
      if (*r == 0) {
        eof = true;
      } else {
        zs.next_in = reinterpret_cast<Bytef*>(ibuf.get());
        zs.avail_in = static_cast<uInt>(*r);
      }
    }
    zs.next_out = reinterpret_cast<Bytef*>(obuf.get());
    zs.avail_out = 256 * 1024;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = 256 * 1024 - zs.avail_out;
    if (got > 0) {
      // produced never exceeds limit at this point, so room is at least 1. With a limit of
      // 52428800 and 52428000 bytes already out, a full 262144-byte chunk is cut to 801 bytes; the
      // total is then limit + 1 and the next check refuses it. Exactly 52428800 bytes pass.
      size_t room = static_cast<size_t>(std::min<uint64_t>(got, cap - res.produced));
      if (Status st = out.write(std::string_view(obuf.get(), room)); !st.ok())
        return fail("gzip decompression failed: " + st.error().message());
      res.produced += room;
      if (res.produced > limit) return fail(too_large_text(limit), true);
    }
    // Tested after the output was written, so the last bytes of a member are not lost.
    if (rc == Z_STREAM_END) {
      // Another member may follow; anything else after a member is an error.
      if (zs.avail_in == 0 && !eof) {
        auto r = in.read(ibuf.get(), 64 * 1024);
        if (!r.ok()) return fail("gzip decompression failed: " + r.error().message());
        if (*r == 0) return res;
        zs.next_in = reinterpret_cast<Bytef*>(ibuf.get());
        zs.avail_in = static_cast<uInt>(*r);
      }
      if (zs.avail_in == 0) return res;
      // The reset keeps the unread input and the gzip mode, so the next member starts where the
      // last one ended. res.produced is not reset, which makes the limit cover all members
      // together.
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      std::string m = zs.msg ? zs.msg : "invalid data";
      // zlib's wording is mapped to the texts used for uploads. Stray bytes after a member fail
      // the header check and so end as "invalid header".
      if (m == "incorrect data check" || m == "incorrect length check") m = "invalid checksum";
      if (m == "incorrect header check") m = "invalid header";
      return fail("gzip decompression failed: gzip: " + m);
    }
    if (rc == Z_MEM_ERROR) return fail("gzip decompression failed: out of memory");
    // zlib reports Z_BUF_ERROR when it can make no progress. Only with the input at its end and
    // used up does that mean a truncated stream; otherwise the next round supplies more input or
    // output space.
    if (rc == Z_BUF_ERROR && eof && zs.avail_in == 0) return fail("gzip decompression failed: unexpected EOF");
  }
}

Result<std::shared_ptr<const zip::ZipArchive>> open_upload_archive(std::shared_ptr<const zip::RandomAccessInput> src) {
  zip::ZipLimits limits;
  // The byte limits are lifted along with the entry count, because inflate_entry counts the output
  // itself and reports an excess as over_limit, not as a damaged archive.
  limits.max_entries = std::numeric_limits<uint64_t>::max();
  limits.max_entry_bytes = std::numeric_limits<uint64_t>::max();
  limits.max_total_bytes = std::numeric_limits<uint64_t>::max();
  auto archive = zip::ZipArchive::open(std::move(src), limits);
  if (!archive.ok()) return make_error("zip: not a valid zip file");
  return std::shared_ptr<const zip::ZipArchive>(std::move(*archive));
}

namespace {

// The upload refusals name archive damage in the words users already know.
std::string fault_text(zip::EntryFault fault) {
  // Several faults share one text: an encrypted entry reads as an unsupported algorithm, and the
  // cases that only break out end as "unexpected EOF".
  switch (fault) {
    case zip::EntryFault::Encrypted:
    case zip::EntryFault::Unsupported:
      return "zip: unsupported compression algorithm";
    case zip::EntryFault::Checksum:
      return "zip: checksum error";
    case zip::EntryFault::Header:
      return "zip: not a valid zip file";
    case zip::EntryFault::Corrupt:
      return "flate: corrupt input";
    case zip::EntryFault::Truncated:
    case zip::EntryFault::SizeMismatch:
    case zip::EntryFault::Limit:
    case zip::EntryFault::None:
      break;
  }
  return "unexpected EOF";
}

}  // namespace

Result<InflateResult> inflate_entry(const std::shared_ptr<const zip::ZipArchive>& archive, size_t index, uint64_t limit,
                                    ByteSink& sink) {
  zip::EntryFault fault = zip::EntryFault::None;
  auto reader = zip::EntryReader::open(archive, index, zip::DeflateBackend::Auto, &fault);
  if (!reader.ok()) return make_error(fault_text(fault));
  InflateResult res;
  const uint64_t cap = limit + 1;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[256 * 1024]);
  while (!res.over_limit) {
    // Asks for no more than is left up to limit + 1. The loop ends once the limit is passed, so
    // want is never 0 and a count of zero can only mean the end of the entry. With limit 10, an
    // 11th byte sets over_limit, and the result still counts as a success that callers must
    // inspect.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(256 * 1024, cap - res.produced));
    auto n = (*reader)->read(buf.get(), want);
    if (!n.ok()) return make_error(fault_text((*reader)->fault()));
    if (*n == 0) break;
    GW_RETURN_IF_ERROR(sink.write(std::string_view(reinterpret_cast<const char*>(buf.get()), *n)));
    res.produced += *n;
    res.over_limit = res.produced > limit;
  }
  return res;
}

UnzipResult unzip_single(std::shared_ptr<const zip::RandomAccessInput> src, ByteSink& out,
                         const DecompressLimits& limits) {
  UnzipResult res;
  auto fail = [&](std::string msg, bool too_large = false) {
    res.error = DecompressError{std::move(msg), too_large};
    return res;
  };
  auto archive = open_upload_archive(std::move(src));
  if (!archive.ok()) return fail("input.compression=zip, но файл не является zip-архивом: " + archive.error().message());
  const auto& entries = (*archive)->entries();
  // Directory entries count here too: with a maximum of 1000, an archive of 1000 folders and one
  // file is refused.
  if (static_cast<int64_t>(entries.size()) > limits.max_entries) {
    return fail("zip archive contains too many entries: " + std::to_string(entries.size()) + " (max " +
                std::to_string(limits.max_entries) + ", app.max_zip_entries)");
  }
  std::vector<size_t> files;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].is_directory()) files.push_back(i);
  }
  if (files.empty()) {
    // Not an error at this level; both callers turn the flag into their own "zip archive is
    // empty".
    res.empty = true;
    return res;
  }
  if (files.size() > 1) {
    std::string names;
    // At most five names are listed, while the count before them is the full one.
    for (size_t i = 0; i < files.size() && i < 5; ++i) {
      if (i) names += ", ";
      names += entries[files[i]].name;
    }
    return fail("zip archive must contain exactly one file, found " + std::to_string(files.size()) + ": " + names);
  }
  const zip::ZipEntry& e = entries[files[0]];
  // Stored and Deflate only: the reader knows more methods, but uploads are held to these two.
  if (e.method != 0 && e.method != 8) {
    return fail("failed to open zip entry " + str::quoted(e.name) + ": zip: unsupported compression algorithm");
  }
  auto r = inflate_entry(*archive, files[0], limits.max_bytes, out);
  if (!r.ok()) return fail("zip entry " + str::quoted(e.name) + " read failed: " + r.error().message());
  if (r->over_limit) return fail(too_large_text(limits.max_bytes), true);
  res.name = e.name;
  res.produced = r->produced;
  return res;
}

DecompressOutcome decompress_input(const DecompressLimits& limits, const std::string& path,
                                   std::string_view compression_in, std::string_view file_name) {
  DecompressOutcome res;
  auto fail = [&](DecompressError e) {
    res.error = std::move(e);
    return res;
  };
  auto not_stored = [&](const std::string& why) {
    return fail({"failed to store decompressed file: " + why, false, true});
  };
  std::string compression = str::lower(str::trimmed(compression_in));
  if (compression.empty() || compression == "none") {
    res.format = jobopts::format_from_file_name(file_name);
    return res;
  }
  if (compression != "zip" && compression != "gzip") {
    return fail({"input.compression must be one of none/zip/gzip, got " + str::quoted(compression_in), false});
  }
  // The unpacked content goes to a temporary file beside the upload, then replaces it.
  TempFile tmp;
  // The temporary file shares the upload's directory, so the final rename stays within one file
  // system. "/tmp/a/up.bin" gives "/tmp/a/", and a bare name gives "./".
  std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  std::string tmpl = (dir.empty() ? std::string("./") : dir) + ".unpack-XXXXXX";
  tmp.fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (tmp.fd < 0) return not_stored(std::strerror(errno));
  // mkostemp has replaced the X characters in tmpl by now. The path is stored only after success,
  // so the destructor never unlinks a name that was not created.
  tmp.path = tmpl;
  FdSink sink(tmp.fd);
  uint64_t produced = 0;
  if (compression == "gzip") {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail({std::string("failed to read uploaded file: open ") + path + ": " + std::strerror(errno), false});
    FdSource src(fd);
    GunzipResult g = gunzip_limited(src, sink, limits.max_bytes);
    ::close(fd);
    // Must come before the g.error test: gunzip_limited wraps a failed write into its own error,
    // and a full disk would otherwise be blamed on the user's archive.
    if (!sink.failure().empty()) return not_stored(sink.failure());
    if (g.error) return fail(*g.error);
    produced = g.produced;
    res.format = jobopts::format_from_file_name(name_without_gz(file_name));
  } else {
    auto src = zip::FileInput::open(path);
    if (!src.ok()) return fail({"failed to read uploaded file: " + src.error().message(), false});
    UnzipResult u = unzip_single(std::move(*src), sink, limits);
    if (!sink.failure().empty()) return not_stored(sink.failure());
    if (u.error) return fail(*u.error);
    if (u.empty) return fail({"zip archive is empty", false});
    produced = u.produced;
    res.format = jobopts::format_from_file_name(u.name);
    // The name inside the archive has priority; the upload's own name is used only when that one
    // implies no format.
    if (res.format.empty()) res.format = jobopts::format_from_file_name(file_name);
  }
  if (produced == 0) return fail({"распакованное содержимое пустое: проверьте input.compression", false});
  if (::fchmod(tmp.fd, 0600) != 0 || ::close(tmp.fd) != 0) {
    tmp.fd = -1;
    return not_stored(std::strerror(errno));
  }
  // The condition above has already closed the descriptor. Without this line the destructor would
  // close the same number again, which another thread may have received meanwhile.
  tmp.fd = -1;
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return not_stored(std::strerror(errno));
  tmp.path.clear();
  return res;
}

BytesOutcome decompress_bytes(const DecompressLimits& limits, std::string data, std::string_view compression_in,
                              std::string_view file_name) {
  BytesOutcome res;
  std::string compression = str::lower(str::trimmed(compression_in));
  if (compression.empty() || compression == "none") {
    res.bytes = std::move(data);
    res.format = jobopts::format_from_file_name(file_name);
    return res;
  }
  StringSink sink;
  // "gz" is accepted here besides "gzip"; decompress_input takes only "gzip".
  if (compression == "gz" || compression == "gzip") {
    MemSource src(data);
    GunzipResult g = gunzip_limited(src, sink, limits.max_bytes);
    if (g.error) {
      res.error = g.error;
      return res;
    }
    res.format = jobopts::format_from_file_name(name_without_gz(file_name));
  } else if (compression == "zip") {
    // `data` outlives the archive, which lives only in this call.
    UnzipResult u = unzip_single(
        std::make_shared<zip::MemoryInput>(nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size()), sink,
        limits);
    if (u.error) {
      res.error = u.error;
      return res;
    }
    if (u.empty) {
      res.error = DecompressError{"zip archive is empty", false};
      return res;
    }
    res.format = jobopts::format_from_file_name(u.name);
    if (res.format.empty()) res.format = jobopts::format_from_file_name(file_name);
  } else {
    res.error = DecompressError{
        "input.compression must be one of none/zip/gzip, got " + str::quoted(compression_in), false};
    return res;
  }
  // Reached only on success, so after an error bytes stays empty. Content that unpacks to nothing
  // is returned as success here, while decompress_input refuses it.
  res.bytes = std::move(sink).take();
  return res;
}

}  // namespace gw::intake
