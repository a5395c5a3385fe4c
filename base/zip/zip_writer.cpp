// Streaming ZIP writer: local header, Deflate data, data descriptor per entry; central directory and
// (when needed) ZIP64 end records at the end.
#include "base/zip/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <zlib.h>
#ifdef GW_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

namespace gw::zip {
namespace {

// Writes an archive front to back without seeking, so sizes and CRCs follow each entry's data and
// are repeated in the directory. begin_entry() writes the local header, the data goes in through
// write() or as ready-made blocks through write_deflated(), end_entry() closes the stream, and
// finish() writes the directory from the records kept in entries_. An entry takes one kind of data
// only. Output passes through put(), which buffers it and advances offset_, the source of every
// stored offset. The first failure recorded by fail() stays in error_ and stops later calls.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kVersionDeflate = 20;
constexpr uint16_t kVersionZip64 = 45;
constexpr uint16_t kSystemUnix = 3 << 8;
constexpr uint16_t kFlagDescriptor = 1 << 3;
constexpr uint16_t kFlagUtf8 = 1 << 11;
constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraTimestamp = 0x5455;
// Largest values of the classic fields, which double as the mark for "see the ZIP64 value". Sizes
// and offsets are therefore compared with >=, since a real value equal to the mark cannot be
// stored directly.
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFF;
// Entries expected this large are announced as ZIP64: Deflate may grow incompressible data a little.
constexpr uint64_t kZip64Threshold = 0xFF000000ull;
constexpr size_t kDeflateOut = 256 * 1024;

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
void append(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The block's length of 5 is one flag byte plus four bytes of time. Only the low 32 bits of mtime
// are kept.
void timestamp_extra(std::vector<uint8_t>& out, std::time_t mtime) {
  le16(out, kExtraTimestamp);
  le16(out, 5);
  out.push_back(1);  // modification time present
  le32(out, static_cast<uint32_t>(mtime));
}

// Files from this size on are deflated in blocks on several threads.
constexpr uint64_t kParallelMin = 8u << 20;
// Also caps the read buffer of add_file() when it streams a file. In parallel mode each slot holds
// up to this much raw data plus its deflated form.
constexpr size_t kBlock = 2u << 20;

// Both branches compute the same CRC-32, so block CRCs from either can be joined by zlib's
// crc32_combine.
uint32_t crc_of(uint32_t crc, const uint8_t* p, size_t n) {
#ifdef GW_HAVE_ISAL
  return crc32_gzip_refl(crc, p, n);
#else
  return static_cast<uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
#endif
}

// Deflates one block of a larger stream on its own: no history from the blocks before, ended by a
// sync flush (byte-aligned, not final). One per thread, reused from block to block.
class BlockDeflater {
 public:
  BlockDeflater() = default;
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;
#ifdef GW_HAVE_ISAL
  Status run(const uint8_t* p, size_t n, std::string& out) {
    // Initialising again for each block drops the history and also clears the level settings,
    // which is why they are assigned afterwards each time.
    isal_deflate_init(&s_);
    s_.level = 1;
    s_.level_buf = level_buf_.data();
    s_.level_buf_size = static_cast<uint32_t>(level_buf_.size());
    s_.gzip_flag = IGZIP_DEFLATE;
    s_.flush = SYNC_FLUSH;
    s_.end_of_stream = 0;
    s_.next_in = const_cast<uint8_t*>(p);
    s_.avail_in = static_cast<uint32_t>(n);
    // Sized for text that deflates to a quarter or better; grown below when it does not.
    out.resize(n / 4 + 65536);
    size_t used = 0;
    while (true) {
      // Keeps at least 64 KiB free for each call by doubling. A 2 MiB block starts with 524288 +
      // 65536 = 589824 bytes and grows only if it deflates poorly.
      if (out.size() - used < 65536) out.resize(out.size() * 2);
      s_.next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
      s_.avail_out = static_cast<uint32_t>(out.size() - used);
      if (isal_deflate(&s_) != COMP_OK) return make_error("deflate failed");
      used = out.size() - s_.avail_out;
      // Consumed input is not enough to stop: the encoder may still hold output. It is back in the
      // new-header state only once the sync flush has been written out completely.
      if (s_.avail_in == 0 && s_.internal_state.state == ZSTATE_NEW_HDR) break;
    }
    out.resize(used);
    return Status::success();
  }

 private:
  isal_zstream s_{};
  std::vector<uint8_t> level_buf_ = std::vector<uint8_t>(ISAL_DEF_LVL1_DEFAULT);
#else
  explicit BlockDeflater(int level = -1) : level_(level) {}
  ~BlockDeflater() {
    if (ready_) deflateEnd(&s_);
  }
  Status run(const uint8_t* p, size_t n, std::string& out) {
    if (!ready_) {
      if (deflateInit2(&s_, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return make_error("deflate initialisation failed");
      }
      // Later blocks take the reset path, which keeps the allocated state and settings but forgets
      // the history, so no block refers back to another.
      ready_ = true;
    } else if (deflateReset(&s_) != Z_OK) {
      return make_error("deflate reset failed");
    }
    // deflateBound covers the deflated data, and the spare 64 bytes leave room for the sync-flush
    // marker. A single deflate call is thus expected to take all input, and leftover input counts
    // as failure.
    out.resize(deflateBound(&s_, static_cast<uLong>(n)) + 64);
    s_.next_in = const_cast<Bytef*>(p);
    s_.avail_in = static_cast<uInt>(n);
    s_.next_out = reinterpret_cast<Bytef*>(out.data());
    s_.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&s_, Z_SYNC_FLUSH);
    if (rc != Z_OK || s_.avail_in != 0) return make_error("deflate failed");
    out.resize(out.size() - s_.avail_out);
    return Status::success();
  }

 private:
  int level_;
  z_stream s_{};
  bool ready_ = false;
#endif
};

// What ends a stream of sync-flushed blocks: an empty final block with fixed codes (BFINAL 1, BTYPE
// 01, the end-of-block code), the two bytes zlib's Z_FINISH gives after a sync flush.
constexpr char kFinalEmptyBlock[] = {0x03, 0x00};

}  // namespace

// Returns the CRC of the raw bytes and leaves the deflated ones in out. The result is not a
// complete stream: it has to be joined with its neighbours in order and closed by
// kFinalEmptyBlock, as write_deflated() and end_entry() do. An empty input is allowed.
Result<uint32_t> deflate_block(std::string_view raw, std::string& out) {
  thread_local BlockDeflater deflater;
  const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
  // zlib and ISA-L count in 32 bits.
  if (raw.size() >= (1ull << 31)) return Error("deflate block too large");
  GW_RETURN_IF_ERROR(deflater.run(p, raw.size(), out));
  return crc_of(0, p, raw.size());
}

// The Deflate encoder of one entry at a time.
struct ZipWriter::Deflater {
  std::vector<uint8_t> out = std::vector<uint8_t>(kDeflateOut);
#ifdef GW_HAVE_ISAL
  isal_zstream s{};
  std::vector<uint8_t> level_buf = std::vector<uint8_t>(ISAL_DEF_LVL1_DEFAULT);
  // The level argument is ignored in this build; level 1 is fixed. Initialising again is what
  // separates one entry's stream from the last.
  Status start(int) {
    isal_deflate_init(&s);
    s.level = 1;
    s.level_buf = level_buf.data();
    s.level_buf_size = static_cast<uint32_t>(level_buf.size());
    s.gzip_flag = IGZIP_DEFLATE;
    s.flush = NO_FLUSH;
    return Status::success();
  }
  // Hands `n` bytes (and the end of the stream when `finish`) to the encoder; `emit` takes output.
  template <typename Emit>
  Status run(const uint8_t* p, size_t n, bool finish, Emit&& emit) {
    s.next_in = const_cast<uint8_t*>(p);
    s.avail_in = static_cast<uint32_t>(n);
    s.end_of_stream = finish ? 1 : 0;
    do {
      s.next_out = out.data();
      s.avail_out = static_cast<uint32_t>(out.size());
      if (isal_deflate(&s) != COMP_OK) return make_error("deflate failed");
      GW_RETURN_IF_ERROR(emit(out.data(), out.size() - s.avail_out));
    } while (s.avail_in > 0 || s.avail_out == 0 || (finish && s.internal_state.state != ZSTATE_END));
    return Status::success();
  }
#else
  z_stream s{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&s);
  }
  Status start(int level) {
    // A reset keeps the level given at the first start, so the argument matters only once. Every
    // caller passes the same options_.zlib_level.
    if (ready) {
      if (deflateReset(&s) != Z_OK) return make_error("deflate reset failed");
      return Status::success();
    }
    if (deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return make_error("deflate initialisation failed");
    }
    ready = true;
    return Status::success();
  }
  template <typename Emit>
  Status run(const uint8_t* p, size_t n, bool finish, Emit&& emit) {
    s.next_in = const_cast<Bytef*>(p);
    s.avail_in = static_cast<uInt>(n);
    while (true) {
      s.next_out = out.data();
      s.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&s, finish ? Z_FINISH : Z_NO_FLUSH);
      // Z_BUF_ERROR is let through because it only means that no progress was possible, for
      // instance on an empty write. The exit test below then ends the loop.
      if (rc == Z_STREAM_ERROR) return make_error("deflate failed");
      GW_RETURN_IF_ERROR(emit(out.data(), out.size() - s.avail_out));
      // Without finish, a full output buffer means more may be pending even when the input is used
      // up, so another turn is made. With finish, only Z_STREAM_END proves that the final block is
      // out.
      if (finish ? rc == Z_STREAM_END : (s.avail_in == 0 && s.avail_out != 0)) return Status::success();
    }
  }
#endif
};

// The buffer has at least one byte: with none, put() would flush and copy zero bytes forever.
ZipWriter::ZipWriter(int fd, ByteSink* sink, const ZipWriterOptions& options)
    : fd_(fd),
      sink_(sink),
      options_(options),
      buffer_(options.buffer_bytes == 0 ? 1 : options.buffer_bytes),
      deflater_(std::make_unique<Deflater>()) {}

// Only closes the descriptor. Buffered bytes are not flushed and no directory is written, so an
// archive abandoned before finish() stays incomplete.
ZipWriter::~ZipWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<ZipWriter>> ZipWriter::create(const std::string& path, const ZipWriterOptions& options) {
  // An existing file is emptied at once, and O_NOFOLLOW makes the open fail if the last part of
  // the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error(os_error_text(errno));
  return std::unique_ptr<ZipWriter>(new ZipWriter(fd, nullptr, options));
}

// Keeps a pointer to the sink, so the sink must outlive the writer's use. The descriptor of -1
// tells the destructor and finish() that there is nothing to close.
std::unique_ptr<ZipWriter> ZipWriter::create(ByteSink& sink, const ZipWriterOptions& options) {
  return std::unique_ptr<ZipWriter>(new ZipWriter(-1, &sink, options));
}

// Passes st through unchanged, so calls can be wrapped in it, and remembers only the first
// failure. After one, offsets and sizes may no longer match the bytes written, which is why public
// calls return error_ from then on.
Status ZipWriter::fail(Status st) {
  if (!st.ok() && error_.ok()) error_ = st;
  return st;
}

Status ZipWriter::flush_buffer() {
  if (sink_ != nullptr) {
    const std::string_view bytes(reinterpret_cast<const char*>(buffer_.data()), buffered_);
    Status st = bytes.empty() ? Status::success() : sink_->write(bytes);
    buffered_ = 0;
    return st;
  }
  size_t done = 0;
  // write() may take only part of the buffer, so the rest is offered again from done, and an
  // interrupted call is repeated.
  while (done < buffered_) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffered_ - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  buffered_ = 0;
  return Status::success();
}

Status ZipWriter::put(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // Flushes only when another byte needs the room, so a full buffer may stay until the next
    // put() or finish().
    if (buffered_ == buffer_.size()) GW_RETURN_IF_ERROR(flush_buffer());
    const size_t n = std::min(size, buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, p, n);
    buffered_ += n;
    // Counts bytes as soon as they are buffered, so offset_ is the position the next byte will
    // have in the archive, wherever the flushes fall.
    offset_ += n;
    p += n;
    size -= n;
  }
  return Status::success();
}

// The encoder may call back several times, or with nothing when it merely absorbed input. The
// compressed size is therefore summed here from what really comes out.
Status ZipWriter::deflate_chunk(const uint8_t* data, size_t size, bool finish) {
  EntryRecord& e = entries_.back();
  return deflater_->run(data, size, finish, [&](const uint8_t* out, size_t n) -> Status {
    if (n == 0) return Status::success();
    e.compressed += n;
    return put(out, n);
  });
}

Status ZipWriter::begin_entry(const ZipEntryInfo& info) {
  if (!error_.ok()) return error_;
  if (finished_) return Error("archive already finished");
  // A new entry closes the open one, so callers need not call end_entry() between entries.
  if (entry_open_) GW_RETURN_IF_ERROR(end_entry());
  if (info.name.size() > kMax16) return fail(Error("entry name too long"));

  EntryRecord e;
  e.info = info;
  e.header_offset = offset_;
  // This has to be settled before the real size is known, because the local header cannot be
  // rewritten. The threshold is 16 MiB below 4 GiB, so a hint just under the 32-bit limit already
  // counts as large.
  e.zip64_local = info.size_hint >= kZip64Threshold;
  e.flags = kFlagDescriptor | (is_ascii(info.name) ? 0 : kFlagUtf8);
  e.dos_date = info.dos_date;
  e.dos_time = info.dos_time;
  // A given mtime overrides the DOS fields of info. It is converted to local time, since DOS times
  // carry no zone.
  if (info.mtime) {
    std::tm tm{};
    localtime_r(&*info.mtime, &tm);
    // The DOS year counts from 1980 in an unsigned field, so earlier years are raised to 1980.
    const int year = std::max(tm.tm_year + 1900, 1980);
    e.dos_date = static_cast<uint16_t>(tm.tm_mday + ((tm.tm_mon + 1) << 5) + ((year - 1980) << 9));
    // Seconds are halved to fit five bits: 13:45:30 gives 15 + (45 << 5) + (13 << 11) = 28079.
    e.dos_time = static_cast<uint16_t>(tm.tm_sec / 2 + (tm.tm_min << 5) + (tm.tm_hour << 11));
  }
  std::vector<uint8_t> extra;
  if (e.zip64_local) {
    le16(extra, kExtraZip64);
    // Two 8-byte sizes, zero for now. Their presence announces that the data descriptor will use
    // 64-bit sizes.
    le16(extra, 16);
    le64(extra, 0);
    le64(extra, 0);
  }
  if (info.mtime) timestamp_extra(extra, *info.mtime);
  std::vector<uint8_t> h;
  le32(h, kLocalSig);
  le16(h, e.zip64_local ? kVersionZip64 : kVersionDeflate);
  le16(h, e.flags);
  le16(h, kMethodDeflate);
  le16(h, e.dos_time);
  le16(h, e.dos_date);
  le32(h, 0);  // CRC and sizes follow in the data descriptor
  le32(h, e.zip64_local ? kMax32 : 0);
  le32(h, e.zip64_local ? kMax32 : 0);
  le16(h, static_cast<uint16_t>(info.name.size()));
  le16(h, static_cast<uint16_t>(extra.size()));
  append(h, info.name);
  h.insert(h.end(), extra.begin(), extra.end());
  // The record joins entries_ before the header is written, because end_entry(), append_block()
  // and deflate_chunk() work on entries_.back().
  entries_.push_back(std::move(e));
  GW_RETURN_IF_ERROR(fail(put(h.data(), h.size())));
  entry_open_ = true;
  entry_data_ = EntryData::None;
  return Status::success();
}

Status ZipWriter::write(std::string_view data) {
  if (!error_.ok()) return error_;
  if (!entry_open_) return Error("no open entry");
  if (entry_data_ == EntryData::Blocks) return fail(Error("entry already holds deflated blocks"));
  // The encoder starts with the first data, not in begin_entry(), so entries made of ready blocks
  // leave it alone.
  if (entry_data_ == EntryData::None) {
    GW_RETURN_IF_ERROR(fail(deflater_->start(options_.zlib_level)));
    entry_data_ = EntryData::Streamed;
  }
  EntryRecord& e = entries_.back();
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t left = data.size();
  while (left > 0) {
    // zlib and ISA-L count in 32 bits.
    const size_t n = std::min<size_t>(left, 1u << 30);
    e.crc = static_cast<uint32_t>(crc32(e.crc, p, static_cast<uInt>(n)));
    e.uncompressed += n;
    GW_RETURN_IF_ERROR(fail(deflate_chunk(p, n, false)));
    p += n;
    left -= n;
  }
  return Status::success();
}

// Blocks must arrive in order, each byte-aligned and without a final block, as deflate_block()
// makes them; the data is not checked here. crc and raw_size describe the block before
// compression.
Status ZipWriter::write_deflated(std::string_view deflated, uint32_t crc, uint64_t raw_size) {
  if (!error_.ok()) return error_;
  if (!entry_open_) return Error("no open entry");
  if (entry_data_ == EntryData::Streamed) return fail(Error("entry already holds streamed data"));
  entry_data_ = EntryData::Blocks;
  return fail(append_block(deflated, crc, raw_size));
}

Status ZipWriter::append_block(std::string_view deflated, uint32_t crc, uint64_t raw_size) {
  EntryRecord& e = entries_.back();
  // The first block's CRC is taken as it is. Later ones are joined using the raw length of the new
  // block, so the raw data need not be read again.
  e.crc = e.uncompressed == 0 ? crc
                              : static_cast<uint32_t>(crc32_combine(e.crc, crc, static_cast<z_off_t>(raw_size)));
  e.uncompressed += raw_size;
  e.compressed += deflated.size();
  return put(deflated.data(), deflated.size());
}

Status ZipWriter::end_entry() {
  if (!error_.ok()) return error_;
  if (!entry_open_) return Status::success();
  entry_open_ = false;
  if (entry_data_ == EntryData::Blocks) {
    entries_.back().compressed += sizeof kFinalEmptyBlock;
    GW_RETURN_IF_ERROR(fail(put(kFinalEmptyBlock, sizeof kFinalEmptyBlock)));
  } else {
    // An entry that received no data still needs a valid empty Deflate stream, so the encoder is
    // started just to be finished.
    if (entry_data_ == EntryData::None) GW_RETURN_IF_ERROR(fail(deflater_->start(options_.zlib_level)));
    GW_RETURN_IF_ERROR(fail(deflate_chunk(nullptr, 0, true)));
  }
  return write_descriptor();
}

// The caller keeps ownership of fd. Reads use pread from offset 0, so the descriptor's position is
// neither used nor moved, and the size is fixed by fstat: bytes added later are left out, while a
// file that shrinks is an error.
Status ZipWriter::add_file(const ZipEntryInfo& info, int fd, unsigned threads) {
  if (!error_.ok()) return error_;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error(os_error_text(errno)));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  ZipEntryInfo with_hint = info;
  with_hint.size_hint = std::max(info.size_hint, size);
  GW_RETURN_IF_ERROR(begin_entry(with_hint));
  // With 4 threads, a 5 MiB file is still streamed and an 8 MiB one is cut into four blocks.
  if (threads > 1 && size >= kParallelMin) {
    entry_data_ = EntryData::Blocks;
    GW_RETURN_IF_ERROR(fail(deflate_blocks(fd, size, threads)));
    return end_entry();
  }
  // Never smaller than one byte and never larger than a block. An empty file skips the loop and
  // goes straight to end_entry().
  std::vector<char> buf(static_cast<size_t>(std::clamp<uint64_t>(size, 1, kBlock)));
  uint64_t off = 0;
  while (off < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
    const ssize_t r = ::pread(fd, buf.data(), want, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(Error(os_error_text(errno)));
    if (r == 0) return fail(Error("file shrank while it was read"));
    GW_RETURN_IF_ERROR(write(std::string_view(buf.data(), static_cast<size_t>(r))));
    off += static_cast<uint64_t>(r);
  }
  return end_entry();
}

// Blocks are read and deflated by the workers, at most `window` of them ahead of the one being
// written; this thread appends them in order and joins their CRCs.
Status ZipWriter::deflate_blocks(int fd, uint64_t size, unsigned threads) {
  // Rounds up: 9 MiB gives five blocks, the last of 1 MiB.
  const size_t blocks = static_cast<size_t>((size + kBlock - 1) / kBlock);
  threads = static_cast<unsigned>(std::min<size_t>(threads, blocks));
  // The slots form a ring in which block k uses slot k % window. This bounds memory whatever the
  // file's size.
  const size_t window = threads + 2;
  struct Slot {
    size_t index = SIZE_MAX;  // the block it holds, once done
    std::string in, out;
    uint32_t crc = 0;
    size_t length = 0;
  };
  std::vector<Slot> slots(window);
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0, written = 0;
  Status failure;

  auto work = [&] {
    while (true) {
      size_t k;
      {
        std::unique_lock lk(mu);
        // Block k may start only once block k - window, the slot's previous user, has been
        // written. With 4 threads the window is 6, so block 6 waits for block 0. That is why a
        // worker can fill its slot without holding the lock.
        cv.wait(lk, [&] { return !failure.ok() || next >= blocks || next < written + window; });
        if (!failure.ok() || next >= blocks) return;
        k = next++;
      }
      Slot& slot = slots[k % window];
      const uint64_t off = static_cast<uint64_t>(k) * kBlock;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, size - off));
      slot.in.resize(n);
      Status st;
      size_t got = 0;
      while (got < n && st.ok()) {
        const ssize_t r = ::pread(fd, slot.in.data() + got, n - got, static_cast<off_t>(off + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) st = Error(os_error_text(errno));
        else if (r == 0) st = Error("file shrank while it was read");
        else got += static_cast<size_t>(r);
      }
      uint32_t crc = 0;
      if (st.ok()) {
        Result<uint32_t> deflated = deflate_block(slot.in, slot.out);
        if (deflated.ok()) crc = *deflated;
        else st = deflated.error();
      }
      std::lock_guard lk(mu);
      if (!st.ok()) {
        if (failure.ok()) failure = st;
      } else {
        slot.crc = crc;
        slot.length = n;
        // Set under the lock and only on success, this hands the slot to the writing thread:
        // seeing index == k there guarantees that out, crc and length are complete.
        slot.index = k;
      }
      cv.notify_all();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);

  Status st;
  for (size_t k = 0; k < blocks && st.ok(); ++k) {
    Slot& slot = slots[k % window];
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !failure.ok() || slot.index == k; });
      if (!failure.ok()) {
        st = failure;
        break;
      }
    }
    // Runs without the lock: no worker touches this slot until written advances, and only this
    // thread changes the entry, the buffer and the offset.
    st = append_block(slot.out, slot.crc, slot.length);
    std::lock_guard lk(mu);
    slot.index = SIZE_MAX;
    written = k + 1;
    // A write error is shared with the workers so that they stop. Otherwise some could wait for a
    // window that no longer moves, and the join below would hang.
    if (!st.ok() && failure.ok()) failure = st;
    cv.notify_all();
  }
  // Joined on failure too, because the workers use the slots, mutex and counters of this call.
  for (auto& t : pool) t.join();
  return st;
}

Status ZipWriter::write_descriptor() {
  const EntryRecord& e = entries_.back();
  std::vector<uint8_t> d;
  le32(d, kDescriptorSig);
  le32(d, e.crc);
  // The sizes are final only here, so the real totals are tested as well as the announcement made
  // in the local header.
  if (e.zip64_local || e.compressed >= kMax32 || e.uncompressed >= kMax32) {
    le64(d, e.compressed);
    le64(d, e.uncompressed);
  } else {
    le32(d, static_cast<uint32_t>(e.compressed));
    le32(d, static_cast<uint32_t>(e.uncompressed));
  }
  return fail(put(d.data(), d.size()));
}

Status ZipWriter::finish() {
  if (!error_.ok()) return error_;
  if (finished_) return Status::success();
  // Closes an entry left open, so its descriptor precedes the directory and cd_offset is taken
  // after it.
  GW_RETURN_IF_ERROR(end_entry());
  const uint64_t cd_offset = offset_;
  for (const EntryRecord& e : entries_) {
    const bool big_u = e.uncompressed >= kMax32;
    const bool big_c = e.compressed >= kMax32;
    const bool big_o = e.header_offset >= kMax32;
    std::vector<uint8_t> extra;
    if (big_u || big_c || big_o) {
      le16(extra, kExtraZip64);
      // Only saturated fields get a value, in the order raw size, compressed size, offset, which
      // apply_zip64_extra() expects. A small entry stored beyond 4 GiB has just its offset here, 8
      // bytes.
      le16(extra, static_cast<uint16_t>(8 * (big_u + big_c + big_o)));
      if (big_u) le64(extra, e.uncompressed);
      if (big_c) le64(extra, e.compressed);
      if (big_o) le64(extra, e.header_offset);
    }
    if (e.info.mtime) timestamp_extra(extra, *e.info.mtime);
    const uint16_t version = (big_u || big_c || big_o || e.zip64_local) ? kVersionZip64 : kVersionDeflate;
    uint32_t attributes = 0;
    if (e.info.mode) {
      // The mode goes in the upper half, where is_directory() looks for it: 0100644 becomes
      // 0x81A40000. Without a mode, both the system and the attributes stay 0.
      attributes = (*e.info.mode & 0xFFFF) << 16;
      if ((*e.info.mode & 0200) == 0) attributes |= 0x01;  // MS-DOS read-only
    }
    std::vector<uint8_t> h;
    le32(h, kCentralSig);
    le16(h, static_cast<uint16_t>((e.info.mode ? kSystemUnix : 0) | version));
    le16(h, version);
    le16(h, e.flags);
    le16(h, kMethodDeflate);
    le16(h, e.dos_time);
    le16(h, e.dos_date);
    le32(h, e.crc);
    le32(h, big_c ? kMax32 : static_cast<uint32_t>(e.compressed));
    le32(h, big_u ? kMax32 : static_cast<uint32_t>(e.uncompressed));
    le16(h, static_cast<uint16_t>(e.info.name.size()));
    le16(h, static_cast<uint16_t>(extra.size()));
    le16(h, 0);  // comment
    le16(h, 0);  // disk
    le16(h, 0);  // internal attributes
    le32(h, attributes);
    le32(h, big_o ? kMax32 : static_cast<uint32_t>(e.header_offset));
    append(h, e.info.name);
    h.insert(h.end(), extra.begin(), extra.end());
    GW_RETURN_IF_ERROR(fail(put(h.data(), h.size())));
  }
  const uint64_t cd_size = offset_ - cd_offset;
  const uint64_t count = entries_.size();
  // The entry count saturates at 65535, so 70000 small entries need the ZIP64 records even in a
  // small archive.
  const bool zip64_end = count >= kMax16 || cd_size >= kMax32 || cd_offset >= kMax32;
  std::vector<uint8_t> t;
  if (zip64_end) {
    const uint64_t z64_offset = offset_;
    le32(t, kZip64EndSig);
    // The record's length without its first 12 bytes, the signature and this field: 56 - 12 = 44.
    le64(t, 44);
    le16(t, kSystemUnix | kVersionZip64);
    le16(t, kVersionZip64);
    le32(t, 0);
    le32(t, 0);
    le64(t, count);
    le64(t, count);
    le64(t, cd_size);
    le64(t, cd_offset);
    // The locator directly follows its record and directly precedes the end record. Readers such
    // as find_end_record() look for it exactly there.
    le32(t, kZip64LocatorSig);
    le32(t, 0);
    le64(t, z64_offset);
    le32(t, 1);
  }
  le32(t, kEndSig);
  le16(t, 0);
  le16(t, 0);
  // Once the ZIP64 record exists all the classic fields are saturated, including those whose
  // values would have fitted.
  le16(t, zip64_end ? kMax16 : static_cast<uint16_t>(count));
  le16(t, zip64_end ? kMax16 : static_cast<uint16_t>(count));
  le32(t, zip64_end ? kMax32 : static_cast<uint32_t>(cd_size));
  le32(t, zip64_end ? kMax32 : static_cast<uint32_t>(cd_offset));
  le16(t, 0);
  GW_RETURN_IF_ERROR(fail(put(t.data(), t.size())));
  GW_RETURN_IF_ERROR(fail(flush_buffer()));
  if (fd_ >= 0) {
    const int fd = fd_;
    // Cleared before closing, so the destructor does not close the same number again, even when
    // close() fails. A failed close is reported because it can reveal a write error not seen
    // earlier.
    fd_ = -1;
    if (::close(fd) != 0) return fail(Error(os_error_text(errno)));
  }
  finished_ = true;
  return Status::success();
}

}  // namespace gw::zip
