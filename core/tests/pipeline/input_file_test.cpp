// The run's input file read whole: the same bytes whatever the thread count (ranges read side by side),
// files whose size fstat does not tell, and the system's error for a missing file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "pipeline/input_file.h"

namespace gw {
namespace {

TEST(InputFile, SameBytesOnAnyThreadCountAndOddSizes) {
  char dir[] = "/tmp/gw_input_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/in.bin";
  // Around the 16 MiB range size: one range, several ranges, a last range shorter than the others.
  for (size_t size : {size_t{0}, size_t{1}, size_t{16u << 20}, size_t{(48u << 20) + 12345}}) {
    std::string data(size, '\0');
    uint64_t x = 88172645463325252ull ^ size;
    for (char& c : data) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    std::ofstream(path, std::ios::binary) << data;
    for (size_t threads : {size_t{1}, size_t{3}, size_t{8}}) {
      int err = 0;
      const SharedBytes got = read_input_file(path, err, threads);
      ASSERT_NE(got, nullptr) << err;
      ASSERT_EQ(got->size(), size) << threads << " threads";
      EXPECT_TRUE(size == 0 || std::memcmp(got->data(), data.data(), size) == 0) << size << " bytes, " << threads << " threads";
    }
  }
  std::remove(path.c_str());
  ::rmdir(dir);
}

TEST(InputFile, FilesOfUnknownSizeAndMissingFiles) {
  // A file the kernel writes as it is read: fstat says 0 bytes, yet it has text.
  int err = 0;
  const SharedBytes status = read_input_file("/proc/self/status", err, 4);
  ASSERT_NE(status, nullptr);
  const std::string text(status->begin(), status->end());
  EXPECT_EQ(text.rfind("Name:", 0), 0u) << text.substr(0, 40);
  EXPECT_EQ(text.back(), '\n');

  err = 0;
  EXPECT_EQ(read_input_file("/nonexistent/gw/input.xlsx", err, 4), nullptr);
  EXPECT_EQ(err, ENOENT);
}

}  // namespace
}  // namespace gw
