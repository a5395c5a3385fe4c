// The input of a CSV load given back to the system as the chunked read is done with it: each range is
// dropped from memory (MADV_DONTNEED, so its pages read as zeros until written), and brought back by
// reading the file again when the read has to go over the input once more (a column turned into text,
// a record-by-record read after all). A checksum taken before a range is dropped must match the bytes
// read back, so a file changed in the meantime is an error rather than a different table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engines/csv/csv_reader.h"

namespace gw::csv {

class FileInputPages final : public InputPages {
 public:
  // `data` holds the whole content of the file at `path`, and nothing else reads it while the read
  // runs or after it (it is the run's own copy of the input).
  FileInputPages(const uint8_t* data, size_t size, std::string path);

  void release(const char* begin, const char* end) override;
  Status restore() override;

  size_t released_bytes() const;  // held back from memory right now

 private:
  struct Range {
    size_t offset;
    size_t size;
    uint64_t checksum;
  };
  uint8_t* data_;
  size_t size_;
  std::string path_;
  mutable std::mutex mutex_;
  std::vector<Range> released_;
  size_t released_bytes_ = 0;
};

}  // namespace gw::csv
