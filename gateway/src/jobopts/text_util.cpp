// Text helpers.
#include "jobopts/text_util.h"

#include <cctype>

#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace gw::jobopts {


std::optional<std::string> query_unescape(std::string_view s, std::string* why) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first so that both digits exist before they are read; "%4" at the
      // end of the text is refused.
      if (i + 2 >= s.size() || str::hex_digit_value(s[i + 1]) < 0 || str::hex_digit_value(s[i + 2]) < 0) {
        if (why) *why = "invalid URL escape " + str::quoted(s.substr(i, 3));
        return std::nullopt;
      }
      // Two hexadecimal digits make one byte: "%2F" gives 2 * 16 + 15 = 47, a slash.
      out += static_cast<char>(str::hex_digit_value(s[i + 1]) * 16 + str::hex_digit_value(s[i + 2]));
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string query_escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3 / 2);
  // Reading bytes as unsigned keeps isalnum defined and the table index within 0 to 15 for bytes
  // above 127: 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace gw::jobopts
