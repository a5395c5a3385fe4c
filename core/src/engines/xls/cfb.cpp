// Compound document reading: header, FAT/DIFAT, directory tree, mini stream, stream chains.
#include "engines/xls/cfb.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text/strings.h"

namespace gw::xls {
namespace {

// Reads streams out of a compound document, a container that splits its contents into sectors
// linked by allocation tables. Opening checks the header, then loads the FAT, the directory and
// the mini FAT in that order, since the later two follow chains through the FAT and the mini
// stream's place comes from the root entry. find_stream then gives an entry, and read_stream turns
// it into bytes from the mini stream or from regular sectors, depending on its size. Both kinds of
// chain go through one walker that refuses loops and sector numbers out of range.
constexpr std::array<uint8_t, 8> kSignature = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSector = 0xFFFFFFFF;
// Larger numbers are markers, so a start value above this means there is no chain to follow.
constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;
// The same value as kFreeSector, but used for directory links: no sibling or child.
constexpr uint32_t kNoStream = 0xFFFFFFFF;
constexpr size_t kHeaderSize = 512;
constexpr size_t kDirEntrySize = 128;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// A directory name: UTF-16LE code units (no surrogate pairs in practice) to UTF-8.
std::string entry_name(const uint8_t* p, uint16_t byte_len) {
  std::string out;
  // The name field is 64 bytes, so a larger declared length is cut to 32 code units and the loop
  // stays inside the entry.
  const size_t units = std::min<size_t>(byte_len, 64) / 2;
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = le16(p + 2 * i);
    // Stops at the terminator, so it does not matter whether the declared length counts it.
    if (u == 0) break;
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      // Three-byte UTF-8: U+20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

}  // namespace

// Copies no bytes: `owner` is held so that the memory behind `data` stays alive as long as this
// object.
StreamBytes StreamBytes::view(std::shared_ptr<const void> owner, const uint8_t* data, size_t size) {
  StreamBytes s;
  s.owner_ = std::move(owner);
  s.data_ = data;
  s.size_ = size;
  return s;
}

StreamBytes StreamBytes::owned(std::vector<uint8_t> bytes) {
  StreamBytes s;
  s.owned_ = std::move(bytes);
  // Taken after the move, because data_ must point into the buffer that this object now owns.
  s.data_ = s.owned_.data();
  s.size_ = s.owned_.size();
  return s;
}

StreamBytes& StreamBytes::operator=(StreamBytes&& o) noexcept {
  if (this == &o) return *this;
  // Has to be read before the move empties o.owned_. It decides whether data_ points into our own
  // vector or keeps the address of a viewed buffer.
  const bool was_owned = !o.owned_.empty();
  owner_ = std::move(o.owner_);
  owned_ = std::move(o.owned_);
  data_ = was_owned ? owned_.data() : o.data_;
  size_ = o.size_;
  o.data_ = nullptr;
  o.size_ = 0;
  return *this;
}

// A failed read answers false, the same as a wrong signature.
bool CompoundFile::has_signature(const zip::RandomAccessInput& input) {
  if (input.size() < kSignature.size()) return false;
  std::array<uint8_t, 8> head{};
  if (!input.read_at(0, head).ok()) return false;
  return head == kSignature;
}

Result<std::unique_ptr<CompoundFile>> CompoundFile::open(std::shared_ptr<const zip::RandomAccessInput> input) {
  if (!input) return make_error("no compound document data");
  if (!has_signature(*input)) return make_error("not a compound document (bad signature)");
  // The signature check proved 8 bytes; the header fields read below need all 512.
  if (input->size() < kHeaderSize) return make_error("compound document header is truncated");
  std::array<uint8_t, kHeaderSize> header{};
  GW_RETURN_IF_ERROR(input->read_at(0, header));

  std::unique_ptr<CompoundFile> cf(new CompoundFile());
  cf->input_ = std::move(input);
  const uint16_t major = le16(&header[26]);
  const uint16_t shift = le16(&header[30]);
  const uint16_t mini_shift = le16(&header[32]);
  if (le16(&header[28]) != 0xFFFE) return make_error("compound document has a bad byte-order mark");
  // Two pairs are accepted: version 3 with 512-byte sectors (1 << 9) and version 4 with 4096-byte
  // sectors (1 << 12).
  if (!((major == 3 && shift == 9) || (major == 4 && shift == 12))) {
    return make_error("compound document has an unsupported version or sector size");
  }
  if (mini_shift != 6) return make_error("compound document has an unsupported mini sector size");
  cf->sector_size_ = 1u << shift;
  cf->mini_sector_size_ = 1u << mini_shift;
  cf->mini_cutoff_ = le32(&header[56]);
  const uint64_t file_size = cf->input_->size();
  // The header takes up the first sector-sized block, and a partial last sector counts as one.
  // With 512-byte sectors a 2000-byte file has 1488 bytes after the header, which makes 3 sectors.
  cf->sector_count_ = file_size > cf->sector_size_ ? (file_size - cf->sector_size_ + cf->sector_size_ - 1) / cf->sector_size_ : 0;

  GW_RETURN_IF_ERROR(cf->load_fat(header.data()));
  GW_RETURN_IF_ERROR(cf->load_directory(le32(&header[48])));
  GW_RETURN_IF_ERROR(cf->load_mini(le32(&header[60])));  // the mini FAT chain says its own length
  if (major == 3) {
    // Runs after load_mini, which for that reason masks the root's size itself.
    for (auto& e : cf->root_entries_) e.size &= 0xFFFFFFFFu;  // version 3 keeps only 32 bits of size
  }
  return cf;
}

// Fills a whole sector at `out`, so the caller must provide sector_size_ bytes there.
Status CompoundFile::read_sector(uint32_t sector, uint8_t* out) const {
  if (sector >= sector_count_) return make_error("compound document sector " + std::to_string(sector) + " is outside the file");
  // Sector 0 comes after the header block: with 512-byte sectors, sector 2 starts at 1536. The
  // check above keeps the offset below the file size, so `avail` cannot wrap.
  const uint64_t offset = (uint64_t{sector} + 1) * sector_size_;
  const uint64_t avail = std::min<uint64_t>(sector_size_, input_->size() - offset);
  GW_RETURN_IF_ERROR(input_->read_at(offset, {out, static_cast<size_t>(avail)}));
  // A last sector cut short by the end of the file is padded with zeros, so callers can treat all
  // sectors alike.
  if (avail < sector_size_) std::memset(out + avail, 0, sector_size_ - avail);
  return Status::success();
}

Status CompoundFile::load_fat(const uint8_t* header) {
  const uint32_t fat_sectors = le32(header + 44);
  // Checked before the reserve, so a false count cannot ask for more memory than the file's size
  // justifies.
  if (fat_sectors > sector_count_) return make_error("compound document declares more FAT sectors than the file holds");
  std::vector<uint32_t> fat_ids;
  fat_ids.reserve(fat_sectors);
  // The header itself lists the first 109 FAT sectors, from offset 76 up to its end at 512.
  for (size_t i = 0; i < 109 && fat_ids.size() < fat_sectors; ++i) {
    const uint32_t id = le32(header + 76 + 4 * i);
    if (id == kFreeSector || id == kEndOfChain) break;
    fat_ids.push_back(id);
  }
  // DIFAT sectors: each lists FAT sectors and ends with the next DIFAT sector.
  uint32_t difat = le32(header + 68);
  // The last slot holds the link to the next DIFAT sector, leaving 127 ids in a 512-byte sector
  // and 1023 in a 4096-byte one.
  const uint32_t per_difat = sector_size_ / 4 - 1;
  std::vector<bool> seen(sector_count_, false);
  std::vector<uint8_t> buf(sector_size_);
  while (fat_ids.size() < fat_sectors && difat <= kMaxRegularSector) {
    // `seen` stops a chain that returns to an earlier sector; without it, sectors full of free
    // slots could keep the loop going for ever.
    if (difat >= sector_count_ || seen[difat]) return make_error("compound document DIFAT chain is broken or loops");
    seen[difat] = true;
    GW_RETURN_IF_ERROR(read_sector(difat, buf.data()));
    for (uint32_t i = 0; i < per_difat && fat_ids.size() < fat_sectors; ++i) {
      const uint32_t id = le32(&buf[4 * i]);
      if (id == kFreeSector) continue;
      fat_ids.push_back(id);
    }
    difat = le32(&buf[4 * per_difat]);
  }
  // Entries past the sectors of the file are never needed: chains are checked against the file.
  const uint64_t entries_per_sector = sector_size_ / 4;
  // One table entry for each sector, at most: a single 512-byte FAT sector holds 128 entries, but
  // a file of 100 sectors keeps 100. If the FAT covers fewer sectors than the file has, chain
  // refuses numbers past the table.
  fat_.assign(std::min<uint64_t>(uint64_t{fat_ids.size()} * entries_per_sector, sector_count_), kFreeSector);
  for (size_t k = 0; k < fat_ids.size(); ++k) {
    const uint64_t first = k * entries_per_sector;
    if (first >= fat_.size()) break;
    if (fat_ids[k] >= sector_count_) return make_error("compound document FAT sector is outside the file");
    GW_RETURN_IF_ERROR(read_sector(fat_ids[k], buf.data()));
    const uint64_t n = std::min<uint64_t>(entries_per_sector, fat_.size() - first);
    for (uint64_t i = 0; i < n; ++i) fat_[first + i] = le32(&buf[4 * i]);
  }
  return Status::success();
}

// Follows the links from `start` and returns the sector numbers in order: a table of {1, 2, end}
// started at 0 gives 0, 1, 2. A start that is itself an end or free marker gives an empty list,
// not an error. `what` appears in the messages.
Result<std::vector<uint32_t>> CompoundFile::chain(const std::vector<uint32_t>& table, uint32_t start, uint64_t limit,
                                                  std::string_view what) const {
  std::vector<uint32_t> out;
  if (start == kEndOfChain || start == kFreeSector) return out;
  std::vector<bool> seen(limit, false);
  uint32_t s = start;
  while (s != kEndOfChain) {
    // `limit` bounds the index into `seen` and the later sector read; the table's size bounds the
    // lookup of the next link.
    if (s >= limit || s >= table.size()) {
      return make_error("compound document " + std::string(what) + " chain points outside the file");
    }
    if (seen[s]) return make_error("compound document " + std::string(what) + " chain loops");
    seen[s] = true;
    out.push_back(s);
    s = table[s];
    if (s == kFreeSector) break;  // a chain ending in a free sector: take what it has
  }
  return out;
}

Status CompoundFile::load_directory(uint32_t first_sector) {
  GW_ASSIGN_OR_RETURN(std::vector<uint32_t> sectors, chain(fat_, first_sector, sector_count_, "directory"));
  if (sectors.empty()) return make_error("compound document has no directory");
  std::vector<uint8_t> dir(sectors.size() * sector_size_);
  for (size_t i = 0; i < sectors.size(); ++i) GW_RETURN_IF_ERROR(read_sector(sectors[i], &dir[i * sector_size_]));
  const size_t count = dir.size() / kDirEntrySize;
  auto at = [&](size_t i) { return &dir[i * kDirEntrySize]; };
  // Byte 66 of an entry is its type; entry 0 must be the root (5), as the walk below starts from
  // its child link.
  if (at(0)[66] != 5) return make_error("compound document has no root entry");

  Entry root;
  root.type = 5;
  root.start = le32(at(0) + 116);
  root.size = le64(at(0) + 120);
  root_entries_.clear();
  root_entries_.push_back(root);  // kept first: the mini stream's location

  // In-order walk of the root's child tree; every entry is visited at most once.
  std::vector<bool> seen(count, false);
  std::vector<uint32_t> stack;
  uint32_t node = le32(at(0) + 76);
  // Uses its own stack instead of recursion, so a long run of siblings does not deepen the call
  // stack. Child links of the entries found are not followed, so the list holds the root's direct
  // children.
  while (node != kNoStream || !stack.empty()) {
    while (node != kNoStream) {
      if (node >= count || seen[node]) return make_error("compound document directory tree is broken");
      seen[node] = true;
      stack.push_back(node);
      node = le32(at(node) + 68);  // left sibling
    }
    const uint32_t cur = stack.back();
    stack.pop_back();
    const uint8_t* e = at(cur);
    // Storages (1) and streams (2) are kept. Entries of another type are left out, but their right
    // siblings are still walked.
    if (e[66] == 1 || e[66] == 2) {
      Entry out;
      out.name = entry_name(e, le16(e + 64));
      out.type = e[66];
      out.start = le32(e + 116);
      out.size = le64(e + 120);
      root_entries_.push_back(std::move(out));
    }
    node = le32(e + 72);  // right sibling
  }
  return Status::success();
}

Status CompoundFile::load_mini(uint32_t first_minifat_sector) {
  const Entry& root = root_entries_.front();
  const uint64_t root_size = root.size & 0xFFFFFFFFu;
  // Having no mini stream is not an error. The tables stay empty, and reading a small stream that
  // names a real start sector then fails in chain.
  if (root_size == 0 || first_minifat_sector > kMaxRegularSector) return Status::success();
  GW_ASSIGN_OR_RETURN(std::vector<uint32_t> mf, chain(fat_, first_minifat_sector, sector_count_, "mini FAT"));
  std::vector<uint8_t> buf(sector_size_);
  minifat_.reserve(mf.size() * (sector_size_ / 4));
  for (uint32_t s : mf) {
    GW_RETURN_IF_ERROR(read_sector(s, buf.data()));
    for (uint32_t i = 0; i < sector_size_ / 4; ++i) minifat_.push_back(le32(&buf[4 * i]));
  }
  GW_ASSIGN_OR_RETURN(std::vector<uint32_t> ms, chain(fat_, root.start, sector_count_, "mini stream"));
  const uint64_t bytes = std::min<uint64_t>(root_size, uint64_t{ms.size()} * sector_size_);
  // Sized in whole sectors first because read_sector writes whole ones, then cut to the root's
  // size below.
  mini_stream_.resize(ms.size() * sector_size_);
  for (size_t i = 0; i < ms.size(); ++i) GW_RETURN_IF_ERROR(read_sector(ms[i], &mini_stream_[i * sector_size_]));
  mini_stream_.resize(bytes);
  return Status::success();
}

// The pointer refers into root_entries_, so it must not be used after this object is gone.
// Starting at 1 leaves out the root entry.
const CompoundFile::Entry* CompoundFile::find_stream(std::string_view name) const {
  for (size_t i = 1; i < root_entries_.size(); ++i) {
    if (root_entries_[i].type == 2 && str::iequals(root_entries_[i].name, name)) return &root_entries_[i];
  }
  return nullptr;
}

// Unlike find_stream, this also matches storages.
bool CompoundFile::has_entry(std::string_view name) const {
  for (size_t i = 1; i < root_entries_.size(); ++i) {
    if (str::iequals(root_entries_[i].name, name)) return true;
  }
  return false;
}

Result<StreamBytes> CompoundFile::read_stream(const Entry& entry) const {
  // With a cutoff of 4096, a stream of 4095 bytes lies in the mini stream and one of 4096 in
  // regular sectors. The root is excepted because its data, the mini stream itself, is in regular
  // sectors whatever its size.
  if (entry.size < mini_cutoff_ && entry.type != 5) {
    // Rounded up, so a partial last mini sector can still be reached.
    const uint64_t mini_count = mini_stream_.size() / mini_sector_size_ +
                                (mini_stream_.size() % mini_sector_size_ ? 1 : 0);
    GW_ASSIGN_OR_RETURN(std::vector<uint32_t> ms, chain(minifat_, entry.start, mini_count, "mini stream"));
    std::vector<uint8_t> out;
    out.reserve(std::min<uint64_t>(entry.size, uint64_t{ms.size()} * mini_sector_size_));
    for (uint32_t s : ms) {
      if (out.size() >= entry.size) break;
      const uint64_t off = uint64_t{s} * mini_sector_size_;
      // The smallest of a mini sector, what the mini stream still holds and what the entry still
      // needs: a 100-byte stream takes 64 bytes, then 36. `off` is below the mini stream's size
      // because chain was limited to mini_count.
      const uint64_t n = std::min<uint64_t>({mini_sector_size_, mini_stream_.size() - off, entry.size - out.size()});
      out.insert(out.end(), mini_stream_.begin() + static_cast<ptrdiff_t>(off),
                 mini_stream_.begin() + static_cast<ptrdiff_t>(off + n));
    }
    return StreamBytes::owned(std::move(out));
  }
  GW_ASSIGN_OR_RETURN(std::vector<uint32_t> secs, chain(fat_, entry.start, sector_count_, "stream"));
  // A chain shorter than the declared size gives a shorter result, not an error.
  const uint64_t size = std::min<uint64_t>(entry.size, uint64_t{secs.size()} * sector_size_);
  // Also covers an empty chain, so secs.front() below has an element to return.
  if (size == 0) return StreamBytes::owned({});
  // Sectors one after another in a memory-resident file: read the stream in place.
  const uint8_t* base = input_->contiguous_data();
  bool consecutive = base != nullptr;
  for (size_t i = 1; consecutive && i < secs.size(); ++i) consecutive = secs[i] == secs[i - 1] + 1;
  const uint64_t begin = (uint64_t{secs.front()} + 1) * sector_size_;
  // If the file ends before the stream does, the copy below is used, where read_sector pads the
  // missing bytes with zeros.
  if (consecutive && begin + size <= input_->size()) {
    // The view shares ownership of the input, so its bytes stay valid after this CompoundFile is
    // gone.
    return StreamBytes::view(input_, base + begin, static_cast<size_t>(size));
  }
  std::vector<uint8_t> out(secs.size() * sector_size_);
  for (size_t i = 0; i < secs.size(); ++i) GW_RETURN_IF_ERROR(read_sector(secs[i], &out[i * sector_size_]));
  out.resize(size);
  return StreamBytes::owned(std::move(out));
}

}  // namespace gw::xls
