/*
 * Joins columns of one shape end to end, copying values into new buffers. concat_columns first
 * checks that the parts match, then branches on the dtype: buffers are joined by the joined_*
 * helpers, while the children of List and Struct columns go back through concat_columns. Two mixes
 * are first brought to one form and then joined by a second call: Datetime parts with different
 * units or zones, and String parts that do not share a dictionary. Row counts and offsets are
 * taken relative to each part, so a part that is a slice of a larger column joins correctly.
 */
#include "frame/concat.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame/bitmap.h"
#include "frame/datetime_column.h"

namespace gw {
namespace {

BufferPtr buffer_of(std::vector<uint8_t> bytes) { return std::make_shared<const Buffer>(Buffer{std::move(bytes)}); }

// The joined validity, or null when no part has a null.
BufferPtr joined_validity(std::span<const ColumnPtr> parts, size_t total) {
  // Null counts are looked at first so that a join without nulls carries no bitmap at all.
  bool any = false;
  for (const ColumnPtr& p : parts) any = any || p->null_count() > 0;
  if (!any) return nullptr;
  // Bits start at 0, meaning null, so the loops below write only the rows that hold a value.
  std::vector<uint8_t> bits(bitmap::bytes_for(total), 0);
  size_t row = 0;
  for (const ColumnPtr& p : parts) {
    const size_t n = p->size();
    // A part without nulls still needs its bits set, because another part has made the bitmap
    // necessary.
    if (p->null_count() == 0) {
      for (size_t i = 0; i < n; ++i) bitmap::set(bits.data(), row + i);
    } else {
      for (size_t i = 0; i < n; ++i) {
        if (!p->is_null(i)) bitmap::set(bits.data(), row + i);
      }
    }
    row += n;
  }
  return buffer_of(std::move(bits));
}

// T stands only for the width of a value. Bytes are copied unchanged, so a caller may join floats
// or signed values through an unsigned type of the same size.
template <typename T>
std::vector<uint8_t> joined_values(std::span<const ColumnPtr> parts, size_t total) {
  std::vector<uint8_t> bytes(total * sizeof(T));
  size_t at = 0;
  for (const ColumnPtr& p : parts) {
    // Empty parts are skipped because memcpy must not be given a null pointer, even for zero
    // bytes.
    if (p->size() > 0) std::memcpy(bytes.data() + at, p->values<T>(), p->size() * sizeof(T));
    at += p->size() * sizeof(T);
  }
  return bytes;
}

// Offsets (String and List) rebased so that each part continues where the one before ended.
std::vector<uint8_t> joined_offsets(std::span<const ColumnPtr> parts, size_t total) {
  std::vector<uint64_t> offsets;
  offsets.reserve(total + 1);
  // The leading 0 gives total + 1 offsets: row i spans offsets[i] to offsets[i + 1].
  offsets.push_back(0);
  for (const ColumnPtr& p : parts) {
    const uint64_t* o = p->offsets();
    const uint64_t base = offsets.back();
    // Subtracting o[0] removes the start of a sliced part. Parts with offsets 0, 3, 5 and 7, 9
    // give 0, 3, 5, 7: the last is 5 + (9 - 7).
    for (size_t i = 1; i <= p->size(); ++i) offsets.push_back(base + (o[i] - o[0]));
  }
  std::vector<uint8_t> bytes(offsets.size() * sizeof(uint64_t));
  std::memcpy(bytes.data(), offsets.data(), bytes.size());
  return bytes;
}

}  // namespace

// Datetime unit and zone and the dictionary encoding of strings are not compared; concat_columns
// settles those differences itself.
bool same_shape(const Column& a, const Column& b) {
  if (a.dtype() != b.dtype()) return false;
  if (a.dtype() == DType::List) return same_shape(*a.children()[0], *b.children()[0]);
  if (a.dtype() != DType::Struct) return true;
  // Names are compared in order, so the same fields in another order are a different shape. Equal
  // child counts keep the loop below in range.
  if (a.field_names() != b.field_names() || a.children().size() != b.children().size()) return false;
  for (size_t i = 0; i < a.children().size(); ++i) {
    if (!same_shape(*a.children()[i], *b.children()[i])) return false;
  }
  return true;
}

Result<ColumnPtr> concat_columns(std::span<const ColumnPtr> parts) {
  if (parts.empty()) return make_error("no columns to join");
  for (const ColumnPtr& p : parts) {
    if (!same_shape(*p, *parts[0])) return make_error("columns of different shapes cannot be joined");
  }
  // A single part is returned as it is, sharing its buffers and keeping its encoding.
  if (parts.size() == 1) return parts[0];
  const DType dtype = parts[0]->dtype();
  if (dtype == DType::Datetime) {
    // Pieces of one column share a unit and zone; pieces that do not are joined in microseconds, and
    // keep a zone only when they all have the same one.
    bool same = true;
    for (const ColumnPtr& p : parts) same = same && p->datetime() == parts[0]->datetime();
    if (!same) {
      bool same_zone = true;
      for (const ColumnPtr& p : parts) same_zone = same_zone && p->datetime().zone == parts[0]->datetime().zone;
      std::vector<ColumnPtr> micros;
      micros.reserve(parts.size());
      for (const ColumnPtr& p : parts) {
        const std::string zone = same_zone ? p->datetime().zone : std::string();
        micros.push_back(datetime_as_micros(p)->with_datetime({DatetimeUnit::Micros, zone}));
      }
      // All parts now have equal metadata, so the second call skips this block and goes on to the
      // plain join.
      return concat_columns(micros);
    }
  }
  size_t total = 0;
  for (const ColumnPtr& p : parts) total += p->size();
  if (dtype == DType::Null) return Column::nulls(DType::Null, total);
  // Computed once here, then moved into the result by whichever branch builds it.
  BufferPtr validity = joined_validity(parts, total);

  if (dtype == DType::String) {
    // Parts that share one dictionary stay encoded; any other mix is joined in the plain layout.
    bool one_dictionary = parts[0]->is_dictionary();
    // Dictionaries are compared by pointer. Two with equal contents but separate objects count as
    // different, since only a shared object is known to give each index the same meaning.
    for (const ColumnPtr& p : parts) one_dictionary = one_dictionary && p->dictionary() == parts[0]->dictionary();
    if (one_dictionary) {
      return Column::dictionary_strings(total, std::move(validity), buffer_of(joined_values<uint32_t>(parts, total)),
                                        parts[0]->dictionary());
    }
    for (const ColumnPtr& p : parts) {
      if (p->is_dictionary()) {
        std::vector<ColumnPtr> plain(parts.begin(), parts.end());
        // Every part is made plain, so the second call finds no dictionary and cannot come back
        // here.
        for (ColumnPtr& q : plain) q = plain_strings(q);
        return concat_columns(plain);
      }
    }
    size_t chars = 0;
    // Only the characters between a part's first and last offset are counted, which leaves out
    // text outside a slice. The first offset is read even for a part with no rows, so it must
    // exist.
    for (const ColumnPtr& p : parts) chars += p->offsets()[p->size()] - p->offsets()[0];
    std::vector<uint8_t> bytes(chars);
    size_t at = 0;
    for (const ColumnPtr& p : parts) {
      const uint64_t from = p->offsets()[0];
      const uint64_t len = p->offsets()[p->size()] - from;
      if (len > 0) std::memcpy(bytes.data() + at, p->chars() + from, len);
      at += len;
    }
    return ColumnPtr(std::make_shared<const Column>(DType::String, total, 0, std::move(validity),
                                                    buffer_of(joined_offsets(parts, total)), buffer_of(std::move(bytes))));
  }
  if (dtype == DType::List) {
    std::vector<ColumnPtr> items;
    items.reserve(parts.size());
    for (const ColumnPtr& p : parts) {
      const uint64_t from = p->offsets()[0];
      // Items are cut to the range the rows refer to, so the joined items line up with the rebased
      // offsets.
      items.push_back(p->children()[0]->slice(from, p->offsets()[p->size()] - from));
    }
    GW_ASSIGN_OR_RETURN(ColumnPtr joined, concat_columns(items));
    return ColumnPtr(std::make_shared<const Column>(DType::List, total, 0, std::move(validity),
                                                    buffer_of(joined_offsets(parts, total)), nullptr,
                                                    std::vector<ColumnPtr>{std::move(joined)}));
  }
  if (dtype == DType::Struct) {
    std::vector<ColumnPtr> fields;
    for (size_t f = 0; f < parts[0]->children().size(); ++f) {
      std::vector<ColumnPtr> pieces;
      pieces.reserve(parts.size());
      // Each piece is cut to the row count of its part, so that every joined field lines up with
      // the struct's rows.
      for (const ColumnPtr& p : parts) pieces.push_back(p->children()[f]->slice(0, p->size()));
      GW_ASSIGN_OR_RETURN(ColumnPtr joined, concat_columns(pieces));
      fields.push_back(std::move(joined));
    }
    return ColumnPtr(std::make_shared<const Column>(DType::Struct, total, 0, std::move(validity), nullptr, nullptr,
                                                    std::move(fields), parts[0]->field_names()));
  }
  std::vector<uint8_t> bytes;
  // Dtypes whose width is not 1, 2, 4 or 8 end in the error.
  switch (fixed_width(dtype)) {
    case 1: bytes = joined_values<uint8_t>(parts, total); break;
    case 2: bytes = joined_values<uint16_t>(parts, total); break;
    case 4: bytes = joined_values<uint32_t>(parts, total); break;
    case 8: bytes = joined_values<uint64_t>(parts, total); break;
    default: return make_error("columns of type " + std::string(dtype_name(dtype)) + " cannot be joined");
  }
  ColumnPtr joined = std::make_shared<const Column>(dtype, total, 0, std::move(validity), buffer_of(std::move(bytes)),
                                                   nullptr);
  // The parts agree on unit and zone by now, so the first one speaks for all. Default metadata
  // needs no second step.
  if (dtype == DType::Datetime && parts[0]->datetime() != DatetimeMeta{}) {
    return joined->with_datetime(parts[0]->datetime());
  }
  return joined;
}

}  // namespace gw
