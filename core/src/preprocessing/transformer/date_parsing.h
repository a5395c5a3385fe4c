// Lenient parsing of a text column with one date format and its fallbacks: a text that does not
// parse becomes null (its source text goes to the "_errors" column), the format may match a part of
// the text, and results are cached per distinct text so repeated values are parsed once (per row
// block: a large column is converted in blocks on several threads).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/column.h"
#include "preprocessing/transformer/row_blocks.h"
#include "util/regex.h"

namespace gw {

// True when a format carries a time of day (%H, %M or %S) / a zone (%z or %Z).
bool format_has_time(std::string_view format);
bool format_has_zone(std::string_view format);

class DateColumnParser {
 public:
  // `formats`: the chosen format first, then its fallbacks. `has_time`: parse to Datetime (µs) rather
  // than Date.
  DateColumnParser(std::vector<std::string> formats, bool has_time);

  // Days (Date) or microseconds (Datetime) of one text, trying the formats in order.
  std::optional<int64_t> parse(std::string_view text) const;

  struct Converted {
    ColumnPtr values;  // Date or Datetime
    ColumnPtr errors;  // String: the source text of present values that did not parse, else null
  };
  Converted convert(const Column& source, const tf::RowBlockOptions& blocks = {}) const;

  // Distinct texts remembered at most per block (beyond it, further texts are parsed without being
  // remembered).
  static constexpr size_t kCacheLimit = 1 << 16;

 private:
  std::optional<int64_t> parse_one(std::string_view text, size_t format_index) const;

  std::vector<std::string> formats_;
  std::vector<rx::RegexPtr> finders_;  // unanchored search for each format, null when unavailable
  bool has_time_;
};

}  // namespace gw
