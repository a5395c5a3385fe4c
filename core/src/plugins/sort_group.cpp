// Sorting: one stable pass per key from the last key to the first (LSD), each pass ordering the
// current permutation by that key with its nulls moved to the end; fixed-width keys go through a radix
// sort of order-preserving 64-bit codes, texts through a stable comparison sort. Grouping: an
// open-addressing hash table of the key combinations seen, numbered as they first appear.
#include "plugins/sort_group.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "frame/cast.h"

namespace gw::plugins {
namespace {

// Orders and groups rows by number, then copies chosen rows out into new columns. sort_order and
// group_rows share the row limit, the key type check and the 64-bit codes, so they accept the same
// key types and agree on NaN and signed zero. Sorting refines one permutation key by key; grouping
// gives each row a group number and remembers each group's first row. Row numbers and group
// numbers are held in 32 bits while working, which is why the row count is checked before anything
// else.
constexpr uint64_t kSignBit = uint64_t{1} << 63;

// Order-preserving code of a double: NaN above +inf, -0.0 equal to 0.0.
uint64_t double_code(double d) {
  // NaNs of either sign and whatever payload share the largest code, so they sort together and
  // form one group.
  if (std::isnan(d)) return ~uint64_t{0};
  // The comparison is true for -0.0 as well, which is then stored as +0.0; otherwise the two zeros
  // would get different codes and fall into different groups.
  if (d == 0) d = 0;
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  // A negative number's bits grow as the value falls, so they are all flipped; the others get the
  // top bit set to land above them. -2.0 gives 0x3FFF..., -1.0 gives 0x400F... and 1.0 gives
  // 0xBFF0..., which is ascending.
  return (bits & kSignBit) ? ~bits : (bits | kSignBit);
}

bool fixed_key(DType t) {
  return is_numeric(t) || t == DType::Boolean || is_temporal(t) || t == DType::Null;
}

// Codes of row i of a fixed-width key column (only meaningful for present values).
Result<std::vector<uint64_t>> key_codes(const Column& c) {
  const size_t n = c.size();
  std::vector<uint64_t> codes(n, 0);
  const DType t = c.dtype();
  if (t == DType::Null) return codes;
  if (t == DType::UInt64) {
    // These values are already in unsigned order; flipping the top bit here would put values from
    // 2^63 upwards below the small ones.
    const uint64_t* p = c.values<uint64_t>();
    std::copy(p, p + n, codes.begin());
  } else if (is_float(t)) {
    for (size_t i = 0; i < n; ++i) codes[i] = double_code(c.double_at(i));
  } else if (t == DType::Int64 || t == DType::Datetime || t == DType::Time || t == DType::Duration) {
    const int64_t* p = c.values<int64_t>();
    // Flipping the sign bit makes unsigned order match signed order: -1 becomes 0x7FFF...F and 0
    // becomes 0x8000...0.
    for (size_t i = 0; i < n; ++i) codes[i] = static_cast<uint64_t>(p[i]) ^ kSignBit;
  } else {
    for (size_t i = 0; i < n; ++i) codes[i] = static_cast<uint64_t>(c.int_at(i)) ^ kSignBit;
  }
  return codes;
}

// Runs before a key is read, so key_codes and the string comparisons meet just the types they
// handle. `what` is the verb for the message.
Status check_key(const Column& c, std::string_view what) {
  if (fixed_key(c.dtype()) || c.dtype() == DType::String) return Status::success();
  return Error(fmt::format("cannot {} by a column of type {}", what, dtype_name(c.dtype())));
}

// Stable LSD radix sort of (code, row) pairs by code, 16 bits at a time; digits that every code
// shares are skipped.
void radix_sort(std::vector<uint64_t>& codes, std::vector<uint32_t>& rows) {
  const size_t n = codes.size();
  // Short inputs sort an index by comparison and then gather both arrays, which avoids clearing
  // and summing 65536 counters per digit. Both ways are stable, so the result is the same.
  if (n < 4096) {
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return codes[a] < codes[b]; });
    std::vector<uint64_t> c2(n);
    std::vector<uint32_t> r2(n);
    for (size_t i = 0; i < n; ++i) {
      c2[i] = codes[order[i]];
      r2[i] = rows[order[i]];
    }
    codes.swap(c2);
    rows.swap(r2);
    return;
  }
  std::vector<uint64_t> c2(n);
  std::vector<uint32_t> r2(n);
  std::vector<size_t> count(65536);
  for (int shift = 0; shift < 64; shift += 16) {
    std::fill(count.begin(), count.end(), 0);
    for (size_t i = 0; i < n; ++i) ++count[(codes[i] >> shift) & 0xFFFF];
    // When all codes share this digit the pass would move nothing. Integer keys 0 to 4999 differ
    // in the lowest 16 bits alone, so one pass of four runs. codes[0] exists because n is at least
    // 4096 here.
    if (count[(codes[0] >> shift) & 0xFFFF] == n) continue;
    size_t sum = 0;
    // Turns counts into start positions: counts 2, 0, 3 become 0, 2, 2.
    for (auto& c : count) {
      const size_t k = c;
      c = sum;
      sum += k;
    }
    // Walking forward and advancing the slot keeps rows with equal digits in arrival order; later
    // digits rely on that to preserve the order of earlier ones.
    for (size_t i = 0; i < n; ++i) {
      const size_t pos = count[(codes[i] >> shift) & 0xFFFF]++;
      c2[pos] = codes[i];
      r2[pos] = rows[i];
    }
    // A skipped digit does not swap, so the latest order is always in the caller's vectors.
    codes.swap(c2);
    rows.swap(r2);
  }
}

// One stable pass: `perm` ordered by key column c, nulls last.
Status sort_pass(const Column& c, bool descending, std::vector<uint32_t>& perm) {
  const size_t n = perm.size();
  std::vector<uint32_t> present, nulls;
  present.reserve(n);
  const bool has_nulls = c.null_count() != 0;
  for (uint32_t r : perm) {
    if (has_nulls && c.is_null(r)) {
      nulls.push_back(r);
    } else {
      present.push_back(r);
    }
  }
  if (c.dtype() == DType::String) {
    auto less = [&c, descending](uint32_t a, uint32_t b) {
      // Descending swaps the operands. Negating the ascending test would call equal texts less
      // than each other, which stable_sort does not allow.
      return descending ? c.string_at(b) < c.string_at(a) : c.string_at(a) < c.string_at(b);
    };
    std::stable_sort(present.begin(), present.end(), less);
  } else {
    GW_ASSIGN_OR_RETURN(const std::vector<uint64_t> all, key_codes(c));
    std::vector<uint64_t> codes(present.size());
    // Codes are indexed by row number and picked in the current order of the permutation. The
    // complement reverses the order but keeps equal codes equal, so ties stay stable; NaN, the
    // largest code, then comes first among the present values.
    for (size_t i = 0; i < present.size(); ++i) codes[i] = descending ? ~all[present[i]] : all[present[i]];
    radix_sort(codes, present);
  }
  std::copy(present.begin(), present.end(), perm.begin());
  // Nulls keep the order they arrived in, so the less significant keys still decide among them.
  std::copy(nulls.begin(), nulls.end(), perm.begin() + static_cast<std::ptrdiff_t>(present.size()));
  return Status::success();
}

Status check_rows(size_t rows) {
  // Row numbers and the group table's id + 1 must both fit in 32 bits.
  if (rows >= std::numeric_limits<uint32_t>::max()) {
    return Error(fmt::format("too many rows to order or group ({})", rows));
  }
  return Status::success();
}

// The running hash enters the sum, so the order of the keys matters. Overflow wraps, as unsigned
// arithmetic defines.
uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

// Working view of one key during grouping. The column pointer is borrowed from the caller's key
// list, and codes stays empty for a text key.
struct GroupKey {
  const Column* col = nullptr;
  bool text = false;
  std::vector<uint64_t> codes;  // fixed-width keys
  bool nulls = false;
};

BufferPtr make_buffer(std::vector<uint8_t>&& bytes) { return std::make_shared<const Buffer>(Buffer{std::move(bytes)}); }

BufferPtr gathered_validity(const Column& c, const std::vector<size_t>& rows) {
  if (c.null_count() == 0) return nullptr;
  // Bits start as null and are set for present rows; output row 10 is bit 2 of byte 1. The size
  // rounds up, so 9 rows take 2 bytes.
  std::vector<uint8_t> bits((rows.size() + 7) / 8, 0);
  for (size_t k = 0; k < rows.size(); ++k) {
    if (!c.is_null(rows[k])) bits[k >> 3] |= static_cast<uint8_t>(1u << (k & 7));
  }
  return make_buffer(std::move(bits));
}

// T needs to match the width of the values, not their type: the bits are copied unchanged and the
// new column keeps the original dtype.
template <typename T>
ColumnPtr gather_fixed(const Column& c, const std::vector<size_t>& rows) {
  std::vector<uint8_t> bytes(rows.size() * sizeof(T));
  T* dst = reinterpret_cast<T*>(bytes.data());
  const T* in = c.values<T>();
  for (size_t k = 0; k < rows.size(); ++k) dst[k] = in[rows[k]];
  ColumnPtr out = std::make_shared<const Column>(c.dtype(), rows.size(), 0, gathered_validity(c, rows),
                                                 make_buffer(std::move(bytes)), nullptr);
  // A date-time's unit and zone go with its values.
  return c.datetime() == DatetimeMeta{} ? out : out->with_datetime(c.datetime());
}

// Lengths are summed into offsets first, so the character buffer can be allocated once at its
// exact size. Text lengths 3, 0, 2 give offsets 0, 3, 3, 5, one more than there are rows.
ColumnPtr gather_strings(const Column& c, const std::vector<size_t>& rows) {
  const uint64_t* off = c.offsets();
  std::vector<uint8_t> offs((rows.size() + 1) * sizeof(uint64_t));
  uint64_t* out_off = reinterpret_cast<uint64_t*>(offs.data());
  uint64_t total = 0;
  out_off[0] = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    total += off[rows[k] + 1] - off[rows[k]];
    out_off[k + 1] = total;
  }
  std::vector<uint8_t> chars(total);
  const char* src = c.chars();
  for (size_t k = 0; k < rows.size(); ++k) {
    const uint64_t len = out_off[k + 1] - out_off[k];
    if (len) std::memcpy(chars.data() + out_off[k], src + off[rows[k]], len);
  }
  return std::make_shared<const Column>(DType::String, rows.size(), 0, gathered_validity(c, rows),
                                        make_buffer(std::move(offs)), make_buffer(std::move(chars)));
}

ColumnPtr gather_column(const ColumnPtr& c, const std::vector<size_t>& rows) {
  // Tested before the types, so a dictionary column never reaches the code that reads plain
  // buffers.
  if (c->is_dictionary()) return c->take(rows);  // the indices are gathered, the dictionary stays shared
  if (c->dtype() == DType::String) return gather_strings(*c, rows);
  if (c->dtype() == DType::Null) return Column::nulls(DType::Null, rows.size());
  switch (fixed_width(c->dtype())) {
    case 1: return gather_fixed<uint8_t>(*c, rows);
    case 2: return gather_fixed<uint16_t>(*c, rows);
    case 4: return gather_fixed<uint32_t>(*c, rows);
    case 8: return gather_fixed<uint64_t>(*c, rows);
    default: return c->take(rows);  // nested columns
  }
}

}  // namespace

Result<DataFrame> gather_rows(const DataFrame& frame, const std::vector<size_t>& rows) {
  // The typed gatherers index without checks, so every row number is tested here first. Repeated
  // and unordered numbers are fine.
  for (size_t r : rows) {
    if (r >= frame.num_rows()) return Error(fmt::format("row {} out of range", r));
  }
  std::vector<ColumnPtr> cols;
  cols.reserve(frame.num_columns());
  for (const auto& c : frame.columns()) cols.push_back(gather_column(c, rows));
  return DataFrame::make(frame.names(), std::move(cols));
}

Result<std::vector<size_t>> sort_order(const std::vector<ColumnPtr>& keys, bool descending) {
  // The first key sets the row count, so all keys must have its length. Without keys the order is
  // empty.
  const size_t n = keys.empty() ? 0 : keys[0]->size();
  GW_RETURN_IF_ERROR(check_rows(n));
  for (const auto& k : keys) GW_RETURN_IF_ERROR(check_key(*k, "sort"));
  std::vector<uint32_t> perm(n);
  for (uint32_t i = 0; i < n; ++i) perm[i] = i;
  // The first key is sorted last and so dominates, while ties keep the order of the later keys.
  // Rows (b,2), (a,2), (b,1) go to 2, 0, 1 after the number pass and to 1, 2, 0 after the letter
  // pass.
  for (size_t k = keys.size(); k-- > 0;) GW_RETURN_IF_ERROR(sort_pass(*keys[k], descending, perm));
  return std::vector<size_t>(perm.begin(), perm.end());
}

// The row count is passed separately because the key list may be empty; all rows then hash and
// compare alike and form one group.
Result<Grouping> group_rows(const std::vector<ColumnPtr>& keys, size_t rows) {
  GW_RETURN_IF_ERROR(check_rows(rows));
  std::vector<GroupKey> ks;
  for (const auto& k : keys) {
    GW_RETURN_IF_ERROR(check_key(*k, "group"));
    GroupKey g;
    g.col = k.get();
    g.text = k->dtype() == DType::String;
    g.nulls = k->null_count() != 0;
    if (!g.text) {
      GW_ASSIGN_OR_RETURN(g.codes, key_codes(*k));
    }
    ks.push_back(std::move(g));
  }
  auto row_hash = [&ks](size_t i) {
    uint64_t h = 0x243F6A8885A308D3ull;
    for (const auto& k : ks) {
      // Nulls hash to one fixed value. A present value may hash the same, and `same` tells them
      // apart.
      if (k.nulls && k.col->is_null(i)) {
        h = mix(h, 0x5BD1E995ull);
      } else if (k.text) {
        h = mix(h, std::hash<std::string_view>()(k.col->string_at(i)));
      } else {
        h = mix(h, k.codes[i]);
      }
    }
    return h;
  };
  auto same = [&ks](size_t a, size_t b) {
    for (const auto& k : ks) {
      const bool na = k.nulls && k.col->is_null(a), nb = k.nulls && k.col->is_null(b);
      if (na || nb) {
        if (na != nb) return false;
        continue;
      }
      if (k.text ? k.col->string_at(a) != k.col->string_at(b) : k.codes[a] != k.codes[b]) return false;
    }
    return true;
  };

  Grouping g;
  g.ids.resize(rows);
  // The length stays a power of two, so masking the hash gives a slot.
  std::vector<uint32_t> table(1024, 0);  // group id + 1; 0 is an empty slot
  std::vector<uint64_t> group_hash;
  size_t mask = table.size() - 1;
  for (size_t i = 0; i < rows; ++i) {
    const uint64_t h = row_hash(i);
    size_t slot = h & mask;
    while (true) {
      const uint32_t e = table[slot];
      if (e == 0) {
        const auto id = static_cast<uint32_t>(g.first_rows.size());
        table[slot] = id + 1;
        g.first_rows.push_back(i);
        group_hash.push_back(h);
        g.ids[i] = id;
        break;
      }
      // The stored hash rules out most mismatches cheaply, but equal hashes prove nothing, so the
      // keys are compared with the group's first row.
      if (group_hash[e - 1] == h && same(g.first_rows[e - 1], i)) {
        g.ids[i] = e - 1;
        break;
      }
      slot = (slot + 1) & mask;
    }
    // At most half of the slots stay filled, so the probe loop always meets an empty one. The
    // first growth comes with group 513, as 1026 exceeds 1024.
    if (g.first_rows.size() * 2 > table.size()) {
      std::vector<uint32_t> bigger(table.size() * 2, 0);
      mask = bigger.size() - 1;
      // Known groups are distinct, so their saved hashes are enough to place them again without
      // comparing keys. Their numbers do not change.
      for (size_t id = 0; id < group_hash.size(); ++id) {
        size_t s = group_hash[id] & mask;
        while (bigger[s] != 0) s = (s + 1) & mask;
        bigger[s] = static_cast<uint32_t>(id + 1);
      }
      table.swap(bigger);
    }
  }
  return g;
}

}  // namespace gw::plugins
