/*
 * Passes a job to a remote converter through two directories and waits for the result file.
 * dispatch() creates the directories, copies the input, writes the job file that names the copy,
 * then polls for the archive and copies it into the request's work directory. The job id is the
 * only link between the three files, so two running jobs must not share one. The helpers build the
 * checked paths and do the raw file I/O.
 */
#include "transport/file_exchange.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/settings.h"

namespace gw::transport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string errno_text(int e) { return std::strerror(e); }

// A job id names files directly inside the exchange directories: no separators, no dot names.
bool safe_name(const std::string& s) {
  // The limit of 200 covers the whole name, since inside() runs this again with the suffix added:
  // with .json an id can have at most 195 bytes.
  if (s.empty() || s == "." || s == ".." || s.size() > 200) return false;
  for (unsigned char c : s)
    if (c == '/' || c == '\\' || c == 0 || c < 0x20) return false;
  return true;
}

// `name` inside `dir`, after resolving `dir` (symbolic links in the directory itself are the
// operator's choice); an error when the result would leave it.
Result<std::string> inside(const std::string& dir, const std::string& name) {
  // canonical() fails on a directory that does not exist, so make_dir() has to run first.
  std::error_code ec;
  fs::path root = fs::canonical(dir, ec);
  if (ec) return make_error(ec.message());
  if (!safe_name(name)) return make_error("file name " + name + " leaves the exchange directory");
  fs::path p = (root / name).lexically_normal();
  if (p.parent_path() != root) return make_error("file name " + name + " leaves the exchange directory");
  return p.string();
}

// An existing directory is no error, and its mode is set to 0750 too; parents created on the way
// keep their default mode.
Status make_dir(const std::string& d, const char* what) {
  std::error_code ec;
  fs::create_directories(d, ec);
  if (ec) return make_error(std::string(what) + ": mkdir " + d + ": " + ec.message());
  ::chmod(d.c_str(), 0750);
  return Status::success();
}

Status write_private(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return make_error("open " + path + ": " + errno_text(errno));
  size_t off = 0;
  // write() may take only part of the data, so the loop continues from off; a call interrupted by
  // a signal is repeated.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      int e = errno;
      ::close(fd);
      return make_error("write " + path + ": " + errno_text(e));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return Status::success();
}

}  // namespace

// /in/doc.tar.gz gives .gz, while /a.b/doc gives an empty string because the last dot belongs to a
// directory.
std::string exchange_extension(const std::string& path) {
  auto dot = path.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = path.substr(dot);
  if (ext.find('/') != std::string::npos || ext.find('\\') != std::string::npos) return "";
  return ext;
}

Status copy_file(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return make_error("open " + src + ": " + errno_text(errno));
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the very file that will be read.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return make_error("open " + src + ": not a regular file");
  }
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return make_error("open " + dst + ": " + errno_text(e));
  }
  char buf[1 << 16];
  Status result = Status::success();
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result = make_error("read " + src + ": " + errno_text(errno));
      break;
    }
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        result = make_error("write " + dst + ": " + errno_text(errno));
        break;
      }
      off += w;
    }
    if (!result.ok()) break;
  }
  ::close(in);
  ::close(out);
  return result;
}

Status FileDispatcher::dispatch(const std::string& job_id, const std::string& input_path,
                                const std::string& output_dir, const std::string& config_json, int64_t,
                                std::optional<Clock::time_point> deadline, const std::atomic<bool>* cancel) const {
  if (!safe_name(job_id)) return make_error("copy input to exchange: job id " + job_id + " is not a plain file name");
  GW_RETURN_IF_ERROR(make_dir(in_dir, "create in dir"));
  GW_RETURN_IF_ERROR(make_dir(out_dir, "create out dir"));
  GW_RETURN_IF_ERROR(make_dir(output_dir, "create output dir"));

  auto input_copy = inside(in_dir, job_id + exchange_extension(input_path));
  if (!input_copy.ok()) return input_copy.error().wrap("copy input to exchange");
  if (Status st = copy_file(input_path, *input_copy); !st.ok()) return st.error().wrap("copy input to exchange");

  nlohmann::ordered_json meta;
  meta["job_id"] = job_id;
  meta["input_path"] = *input_copy;
  meta["output_dir"] = output_dir;
  // The configuration goes in as a JSON string, not as a nested object, so the reader has to parse
  // it separately.
  meta["config"] = config_json;
  std::string text;
  // dump() throws when a string is not valid UTF-8, for example in the input path or the
  // configuration.
  try {
    text = meta.dump();
  } catch (const std::exception& e) {
    return make_error(std::string("marshal metadata: ") + e.what());
  }
  // Written after the input copy, so the file it names is already complete.
  auto job_file = inside(in_dir, job_id + ".json");
  if (!job_file.ok()) return job_file.error().wrap("write metadata");
  if (Status st = write_private(*job_file, text); !st.ok()) return st.error().wrap("write metadata");

  auto result = inside(out_dir, job_id + ".zip");
  if (!result.ok()) return result.error().wrap("copy result from exchange");
  // /tmp/r1/out/data leads to /tmp/r1/result.zip. output_dir must not end in a slash:
  // lexically_normal() keeps it, and it would count as one of the two levels.
  const std::string work_dir = fs::path(output_dir).lexically_normal().parent_path().parent_path().string();
  const std::string target = work_dir + "/result.zip";

  // With a timeout of 300 s and a deadline 60 s away the limit is 60 s; a deadline later than the
  // timeout changes nothing.
  auto limit = Clock::now() + timeout;
  if (deadline && *deadline > Clock::now() && *deadline < limit) limit = *deadline;
  auto interval = poll_interval.count() > 0 ? poll_interval : std::chrono::milliseconds(500);
  for (;;) {
    // The first look at the outbox comes after one full interval; with 500 ms that is about 25
    // naps of 20 ms.
    auto next = Clock::now() + interval;
    // Sleep in small steps so a cancelled request stops promptly.
    while (Clock::now() < next) {
      if ((cancel && cancel->load()) || Clock::now() >= limit)
        return make_error("file exchange timeout or cancelled for job " + job_id);
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(20), next - Clock::now()));
    }
    if (Clock::now() >= limit) return make_error("file exchange timeout or cancelled for job " + job_id);
    struct stat st {};
    // lstat() also reports a symbolic link, which copy_file() then refuses; the job ends with that
    // error instead of waiting on.
    if (::lstat(result->c_str(), &st) == 0) {
      if (Status c = copy_file(*result, target); !c.ok()) return c.error().wrap("copy result from exchange");
      return Status::success();
    }
  }
}

std::optional<FileDispatcher> file_dispatcher_from_config(const config::Settings::Exchange& c) {
  if (c.mode != "file") return std::nullopt;
  FileDispatcher d;
  d.in_dir = c.in_dir;
  d.out_dir = c.out_dir;
  d.poll_interval = std::chrono::milliseconds(c.poll_interval_ms);
  d.timeout = std::chrono::seconds(c.timeout_sec);
  return d;
}

}  // namespace gw::transport
