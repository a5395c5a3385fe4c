// Printable names of column dtypes: the only place log lines and reports take them from.
#include "frame/dtype.h"

#include <array>
#include <limits>

#include "base/time/civil_date.h"

namespace gw {
namespace {

// Indexed by the DType's value, in declaration order.
constexpr std::array<std::string_view, 19> kNames = {
    "null", "bool", "i8",  "i16",  "i32",  "i64",          "u8",   "u16",          "u32",  "u64",
    "f32",  "f64",  "str", "date", "datetime[μs]", "time", "duration[μs]", "list", "struct",
};
// A dtype inserted before Struct without a name stops the build here. Names in the wrong order
// still pass, and the check relies on Struct staying the last enumerator.
static_assert(static_cast<size_t>(DType::Struct) + 1 == kNames.size());

// One unit finer: counts past the range are held at its ends rather than wrapped.
int64_t times_1000_held(int64_t value) {
  // 9'223'372'036'854'775. Dividing the int64 minimum by 1000 truncates to the same magnitude, so
  // one bound serves both signs.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  if (value > kMax) return std::numeric_limits<int64_t>::max();
  if (value < -kMax) return std::numeric_limits<int64_t>::min();
  return value * 1000;
}

}  // namespace

std::string_view dtype_name(DType t) {
  const auto i = static_cast<size_t>(t);
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

int64_t datetime_to_micros(int64_t value, DatetimeUnit unit) {
  switch (unit) {
    case DatetimeUnit::Micros: return value;
    // -1 ns becomes -1 µs; plain division would give 0 and move times before 1970 forward.
    case DatetimeUnit::Nanos: return floor_div(value, 1000);
    case DatetimeUnit::Millis: return times_1000_held(value);
  }
  return value;
}

int64_t datetime_from_micros(int64_t micros, DatetimeUnit unit) {
  switch (unit) {
    case DatetimeUnit::Micros: return micros;
    case DatetimeUnit::Millis: return floor_div(micros, 1000);
    case DatetimeUnit::Nanos: return times_1000_held(micros);
  }
  return micros;
}

int64_t datetime_wall_micros(int64_t value, const DatetimeMeta& meta) {
  const int64_t us = datetime_to_micros(value, meta.unit);
  if (meta.zone.empty()) return us;
  // Minutes to microseconds: "+03:00" is 180 minutes, so 10'800'000'000 µs. Zone text that yields
  // no offset shifts by 0.
  const int64_t shift = int64_t{zone_offset_minutes(meta.zone).value_or(0)} * 60'000'000;
  int64_t r = 0;
  if (__builtin_add_overflow(us, shift, &r)) {
    // A sum overflows only when us and shift have the same sign, so the sign of shift tells which
    // end was passed.
    return shift > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

std::optional<int> zone_offset_minutes(std::string_view zone) {
  if (zone == "UTC" || zone == "Z" || zone == "+00:00") return 0;
  const auto digit = [&](size_t k) { return zone[k] >= '0' && zone[k] <= '9'; };
  // The size test has to come first: the tests after it index up to zone[5].
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !digit(1) || !digit(2) ||
      !digit(4) || !digit(5)) {
    return std::nullopt;
  }
  const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
  const int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  const int total = hours * 60 + minutes;
  // The sign covers hours and minutes together: "-03:30" is -(3 * 60 + 30) = -210.
  return zone[0] == '-' ? -total : total;
}

}  // namespace gw
