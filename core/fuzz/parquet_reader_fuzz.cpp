// Fuzz target: the Parquet reader over arbitrary bytes (footer, schema, page headers, levels, every
// encoding and codec). Any input must give a frame or an error, never a crash, a hang or memory
// beyond the limits given here.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engines/parquet/parquet_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gw::parquet::ParquetReadOptions o;
  o.parallel = false;
  o.limits.max_page_bytes = 16u << 20;
  o.limits.max_decoded_bytes = 128u << 20;
  auto frame = gw::parquet::read_parquet(std::string_view(reinterpret_cast<const char*>(data), size), o);
  if (frame.ok()) {
    // Every column has the frame's height.
    for (const auto& c : frame->columns()) {
      if (c->size() != frame->num_rows()) __builtin_trap();
    }
  }
  return 0;
}
