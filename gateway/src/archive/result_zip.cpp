// The packing of result.zip.
#include "archive/result_zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/zip/zip_writer.h"

namespace gw::archive {

// Puts a result archive at a given path, either by copying one already lying in the output folder
// or by zipping that folder. ensure_result_zip looks for a ready archive and falls back to
// pack_result, which writes the report and then lets add_tree walk the folder recursively into the
// same writer. A leading dot excludes regular files only; hidden directories are still walked.
bool is_staging_name(std::string_view base_name) { return !base_name.empty() && base_name[0] == '.'; }

namespace {

constexpr size_t kBuf = 256 * 1024;

unsigned pack_threads() {
  unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1 and
  // caps large machines at 8.
  return std::clamp(hw, 1u, 8u);
}

// Reads errno, so it must run before any cleanup call such as close can overwrite it.
Error errno_error(const std::string& what) { return make_error(what + ": " + std::strerror(errno)); }

// Adds every finished regular file below `dir` (relative name `rel`), names in byte order.
Status add_tree(zip::ZipWriter& zw, const std::string& dir, const std::string& rel) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno_error("open " + dir);
  // The names are collected and the directory closed before any recursion, so a deep tree does not
  // hold one open handle per level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the entry order repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string path = dir + "/" + n;
    std::string name = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    // lstat describes a link itself, so a link to a directory is not descended into and is skipped
    // below.
    if (::lstat(path.c_str(), &st) != 0) return errno_error("lstat " + path);
    if (S_ISDIR(st.st_mode)) {
      GW_RETURN_IF_ERROR(add_tree(zw, path, name));
      continue;
    }
    // Links, devices and files still being staged by a writer are not output.
    if (!S_ISREG(st.st_mode) || is_staging_name(n)) continue;
    if (name.rfind("../", 0) == 0 || name == "..") return make_error("path " + path + " escapes srcDir");
    // O_NOFOLLOW makes the open fail if the name has become a link since lstat. The fstat below
    // then checks the object really opened, and the entry's time and mode come from it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno_error("open " + path);
    struct stat fst {};
    if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
      ::close(fd);
      return make_error("open " + path + ": not a regular file");
    }
    zip::ZipEntryInfo info;
    info.name = name;
    info.mtime = fst.st_mtime;
    info.mode = fst.st_mode;
    // A large output is deflated on several threads (small ones as before, on this one).
    Status s = zw.add_file(info, fd, pack_threads());
    ::close(fd);
    GW_RETURN_IF_ERROR(s);
  }
  return {};
}

bool is_regular_file(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Status pack_result(const std::string& out_dir, const std::string& report, const std::string& archive_path) {
  GW_ASSIGN_OR_RETURN(auto zw, zip::ZipWriter::create(archive_path));
  Status st = zw->begin_entry("metadata.json");
  if (st.ok()) st = zw->write(report);
  if (st.ok()) st = zw->end_entry();
  if (st.ok()) {
    // The root is checked with lstat too, so a link in place of the output folder is refused.
    struct stat root {};
    if (::lstat(out_dir.c_str(), &root) != 0) {
      st = errno_error("lstat " + out_dir);
    } else if (!S_ISDIR(root.st_mode)) {
      st = make_error(out_dir + ": not a directory");
    } else {
      st = add_tree(*zw, out_dir, "");
    }
  }
  // finish runs even after a failure, but the earlier error is the one returned.
  Status fin = zw->finish();
  if (!st.ok()) return st;
  return fin;
}

Status copy_file_local(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno_error("open " + from);
  int out = ::open(to.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0666);
  if (out < 0) {
    Error e = errno_error("open " + to);
    ::close(in);
    return e;
  }
  std::unique_ptr<char[]> buf(new char[kBuf]);
  Status st;
  while (st.ok()) {
    ssize_t r = ::read(in, buf.get(), kBuf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      st = errno_error("read " + from);
      break;
    }
    if (r == 0) break;
    const char* p = buf.get();
    size_t n = static_cast<size_t>(r);
    // write may take fewer bytes than asked: if 100000 of 262144 go out, the next turn sends the
    // remaining 162144. A failure leaves this loop by break and the outer one through st.ok().
    while (n > 0) {
      ssize_t w = ::write(out, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = errno_error("write " + to);
        break;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  // close can report a write error that was delayed until now; an error already in st is kept.
  if (::close(out) != 0 && st.ok()) st = errno_error("close " + to);
  ::close(in);
  return st;
}

Status ensure_result_zip(const std::string& out_dir, const std::string& report, const std::string& archive_path) {
  // A ready archive counts only as a regular file: a link would hand out whatever it points at.
  for (const std::string& cand : {out_dir + "/result.zip", out_dir + "/data/result.zip"}) {
    if (!is_regular_file(cand)) continue;
    // The archive is already in place; copying it onto itself would truncate it on opening.
    if (cand == archive_path) return {};
    return copy_file_local(cand, archive_path);
  }
  return pack_result(out_dir, report, archive_path);
}

}  // namespace gw::archive
