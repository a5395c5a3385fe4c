// Unpacking of uploads sent as gzip or as a ZIP holding one file, bounded by the bytes really
// inflated (app.max_uncompressed_size_mb) and by the number of archive entries
// (app.max_zip_entries). decompress_input works on the saved upload in place, streaming through a
// temporary file beside it; decompress_bytes works in memory for small uploads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/io/byte_stream.h"
#include "base/result.h"
#include "base/zip/random_access_input.h"
#include "base/zip/zip_archive.h"
#include "intake/limits.h"

namespace gw::intake {

// Writes all n bytes to fd, retrying short and interrupted writes; the error names errno.
Status write_all(int fd, const char* p, size_t n);

// The directory of an uploaded archive, read without the reader's entry-count limit (the callers
// apply app.max_zip_entries with their own texts); "zip: not a valid zip file" when it is none.
Result<std::shared_ptr<const zip::ZipArchive>> open_upload_archive(std::shared_ptr<const zip::RandomAccessInput> src);

struct InflateResult {
  uint64_t produced = 0;
  bool over_limit = false;  // more than `limit` bytes came out (the sink got limit + 1 at most)
};
// Inflates entry `index` into the sink, stopping after limit + 1 bytes. Errors: "zip: unsupported
// compression algorithm", "zip: checksum error", "zip: not a valid zip file", "unexpected EOF",
// "flate: corrupt input".
Result<InflateResult> inflate_entry(const std::shared_ptr<const zip::ZipArchive>& archive, size_t index, uint64_t limit,
                                    ByteSink& sink);

struct DecompressError {
  std::string msg;
  bool too_large = false;  // the unpacked content exceeds the size limit (413)
  bool not_stored = false;  // our disk refused the unpacked content (500 "save error")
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
// settings.max_zip_entries and settings.max_uncompressed_mb.
DecompressLimits decompress_limits(const IntakeSettings& settings);

DecompressOutcome decompress_input(const DecompressLimits& limits, const std::string& path,
                                   std::string_view compression, std::string_view file_name);

struct BytesOutcome {
  std::string bytes;
  std::string format;
  std::optional<DecompressError> error;
  bool ok() const { return !error.has_value(); }
};
BytesOutcome decompress_bytes(const DecompressLimits& limits, std::string data, std::string_view compression,
                              std::string_view file_name);

// Streaming gunzip of several concatenated members into a sink, at most limit + 1 bytes.
struct GunzipResult {
  uint64_t produced = 0;
  std::optional<DecompressError> error;
};
GunzipResult gunzip_limited(ByteSource& in, ByteSink& out, uint64_t limit);

// The single file of a ZIP archive: its name and (through the sink) its content.
struct UnzipResult {
  bool empty = false;  // the archive holds no file
  std::string name;
  uint64_t produced = 0;
  std::optional<DecompressError> error;
};
UnzipResult unzip_single(std::shared_ptr<const zip::RandomAccessInput> src, ByteSink& out,
                         const DecompressLimits& limits);

}  // namespace gw::intake
