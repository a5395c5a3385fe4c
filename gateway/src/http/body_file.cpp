// Body to file through a temporary name.
#include "http/body_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace gw::http {

// Copies the body in 256 KiB chunks to `path` plus ".part" and renames that file over `path` at
// the end. Each failure after the file is opened closes and removes it, so `path` changes only on
// success.
Result<uint64_t> SaveBodyToFile(Request& req, const std::string& path, uint64_t max_bytes) {
  std::string tmp = path + ".part";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(tmp.c_str(), "wb"), std::fclose);
  if (!f) return make_error("create " + tmp + ": " + std::strerror(errno));
  auto fail = [&](Error e) -> Result<uint64_t> {
    f.reset();
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return e;
  };
  std::vector<char> buf(256 * 1024);
  uint64_t total = 0;
  while (true) {
    auto r = req.body->read(buf.data(), buf.size());
    if (!r.ok()) return fail(r.error());
    if (*r == 0) break;
    total += *r;
    // Checked before the write, so the chunk that crosses the limit is not written; a body of
    // exactly `max_bytes` passes.
    if (total > max_bytes) return fail(make_error(std::string(kFileTooLarge)));
    if (std::fwrite(buf.data(), 1, *r, f.get()) != *r) return fail(make_error("write " + tmp + ": " + std::strerror(errno)));
  }
  // Flushed explicitly because closing through the unique_ptr discards fclose's result, and a full
  // disk may show only here.
  if (std::fflush(f.get()) != 0) return fail(make_error("write " + tmp + ": " + std::strerror(errno)));
  f.reset();
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return make_error("rename " + tmp + ": " + ec.message());
  }
  return total;
}

}  // namespace gw::http
