// The filters' LIKE: case-sensitive over code points, '%' any run and '_' any one code point, with an
// optional escape character. Shared by the SQL function like() and the native evaluation of conditions,
// so both give the same answer for every text and pattern.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace gw::frame_sql {

// Asked now and then during a long match; true stops it.
struct LikeStop {
  bool (*stop)(void* context) = nullptr;
  void* context = nullptr;
};

// Whether `s` matches the pattern `p`. A match stopped by `stop` answers false and sets `stopped`.
bool like_match(std::string_view s, std::string_view p, std::optional<char32_t> esc, LikeStop stop, bool& stopped);

// Patterns whose answer is a plain byte comparison: a literal text alone, followed by '%', preceded by
// '%', or between two '%'. The literal must hold no '%' or '_' and be well-formed UTF-8 without U+FFFD:
// then the code points of a text match it exactly where the text's bytes equal the literal's, since an
// ill-formed byte reads as U+FFFD and the literal starts with a byte no character continues with.
struct LikeShape {
  enum class Kind : uint8_t { General, Exact, Prefix, Suffix, Contains };
  Kind kind = Kind::General;
  std::string_view literal;  // within the pattern
};
LikeShape like_shape(std::string_view pattern);
// like_match(s, pattern) for a pattern of shape `shape` other than General.
bool like_shape_match(std::string_view s, const LikeShape& shape);

}  // namespace gw::frame_sql
