// JSON text from clients (the x-job-options header, form fields, configurations): parsed only after
// a check of its nesting depth, so the recursive parser and the walks over its values cannot exhaust
// a thread's stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace gw::jobopts {

// Client JSON nesting deeper than this (the outermost array or object is level 1) is refused before
// any parser or walk sees the text. The core refuses deeper configurations with the same bound, so
// every configuration the gateway lets through is one the core reads.
inline constexpr int kMaxJsonNesting = 128;

// "json: nesting depth exceeds 128 at offset N" when `text` nests deeper than kMaxJsonNesting;
// nullopt otherwise.
std::optional<std::string> json_nesting_error(std::string_view text);

// Parses client JSON text after the nesting check; the error is the check's or the parser's text.
Result<nlohmann::json> parse_client_json(std::string_view text);
Result<nlohmann::ordered_json> parse_client_ordered_json(std::string_view text);

}  // namespace gw::jobopts
