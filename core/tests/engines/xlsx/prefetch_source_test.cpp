// Reading ahead on a thread: the reader gets the inner source's bytes in order whatever the chunk
// size and read sizes, then the end; a failure of the inner source comes after the bytes before it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engines/xlsx/prefetch_source.h"

namespace gw::xlsx {
namespace {

// Serves `data` in pieces of `step` bytes, then fails when `fail` is set.
class FlakySource final : public ByteSource {
 public:
  FlakySource(std::string data, size_t step, bool fail) : data_(std::move(data)), step_(step), fail_(fail) {}
  Result<size_t> read(char* dst, size_t cap) override {
    if (pos_ == data_.size()) {
      if (fail_) return make_error("inflate: invalid distance");
      return size_t{0};
    }
    const size_t n = std::min({cap, step_, data_.size() - pos_});
    data_.copy(dst, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
  bool fail_;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

TEST(PrefetchSource, SameBytesThenEndOrTheFailure) {
  struct Case {
    size_t size, inner_step, chunk, depth, read_cap;
  };
  const Case cases[] = {{0, 7, 16, 2, 5},        {1, 1, 16, 2, 5},          {100000, 333, 1000, 3, 4096},
                        {100000, 4096, 1000, 2, 7}, {65536, 100000, 64, 4, 64}, {99999, 17, 100000, 2, 100000}};
  for (const Case& c : cases) {
    for (bool fail : {false, true}) {
      const std::string data = pattern(c.size);
      PrefetchSource src(std::make_unique<FlakySource>(data, c.inner_step, fail), c.chunk, c.depth);
      std::string got;
      std::string buf(c.read_cap, '\0');
      Status end;
      for (;;) {
        Result<size_t> n = src.read(buf.data(), buf.size());
        if (!n.ok()) {
          end = n.error();
          break;
        }
        if (*n == 0) break;
        got.append(buf.data(), *n);
      }
      ASSERT_EQ(got, data) << c.size << " bytes, chunk " << c.chunk << ", fail " << fail;
      if (fail) {
        ASSERT_FALSE(end.ok());
        EXPECT_EQ(end.error().message(), "inflate: invalid distance");
      } else {
        EXPECT_TRUE(end.ok());
        Result<size_t> again = src.read(buf.data(), buf.size());
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, 0u) << "the end stays the end";
      }
    }
  }
}

TEST(PrefetchSource, DroppedBeforeTheEndStopsItsThread) {
  // The thread is blocked on a full ring when the source goes away; the destructor must not hang.
  for (int k = 0; k < 20; ++k) {
    PrefetchSource src(std::make_unique<FlakySource>(pattern(1 << 20), 4096, false), 1024, 2);
    char b[10];
    ASSERT_TRUE(src.read(b, sizeof b).ok());
  }
}

}  // namespace
}  // namespace gw::xlsx
