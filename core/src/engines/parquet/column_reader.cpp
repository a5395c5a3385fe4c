// Column chunk decoding: page walk, inflation, levels and values.
#include "engines/parquet/column_reader.h"

#include <cstring>

#include <fmt/format.h>

#include "parquet/codecs.h"
#include "base/text/utf8.h"

namespace gw::parquet {
namespace {

// A value outside the named ones falls past the switch to "unknown", the exact text
// unsupported_encoding compares with, so the two must change together.
std::string_view encoding_name(Encoding e) {
  switch (e) {
    case Encoding::Plain: return "PLAIN";
    case Encoding::PlainDictionary: return "PLAIN_DICTIONARY";
    case Encoding::Rle: return "RLE";
    case Encoding::BitPacked: return "BIT_PACKED";
    case Encoding::DeltaBinaryPacked: return "DELTA_BINARY_PACKED";
    case Encoding::DeltaLengthByteArray: return "DELTA_LENGTH_BYTE_ARRAY";
    case Encoding::DeltaByteArray: return "DELTA_BYTE_ARRAY";
    case Encoding::RleDictionary: return "RLE_DICTIONARY";
    case Encoding::ByteStreamSplit: return "BYTE_STREAM_SPLIT";
  }
  return "unknown";
}

// An encoding without a name is reported by its number. A named one is reported "for this column",
// because the same encoding may be accepted for another physical type.
Error unsupported_encoding(Encoding e) {
  const auto v = static_cast<int32_t>(e);
  const std::string_view name = encoding_name(e);
  return make_error(name == "unknown" ? fmt::format("unsupported encoding {}", v)
                                      : fmt::format("unsupported encoding {} for this column", name));
}

// A view that owns nothing: it points into the file bytes or into scratch_, and levels_v1 moves
// its front forward as it consumes the levels.
struct Span {
  const uint8_t* p;
  size_t size;
};

// Collects one column chunk into out_. The caller runs expect, then hands over the pages in file
// order, then calls take once. A dictionary page has to come before the pages that refer to it.
// While a page is being decoded, out_.entries still counts only the earlier pages, so it is the
// index of this page's first level; it moves on only after the page's values are in.
class ChunkDecoder {
 public:
  ChunkDecoder(const LeafInfo& leaf, Codec codec, const ReadLimits& limits, DecodeBudget& budget)
      : leaf_(leaf), codec_(codec), limits_(limits), budget_(budget) {
    // Width 0 stands for variable-length byte arrays and selects the `bytes` store over `fixed`
    // throughout. The output and the dictionary get the same width, so decode_plain can fill
    // either.
    width_ = physical_width(leaf.physical, leaf.type_length);
    out_.values.width = width_;
    dict_.width = width_;
    // A flat text column keeps its dictionary and indices (nested ones are decoded as before).
    coding_ = width_ == 0 && leaf.form == ValueForm::Text && leaf.max_rep == 0;
  }

  // Decodes the entries with decode_plain into dict_, whichever of the two accepted encoding names
  // the header uses. For byte arrays it also notes whether every entry is well-formed UTF-8, which
  // take later passes on as utf8_known.
  Status dictionary_page(const PageHeader& h, std::string_view page) {
    if (!h.dictionary) return make_error("dictionary page has no dictionary header");
    // decode_plain appends, and kept indices refer to one dictionary, so a second page would mix
    // its entries with the first.
    if (have_dict_) return make_error("column chunk holds a second dictionary page");
    const Encoding enc = h.dictionary->encoding;
    if (enc != Encoding::Plain && enc != Encoding::PlainDictionary) return unsupported_encoding(enc);
    if (h.dictionary->num_values < 0) return make_error("dictionary page declares a negative count");
    GW_ASSIGN_OR_RETURN(Span data, inflate(page, static_cast<size_t>(h.uncompressed_page_size)));
    GW_RETURN_IF_ERROR(decode_plain(dict_, data, static_cast<size_t>(h.dictionary->num_values)));
    have_dict_ = true;
    if (width_ == 0) {
      dict_utf8_ = true;
      // Entries are checked one by one: a sequence split between two neighbours would look valid
      // in the joined buffer although neither entry is.
      for (size_t i = 0; i < dict_.bytes.size() && dict_utf8_; ++i) {
        dict_utf8_ = is_valid_utf8(std::string_view(reinterpret_cast<const char*>(dict_.bytes.data(i)), dict_.bytes.length(i)));
      }
    }
    return Status::success();
  }

  // The whole body is inflated at once and then read front to back: repetition levels, definition
  // levels, values. The order matters, as each levels_v1 call leaves `data` at the next section,
  // and non_null needs the definition levels already decoded.
  Status data_page_v1(const PageHeader& h, std::string_view page, uint64_t remaining) {
    if (!h.data) return make_error("data page has no data page header");
    const DataPageHeader& d = *h.data;
    GW_ASSIGN_OR_RETURN(size_t n, page_count(d.num_values, remaining));
    GW_ASSIGN_OR_RETURN(Span data, inflate(page, static_cast<size_t>(h.uncompressed_page_size)));
    GW_RETURN_IF_ERROR(grow_levels(n));
    if (leaf_.max_rep > 0) GW_RETURN_IF_ERROR(levels_v1(d.repetition_level_encoding, data, leaf_.max_rep, n, out_.rep));
    if (leaf_.max_def > 0) GW_RETURN_IF_ERROR(levels_v1(d.definition_level_encoding, data, leaf_.max_def, n, out_.def));
    GW_RETURN_IF_ERROR(values(d.encoding, data, non_null(n)));
    out_.entries += n;
    return Status::success();
  }

  // Here the levels stand uncompressed at the front of the page with their lengths in the header,
  // so they are read straight from `page` and only the bytes after them go through inflate.
  Status data_page_v2(const PageHeader& h, std::string_view page, uint64_t remaining) {
    if (!h.data_v2) return make_error("data page has no data page header");
    const DataPageHeaderV2& d = *h.data_v2;
    GW_ASSIGN_OR_RETURN(size_t n, page_count(d.num_values, remaining));
    if (d.repetition_levels_byte_length < 0 || d.definition_levels_byte_length < 0) {
      return make_error("data page declares negative level lengths");
    }
    const size_t rl = static_cast<size_t>(d.repetition_levels_byte_length);
    const size_t dl = static_cast<size_t>(d.definition_levels_byte_length);
    // The first test keeps the level decoders inside the page; the second keeps the subtraction
    // for `raw` below from wrapping around.
    if (rl + dl > page.size() || rl + dl > static_cast<size_t>(h.uncompressed_page_size)) {
      return make_error("data page levels are longer than the page");
    }
    GW_RETURN_IF_ERROR(grow_levels(n));
    const auto* base = reinterpret_cast<const uint8_t*>(page.data());
    if (leaf_.max_rep > 0) {
      RleDecoder r(base, rl, bit_width_of(static_cast<uint64_t>(leaf_.max_rep)));
      GW_RETURN_IF_ERROR(r.get(out_.rep.data() + out_.entries, n));
      GW_RETURN_IF_ERROR(check_levels(out_.rep.data() + out_.entries, n, leaf_.max_rep));
    }
    if (leaf_.max_def > 0) {
      RleDecoder r(base + rl, dl, bit_width_of(static_cast<uint64_t>(leaf_.max_def)));
      GW_RETURN_IF_ERROR(r.get(out_.def.data() + out_.entries, n));
      GW_RETURN_IF_ERROR(check_levels(out_.def.data() + out_.entries, n, leaf_.max_def));
    }
    const std::string_view rest = page.substr(rl + dl);
    // The header's uncompressed size includes the levels: 1000 bytes with 10 of repetition and 40
    // of definition levels leave 950 for the values.
    const size_t raw = static_cast<size_t>(h.uncompressed_page_size) - rl - dl;
    Span data{reinterpret_cast<const uint8_t*>(rest.data()), rest.size()};
    // A page can opt out of compression even when the chunk has a codec, so both the flag and the
    // codec are asked.
    if (d.is_compressed && codec_ != Codec::Uncompressed) {
      GW_ASSIGN_OR_RETURN(data, inflate(rest, raw));
    }
    GW_RETURN_IF_ERROR(values(d.encoding, data, non_null(n)));
    out_.entries += n;
    return Status::success();
  }

  // Moves the results out, so the decoder must not be used afterwards. Text counts as known UTF-8
  // only if every value came from a checked dictionary. The values are marked coded only if a
  // dictionary was read and no page with values forced stop_coding.
  LeafChunk take() && {
    out_.values.utf8_known = width_ == 0 && have_dict_ && dict_utf8_ && only_dictionary_pages_;
    if (coding_ && have_dict_) {
      out_.values.coded = true;
      out_.values.dictionary = std::move(dict_.bytes);
    }
    return std::move(out_);
  }

  // Room for the values the chunk declares, so the buffers do not grow page by page. Reserving maps
  // no memory until it is written, and the reservation is capped: a count that lies costs nothing.
  void expect(uint64_t values) {
    const uint64_t cap = limits_.max_page_bytes;
    if (width_ > 0) out_.values.fixed.reserve(static_cast<size_t>(std::min<uint64_t>(values * width_, cap)));
    // A level takes two bytes, so half as many entries reach the same byte cap: 512 MiB allow
    // 268,435,456 levels.
    if (leaf_.max_def > 0) out_.def.reserve(static_cast<size_t>(std::min<uint64_t>(values, cap / 2)));
    if (leaf_.max_rep > 0) out_.rep.reserve(static_cast<size_t>(std::min<uint64_t>(values, cap / 2)));
  }

 private:
  // Bounds the count by what the chunk still has to deliver before any buffer is sized from it.
  // This also keeps the caller's running total from passing the chunk's declared count.
  Result<size_t> page_count(int32_t declared, uint64_t remaining) {
    if (declared < 0) return make_error("data page declares a negative count");
    if (static_cast<uint64_t>(declared) > remaining) return make_error("pages hold more values than their column chunk");
    return static_cast<size_t>(declared);
  }

  // Without a codec the result is a view of the file bytes, with no copy and no charge. Otherwise
  // it points into scratch_, which the next call overwrites, so a page's values must be copied out
  // before another page is inflated.
  Result<Span> inflate(std::string_view page, size_t size) {
    if (codec_ == Codec::Uncompressed) {
      if (page.size() != size) return make_error("uncompressed page size differs from its header");
      return Span{reinterpret_cast<const uint8_t*>(page.data()), page.size()};
    }
    // Charged before the resize, so a refused page does not get its allocation.
    GW_RETURN_IF_ERROR(budget_.charge(size));
    scratch_.resize(size);
    GW_RETURN_IF_ERROR(decompress(codec_, page, scratch_.data(), size));
    return Span{scratch_.data(), size};
  }

  // Makes room for n more entries in each stream the leaf has, at two bytes a level: 1000 entries
  // with both streams are charged as 4000 bytes. The new places start at out_.entries, where the
  // level decoders write.
  Status grow_levels(size_t n) {
    const uint64_t per = (leaf_.max_rep > 0 ? 2 : 0) + (leaf_.max_def > 0 ? 2 : 0);
    GW_RETURN_IF_ERROR(budget_.charge(per * n));
    if (leaf_.max_rep > 0) {
      reserve_more(out_.rep, n);
      out_.rep.resize(out_.entries + n);
    }
    if (leaf_.max_def > 0) {
      reserve_more(out_.def, n);
      out_.def.resize(out_.entries + n);
    }
    return Status::success();
  }

  // Needed because a bit width can express more than the maximum: a maximum of 2 takes two bits,
  // which can also spell 3. The largest level is found first and compared once at the end.
  static Status check_levels(const uint16_t* levels, size_t n, int16_t max) {
    uint16_t worst = 0;
    for (size_t i = 0; i < n; ++i) worst = std::max(worst, levels[i]);
    if (worst > static_cast<uint16_t>(max)) return make_error("level exceeds the column's maximum");
    return Status::success();
  }

  // Levels of a v1 page, consuming their bytes from the front of `data`.
  Status levels_v1(Encoding enc, Span& data, int16_t max, size_t n, std::vector<uint16_t>& dst) {
    // The level encodings differ in how their end is found: RLE data carry a four-byte length in
    // front, bit-packed data have none and their size follows from the count.
    const int bw = bit_width_of(static_cast<uint64_t>(max));
    uint16_t* out = dst.data() + out_.entries;
    if (enc == Encoding::Rle) {
      if (data.size < 4) return make_error("data page ends in its levels");
      uint32_t len;
      std::memcpy(&len, data.p, 4);
      if (len > data.size - 4) return make_error("data page levels are longer than the page");
      RleDecoder r(data.p + 4, len, bw);
      GW_RETURN_IF_ERROR(r.get(out, n));
      data.p += 4 + len;
      data.size -= 4 + len;
    } else if (enc == Encoding::BitPacked) {
      GW_RETURN_IF_ERROR(decode_bit_packed_levels(data.p, data.size, bw, n, out));
      // Rounded up to whole bytes: 10 levels of 2 bits are 20 bits, and (20 + 7) / 8 gives 3
      // bytes.
      const size_t used = (n * static_cast<size_t>(bw) + 7) / 8;
      data.p += used;
      data.size -= used;
    } else {
      return unsupported_encoding(enc);
    }
    return check_levels(out, n, max);
  }

  // Only entries at the maximum definition level have a value stored in the page; lower levels
  // mark a null or an empty parent. With a maximum of 2, the levels 2, 0, 2, 1 mean two values. It
  // must run before out_.entries moves on, since it reads this page's levels from there.
  size_t non_null(size_t n) const {
    if (leaf_.max_def == 0) return n;
    const uint16_t* d = out_.def.data() + out_.entries;
    const auto max = static_cast<uint16_t>(leaf_.max_def);
    size_t c = 0;
    for (size_t i = 0; i < n; ++i) c += d[i] == max;
    return c;
  }

  // PLAIN values into `dst` (data pages and the dictionary page).
  Status decode_plain(PhysicalValues& dst, Span data, size_t count) {
    if (width_ == 0) {
      // Each value starts with a four-byte length, so 100 bytes hold at most 25 values, even if
      // all are empty. This bounds the count before it sizes anything.
      if (count > data.size / 4) return make_error("PLAIN byte array data end before all values");
      // Besides the characters, each value costs an eight-byte offset in memory.
      GW_RETURN_IF_ERROR(budget_.charge(data.size + count * 8));
      return decode_plain_byte_array(data.p, data.size, count, dst.bytes, nullptr);
    }
    const size_t base = dst.fixed.size();
    if (leaf_.physical == PhysicalType::Boolean) {
      // Booleans take one bit in the file but one byte in memory: 10 values need 2 bytes of data
      // and 10 bytes of output.
      if ((count + 7) / 8 > data.size) return make_error("PLAIN boolean data end before all values");
      GW_RETURN_IF_ERROR(budget_.charge(count));
      reserve_more(dst.fixed, count);
      dst.fixed.resize(base + count);
      return decode_plain_bool(data.p, data.size, count, dst.fixed.data() + base, nullptr);
    }
    // Dividing the size instead of multiplying the count keeps a huge count from overflowing the
    // test. The width is not zero here, as byte arrays have returned above.
    if (count > data.size / width_) return make_error("PLAIN data end before all values");
    GW_RETURN_IF_ERROR(budget_.charge(count * width_));
    reserve_more(dst.fixed, count * width_);
    dst.fixed.resize(base + count * width_);
    return decode_plain_fixed(data.p, data.size, count, width_, dst.fixed.data() + base, nullptr);
  }

  // Appends a page's `count` non-null values to out_.values, picking the decoder by encoding and
  // refusing encodings that do not fit the physical type. Size checks and budget charges come
  // before the output grows.
  Status values(Encoding enc, Span data, size_t count) {
    PhysicalValues& dst = out_.values;
    // A page of nulls only adds no values, so whatever its encoding, it does not end the coded
    // form. Otherwise stop_coding has to run before the switch, because it replaces the byte
    // arrays that the page is about to extend.
    if (enc != Encoding::PlainDictionary && enc != Encoding::RleDictionary && count > 0) {
      only_dictionary_pages_ = false;
      if (coding_) GW_RETURN_IF_ERROR(stop_coding());
    }
    const PhysicalType pt = leaf_.physical;
    switch (enc) {
      case Encoding::Plain:
        return decode_plain(dst, data, count);
      case Encoding::PlainDictionary:
      case Encoding::RleDictionary:
        return dictionary_values(data, count);
      case Encoding::Rle: {
        // For values this encoding is taken for booleans only: a four-byte length, then runs of
        // one-bit values that are written out as one byte each.
        if (pt != PhysicalType::Boolean) return unsupported_encoding(enc);
        if (data.size < 4) return make_error("RLE boolean data end before all values");
        uint32_t len;
        std::memcpy(&len, data.p, 4);
        if (len > data.size - 4) return make_error("RLE boolean data are longer than the page");
        GW_RETURN_IF_ERROR(budget_.charge(count));
        const size_t base = dst.fixed.size();
        reserve_more(dst.fixed, count);
        dst.fixed.resize(base + count);
        RleDecoder r(data.p + 4, len, 1);
        return r.get(dst.fixed.data() + base, count);
      }
      case Encoding::DeltaBinaryPacked: {
        if (pt != PhysicalType::Int32 && pt != PhysicalType::Int64) return unsupported_encoding(enc);
        GW_RETURN_IF_ERROR(budget_.charge(count * width_));
        const size_t base = dst.fixed.size();
        reserve_more(dst.fixed, count * width_);
        dst.fixed.resize(base + count * width_);
        if (pt == PhysicalType::Int32) {
          return decode_delta_binary_packed<int32_t>(data.p, data.size, count,
                                                     reinterpret_cast<int32_t*>(dst.fixed.data() + base), nullptr);
        }
        return decode_delta_binary_packed<int64_t>(data.p, data.size, count,
                                                   reinterpret_cast<int64_t*>(dst.fixed.data() + base), nullptr);
      }
      case Encoding::DeltaLengthByteArray:
        if (pt != PhysicalType::ByteArray) return unsupported_encoding(enc);
        GW_RETURN_IF_ERROR(budget_.charge(data.size + count * 8));
        return decode_delta_length_byte_array(data.p, data.size, count, dst.bytes);
      case Encoding::DeltaByteArray: {
        if (pt != PhysicalType::ByteArray && pt != PhysicalType::FixedLenByteArray) return unsupported_encoding(enc);
        GW_RETURN_IF_ERROR(budget_.charge(count * 12));
        if (pt == PhysicalType::ByteArray) {
          // Values in this encoding share prefixes with the value before them, so a small page can
          // expand greatly; the page limit is passed along as a bound on the output.
          return decode_delta_byte_array(data.p, data.size, count, dst.bytes, limits_.max_page_bytes);
        }
        // Fixed-length values are decoded as byte arrays first and each length is checked. The
        // fixed store has no offsets, so a single value of another length would shift all values
        // after it.
        ByteArrays tmp;
        GW_RETURN_IF_ERROR(decode_delta_byte_array(data.p, data.size, count, tmp, limits_.max_page_bytes));
        GW_RETURN_IF_ERROR(budget_.charge(tmp.chars.size()));
        for (size_t i = 0; i < tmp.size(); ++i) {
          if (tmp.length(i) != width_) return make_error("DELTA_BYTE_ARRAY value differs from the fixed length");
        }
        dst.fixed.insert(dst.fixed.end(), tmp.chars.begin(), tmp.chars.end());
        return Status::success();
      }
      case Encoding::ByteStreamSplit: {
        if (width_ == 0 || pt == PhysicalType::Boolean || pt == PhysicalType::Int96) return unsupported_encoding(enc);
        if (count > data.size / width_) return make_error("BYTE_STREAM_SPLIT data end before all values");
        GW_RETURN_IF_ERROR(budget_.charge(count * width_));
        const size_t base = dst.fixed.size();
        reserve_more(dst.fixed, count * width_);
        dst.fixed.resize(base + count * width_);
        return decode_byte_stream_split(data.p, data.size, count, width_, dst.fixed.data() + base);
      }
      // Accepted for v1 levels but not for values, so it ends in the error below.
      case Encoding::BitPacked:
        break;
    }
    return unsupported_encoding(enc);
  }

  // Reads one byte of bit width and then the RLE-coded indices. A coded column just keeps the
  // indices; for any other column the named entries are copied to the output.
  Status dictionary_values(Span data, size_t count) {
    if (!have_dict_) return make_error("dictionary-encoded page without a dictionary page");
    // Comes before the width byte is read, so a page with only nulls may have no value bytes at
    // all.
    if (count == 0) return Status::success();
    if (data.size < 1) return make_error("dictionary indices end before all values");
    const int bw = data.p[0];
    if (bw > 32) return make_error("dictionary index bit width out of range");
    GW_RETURN_IF_ERROR(budget_.charge(count * 4));
    // A coded column's indices are its values; otherwise they are only the way to the entries.
    std::vector<uint32_t>& into = coding_ ? out_.values.indices : indices_;
    // Kept indices are appended after those of earlier pages, while indices_ is refilled from its
    // start for each page.
    const size_t first = coding_ ? into.size() : 0;
    if (coding_) reserve_more(into, count);
    into.resize(first + count);
    RleDecoder r(data.p + 1, data.size - 1, bw);
    GW_RETURN_IF_ERROR(r.get(into.data() + first, count));
    const size_t dict_size = dict_.size();
    uint32_t worst = 0;
    for (size_t k = first; k < into.size(); ++k) worst = std::max(worst, into[k]);
    // All indices are checked before the first lookup, so the copy loops below need no test of
    // their own. With 5 entries, index 4 passes and 5 fails; an empty dictionary fails for any
    // index, as 0 >= 0.
    if (worst >= dict_size) {
      return make_error(fmt::format("dictionary index {} out of range (the dictionary holds {} values)", worst, dict_size));
    }
    if (coding_) return Status::success();
    PhysicalValues& dst = out_.values;
    if (width_ == 0) {
      // The lengths are summed first, so that the output is charged and resized once and the copy
      // loop never reallocates.
      uint64_t total = 0;
      for (uint32_t i : indices_) total += dict_.bytes.length(i);
      GW_RETURN_IF_ERROR(budget_.charge(total + count * 8));
      ByteArrays& b = dst.bytes;
      size_t at = b.chars.size();
      // Offsets hold the end of each value after a leading 0, so the first free slot takes the
      // first new end. With offsets {0, 3}, an entry of 4 bytes is copied to position 3 and stores
      // 7 in slot 2.
      size_t slot = b.offsets.size();
      reserve_more(b.chars, total);
      reserve_more(b.offsets, count);
      b.chars.resize(at + total);
      b.offsets.resize(slot + count);
      const uint8_t* dict_chars = dict_.bytes.chars.data();
      const uint64_t* dict_off = dict_.bytes.offsets.data();
      for (uint32_t i : indices_) {
        const size_t len = static_cast<size_t>(dict_off[i + 1] - dict_off[i]);
        // Empty entries skip the copy, since memcpy must not be given null pointers even for zero
        // bytes.
        if (len > 0) std::memcpy(b.chars.data() + at, dict_chars + dict_off[i], len);
        at += len;
        b.offsets[slot++] = at;
      }
      return Status::success();
    }
    GW_RETURN_IF_ERROR(budget_.charge(count * width_));
    const size_t base = dst.fixed.size();
    reserve_more(dst.fixed, count * width_);
    dst.fixed.resize(base + count * width_);
    uint8_t* out = dst.fixed.data() + base;
    const uint8_t* src = dict_.fixed.data();
    // A constant length lets the compiler turn each memcpy into a plain load and store; other
    // widths, such as the 12 bytes of INT96, take the general loop.
    switch (width_) {
      case 4:
        for (size_t k = 0; k < count; ++k) std::memcpy(out + k * 4, src + size_t{indices_[k]} * 4, 4);
        break;
      case 8:
        for (size_t k = 0; k < count; ++k) std::memcpy(out + k * 8, src + size_t{indices_[k]} * 8, 8);
        break;
      default:
        for (size_t k = 0; k < count; ++k) std::memcpy(out + k * width_, src + size_t{indices_[k]} * width_, width_);
    }
    return Status::success();
  }

  // A page that does not refer to the dictionary: the values so far become plain byte arrays and the
  // chunk goes on plain.
  Status stop_coding() {
    // From here on dictionary_values copies entries instead of keeping indices. dict_ is only
    // read, not moved, because later pages may still refer to it.
    coding_ = false;
    PhysicalValues& v = out_.values;
    GW_ASSIGN_OR_RETURN(v.bytes, entries_of(v.indices, dict_.bytes, [this](uint64_t n) { return budget_.charge(n); }));
    v.indices = {};
    return Status::success();
  }

  // The leaf, limits and budget are held by reference and must outlive the decoder.
  const LeafInfo& leaf_;
  Codec codec_;
  const ReadLimits& limits_;
  DecodeBudget& budget_;
  size_t width_ = 0;
  LeafChunk out_;
  PhysicalValues dict_;
  bool have_dict_ = false;
  bool dict_utf8_ = false;
  // Cleared by the first page that brings values in another encoding, as those values were not
  // covered by the dictionary's UTF-8 check.
  bool only_dictionary_pages_ = true;
  bool coding_ = false;  // dictionary indices are kept as the values (see PhysicalValues)
  std::vector<uint8_t> scratch_;
  std::vector<uint32_t> indices_;
};

}  // namespace

// Adds first and tests afterwards, so threads charging at the same time each see the others'
// bytes. Relaxed order is enough because the counter guards no other data. A refused charge stays
// counted.
Status DecodeBudget::charge(uint64_t bytes) {
  const uint64_t before = used_.fetch_add(bytes, std::memory_order_relaxed);
  // The second comparison catches a sum that wraps past 64 bits and would otherwise look small.
  if (before + bytes > limit_ || before + bytes < before) {
    return make_error(fmt::format("file decodes to more than the limit of {} MiB", limit_ >> 20));
  }
  if (run_ != nullptr) {
    // The run reports its limit by throwing; the exception becomes an error here, so decoding has
    // one way to fail.
    try {
      run_->charge_work(bytes);
    } catch (const RunLimitExceeded& e) {
      return make_error(e.what());
    }
  }
  return Status::success();
}

size_t physical_width(PhysicalType type, int32_t type_length) {
  switch (type) {
    // This is the width in memory, where each boolean takes a whole byte.
    case PhysicalType::Boolean: return 1;
    case PhysicalType::Int32:
    case PhysicalType::Float: return 4;
    case PhysicalType::Int64:
    case PhysicalType::Double: return 8;
    case PhysicalType::Int96: return 12;
    case PhysicalType::ByteArray: return 0;
    // A length that is not positive becomes 1, because 0 is reserved for byte arrays and the
    // decoders divide by the width.
    case PhysicalType::FixedLenByteArray: return static_cast<size_t>(type_length > 0 ? type_length : 1);
  }
  return 0;
}

// Walks the pages from the chunk's start until the declared number of entries is read. That number
// includes nulls, as it is compared with the page counts rather than with the values stored. A
// chunk that declares none reads no page and gives an empty result.
Result<LeafChunk> read_column_chunk(std::string_view file, size_t data_end, const ColumnChunk& chunk,
                                    const LeafInfo& leaf, const ReadLimits& limits, DecodeBudget& budget) {
  if (chunk.file_path && !chunk.file_path->empty()) return make_error("column chunk lives in another file");
  if (!chunk.meta) return make_error("column chunk has no metadata");
  const ColumnMetaData& meta = *chunk.meta;
  if (meta.type != leaf.physical) return make_error("column chunk type differs from the schema");
  if (meta.num_values < 0) return make_error("column chunk declares a negative value count");
  int64_t start = meta.data_page_offset;
  // A dictionary page stands before the data pages, so its offset is used only if it lies past the
  // four-byte magic and before the first data page. With data at 5000, an offset of 1200 moves the
  // start there, while 0 is ignored.
  if (meta.dictionary_page_offset && *meta.dictionary_page_offset >= 4 && *meta.dictionary_page_offset < start) {
    start = *meta.dictionary_page_offset;
  }
  if (start < 4 || static_cast<uint64_t>(start) >= data_end) return make_error("column chunk lies outside the file");
  ChunkDecoder decoder(leaf, meta.codec, limits, budget);
  decoder.expect(static_cast<uint64_t>(meta.num_values));
  size_t pos = static_cast<size_t>(start);
  uint64_t read = 0;
  const auto total = static_cast<uint64_t>(meta.num_values);
  while (read < total) {
    if (pos >= data_end) {
      return make_error(fmt::format("column chunk ends after {} of its {} values", read, total));
    }
    size_t header_size = 0;
    GW_ASSIGN_OR_RETURN(PageHeader h, parse_page_header(file.substr(pos, data_end - pos), &header_size));
    pos += header_size;
    // Compared with the bytes left rather than added to the position, so a large declared size
    // cannot overflow the test.
    if (static_cast<size_t>(h.compressed_page_size) > data_end - pos) return make_error("page runs past the end of the data");
    const std::string_view page = file.substr(pos, static_cast<size_t>(h.compressed_page_size));
    pos += static_cast<size_t>(h.compressed_page_size);
    // Tested before the page is handed on, since inflate sizes its buffer from this number.
    if (static_cast<uint64_t>(h.uncompressed_page_size) > limits.max_page_bytes) {
      return make_error(fmt::format("page declares {} bytes, more than the limit of {} MiB", h.uncompressed_page_size,
                                    limits.max_page_bytes >> 20));
    }
    switch (h.type) {
      // Nothing to decode; the position has already moved past the page.
      case PageType::IndexPage:
        break;
      case PageType::DictionaryPage:
        GW_RETURN_IF_ERROR(decoder.dictionary_page(h, page));
        break;
      case PageType::DataPage:
        GW_RETURN_IF_ERROR(decoder.data_page_v1(h, page, total - read));
        // The decoder has by now checked that the header exists and that its count is neither
        // negative nor above the remainder, so the cast is exact and `read` cannot pass `total`.
        read += static_cast<uint64_t>(h.data->num_values);
        break;
      case PageType::DataPageV2:
        GW_RETURN_IF_ERROR(decoder.data_page_v2(h, page, total - read));
        read += static_cast<uint64_t>(h.data_v2->num_values);
        break;
    }
  }
  return std::move(decoder).take();
}

}  // namespace gw::parquet
