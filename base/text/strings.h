// Text helpers shared by the gateway: trimming, case folding (ASCII), splitting and prefix tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gw::str {

std::string_view trim(std::string_view s);
std::string lower(std::string_view s);
std::string upper(std::string_view s);
bool starts_with(std::string_view s, std::string_view p);
bool ends_with(std::string_view s, std::string_view p);
bool contains(std::string_view s, std::string_view p);
std::vector<std::string> split(std::string_view s, char sep);
// Splits at runs of ASCII white space; no empty fields.
std::vector<std::string> fields(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace gw::str

namespace gw::str {
// Lower-cases ASCII and Cyrillic letters of UTF-8 text; other characters are copied.
std::string lower_utf8(std::string_view s);
}  // namespace gw::str
