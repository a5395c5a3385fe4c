// A minimal compound-document writer for tests (version 3, one FAT sector, streams under 4096 bytes in
// the mini stream) and little-endian byte helpers. Standard library only, so system tests can use it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gw::xlstest {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
inline void add16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void add32(Bytes& b, uint32_t v) {
  add16(b, v & 0xFFFF);
  add16(b, v >> 16);
}
inline void add_f64(Bytes& b, double v) {
  uint8_t raw[8];
  std::memcpy(raw, &v, 8);
  b.insert(b.end(), raw, raw + 8);
}
inline void add_bytes(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// A compound document holding `streams` at the root. FAT in sector 0, directory in sector 1, then the
// mini FAT and mini stream (when a stream is small), then the big streams, each in consecutive sectors.
struct CfbImage {
  Bytes bytes;
  static constexpr size_t kFatOffset = 512;  // FAT entry i at kFatOffset + 4 * i
  std::vector<uint32_t> stream_start;        // first sector (or mini sector) per stream
};

inline CfbImage build_cfb(const std::vector<std::pair<std::string, Bytes>>& streams) {
  constexpr uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF;
  CfbImage img;
  std::vector<uint32_t> fat(128, kFree);
  std::vector<Bytes> sectors(2, Bytes(512, 0));  // FAT, directory
  fat[0] = 0xFFFFFFFD;
  fat[1] = kEnd;
  auto add_chain = [&](const Bytes& data) {
    const uint32_t first = static_cast<uint32_t>(sectors.size());
    const size_t n = (data.size() + 511) / 512;
    for (size_t i = 0; i < n; ++i) {
      Bytes s(512, 0);
      std::memcpy(s.data(), data.data() + i * 512, std::min<size_t>(512, data.size() - i * 512));
      sectors.push_back(std::move(s));
      fat[sectors.size() - 1] = (i + 1 < n) ? static_cast<uint32_t>(sectors.size()) : kEnd;
    }
    return n ? first : kEnd;
  };
  // Mini stream.
  Bytes mini, minifat;
  for (const auto& [name, data] : streams) {
    if (data.size() >= 4096) {
      img.stream_start.push_back(0);
      continue;
    }
    const uint32_t first = static_cast<uint32_t>(mini.size() / 64);
    const size_t n = (data.size() + 63) / 64;
    for (size_t i = 0; i < n; ++i) {
      Bytes s(64, 0);
      std::memcpy(s.data(), data.data() + i * 64, std::min<size_t>(64, data.size() - i * 64));
      mini.insert(mini.end(), s.begin(), s.end());
      add32(minifat, (i + 1 < n) ? first + static_cast<uint32_t>(i) + 1 : kEnd);
    }
    img.stream_start.push_back(n ? first : kEnd);
  }
  uint32_t minifat_start = kEnd, mini_start = kEnd;
  if (!mini.empty()) {
    while (minifat.size() % 512) add32(minifat, kFree);
    minifat_start = add_chain(minifat);
    mini_start = add_chain(mini);
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    if (streams[i].second.size() >= 4096) img.stream_start[i] = add_chain(streams[i].second);
  }
  // Directory: root, then the streams chained through right siblings.
  Bytes& dir = sectors[1];
  auto entry = [&](size_t i, std::string_view name, uint8_t type, uint32_t start, uint32_t size, uint32_t child,
                   uint32_t right) {
    const size_t at = i * 128;
    for (size_t k = 0; k < name.size(); ++k) put16(dir, at + 2 * k, static_cast<uint8_t>(name[k]));
    put16(dir, at + 64, static_cast<uint32_t>(2 * (name.size() + 1)));
    dir[at + 66] = type;
    put32(dir, at + 68, kFree);
    put32(dir, at + 72, right);
    put32(dir, at + 76, child);
    put32(dir, at + 116, start);
    put32(dir, at + 120, size);
  };
  entry(0, "Root Entry", 5, mini_start, static_cast<uint32_t>(mini.size()), streams.empty() ? kFree : 1, kFree);
  for (size_t i = 0; i < streams.size(); ++i) {
    entry(i + 1, streams[i].first, 2, img.stream_start[i], static_cast<uint32_t>(streams[i].second.size()), kFree,
          i + 1 < streams.size() ? static_cast<uint32_t>(i + 2) : kFree);
  }
  for (size_t i = 0; i < 128; ++i) put32(sectors[0], 4 * i, fat[i]);
  // Header.
  Bytes h(512, 0);
  const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(h.data(), sig, 8);
  put16(h, 24, 0x3E);
  put16(h, 26, 3);
  put16(h, 28, 0xFFFE);
  put16(h, 30, 9);
  put16(h, 32, 6);
  put32(h, 44, 1);  // one FAT sector
  put32(h, 48, 1);  // directory
  put32(h, 56, 4096);
  put32(h, 60, minifat_start);
  put32(h, 64, mini.empty() ? 0 : 1);
  put32(h, 68, kEnd);
  for (size_t i = 0; i < 109; ++i) put32(h, 76 + 4 * i, i == 0 ? 0 : kFree);
  img.bytes = h;
  for (const auto& s : sectors) img.bytes.insert(img.bytes.end(), s.begin(), s.end());
  return img;
}

}  // namespace gw::xlstest
