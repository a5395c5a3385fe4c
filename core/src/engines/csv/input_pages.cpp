// FileInputPages: dropping ranges of the input and reading them back from the file.
#include "engines/csv/input_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>

namespace gw::csv {
namespace {

// Drops page ranges of the input buffer and later refills them from the file at the same offsets.
// A release records offset, size and checksum in a list; restore walks that list, reads the bytes
// back into place and compares checksums. The mutex guards the list and its byte total, while
// hashing and dropping run outside it, so concurrent releases must cover different pages.
constexpr uintptr_t kPage = InputPages::kPageBytes;

uint64_t checksum_of(const uint8_t* p, size_t n) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Reads [offset, offset + size) of the file into `out`; false on an error or a short file.
bool read_back(int fd, uint8_t* out, size_t size, size_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    // An interrupted read is retried; a return of 0 means the file ended before the range was
    // filled.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FileInputPages::FileInputPages(const uint8_t* data, size_t size, std::string path)
    : data_(const_cast<uint8_t*>(data)), size_(size), path_(std::move(path)) {}

void FileInputPages::release(const char* begin, const char* end) {
  const auto base = reinterpret_cast<uintptr_t>(data_);
  auto lo = reinterpret_cast<uintptr_t>(begin);
  auto hi = reinterpret_cast<uintptr_t>(end);
  if (lo < base || hi > base + size_ || hi <= lo) return;
  // Begin rounds up and end rounds down, so bytes next to the range survive. With a page-aligned
  // base, offsets 5000 to 13000 shrink to 8192 to 12288, one page.
  lo = (lo + kPage - 1) & ~(kPage - 1);  // whole pages only
  hi &= ~(kPage - 1);
  if (hi <= lo) return;
  const size_t n = hi - lo;
  const auto* p = reinterpret_cast<uint8_t*>(lo);
  // The checksum must be taken before madvise, while the bytes are still there.
  const Range r{lo - base, n, checksum_of(p, n)};
  if (::madvise(reinterpret_cast<void*>(lo), n, MADV_DONTNEED) != 0) return;  // still there as it was
  const std::lock_guard<std::mutex> lock(mutex_);
  released_.push_back(r);
  released_bytes_ += n;
}

Status FileInputPages::restore() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (released_.empty()) return Status::success();
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return make_error("the input file could not be opened again to read it once more: " +
                      std::string(std::strerror(errno)));
  }
  bool same = true;
  for (const Range& r : released_) {
    uint8_t* out = data_ + r.offset;
    if (!read_back(fd, out, r.size, r.offset) || checksum_of(out, r.size) != r.checksum) {
      same = false;
      break;
    }
  }
  ::close(fd);
  if (!same) return make_error("the input file changed while it was read");
  // Cleared only after every range matched; on an error the list stays, so the ranges still count
  // as released.
  released_.clear();
  released_bytes_ = 0;
  return Status::success();
}

size_t FileInputPages::released_bytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return released_bytes_;
}

}  // namespace gw::csv
