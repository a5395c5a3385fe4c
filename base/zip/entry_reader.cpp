// Streaming decompression of one entry with size, limit and CRC checks.
#include "base/zip/entry_reader.h"

#include <algorithm>
#include <cstring>

#include "base/zip/zip_format.h"

namespace gw::zip {
namespace {

// Turns one archive entry into a checked stream of plain bytes. Opening validates the method,
// sizes and local header and finds where the data starts; each read then pulls compressed input as
// needed, runs the decoder, and holds the result against the declared size and the limits before
// counting it. When no more bytes come, the total size and CRC-32 are verified, and only then does
// a read answer 0 for the end. A caller must therefore read on until 0 to have the entry verified,
// as the whole-entry helper at the end does.
constexpr size_t kInputChunk = 1024 * 1024;

std::string human_bytes(uint64_t n) { return std::to_string(n) + " bytes"; }

}  // namespace

Error EntryReader::fail(EntryFault fault, const std::string& what) {
  fault_ = fault;
  return make_error("ZIP: entry '" + entry_->name + "': " + what);
}

Result<std::unique_ptr<EntryReader>> EntryReader::open(std::shared_ptr<const ZipArchive> archive,
                                                       size_t index, DeflateBackend backend, EntryFault* fault) {
  if (!archive || index >= archive->entries().size()) return make_error("ZIP: no such entry");
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<EntryReader> r(new EntryReader());
  r->archive_ = std::move(archive);
  // Points into the archive's own entry list; archive_ shares ownership and so keeps the entry
  // alive as long as the reader.
  r->entry_ = &r->archive_->entries()[index];
  Status st = r->start(backend);
  // Copied out before the error return, because the reader that holds it is destroyed there.
  if (fault) *fault = r->fault_;
  if (!st.ok()) return st.error();
  return r;
}

Status EntryReader::start(DeflateBackend backend) {
  const ZipEntry& e = *entry_;
  const RandomAccessInput& in = archive_->input();
  const ZipLimits& limits = archive_->limits();

  if (e.encrypted()) return fail(EntryFault::Encrypted, "encrypted entries are not supported");
  switch (e.method) {
    // Stored entries leave decoder_ null, and read() takes that as the sign to copy bytes straight
    // from the input.
    case static_cast<uint16_t>(Method::Stored):
      if (e.compressed_size != e.uncompressed_size) return fail(EntryFault::SizeMismatch, "stored entry with inconsistent sizes");
      break;
    case static_cast<uint16_t>(Method::Deflate):
      decoder_ = make_deflate_decompressor(backend);
      break;
    case static_cast<uint16_t>(Method::Zstd):
      decoder_ = make_zstd_decompressor();
      break;
    default:
      return fail(EntryFault::Unsupported, "unsupported compression method " + std::to_string(e.method));
  }
  // Refuses on the declared size before any decoding; read() applies the same limit again to the
  // bytes really produced.
  if (e.uncompressed_size > limits.max_entry_bytes) {
    return fail(EntryFault::Limit, "declares " + human_bytes(e.uncompressed_size) + ", more than the limit of " +
                   human_bytes(limits.max_entry_bytes) + " per entry");
  }

  uint8_t lh[format::kLocalHeaderSize];
  // The offset is compared first, so the subtraction cannot wrap; adding the header size to a huge
  // offset could.
  if (e.local_header_offset > in.size() || in.size() - e.local_header_offset < sizeof lh) {
    return fail(EntryFault::Truncated, "local header is missing (truncated archive)");
  }
  GW_RETURN_IF_ERROR(in.read_at(e.local_header_offset, lh));
  if (format::le32(lh) != format::kLocalHeaderSig) return fail(EntryFault::Header, "local header is corrupt");
  // Name and extra field lengths come from the local header, since its extra field may differ from
  // the one in the central directory. A header at 100 with an 8-byte name and 20 extra bytes puts
  // the data at 100 + 30 + 8 + 20 = 158.
  data_offset_ = e.local_header_offset + sizeof lh + format::le16(lh + 26) + format::le16(lh + 28);
  if (data_offset_ > in.size() || in.size() - data_offset_ < e.compressed_size) {
    return fail(EntryFault::Truncated, "data runs past the end of the archive (truncated archive)");
  }
  compressed_left_ = e.compressed_size;
  return Status::success();
}

Status EntryReader::refill_input() {
  // Input the decoder has not consumed must be used up first: a refill would replace in_ and lose
  // it.
  if (in_len_ > 0 || compressed_left_ == 0) return Status::success();
  const RandomAccessInput& in = archive_->input();
  // The difference is what was already handed over. An entry of 2.5 MiB read in chunks starts at
  // 0, 1 MiB and 2 MiB past data_offset_, the last chunk being half full.
  const uint64_t pos = data_offset_ + (entry_->compressed_size - compressed_left_);
  if (const uint8_t* base = in.contiguous_data()) {
    // Hand over the rest at once: the decoders take at most 1 GiB per call themselves.
    in_ = base + pos;
    in_len_ = static_cast<size_t>(compressed_left_);
  } else {
    in_buf_.resize(kInputChunk);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(compressed_left_, kInputChunk));
    GW_RETURN_IF_ERROR(in.read_at(pos, std::span<uint8_t>(in_buf_.data(), n)));
    in_ = in_buf_.data();
    in_len_ = n;
  }
  compressed_left_ -= in_len_;
  return Status::success();
}

// done_ is set before the checks, so they run once; later reads return at the top.
Status EntryReader::finish() {
  done_ = true;
  if (produced_ != entry_->uncompressed_size) {
    return fail(EntryFault::SizeMismatch, "decompressed to " + human_bytes(produced_) + " but declares " +
                human_bytes(entry_->uncompressed_size) + " (corrupt archive)");
  }
  const uint32_t crc = (decoder_ && decoder_->tracks_crc()) ? decoder_->crc() : crc_;
  if (crc != entry_->crc32) return fail(EntryFault::Checksum, "CRC-32 mismatch (corrupt archive)");
  return Status::success();
}

Result<size_t> EntryReader::read(uint8_t* dst, size_t cap) {
  if (done_ || cap == 0) return size_t{0};
  const ZipEntry& e = *entry_;
  // One byte past the declared size is enough to tell that an entry lies about it, so the decoder
  // never gets room for more than that.
  const uint64_t room = e.uncompressed_size - produced_ + 1;
  // produced_ never passes the declared size, so room is at least 1. With 100 of 100 bytes out,
  // the decoder gets one byte of space: filling it proves the entry too long, leaving it empty
  // leads to finish().
  size_t want = static_cast<size_t>(std::min<uint64_t>(cap, room));

  size_t n = 0;
  if (!decoder_) {  // stored
    const uint64_t left = e.uncompressed_size - produced_;
    n = static_cast<size_t>(std::min<uint64_t>(want, left));
    if (n == 0) {
      GW_RETURN_IF_ERROR(finish());
      return size_t{0};
    }
    GW_RETURN_IF_ERROR(archive_->input().read_at(data_offset_ + produced_, std::span<uint8_t>(dst, n)));
  } else {
    uint8_t* out = dst;
    size_t out_len = want;
    // An untouched out_len means nothing was produced. Returning 0 then would look like the end of
    // the entry, so the loop goes on through refills and empty zstd frames.
    while (out_len == want) {  // until something is produced or the stream ends
      if (stream_ended_) {
        if (in_len_ == 0 && compressed_left_ == 0) break;
        if (e.method != static_cast<uint16_t>(Method::Zstd)) break;  // trailing bytes after deflate
        stream_ended_ = false;                                       // another zstd frame follows
      }
      GW_RETURN_IF_ERROR(refill_input());
      const size_t in_before = in_len_;
      auto ended = decoder_->run(in_, in_len_, out, out_len);
      if (!ended.ok()) {
        done_ = true;
        return fail(EntryFault::Corrupt, ended.error().message());
      }
      stream_ended_ = *ended;
      if (stream_ended_) continue;
      // Neither side moved, so another pass would repeat forever. With no input left the stream
      // was cut short; with input left the decoder is stuck on it.
      if (in_len_ == in_before && out_len == want) {
        if (in_len_ == 0 && compressed_left_ == 0) {
          done_ = true;
          return fail(EntryFault::Truncated, "compressed data ends before the stream does (truncated or corrupt archive)");
        }
        done_ = true;
        return fail(EntryFault::Corrupt, "decoder made no progress (corrupt data)");
      }
    }
    n = want - out_len;
    if (n == 0) {
      GW_RETURN_IF_ERROR(finish());
      return size_t{0};
    }
  }

  if (produced_ + n > e.uncompressed_size) {
    done_ = true;
    return fail(EntryFault::SizeMismatch, "decompresses to more than its declared " + human_bytes(e.uncompressed_size) +
                " (corrupt or malicious archive)");
  }
  if (produced_ + n > archive_->limits().max_entry_bytes) {
    done_ = true;
    return fail(EntryFault::Limit, "decompresses to more than the limit of " + human_bytes(archive_->limits().max_entry_bytes) +
                " per entry");
  }
  // Charged after the per-entry checks, so a chunk they refuse does not count toward the archive's
  // total.
  if (!archive_->charge_total(n)) {
    done_ = true;
    return fail(EntryFault::Limit, "the archive decompresses to more than the limit of " +
                human_bytes(archive_->limits().max_total_bytes) + " in total");
  }
  produced_ += n;
  if (!decoder_ || !decoder_->tracks_crc()) crc_ = crc32_update(crc_, dst, n);
  return n;
}

Result<std::string> read_entry(std::shared_ptr<const ZipArchive> archive, size_t index, uint64_t max_bytes) {
  GW_ASSIGN_OR_RETURN(auto reader, EntryReader::open(archive, index));
  const ZipEntry& e = reader->entry();
  if (e.uncompressed_size > max_bytes) {
    return make_error("ZIP: entry '" + e.name + "' is " + human_bytes(e.uncompressed_size) +
                      ", more than the limit of " + human_bytes(max_bytes) + " for this part");
  }
  // Grown with the bytes really produced, never sized from the declared size alone: an entry that
  // declares much more than it holds costs only what it holds.
  std::string out;
  // The spare byte matters: a 10-byte entry gets 11, so after 10 bytes the next read still has cap
  // 1 and reaches finish(). With cap 0 it would answer 0 without checking size or CRC.
  out.resize(static_cast<size_t>(std::min<uint64_t>(e.uncompressed_size, 64 * 1024)) + 1);
  size_t len = 0;
  for (;;) {
    if (len == out.size()) {
      // Doubles up to the declared size plus one: for 100000 bytes, 65537 grows to 100001, not
      // 131074. As len cannot pass the declared size, a full buffer is still below that cap and
      // always grows.
      out.resize(static_cast<size_t>(std::min<uint64_t>(out.size() * 2, e.uncompressed_size + 1)));
    }
    GW_ASSIGN_OR_RETURN(size_t n,
                        reader->read(reinterpret_cast<uint8_t*>(out.data()) + len, out.size() - len));
    if (n == 0) break;
    len += n;
  }
  out.resize(len);
  return out;
}

}  // namespace gw::zip
