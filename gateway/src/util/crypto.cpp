// OpenSSL-backed implementations of the helpers in crypto.h.
#include "util/crypto.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace gw::crypto {

// The result is 32 raw bytes that may include zeros, so the string is built with an explicit
// length.
std::string sha256_raw(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256_raw(data)); }

// The buffer fits the largest digest OpenSSL supports; HMAC reports the length used, 32 bytes for
// SHA-256.
std::string hmac_sha256_raw(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::optional<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  // On failure the caller gets nullopt, not the zero-filled buffer.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::nullopt;
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be unsigned: a negative char would shift to a negative index. 0xAF gives 10 and
  // 15, hence "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Writes no "=" padding, so 1, 2 or 3 input bytes become 2, 3 or 4 characters.
std::string base64url_encode(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  // One byte fills the first character and two bits of the second: 0xFF gives the values 63 and
  // 48, written "_w".
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
  }
  return out;
}

// Accepts only the URL alphabet without padding, so "=", "+", "/" and whitespace give nullopt.
// Empty text decodes to an empty string.
std::optional<std::string> base64url_decode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A single leftover character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // A byte is taken as soon as eight bits are there. For "_w" the accumulator reaches 4080 with
    // 12 bits; shifting out the spare four gives 255. Older bits drop off the top of the unsigned
    // accumulator harmlessly.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::optional<std::string> uuid_v4() {
  // Every request gets one: random bytes are drawn from the generator in batches per thread
  // (its locks cost more than the UUID itself); each byte is still used once.
  constexpr size_t kBatch = 16 * 64;
  thread_local unsigned char pool[kBatch];
  // Starting at the full size makes each thread's first call fill its pool. A failed fill leaves
  // it there, so the next call tries again.
  thread_local size_t used = kBatch;
  if (used == kBatch) {
    if (RAND_bytes(pool, static_cast<int>(kBatch)) != 1) return std::nullopt;
    used = 0;
  }
  unsigned char r[16];
  std::memcpy(r, pool + used, 16);
  // Wipes the bytes just taken, so the pool keeps no copy of an identifier already handed out.
  OPENSSL_cleanse(pool + used, 16);
  used += 16;
  // Sets the version to 4 and, on the next line, the two variant bits to 10: 0xFF in r[8] becomes
  // 0xBF.
  r[6] = static_cast<unsigned char>((r[6] & 0x0f) | 0x40);
  r[8] = static_cast<unsigned char>((r[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t o = 0;
  for (size_t i = 0; i < 16; ++i) {
    // Skipping a position leaves the prefilled dash at 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++o;  // the dashes
    out[o++] = kDigits[r[i] >> 4];
    out[o++] = kDigits[r[i] & 15];
  }
  return out;
}

// Inputs of different length are unequal at once; for equal lengths the time does not depend on
// where the bytes differ. Empty views return early, as their data pointers may be null.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace gw::crypto
