// pack_result_zip: the staged outputs and the report into result.zip.
#include "pipeline/result_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "formats/writers/output_stream.h"
#include "logging/diag_log.h"
#include "base/text/utf8.h"
#include "base/zip/zip_writer.h"

namespace gw {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "gridwell_core::pipeline::result_archive";
constexpr size_t kReadBuffer = 256 * 1024;

// A file descriptor closed at end of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Staged {
  std::string raw;   // the name on disk
  std::string name;  // the name as text (invalid UTF-8 replaced)
};

// Regular files directly inside the folder `dir_fd` refers to, not hidden, sorted by name bytes.
Result<std::vector<Staged>> list_staged(int dir_fd) {
  const int dup_fd = ::dup(dir_fd);
  if (dup_fd < 0) return Error(os_error_text(errno));
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dup_fd);
    return Error(os_error_text(err));
  }
  std::vector<Staged> out;
  int err = 0;
  while (true) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      err = errno;
      break;
    }
    const std::string raw = ent->d_name;
    if (raw.empty() || raw.front() == '.') continue;
    struct stat st {};
    if (::fstatat(dir_fd, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(Staged{raw, utf8_lossy(raw)});
  }
  ::closedir(dir);
  if (err != 0) return Error(os_error_text(err));
  std::sort(out.begin(), out.end(), [](const Staged& a, const Staged& b) { return a.name < b.name; });
  return out;
}

// Copies one staged file into the open entry.
// Entries of the result archive: dated 1980-01-01 00:00:00, regular files readable by everyone.
zip::ZipEntryInfo entry_info(std::string name, uint64_t size) {
  zip::ZipEntryInfo info;
  info.name = std::move(name);
  info.dos_date = (1 << 5) | 1;
  info.mode = 0100644;
  info.size_hint = size;
  return info;
}

Status copy_into(zip::ZipWriter& zip, int dir_fd, const Staged& file, std::vector<char>& buffer) {
  // O_NOFOLLOW and the check on the open descriptor: a name swapped for a link or a device after the
  // listing is refused rather than followed.
  Fd fd(::openat(dir_fd, file.raw.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return Error(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a regular file", file.name));
  GW_RETURN_IF_ERROR(zip.begin_entry(entry_info("data/" + file.name, static_cast<uint64_t>(st.st_size))));
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    if (n == 0) break;
    GW_RETURN_IF_ERROR(zip.write(std::string_view(buffer.data(), static_cast<size_t>(n))));
  }
  return zip.end_entry();
}

// Moves the finished archive into place. Across file systems it is copied to a hidden temporary name
// in the output directory first, so "result.zip" only ever appears complete.
Status move_archive(const fs::path& part, const fs::path& target) {
  if (::rename(part.c_str(), target.c_str()) == 0) return Status::success();
  if (errno != EXDEV) return Error(os_error_text(errno));
  const fs::path temp = target.parent_path() / ".result.zip.tmp";
  std::error_code ec;
  fs::copy_file(part, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove(temp, ec);
    return Error(os_error_text(ec.value()));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    fs::remove(temp, ec);
    return Error(os_error_text(err));
  }
  fs::remove(part, ec);
  return Status::success();
}

}  // namespace

Status pack_result_zip(const fs::path& staging_dir, const std::string& output_dir, const CoreReport& run_report) {
  std::string metadata = CoreReport(run_report).to_json();

  const fs::path part = staging_dir / "result.zip.part";
  GW_ASSIGN_OR_RETURN(std::unique_ptr<zip::ZipWriter> zip,
                      zip::ZipWriter::create(part.string(), zip::ZipWriterOptions{.zlib_level = 1}));
  GW_RETURN_IF_ERROR(zip->begin_entry(entry_info("metadata.json", metadata.size())));
  GW_RETURN_IF_ERROR(zip->write(metadata));
  GW_RETURN_IF_ERROR(zip->end_entry());
  metadata.clear();
  metadata.shrink_to_fit();

  const fs::path data_dir = staging_dir / "data";
  Fd dir_fd(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (dir_fd.get() < 0 && errno != ENOENT) return Error(os_error_text(errno));
  if (dir_fd.get() >= 0) {
    GW_ASSIGN_OR_RETURN(std::vector<Staged> files, list_staged(dir_fd.get()));
    std::vector<char> buffer(kReadBuffer);
    for (const Staged& f : files) {
      if (f.name.find('/') != std::string::npos || f.name.find('\\') != std::string::npos || f.name == "..") continue;
      GW_RETURN_IF_ERROR(copy_into(*zip, dir_fd.get(), f, buffer));
      ::unlinkat(dir_fd.get(), f.raw.c_str(), 0);
    }
  }
  GW_RETURN_IF_ERROR(zip->finish());

  std::error_code ec;
  const fs::path out_dir = output_dir.empty() ? fs::path(".") : fs::path(output_dir);
  fs::create_directories(out_dir, ec);
  const fs::path target = out_dir / "result.zip";
  GW_RETURN_IF_ERROR(move_archive(part, target));

  struct stat st {};
  const uint64_t size = ::stat(target.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  diag::info(kTarget, "PERF-0009: result.zip {} байт → {} (staging удалён)", size, target.string());
  fs::remove_all(staging_dir, ec);
  return Status::success();
}

}  // namespace gw
