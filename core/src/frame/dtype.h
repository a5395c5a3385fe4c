// Data types of frame columns and their fixed printable names (the names logs and reports show).
#pragma once

#include <cstdint>
#include <string_view>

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

bool is_integer(DType t);
bool is_signed_integer(DType t);
bool is_unsigned_integer(DType t);
bool is_float(DType t);
bool is_numeric(DType t);   // integers and floats
bool is_temporal(DType t);  // Date, Datetime, Time, Duration
// Width in bytes of one value of a fixed-width type (0 for Null, String, List, Struct; 1 for Boolean,
// stored as one byte per value).
int fixed_width(DType t);

}  // namespace gw
