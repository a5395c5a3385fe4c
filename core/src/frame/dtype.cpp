// Printable names and classification of column dtypes. The names here are the only place the log
// lines and reports take them from.
#include "frame/dtype.h"

namespace gw {

std::string_view dtype_name(DType t) {
  switch (t) {
    case DType::Null: return "null";
    case DType::Boolean: return "bool";
    case DType::Int8: return "i8";
    case DType::Int16: return "i16";
    case DType::Int32: return "i32";
    case DType::Int64: return "i64";
    case DType::UInt8: return "u8";
    case DType::UInt16: return "u16";
    case DType::UInt32: return "u32";
    case DType::UInt64: return "u64";
    case DType::Float32: return "f32";
    case DType::Float64: return "f64";
    case DType::String: return "str";
    case DType::Date: return "date";
    case DType::Datetime: return "datetime[μs]";
    case DType::Time: return "time";
    case DType::Duration: return "duration[μs]";
    case DType::List: return "list";
    case DType::Struct: return "struct";
  }
  return "unknown";
}

bool is_signed_integer(DType t) {
  return t == DType::Int8 || t == DType::Int16 || t == DType::Int32 || t == DType::Int64;
}

bool is_unsigned_integer(DType t) {
  return t == DType::UInt8 || t == DType::UInt16 || t == DType::UInt32 || t == DType::UInt64;
}

bool is_integer(DType t) { return is_signed_integer(t) || is_unsigned_integer(t); }

bool is_float(DType t) { return t == DType::Float32 || t == DType::Float64; }

bool is_numeric(DType t) { return is_integer(t) || is_float(t); }

bool is_temporal(DType t) {
  return t == DType::Date || t == DType::Datetime || t == DType::Time || t == DType::Duration;
}

int fixed_width(DType t) {
  switch (t) {
    case DType::Boolean:
    case DType::Int8:
    case DType::UInt8: return 1;
    case DType::Int16:
    case DType::UInt16: return 2;
    case DType::Int32:
    case DType::UInt32:
    case DType::Float32:
    case DType::Date: return 4;
    case DType::Int64:
    case DType::UInt64:
    case DType::Float64:
    case DType::Datetime:
    case DType::Time:
    case DType::Duration: return 8;
    case DType::Null:
    case DType::String:
    case DType::List:
    case DType::Struct: return 0;
  }
  return 0;
}

}  // namespace gw
