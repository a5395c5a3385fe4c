// traceparent formatting and parsing.
#include "tracing/propagation.h"

namespace gw::tracing {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed by the format
}

template <size_t N>
bool parse_hex(std::string_view s, std::array<uint8_t, N>* out) {
  // The exact length keeps the indexing below in bounds. On a bad digit `out` may already be
  // partly written, so callers must discard it when this returns false.
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

std::string format_traceparent(const SpanContext& ctx) {
  if (!ctx.valid()) return {};
  // Only the sampled bit is sent on: flags 0x03 go out as "01".
  uint8_t flags = ctx.flags & 1;
  return "00-" + to_hex(ctx.trace_id.data(), 16) + "-" + to_hex(ctx.span_id.data(), 8) + "-" + to_hex(&flags, 1);
}

std::optional<SpanContext> parse_traceparent(std::string_view text) {
  // Version 00 is exactly 55 characters; later versions may append fields after a dash.
  if (text.size() < 55) return std::nullopt;
  std::array<uint8_t, 1> version{}, flags{};
  // Offsets in the text: version 0-1, trace id 3-34, span id 36-51, flags 53-54, with dashes at 2,
  // 35 and 52. The size check above makes these fixed positions readable.
  if (!parse_hex(text.substr(0, 2), &version) || version[0] == 0xff) return std::nullopt;
  if (version[0] == 0 && text.size() != 55) return std::nullopt;
  // A later version may be longer, but character 55 must then be a dash; what follows it is
  // ignored.
  if (version[0] != 0 && text.size() > 55 && text[55] != '-') return std::nullopt;
  if (text[2] != '-' || text[35] != '-' || text[52] != '-') return std::nullopt;
  SpanContext ctx;
  if (!parse_hex(text.substr(3, 32), &ctx.trace_id) || !parse_hex(text.substr(36, 16), &ctx.span_id) ||
      !parse_hex(text.substr(53, 2), &flags)) {
    return std::nullopt;
  }
  if (!ctx.valid()) return std::nullopt;
  // All eight bits are kept here; format_traceparent masks them on the way out.
  ctx.flags = flags[0];
  ctx.remote = true;
  return ctx;
}

}  // namespace gw::tracing
