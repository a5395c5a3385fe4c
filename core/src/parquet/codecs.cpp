// Codecs over snappy, zlib, zstd, lz4 (block and frame) and brotli, each bounded by the output size.
#include "parquet/codecs.h"

#include <brotli/decode.h>
#include <lz4.h>
#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace gw::parquet {
namespace {

// Converts page bytes between their compressed and plain forms, one codec per call. Decompression
// writes into a caller-supplied buffer and succeeds only when the output is exactly the declared
// size; each library's result is checked against it, and a difference becomes an error status.
// Compression instead appends to a string: it grows the string to the library's worst-case bound,
// compresses behind the existing content and trims the rest. The two directions do not cover the
// same codecs, and a codec that one of them lacks ends in the error after its switch.
Error size_mismatch(Codec c) {
  return make_error(fmt::format("{} page does not inflate to its declared size", codec_name(c)));
}

Status gzip_decompress(std::string_view in, uint8_t* out, size_t size) {
  // Page sizes come from 32-bit header fields, so one call covers the whole input and output.
  if (in.size() > UINT32_MAX || size > UINT32_MAX) return size_mismatch(Codec::Gzip);
  // Zeroing the structure selects zlib's default allocators.
  z_stream z{};
  // 15 + 32: zlib or gzip header, detected.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return make_error("GZIP decoder could not start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out;
  z.avail_out = static_cast<uInt>(size);
  Status result = Status::success();
  // Each pass either ends the loop or goes on after Z_OK or a finished member. When zlib can make
  // no more progress it returns Z_BUF_ERROR instead of Z_OK, so the loop can't spin.
  while (true) {
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // inflateReset leaves the input and output positions alone, so the next member continues
      // right behind the previous one in both buffers. Leftover bytes that don't start a valid
      // member end as corrupt.
      if (z.avail_in == 0) break;
      // Concatenated members: go on with the next one.
      if (inflateReset(&z) != Z_OK) {
        result = make_error("GZIP page is corrupt");
        break;
      }
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      // With the output full, the stream holds more than the declared size; with room left, the
      // input ended too early.
      result = z.avail_out == 0 ? Status(size_mismatch(Codec::Gzip)) : Status(make_error("GZIP page is truncated"));
    } else {
      result = make_error("GZIP page is corrupt");
    }
    break;
  }
  const size_t produced = size - z.avail_out;
  // Must come before the early returns below, otherwise the decoder's memory would leak on errors.
  inflateEnd(&z);
  GW_RETURN_IF_ERROR(result);
  // Catches the opposite case: the stream ended properly but gave fewer bytes than declared.
  if (produced != size) return size_mismatch(Codec::Gzip);
  return Status::success();
}

// LZ4 with the Hadoop framing: blocks of [4-byte BE uncompressed length][4-byte BE compressed
// length][LZ4 block]. False when the bytes do not follow that framing exactly.
bool lz4_hadoop(std::string_view in, uint8_t* out, size_t size) {
  // `pos` never exceeds in.size() and `produced` never exceeds `size`, which keeps the unsigned
  // subtractions below from wrapping around.
  size_t pos = 0;
  size_t produced = 0;
  auto be32 = [&](size_t at) {
    const auto* b = reinterpret_cast<const uint8_t*>(in.data()) + at;
    // Each byte is widened before shifting, so a high first byte doesn't shift into the sign bit
    // of an int. The bytes 00 00 01 2C give 256 + 44 = 300.
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  };
  while (pos < in.size()) {
    if (in.size() - pos < 8) return false;
    const uint32_t raw = be32(pos);
    const uint32_t packed = be32(pos + 4);
    pos += 8;
    // Both lengths come from the data and are checked against what is left before the decoder sees
    // them.
    if (packed > in.size() - pos || raw > size - produced) return false;
    const int n = LZ4_decompress_safe(in.data() + pos, reinterpret_cast<char*>(out + produced), static_cast<int>(packed),
                                      static_cast<int>(raw));
    // A block must yield precisely its announced length, because the next block is written
    // directly behind it.
    if (n < 0 || static_cast<uint32_t>(n) != raw) return false;
    pos += packed;
    produced += raw;
  }
  // Empty input passes only when the declared size is 0 as well.
  return produced == size;
}

bool lz4_frame(std::string_view in, uint8_t* out, size_t size) {
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) return false;
  size_t in_pos = 0;
  size_t produced = 0;
  bool ok = false;
  while (true) {
    // Both variables work in two directions: they go in as the available space and input, and come
    // back as the bytes written and consumed. They are therefore set anew on each pass.
    size_t dst = size - produced;
    size_t src = in.size() - in_pos;
    const size_t rc = LZ4F_decompress(ctx, out + produced, &dst, in.data() + in_pos, &src, nullptr);
    if (LZ4F_isError(rc)) break;
    produced += dst;
    in_pos += src;
    // Zero means the frame is completely decoded. One frame has to account for all input and
    // output, so trailing bytes or a second frame make the result false.
    if (rc == 0) {
      ok = in_pos == in.size() && produced == size;
      break;
    }
    if (src == 0 && dst == 0) break;  // no progress: truncated or more output than declared
  }
  LZ4F_freeDecompressionContext(ctx);
  return ok;
}

}  // namespace

std::string_view codec_name(Codec codec) {
  switch (codec) {
    case Codec::Uncompressed: return "UNCOMPRESSED";
    case Codec::Snappy: return "SNAPPY";
    case Codec::Gzip: return "GZIP";
    case Codec::Lzo: return "LZO";
    case Codec::Brotli: return "BROTLI";
    case Codec::Lz4: return "LZ4";
    case Codec::Zstd: return "ZSTD";
    case Codec::Lz4Raw: return "LZ4_RAW";
  }
  return "unknown";
}

// `out` must have room for `size` bytes. After an error its content is unspecified, since a
// decoder may have written part of the output before failing.
Status decompress(Codec codec, std::string_view in, uint8_t* out, size_t size) {
  switch (codec) {
    case Codec::Uncompressed:
      if (in.size() != size) return size_mismatch(codec);
      // The guard avoids passing a null pointer to memcpy for an empty page, which is undefined
      // even for a length of 0.
      if (size > 0) std::memcpy(out, in.data(), size);
      return Status::success();
    case Codec::Snappy: {
      size_t n = 0;
      if (!snappy::GetUncompressedLength(in.data(), in.size(), &n)) return make_error("SNAPPY page is corrupt");
      // RawUncompress takes no output capacity and writes as many bytes as the stream's own header
      // announces. Comparing that length with `size` first is what keeps it inside the buffer.
      if (n != size) return size_mismatch(codec);
      if (!snappy::RawUncompress(in.data(), in.size(), reinterpret_cast<char*>(out))) {
        return make_error("SNAPPY page is corrupt");
      }
      return Status::success();
    }
    case Codec::Gzip:
      return gzip_decompress(in, out, size);
    case Codec::Zstd: {
      // Frames may be several; ZSTD_decompress handles concatenated frames and never writes past `size`.
      const size_t n = ZSTD_decompress(out, size, in.data(), in.size());
      if (ZSTD_isError(n)) return make_error(fmt::format("ZSTD page is corrupt or larger than declared ({})", ZSTD_getErrorName(n)));
      if (n != size) return size_mismatch(codec);
      return Status::success();
    }
    case Codec::Lz4Raw: {
      // LZ4 takes its lengths as int, so larger values have to be refused before the casts.
      if (size > static_cast<size_t>(INT32_MAX) || in.size() > static_cast<size_t>(INT32_MAX)) return size_mismatch(codec);
      const int n = LZ4_decompress_safe(in.data(), reinterpret_cast<char*>(out), static_cast<int>(in.size()),
                                        static_cast<int>(size));
      if (n < 0) return make_error("LZ4_RAW page is corrupt");
      if (static_cast<size_t>(n) != size) return size_mismatch(codec);
      return Status::success();
    }
    case Codec::Lz4: {
      // Older writers used the Hadoop framing, the LZ4 frame format, or a bare block: try each.
      if (lz4_hadoop(in, out, size)) return Status::success();
      // Each attempt starts again at the beginning of `out`, overwriting what a failed one left
      // there. The bare block comes last because it carries no header or length to recognise it
      // by.
      if (lz4_frame(in, out, size)) return Status::success();
      if (size <= static_cast<size_t>(INT32_MAX) && in.size() <= static_cast<size_t>(INT32_MAX)) {
        const int n = LZ4_decompress_safe(in.data(), reinterpret_cast<char*>(out), static_cast<int>(in.size()),
                                          static_cast<int>(size));
        if (n >= 0 && static_cast<size_t>(n) == size) return Status::success();
      }
      return make_error("LZ4 page is corrupt");
    }
    case Codec::Brotli: {
      // Passed in as the capacity of `out` and returned as the number of bytes produced.
      size_t n = size;
      const BrotliDecoderResult rc = BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()),
                                                             &n, out);
      if (rc != BROTLI_DECODER_RESULT_SUCCESS) return make_error("BROTLI page is corrupt or larger than declared");
      if (n != size) return size_mismatch(codec);
      return Status::success();
    }
    // LZO is known by name only and leaves the switch for the unsupported-codec error.
    case Codec::Lzo:
      break;
  }
  return make_error(fmt::format("unsupported compression codec {}", codec_name(codec)));
}

// Existing content of `out` is kept and the result starts at `base`. Only on success is the string
// trimmed to the exact end of the compressed bytes.
Status compress(Codec codec, std::string_view in, std::string& out) {
  const size_t base = out.size();
  switch (codec) {
    case Codec::Uncompressed:
      out.append(in);
      return Status::success();
    case Codec::Snappy: {
      // RawCompress gets no capacity argument, so the worst-case space must exist before the call.
      out.resize(base + snappy::MaxCompressedLength(in.size()));
      size_t n = 0;
      snappy::RawCompress(in.data(), in.size(), out.data() + base, &n);
      out.resize(base + n);
      return Status::success();
    }
    case Codec::Zstd: {
      const size_t bound = ZSTD_compressBound(in.size());
      out.resize(base + bound);
      const size_t n = ZSTD_compress(out.data() + base, bound, in.data(), in.size(), ZSTD_CLEVEL_DEFAULT);
      if (ZSTD_isError(n)) return make_error(fmt::format("ZSTD compression failed: {}", ZSTD_getErrorName(n)));
      out.resize(base + n);
      return Status::success();
    }
    case Codec::Lz4Raw: {
      // Has to precede the casts to int, and LZ4_compressBound has no usable bound for larger
      // input.
      if (in.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) return make_error("page too large for LZ4");
      const int bound = LZ4_compressBound(static_cast<int>(in.size()));
      out.resize(base + static_cast<size_t>(bound));
      const int n = LZ4_compress_default(in.data(), out.data() + base, static_cast<int>(in.size()), bound);
      if (n <= 0 && !in.empty()) return make_error("LZ4 compression failed");
      out.resize(base + static_cast<size_t>(n));
      return Status::success();
    }
    case Codec::Gzip: {
      z_stream z{};
      // 15 + 16 asks for the largest window with a gzip header and trailer, a form that the
      // detection in gzip_decompress accepts.
      if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return make_error("GZIP compressor could not start");
      }
      const size_t bound = deflateBound(&z, static_cast<uLong>(in.size())) + 32;
      out.resize(base + bound);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = static_cast<uInt>(in.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data() + base);
      z.avail_out = static_cast<uInt>(bound);
      // The output space covers the worst case, so a single call with Z_FINISH can complete the
      // stream. Any result other than Z_STREAM_END counts as failure.
      const int rc = deflate(&z, Z_FINISH);
      const size_t n = bound - z.avail_out;
      deflateEnd(&z);
      if (rc != Z_STREAM_END) return make_error("GZIP compression failed");
      out.resize(base + n);
      return Status::success();
    }
    // Brotli and the older LZ4 framings can be read by decompress but not written; for LZ4 output
    // the codec to use is Lz4Raw.
    case Codec::Brotli:
    case Codec::Lz4:
    case Codec::Lzo:
      break;
  }
  return make_error(fmt::format("compression codec {} is not offered by the writer", codec_name(codec)));
}

}  // namespace gw::parquet
