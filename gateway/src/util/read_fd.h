// Reading an open regular file whole, for the places that must open it themselves (to refuse links
// or check its kind on the same descriptor) before they read it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace gw::util {

// Reads up to `size` bytes (the size fstat gave) into `out`, which ends up holding what was read (a
// file that shrank meanwhile gives less). Returns 0, or the errno of the read that failed.
inline int read_fd_whole(int fd, size_t size, std::string& out) {
  out.assign(size, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return 0;
}

}  // namespace gw::util
