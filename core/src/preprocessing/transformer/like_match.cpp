// LIKE over code points: a greedy scan that remembers the last '%' and retries from one code point
// further on a mismatch.
#include "preprocessing/transformer/like_match.h"

#include <cstdint>

#include "base/text/utf8.h"

namespace gw::frame_sql {
namespace {

enum class Token { Any, Many, Literal };

}  // namespace

bool like_match(std::string_view s, std::string_view p, std::optional<char32_t> esc, LikeStop stop, bool& stopped) {
  // Reads the pattern token at byte pi and returns its length in bytes, escape included. With '!'
  // as the escape, "!%" is the literal '%' and takes 2 bytes. An escape that ends the pattern has
  // nothing to escape and is read like any other character.
  auto token_at = [&](size_t pi, Token& kind, char32_t& lit) -> size_t {
    char32_t cp = 0;
    size_t n = decode_utf8(p, pi, cp);
    if (esc && cp == *esc && pi + n < p.size()) {
      const size_t m = decode_utf8(p, pi + n, lit);
      kind = Token::Literal;
      return n + m;
    }
    kind = cp == U'%' ? Token::Many : cp == U'_' ? Token::Any : Token::Literal;
    lit = cp;
    return n;
  };
  size_t si = 0;
  size_t pi = 0;
  size_t star_p = std::string_view::npos;
  size_t star_s = 0;
  uint64_t steps = 0;
  while (si < s.size()) {
    // Asked once every 1048576 steps, so shorter matches never pay for the call. `stopped` is only
    // ever set here, so the caller must start it as false.
    if ((++steps & 0xFFFFF) == 0 && stop.stop != nullptr && stop.stop(stop.context)) {
      stopped = true;
      return false;
    }
    if (pi < p.size()) {
      Token kind;
      char32_t lit = 0;
      const size_t plen = token_at(pi, kind, lit);
      if (kind == Token::Many) {
        pi += plen;
        if (pi == p.size()) return true;  // a '%' that ends the pattern takes whatever is left
        // The '%' first takes nothing; star_s marks where the text after its run begins.
        star_p = pi;
        star_s = si;
        continue;
      }
      char32_t cp = 0;
      const size_t slen = decode_utf8(s, si, cp);
      if (kind == Token::Any || cp == lit) {
        si += slen;
        pi += plen;
        continue;
      }
    }
    // Reached on a mismatch or when the pattern ends before the text. Only the last '%' has to
    // grow: "abcbd" against "a%bd" fails at 'c', moves star_s from 1 to 2 and then 3, and matches
    // "bd" there.
    if (star_p == std::string_view::npos) return false;
    char32_t skipped = 0;
    star_s += decode_utf8(s, star_s, skipped);
    si = star_s;
    pi = star_p;
  }
  // The text is used up, so what remains of the pattern must be able to match nothing: "a" matches
  // "a%" but not "a_".
  while (pi < p.size()) {
    Token kind;
    char32_t lit = 0;
    const size_t plen = token_at(pi, kind, lit);
    if (kind != Token::Many) return false;
    pi += plen;
  }
  return true;
}

LikeShape like_shape(std::string_view p) {
  LikeShape shape;
  const bool lead = !p.empty() && p.front() == '%';
  // A lone "%" counts as leading only, so the same byte is not cut off twice below.
  const bool trail = p.size() > (lead ? 1u : 0u) && p.back() == '%';
  const std::string_view literal = p.substr(lead ? 1 : 0, p.size() - (lead ? 1 : 0) - (trail ? 1 : 0));
  for (size_t i = 0; i < literal.size();) {
    char32_t cp = 0;
    const size_t n = decode_utf8(literal, i, cp);
    // The shape is still General here, which sends patterns such as "a%b" to like_match. Escapes
    // are not known here, so this suits only patterns without one.
    if (cp == U'%' || cp == U'_' || cp == 0xFFFD) return shape;
    i += n;
  }
  // A view into the pattern, which must outlive the shape.
  shape.literal = literal;
  if (lead && trail) {
    shape.kind = LikeShape::Kind::Contains;
  } else if (lead) {
    // "%" alone: any text, as a prefix of nothing.
    shape.kind = literal.empty() ? LikeShape::Kind::Prefix : LikeShape::Kind::Suffix;
  } else if (trail) {
    shape.kind = LikeShape::Kind::Prefix;
  } else {
    shape.kind = LikeShape::Kind::Exact;
  }
  return shape;
}

bool like_shape_match(std::string_view s, const LikeShape& shape) {
  switch (shape.kind) {
    case LikeShape::Kind::Exact: return s == shape.literal;
    case LikeShape::Kind::Prefix: return s.starts_with(shape.literal);
    case LikeShape::Kind::Suffix: return s.ends_with(shape.literal);
    case LikeShape::Kind::Contains: return s.find(shape.literal) != std::string_view::npos;
    // Falls to false, which is no answer about the text; callers test for General first.
    case LikeShape::Kind::General: break;
  }
  return false;
}

}  // namespace gw::frame_sql
