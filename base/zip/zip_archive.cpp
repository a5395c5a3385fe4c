// Reading the ZIP directory: locate the end of central directory record (and its ZIP64 form), then
// parse every central directory header with bounds checks against the bytes really present.
#include "base/zip/zip_archive.h"

#include <algorithm>
#include <vector>

#include "base/zip/zip_format.h"

namespace gw::zip {
namespace {

using namespace format;

// Turns the tail of an input into a searchable list of entries without touching entry data. open()
// runs read_directory(), which asks find_end_record() where the directory is, reads it whole and
// walks its variable-length records, widening saturated fields through apply_zip64_extra(). A
// DirectoryLocation carries the declared figures from the search to the walk; record_pos is the
// position actually found, and the declared ones are checked against it. The walk fills entries_
// and two maps from names to indexes in it, which find() consults. charge_total() keeps one count
// of inflated bytes for the readers of an archive.
struct DirectoryLocation {
  uint64_t entries = 0;
  uint64_t cd_size = 0;
  uint64_t cd_offset = 0;
  uint64_t record_pos = 0;  // where the (ZIP64) end record starts: the directory ends before it
};

// Makes the key of the case-blind map. read_directory() and find() must both go through it, or
// their keys would not meet. Only A to Z and the backslash change, so UTF-8 bytes pass through:
// "Word\Doc.XML" becomes "word/doc.xml".
std::string fold_name(std::string_view name) {
  std::string out(name);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch == '\\') ch = '/';
  }
  return out;
}

Error zip_error(const std::string& what) { return make_error("ZIP: " + what); }

// Allocates all len bytes before reading, so callers bound len first: the tail search by its fixed
// window, the directory by max_central_directory_bytes.
Result<std::vector<uint8_t>> read_bytes(const RandomAccessInput& in, uint64_t offset, uint64_t len) {
  std::vector<uint8_t> buf(len);
  Status st = in.read_at(offset, buf);
  if (!st.ok()) return st.error();
  return buf;
}

// Finds the end of central directory record in the last 64 KiB + 22 bytes of the input.
Result<DirectoryLocation> find_end_record(const RandomAccessInput& in) {
  const uint64_t size = in.size();
  if (size < kEndOfCentralDirSize) {
    return zip_error("file is too small to be a ZIP archive (" + std::to_string(size) + " bytes)");
  }
  // The comment length is a 16-bit field, so the record starts at most 22 + 65535 = 65557 bytes
  // before the end. A smaller input is read whole.
  const uint64_t tail_len = std::min<uint64_t>(size, kEndOfCentralDirSize + 0xFFFF);
  const uint64_t tail_start = size - tail_len;
  GW_ASSIGN_OR_RETURN(std::vector<uint8_t> tail, read_bytes(in, tail_start, tail_len));

  // Searches backwards, so the record nearest the end wins. Testing before decrementing lets the
  // unsigned counter visit 0 and still stop: a 22-byte input starts at 1 and tests offset 0 alone.
  for (uint64_t i = tail_len - kEndOfCentralDirSize + 1; i-- > 0;) {
    const uint8_t* p = tail.data() + i;
    if (le32(p) != kEndOfCentralDirSig) continue;
    uint16_t comment_len = le16(p + 20);
    if (i + kEndOfCentralDirSize + comment_len > tail_len) continue;  // not a real record
    DirectoryLocation loc;
    uint16_t disk = le16(p + 4), cd_disk = le16(p + 6);
    loc.entries = le16(p + 10);
    loc.cd_size = le32(p + 12);
    loc.cd_offset = le32(p + 16);
    loc.record_pos = tail_start + i;
    if (disk != 0 && disk != 0xFFFF) return zip_error("multi-volume archives are not supported");
    if (cd_disk != 0 && cd_disk != 0xFFFF) return zip_error("multi-volume archives are not supported");

    // This flag only decides whether a missing locator is an error. When a locator is found its
    // record is used, even if none of the three fields is saturated.
    const bool needs_zip64 =
        loc.entries == 0xFFFF || loc.cd_size == 0xFFFFFFFF || loc.cd_offset == 0xFFFFFFFF;
    if (loc.record_pos >= kZip64LocatorSize) {
      uint8_t locator[kZip64LocatorSize];
      GW_RETURN_IF_ERROR(in.read_at(loc.record_pos - kZip64LocatorSize, locator));
      if (le32(locator) == kZip64LocatorSig) {
        uint64_t z_pos = le64(locator + 8);
        // A prepended stub shifts every offset; the ZIP64 record sits right before its locator.
        uint64_t expected = loc.record_pos - kZip64LocatorSize;
        if (expected >= kZip64EndOfCentralDirSize) {
          uint8_t rec[kZip64EndOfCentralDirSize];
          bool found = false;
          // The stored position is tried first, then the 56 bytes just before the locator. Behind
          // a 1000-byte stub, a record stored as 5000 really starts at 6000, and the signature
          // tells the two apart.
          for (uint64_t cand : {z_pos, expected - kZip64EndOfCentralDirSize}) {
            // Subtracting from size, instead of adding to cand, keeps a huge stored position from
            // wrapping past the check.
            if (cand > size || size - cand < kZip64EndOfCentralDirSize) continue;
            GW_RETURN_IF_ERROR(in.read_at(cand, rec));
            if (le32(rec) == kZip64EndOfCentralDirSig) {
              z_pos = cand;
              found = true;
              break;
            }
          }
          if (!found) return zip_error("ZIP64 end of central directory record is missing or corrupt");
          if (le32(rec + 16) != 0 || le32(rec + 20) != 0) {
            return zip_error("multi-volume archives are not supported");
          }
          loc.entries = le64(rec + 32);
          loc.cd_size = le64(rec + 40);
          loc.cd_offset = le64(rec + 48);
          // read_directory() measures the directory's start backwards from record_pos, so it has
          // to move from the classic end record to the ZIP64 one that precedes it.
          loc.record_pos = z_pos;
          return loc;
        }
      }
    }
    if (needs_zip64) return zip_error("ZIP64 end of central directory locator is missing");
    return loc;
  }
  return zip_error("end of central directory not found (not a ZIP archive, or truncated)");
}

// Applies the ZIP64 extended information extra field: it holds, in this order, the 64-bit values of
// the header fields that are saturated (0xFFFFFFFF).
Status apply_zip64_extra(const uint8_t* extra, size_t len, ZipEntry& e, bool big_usize, bool big_csize,
                         bool big_offset) {
  size_t pos = 0;
  while (pos + 4 <= len) {
    uint16_t id = le16(extra + pos);
    uint16_t sz = le16(extra + pos + 2);
    pos += 4;
    if (pos + sz > len) break;  // a malformed trailing block; the fields we need are checked below
    if (id == kZip64ExtraId) {
      const uint8_t* f = extra + pos;
      size_t left = sz;
      // Each call consumes 8 bytes, so the order of the three calls below is the layout of the
      // block. If only the offset is saturated, the first 8 bytes are the offset. A block that
      // runs short leaves the loop and ends in the error after it.
      auto take = [&](uint64_t& v) -> bool {
        if (left < 8) return false;
        v = le64(f);
        f += 8;
        left -= 8;
        return true;
      };
      if (big_usize && !take(e.uncompressed_size)) break;
      if (big_csize && !take(e.compressed_size)) break;
      if (big_offset && !take(e.local_header_offset)) break;
      return Status::success();
    }
    pos += sz;
  }
  if (big_usize || big_csize || big_offset) {
    return zip_error("entry '" + e.name + "' lacks its ZIP64 size fields");
  }
  return Status::success();
}

}  // namespace

Result<std::shared_ptr<ZipArchive>> ZipArchive::open(std::shared_ptr<const RandomAccessInput> input,
                                                     const ZipLimits& limits) {
  if (!input) return zip_error("no input");
  // The constructor is private, which rules out make_shared. The archive is handed out only after
  // its directory has parsed, so callers never see a half-filled one.
  std::shared_ptr<ZipArchive> archive(new ZipArchive(std::move(input), limits));
  GW_RETURN_IF_ERROR(archive->read_directory());
  return archive;
}

Status ZipArchive::read_directory() {
  const RandomAccessInput& in = *input_;
  GW_ASSIGN_OR_RETURN(DirectoryLocation loc, find_end_record(in));

  // Has to precede the subtraction that gives actual_start, which would wrap for a larger size.
  if (loc.cd_size > loc.record_pos) {
    return zip_error("central directory size " + std::to_string(loc.cd_size) +
                     " does not fit before its end record (truncated or corrupt archive)");
  }
  // Tested before the declared size is used to allocate the directory's buffer.
  if (loc.cd_size > limits_.max_central_directory_bytes) {
    return zip_error("central directory of " + std::to_string(loc.cd_size) + " bytes exceeds the limit of " +
                     std::to_string(limits_.max_central_directory_bytes));
  }
  if (loc.entries > limits_.max_entries) {
    return zip_error("archive lists " + std::to_string(loc.entries) + " entries, more than the limit of " +
                     std::to_string(limits_.max_entries));
  }
  // The directory normally ends where the end record starts. If the declared offset disagrees, the
  // archive has bytes prepended (a stub) and every stored offset is shifted by the same amount.
  const uint64_t actual_start = loc.record_pos - loc.cd_size;
  GW_ASSIGN_OR_RETURN(std::vector<uint8_t> cd, read_bytes(in, actual_start, loc.cd_size));
  int64_t shift = 0;
  if (loc.cd_offset != actual_start) {
    bool declared_ok = false;
    // The declared offset is believed only if a central header starts there and the directory
    // still ends before the end record. That covers extra bytes between the two, and entry offsets
    // then need no shift.
    if (loc.cd_offset <= in.size() && in.size() - loc.cd_offset >= 4 && loc.cd_size > 0) {
      uint8_t sig[4];
      GW_RETURN_IF_ERROR(in.read_at(loc.cd_offset, sig));
      declared_ok = le32(sig) == kCentralHeaderSig && loc.cd_offset + loc.cd_size <= loc.record_pos;
    }
    if (declared_ok) {
      GW_ASSIGN_OR_RETURN(cd, read_bytes(in, loc.cd_offset, loc.cd_size));
    } else {
      // A directory declared at 5000 but found at 6000 gives a shift of 1000, so an entry stored
      // at offset 0 is looked for at 1000.
      shift = static_cast<int64_t>(actual_start) - static_cast<int64_t>(loc.cd_offset);
    }
  }

  entries_.clear();
  // The declared count is only a hint here, capped so that it cannot reserve much memory. The loop
  // below runs until the directory's bytes are used up and tests max_entries again against what it
  // has parsed.
  entries_.reserve(static_cast<size_t>(std::min<uint64_t>(loc.entries, 4096)));
  size_t pos = 0;
  while (pos < cd.size()) {
    if (cd.size() - pos < kCentralHeaderSize || le32(cd.data() + pos) != kCentralHeaderSig) {
      return zip_error("corrupt central directory at entry " + std::to_string(entries_.size()));
    }
    if (entries_.size() >= limits_.max_entries) {
      return zip_error("archive has more than the limit of " + std::to_string(limits_.max_entries) +
                       " entries");
    }
    const uint8_t* h = cd.data() + pos;
    const size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    const size_t rec_len = kCentralHeaderSize + name_len + extra_len + comment_len;
    if (cd.size() - pos < rec_len) {
      return zip_error("central directory entry " + std::to_string(entries_.size()) +
                       " runs past the end of the directory");
    }
    ZipEntry e;
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    e.local_header_offset = le32(h + 42);
    e.made_by_system = static_cast<uint8_t>(le16(h + 4) >> 8);
    e.external_attributes = le32(h + 38);
    e.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_len);
    // The three conditions are evaluated to plain bools before the call, because the function
    // overwrites the very fields they test.
    GW_RETURN_IF_ERROR(apply_zip64_extra(h + kCentralHeaderSize + name_len, extra_len, e,
                                         e.uncompressed_size == 0xFFFFFFFF, e.compressed_size == 0xFFFFFFFF,
                                         e.local_header_offset == 0xFFFFFFFF));
    if (shift != 0) {
      int64_t off = static_cast<int64_t>(e.local_header_offset) + shift;
      if (off < 0) return zip_error("entry '" + e.name + "' has an impossible offset");
      e.local_header_offset = static_cast<uint64_t>(off);
    }
    if (e.local_header_offset >= loc.record_pos) {
      return zip_error("entry '" + e.name + "' points past the archive data");
    }
    // emplace leaves an existing key alone, which makes the first duplicate win. The index is
    // taken before push_back, so it is this entry's own, and the names are copied before e is
    // moved away.
    by_name_.emplace(e.name, entries_.size());
    by_folded_name_.emplace(fold_name(e.name), entries_.size());
    entries_.push_back(std::move(e));
    pos += rec_len;
  }
  return Status::success();
}

bool ZipEntry::is_directory() const {
  if (!name.empty() && name.back() == '/') return true;
  switch (made_by_system) {
    case 3:   // Unix
    case 19:  // macOS
      // Unix mode bits sit in the upper half: 0x41ED0000 shifts down to 040755, whose type bits
      // are 0040000, a directory.
      return ((external_attributes >> 16) & 0170000) == 0040000;
    case 0:   // MS-DOS (FAT)
    case 11:  // NTFS
    case 14:  // VFAT
      return (external_attributes & 0x10) != 0;
    default:
      return false;
  }
}

std::optional<size_t> ZipArchive::find(std::string_view name) const {
  if (auto it = by_name_.find(std::string(name)); it != by_name_.end()) return it->second;
  if (auto it = by_folded_name_.find(fold_name(name)); it != by_folded_name_.end()) return it->second;
  return std::nullopt;
}

bool ZipArchive::charge_total(uint64_t bytes) const {
  uint64_t cur = total_inflated_.load(std::memory_order_relaxed);
  for (;;) {
    // Testing bytes alone first keeps the subtraction from wrapping. With a limit of 100 and 90
    // counted, a charge of 20 fails because 90 > 80, while 10 is accepted.
    if (bytes > limits_.max_total_bytes || cur > limits_.max_total_bytes - bytes) return false;
    // A failed exchange reloads cur, so the limit is tested again against what other threads have
    // added. Relaxed order is enough because the counter guards no other data.
    if (total_inflated_.compare_exchange_weak(cur, cur + bytes, std::memory_order_relaxed)) return true;
  }
}

}  // namespace gw::zip
