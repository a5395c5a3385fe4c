// Parquet file → DataFrame: footer, schema, parallel chunk decoding, value conversion, assembly.
#include "engines/parquet/parquet_reader.h"


#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "parquet/metadata.h"
#include "engines/parquet/schema.h"
#include "frame/bitmap.h"
#include "frame/builder.h"
#include "base/text/utf8.h"
#include "util/memory_pages.h"
#include "util/task_run.h"

namespace gw::parquet {
namespace {

constexpr char kMagic[] = "PAR1";

// Where a flat text column's chunks leave their bytes as soon as each is decoded: one buffer with a
// slot per row group as large as the chunk's uncompressed size, which plain values cannot exceed
// (values expanded from repeated dictionary entries can: such a chunk keeps its own bytes). The column
// is this buffer with the gaps between the slots closed, so the decoded chunks of a column never stand
// beside a second copy of it, and each chunk's buffer goes on the thread that made it.
struct TextSpace {
  static constexpr uint64_t kNotPlaced = UINT64_MAX;
  std::vector<uint8_t> chars;
  std::vector<uint64_t> slot_at;  // row group g's slot is [slot_at[g], slot_at[g + 1])
  std::vector<uint64_t> placed;   // the bytes row group g left in its slot, or kNotPlaced

  // Moves the bytes into row group g's slot when they fit.
  void place(size_t g, std::vector<uint8_t>& bytes) {
    if (bytes.size() > slot_at[g + 1] - slot_at[g]) return;
    if (!bytes.empty()) std::memcpy(chars.data() + slot_at[g], bytes.data(), bytes.size());
    placed[g] = bytes.size();
    bytes = std::vector<uint8_t>{};
  }
  bool is_placed(size_t g) const { return placed[g] != kNotPlaced; }
};

// A leaf's level streams over all row groups, and its values as each row group's chunk gave them
// (values are never concatenated: the frame column is built from the parts directly).
struct LeafData {
  TextSpace* space = nullptr;  // where the parts' bytes are, when the leaf has one
  size_t entries = 0;
  std::vector<uint16_t> def;
  std::vector<uint16_t> rep;
  std::vector<PhysicalValues> parts;
  uint16_t def_at(size_t i) const { return def.empty() ? 0 : def[i]; }
  uint16_t rep_at(size_t i) const { return rep.empty() ? 0 : rep[i]; }
  size_t value_count() const {
    size_t n = 0;
    for (const PhysicalValues& p : parts) n += p.size();
    return n;
  }
};

LeafData gather(std::vector<LeafChunk>& chunks) {
  LeafData d;
  if (chunks.size() == 1) {
    d.entries = chunks[0].entries;
    d.def = std::move(chunks[0].def);
    d.rep = std::move(chunks[0].rep);
  } else {
    for (const LeafChunk& c : chunks) d.entries += c.entries;
    if (!chunks.empty() && !chunks[0].def.empty()) d.def.reserve(d.entries);
    if (!chunks.empty() && !chunks[0].rep.empty()) d.rep.reserve(d.entries);
    for (LeafChunk& c : chunks) {
      d.def.insert(d.def.end(), c.def.begin(), c.def.end());
      d.rep.insert(d.rep.end(), c.rep.begin(), c.rep.end());
      c.def = {};
      c.rep = {};
    }
  }
  for (LeafChunk& c : chunks) d.parts.push_back(std::move(c.values));
  chunks.clear();
  return d;
}

// All parts in one store (the rarer value forms use it).
PhysicalValues flatten(std::vector<PhysicalValues>& parts, size_t width) {
  if (parts.size() == 1) return std::move(parts[0]);
  PhysicalValues v;
  v.width = width;
  for (PhysicalValues& p : parts) {
    v.fixed.insert(v.fixed.end(), p.fixed.begin(), p.fixed.end());
    const uint64_t base = v.bytes.chars.size();
    v.bytes.chars.insert(v.bytes.chars.end(), p.bytes.chars.begin(), p.bytes.chars.end());
    for (size_t i = 1; i < p.bytes.offsets.size(); ++i) v.bytes.offsets.push_back(base + p.bytes.offsets[i]);
    p = PhysicalValues{};
  }
  return v;
}

template <typename F>
void for_each_index(size_t n, bool parallel, F&& f) {
  if (parallel && n > 1) {
    run_tasks(n, run_parallelism(), f);
  } else {
    for (size_t i = 0; i < n; ++i) f(i);
  }
}

// A text space for each flat text column whose chunks declare their uncompressed sizes, while all of
// them together stay within four times the file (a size beyond that is not believed, and such a column
// is built from its chunks' own buffers).
std::vector<std::unique_ptr<TextSpace>> text_spaces(const FileMetaData& meta, const Schema& schema, size_t file_size,
                                                    bool parallel) {
  const size_t leaf_count = schema.leaves.size();
  const size_t groups = meta.row_groups.size();
  std::vector<std::unique_ptr<TextSpace>> spaces(leaf_count);
  uint64_t room = uint64_t{4} * file_size;
  for (size_t leaf = 0; leaf < leaf_count && groups > 0; ++leaf) {
    const LeafInfo& info = schema.leaves[leaf];
    if (info.form != ValueForm::Text || info.physical != PhysicalType::ByteArray || info.max_rep > 0) continue;
    std::vector<uint64_t> slot_at(groups + 1, 0);
    bool sized = true;
    for (size_t g = 0; g < groups && sized; ++g) {
      const std::vector<ColumnChunk>& columns = meta.row_groups[g].columns;
      sized = leaf < columns.size() && columns[leaf].meta && columns[leaf].meta->total_uncompressed_size >= 0;
      if (sized) {
        const auto declared = static_cast<uint64_t>(columns[leaf].meta->total_uncompressed_size);
        sized = declared <= room;
        slot_at[g + 1] = slot_at[g] + (sized ? declared : 0);
        sized = sized && slot_at[g + 1] <= room;
      }
    }
    if (!sized || slot_at[groups] == 0) continue;
    room -= slot_at[groups];
    auto space = std::make_unique<TextSpace>();
    space->slot_at = std::move(slot_at);
    space->placed.assign(groups, TextSpace::kNotPlaced);
    spaces[leaf] = std::move(space);
  }
  // Allocated before any chunk is decoded (the columns side by side), so no decoding waits for one.
  std::vector<TextSpace*> made;
  for (const auto& space : spaces) {
    if (space) made.push_back(space.get());
  }
  for_each_index(made.size(), parallel, [&](size_t i) {
    const auto total = static_cast<size_t>(made[i]->slot_at.back());
    made[i]->chars.reserve(total);
    populate_pages(made[i]->chars.data(), total, parallel ? run_parallelism() : 1);
    made[i]->chars.resize(total);
  });
  return spaces;
}

BufferPtr buffer_of(std::vector<uint8_t> bytes) { return std::make_shared<const Buffer>(Buffer{std::move(bytes)}); }

// Which level entries are slots of the leaf and which slots hold a value.
struct Slots {
  size_t count = 0;
  std::vector<uint8_t> validity;  // empty: every slot holds a value
  size_t nulls = 0;
};

Slots slots_of(const LeafInfo& leaf, const LeafData& d) {
  Slots s;
  if (leaf.max_def == 0) {
    s.count = d.entries;
    return s;
  }
  const auto max = static_cast<uint16_t>(leaf.max_def);
  const auto presence = static_cast<uint16_t>(leaf.presence);
  size_t n = 0;
  for (size_t i = 0; i < d.entries; ++i) n += d.def[i] >= presence;
  s.count = n;
  s.validity.assign(bitmap::bytes_for(n), 0);
  size_t k = 0;
  for (size_t i = 0; i < d.entries; ++i) {
    const uint16_t v = d.def[i];
    if (v < presence) continue;
    if (v == max) {
      bitmap::set(s.validity.data(), k);
    } else {
      ++s.nulls;
    }
    ++k;
  }
  if (s.nulls == 0) s.validity.clear();
  return s;
}

// Fixed-width frame values from the parts: convert(raw, k) gives value k of a part; slots that hold
// a value take the values in order. `kCopy` marks a conversion that is the identity on the bytes.
template <typename Dst, bool kCopy = false, typename F>
ColumnPtr fixed_column(DType dtype, const Slots& s, std::vector<PhysicalValues>& parts, F&& convert) {
  if constexpr (kCopy) {
    // One part without nulls is the column's buffer as it is.
    if (s.validity.empty() && parts.size() == 1 && parts[0].fixed.size() == s.count * sizeof(Dst)) {
      return std::make_shared<const Column>(dtype, s.count, 0, nullptr, buffer_of(std::move(parts[0].fixed)), nullptr);
    }
  }
  std::vector<uint8_t> bytes(s.count * sizeof(Dst));
  auto* out = reinterpret_cast<Dst*>(bytes.data());
  if (s.validity.empty()) {
    size_t pos = 0;
    for (PhysicalValues& p : parts) {
      const size_t n = std::min(p.size(), s.count - pos);
      if constexpr (kCopy) {
        if (n > 0) std::memcpy(out + pos, p.fixed.data(), n * sizeof(Dst));
      } else {
        const uint8_t* raw = p.fixed.data();
        for (size_t k = 0; k < n; ++k) out[pos + k] = convert(raw, k);
      }
      pos += n;
      p = PhysicalValues{};  // each part goes as soon as it is in the column
    }
  } else {
    size_t part = 0, k = 0;
    for (size_t i = 0; i < s.count; ++i) {
      if (!bitmap::get(s.validity.data(), i)) continue;
      while (k >= parts[part].size()) {
        parts[part++] = PhysicalValues{};
        k = 0;
      }
      out[i] = convert(parts[part].fixed.data(), k++);
    }
  }
  BufferPtr validity = s.validity.empty() ? nullptr : buffer_of(s.validity);
  return std::make_shared<const Column>(dtype, s.count, 0, std::move(validity), buffer_of(std::move(bytes)), nullptr);
}

template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
  return r;
}

float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1f;
  const uint32_t mant = h & 0x3ff;
  float f;
  if (exp == 0) {
    f = std::ldexp(static_cast<float>(mant), -24);
  } else if (exp == 31) {
    f = mant == 0 ? INFINITY : NAN;
  } else {
    f = std::ldexp(static_cast<float>(mant | 0x400), static_cast<int>(exp) - 25);
  }
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  bits |= sign;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The unscaled integer of a big-endian two's complement decimal of up to 16 bytes.
Result<__int128> decimal_bytes(const uint8_t* p, size_t n) {
  if (n == 0) return __int128{0};
  const bool negative = (p[0] & 0x80) != 0;
  while (n > 16) {  // leading bytes may only repeat the sign
    if (p[0] != (negative ? 0xff : 0x00)) return make_error("decimal value is wider than 128 bits");
    ++p;
    --n;
  }
  unsigned __int128 u = negative ? ~static_cast<unsigned __int128>(0) : 0;
  for (size_t i = 0; i < n; ++i) u = (u << 8) | p[i];
  return static_cast<__int128>(u);
}

// An INTERVAL (months, days, milliseconds, each unsigned) as an ISO 8601 duration: "P1Y2M3DT4H5M6.5S";
// a zero span is "P0D".
void append_interval_iso(std::string& out, uint32_t months, uint32_t days, uint32_t millis) {
  out += 'P';
  if (months == 0 && days == 0 && millis == 0) {
    out += "0D";
    return;
  }
  if (months >= 12) out += std::to_string(months / 12) + 'Y';
  if (months % 12 != 0) out += std::to_string(months % 12) + 'M';
  if (days != 0) out += std::to_string(days) + 'D';
  if (millis == 0) return;
  out += 'T';
  const uint32_t hours = millis / 3'600'000, minutes = millis / 60'000 % 60, seconds = millis / 1000 % 60;
  const uint32_t fraction = millis % 1000;
  if (hours != 0) out += std::to_string(hours) + 'H';
  if (minutes != 0) out += std::to_string(minutes) + 'M';
  if (seconds != 0 || fraction != 0) {
    out += std::to_string(seconds);
    if (fraction != 0) {
      std::string digits = std::to_string(1000 + fraction).substr(1);
      while (digits.back() == '0') digits.pop_back();
      out += '.' + digits;
    }
    out += 'S';
  }
}

void append_decimal_text(std::string& out, __int128 v, int32_t scale) {
  unsigned __int128 u = v < 0 ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  char digits[64];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0);
  while (n <= scale) digits[n++] = '0';
  if (v < 0) out.push_back('-');
  for (int i = n - 1; i >= 0; --i) {
    out.push_back(digits[i]);
    if (i == scale && scale > 0) out.push_back('.');
  }
}

constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Bytes as text: valid UTF-8 as it is, each byte of an ill-formed sequence as \xNN.
void append_text(std::string& out, const uint8_t* p, size_t n) {
  std::string_view s(reinterpret_cast<const char*>(p), n);
  while (!s.empty()) {
    size_t bad = 0;
    const size_t len = utf8_sequence_length(s, &bad);
    if (len > 0) {
      out.append(s.substr(0, len));
      s.remove_prefix(len);
      continue;
    }
    for (size_t i = 0; i < bad; ++i) out += fmt::format("\\x{:02X}", static_cast<uint8_t>(s[i]));
    s.remove_prefix(bad);
  }
}

bool all_ascii(const std::vector<uint8_t>& bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  uint64_t acc = 0;
  while (n >= 8) {
    acc |= load<uint64_t>(p);
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    acc |= *p++;
    --n;
  }
  return (acc & 0x8080808080808080ULL) == 0;
}

// Strings: append_value(out, k) appends value k for every slot that holds one.
template <typename F>
ColumnPtr scatter_strings(const Slots& s, size_t expected_bytes, F&& append_value) {
  std::vector<uint8_t> offsets((s.count + 1) * sizeof(uint64_t));
  auto* off = reinterpret_cast<uint64_t*>(offsets.data());
  std::string chars;
  chars.reserve(expected_bytes);
  off[0] = 0;
  size_t k = 0;
  for (size_t i = 0; i < s.count; ++i) {
    if (s.validity.empty() || bitmap::get(s.validity.data(), i)) append_value(chars, k++);
    off[i + 1] = chars.size();
  }
  BufferPtr validity = s.validity.empty() ? nullptr : buffer_of(s.validity);
  return std::make_shared<const Column>(DType::String, s.count, 0, std::move(validity), buffer_of(std::move(offsets)),
                                        buffer_of(std::vector<uint8_t>(chars.begin(), chars.end())));
}

// Every value of the part is well-formed UTF-8: the whole buffer is, and no value starts inside a
// sequence (with a continuation byte).
bool values_are_utf8(const PhysicalValues& p) {
  if (p.utf8_known) return true;
  const ByteArrays& b = p.bytes;
  if (all_ascii(b.chars)) return true;
  const std::string_view all(reinterpret_cast<const char*>(b.chars.data()), b.chars.size());
  if (!is_valid_utf8(all)) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b.length(i) > 0 && (b.chars[b.offsets[i]] & 0xC0) == 0x80) return false;
  }
  return true;
}

// The bytes of the parts that left them in the leaf's text space go back to the parts (the forms that
// work on all values at once read them there).
void restore_placed(TextSpace* space, std::vector<PhysicalValues>& parts) {
  if (space == nullptr) return;
  for (size_t g = 0; g < parts.size(); ++g) {
    if (!space->is_placed(g)) continue;
    const uint8_t* from = space->chars.data() + space->slot_at[g];
    parts[g].bytes.chars.assign(from, from + space->placed[g]);
    space->placed[g] = TextSpace::kNotPlaced;
  }
  space->chars = std::vector<uint8_t>{};
}

// Text column from BYTE_ARRAY parts whose values are all well-formed. When every part left its bytes
// in the text space, the slots are moved together in place and the space becomes the column's buffer.
// Otherwise one part's bytes are taken over as they are, or several parts go into one buffer of the
// column's exact size, each part copying its bytes into its own range in parallel and letting them go.
// One task rebuilds the offsets around the nulls meanwhile.
ColumnPtr text_column(const Slots& s, std::vector<PhysicalValues>& parts, TextSpace* space, bool parallel) {
  const size_t n_parts = parts.size();
  auto placed = [&](size_t i) { return space != nullptr && space->is_placed(i); };
  auto part_size = [&](size_t i) -> uint64_t { return placed(i) ? space->placed[i] : parts[i].bytes.chars.size(); };
  std::vector<uint64_t> char_at(n_parts + 1, 0);  // where each part's bytes start in the column
  for (size_t i = 0; i < n_parts; ++i) char_at[i + 1] = char_at[i] + part_size(i);
  const size_t total = static_cast<size_t>(char_at[n_parts]);
  bool all_placed = space != nullptr;
  for (size_t i = 0; i < n_parts && all_placed; ++i) all_placed = placed(i);

  std::vector<uint8_t> chars;
  bool copy = false;
  if (all_placed) {
    // Each part moves down by the room left unused before it; in order, so nothing is overwritten.
    uint8_t* base = space->chars.data();
    for (size_t i = 0; i < n_parts; ++i) {
      if (space->slot_at[i] != char_at[i] && space->placed[i] > 0) {
        std::memmove(base + char_at[i], base + space->slot_at[i], static_cast<size_t>(space->placed[i]));
      }
    }
    release_pages(base + total, space->chars.size() - total);
    space->chars.resize(total);
    chars = std::move(space->chars);
  } else if (n_parts == 1 && !placed(0)) {
    chars = std::move(parts[0].bytes.chars);
  } else {
    chars.reserve(total);
    populate_pages(chars.data(), total, parallel ? run_parallelism() : 1);
    chars.resize(total);
    copy = true;
  }
  std::vector<uint8_t> offsets((s.count + 1) * sizeof(uint64_t));
  auto* off = reinterpret_cast<uint64_t*>(offsets.data());
  auto fill_offsets = [&] {
    off[0] = 0;
    size_t pos = 0;  // slot
    for (size_t i = 0; i < n_parts; ++i) {
      const ByteArrays& b = parts[i].bytes;
      const uint64_t base = char_at[i];
      size_t k = 0;
      const size_t n = b.size();
      while (k < n && pos < s.count) {
        if (s.validity.empty() || bitmap::get(s.validity.data(), pos)) {
          off[pos + 1] = base + b.offsets[k + 1];
          ++k;
        } else {
          off[pos + 1] = off[pos];
        }
        ++pos;
      }
    }
    for (; pos < s.count; ++pos) off[pos + 1] = off[pos];  // trailing nulls
  };
  if (!copy) {
    fill_offsets();
  } else {
    // Task 0 rebuilds the offsets; task i copies part i - 1 (its offsets stay for task 0).
    for_each_index(n_parts + 1, parallel, [&](size_t task) {
      if (task == 0) {
        fill_offsets();
        return;
      }
      const size_t i = task - 1;
      std::vector<uint8_t>& own = parts[i].bytes.chars;
      const uint8_t* from = placed(i) ? space->chars.data() + space->slot_at[i] : own.data();
      const size_t n = static_cast<size_t>(part_size(i));
      if (n > 0) std::memcpy(chars.data() + char_at[i], from, n);
      own = std::vector<uint8_t>{};
    });
  }
  if (space != nullptr) space->chars = std::vector<uint8_t>{};
  for (PhysicalValues& p : parts) p = PhysicalValues{};
  BufferPtr validity = s.validity.empty() ? nullptr : buffer_of(s.validity);
  return std::make_shared<const Column>(DType::String, s.count, 0, std::move(validity), buffer_of(std::move(offsets)),
                                        buffer_of(std::move(chars)));
}

// Text column from coded parts with well-formed dictionaries: the parts' dictionaries one after another
// become the column's dictionary (each entry kept once per row group), the rows hold indices into it.
Result<ColumnPtr> coded_text_column(const Slots& s, std::vector<PhysicalValues>& parts) {
  uint64_t entries = 0;
  for (const PhysicalValues& p : parts) entries += p.dictionary.size();
  if (entries >= UINT32_MAX) return make_error("column's dictionaries hold too many values");
  ByteArrays dict;
  if (parts.size() == 1) {
    dict = std::move(parts[0].dictionary);
  } else {
    size_t chars = 0;
    for (const PhysicalValues& p : parts) chars += p.dictionary.chars.size();
    dict.chars.reserve(chars);
    dict.offsets.reserve(static_cast<size_t>(entries) + 1);
    for (const PhysicalValues& p : parts) {
      const uint64_t base = dict.chars.size();
      dict.chars.insert(dict.chars.end(), p.dictionary.chars.begin(), p.dictionary.chars.end());
      for (size_t i = 1; i < p.dictionary.offsets.size(); ++i) dict.offsets.push_back(base + p.dictionary.offsets[i]);
    }
  }
  std::vector<uint8_t> indices(s.count * sizeof(uint32_t), 0);
  auto* out = reinterpret_cast<uint32_t*>(indices.data());
  size_t pos = 0;
  uint32_t base = 0;
  for (PhysicalValues& p : parts) {
    size_t k = 0;
    const size_t n = p.indices.size();
    while (k < n && pos < s.count) {
      if (s.validity.empty() || bitmap::get(s.validity.data(), pos)) out[pos] = base + p.indices[k++];
      ++pos;
    }
    base += static_cast<uint32_t>(p.dictionary.size());
    p = PhysicalValues{};
  }
  std::vector<uint8_t> offsets(dict.offsets.size() * sizeof(uint64_t));
  std::memcpy(offsets.data(), dict.offsets.data(), offsets.size());
  const size_t dict_entries = dict.size();
  ColumnPtr dictionary = std::make_shared<const Column>(DType::String, dict_entries, 0, nullptr,
                                                        buffer_of(std::move(offsets)), buffer_of(std::move(dict.chars)));
  BufferPtr validity = s.validity.empty() ? nullptr : buffer_of(s.validity);
  return Column::dictionary_strings(s.count, std::move(validity), buffer_of(std::move(indices)), std::move(dictionary));
}

// Coded parts as plain byte arrays, charged to the run.
Status decode_all_coded(std::vector<PhysicalValues>& parts) {
  for (PhysicalValues& p : parts) {
    GW_RETURN_IF_ERROR(decode_coded(p, [](uint64_t n) -> Status {
      try {
        charge_work(n);
      } catch (const RunLimitExceeded& e) {
        return make_error(e.what());
      }
      return Status::success();
    }));
  }
  return Status::success();
}

Result<ColumnPtr> leaf_column(const LeafInfo& leaf, LeafData& d, bool parallel) {
  const Slots s = slots_of(leaf, d);
  const size_t present = s.count - s.nulls;
  if (leaf.form != ValueForm::Null && d.value_count() != present) {
    return make_error(fmt::format("column holds {} values where its levels call for {}", d.value_count(), present));
  }
  auto& parts = d.parts;
  using P = const uint8_t*;
  switch (leaf.form) {
    case ValueForm::Null:
      return Column::nulls(DType::Null, s.count);
    case ValueForm::Bool:
      return fixed_column<uint8_t>(DType::Boolean, s, parts, [](P raw, size_t k) { return static_cast<uint8_t>(raw[k] != 0); });
    case ValueForm::Float32:
      return fixed_column<float, true>(DType::Float32, s, parts, [](P raw, size_t k) { return load<float>(raw + 4 * k); });
    case ValueForm::Float64:
      return fixed_column<double, true>(DType::Float64, s, parts, [](P raw, size_t k) { return load<double>(raw + 8 * k); });
    case ValueForm::Float16:
      return fixed_column<float>(DType::Float32, s, parts, [](P raw, size_t k) { return half_to_float(load<uint16_t>(raw + 2 * k)); });
    case ValueForm::Date:
      return fixed_column<int32_t, true>(DType::Date, s, parts, [](P raw, size_t k) { return load<int32_t>(raw + 4 * k); });
    case ValueForm::TimeMillis:
      return fixed_column<int64_t>(DType::Time, s, parts, [](P raw, size_t k) { return int64_t{load<int32_t>(raw + 4 * k)} * 1000; });
    case ValueForm::TimeMicros:
      return fixed_column<int64_t, true>(DType::Time, s, parts, [](P raw, size_t k) { return load<int64_t>(raw + 8 * k); });
    case ValueForm::TimeNanos:
      return fixed_column<int64_t>(DType::Time, s, parts, [](P raw, size_t k) { return floor_div(load<int64_t>(raw + 8 * k), 1000); });
    case ValueForm::TimestampMillis:
    case ValueForm::TimestampMicros:
    case ValueForm::TimestampNanos: {
      // Stored in the file's own unit, so no digit is lost; the zone says whether they are UTC instants.
      ColumnPtr col = fixed_column<int64_t, true>(DType::Datetime, s, parts,
                                                  [](P raw, size_t k) { return load<int64_t>(raw + 8 * k); });
      return leaf.datetime == DatetimeMeta{} ? col : col->with_datetime(leaf.datetime);
    }
    case ValueForm::Int96Timestamp:
      return fixed_column<int64_t>(DType::Datetime, s, parts, [](P raw, size_t k) {
        const int64_t nanos = load<int64_t>(raw + 12 * k);
        const int64_t julian = load<int32_t>(raw + 12 * k + 8);
        return saturating_mul(julian - 2440588, 86400000000LL) + floor_div(nanos, 1000);
      });
    case ValueForm::Int: {
      const bool wide = leaf.physical == PhysicalType::Int64;
      switch (leaf.dtype) {
        case DType::Int8: return fixed_column<int8_t>(leaf.dtype, s, parts, [](P raw, size_t k) { return static_cast<int8_t>(load<int32_t>(raw + 4 * k)); });
        case DType::Int16: return fixed_column<int16_t>(leaf.dtype, s, parts, [](P raw, size_t k) { return static_cast<int16_t>(load<int32_t>(raw + 4 * k)); });
        case DType::UInt8: return fixed_column<uint8_t>(leaf.dtype, s, parts, [](P raw, size_t k) { return static_cast<uint8_t>(load<int32_t>(raw + 4 * k)); });
        case DType::UInt16: return fixed_column<uint16_t>(leaf.dtype, s, parts, [](P raw, size_t k) { return static_cast<uint16_t>(load<int32_t>(raw + 4 * k)); });
        case DType::UInt32: return fixed_column<uint32_t, true>(leaf.dtype, s, parts, [](P raw, size_t k) { return load<uint32_t>(raw + 4 * k); });
        case DType::Int32: return fixed_column<int32_t, true>(leaf.dtype, s, parts, [](P raw, size_t k) { return load<int32_t>(raw + 4 * k); });
        case DType::UInt64: return fixed_column<uint64_t, true>(leaf.dtype, s, parts, [](P raw, size_t k) { return load<uint64_t>(raw + 8 * k); });
        default:
          if (wide) return fixed_column<int64_t, true>(DType::Int64, s, parts, [](P raw, size_t k) { return load<int64_t>(raw + 8 * k); });
          return fixed_column<int64_t>(DType::Int64, s, parts, [](P raw, size_t k) { return int64_t{load<int32_t>(raw + 4 * k)}; });
      }
    }
    case ValueForm::Text:
      if (leaf.physical == PhysicalType::ByteArray) {
        bool coded = !parts.empty();
        for (const PhysicalValues& p : parts) coded = coded && p.coded && p.utf8_known;
        if (coded) return coded_text_column(s, d.parts);
        GW_RETURN_IF_ERROR(decode_all_coded(d.parts));
        bool clean = true;
        for (const PhysicalValues& p : parts) clean = clean && values_are_utf8(p);
        if (clean) return text_column(s, d.parts, d.space, parallel);
      }
      break;
    default:
      break;
  }
  // The rarer forms work on all values at once.
  restore_placed(d.space, d.parts);
  GW_RETURN_IF_ERROR(decode_all_coded(d.parts));
  const PhysicalValues v = flatten(d.parts, physical_width(leaf.physical, leaf.type_length));
  const uint8_t* raw = v.fixed.data();
  switch (leaf.form) {
    case ValueForm::DecimalFloat:
    case ValueForm::DecimalText: {
      // Unscaled values first, so a value wider than 128 bits fails the read before any output.
      std::vector<__int128> unscaled(present);
      for (size_t k = 0; k < present; ++k) {
        switch (leaf.physical) {
          case PhysicalType::Int32: unscaled[k] = load<int32_t>(raw + 4 * k); break;
          case PhysicalType::Int64: unscaled[k] = load<int64_t>(raw + 8 * k); break;
          case PhysicalType::FixedLenByteArray: {
            GW_ASSIGN_OR_RETURN(unscaled[k], decimal_bytes(raw + v.width * k, v.width));
            break;
          }
          default: {
            GW_ASSIGN_OR_RETURN(unscaled[k], decimal_bytes(v.bytes.data(k), v.bytes.length(k)));
            break;
          }
        }
      }
      if (leaf.form == ValueForm::DecimalFloat) {
        const double div = kPow10[leaf.scale];
        std::vector<PhysicalValues> none;
        std::vector<uint8_t> bytes(s.count * sizeof(double));
        auto* out = reinterpret_cast<double*>(bytes.data());
        size_t k = 0;
        for (size_t i = 0; i < s.count; ++i) {
          if (s.validity.empty() || bitmap::get(s.validity.data(), i)) out[i] = static_cast<double>(unscaled[k++]) / div;
        }
        BufferPtr validity = s.validity.empty() ? nullptr : buffer_of(s.validity);
        return ColumnPtr(std::make_shared<const Column>(DType::Float64, s.count, 0, std::move(validity), buffer_of(std::move(bytes)), nullptr));
      }
      return scatter_strings(s, present * 8, [&](std::string& out, size_t k) { append_decimal_text(out, unscaled[k], leaf.scale); });
    }
    case ValueForm::Uuid:
      return scatter_strings(s, present * 36, [&](std::string& out, size_t k) {
        const uint8_t* p = raw + 16 * k;
        static const char kHex[] = "0123456789abcdef";
        for (int i = 0; i < 16; ++i) {
          if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
          out.push_back(kHex[p[i] >> 4]);
          out.push_back(kHex[p[i] & 15]);
        }
      });
    case ValueForm::Interval:
      return scatter_strings(s, present * 24, [&](std::string& out, size_t k) {
        const uint8_t* p = raw + 12 * k;
        append_interval_iso(out, load<uint32_t>(p), load<uint32_t>(p + 4), load<uint32_t>(p + 8));
      });
    case ValueForm::Text: {
      if (leaf.physical == PhysicalType::FixedLenByteArray) {
        return scatter_strings(s, v.fixed.size(), [&](std::string& out, size_t k) { append_text(out, raw + v.width * k, v.width); });
      }
      const ByteArrays& b = v.bytes;
      return scatter_strings(s, b.chars.size(), [&](std::string& out, size_t k) {
        std::string_view text(reinterpret_cast<const char*>(b.data(k)), b.length(k));
        if (is_valid_utf8(text)) {
          out.append(text);
        } else {
          append_text(out, b.data(k), b.length(k));
        }
      });
    }
    default:
      break;
  }
  return make_error("column has an unknown value form");
}

struct Assembler {
  const Schema& schema;
  std::vector<LeafData>& data;
  std::vector<ColumnPtr>& leaves;

  Result<ColumnPtr> build(const FieldNode& node) {
    switch (node.kind) {
      case FieldNode::Kind::Leaf:
        return leaves[node.leaf];
      case FieldNode::Kind::Struct: {
        const LeafData& d = data[node.leaf];
        std::vector<bool> valid;
        size_t n = 0;
        bool any_null = false;
        for (size_t i = 0; i < d.entries; ++i) {
          if (d.rep_at(i) > node.parent_rep || d.def_at(i) < node.presence) continue;
          const bool ok = !node.nullable || d.def_at(i) >= node.def_level;
          valid.push_back(ok);
          any_null |= !ok;
          ++n;
        }
        if (!any_null) valid.clear();
        std::vector<ColumnPtr> children;
        std::vector<std::string> names;
        for (const FieldNode& c : node.children) {
          GW_ASSIGN_OR_RETURN(ColumnPtr col, build(c));
          if (col->size() != n) return make_error(fmt::format("field '{}' of '{}' does not line up with its siblings", c.name, node.name));
          children.push_back(std::move(col));
          names.push_back(c.name);
        }
        return make_struct_column(unique_names(std::move(names), "field_"), std::move(children), n, valid);
      }
      case FieldNode::Kind::List: {
        const LeafData& d = data[node.leaf];
        std::vector<uint64_t> offsets{0};
        std::vector<bool> valid;
        bool any_null = false;
        for (size_t i = 0; i < d.entries; ++i) {
          const uint16_t r = d.rep_at(i);
          const uint16_t df = d.def_at(i);
          if (r <= node.parent_rep) {
            if (df < node.presence) continue;
            const bool ok = !node.nullable || df >= node.def_level;
            any_null |= !ok;
            valid.push_back(ok);
            offsets.push_back(offsets.back() + (df >= node.element_def ? 1 : 0));
          } else if (r == node.rep_level) {
            if (offsets.size() < 2) return make_error(fmt::format("list '{}' continues before it starts", node.name));
            ++offsets.back();
          }
        }
        if (!any_null) valid.clear();
        GW_ASSIGN_OR_RETURN(ColumnPtr element, build(node.children[0]));
        if (element->size() != offsets.back()) {
          return make_error(fmt::format("list '{}' does not line up with its elements", node.name));
        }
        return make_list_column(offsets, std::move(element), valid);
      }
    }
    return make_error("unknown schema node");
  }
};

// The leaves whose level streams a Struct or List node reads (every other leaf's levels can go as
// soon as its column is built).
void mark_shaping_leaves(const std::vector<FieldNode>& nodes, std::vector<bool>& kept) {
  for (const FieldNode& node : nodes) {
    if (node.kind == FieldNode::Kind::Leaf) continue;
    kept[node.leaf] = true;
    mark_shaping_leaves(node.children, kept);
  }
}


Result<DataFrame> read_impl(std::string_view bytes, const ParquetReadOptions& options) {
  if (bytes.size() < 12) return make_error("file is too short to be Parquet");
  if (bytes.substr(0, 4) != kMagic) return make_error("file does not start with the Parquet magic PAR1");
  const std::string_view tail = bytes.substr(bytes.size() - 4);
  if (tail == "PARE") return make_error("encrypted Parquet files are not supported");
  if (tail != kMagic) return make_error("file does not end with the Parquet magic PAR1 (truncated?)");
  const uint32_t footer_len = load<uint32_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() - 8);
  if (footer_len > bytes.size() - 12) return make_error("footer length exceeds the file");
  const size_t footer_start = bytes.size() - 8 - footer_len;
  GW_ASSIGN_OR_RETURN(FileMetaData meta, parse_file_metadata(bytes.substr(footer_start, footer_len)));
  GW_ASSIGN_OR_RETURN(Schema schema, build_schema(meta.schema));
  const size_t leaf_count = schema.leaves.size();
  uint64_t total_rows = 0;
  for (size_t g = 0; g < meta.row_groups.size(); ++g) {
    const RowGroup& rg = meta.row_groups[g];
    if (rg.columns.size() != leaf_count) {
      return make_error(fmt::format("row group {} has {} columns, the schema {}", g, rg.columns.size(), leaf_count));
    }
    if (rg.num_rows < 0) return make_error(fmt::format("row group {} declares a negative row count", g));
    total_rows += static_cast<uint64_t>(rg.num_rows);
  }

  DecodeBudget budget(options.limits.max_decoded_bytes);
  const size_t groups = meta.row_groups.size();
  std::vector<bool> levels_kept(leaf_count, false);  // leaves whose levels shape a Struct or List
  mark_shaping_leaves(schema.columns, levels_kept);

  // Tasks go column by column, so a column's chunks are done close together; whichever task decodes
  // a column's last chunk builds the frame column right away and lets the chunks go, so the decoded
  // chunks of the whole file never stand beside the finished frame.
  std::vector<std::vector<LeafChunk>> chunks(leaf_count, std::vector<LeafChunk>(groups));
  std::vector<std::optional<Error>> errors(leaf_count * groups);  // by row group, then column
  std::unique_ptr<std::atomic<size_t>[]> pending(new std::atomic<size_t>[leaf_count]);
  for (size_t leaf = 0; leaf < leaf_count; ++leaf) pending[leaf].store(groups, std::memory_order_relaxed);
  std::atomic<bool> failed{false};
  std::vector<std::unique_ptr<TextSpace>> spaces = text_spaces(meta, schema, bytes.size(), options.parallel);
  std::vector<LeafData> data(leaf_count);
  std::vector<ColumnPtr> leaves(leaf_count);
  std::vector<std::optional<Error>> leaf_errors(leaf_count);
  auto build_leaf = [&](size_t leaf) {
    try {
      const LeafInfo& info = schema.leaves[leaf];
      data[leaf] = gather(chunks[leaf]);
      data[leaf].space = spaces[leaf].get();
      auto col = leaf_column(info, data[leaf], options.parallel);
      if (col.ok()) {
        leaves[leaf] = std::move(col).value();
      } else {
        leaf_errors[leaf] = col.error();
      }
    } catch (const std::bad_alloc&) {
      leaf_errors[leaf] = make_error("out of memory");
    }
    data[leaf].parts = {};
    spaces[leaf].reset();
    if (!levels_kept[leaf]) {
      data[leaf].def = {};
      data[leaf].rep = {};
    }
  };
  for_each_index(leaf_count * groups, options.parallel, [&](size_t task) {
    const size_t leaf = task / groups;
    const size_t g = task % groups;
    const size_t slot = g * leaf_count + leaf;
    try {
      auto r = read_column_chunk(bytes, footer_start, meta.row_groups[g].columns[leaf], schema.leaves[leaf],
                                 options.limits, budget);
      if (r.ok()) {
        chunks[leaf][g] = std::move(r).value();
        // Text is checked here, on the thread that decoded it and while it is still in cache.
        PhysicalValues& v = chunks[leaf][g].values;
        const LeafInfo& info = schema.leaves[leaf];
        if (info.form == ValueForm::Text && info.physical == PhysicalType::ByteArray && !v.coded && !v.utf8_known) {
          v.utf8_known = values_are_utf8(v);
        }
        if (spaces[leaf] && !v.coded && v.utf8_known) spaces[leaf]->place(g, v.bytes.chars);
      } else {
        errors[slot] = r.error();
      }
    } catch (const std::bad_alloc&) {
      errors[slot] = make_error("out of memory");
    }
    if (errors[slot]) failed.store(true, std::memory_order_relaxed);
    if (pending[leaf].fetch_sub(1, std::memory_order_acq_rel) == 1 && !failed.load(std::memory_order_relaxed)) {
      build_leaf(leaf);
    }
  });
  for (size_t slot = 0; slot < errors.size(); ++slot) {
    if (errors[slot]) {
      return errors[slot]->wrap(fmt::format("row group {}, column '{}'", slot / leaf_count,
                                            schema.leaves[slot % leaf_count].path));
    }
  }
  if (groups == 0) for_each_index(leaf_count, options.parallel, build_leaf);
  for (size_t leaf = 0; leaf < leaf_count; ++leaf) {
    if (leaf_errors[leaf]) return leaf_errors[leaf]->wrap(fmt::format("column '{}'", schema.leaves[leaf].path));
  }

  Assembler assembler{schema, data, leaves};
  std::vector<std::string> names;
  std::vector<ColumnPtr> columns;
  for (const FieldNode& node : schema.columns) {
    GW_ASSIGN_OR_RETURN(ColumnPtr col, assembler.build(node));
    if (col->size() != total_rows) {
      return make_error(fmt::format("column '{}' holds {} rows where the row groups declare {}", node.name, col->size(),
                                    total_rows));
    }
    names.push_back(node.name);
    columns.push_back(std::move(col));
  }
  return DataFrame::make_unique_names(std::move(names), std::move(columns));
}

}  // namespace

Result<DataFrame> read_parquet(std::string_view bytes, const ParquetReadOptions& options) {
  try {
    return read_impl(bytes, options);
  } catch (const std::bad_alloc&) {
    return make_error("out of memory while reading the file");
  }
}

}  // namespace gw::parquet
