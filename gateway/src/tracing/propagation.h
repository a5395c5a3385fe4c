// W3C Trace Context: the `traceparent` header text of a span context and back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tracing/span.h"

namespace gw::tracing {

// "00-<32 hex trace id>-<16 hex span id>-<2 hex flags>"; empty for an invalid context.
std::string format_traceparent(const SpanContext& ctx);
// The remote span context of a `traceparent` value; nullopt when it is malformed, names an
// all-zero id or the reserved version ff.
std::optional<SpanContext> parse_traceparent(std::string_view text);

}  // namespace gw::tracing
