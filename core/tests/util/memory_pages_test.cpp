// Populating pages ahead of use must never change what a buffer holds, whatever its alignment.
#include "util/memory_pages.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace gw {
namespace {

TEST(MemoryPages, PopulatingKeepsContentsAndNeighbours) {
  // One block holding three ranges at odd offsets: the populated middle one and its neighbours keep
  // every byte; a small range and an empty list are accepted.
  const size_t n = size_t{24} << 20;
  std::vector<uint8_t> block(n);
  for (size_t i = 0; i < n; ++i) block[i] = static_cast<uint8_t>(i * 131 + 7);
  const size_t a = 12345, b = (size_t{17} << 20) + 4321;
  const PageRange ranges[] = {{block.data() + a, b - a}, {block.data() + b, 1000}};
  populate_pages(ranges, 4);
  populate_pages(block.data(), n, 1);
  populate_pages(std::span<const PageRange>(), 4);
  size_t wrong = 0;
  for (size_t i = 0; i < n; ++i) wrong += block[i] != static_cast<uint8_t>(i * 131 + 7);
  EXPECT_EQ(wrong, 0u);
  // Fresh room from reserve() is usable after populating it.
  std::vector<uint8_t> fresh;
  fresh.reserve(n);
  populate_pages(fresh.data(), n, 3);
  fresh.resize(n, 0x5A);
  EXPECT_EQ(fresh[n / 2], 0x5A);
  EXPECT_EQ(fresh[n - 1], 0x5A);
}

}  // namespace
}  // namespace gw
