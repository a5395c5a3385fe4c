// ParquetWriter: the "parquet" writer. One sheet becomes one Parquet file with the frame's own
// column types (nested List and Struct columns included), every column optional, in row groups of
// 262144 rows; each column chunk is dictionary-encoded where that makes it smaller and PLAIN
// otherwise, with minimum, maximum and null count in every page and chunk. The codec comes from the
// write option `parquet_compression` ("snappy" by default; "gzip", "zstd", "lz4" for LZ4 raw; any other
// text uncompressed). Column chunks of a row group are encoded in parallel. Stateless and shareable.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "parquet/metadata.h"
#include "formats/writers/writer.h"

namespace gw {

class ParquetWriter final : public FormatWriter {
 public:
  static constexpr std::string_view kName = "parquet";

  std::string_view name() const override { return kName; }
  Status write(const DataFrame& frame, ByteSink& sink, const WriteContext& context) const override;
};

std::unique_ptr<FormatWriter> make_parquet_writer();

struct ParquetWriteOptions {
  parquet::Codec codec = parquet::Codec::Snappy;
  size_t row_group_rows = 512 * 512;
  size_t page_bytes = size_t{1} << 20;  // aim for the uncompressed values of one data page
  bool parallel = true;
};

// The codec the option text names (exact spelling; anything else is uncompressed).
parquet::Codec parquet_codec_for(const std::optional<std::string>& option);

Status write_parquet(const DataFrame& frame, ByteSink& sink, const ParquetWriteOptions& options = {});

}  // namespace gw
