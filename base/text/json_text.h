// Compact JSON text in the two spellings this system writes. The run report's: string escaping that
// leaves non-ASCII unchanged, \b \f \n \r \t by name and other controls as \u00xx, ill-formed UTF-8
// as U+FFFD (one per maximal ill-formed prefix). The service's: the same, but <, > and & as \u003c,
// \u003e, \u0026 (unless turned off), U+2028/U+2029 escaped, controls other than \n \r \t as \u00xx,
// and each ill-formed byte as \ufffd. Objects keep the order the value holds (sorted for
// nlohmann::json, insertion order for ordered_json).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gw {

// Appends s as the content of a JSON string (no quotes): '"', '\\' and controls escaped, \b \f \n \r \t
// by name, other controls as \u00xx; everything else unchanged, ill-formed bytes included.
void append_json_escaped(std::string& out, std::string_view s);

// The shortest text of a float that reads back the same, as the service writes numbers: "1", "0.85",
// "1e+21", "1e-7" (fixed for 1e-6 <= |v| < 1e21); NaN and infinities as null.
void append_shortest_float(std::string& out, double v);
std::string shortest_float(double v);

struct JsonStyle {
  // The service's spelling of strings (see above); the report's when false.
  bool service = false;
  // With `service`: <, > and & escaped.
  bool escape_html = true;
  // Every number, integers included, written as a 64-bit float (decoded-as-float semantics).
  bool numbers_as_float = false;
  // The text of floating-point numbers.
  void (*append_float)(std::string& out, double v) = append_shortest_float;
};

// The service's style.
inline JsonStyle service_json_style(bool escape_html = true) {
  JsonStyle s;
  s.service = true;
  s.escape_html = escape_html;
  return s;
}

// Appends s as a quoted JSON string.
void append_json_string(std::string& out, std::string_view s, const JsonStyle& style = {});

// Appends a value as compact JSON.
void append_json_value(std::string& out, const nlohmann::ordered_json& v, const JsonStyle& style = {});
void append_json_value(std::string& out, const nlohmann::json& v, const JsonStyle& style = {});
std::string compact_json(const nlohmann::ordered_json& v, const JsonStyle& style = {});
std::string compact_json(const nlohmann::json& v, const JsonStyle& style = {});

// Where JSON text first nests arrays and objects deeper than `max_depth` (the outermost array or
// object is level 1): the byte offset of that bracket, and its 1-based line and column. Brackets are
// counted outside string literals, without parsing: exact for valid JSON, linear, no recursion, so
// it can guard the recursive parsers and walks against input that would exhaust a thread's stack.
struct JsonDepthExcess {
  size_t offset = 0;
  size_t line = 1;
  size_t column = 0;
};
std::optional<JsonDepthExcess> json_depth_excess(std::string_view text, int max_depth);

// Removes insignificant white space from a JSON text without touching its tokens (a raw member
// passed on "as received"). The text must already be valid JSON.
std::string strip_json_space(std::string_view raw);

}  // namespace gw
