// The Thrift compact protocol, by hand, for Parquet's footer and page headers. The reader walks a byte
// range with hard bounds: a string, binary or list never claims more than the bytes left, structures
// nest at most kMaxDepth deep, and every fault is an error value, never a read past the end. The
// writer appends to a string. Only what Parquet metadata uses is here (no sets beyond skipping, maps
// only skipped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace gw::parquet {

enum class TType : uint8_t {
  Stop = 0,
  True = 1,
  False = 2,
  Byte = 3,
  I16 = 4,
  I32 = 5,
  I64 = 6,
  Double = 7,
  Binary = 8,
  List = 9,
  Set = 10,
  Map = 11,
  Struct = 12,
};

struct FieldHeader {
  TType type = TType::Stop;
  int16_t id = 0;
  bool bool_value = false;  // for True/False field types
};

struct ListHeader {
  TType element = TType::Stop;
  uint32_t size = 0;
};

class ThriftReader {
 public:
  static constexpr int kMaxDepth = 64;

  ThriftReader(const uint8_t* data, size_t size) : p_(data), end_(data + size), begin_(data) {}

  size_t position() const { return static_cast<size_t>(p_ - begin_); }

  // Structures: enter, read field headers until Stop, leave. Each field's value is read by the
  // caller with the matching read_* or skipped with skip().
  Status enter();
  void leave() { --depth_; }
  Result<FieldHeader> field(int16_t& last_id);

  Result<int64_t> read_i64();  // zigzag varint: I16, I32 and I64 alike
  Result<int32_t> read_i32();
  Result<int8_t> read_byte();
  Result<double> read_double();
  Result<std::string_view> read_binary();
  Result<ListHeader> read_list();
  // A boolean element of a list (fields carry theirs in the header).
  Result<bool> read_bool_element();
  // Skips one value of the given type (structures, lists, maps recursively, within the depth bound).
  Status skip(TType type);

 private:
  Result<uint64_t> varint();
  Status skip_at(TType type, int depth);

  const uint8_t* p_;
  const uint8_t* end_;
  const uint8_t* begin_;
  int depth_ = 0;
};

// Appends compact-protocol bytes to a string. Structures nest through begin_struct/end_struct (which
// keep the last field id per level).
class ThriftWriter {
 public:
  explicit ThriftWriter(std::string& out) : out_(out) { last_.push_back(0); }

  void begin_struct() { last_.push_back(0); }
  void end_struct() {
    out_.push_back(0);
    last_.pop_back();
  }
  void field_struct(int16_t id) {
    header(id, TType::Struct);
    begin_struct();
  }
  void field_bool(int16_t id, bool v) { header(id, v ? TType::True : TType::False); }
  void field_i32(int16_t id, int32_t v) {
    header(id, TType::I32);
    zigzag(v);
  }
  void field_i64(int16_t id, int64_t v) {
    header(id, TType::I64);
    zigzag(v);
  }
  void field_i8(int16_t id, int8_t v) {
    header(id, TType::Byte);
    out_.push_back(static_cast<char>(v));
  }
  void field_binary(int16_t id, std::string_view v) {
    header(id, TType::Binary);
    binary(v);
  }
  void field_list(int16_t id, TType element, size_t size) {
    header(id, TType::List);
    list(element, size);
  }
  // List elements.
  void list(TType element, size_t size);
  void i32(int32_t v) { zigzag(v); }
  void binary(std::string_view v) {
    varint(v.size());
    out_.append(v);
  }

 private:
  void header(int16_t id, TType type);
  void zigzag(int64_t v) { varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void varint(uint64_t v);

  std::string& out_;
  std::vector<int16_t> last_;
};

}  // namespace gw::parquet
