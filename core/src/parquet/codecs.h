// Page compression codecs. Decompression writes into a buffer of exactly the size the page header
// declares and fails when the data would inflate past it or fall short, so a page never takes more
// memory than its header claimed (and the reader bounds that claim before calling).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "parquet/metadata.h"
#include "base/result.h"

namespace gw::parquet {

// Inflates `in` into `out[0, size)`; `size` is the declared uncompressed size.
Status decompress(Codec codec, std::string_view in, uint8_t* out, size_t size);

// Appends the compressed form of `in` to `out` (codecs the writer offers: uncompressed, snappy, gzip,
// zstd and LZ4 raw, each at its default level).
Status compress(Codec codec, std::string_view in, std::string& out);

std::string_view codec_name(Codec codec);

}  // namespace gw::parquet
