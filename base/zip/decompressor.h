// Decompressor: one streaming decoder of entry data (raw deflate or zstd). Raw deflate uses ISA-L
// when the build has it (2-3x faster than zlib on sheet XML in bench/xlsx, with the CRC computed in
// the same pass) and zlib otherwise; zstd uses libzstd's streaming API with its default window cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/result.h"

namespace gw::zip {

class Decompressor {
 public:
  virtual ~Decompressor() = default;
  // Decodes from [in, in + in_len) into [out, out + out_len), advancing all four. Answers true once
  // the compressed stream has ended. Corrupt data is an error.
  virtual Result<bool> run(const uint8_t*& in, size_t& in_len, uint8_t*& out, size_t& out_len) = 0;
  // CRC-32 of everything produced so far when the decoder computes it itself (ISA-L does).
  virtual bool tracks_crc() const { return false; }
  virtual uint32_t crc() const { return 0; }
};

enum class DeflateBackend { Auto, Isal, Zlib };

std::unique_ptr<Decompressor> make_deflate_decompressor(DeflateBackend backend = DeflateBackend::Auto);
std::unique_ptr<Decompressor> make_zstd_decompressor();
// True when this build links ISA-L.
bool have_isal();

// CRC-32 (the ZIP/gzip polynomial) continued from `crc` over `len` bytes.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len);

}  // namespace gw::zip
