// Vt1cWriter: the "1c_VT" writer, the system's default output. Streams one sheet as a 1C value-table
// text document (vt_format.h): the head goes to the sink first, then the records are formatted into a
// chunk buffer that is handed on whenever it reaches the configured size (`/write/chunk_size_mb`, 1 to
// 8 MiB, default 2), so memory stays bounded whatever the frame's size. Stateless and shareable.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "formats/writers/writer.h"

namespace gw {

class Vt1cWriter final : public FormatWriter {
 public:
  static constexpr std::string_view kName = "1c_VT";

  std::string_view name() const override { return kName; }
  Status write(const DataFrame& frame, ByteSink& sink, const WriteContext& context) const override;
};

// The chunk size in MiB from `/write/chunk_size_mb`: 0 gives 1, above 8 gives 8, and anything that is
// not a non-negative JSON integer gives 2.
uint64_t vt_chunk_size_mb(const WriteOptions& options);

// Registry maker.
std::unique_ptr<FormatWriter> make_vt_writer();

}  // namespace gw
