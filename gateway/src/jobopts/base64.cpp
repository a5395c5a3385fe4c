// Standard Base64.
#include "jobopts/base64.h"

#include <array>

namespace gw::jobopts {

namespace {
// Converts bytes to Base64 text and back, both directions resting on this one alphabet. The
// encoder indexes it directly, while the decoder uses a reverse table built from it on first use.
// Both work in groups of three bytes and four characters through a 24-bit integer.
constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::array<int, 256> decode_table() {
  std::array<int, 256> t{};
  // -1 marks an illegal character, as 0 is the value of 'A'; '=' stays at -1 too.
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
}  // namespace

std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for short input.
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts stop a negative char from spreading its sign bits: "Man" gives 0x4D616E,
    // then 19, 22, 5, 46, "TWFu".
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    // One byte left, "M", gives 0x4D0000 and "TQ==".
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view in, std::string* why) {
  static const std::array<int, 256> table = decode_table();
  auto fail = [&](size_t at) -> std::optional<std::string> {
    if (why) *why = "illegal base64 data at input byte " + std::to_string(at);
    return std::nullopt;
  };
  // Line breaks are ignored, as the usual decoders do.
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // Six characters report offset 4, the start of the incomplete group.
  if (clean.size() % 4 != 0) return fail(clean.size() / 4 * 4);
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(clean[i + k]);
      // '=' passes only as the third or fourth character of the last group; elsewhere the table
      // lookup refuses it.
      if (c == '=' && i + 4 == clean.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Data after padding is refused: "TQ=A" fails at offset 3.
      if (pad > 0) return fail(i + k);
      v[k] = table[c];
      if (v[k] < 0) return fail(i + k);
    }
    if (pad == 2 && clean[i + 2] != '=') return fail(i + 2);
    uint32_t x = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>(x >> 16);
    // Each '=' drops one byte: "TQ==" yields one, "TWE=" two.
    if (pad < 2) out += static_cast<char>((x >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(x & 0xFF);
  }
  return out;
}

}  // namespace gw::jobopts
