// The Parquet schema as the reader sees it: the flat element list turned into a tree of frame
// columns (leaf, Struct, List), each with the definition and repetition levels that locate its values
// in the leaf level streams, and each leaf with the frame dtype its physical values become. LIST and
// MAP groups follow the format's rules, including the older two-level list forms; a repeated field
// outside a LIST group is a list of that field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "parquet/metadata.h"
#include "frame/dtype.h"
#include "base/result.h"

namespace gw::parquet {

// How a leaf's physical values become frame values.
enum class ValueForm : uint8_t {
  Bool,          // BOOLEAN → Boolean
  Int,           // INT32/INT64 → an integer dtype (narrowed or widened as the annotation says)
  Float32,       // FLOAT → Float32
  Float64,       // DOUBLE → Float64
  Float16,       // 2-byte FIXED_LEN_BYTE_ARRAY → Float32
  Date,          // INT32 days
  TimeMillis,    // INT32 → Time (µs)
  TimeMicros,    // INT64 → Time
  TimeNanos,     // INT64 → Time
  TimestampMillis,  // INT64 → Datetime in the file's unit (LeafInfo::datetime), UTC-adjusted ones zoned "UTC"
  TimestampMicros,
  TimestampNanos,
  Int96Timestamp,   // INT96 → Datetime (µs)
  DecimalFloat,  // any decimal of precision ≤ 15 → Float64 (exact in its shortest text)
  DecimalText,   // wider decimals → String holding the exact decimal text
  Text,          // BYTE_ARRAY / FIXED_LEN_BYTE_ARRAY text (invalid UTF-8 bytes escaped as \xNN)
  Uuid,          // 16-byte FIXED_LEN_BYTE_ARRAY → String 8-4-4-4-12
  Interval,      // 12-byte INTERVAL (months, days, milliseconds) → String, an ISO 8601 duration
  Null,          // UNKNOWN annotation → Null
};

struct LeafInfo {
  std::string path;  // dotted, for messages
  PhysicalType physical = PhysicalType::Int32;
  int32_t type_length = 0;  // FIXED_LEN_BYTE_ARRAY
  int16_t max_def = 0;
  int16_t max_rep = 0;
  int16_t presence = 0;  // definition level at which a slot of this leaf exists (see FieldNode)
  ValueForm form = ValueForm::Int;
  DType dtype = DType::Int32;
  int32_t scale = 0;  // decimals
  int32_t precision = 0;
  DatetimeMeta datetime;  // timestamps
};

struct FieldNode {
  enum class Kind : uint8_t { Leaf, Struct, List };
  Kind kind = Kind::Leaf;
  std::string name;
  bool nullable = false;
  int16_t def_level = 0;     // definition level at which this node is present (not null)
  int16_t presence = 0;      // definition level at which an instance of this node exists at all
  int16_t parent_rep = 0;    // repetition level of the nearest repeated ancestor
  int16_t rep_level = 0;     // List: repetition level of its repeated node
  int16_t element_def = 0;   // List: definition level at which an element exists
  size_t leaf = 0;           // Leaf: index into Schema::leaves; others: the first leaf below
  std::vector<FieldNode> children;  // Struct fields; List: one element
};

struct Schema {
  std::vector<FieldNode> columns;  // the frame's top-level columns
  std::vector<LeafInfo> leaves;    // in schema order (the order of column chunks)
};

Result<Schema> build_schema(const std::vector<SchemaElement>& elements);

}  // namespace gw::parquet
