// Date detection from built-in ids and custom number format codes.
#include "engines/xlsx/number_format.h"

namespace gw::xlsx {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// [h], [hh], [mm], [ss], ...: elapsed time.
bool is_elapsed_token(std::string_view inside) {
  if (inside.empty()) return false;
  const char first = lower(inside[0]);
  if (first != 'h' && first != 'm' && first != 's') return false;
  for (char c : inside) {
    if (lower(c) != first) return false;
  }
  return true;
}

}  // namespace

bool is_builtin_date_format(uint32_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

bool is_date_format_code(std::string_view code) {
  const size_t n = code.size();
  size_t i = 0;
  while (i < n) {
    const char c = code[i];
    switch (c) {
      case '"': {
        size_t close = code.find('"', i + 1);
        if (close == std::string_view::npos) return false;
        i = close + 1;
        continue;
      }
      case '\\':
      case '_':
      case '*':
        i += 2;  // an escaped, padding or fill character (its first byte is enough to pass it)
        continue;
      case '[': {
        size_t close = code.find(']', i + 1);
        if (close == std::string_view::npos) return false;
        if (is_elapsed_token(code.substr(i + 1, close - i - 1))) return true;
        i = close + 1;
        continue;
      }
      default:
        break;
    }
    switch (lower(c)) {
      case 'd':
      case 'm':
      case 'y':
      case 'h':
      case 's':
        return true;
      default:
        ++i;
    }
  }
  return false;
}

}  // namespace gw::xlsx
