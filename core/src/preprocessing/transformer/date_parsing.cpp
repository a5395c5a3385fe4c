// Date parsing for the date stage: the format readers of the date rules, plus an unanchored search so
// a value embedded in other text ("05.03.2024 г.") still parses, with a per-column cache of results.
#include "preprocessing/transformer/date_parsing.h"

#include <algorithm>
#include <memory>

#include "frame/bitmap.h"
#include "preprocessing/date_rules.h"

namespace gw {
namespace {

constexpr std::string_view kAnchorPrefix = "(?i)^[\\s\\u00A0]*";
constexpr std::string_view kAnchorSuffix = "[\\s\\u00A0]*$";

// The format's regex without its anchors, so it can find the value inside a longer text.
rx::RegexPtr finder_for(const std::string& format) {
  const std::string anchored = format_to_regex(format);
  std::string_view inner = anchored;
  if (inner.substr(0, kAnchorPrefix.size()) != kAnchorPrefix) return nullptr;
  inner.remove_prefix(kAnchorPrefix.size());
  if (inner.size() < kAnchorSuffix.size() || inner.substr(inner.size() - kAnchorSuffix.size()) != kAnchorSuffix) {
    return nullptr;
  }
  inner.remove_suffix(kAnchorSuffix.size());
  auto re = rx::cached_regex("(?i)" + std::string(inner));
  return re.ok() ? *re : nullptr;
}

BufferPtr make_buffer(std::vector<uint8_t>&& bytes) {
  return std::make_shared<const Buffer>(Buffer{std::move(bytes)});
}

}  // namespace

bool format_has_time(std::string_view f) {
  return f.find("%H") != std::string_view::npos || f.find("%M") != std::string_view::npos ||
         f.find("%S") != std::string_view::npos;
}

bool format_has_zone(std::string_view f) {
  return f.find("%z") != std::string_view::npos || f.find("%Z") != std::string_view::npos;
}

DateColumnParser::DateColumnParser(std::vector<std::string> formats, bool has_time)
    : formats_(std::move(formats)), has_time_(has_time) {
  finders_.reserve(formats_.size());
  for (const std::string& f : formats_) finders_.push_back(finder_for(f));
}

std::optional<int64_t> DateColumnParser::parse_one(std::string_view text, size_t k) const {
  const std::string& format = formats_[k];
  std::optional<ParsedDateTime> p = parse_date_with_format(text, format);
  if (!p && finders_[k]) {
    size_t b = 0;
    size_t e = 0;
    if (finders_[k]->find(text, 0, b, e) && (b > 0 || e < text.size())) {
      p = parse_date_with_format(text.substr(b, e - b), format);
    }
  }
  if (!p) return std::nullopt;
  return has_time_ ? parsed_micros(*p) : static_cast<int64_t>(parsed_days(*p));
}

std::optional<int64_t> DateColumnParser::parse(std::string_view text) const {
  for (size_t k = 0; k < formats_.size(); ++k) {
    if (auto v = parse_one(text, k)) return v;
  }
  return std::nullopt;
}

DateColumnParser::Converted DateColumnParser::convert(const Column& source, const tf::RowBlockOptions& blocks) const {
  const size_t n = source.size();
  // Whole bytes of the validity bitmap per block, so no two blocks write the same byte.
  const tf::RowBlockOptions options = tf::bitmap_aligned(blocks);
  const size_t block_count = tf::row_block_count(n, options);
  // The values in their final byte form: int64 microseconds (Datetime) or int32 days (Date).
  std::vector<uint8_t> data(n * (has_time_ ? sizeof(int64_t) : sizeof(int32_t)));
  auto* micros = reinterpret_cast<int64_t*>(data.data());
  auto* days = reinterpret_cast<int32_t*>(data.data());
  std::vector<uint8_t> validity(bitmap::bytes_for(n), 0);
  tf::RowTexts errors(block_count);
  std::vector<uint8_t> block_has_null(block_count, 0);

  tf::for_each_row_block(n, options, [&](size_t block, size_t begin, size_t end) {
    // Keys point into `source`, which outlives the block.
    std::unordered_map<std::string_view, std::optional<int64_t>> cache;
    bool has_null = false;
    for (size_t i = begin; i < end; ++i) {
      if (source.is_null(i)) {
        has_null = true;
        continue;
      }
      const std::string_view text = source.string_at(i);
      std::optional<int64_t> v;
      if (auto it = cache.find(text); it != cache.end()) {
        v = it->second;
      } else {
        v = parse(text);
        if (cache.size() < kCacheLimit) cache.emplace(text, v);
      }
      if (!v || (!has_time_ && (*v < INT32_MIN || *v > INT32_MAX))) {
        has_null = true;
        errors[block].emplace_back(i, text);
        continue;
      }
      if (has_time_) {
        micros[i] = *v;
      } else {
        days[i] = static_cast<int32_t>(*v);
      }
      bitmap::set(validity.data(), i);
    }
    block_has_null[block] = has_null ? 1 : 0;
  });

  const bool nulls = std::any_of(block_has_null.begin(), block_has_null.end(), [](uint8_t b) { return b != 0; });
  BufferPtr valid = nulls ? make_buffer(std::move(validity)) : nullptr;
  ColumnPtr values = std::make_shared<const Column>(has_time_ ? DType::Datetime : DType::Date, n, 0, std::move(valid),
                                                    make_buffer(std::move(data)), nullptr);
  return Converted{std::move(values), tf::text_column_at_rows(n, errors)};
}

}  // namespace gw
