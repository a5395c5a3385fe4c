// result.zip: the archive every successful conversion is answered with. ZipStreamWriter writes a
// ZIP (PKWARE APPNOTE) as a stream: Deflate entries, each followed by a data descriptor, ZIP64
// records where sizes or offsets need them. PackResult puts the run report first as
// metadata.json, then every finished regular file below the output folder (depth first, names in
// byte order), never following links and never taking a file a writer is still staging.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace gw::api {

class ZipStreamWriter {
 public:
  struct EntryInfo {
    std::string name;      // "/"-separated
    bool has_mtime = false;
    std::time_t mtime = 0;
    bool has_mode = false;
    uint32_t mode = 0;     // st_mode of the file (type and permission bits)
  };

  static Result<std::unique_ptr<ZipStreamWriter>> create(const std::string& path);
  ~ZipStreamWriter();

  Status begin(const EntryInfo& info);
  Status write(const char* data, size_t n);
  Status end();
  // Writes the central directory and closes the file.
  Status finish();

 private:
  explicit ZipStreamWriter(int fd);
  Status put(const char* p, size_t n);
  Status flushBuf();
  Status deflateChunk(const char* p, size_t n, int flush);

  struct Done {
    EntryInfo info;
    uint16_t flags = 0;
    uint16_t dos_time = 0, dos_date = 0;
    uint32_t crc = 0;
    uint64_t csize = 0, usize = 0, offset = 0;
  };
  int fd_;
  std::vector<char> buf_;
  uint64_t written_ = 0;
  std::vector<Done> done_;
  bool open_entry_ = false;
  Done cur_;
  struct Z;
  std::unique_ptr<Z> z_;
  std::vector<char> zout_;
};

Status PackResult(const std::string& out_dir, const std::string& report, const std::string& archive_path);
Status EnsureResultZip(const std::string& out_dir, const std::string& report, const std::string& archive_path);
Status copyFileLocal(const std::string& from, const std::string& to);

}  // namespace gw::api
