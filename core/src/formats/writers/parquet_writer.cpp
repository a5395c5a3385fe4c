// Parquet writer: schema from the frame's dtypes, shredding of nested columns into leaf level
// streams, per-chunk dictionary choice, PLAIN and RLE_DICTIONARY data pages (v1) with statistics,
// codecs, and the footer.
#include "formats/writers/parquet_writer.h"


#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>

#include <fmt/format.h>

#include "parquet/codecs.h"
#include "parquet/encodings.h"
#include "parquet/metadata.h"
#include "frame/bitmap.h"
#include "frame/builder.h"
#include "base/text/utf8.h"
#include "util/task_run.h"

namespace gw {
namespace {

using namespace gw::parquet;

// Upper bound for the PLAIN bytes of one chunk's dictionary; try_dictionary gives up as soon as
// they pass it.
constexpr size_t kMaxDictionaryBytes = size_t{1} << 20;
// Number of leading values try_dictionary looks at before it spends time on the whole chunk.
constexpr size_t kDictionarySample = 4096;

// One leaf of the written schema and the values that go into it.
struct Leaf {
  // Names from the column down to the leaf, including the "list" and "element" steps plan_column
  // adds; it becomes path_in_schema.
  std::vector<std::string> path;
  DType dtype = DType::Null;
  PhysicalType physical = PhysicalType::Int32;
  // Highest definition level of the leaf. An entry with exactly this level has a value; a lower
  // one tells at which depth the value is missing.
  int16_t max_def = 0;
  // Number of lists around the leaf. At 0 no repetition levels are collected or written.
  int16_t max_rep = 0;
  // Flat leaf: the frame column itself (nulls inside). Nested leaf: its non-null values in order, with
  // the level streams and, per row, where its entries and values start.
  ColumnPtr flat;
  bool nested = false;
  // Values gathered by the Shredder: fixed-width ones in dense_fixed in the column's own width,
  // strings in dense_chars with dense_offsets. finish_dense turns them into the column `dense`.
  std::vector<uint8_t> dense_fixed;
  std::vector<uint64_t> dense_offsets{0};
  std::vector<uint8_t> dense_chars;
  ColumnPtr dense;
  std::vector<uint16_t> def;
  std::vector<uint16_t> rep;
  // Both start with 0 and gain one element per row, so row r covers [row_entry[r], row_entry[r +
  // 1]) of the levels and the same range of row_value among the values. This lets encode_chunk cut
  // any row range without a scan.
  std::vector<uint64_t> row_entry{0};
  std::vector<uint64_t> row_value{0};
};

// The C++ type one value of dtype T takes in the file: Parquet has no integers narrower than 32
// bits, so smaller ones widen (keeping their sign); void where values are not fixed-width.
template <DType T>
using physical_value_t = std::conditional_t<
    T == DType::Boolean || is_float(T) || std::is_void_v<storage_t<T>>, storage_t<T>,
    std::conditional_t<(sizeof(std::conditional_t<std::is_void_v<storage_t<T>>, char, storage_t<T>>) > 4),
                       std::conditional_t<is_unsigned_integer(T), uint64_t, int64_t>,
                       std::conditional_t<is_unsigned_integer(T), uint32_t, int32_t>>>;

// The physical type follows the widened C++ type, so signed and unsigned integers of one width
// share a type. An unsigned 32-bit column becomes Int32, and only the annotation tells a reader
// that it is unsigned.
template <DType T>
constexpr PhysicalType physical_type() {
  using V = physical_value_t<T>;
  if constexpr (T == DType::Boolean) return PhysicalType::Boolean;
  else if constexpr (T == DType::String) return PhysicalType::ByteArray;
  else if constexpr (std::is_same_v<V, float>) return PhysicalType::Float;
  else if constexpr (std::is_same_v<V, double>) return PhysicalType::Double;
  else if constexpr (std::is_void_v<V>) return PhysicalType::Int32;  // Null (all values absent)
  else if constexpr (sizeof(V) == 8) return PhysicalType::Int64;
  else return PhysicalType::Int32;
}

PhysicalType physical_of(DType t) {
  return visit_dtype(t, [](auto tag) { return physical_type<decltype(tag)::kType>(); });
}

void annotate(SchemaElement& e, DType t) {
  using K = LogicalType::Kind;
  visit_dtype(t, [&](auto tag) {
    constexpr DType T = decltype(tag)::kType;
    // Int32 and Int64 need no annotation because a bare physical type already means them. This
    // also leaves only widths 8 and 16 to tell apart on the signed side.
    if constexpr (is_integer(T) && !(T == DType::Int32 || T == DType::Int64)) {
      // Every integer but the two the physical types already are carries its width and sign.
      constexpr auto bits = static_cast<int8_t>(8 * sizeof(storage_t<T>));
      constexpr bool is_signed = is_signed_integer(T);
      constexpr ConvertedType converted = is_signed ? (bits == 8 ? ConvertedType::Int8 : ConvertedType::Int16)
                                          : bits == 8  ? ConvertedType::Uint8
                                          : bits == 16 ? ConvertedType::Uint16
                                          : bits == 32 ? ConvertedType::Uint32
                                                       : ConvertedType::Uint64;
      e.logical.kind = K::Integer;
      e.logical.bit_width = bits;
      e.logical.is_signed = is_signed;
      e.converted = converted;
    } else if constexpr (T == DType::String) {
      e.logical.kind = K::String;
      e.converted = ConvertedType::Utf8;
    } else if constexpr (T == DType::Date) {
      e.logical.kind = K::Date;
      e.converted = ConvertedType::Date;
    } else if constexpr (T == DType::Datetime || T == DType::Time) {
      e.logical.kind = T == DType::Datetime ? K::Timestamp : K::Time;
      e.logical.adjusted_to_utc = false;
      // Provisional for Datetime columns: plan_column replaces the unit and the UTC flag with
      // those of the column.
      e.logical.unit = TimeUnit::Micros;
    } else if constexpr (T == DType::Null) {
      e.logical.kind = K::Unknown;
    }
  });
}

// Schema elements and leaves for one frame column (recursively for nested ones).
Status plan_column(const std::string& name, const Column& col, int16_t def, int16_t rep, std::vector<std::string> path,
                   std::vector<SchemaElement>& schema, std::vector<Leaf>& leaves, bool nested, int depth) {
  // Bounds the recursion, and with it the stack and the 16-bit levels, for deeply nested columns.
  if (depth > 64) return make_error("column nests too deeply for Parquet");
  // The path is this call's own copy, so sibling fields do not see each other's names.
  path.push_back(name);
  SchemaElement e;
  e.name = name;
  // Every column and field is written as optional, even one without nulls; this is why each adds
  // one definition level.
  e.repetition = Repetition::Optional;
  if (col.dtype() == DType::Struct) {
    // Without fields there would be no leaf to record the struct's rows or nulls in, and the first
    // leaf noted for the column would belong to its neighbour.
    if (col.children().empty()) return make_error(fmt::format("struct column '{}' without fields cannot be stored in Parquet", name));
    e.num_children = static_cast<int32_t>(col.children().size());
    // A group goes in before its children. Schema elements and leaves therefore end up in the same
    // depth-first order, on which Shredder::leaf_count and the column order of the row groups
    // rely.
    schema.push_back(e);
    for (size_t f = 0; f < col.children().size(); ++f) {
      GW_RETURN_IF_ERROR(plan_column(col.field_names()[f], *col.children()[f], static_cast<int16_t>(def + 1), rep, path,
                                     schema, leaves, true, depth + 1));
    }
    return Status::success();
  }
  if (col.dtype() == DType::List) {
    e.num_children = 1;
    e.logical.kind = LogicalType::Kind::List;
    e.converted = ConvertedType::List;
    schema.push_back(e);
    SchemaElement mid;
    mid.name = "list";
    mid.repetition = Repetition::Repeated;
    mid.num_children = 1;
    schema.push_back(mid);
    path.push_back("list");
    // A list adds two definition levels, one for the optional list and one for the repeated group,
    // and one repetition level. A top-level list of integers gives its leaf max_def 3 and max_rep
    // 1: 0 is a null list, 1 an empty list, 2 a null element and 3 a value.
    return plan_column("element", *col.children()[0], static_cast<int16_t>(def + 2), static_cast<int16_t>(rep + 1), path,
                       schema, leaves, true, depth + 1);
  }
  e.type = physical_of(col.dtype());
  annotate(e, col.dtype());
  if (col.dtype() == DType::Datetime) {
    // The column's own unit, and UTC adjustment for zoned values (they are UTC instants).
    const DatetimeMeta& meta = col.datetime();
    e.logical.unit = meta.unit == DatetimeUnit::Millis ? TimeUnit::Millis
                     : meta.unit == DatetimeUnit::Nanos ? TimeUnit::Nanos
                                                        : TimeUnit::Micros;
    e.logical.adjusted_to_utc = !meta.zone.empty();
  }
  schema.push_back(e);
  Leaf leaf;
  leaf.path = std::move(path);
  leaf.dtype = col.dtype();
  leaf.physical = *e.type;
  // One more than the level above, because the leaf itself is optional. A flat column gets 1, so
  // its levels are just 0 for null and 1 for present.
  leaf.max_def = static_cast<int16_t>(def + 1);
  leaf.max_rep = rep;
  leaf.nested = nested;
  leaves.push_back(std::move(leaf));
  return Status::success();
}

// The bytes of fixed-width value i (values<T>() counts the column's offset in T units).
const uint8_t* value_bytes(const Column& col, size_t i) {
  return visit_dtype(col.dtype(), [&](auto tag) -> const uint8_t* {
    using Storage = typename decltype(tag)::Storage;
    if constexpr (std::is_void_v<Storage>) {
      return reinterpret_cast<const uint8_t*>(col.values<uint64_t>() + i);
    } else {
      return reinterpret_cast<const uint8_t*>(col.values<Storage>() + i);
    }
  });
}

// Nested columns: Dremel shredding of every row into the leaves below the column.
class Shredder {
 public:
  // Appends to the level streams and dense values of the leaves it is given; write_parquet calls
  // value() once per row, in row order, and notes the stream lengths after each row.
  explicit Shredder(std::vector<Leaf>& leaves) : leaves_(leaves) {}

  // Leaves [first, first + count) belong to `col`; `def`/`rep` are the levels above it.
  void value(const Column& col, size_t i, size_t first, int16_t def, int16_t rep, int16_t list_rep) {
    // A null ends the descent: the leaves below get one entry at the level above this column, and
    // whatever the children hold at this position is not written.
    if (col.is_null(i)) {
      emit_nulls(col, first, def, rep);
      return;
    }
    switch (col.dtype()) {
      case DType::Struct: {
        size_t leaf = first;
        for (const ColumnPtr& child : col.children()) {
          // Children are read at the struct's own row i. Being present raises the definition level
          // by one, while the repetition level passes through, as a struct repeats nothing.
          value(*child, i, leaf, static_cast<int16_t>(def + 1), rep, list_rep);
          leaf += leaf_count(*child);
        }
        return;
      }
      case DType::List: {
        ColumnPtr items = col.list_at(i);
        if (items->size() == 0) {
          // An empty list still needs one entry per leaf, one definition level above a null list,
          // so that readers can tell the two apart.
          emit_nulls(*col.children()[0], first, static_cast<int16_t>(def + 1), rep);
          return;
        }
        const auto level = static_cast<int16_t>(list_rep + 1);
        for (size_t k = 0; k < items->size(); ++k) {
          // The first element inherits the level of the list's own start; later ones carry this
          // list's level, meaning that they continue it. For the row [[1, 2], [3]] the values 1, 2
          // and 3 get the repetition levels 0, 2 and 1.
          value(*items, k, first, static_cast<int16_t>(def + 2), k == 0 ? rep : level, level);
        }
        return;
      }
      default:
        append_leaf(leaves_[first], col, i, static_cast<int16_t>(def + 1), rep);
    }
  }

  // Counts leaves exactly as plan_column creates them; the two must agree, or values would go to
  // the wrong leaf.
  static size_t leaf_count(const Column& col) {
    if (col.dtype() == DType::Struct) {
      size_t n = 0;
      for (const ColumnPtr& c : col.children()) n += leaf_count(*c);
      return n;
    }
    if (col.dtype() == DType::List) return leaf_count(*col.children()[0]);
    return 1;
  }

 private:
  void emit_nulls(const Column& col, size_t first, int16_t def, int16_t rep) {
    // Each leaf below gets an entry, since every leaf of a column must account for every row on
    // its own.
    const size_t n = leaf_count(col);
    for (size_t l = first; l < first + n; ++l) {
      leaves_[l].def.push_back(static_cast<uint16_t>(def));
      if (leaves_[l].max_rep > 0) leaves_[l].rep.push_back(static_cast<uint16_t>(rep));
    }
  }

  static void append_leaf(Leaf& leaf, const Column& col, size_t i, int16_t def, int16_t rep) {
    leaf.def.push_back(static_cast<uint16_t>(def));
    if (leaf.max_rep > 0) leaf.rep.push_back(static_cast<uint16_t>(rep));
    // Only the levels are recorded for dtype Null, which has no value bytes.
    if (col.dtype() == DType::String) {
      const std::string_view s = col.string_at(i);
      leaf.dense_chars.insert(leaf.dense_chars.end(), s.begin(), s.end());
      leaf.dense_offsets.push_back(leaf.dense_chars.size());
    } else if (col.dtype() != DType::Null) {
      // Copied in the column's own width; widening to the physical type happens later, in key_of.
      const auto w = static_cast<size_t>(fixed_width(col.dtype()));
      const uint8_t* p = value_bytes(col, i);
      leaf.dense_fixed.insert(leaf.dense_fixed.end(), p, p + w);
    }
  }

  std::vector<Leaf>& leaves_;
};

// Takes over the vector's storage, so callers move large arrays in rather than copy them.
BufferPtr buffer_of(std::vector<uint8_t> bytes) { return std::make_shared<const Buffer>(Buffer{std::move(bytes)}); }

// Parquet strings are UTF-8 by contract and peers refuse anything else: a text column whose bytes are
// not well-formed is written with every ill-formed sequence replaced by U+FFFD (a no-op copy-free
// check for the usual clean column).
ColumnPtr utf8_clean(const ColumnPtr& col) {
  if (col->is_dictionary()) {
    // A clean dictionary makes every value clean; otherwise the values are cleaned one by one.
    if (utf8_clean(col->dictionary()) == col->dictionary()) return col;
    return utf8_clean(plain_strings(col));
  }
  const Column& c = *col;
  const uint64_t* off = c.offsets();
  // Offsets need not start at 0, so the text checked runs from the first row's start to the last
  // row's end.
  const std::string_view all(c.chars() + off[0], static_cast<size_t>(off[c.size()] - off[0]));
  bool ascii = true;
  for (size_t i = 0; i < all.size() && ascii; ++i) ascii = static_cast<unsigned char>(all[i]) < 0x80;
  if (ascii) return col;
  bool clean = is_valid_utf8(all);
  // Valid text as a whole is not enough, because a character may be split between two rows: "\xC3"
  // followed by "\xA9" is valid joined, but neither row is alone. A row that starts with a
  // continuation byte (10xxxxxx) reveals this. Empty rows are passed over, as they have no first
  // byte to read.
  for (size_t i = 0; i < c.size() && clean; ++i) {
    clean = off[i + 1] == off[i] || (static_cast<unsigned char>(c.chars()[off[i]]) & 0xC0) != 0x80;
  }
  if (clean) return col;
  StringColumnBuilder b(c.size(), all.size());
  for (size_t i = 0; i < c.size(); ++i) {
    if (c.is_null(i)) {
      b.append_null();
    } else {
      const std::string_view s = c.string_at(i);
      if (is_valid_utf8(s)) {
        b.append(s);
      } else {
        b.append(utf8_lossy(s));
      }
    }
  }
  return b.finish();
}

void finish_dense(Leaf& leaf) {
  // Counted before the buffers are moved out below. Strings have one offset more than values.
  const size_t values = leaf.dtype == DType::String
                            ? leaf.dense_offsets.size() - 1
                            : (leaf.dtype == DType::Null ? 0 : leaf.dense_fixed.size() / static_cast<size_t>(fixed_width(leaf.dtype)));
  if (leaf.dtype == DType::String) {
    std::vector<uint8_t> off(leaf.dense_offsets.size() * sizeof(uint64_t));
    std::memcpy(off.data(), leaf.dense_offsets.data(), off.size());
    // Cleaning may change the bytes of a value but not the number of values, so row_value stays
    // right.
    leaf.dense = utf8_clean(std::make_shared<const Column>(DType::String, values, 0, nullptr, buffer_of(std::move(off)),
                                                           buffer_of(std::move(leaf.dense_chars))));
  } else if (leaf.dtype == DType::Null) {
    leaf.dense = Column::nulls(DType::Null, 0);
  } else {
    leaf.dense = std::make_shared<const Column>(leaf.dtype, values, 0, nullptr, buffer_of(std::move(leaf.dense_fixed)), nullptr);
  }
  leaf.dense_offsets = {};
}

// The non-null values of one chunk: rows of `col` from `begin`, or the rows listed in `idx`.
struct Values {
  const Column* col = nullptr;
  size_t begin = 0;
  size_t count = 0;
  std::vector<size_t> idx;  // set when the flat column has nulls in the chunk
  // Maps the k-th non-null value of the chunk to its row in col. An empty idx also occurs when all
  // rows of the chunk are null; count is then 0 and no k is valid.
  size_t at(size_t k) const { return idx.empty() ? begin + k : idx[k]; }
};

// A physical value's bits as a dictionary key and for statistics.
uint64_t key_of(const Column& c, size_t i) {
  return visit_dtype(c.dtype(), [&](auto tag) -> uint64_t {
    constexpr DType T = decltype(tag)::kType;
    using V = physical_value_t<T>;
    if constexpr (std::is_void_v<V>) {
      return c.values<uint64_t>()[i];
    } else {
      V v;
      if constexpr (T == DType::Boolean) v = c.values<uint8_t>()[i] != 0;
      else v = static_cast<V>(c.values<storage_t<T>>()[i]);
      // The unused bytes stay zero, so equal values give equal keys. Keys compare bits, not
      // numbers: -0.0 and 0.0 stay two dictionary entries, and each keeps its sign when read back.
      uint64_t key = 0;
      std::memcpy(&key, &v, sizeof v);
      return key;
    }
  });
}

// Meant for the fixed-width numeric types; Boolean and ByteArray are handled by the callers before
// they ask.
size_t physical_size(PhysicalType p) { return p == PhysicalType::Int32 || p == PhysicalType::Float ? 4 : 8; }

// Undoes key_of: the value lies in the first `width` bytes of the key.
void put_key(std::string& out, uint64_t key, size_t width) {
  char b[8];
  std::memcpy(b, &key, 8);
  out.append(b, width);
}

// PLAIN bytes of values [from, to).
void plain_encode(const Leaf& leaf, const Values& v, size_t from, size_t to, std::string& out) {
  const Column& c = *v.col;
  switch (leaf.physical) {
    case PhysicalType::Boolean: {
      const size_t base = out.size();
      // One bit per value, rounded up to whole bytes: 10 values take 2. The bytes start as zero,
      // so only true values need a bit set.
      out.resize(base + (to - from + 7) / 8, '\0');
      auto* bits = reinterpret_cast<uint8_t*>(out.data() + base);
      for (size_t k = from; k < to; ++k) {
        if (c.values<uint8_t>()[v.at(k)] != 0) bitmap::set(bits, k - from);
      }
      return;
    }
    case PhysicalType::ByteArray:
      for (size_t k = from; k < to; ++k) {
        const std::string_view s = c.string_at(v.at(k));
        // Each string is preceded by its length in 4 bytes, as PLAIN byte arrays require.
        const auto len = static_cast<uint32_t>(s.size());
        char b[4];
        std::memcpy(b, &len, 4);
        out.append(b, 4);
        out.append(s);
      }
      return;
    default: {
      const size_t w = physical_size(leaf.physical);
      const bool same_layout = fixed_width(c.dtype()) == static_cast<int>(w);
      // A straight copy needs values that are contiguous and already as wide as the file's type.
      // An 8-bit column stored as Int32, or a chunk with nulls, goes value by value through key_of
      // instead.
      if (same_layout && v.idx.empty()) {
        out.append(reinterpret_cast<const char*>(value_bytes(c, v.begin + from)), (to - from) * w);
        return;
      }
      const size_t base = out.size();
      out.resize(base + (to - from) * w);
      char* dst = out.data() + base;
      for (size_t k = from; k < to; ++k, dst += w) {
        const uint64_t key = key_of(c, v.at(k));
        std::memcpy(dst, &key, w);
      }
    }
  }
}

// Typed comparison of two PLAIN-encoded statistics values of one leaf.
bool stat_less(const Leaf& leaf, std::string_view a, std::string_view b) {
  auto load = [](std::string_view s, auto zero) {
    decltype(zero) v;
    // Copied out because the text of a string need not be aligned for the type. Using the leaf's
    // dtype makes unsigned columns compare as unsigned although their physical type is signed.
    std::memcpy(&v, s.data(), sizeof v);
    return v;
  };
  return visit_dtype(leaf.dtype, [&](auto tag) -> bool {
    using V = physical_value_t<decltype(tag)::kType>;
    if constexpr (std::is_void_v<V>) {
      return a < b;  // byte arrays compare as unsigned bytes
    } else {
      return load(a, V{}) < load(b, V{});
    }
  });
}

// Keeps the bounds as PLAIN bytes, without a length prefix for strings, the form the statistics
// are written in. Both stay unset until something is offered, so chunks of nulls or NaN have no
// bounds.
struct MinMax {
  std::optional<std::string> min, max;
  void offer(const Leaf& leaf, std::string_view v) {
    if (!min || stat_less(leaf, v, *min)) min.emplace(v);
    if (!max || stat_less(leaf, *max, v)) max.emplace(v);
  }
};

// Minimum and maximum of values [from, to) (NaN left out).
MinMax page_minmax(const Leaf& leaf, const Values& v, size_t from, size_t to) {
  MinMax mm;
  if (from >= to || leaf.dtype == DType::Null) return mm;
  const Column& c = *v.col;
  if (leaf.physical == PhysicalType::ByteArray) {
    // The bounds stay views into the column during the scan; only the final two are copied.
    std::string_view lo, hi;
    bool any = false;
    for (size_t k = from; k < to; ++k) {
      const std::string_view s = c.string_at(v.at(k));
      if (!any || s < lo) lo = s;
      if (!any || hi < s) hi = s;
      any = true;
    }
    mm.min.emplace(lo);
    mm.max.emplace(hi);
    return mm;
  }
  // Booleans are bit-packed in the page, but their statistics take a whole byte.
  const size_t w = leaf.physical == PhysicalType::Boolean ? 1 : physical_size(leaf.physical);
  auto typed = [&](auto zero, auto load) {
    using T = decltype(zero);
    bool any = false;
    T lo{}, hi{};
    for (size_t k = from; k < to; ++k) {
      const T x = load(v.at(k));
      if constexpr (std::is_floating_point_v<T>) {
        // A NaN compares false with everything, so as first value it would stay the bound for
        // good.
        if (std::isnan(x)) continue;
      }
      if (!any || x < lo) lo = x;
      if (!any || hi < x) hi = x;
      any = true;
    }
    // A page of nothing but NaN reports no bounds, only its null count.
    if (!any) return;
    if constexpr (std::is_floating_point_v<T>) {
      // -0.0 and +0.0 compare equal: widen the bounds so either order holds.
      if (lo == T{0}) lo = -T{0};
      if (hi == T{0}) hi = T{0};
    }
    std::string a(w, '\0'), b(w, '\0');
    std::memcpy(a.data(), &lo, w);
    std::memcpy(b.data(), &hi, w);
    mm.min = std::move(a);
    mm.max = std::move(b);
  };
  visit_dtype(c.dtype(), [&](auto tag) {
    constexpr DType T = decltype(tag)::kType;
    using V = physical_value_t<T>;
    if constexpr (T == DType::Boolean) {
      typed(V{}, [&](size_t i) { return static_cast<V>(c.values<uint8_t>()[i] != 0); });
    } else if constexpr (!std::is_void_v<V>) {
      typed(V{}, [&](size_t i) { return static_cast<V>(c.values<storage_t<T>>()[i]); });
    }
  });
  return mm;
}

// Open-addressing map from a value to its dictionary index.
template <typename Key>
class DictTable {
 public:
  // Starts with at least twice as many slots as expected keys. The number is a power of two, so
  // that a mask can stand in for the modulo.
  explicit DictTable(size_t expect) {
    size_t cap = 64;
    while (cap < expect * 2) cap <<= 1;
    slots_.assign(cap, -1);
  }
  // Index of `k`, inserting it when new.
  uint32_t find_or_add(const Key& k, size_t hash) {
    // Growing at half full guarantees free slots, without which the probe loop below might never
    // end.
    if (keys_.size() * 2 >= slots_.size()) grow();
    size_t mask = slots_.size() - 1;
    size_t s = hash & mask;
    while (true) {
      const int32_t at = slots_[s];
      if (at < 0) {
        // A slot holds the position of its key in keys_, so indices run 0, 1, 2 in order of first
        // appearance, the same order in which the dictionary page is written.
        slots_[s] = static_cast<int32_t>(keys_.size());
        keys_.push_back(k);
        hashes_.push_back(hash);
        return static_cast<uint32_t>(keys_.size() - 1);
      }
      // Comparing the hashes first spares most comparisons of long strings.
      if (hashes_[static_cast<size_t>(at)] == hash && keys_[static_cast<size_t>(at)] == k) return static_cast<uint32_t>(at);
      s = (s + 1) & mask;
    }
  }
  const std::vector<Key>& keys() const { return keys_; }

 private:
  void grow() {
    std::vector<int32_t> next(slots_.size() * 2, -1);
    const size_t mask = next.size() - 1;
    // The stored keys are all different and their hashes are kept, so they are placed again
    // without hashing or comparing them. The indices already handed out stay valid.
    for (size_t i = 0; i < keys_.size(); ++i) {
      size_t s = hashes_[i] & mask;
      while (next[s] >= 0) s = (s + 1) & mask;
      next[s] = static_cast<int32_t>(i);
    }
    slots_ = std::move(next);
  }
  // Index into keys_, or -1 for a free slot.
  std::vector<int32_t> slots_;
  std::vector<Key> keys_;
  std::vector<size_t> hashes_;
};

inline size_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<size_t>(x);
}

// Dictionary of a chunk when it pays: the PLAIN dictionary page body and every value's index.
struct Dictionary {
  std::string page;
  size_t size = 0;
  // One entry per non-null value of the chunk, in order; encode_chunk slices it page by page.
  std::vector<uint32_t> indices;
};

std::optional<Dictionary> try_dictionary(const Leaf& leaf, const Values& v) {
  // Booleans already take a single bit, and with so few values a dictionary page would hardly pay
  // for its header.
  if (leaf.physical == PhysicalType::Boolean || v.count < 16) return std::nullopt;
  const Column& c = *v.col;
  const size_t sample = std::min(v.count, kDictionarySample);
  Dictionary d;
  d.indices.resize(v.count);
  if (leaf.physical == PhysicalType::ByteArray) {
    // The keys are views into the column's text and copy nothing, so the tables must not outlive
    // the column.
    DictTable<std::string_view> probe(sample);
    for (size_t k = 0; k < sample; ++k) {
      const std::string_view s = c.string_at(v.at(k));
      probe.find_or_add(s, std::hash<std::string_view>{}(s));
    }
    // More than half of the sample being distinct rules a dictionary out: with 4096 values
    // sampled, 2048 distinct ones still pass and 2049 do not.
    if (probe.keys().size() * 2 > sample) return std::nullopt;
    DictTable<std::string_view> table(probe.keys().size() * 2);
    size_t bytes = 0, plain = 0;
    for (size_t k = 0; k < v.count; ++k) {
      const std::string_view s = c.string_at(v.at(k));
      const size_t before = table.keys().size();
      d.indices[k] = table.find_or_add(s, std::hash<std::string_view>{}(s));
      plain += s.size() + 4;
      // The size grows only when the value was new, which the short-circuit ensures. Passing the
      // limit drops the work done so far, and the chunk is written PLAIN.
      if (table.keys().size() != before && (bytes += s.size() + 4) > kMaxDictionaryBytes) return std::nullopt;
    }
    d.size = table.keys().size();
    // Dictionary bytes plus packed indices must come out smaller than the plain form, 4-byte
    // lengths included.
    if (bytes + v.count * static_cast<size_t>(bit_width_of(d.size)) / 8 >= plain) return std::nullopt;
    d.page.reserve(bytes);
    for (std::string_view s : table.keys()) {
      const auto len = static_cast<uint32_t>(s.size());
      char b[4];
      std::memcpy(b, &len, 4);
      d.page.append(b, 4);
      d.page.append(s);
    }
    return d;
  }
  const size_t w = physical_size(leaf.physical);
  // Same steps as for strings, with the value's bits as key.
  DictTable<uint64_t> probe(sample);
  for (size_t k = 0; k < sample; ++k) {
    const uint64_t key = key_of(c, v.at(k));
    probe.find_or_add(key, mix(key));
  }
  if (probe.keys().size() * 2 > sample) return std::nullopt;
  DictTable<uint64_t> table(probe.keys().size() * 2);
  for (size_t k = 0; k < v.count; ++k) {
    const uint64_t key = key_of(c, v.at(k));
    d.indices[k] = table.find_or_add(key, mix(key));
    if (table.keys().size() * w > kMaxDictionaryBytes) return std::nullopt;
  }
  d.size = table.keys().size();
  // For 1000 four-byte values with 10 distinct ones and 4-bit indices, 40 + 500 bytes stand
  // against 4000, so the dictionary is kept.
  if (d.size * w + v.count * static_cast<size_t>(bit_width_of(d.size)) / 8 >= v.count * w) return std::nullopt;
  for (uint64_t key : table.keys()) put_key(d.page, key, w);
  return d;
}

// One encoded column chunk: its bytes (offsets relative to its start) and its metadata.
struct EncodedChunk {
  std::string bytes;
  ColumnMetaData meta;
  // -1 means that the chunk has no dictionary page. Both offsets become file positions only in
  // write_parquet, since chunks are encoded before their place is known.
  int64_t dictionary_offset = -1;
  int64_t data_offset = 0;
};

Status append_page(PageType type, std::string_view body, const ParquetWriteOptions& o, PageHeader header,
                   EncodedChunk& out, size_t& uncompressed_total) {
  std::string packed;
  GW_RETURN_IF_ERROR(compress(o.codec, body, packed));
  // The page header stores both sizes as signed 32-bit numbers.
  if (body.size() > INT32_MAX || packed.size() > INT32_MAX) return make_error("Parquet page exceeds 2 GiB");
  header.type = type;
  header.uncompressed_page_size = static_cast<int32_t>(body.size());
  header.compressed_page_size = static_cast<int32_t>(packed.size());
  std::string head;
  serialize_page_header(header, head);
  // The header counts towards the uncompressed total too, though it is itself never compressed.
  uncompressed_total += head.size() + body.size();
  out.bytes += head;
  out.bytes += packed;
  return Status::success();
}

Statistics to_statistics(const MinMax& mm, int64_t nulls) {
  Statistics s;
  s.null_count = nulls;
  s.min_value = mm.min;
  s.max_value = mm.max;
  return s;
}

// Encodes one leaf for the rows [row_begin, row_end): an optional dictionary page, then the data
// pages. It only reads the leaf, which lets write_parquet run many of these calls at once.
Result<EncodedChunk> encode_chunk(const Leaf& leaf, size_t row_begin, size_t row_end, const ParquetWriteOptions& o) {
  EncodedChunk out;
  // Entries, levels and values of the chunk.
  size_t e0, e1;
  Values v;
  std::vector<uint16_t> def_flat;
  const uint16_t* def;
  const uint16_t* rep = nullptr;
  if (!leaf.nested) {
    e0 = row_begin;
    e1 = row_end;
    const Column& c = *leaf.flat;
    v.col = &c;
    def_flat.resize(e1 - e0);
    // Asks about the whole column: a chunk without nulls still lists its rows in idx when there
    // are nulls elsewhere.
    if (c.null_count() == 0) {
      std::fill(def_flat.begin(), def_flat.end(), uint16_t{1});
      v.begin = row_begin;
      v.count = row_end - row_begin;
    } else {
      for (size_t r = row_begin; r < row_end; ++r) {
        const bool ok = !c.is_null(r);
        // The level is 1 for a present value and 0 for a null, as max_def is 1 for flat columns.
        def_flat[r - row_begin] = ok;
        if (ok) v.idx.push_back(r);
      }
      v.count = v.idx.size();
    }
    def = def_flat.data();
  } else {
    // Row numbers become positions in the level streams and in the dense values. The two differ,
    // because nulls and empty lists have an entry but no value.
    e0 = static_cast<size_t>(leaf.row_entry[row_begin]);
    e1 = static_cast<size_t>(leaf.row_entry[row_end]);
    v.col = leaf.dense.get();
    v.begin = static_cast<size_t>(leaf.row_value[row_begin]);
    v.count = static_cast<size_t>(leaf.row_value[row_end]) - v.begin;
    def = leaf.def.data() + e0;
    if (leaf.max_rep > 0) rep = leaf.rep.data() + e0;
  }
  const size_t entries = e1 - e0;
  const int def_width = bit_width_of(static_cast<uint64_t>(leaf.max_def));
  const int rep_width = bit_width_of(static_cast<uint64_t>(leaf.max_rep));

  std::optional<Dictionary> dict = leaf.dtype == DType::Null ? std::nullopt : try_dictionary(leaf, v);
  size_t uncompressed_total = 0;
  if (dict) {
    out.dictionary_offset = 0;
    PageHeader h;
    h.dictionary = DictionaryPageHeader{static_cast<int32_t>(dict->size), Encoding::Plain};
    GW_RETURN_IF_ERROR(append_page(PageType::DictionaryPage, dict->page, o, h, out, uncompressed_total));
  }
  // Taken after the dictionary page, which has to come first in the chunk; without one this is 0.
  out.data_offset = static_cast<int64_t>(out.bytes.size());

  // Entries per page from the average bytes of a value.
  size_t avg = 1;
  if (leaf.physical == PhysicalType::ByteArray) {
    if (v.count == 0) {
      avg = 1;
    } else if (v.col->is_dictionary()) {
      uint64_t bytes = 0;
      // Dictionary columns have no offsets per row, so the lengths are added up value by value.
      for (size_t k = 0; k < v.count; ++k) bytes += v.col->string_at(v.at(k)).size();
      avg = 4 + bytes / v.count;
    } else {
      // The distance between the first and the last offset gives the text size without a loop; the
      // 4 is the length prefix. For 100 strings of 1600 bytes in total the average is 20, and a
      // page_bytes of 1,000,000 then allows 50,000 entries.
      avg = 4 + (v.col->offsets()[v.at(v.count - 1) + 1] - v.col->offsets()[v.at(0)]) / v.count;
    }
    // With nulls a fixed guess is used for strings. It only steers the page size, so it need not
    // be exact.
    if (!v.idx.empty()) avg = 16;
  } else if (leaf.physical != PhysicalType::Boolean) {
    avg = physical_size(leaf.physical);
  }
  // Pages then hold indices instead of values, so their width counts, rounded up to bytes: 10 bits
  // give 2.
  if (dict) avg = std::max<size_t>(1, static_cast<size_t>(bit_width_of(dict->size)) / 8 + 1);
  const size_t per_page = std::max<size_t>(1, o.page_bytes / std::max<size_t>(avg, 1));

  MinMax chunk_mm;
  int64_t chunk_nulls = 0;
  std::string body;
  // Position of the page's first value among the chunk's non-null values. It lags behind p0 by the
  // entries without a value.
  size_t value_pos = 0;
  // The second condition lets a chunk without entries through once, so that it still gets one
  // empty data page.
  for (size_t p0 = 0; p0 < entries || (p0 == 0 && entries == 0);) {
    size_t p1 = std::min(entries, p0 + per_page);
    while (rep != nullptr && p1 < entries && rep[p1] != 0) ++p1;  // pages start at a row
    size_t values_in_page = 0;
    // Only entries at the highest definition level have a value behind them.
    for (size_t i = p0; i < p1; ++i) values_in_page += def[i] == leaf.max_def;
    body.clear();
    // The order is fixed by the format: repetition levels, definition levels, values. Each kind of
    // level has its byte length in front, and a leaf outside of lists leaves the repetition part
    // out.
    if (leaf.max_rep > 0) {
      std::string levels;
      encode_rle_hybrid(rep + p0, p1 - p0, rep_width, levels);
      const auto len = static_cast<uint32_t>(levels.size());
      body.append(reinterpret_cast<const char*>(&len), 4);
      body += levels;
    }
    {
      std::string levels;
      encode_rle_hybrid(def + p0, p1 - p0, def_width, levels);
      const auto len = static_cast<uint32_t>(levels.size());
      body.append(reinterpret_cast<const char*>(&len), 4);
      body += levels;
    }
    DataPageHeader dh;
    // Counts entries, nulls and empty lists included, not the values stored.
    dh.num_values = static_cast<int32_t>(p1 - p0);
    if (dict) {
      dh.encoding = Encoding::RleDictionary;
      const int bw = bit_width_of(dict->size);
      // The indices are preceded by one byte with their bit width and, unlike the levels, by no
      // length.
      body.push_back(static_cast<char>(bw));
      encode_rle_hybrid(dict->indices.data() + value_pos, values_in_page, bw, body);
    } else {
      dh.encoding = Encoding::Plain;
      plain_encode(leaf, v, value_pos, value_pos + values_in_page, body);
    }
    const MinMax mm = page_minmax(leaf, v, value_pos, value_pos + values_in_page);
    // Every entry without a value counts as null here, so for nested leaves this includes empty
    // lists and null parents.
    const auto nulls = static_cast<int64_t>((p1 - p0) - values_in_page);
    dh.statistics = to_statistics(mm, nulls);
    // The chunk's bounds come from the page bounds, so the values are scanned only once. Pages
    // without bounds contribute nothing.
    if (mm.min) chunk_mm.offer(leaf, *mm.min);
    if (mm.max) chunk_mm.offer(leaf, *mm.max);
    chunk_nulls += nulls;
    PageHeader h;
    h.data = dh;
    GW_RETURN_IF_ERROR(append_page(PageType::DataPage, body, o, h, out, uncompressed_total));
    value_pos += values_in_page;
    // Reached only for the empty chunk, where p0 cannot advance.
    if (p1 == p0) break;
    p0 = p1;
  }

  ColumnMetaData& m = out.meta;
  m.type = leaf.physical;
  // PLAIN is listed with a dictionary as well, because the dictionary page itself is PLAIN; Rle
  // stands for the levels.
  m.encodings = dict ? std::vector<Encoding>{Encoding::Plain, Encoding::Rle, Encoding::RleDictionary}
                     : std::vector<Encoding>{Encoding::Plain, Encoding::Rle};
  m.path_in_schema = leaf.path;
  m.codec = o.codec;
  m.num_values = static_cast<int64_t>(entries);
  m.total_uncompressed_size = static_cast<int64_t>(uncompressed_total);
  m.total_compressed_size = static_cast<int64_t>(out.bytes.size());
  m.statistics = to_statistics(chunk_mm, chunk_nulls);
  return out;
}

}  // namespace

// No option means Snappy. A name not listed here is no error but gives an uncompressed file.
parquet::Codec parquet_codec_for(const std::optional<std::string>& option) {
  if (!option || *option == "snappy") return Codec::Snappy;
  if (*option == "gzip") return Codec::Gzip;
  if (*option == "zstd") return Codec::Zstd;
  if (*option == "lz4") return Codec::Lz4Raw;
  return Codec::Uncompressed;
}

Status write_parquet(const DataFrame& frame, ByteSink& sink, const ParquetWriteOptions& options) {
  FileMetaData meta;
  meta.created_by = "gridwell";
  // Tells readers that the minimum and maximum values follow the order of each column's type, so
  // that they may rely on them.
  meta.type_defined_order = true;
  SchemaElement root;
  root.name = "schema";
  root.num_children = static_cast<int32_t>(frame.num_columns());
  meta.schema.push_back(root);
  std::vector<Leaf> leaves;
  // Index of each frame column's first leaf; a struct column can own several leaves in a row.
  std::vector<size_t> first_leaf;
  for (size_t c = 0; c < frame.num_columns(); ++c) {
    first_leaf.push_back(leaves.size());
    GW_RETURN_IF_ERROR(plan_column(frame.name(c), *frame.column(c), 0, 0, {}, meta.schema, leaves, false, 0));
  }
  const size_t rows = frame.num_rows();
  meta.num_rows = static_cast<int64_t>(rows);
  // Flat columns are written from the frame; nested ones are shredded once.
  for (size_t c = 0; c < frame.num_columns(); ++c) {
    const Column& col = *frame.column(c);
    const size_t first = first_leaf[c];
    // The first leaf speaks for the column: a flat column has just one, and all leaves below a
    // struct or list are nested.
    if (!leaves[first].nested) {
      leaves[first].flat = col.dtype() == DType::String ? utf8_clean(frame.column(c)) : frame.column(c);
      continue;
    }
    const size_t count = Shredder::leaf_count(col);
    Shredder shredder(leaves);
    for (size_t l = first; l < first + count; ++l) {
      leaves[l].row_entry.reserve(rows + 1);
      leaves[l].row_value.reserve(rows + 1);
    }
    for (size_t r = 0; r < rows; ++r) {
      shredder.value(col, r, first, 0, 0, 0);
      for (size_t l = first; l < first + count; ++l) {
        Leaf& leaf = leaves[l];
        // Noted after every row, also when the row added no value. The rows [7, null], [] and null
        // of a list column give row_entry 0, 2, 3, 4 and row_value 0, 1, 1, 1.
        leaf.row_entry.push_back(leaf.def.size());
        const size_t values = leaf.dtype == DType::String ? leaf.dense_offsets.size() - 1
                              : leaf.dtype == DType::Null ? 0
                                                          : leaf.dense_fixed.size() / static_cast<size_t>(fixed_width(leaf.dtype));
        leaf.row_value.push_back(values);
      }
    }
    for (size_t l = first; l < first + count; ++l) finish_dense(leaves[l]);
  }

  std::string head("PAR1");
  GW_RETURN_IF_ERROR(sink.write(head));
  // The sink does not report its position, so it is counted here, starting behind the 4 bytes of
  // "PAR1". Every write up to the footer has to be added, or the offsets in the metadata would be
  // wrong.
  int64_t offset = 4;
  const size_t group_rows = std::max<size_t>(1, options.row_group_rows);
  std::vector<std::pair<size_t, size_t>> groups;
  // Half-open row ranges, the last one possibly shorter: 250 rows in groups of 100 give (0, 100),
  // (100, 200) and (200, 250).
  for (size_t r0 = 0; r0 < rows; r0 += group_rows) groups.emplace_back(r0, std::min(rows, r0 + group_rows));
  if (rows == 0 && !leaves.empty()) groups.emplace_back(0, 0);  // the schema with one empty row group
  // A few row groups at a time are encoded in parallel (every column chunk of them is one task), then
  // written in order; memory stays at the encoded bytes of one batch.
  constexpr size_t kBatch = 4;
  for (size_t g0 = 0; g0 < groups.size(); g0 += kBatch) {
    const size_t g1 = std::min(groups.size(), g0 + kBatch);
    const size_t tasks = (g1 - g0) * leaves.size();
    // One slot per task, sized in advance: each task writes only its own slots, so no lock is
    // needed.
    std::vector<std::optional<EncodedChunk>> chunks(tasks);
    std::vector<std::optional<Error>> errors(tasks);
    auto encode = [&](size_t t) {
      // Tasks run through the leaves of one group before the next group. With 3 leaves, task 7 is
      // leaf 1 of the batch's third group.
      const size_t l = t % leaves.size();
      const auto [r0, r1] = groups[g0 + t / leaves.size()];
      try {
        auto r = encode_chunk(leaves[l], r0, r1, options);
        if (r.ok()) {
          chunks[t] = std::move(r).value();
        } else {
          errors[t] = r.error();
        }
      } catch (const std::bad_alloc&) {
        // Running out of memory is reported like any other error of the task instead of leaving it
        // as an exception.
        errors[t] = make_error("out of memory while encoding a Parquet column");
      }
    };
    if (options.parallel && tasks > 1) {
      run_tasks(tasks, run_parallelism(), encode);
    } else {
      for (size_t t = 0; t < tasks; ++t) encode(t);
    }
    // Checked before any byte of the batch is written, and in task order, so the same error is
    // returned whichever thread failed first.
    for (size_t t = 0; t < tasks; ++t) {
      if (errors[t]) return *errors[t];
    }
    for (size_t g = g0; g < g1; ++g) {
      RowGroup rg;
      rg.num_rows = static_cast<int64_t>(groups[g].second - groups[g].first);
      for (size_t l = 0; l < leaves.size(); ++l) {
        EncodedChunk& ch = *chunks[(g - g0) * leaves.size() + l];
        ColumnChunk cc;
        cc.meta = std::move(ch.meta);
        // Offsets relative to the chunk become file positions by adding where the chunk starts.
        cc.meta->data_page_offset = offset + ch.data_offset;
        if (ch.dictionary_offset >= 0) cc.meta->dictionary_page_offset = offset + ch.dictionary_offset;
        cc.file_offset = offset;
        rg.total_byte_size += cc.meta->total_uncompressed_size;
        GW_RETURN_IF_ERROR(sink.write(ch.bytes));
        offset += static_cast<int64_t>(ch.bytes.size());
        // Releases each chunk as soon as it is written, so the batch's memory shrinks along the
        // way.
        ch.bytes = std::string();
        rg.columns.push_back(std::move(cc));
      }
      meta.row_groups.push_back(std::move(rg));
    }
  }
  // The metadata comes last because it needs the offsets and sizes of all chunks. Readers start
  // from the end of the file: the closing "PAR1", the footer length in front of it, then the
  // metadata.
  std::string footer;
  serialize_file_metadata(meta, footer);
  const auto len = static_cast<uint32_t>(footer.size());
  footer.append(reinterpret_cast<const char*>(&len), 4);
  footer += "PAR1";
  return sink.write(footer);
}

// Only the codec comes from the context; page size, row group size and the parallel switch keep
// the defaults of ParquetWriteOptions. An error returns early, so the completion message appears
// only after a full write.
Status ParquetWriter::write(const DataFrame& frame, ByteSink& sink, const WriteContext& context) const {
  StageTimer timer(context.report, "Write:Parquet generation");
  context.report.debug(fmt::format("Starting Parquet serialization of {} rows", frame.num_rows()));
  ParquetWriteOptions options;
  options.codec = parquet_codec_for(context.write_options().parquet_compression);
  GW_RETURN_IF_ERROR(write_parquet(frame, sink, options));
  context.report.debug("Parquet serialization completed");
  return Status::success();
}

std::unique_ptr<FormatWriter> make_parquet_writer() { return std::make_unique<ParquetWriter>(); }

}  // namespace gw
