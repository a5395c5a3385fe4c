// Data types of frame columns, their fixed printable names (the names logs and reports show), their
// classification, and the one visitor over them.
//
// visit_dtype is the only switch over DType that code needs: it calls its function with a DTypeTag
// whose dtype is a compile-time constant, so a caller chooses what to do per type once (an encoder, a
// builder, a payload type) with `if constexpr` on the classification helpers below, and a type added
// here shows up everywhere the visitor is used.
#pragma once

#include <cstdint>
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
  Datetime,  // int64 microseconds since 1970-01-01T00:00:00 (naive, no time zone)
  Time,      // int64 microseconds since midnight
  Duration,  // int64 microseconds
  List,      // offsets + one child column
  Struct,    // named child columns
};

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
