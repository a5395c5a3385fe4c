// Unpacking of uploads sent as gzip or as a ZIP holding one file, bounded by the bytes really
// inflated (app.max_uncompressed_size_mb) and by the number of archive entries
// (app.max_zip_entries). DecompressInput works on the saved upload in place, streaming through a
// temporary file beside it; DecompressBytes works in memory for small uploads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/zip_reader.h"

namespace gw::api {

struct DecompressError {
  std::string msg;
  bool too_large = false;  // the unpacked content exceeds the size limit (413)
};

struct DecompressOutcome {
  std::string format;  // the input format the unpacked name implies, possibly empty
  std::optional<DecompressError> error;
  bool ok() const { return !error.has_value(); }
};

struct DecompressLimits {
  int64_t max_entries;
  uint64_t max_bytes;
};
DecompressLimits decompressLimits();
int64_t maxUncompressedLimitMB();

DecompressOutcome DecompressInput(const std::string& path, std::string_view compression, std::string_view file_name);

struct BytesOutcome {
  std::string bytes;
  std::string format;
  std::optional<DecompressError> error;
  bool ok() const { return !error.has_value(); }
};
BytesOutcome DecompressBytes(std::string data, std::string_view compression, std::string_view file_name);

// Streaming gunzip of several concatenated members into a sink, at most limit + 1 bytes.
struct GunzipResult {
  uint64_t produced = 0;
  std::optional<DecompressError> error;
};
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // 0 at the end.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};
GunzipResult gunzipLimited(ByteSource& in, ByteSink& out, uint64_t limit);

// The single file of a ZIP archive: its name and (through the sink) its content.
struct UnzipResult {
  bool empty = false;  // the archive holds no file
  std::string name;
  uint64_t produced = 0;
  std::optional<DecompressError> error;
};
UnzipResult unzipSingle(const RandomAccess& src, ByteSink& out, const DecompressLimits& limits);

}  // namespace gw::api
