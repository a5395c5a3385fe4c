// ISA-L, zlib and zstd streaming decoders behind Decompressor.
#include "base/zip/decompressor.h"

#include <libdeflate.h>
#include <zlib.h>
#include <zstd.h>

#include <climits>
#include <string>

#ifdef GW_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace gw::zip {
namespace {

// ISA-L and zlib count in 32-bit units; feed them at most this much per call.
constexpr size_t kMaxStep = 1u << 30;

#ifdef GW_HAVE_ISAL
// Raw deflate through ISA-L. The library sums the CRC while it writes output, so tracks_crc()
// answers true and EntryReader::read skips its own pass over the bytes.
class IsalInflate final : public Decompressor {
 public:
  IsalInflate() : st_(std::make_unique<inflate_state>()) {
    isal_inflate_init(st_.get());
    st_->crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, CRC-32 of the output kept in st_->crc
  }
  Result<bool> run(const uint8_t*& in, size_t& in_len, uint8_t*& out, size_t& out_len) override {
    if (st_->block_state == ISAL_BLOCK_FINISH) return true;
    const uint32_t in_step = static_cast<uint32_t>(std::min(in_len, kMaxStep));
    const uint32_t out_step = static_cast<uint32_t>(std::min(out_len, kMaxStep));
    st_->next_in = const_cast<uint8_t*>(in);
    st_->avail_in = in_step;
    st_->next_out = out;
    st_->avail_out = out_step;
    int rc = isal_inflate(st_.get());
    // The avail fields now hold what was left over, so the differences are the bytes consumed and
    // written. With in_step 100 and avail_in 30 left, 70 were used. The caller's cursors move
    // before rc is examined, so they are right on errors too.
    const size_t used = in_step - st_->avail_in;
    const size_t produced = out_step - st_->avail_out;
    in += used;
    in_len -= used;
    out += produced;
    out_len -= produced;
    if (rc != ISAL_DECOMP_OK) {
      return make_error("corrupt deflate data (code " + std::to_string(rc) + ")");
    }
    return st_->block_state == ISAL_BLOCK_FINISH;
  }
  bool tracks_crc() const override { return true; }
  uint32_t crc() const override { return st_->crc; }

 private:
  std::unique_ptr<inflate_state> st_;
};
#endif

class ZlibInflate final : public Decompressor {
 public:
  // Negative window bits select raw deflate, without zlib header or trailer, which is how ZIP
  // stores it. A constructor cannot answer an error, so the outcome is kept in ok_: run() reports
  // it, and the destructor calls inflateEnd only on a state that was set up.
  ZlibInflate() { ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
  ~ZlibInflate() override {
    if (ok_) inflateEnd(&z_);
  }
  Result<bool> run(const uint8_t*& in, size_t& in_len, uint8_t*& out, size_t& out_len) override {
    if (!ok_) return make_error("cannot initialise zlib");
    if (done_) return true;
    const uInt in_step = static_cast<uInt>(std::min(in_len, kMaxStep));
    const uInt out_step = static_cast<uInt>(std::min(out_len, kMaxStep));
    z_.next_in = const_cast<Bytef*>(in);
    z_.avail_in = in_step;
    z_.next_out = out;
    z_.avail_out = out_step;
    int rc = inflate(&z_, Z_NO_FLUSH);
    const size_t used = in_step - z_.avail_in;
    const size_t produced = out_step - z_.avail_out;
    in += used;
    in_len -= used;
    out += produced;
    out_len -= produced;
    if (rc == Z_STREAM_END) {
      done_ = true;
      return true;
    }
    if (rc == Z_BUF_ERROR && (used > 0 || produced > 0)) return false;
    // Z_BUF_ERROR only means that this call could not progress with the buffers it had, so it is
    // no corruption and answers false like Z_OK. The caller finds a real stall by comparing its
    // counts.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return make_error(std::string("corrupt deflate data (") + (z_.msg ? z_.msg : "zlib error") + ")");
    }
    return false;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool done_ = false;
};

class ZstdDecompress final : public Decompressor {
 public:
  // Creation may yield null, which run() turns into an error; ZSTD_freeDCtx accepts null, so the
  // destructor needs no check.
  ZstdDecompress() : d_(ZSTD_createDCtx()) {}
  ~ZstdDecompress() override { ZSTD_freeDCtx(d_); }
  Result<bool> run(const uint8_t*& in, size_t& in_len, uint8_t*& out, size_t& out_len) override {
    if (d_ == nullptr) return make_error("cannot initialise zstd");
    // Both positions start at 0, so after the call pos is the number of bytes consumed or written.
    // zstd counts in size_t, hence no kMaxStep cap here.
    ZSTD_inBuffer ib{in, in_len, 0};
    ZSTD_outBuffer ob{out, out_len, 0};
    size_t rc = ZSTD_decompressStream(d_, &ob, &ib);
    in += ib.pos;
    in_len -= ib.pos;
    out += ob.pos;
    out_len -= ob.pos;
    if (ZSTD_isError(rc)) return make_error(std::string("corrupt zstd data (") + ZSTD_getErrorName(rc) + ")");
    // 0: a frame ended and all it holds is flushed. More input may start another frame, so this
    // decoder does not latch; the caller ends the entry when its compressed bytes are used up.
    return rc == 0;
  }

 private:
  ZSTD_DCtx* d_;
};

}  // namespace

bool have_isal() {
#ifdef GW_HAVE_ISAL
  return true;
#else
  return false;
#endif
}

// With ISA-L built in, Auto and Isal both select it. Without it every request gets zlib, even an
// explicit Isal, and no error tells the caller; have_isal() does.
std::unique_ptr<Decompressor> make_deflate_decompressor(DeflateBackend backend) {
#ifdef GW_HAVE_ISAL
  if (backend != DeflateBackend::Zlib) return std::make_unique<IsalInflate>();
#else
  (void)backend;
#endif
  return std::make_unique<ZlibInflate>();
}

std::unique_ptr<Decompressor> make_zstd_decompressor() { return std::make_unique<ZstdDecompress>(); }

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len) {
  return libdeflate_crc32(crc, data, len);
}

}  // namespace gw::zip
