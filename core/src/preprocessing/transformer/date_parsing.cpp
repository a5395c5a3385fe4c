// Date parsing for the date stage: the format readers of the date rules, plus an unanchored search so
// a value embedded in other text ("05.03.2024 г.") still parses, with a per-column cache of results.
#include "preprocessing/transformer/date_parsing.h"

#include "frame/builder.h"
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

std::optional<int64_t> DateColumnParser::parse_cached(std::string_view text) {
  auto it = cache_.find(text);
  if (it != cache_.end()) return it->second;
  std::optional<int64_t> v = parse(text);
  if (cache_.size() < kCacheLimit) cache_.emplace(text, v);
  return v;
}

DateColumnParser::Converted DateColumnParser::convert(const Column& source) {
  const size_t n = source.size();
  StringColumnBuilder errors(n);
  Int64ColumnBuilder micros(DType::Datetime, has_time_ ? n : 0);
  DateColumnBuilder days(DType::Date, has_time_ ? 0 : n);
  for (size_t i = 0; i < n; ++i) {
    if (source.is_null(i)) {
      if (has_time_) {
        micros.append_null();
      } else {
        days.append_null();
      }
      errors.append_null();
      continue;
    }
    const std::string_view text = source.string_at(i);
    const std::optional<int64_t> v = parse_cached(text);
    if (!v || (!has_time_ && (*v < INT32_MIN || *v > INT32_MAX))) {
      if (has_time_) {
        micros.append_null();
      } else {
        days.append_null();
      }
      errors.append(text);
      continue;
    }
    if (has_time_) {
      micros.append(*v);
    } else {
      days.append(static_cast<int32_t>(*v));
    }
    errors.append_null();
  }
  cache_.clear();  // keys point into `source`
  return Converted{has_time_ ? micros.finish() : days.finish(), errors.finish()};
}

}  // namespace gw
