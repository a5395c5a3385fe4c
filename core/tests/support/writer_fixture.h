// Test helpers for the output writers: a frame from named columns (the test fails when they do not
// make one) and a byte sink that records every write and can be told to fail one of them.
// Header-only: every module's test binary links the support sources, and only writer tests use this.
#pragma once

#include <cstddef>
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
    return Status::OK();
  }
  std::string data;
  std::vector<std::string> writes;

 private:
  size_t fail_at_;
  std::string error_;
};

}  // namespace gw::test
