// Resolution walks the path one component at a time, like the kernel does: a link's target is spliced
// in front of what is left, ".." steps back from what is already resolved (so "link/.." is the link
// target's parent, not the link's), and a component that does not exist ends the look-ups.
#include "base/path/confine.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

namespace gw::paths {
namespace {

constexpr int kMaxLinks = 40;  // the kernel's own bound on links in one look-up

void push_components(std::deque<std::string>& out, const std::string& text, bool front) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    if (j > i) parts.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  if (front)
    out.insert(out.begin(), parts.begin(), parts.end());
  else
    out.insert(out.end(), parts.begin(), parts.end());
}

std::string parent_of(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

std::string joined(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

Result<std::string> resolve(const std::string& path) {
  if (path.empty()) return make_error("empty path");
  std::string start = "/";
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return make_error(os_error_text(errno));
    start = cwd;
  }
  std::deque<std::string> todo;
  push_components(todo, start, false);
  push_components(todo, path, false);
  std::string done = "/";
  size_t missing = 0;  // trailing components of `done` that do not exist: taken as written
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      done = parent_of(done);
      if (missing > 0) --missing;
      continue;
    }
    std::string next = joined(done, c);
    if (missing > 0) {
      ++missing;
    } else {
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        if (errno != ENOENT) return make_error(next + ": " + os_error_text(errno));
        missing = 1;
      } else if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks) return make_error(path + ": " + os_error_text(ELOOP));
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
        if (n < 0) return make_error(next + ": " + os_error_text(errno));
        if (static_cast<size_t>(n) == sizeof buf) return make_error(next + ": " + os_error_text(ENAMETOOLONG));
        const std::string target(buf, static_cast<size_t>(n));
        push_components(todo, target, true);
        if (!target.empty() && target[0] == '/') done = "/";
        continue;
      }
    }
    done = std::move(next);
  }
  return done;
}

bool inside(const std::string& root, const std::string& p, Confine mode) {
  if (p == root) return mode == Confine::RootOrBelow;
  if (root == "/") return true;
  return p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/';
}

}  // namespace

Result<std::string> confine_path(const std::string& root, const std::string& path, Confine mode) {
  auto r = resolve(root);
  if (!r.ok()) return r.error().wrap("root");
  auto p = resolve(path);
  if (!p.ok()) return p.error();
  if (!inside(*r, *p, mode)) return make_error("path outside root: " + path);
  return p;
}

Result<int> open_confined(const std::string& root, const std::string& path, int flags) {
  auto r = resolve(root);
  if (!r.ok()) return r.error().wrap("root");
  auto p = confine_path(*r, path, Confine::StrictlyBelow);
  if (!p.ok()) return p.error();
  const int fd = ::open(p->c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return make_error(path + ": " + os_error_text(errno));
  // What was opened, named by the kernel: links swapped in meanwhile show up here.
  char real[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), real, sizeof real - 1);
  if (n < 0 || !inside(*r, std::string(real, static_cast<size_t>(n)), Confine::StrictlyBelow)) {
    ::close(fd);
    return make_error("path outside root: " + path);
  }
  return fd;
}

}  // namespace gw::paths
