// The delayed-removal thread and the start-up sweep of the temporary root.
#include "intake/workdir_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text/strings.h"
#include "intake/intake.h"
#include "util/log.h"

namespace gw::intake {

namespace {

// Deletes directory trees on disk in three ways: at a deadline on a background thread, at once on
// the caller's thread, and in a sweep of a root directory. The thread and its callers share one
// State, whose mutex guards the queue and flags but is released while files are deleted. The sweep
// first judges an entry by its type, name and contents, then deletes it through directory
// descriptors. For an orderly shutdown finish() has to run before the destructor, which drops what
// is still queued.
void remove_scheduled(const std::string& rid, const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    log::printf("[{}] Failed to cleanup {}: {}", rid, dir, ec.message());
  } else {
    log::printf("[{}] Cleaned up workspace: {}", rid, dir);
  }
}

}  // namespace

// cv wakes the thread for new work or a stop; idle wakes drain() and finish() when the thread has
// nothing to do now. The other members, except the thread handle, are read and written under mu.
struct DelayedRemovals::State {
  std::mutex mu;
  std::condition_variable cv, idle;
  // Ordered by deadline, so begin() is the next removal; a multimap lets two removals share one
  // deadline.
  std::multimap<std::chrono::steady_clock::time_point, std::pair<std::string, std::string>> due;
  // True while the thread deletes with mu released; the entry has left `due` by then, so an empty
  // queue alone does not mean the work is done.
  bool busy = false;
  bool finished = false;
  bool stop = false;
  std::thread thread;

  void run() {
    std::unique_lock lk(mu);
    while (!stop) {
      if (due.empty()) {
        idle.notify_all();
        cv.wait(lk);
        continue;
      }
      auto first = due.begin();
      if (const auto when = first->first; when > std::chrono::steady_clock::now()) {
        idle.notify_all();
        // The loop starts over after waking, because schedule() may have added an earlier deadline
        // or the wake-up may be spurious.
        cv.wait_until(lk, when);  // a copy: finish() may empty the map meanwhile
        continue;
      }
      // Both strings are copied out, since erasing the entry destroys the originals.
      auto [rid, dir] = first->second;
      due.erase(first);
      // Set before the lock is released, so drain() cannot take the shorter queue for finished
      // work.
      busy = true;
      // Deleting a large tree can take long; without the lock, schedule() and pending() need not
      // wait for it.
      lk.unlock();
      remove_scheduled(rid, dir);
      lk.lock();
      busy = false;
    }
    // Releases waiters on a stop; their conditions accept `stop` as well.
    idle.notify_all();
  }
};

DelayedRemovals::DelayedRemovals() : state_(std::make_unique<State>()) {
  // The thread holds a plain pointer to the state, which stays valid because the destructor joins
  // before state_ is freed.
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

DelayedRemovals::~DelayedRemovals() {
  {
    std::lock_guard lk(state_->mu);
    // Changed under the mutex, so run() cannot miss it between testing `stop` and going to sleep.
    state_->stop = true;
  }
  state_->cv.notify_all();
  state_->thread.join();
}

void DelayedRemovals::schedule(const std::string& request_id, const std::string& dir, std::chrono::milliseconds delay) {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->finished) {
      // A negative delay counts as zero: -5 ms gives a deadline of now.
      auto when = std::chrono::steady_clock::now() + (delay.count() > 0 ? delay : std::chrono::milliseconds(0));
      state_->due.emplace(when, std::make_pair(request_id, dir));
      state_->cv.notify_all();
      return;
    }
  }
  // Reached only after finish(), and with the lock already released.
  remove_scheduled(request_id, dir);
}

void DelayedRemovals::drain() {
  std::unique_lock lk(state_->mu);
  // Entries with a future deadline do not hold this up: with one removal due now and one due in a
  // minute, it returns after the first.
  state_->idle.wait(lk, [&] {
    return state_->stop ||
           (!state_->busy && (state_->due.empty() || state_->due.begin()->first > std::chrono::steady_clock::now()));
  });
}

void DelayedRemovals::finish() {
  std::vector<std::pair<std::string, std::string>> now;
  {
    std::unique_lock lk(state_->mu);
    // Set under the same lock that empties the queue, so a concurrent schedule() either lands in
    // the list taken here or removes its directory itself.
    state_->finished = true;
    for (auto& [when, what] : state_->due) now.push_back(std::move(what));
    state_->due.clear();
    // A removal the thread has begun ends before this returns.
    state_->idle.wait(lk, [&] { return !state_->busy || state_->stop; });
  }
  for (const auto& [rid, dir] : now) remove_scheduled(rid, dir);
}

size_t DelayedRemovals::pending() {
  std::lock_guard lk(state_->mu);
  // The removal in progress counts too: two queued and one running give 3.
  return state_->due.size() + (state_->busy ? 1 : 0);
}

DelayedRemovals& delayed_removals() {
  // Never deleted, so its destructor does not run at exit; shutdown has to call finish() for the
  // pending removals.
  static DelayedRemovals* r = new DelayedRemovals();  // lives as long as the process
  return *r;
}

void schedule_work_dir_removal(const std::string& request_id, const std::string& dir, std::chrono::milliseconds delay) {
  delayed_removals().schedule(request_id, dir, delay);
}

void remove_work_dir_after_error(const std::string& request_id, const std::string& dir, bool cleanup_enabled) {
  if (!cleanup_enabled) {
    log::printf("[{}] Debug mode: keeping workspace after error at {}", request_id, dir);
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    log::printf("[{}] failed to cleanup workspace: {}", request_id, ec.message());
  } else {
    log::printf("[{}] Cleaned up workspace after error: {}", request_id, dir);
  }
}

void drain_scheduled_removals() { delayed_removals().drain(); }

namespace {

// Work directories hold a few levels (out/data/…); anything deeper is not ours to judge.
constexpr int kMaxRemovalDepth = 16;

std::vector<std::string> entry_names(int dirfd) {
  std::vector<std::string> names;
  // Opening "." gives the stream its own descriptor and read position; closedir() closes that one
  // and the caller's dirfd stays open.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return names;
  }
  // The names are gathered in full first, because the caller deletes entries and that would
  // disturb a running readdir().
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return names;
}

// Removes `name` below `dirfd` with everything under it. Directories are opened with O_NOFOLLOW
// and entered through their descriptors, so a symbolic link anywhere is removed as a link and
// never followed, even if it replaces a directory while the removal runs.
bool remove_tree_at(int dirfd, const std::string& name, int depth, std::string* why) {
  // Tried as a non-directory first, which deletes files and symbolic links themselves.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return true;
  // These two codes are how unlinkat() refuses a directory (EISDIR on Linux, EPERM in POSIX);
  // other errors are final.
  if (errno != EISDIR && errno != EPERM) {
    *why = std::strerror(errno);
    return false;
  }
  // The top entry has depth 0, so directories at depths 0 to 15 are entered and one at depth 16 is
  // refused.
  if (depth >= kMaxRemovalDepth) {
    *why = "nested too deeply";
    return false;
  }
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  bool ok = true;
  // The call stands left of &&, so the remaining entries are still removed after one fails; *why
  // ends up with the last failure's reason.
  for (const std::string& n : entry_names(fd)) ok = remove_tree_at(fd, n, depth + 1, why) && ok;
  ::close(fd);
  // Removing the directory now would fail as not empty and overwrite the real reason.
  if (!ok) return false;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  return true;
}

// The request id of `.upload-<request id>-<n>` (a multipart file part) or `.body-<request id>` (a
// form body); empty for any other name.
std::string_view spool_file_request_id(std::string_view n) {
  if (str::starts_with(n, ".body-")) return is_valid_request_id(n.substr(6)) ? n.substr(6) : std::string_view();
  if (!str::starts_with(n, ".upload-")) return {};
  n.remove_prefix(8);
  // The last dash separates the counter, so the id may contain dashes itself: ".upload-ab-12-3"
  // leaves "ab-12" to be checked as the id.
  size_t dash = n.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == n.size()) return {};
  for (char c : n.substr(dash + 1)) {
    if (c < '0' || c > '9') return {};
  }
  return is_valid_request_id(n.substr(0, dash)) ? n.substr(0, dash) : std::string_view();
}

bool is_spool_file_name(std::string_view n) { return !spool_file_request_id(n).empty(); }

// A request's work directory: named by a request id, holding the `out` directory the endpoint
// creates first, and nothing but what the endpoint, the unpacking and the archive put beside it.
bool is_work_dir(int rootfd, const std::string& name) {
  if (!is_valid_request_id(name)) return false;
  int fd = ::openat(rootfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat out {};
  // The entry itself is examined, so a symbolic link called `out` does not count as the directory.
  bool shaped = ::fstatat(fd, "out", &out, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(out.st_mode);
  if (!shaped) {
    // What is left when a process ended between removing `out` and removing the archive.
    struct stat zip {};
    std::vector<std::string> names = entry_names(fd);
    shaped = names.size() == 1 && names[0] == "result.zip" &&
             ::fstatat(fd, "result.zip", &zip, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(zip.st_mode);
  } else {
    for (const std::string& n : entry_names(fd)) {
      // A single foreign name is enough to leave the whole directory alone.
      if (n != "out" && n != "result.zip" && !str::starts_with(n, "input.") && !str::starts_with(n, ".unpack-")) shaped = false;
    }
  }
  ::close(fd);
  return shaped;
}

}  // namespace

Leftovers remove_startup_leftovers(const std::string& root, const std::function<bool(const std::string&)>& keep) {
  Leftovers removed;
  int rootfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) {
    // A root that does not exist yet has nothing to sweep and is not worth a log line.
    if (errno != ENOENT) log::printf("[hk] failed to read temp dir: {}", std::strerror(errno));
    return removed;
  }
  for (const std::string& name : entry_names(rootfd)) {
    struct stat st {};
    if (::fstatat(rootfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool spool = S_ISREG(st.st_mode) && is_spool_file_name(name);
    const bool work = !spool && S_ISDIR(st.st_mode) && is_work_dir(rootfd, name);
    if (!spool && !work) continue;
    // Only work directories are put to `keep`; spool files go regardless, and an empty function
    // keeps nothing.
    if (work && keep && keep(name)) continue;
    std::string why;
    if (!remove_tree_at(rootfd, name, 0, &why)) {
      log::printf("[hk] failed to remove {}: {}", (std::filesystem::path(root) / name).string(), why);
      continue;
    }
    ++(spool ? removed.spool_files : removed.work_dirs);
  }
  ::close(rootfd);
  if (removed.work_dirs > 0 || removed.spool_files > 0) {
    log::printf("[hk] removed leftovers of an earlier run from {}: {} work directories, {} upload spool files", root,
                removed.work_dirs, removed.spool_files);
  }
  return removed;
}

std::string request_id_of_entry(std::string_view name) {
  if (std::string_view rid = spool_file_request_id(name); !rid.empty()) return std::string(rid);
  return is_valid_request_id(name) ? std::string(name) : std::string();
}

bool remove_tree_no_follow(const std::string& path, std::string* why) {
  std::filesystem::path p(path);
  std::string parent = p.parent_path().string();
  std::string name = p.filename().string();
  // A path ending in a slash, such as "a/b/", has an empty file name and is refused here.
  if (name.empty() || name == "." || name == "..") {
    *why = "not a removable entry";
    return false;
  }
  int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    *why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  // An entry already gone counts as removed; any other outcome is left to remove_tree_at, which
  // reports the reason.
  bool ok = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  if (!ok) ok = remove_tree_at(fd, name, 0, why);
  ::close(fd);
  return ok;
}

}  // namespace gw::intake
