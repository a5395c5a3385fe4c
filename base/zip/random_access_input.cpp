// Memory, pread and mmap implementations of RandomAccessInput.
#include "base/zip/random_access_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gw::zip {
namespace {

// Serves byte ranges of an archive from a memory block, a file descriptor or a file mapping. Every
// read first checks its range against the size fixed when the input was created; memory and
// mappings then share one copy routine, while files loop over pread. The open functions acquire
// the system resource and pass it to an object whose destructor releases it.
Error out_of_range(uint64_t offset, size_t len, uint64_t size) {
  return make_error("read of " + std::to_string(len) + " bytes at offset " + std::to_string(offset) +
                    " is past the end of the input (" + std::to_string(size) + " bytes)");
}

// Written as a subtraction so that a huge offset plus len cannot wrap. For size 12, offset 10 with
// len 5 fails as 5 > 2; offset 12 with len 0 passes.
bool range_ok(uint64_t offset, size_t len, uint64_t size) { return offset <= size && len <= size - offset; }

Status copy_from(const uint8_t* data, uint64_t size, uint64_t offset, std::span<uint8_t> out) {
  if (!range_ok(offset, out.size(), size)) return out_of_range(offset, out.size(), size);
  // An empty input may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!out.empty()) std::memcpy(out.data(), data + offset, out.size());
  return Status::success();
}

}  // namespace

std::shared_ptr<MemoryInput> MemoryInput::copy_of(std::string bytes) {
  auto holder = std::make_shared<const std::string>(std::move(bytes));
  // Taken only after the string has reached its final place: a short string keeps its characters
  // inside the object, so an earlier pointer would dangle after the move.
  const auto* data = reinterpret_cast<const uint8_t*>(holder->data());
  size_t size = holder->size();
  return std::make_shared<MemoryInput>(std::move(holder), data, size);
}

Status MemoryInput::read_at(uint64_t offset, std::span<uint8_t> out) const {
  return copy_from(data_, size_, offset, out);
}

Result<std::shared_ptr<FileInput>> FileInput::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so it is saved for the message.
    int e = errno;
    ::close(fd);
    return make_error("cannot stat " + path + ": " + std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_error(path + " is not a regular file");
  }
  return std::shared_ptr<FileInput>(new FileInput(fd, static_cast<uint64_t>(st.st_size), path));
}

FileInput::~FileInput() { ::close(fd_); }

Status FileInput::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (!range_ok(offset, out.size(), size_)) return out_of_range(offset, out.size(), size_);
  size_t done = 0;
  while (done < out.size()) {
    // pread leaves the descriptor's file position alone, so concurrent reads do not disturb each
    // other. It may return fewer bytes than asked, hence the loop.
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error("read error in " + path_ + ": " + std::strerror(errno));
    }
    // The range was valid at open, so the file has shrunk since; without this exit the loop would
    // never end.
    if (n == 0) return make_error("unexpected end of file in " + path_ + " (was it truncated?)");
    done += static_cast<size_t>(n);
  }
  return Status::success();
}

Result<std::shared_ptr<MappedFileInput>> MappedFileInput::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_error("cannot map " + path + ": not a readable regular file");
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint8_t* data = nullptr;
  // mmap rejects length 0, so an empty file keeps a null pointer, and the destructor skips munmap
  // for it.
  if (size > 0) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      return make_error("cannot map " + path + ": " + std::strerror(e));
    }
    ::madvise(p, size, MADV_SEQUENTIAL);
    data = static_cast<const uint8_t*>(p);
  }
  ::close(fd);  // the mapping stays valid without the descriptor
  return std::shared_ptr<MappedFileInput>(new MappedFileInput(data, size));
}

MappedFileInput::~MappedFileInput() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

Status MappedFileInput::read_at(uint64_t offset, std::span<uint8_t> out) const {
  return copy_from(data_, size_, offset, out);
}

}  // namespace gw::zip
