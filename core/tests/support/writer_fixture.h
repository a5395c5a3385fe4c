// Test helpers for the output writers: a frame from named columns (the test fails when they do not
// make one) and a byte sink that records every write and can be told to fail one of them.
// Header-only: every module's test binary links the support sources, and only writer tests use this.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "formats/writers/writer.h"
#include "frame/dataframe.h"

namespace gw::test {

inline DataFrame frame_of(std::vector<std::string> names, std::vector<ColumnPtr> cols) {
  auto f = DataFrame::make(std::move(names), std::move(cols));
  EXPECT_TRUE(f.ok()) << f.error().message();
  return std::move(f).value();
}

// Records every write in `writes`; the bytes of the successful ones are appended to `data`. The write
// numbered `fail_at` (1-based; 0: none) fails with `error`.
class RecordingSink final : public ByteSink {
 public:
  explicit RecordingSink(size_t fail_at = 0, std::string error = "write failed")
      : fail_at_(fail_at), error_(std::move(error)) {}
  Status write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    if (writes.size() == fail_at_) return make_error(error_);
    data.append(bytes);
    return Status::success();
  }
  std::string data;
  std::vector<std::string> writes;

 private:
  size_t fail_at_;
  std::string error_;
};

// Exit status of python3 reading `doc` (written to a temporary file) as UTF-8 with errors refused, and
// parsing it as JSON when `as_json`: 0 when a strict reader we did not write accepts the document.
inline int python_reads_strictly(std::string_view doc, bool as_json) {
  char path[] = "/tmp/gw_writer_XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
  ::close(fd);
  const std::string read = as_json ? "json.load(f)" : "f.read()";
  const std::string cmd =
      "python3 -c 'import json,sys; f = open(sys.argv[1], encoding=\"utf-8\", errors=\"strict\"); " + read + "' " +
      path;
  const int rc = std::system(cmd.c_str());
  std::remove(path);
  return rc;
}

}  // namespace gw::test
