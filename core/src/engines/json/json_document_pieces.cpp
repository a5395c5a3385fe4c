#include "engines/json/json_document_pieces.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/run_context.h"

namespace gw::json {
namespace {

enum CharClass : uint8_t { kPlain, kQuote, kOpen, kClose, kComma };

constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> t{};
  t['"'] = kQuote;
  t['['] = kOpen;
  t['{'] = kOpen;
  t[']'] = kClose;
  t['}'] = kClose;
  t[','] = kComma;
  return t;
}();

size_t skip_space(std::string_view text, size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n' || text[pos] == '\r' || text[pos] == '\t')) ++pos;
  return pos;
}

// Bit masks of one 64-byte block: which bytes are backslashes, quotes, opening and closing brackets and
// commas.
struct BlockMasks {
  uint64_t backslash = 0;
  uint64_t quote = 0;
  uint64_t open = 0;
  uint64_t close = 0;
  uint64_t comma = 0;
};

BlockMasks block_masks(const char* p) {
  BlockMasks m;
#if defined(__SSE2__)
  const __m128i bs = _mm_set1_epi8('\\');
  const __m128i qu = _mm_set1_epi8('"');
  const __m128i ob = _mm_set1_epi8('[');
  const __m128i oc = _mm_set1_epi8('{');
  const __m128i cb = _mm_set1_epi8(']');
  const __m128i cc = _mm_set1_epi8('}');
  const __m128i co = _mm_set1_epi8(',');
  for (int k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    auto bits = [&](__m128i hit) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit))) << (16 * k);
    };
    m.backslash |= bits(_mm_cmpeq_epi8(x, bs));
    m.quote |= bits(_mm_cmpeq_epi8(x, qu));
    m.open |= bits(_mm_or_si128(_mm_cmpeq_epi8(x, ob), _mm_cmpeq_epi8(x, oc)));
    m.close |= bits(_mm_or_si128(_mm_cmpeq_epi8(x, cb), _mm_cmpeq_epi8(x, cc)));
    m.comma |= bits(_mm_cmpeq_epi8(x, co));
  }
#else
  for (int i = 0; i < 64; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    switch (p[i]) {
      case '\\': m.backslash |= bit; break;
      case '"': m.quote |= bit; break;
      case '[': case '{': m.open |= bit; break;
      case ']': case '}': m.close |= bit; break;
      case ',': m.comma |= bit; break;
      default: break;
    }
  }
#endif
  return m;
}

// Bit i set when an odd number of the bits 0..i of x are.
uint64_t prefix_xor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The pass that cuts: tracks whether it is inside a string and how deep in brackets (the document's
// array is depth 1), 64 bytes at a time where a block holds no backslash and no cut or end can fall in
// it, byte by byte elsewhere.
class Cutter {
 public:
  // `run_bytes` 0: nothing is cut, the commas between elements are only counted.
  Cutter(std::string_view data, size_t run_bytes) : data_(data), run_bytes_(run_bytes) {}

  enum class Step { Go, End, Fault };

  // From just after the array's opening bracket; the runs and the offset of the closing bracket.
  Step run(size_t from) {
    begin_ = from;
    size_t pos = from;
    const size_t n = data_.size();
    for (size_t blocks = 1; pos + 64 <= n; ++blocks) {
      if ((blocks & 0x3FFFF) == 0) check_cancelled();  // every 16 MiB
      const BlockMasks m = block_masks(data_.data() + pos);
      if (m.backslash != 0) {
        const Step s = bytes(pos, pos + 64, pos);
        if (s != Step::Go) return s;
        continue;
      }
      uint64_t inside = prefix_xor(m.quote);  // bytes from an opening quote up to its closing one
      if (in_string_) inside = ~inside;
      const uint64_t close = m.close & ~inside;
      const uint64_t closing = static_cast<uint64_t>(__builtin_popcountll(close));
      const bool quiet = run_bytes_ != 0 && pos + 64 - begin_ < run_bytes_ && depth_ > closing;
      if (quiet) {
        // No cut is due in this block and the array cannot close in it: only the depth moves.
        depth_ += static_cast<uint64_t>(__builtin_popcountll(m.open & ~inside));
        depth_ -= closing;
      } else {
        for (uint64_t hits = (m.open | m.close | m.comma) & ~inside; hits != 0; hits &= hits - 1) {
          const size_t at = pos + static_cast<size_t>(__builtin_ctzll(hits));
          const Step s = structural(at);
          if (s != Step::Go) return s;
        }
      }
      in_string_ = (inside >> 63) != 0;
      pos += 64;
    }
    const Step last = bytes(pos, n, pos);
    if (last == Step::Go && run_bytes_ == 0 && depth_ == 1 && !in_string_) return Step::End;  // a run's end
    return last == Step::End ? Step::End : Step::Fault;
  }

  std::vector<ElementRun>& runs() { return runs_; }
  size_t end() const { return end_; }
  size_t commas() const { return commas_; }

 private:
  Step structural(size_t at) {
    const char c = data_[at];
    if (c == '[' || c == '{') {
      ++depth_;
    } else if (c == ']' || c == '}') {
      if (--depth_ == 0) {
        if (c != ']') return Step::Fault;
        runs_.push_back({begin_, at});
        end_ = at;
        return Step::End;
      }
    } else if (depth_ == 1) {  // a comma between two of the array's elements
      if (run_bytes_ == 0) {
        ++commas_;
      } else if (at - begin_ >= run_bytes_) {
        runs_.push_back({begin_, at});
        begin_ = at + 1;
      }
    }
    return Step::Go;
  }

  // Byte by byte over [from, to); `next` is where the blocks go on (past `to` when an escape crosses it).
  Step bytes(size_t from, size_t to, size_t& next) {
    size_t p = from;
    for (; p < to; ++p) {
      const char c = data_[p];
      if (in_string_) {
        if (c == '\\') {
          ++p;
        } else if (c == '"') {
          in_string_ = false;
        }
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (kClasses[static_cast<unsigned char>(c)] != kPlain) {
        const Step s = structural(p);
        if (s != Step::Go) return s;
      }
    }
    next = p;
    return Step::Go;
  }

  std::string_view data_;
  size_t run_bytes_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t depth_ = 1;
  bool in_string_ = false;
  size_t commas_ = 0;
  std::vector<ElementRun> runs_;
};

}  // namespace

std::optional<DocumentRuns> cut_document(std::string_view data, size_t run_bytes) {
  size_t pos = skip_space(data, 0);
  if (pos == data.size() || data[pos] != '[') return std::nullopt;
  ++pos;
  const size_t first = skip_space(data, pos);
  if (first == data.size() || data[first] == ']') return std::nullopt;  // an empty array: nothing to cut

  Cutter cutter(data, std::max<size_t>(run_bytes, 1));
  if (cutter.run(pos) != Cutter::Step::End) return std::nullopt;
  if (skip_space(data, cutter.end() + 1) != data.size()) return std::nullopt;
  DocumentRuns out;
  out.runs = std::move(cutter.runs());
  return out;
}

size_t count_elements(std::string_view run) {
  Cutter counter(run, 0);
  counter.run(0);
  return counter.commas() + 1;
}

}  // namespace gw::json
