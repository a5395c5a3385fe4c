// Printable names of column dtypes: the only place log lines and reports take them from.
#include "frame/dtype.h"

#include <array>

namespace gw {
namespace {

// Indexed by the DType's value, in declaration order.
constexpr std::array<std::string_view, 19> kNames = {
    "null", "bool", "i8",  "i16",  "i32",  "i64",          "u8",   "u16",          "u32",  "u64",
    "f32",  "f64",  "str", "date", "datetime[μs]", "time", "duration[μs]", "list", "struct",
};
static_assert(static_cast<size_t>(DType::Struct) + 1 == kNames.size());

}  // namespace

std::string_view dtype_name(DType t) {
  const auto i = static_cast<size_t>(t);
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

}  // namespace gw
