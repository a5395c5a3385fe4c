// Number cleaning on string views: white-space removal, literal replacements, lenient float read and
// the digit-loss guard.
#include "preprocessing/transformer/number_cleaning.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "frame/bitmap.h"
#include "frame/parse.h"
#include "base/text/utf8.h"

namespace gw {
namespace {

void replace_all_literal(std::string& s, const std::string& from, const std::string& to, std::string& scratch) {
  size_t pos = s.find(from);
  if (pos == std::string::npos) return;
  scratch.clear();
  size_t copied = 0;
  while (pos != std::string::npos) {
    scratch.append(s, copied, pos - copied);
    scratch += to;
    copied = pos + from.size();
    pos = s.find(from, copied);
  }
  scratch.append(s, copied, std::string::npos);
  s.swap(scratch);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

BufferPtr make_buffer(std::vector<uint8_t>&& bytes) {
  return std::make_shared<const Buffer>(Buffer{std::move(bytes)});
}

bool is_ascii_space(unsigned char b) { return b == 0x20 || (b >= 0x09 && b <= 0x0D); }

// What the replacement pairs make of each ASCII byte that is not white space. Cleaning removes white
// space first, so a text of such bytes only ever meets the pairs; a pair whose from-text is one byte
// replaces that byte wherever it stands, so applying the pairs to the text is the same as writing the
// images of its bytes one after the other. A longer from-text keeps that true only while it cannot
// occur in any run of images (one of its bytes is in no image); otherwise the images are not used.
struct ByteImages {
  bool usable = false;
  std::array<uint32_t, 128> begin{};
  std::array<uint32_t, 128> length{};
  std::string bytes;
  // When every image is at most one byte: that byte, or -1 for none (white space included).
  bool single_bytes = false;
  std::array<int16_t, 128> single{};
};

ByteImages byte_images(const ReplacementPairs& pairs) {
  constexpr size_t kMaxImageBytes = 64;
  std::array<std::string, 128> image;
  for (size_t c = 0; c < 128; ++c) {
    if (!is_ascii_space(static_cast<unsigned char>(c))) image[c] = std::string(1, static_cast<char>(c));
  }
  std::string scratch;
  ByteImages out;
  for (const auto& [from, to] : pairs) {
    if (from.empty()) continue;
    if (from.size() == 1) {
      for (size_t c = 0; c < 128; ++c) {
        if (is_ascii_space(static_cast<unsigned char>(c))) continue;
        replace_all_literal(image[c], from, to, scratch);
        if (image[c].size() > kMaxImageBytes) return out;
      }
      continue;
    }
    std::array<bool, 256> present{};
    for (size_t c = 0; c < 128; ++c) {
      if (is_ascii_space(static_cast<unsigned char>(c))) continue;
      for (char b : image[c]) present[static_cast<unsigned char>(b)] = true;
    }
    const bool can_occur =
        std::all_of(from.begin(), from.end(), [&](char b) { return present[static_cast<unsigned char>(b)]; });
    if (can_occur) return out;
  }
  out.single_bytes = true;
  for (size_t c = 0; c < 128; ++c) {
    out.begin[c] = static_cast<uint32_t>(out.bytes.size());
    out.length[c] = static_cast<uint32_t>(image[c].size());
    out.bytes += image[c];
    if (image[c].size() > 1) out.single_bytes = false;
    out.single[c] = image[c].empty() ? int16_t{-1} : static_cast<int16_t>(static_cast<unsigned char>(image[c][0]));
  }
  out.usable = true;
  return out;
}

// Cleaning of a text made of ASCII and white space (U+00A0 and the other Unicode spaces included):
// the same result as clean_number_text. False, with `out` unspecified, for any other text.
bool clean_with_images(std::string_view text, const ByteImages& images, std::string& out) {
  out.clear();
  size_t i = 0;
  if (images.single_bytes) {
    // At most one byte out per byte in: written straight into room made once.
    if (out.capacity() < text.size()) out.reserve(text.size());
    out.resize(text.size());
    char* o = out.data();
    size_t k = 0;
    while (i < text.size()) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x80) {
        const int16_t m = images.single[b];
        if (m >= 0) o[k++] = static_cast<char>(m);
        ++i;
        continue;
      }
      const size_t ws = space_length_at(text, i);
      if (ws == 0) return false;
      i += ws;
    }
    out.resize(k);
    return true;
  }
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!is_ascii_space(b)) out.append(images.bytes, images.begin[b], images.length[b]);
      ++i;
      continue;
    }
    const size_t ws = space_length_at(text, i);
    if (ws == 0) return false;
    i += ws;
  }
  return true;
}

// A cleaned text of the plain form [sign] digits [. digits] with at most 15 digits and no leading zero
// before another digit: its value, read exactly as parse_clean_number reads it (the digits fit a
// double exactly and so does the power of ten, so one division rounds correctly), and never a text
// that would lose digits. False for every other text (the general reader decides those).
bool read_plain_decimal(std::string_view s, double& out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  const size_t int_start = i;
  uint64_t mantissa = 0;
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) {
    mantissa = mantissa * 10 + static_cast<uint64_t>(s[i] - '0');
    ++digits;
    ++i;
  }
  if (i == int_start) return false;
  if (s[int_start] == '0' && i - int_start > 1) return false;
  size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t frac_start = i;
    while (i < s.size() && is_digit(s[i])) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(s[i] - '0');
      ++digits;
      ++i;
      if (digits > 15) return false;
    }
    fraction = i - frac_start;
    if (fraction == 0) return false;
  }
  if (i != s.size() || digits > 15) return false;
  const double v = static_cast<double>(mantissa) / kPow10[fraction];
  out = neg ? -v : v;
  return true;
}

}  // namespace

void clean_number_text(std::string_view text, const ReplacementPairs& pairs, std::string& out) {
  out.clear();
  size_t i = 0;
  size_t run = 0;  // start of the pending run of kept bytes
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b > 0x20 && b < 0x80) {  // plain ASCII, never white space
      ++i;
      continue;
    }
    const size_t ws = space_length_at(text, i);
    if (ws == 0) {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    i += ws;
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
  thread_local std::string scratch;
  for (const auto& [from, to] : pairs) {
    if (from.empty()) continue;
    replace_all_literal(out, from, to, scratch);
  }
}

bool parse_clean_number(std::string_view cleaned, double& out) { return parse_double(cleaned, out); }

bool number_text_loses_digits(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i + 1 < s.size() && s[i] == '0' && is_digit(s[i + 1])) return true;
  // Significant digits of the mantissa: from the first non-zero digit to the last digit, trailing
  // zeros of the fraction not counted.
  size_t first = std::string_view::npos;
  size_t count = 0;
  size_t trailing_fraction_zeros = 0;
  bool in_fraction = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      in_fraction = true;
      continue;
    }
    if (!is_digit(c)) break;  // exponent or garbage: the mantissa ends here
    if (first == std::string_view::npos) {
      if (c == '0') continue;
      first = i;
    }
    ++count;
    trailing_fraction_zeros = (in_fraction && c == '0') ? trailing_fraction_zeros + 1 : 0;
  }
  return count - trailing_fraction_zeros > 15;
}

NumberColumn convert_number_column(const Column& source, const ReplacementPairs& pairs,
                                   const tf::RowBlockOptions& blocks) {
  const size_t n = source.size();
  const ByteImages images = byte_images(pairs);
  // Whole bytes of the validity bitmap per block, so no two blocks write the same byte.
  const tf::RowBlockOptions options = tf::bitmap_aligned(blocks);
  const size_t block_count = tf::row_block_count(n, options);

  std::vector<uint8_t> data(n * sizeof(double));
  std::vector<uint8_t> validity(bitmap::bytes_for(n), 0);
  tf::RowTexts errors(block_count);
  std::vector<uint8_t> block_has_null(block_count, 0);
  std::atomic<bool> loses{false};

  const bool any_null = source.null_count() != 0;
  auto* values = reinterpret_cast<double*>(data.data());

  tf::for_each_row_block(n, options, [&](size_t block, size_t begin, size_t end) {
    std::string cleaned;
    auto& block_errors = errors[block];
    bool has_null = false;
    for (size_t i = begin; i < end; ++i) {
      if ((i & 1023) == 0 && loses.load(std::memory_order_relaxed)) return;
      if (any_null && source.is_null(i)) {
        values[i] = 0.0;
        has_null = true;
        continue;
      }
      const std::string_view text = source.string_at(i);
      if (!images.usable || !clean_with_images(text, images, cleaned)) clean_number_text(text, pairs, cleaned);
      double v = 0;
      bool ok = read_plain_decimal(cleaned, v);
      if (!ok && parse_clean_number(cleaned, v)) {
        if (number_text_loses_digits(cleaned)) {
          loses.store(true, std::memory_order_relaxed);
          return;
        }
        ok = true;
      }
      if (ok) {
        values[i] = v;
        bitmap::set(validity.data(), i);
      } else {
        values[i] = 0.0;
        has_null = true;
        block_errors.emplace_back(i, text);
      }
    }
    block_has_null[block] = has_null ? 1 : 0;
  });

  NumberColumn result;
  if (loses.load()) {
    result.loses_digits = true;
    return result;
  }
  const bool nulls = std::any_of(block_has_null.begin(), block_has_null.end(), [](uint8_t b) { return b != 0; });
  BufferPtr valid = nulls ? make_buffer(std::move(validity)) : nullptr;
  result.values = std::make_shared<const Column>(DType::Float64, n, 0, std::move(valid), make_buffer(std::move(data)),
                                                 nullptr);
  result.errors = tf::text_column_at_rows(n, errors);
  return result;
}

std::optional<double> estimate_loss_percent(const Column& sample, const ReplacementPairs& pairs) {
  if (sample.dtype() != DType::String) return std::nullopt;
  const size_t len = sample.size();
  size_t non_blank = 0;
  size_t nulls_after = 0;
  std::string cleaned;
  for (size_t i = 0; i < len; ++i) {
    if (sample.is_null(i)) {
      ++nulls_after;
      continue;
    }
    const std::string_view text = sample.string_at(i);
    if (!is_blank(text)) ++non_blank;
    clean_number_text(text, pairs, cleaned);
    double v = 0;
    if (!parse_clean_number(cleaned, v)) ++nulls_after;
  }
  if (non_blank == 0) return std::nullopt;
  const size_t blanks_before = len - non_blank;
  const size_t lost = nulls_after > blanks_before ? nulls_after - blanks_before : 0;
  return static_cast<double>(lost) * 100.0 / static_cast<double>(non_blank);
}

}  // namespace gw
