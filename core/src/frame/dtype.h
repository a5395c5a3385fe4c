// Data types of frame columns, their fixed printable names (the names logs and reports show), their
// classification, and the one visitor over them.
//
// visit_dtype is the only switch over DType that code needs: it calls its function with a DTypeTag
// whose dtype is a compile-time constant, so a caller chooses what to do per type once (an encoder, a
// builder, a payload type) with `if constexpr` on the classification helpers below, and a type added
// here shows up everywhere the visitor is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace gw {

enum class DType : uint8_t {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float32,
  Float64,
  String,
  Date,      // int32 days since 1970-01-01
  Datetime,  // int64 count since 1970-01-01T00:00:00 in the column's DatetimeMeta unit (µs by default)
  Time,      // int64 microseconds since midnight
  Duration,  // int64 microseconds
  List,      // offsets + one child column
  Struct,    // named child columns
};

// What a Datetime column's int64 values mean beyond the dtype, carried on the column (Column::datetime())
// from reader to writer. The default, microseconds without a zone, is what every other producer of
// Datetime columns makes, so code that never looks at it keeps its meaning. A column with a zone holds
// UTC instants and shows them in that zone: "UTC" or a fixed offset "+03:00"; a zone name that is
// neither cannot be turned into an offset (zone_offset_minutes answers nothing).
enum class DatetimeUnit : uint8_t { Micros, Millis, Nanos };

struct DatetimeMeta {
  DatetimeUnit unit = DatetimeUnit::Micros;
  std::string zone;  // empty: a naive wall time
  bool operator==(const DatetimeMeta&) const = default;
};

constexpr int64_t units_per_second(DatetimeUnit u) {
  return u == DatetimeUnit::Millis ? 1'000 : u == DatetimeUnit::Nanos ? 1'000'000'000 : 1'000'000;
}
// Digits of a second's fraction that the unit resolves: 3, 6 or 9.
constexpr int fraction_digits(DatetimeUnit u) {
  return u == DatetimeUnit::Millis ? 3 : u == DatetimeUnit::Nanos ? 9 : 6;
}
// A count in `unit` as microseconds: nanoseconds floored (negative counts to the lower microsecond),
// milliseconds multiplied and held at the ends of the int64 range.
int64_t datetime_to_micros(int64_t value, DatetimeUnit unit);
// A microsecond count in `unit` (nanoseconds multiplied and held at the ends of the range, milliseconds
// floored).
int64_t datetime_from_micros(int64_t micros, DatetimeUnit unit);
// One value as a naive microsecond wall time: in microseconds, a zoned instant moved into its zone.
int64_t datetime_wall_micros(int64_t value, const DatetimeMeta& meta);
// Minutes east of UTC for "UTC", "Z" or "+hh:mm"/"-hh:mm"; nothing for any other zone text.
std::optional<int> zone_offset_minutes(std::string_view zone);

// Printable name used in log lines, e.g. "str", "i64", "f64", "date", "datetime[μs]".
std::string_view dtype_name(DType t);

constexpr bool is_signed_integer(DType t) {
  return t == DType::Int8 || t == DType::Int16 || t == DType::Int32 || t == DType::Int64;
}
constexpr bool is_unsigned_integer(DType t) {
  return t == DType::UInt8 || t == DType::UInt16 || t == DType::UInt32 || t == DType::UInt64;
}
constexpr bool is_integer(DType t) { return is_signed_integer(t) || is_unsigned_integer(t); }
constexpr bool is_float(DType t) { return t == DType::Float32 || t == DType::Float64; }
constexpr bool is_numeric(DType t) { return is_integer(t) || is_float(t); }  // integers and floats
constexpr bool is_temporal(DType t) {                                          // Date, Datetime, Time, Duration
  return t == DType::Date || t == DType::Datetime || t == DType::Time || t == DType::Duration;
}
constexpr bool is_nested(DType t) { return t == DType::List || t == DType::Struct; }

// The C++ type of one stored value of a fixed-width dtype (Boolean is one byte per value); void for
// Null, String, List and Struct.
template <DType T>
struct DTypeStorage {
  using type = void;
};
template <> struct DTypeStorage<DType::Boolean> { using type = uint8_t; };
template <> struct DTypeStorage<DType::Int8> { using type = int8_t; };
template <> struct DTypeStorage<DType::Int16> { using type = int16_t; };
template <> struct DTypeStorage<DType::Int32> { using type = int32_t; };
template <> struct DTypeStorage<DType::Int64> { using type = int64_t; };
template <> struct DTypeStorage<DType::UInt8> { using type = uint8_t; };
template <> struct DTypeStorage<DType::UInt16> { using type = uint16_t; };
template <> struct DTypeStorage<DType::UInt32> { using type = uint32_t; };
template <> struct DTypeStorage<DType::UInt64> { using type = uint64_t; };
template <> struct DTypeStorage<DType::Float32> { using type = float; };
template <> struct DTypeStorage<DType::Float64> { using type = double; };
template <> struct DTypeStorage<DType::Date> { using type = int32_t; };
template <> struct DTypeStorage<DType::Datetime> { using type = int64_t; };
template <> struct DTypeStorage<DType::Time> { using type = int64_t; };
template <> struct DTypeStorage<DType::Duration> { using type = int64_t; };

template <DType T>
using storage_t = typename DTypeStorage<T>::type;

// A dtype as a compile-time value: `decltype(tag)::kType`, `decltype(tag)::Storage`.
template <DType T>
struct DTypeTag {
  static constexpr DType kType = T;
  using Storage = storage_t<T>;
  static constexpr bool kFixedWidth = !std::is_void_v<Storage>;
};

// Calls f(DTypeTag<t>{}) and returns its result; every branch of f must return the same type.
template <typename F>
constexpr decltype(auto) visit_dtype(DType t, F&& f) {
  switch (t) {
    case DType::Null: return f(DTypeTag<DType::Null>{});
    case DType::Boolean: return f(DTypeTag<DType::Boolean>{});
    case DType::Int8: return f(DTypeTag<DType::Int8>{});
    case DType::Int16: return f(DTypeTag<DType::Int16>{});
    case DType::Int32: return f(DTypeTag<DType::Int32>{});
    case DType::Int64: return f(DTypeTag<DType::Int64>{});
    case DType::UInt8: return f(DTypeTag<DType::UInt8>{});
    case DType::UInt16: return f(DTypeTag<DType::UInt16>{});
    case DType::UInt32: return f(DTypeTag<DType::UInt32>{});
    case DType::UInt64: return f(DTypeTag<DType::UInt64>{});
    case DType::Float32: return f(DTypeTag<DType::Float32>{});
    case DType::Float64: return f(DTypeTag<DType::Float64>{});
    case DType::String: return f(DTypeTag<DType::String>{});
    case DType::Date: return f(DTypeTag<DType::Date>{});
    case DType::Datetime: return f(DTypeTag<DType::Datetime>{});
    case DType::Time: return f(DTypeTag<DType::Time>{});
    case DType::Duration: return f(DTypeTag<DType::Duration>{});
    case DType::List: return f(DTypeTag<DType::List>{});
    case DType::Struct: return f(DTypeTag<DType::Struct>{});
  }
  return f(DTypeTag<DType::Null>{});  // not a DType value: treated as Null
}

// Width in bytes of one value of a fixed-width type (0 for Null, String, List, Struct; 1 for Boolean).
constexpr int fixed_width(DType t) {
  return visit_dtype(t, [](auto tag) -> int {
    using Tag = decltype(tag);
    if constexpr (Tag::kFixedWidth) {
      return static_cast<int>(sizeof(typename Tag::Storage));
    } else {
      return 0;
    }
  });
}

}  // namespace gw
