#include "pipeline/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "util/memory_pages.h"
#include "util/task_run.h"

namespace gw {
namespace {

// Below this, one thread reads the file; above, ranges of at least this size go to the threads.
constexpr size_t kRangeBytes = 16u << 20;

// Reads [offset, offset + size) into `out`: the bytes read (fewer at the end of the file), or -1 with
// errno set.
ssize_t read_range(int fd, uint8_t* out, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

SharedBytes read_input_file(const std::string& path, int& err, size_t threads) {
  const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    err = errno;
    return nullptr;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    err = errno;
    return nullptr;
  }
  const size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  bytes->reserve(size);
  populate_pages(bytes->data(), size, threads);  // before the zero fill faults them in one by one
  bytes->resize(size);

  // The ranges in parallel; the first range that meets the end of the file early sets the length.
  const size_t ranges = std::max<size_t>(1, std::min(threads, size / kRangeBytes));
  const size_t step = (size + ranges - 1) / std::max<size_t>(ranges, 1);
  std::vector<ssize_t> got(ranges, 0);
  std::vector<int> errors(ranges, 0);
  run_tasks(ranges, ranges, [&](size_t r) {
    const size_t begin = std::min(size, r * step);
    const size_t end = std::min(size, begin + step);
    got[r] = read_range(file.fd, bytes->data() + begin, end - begin, static_cast<off_t>(begin));
    if (got[r] < 0) errors[r] = errno;
  });
  size_t filled = 0;
  for (size_t r = 0; r < ranges; ++r) {
    if (got[r] < 0) {
      err = errors[r];
      return nullptr;
    }
    const size_t begin = std::min(size, r * step);
    filled = begin + static_cast<size_t>(got[r]);
    if (filled < std::min(size, begin + step)) break;
  }
  if (filled == size) {
    // Full at the size fstat gave: look for more with a small read before growing, so a file that
    // did not grow is never copied into a buffer of twice its size.
    uint8_t probe[4096];
    const ssize_t m = read_range(file.fd, probe, sizeof probe, static_cast<off_t>(filled));
    if (m < 0) {
      err = errno;
      return nullptr;
    }
    if (m > 0) {
      bytes->insert(bytes->end(), probe, probe + m);
      filled += static_cast<size_t>(m);
      for (;;) {
        constexpr size_t kMore = 64 * 1024;
        bytes->resize(filled + kMore);
        const ssize_t n = read_range(file.fd, bytes->data() + filled, kMore, static_cast<off_t>(filled));
        if (n < 0) {
          err = errno;
          return nullptr;
        }
        filled += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < kMore) break;
      }
    }
  }
  bytes->resize(filled);
  return SharedBytes(std::move(bytes));
}

}  // namespace gw
