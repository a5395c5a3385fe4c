// Compact JSON text as the gateway stores and forwards it: object members in the order the value
// holds them (sorted for nlohmann::json, insertion order for ordered_json), <, > and & written as
// \u003c, \u003e, \u0026, U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD, floating-point
// numbers in their shortest form (1.0 as 1, exponents from 1e21 and below 1e-6).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace gw::api {

// Client JSON nesting deeper than this (the outermost array or object is level 1) is refused
// before any parser or walk sees the text: copying, writing and checking JSON values recurse, so
// an unbounded depth would exhaust a thread's stack. The core refuses deeper configurations with
// the same bound, so every configuration the gateway lets through is one the core reads.
inline constexpr int kMaxJsonNesting = 128;

// The refusal when `text` nests arrays and objects deeper than kMaxJsonNesting, counting brackets
// outside string literals (exact for valid JSON, linear, no recursion); nullopt otherwise.
std::optional<std::string> jsonNestingError(std::string_view text);

// Parses client JSON text after the nesting check; the error is the check's or the parser's text.
Result<nlohmann::json> parseClientJson(std::string_view text);
Result<nlohmann::ordered_json> parseClientOrderedJson(std::string_view text);

struct JsonTextOptions {
  // Every number, integers included, is written as a 64-bit float (decoded-as-float semantics).
  bool numbers_as_float = false;
  bool escape_html = true;
};

std::string jsonText(const nlohmann::json& v, const JsonTextOptions& o = {});
std::string jsonText(const nlohmann::ordered_json& v, const JsonTextOptions& o = {});

// Appends `s` as a JSON string literal.
void appendJsonString(std::string& out, std::string_view s, bool escape_html = true);
// The shortest text of a float as the gateway writes it ("1", "0.85", "1e+21", "1e-7").
std::string floatText(double d);

// Removes insignificant white space from a JSON text without touching its tokens (a raw member
// passed on "as received"). The text must already be valid JSON.
std::string compactJson(std::string_view raw);

// UTF-8 checks: validity, and a copy with every invalid byte replaced by U+FFFD.
bool isValidUtf8(std::string_view s);
std::string toValidUtf8(std::string_view s);

}  // namespace gw::api
