// Thrift compact protocol: bounded reader and appending writer.
#include "parquet/thrift_compact.h"

#include <cstring>

namespace gw::parquet {
namespace {

Error truncated() { return make_error("metadata is truncated"); }

// Type codes run without gaps from Stop (0) to Struct (12), so one upper bound is enough. Stop
// passes too, which is why the list and map readers reject zero themselves.
bool known_type(uint8_t t) { return t <= static_cast<uint8_t>(TType::Struct); }

}  // namespace

// Gathers seven bits per byte, lowest group first, until a byte has its high bit clear. The bytes
// 0xAC 0x02 give 0x2C + (2 << 7) = 300.
Result<uint64_t> ThriftReader::varint() {
  uint64_t v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (p_ >= end_) return truncated();
    const uint8_t b = *p_++;
    // Nine bytes fill 63 bits, so the tenth may add only bit 63; a larger payload would be shifted
    // out and lost silently.
    if (shift == 63 && (b & 0x7e) != 0) return make_error("metadata holds an over-long integer");
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return make_error("metadata holds an over-long integer");
}

Status ThriftReader::enter() {
  if (++depth_ > kMaxDepth) {
    // Undo the increment on failure, so that leave() pairs only with an enter() that succeeded.
    --depth_;
    return make_error("metadata nests too deeply");
  }
  return Status::success();
}

// The high nibble of the header byte is the step from the previous field id; zero means the full
// id follows as a zigzag varint. The caller keeps one `last_id` per structure, starting at 0, and
// Stop leaves it unchanged.
Result<FieldHeader> ThriftReader::field(int16_t& last_id) {
  if (p_ >= end_) return truncated();
  const uint8_t b = *p_++;
  FieldHeader h;
  const uint8_t t = b & 0x0f;
  if (!known_type(t)) return make_error("metadata holds an unknown field type");
  h.type = static_cast<TType>(t);
  if (h.type == TType::Stop) return h;
  const uint8_t delta = b >> 4;
  if (delta != 0) {
    h.id = static_cast<int16_t>(last_id + delta);
  } else {
    GW_ASSIGN_OR_RETURN(int64_t id, read_i64());
    if (id < INT16_MIN || id > INT16_MAX) return make_error("metadata holds a bad field id");
    h.id = static_cast<int16_t>(id);
  }
  last_id = h.id;
  if (h.type == TType::True || h.type == TType::False) h.bool_value = h.type == TType::True;
  return h;
}

Result<int64_t> ThriftReader::read_i64() {
  GW_ASSIGN_OR_RETURN(uint64_t u, varint());
  // Undoes zigzag: the low bit is the sign, so 0, 1, 2, 3 decode to 0, -1, 1, -2.
  return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
}

Result<int32_t> ThriftReader::read_i32() {
  GW_ASSIGN_OR_RETURN(int64_t v, read_i64());
  if (v < INT32_MIN || v > INT32_MAX) return make_error("metadata holds an out-of-range integer");
  return static_cast<int32_t>(v);
}

Result<int8_t> ThriftReader::read_byte() {
  if (p_ >= end_) return truncated();
  return static_cast<int8_t>(*p_++);
}

Result<double> ThriftReader::read_double() {
  if (end_ - p_ < 8) return truncated();
  double d;
  std::memcpy(&d, p_, 8);
  p_ += 8;
  return d;
}

// The returned view points into the reader's input, so it is valid only while those bytes are.
Result<std::string_view> ThriftReader::read_binary() {
  GW_ASSIGN_OR_RETURN(uint64_t n, varint());
  // Compare lengths before moving `p_`: a huge `n` must not take part in pointer arithmetic.
  if (n > static_cast<uint64_t>(end_ - p_)) return make_error("metadata declares a string longer than the bytes left");
  std::string_view s(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
  p_ += n;
  return s;
}

Result<ListHeader> ThriftReader::read_list() {
  if (p_ >= end_) return truncated();
  const uint8_t b = *p_++;
  ListHeader h;
  const uint8_t t = b & 0x0f;
  if (!known_type(t) || t == 0) return make_error("metadata holds an unknown list element type");
  h.element = static_cast<TType>(t);
  uint64_t n = b >> 4;
  // Sizes 0 to 14 fit in the nibble; 15 marks a varint size that follows.
  if (n == 15) {
    GW_ASSIGN_OR_RETURN(n, varint());
  }
  // Every element takes at least one byte, so a list never holds more elements than bytes remain.
  if (n > static_cast<uint64_t>(end_ - p_)) return make_error("metadata declares a list longer than the bytes left");
  h.size = static_cast<uint32_t>(n);
  return h;
}

Result<bool> ThriftReader::read_bool_element() {
  if (p_ >= end_) return truncated();
  return *p_++ == 1;
}

Status ThriftReader::skip(TType type) { return skip_at(type, depth_); }

// Depth travels as an argument, starting from the structures already entered, so an early error
// return has no counter to restore.
Status ThriftReader::skip_at(TType type, int depth) {
  if (depth > kMaxDepth) return make_error("metadata nests too deeply");
  switch (type) {
    case TType::True:
    case TType::False:
      return Status::success();  // the value is in the field header
    case TType::Byte:
      return read_byte().ok() ? Status::success() : Status(truncated());
    case TType::I16:
    case TType::I32:
    case TType::I64: {
      // Only the varint's end matters here, so the value is not checked against the narrower I16
      // or I32 range.
      auto v = varint();
      return v.ok() ? Status::success() : Status(v.error());
    }
    case TType::Double:
      return read_double().ok() ? Status::success() : Status(truncated());
    case TType::Binary: {
      auto v = read_binary();
      return v.ok() ? Status::success() : Status(v.error());
    }
    case TType::List:
    case TType::Set: {
      GW_ASSIGN_OR_RETURN(ListHeader h, read_list());
      for (uint32_t i = 0; i < h.size; ++i) {
        // Inside a list each boolean takes a byte of its own; skip_at() would consume nothing for
        // it and lose the position.
        if (h.element == TType::True || h.element == TType::False) {
          GW_RETURN_IF_ERROR(read_bool_element());
        } else {
          GW_RETURN_IF_ERROR(skip_at(h.element, depth + 1));
        }
      }
      return Status::success();
    }
    case TType::Map: {
      GW_ASSIGN_OR_RETURN(uint64_t n, varint());
      // An empty map is just its zero count, with no key/value type byte after it.
      if (n == 0) return Status::success();
      if (n > static_cast<uint64_t>(end_ - p_)) return make_error("metadata declares a map longer than the bytes left");
      if (p_ >= end_) return truncated();
      const uint8_t kv = *p_++;
      const uint8_t kt = kv >> 4;
      const uint8_t vt = kv & 0x0f;
      if (!known_type(kt) || !known_type(vt) || kt == 0 || vt == 0) return make_error("metadata holds a bad map");
      for (uint64_t i = 0; i < n; ++i) {
        for (uint8_t t : {kt, vt}) {
          if (t == 1 || t == 2) {
            GW_RETURN_IF_ERROR(read_bool_element());
          } else {
            GW_RETURN_IF_ERROR(skip_at(static_cast<TType>(t), depth + 1));
          }
        }
      }
      return Status::success();
    }
    case TType::Struct: {
      // Checked before any header is read, so even a structure without fields is refused at the
      // limit.
      if (depth + 1 > kMaxDepth) return make_error("metadata nests too deeply");
      // Field ids restart from 0 in each nested structure.
      int16_t last = 0;
      while (true) {
        GW_ASSIGN_OR_RETURN(FieldHeader h, field(last));
        if (h.type == TType::Stop) return Status::success();
        GW_RETURN_IF_ERROR(skip_at(h.type, depth + 1));
      }
    }
    case TType::Stop:
      break;
  }
  return make_error("metadata holds an unknown field type");
}

void ThriftWriter::varint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

// With last id 1, an I32 field 4 becomes the single byte 0x35. A step above 15, or one that is not
// positive, takes the long form: type byte, then zigzag id.
void ThriftWriter::header(int16_t id, TType type) {
  const int16_t delta = static_cast<int16_t>(id - last_.back());
  if (delta > 0 && delta <= 15) {
    out_.push_back(static_cast<char>((delta << 4) | static_cast<uint8_t>(type)));
  } else {
    out_.push_back(static_cast<char>(type));
    zigzag(id);
  }
  last_.back() = id;
}

// Three I32 elements give 0x35; twenty give 0xF5 0x14. Size 15 already needs the long form,
// because that nibble is the marker.
void ThriftWriter::list(TType element, size_t size) {
  if (size < 15) {
    out_.push_back(static_cast<char>((size << 4) | static_cast<uint8_t>(element)));
  } else {
    out_.push_back(static_cast<char>(0xf0 | static_cast<uint8_t>(element)));
    varint(size);
  }
}

}  // namespace gw::parquet
