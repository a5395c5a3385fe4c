/*
 * Serves relative names from one of two sources behind the same interface: a folder of the
 * linked-in files, or a directory on disk. Both check the name with is_plain_tree_name before
 * looking anything up. The disk side then turns the name into a real path through resolve, and its
 * kind and read go on with that path. Neither tree object changes after construction, but the disk
 * tree asks the file system anew on each call, so edits on disk show up without a restart.
 */
#include "web/file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "web/embedded.h"
#include "util/read_fd.h"

namespace gw::web {

namespace {

class EmbeddedTree final : public FileTree {
 public:
  explicit EmbeddedTree(std::string folder) : folder_(std::move(folder)) {}

  Kind kind(std::string_view name) const override {
    if (!is_plain_tree_name(name)) return Kind::kMissing;
    // The empty name stands for the tree's own folder and counts as a directory without a look-up.
    if (name.empty()) return Kind::kDir;
    if (embedded_file(full(name))) return Kind::kFile;
    return embedded_dir_exists(full(name)) ? Kind::kDir : Kind::kMissing;
  }

  Result<std::string> read(std::string_view name) const override {
    if (!is_plain_tree_name(name)) return make_error("open " + std::string(name) + ": file does not exist");
    auto f = embedded_file(full(name));
    if (!f) return make_error("open " + std::string(name) + ": file does not exist");
    return std::string(*f);
  }

 private:
  std::string full(std::string_view name) const { return folder_ + "/" + std::string(name); }
  std::string folder_;
};

class DiskTree final : public FileTree {
 public:
  explicit DiskTree(std::string root) : root_(std::move(root)) {}

  Kind kind(std::string_view name) const override {
    std::string p = resolve(name);
    if (p.empty()) return Kind::kMissing;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Kind::kMissing;
    if (S_ISDIR(st.st_mode)) return Kind::kDir;
    // Devices, sockets and pipes count as missing, in line with read, which refuses what is not a
    // regular file.
    return S_ISREG(st.st_mode) ? Kind::kFile : Kind::kMissing;
  }

  Result<std::string> read(std::string_view name) const override {
    std::string p = resolve(name);
    if (p.empty()) return make_error("open " + std::string(name) + ": file does not exist");
    // The resolved path holds no links; O_NOFOLLOW keeps a link swapped in at the last moment out.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return make_error("open " + std::string(name) + ": " + std::strerror(errno));
    struct stat st {};
    // fstat asks about the opened descriptor, so type and size belong to the file that is read
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return make_error("read " + std::string(name) + ": not a regular file");
    }
    std::string out;
    const int e = util::read_fd_whole(fd, static_cast<size_t>(st.st_size), out);
    ::close(fd);
    if (e != 0) return make_error("read " + std::string(name) + ": " + std::strerror(e));
    return out;
  }

  std::string disk_root() const override { return root_; }

 private:
  // The real path of root/name when it lies inside the real root; "" otherwise.
  std::string resolve(std::string_view name) const {
    if (!is_plain_tree_name(name)) return {};
    char buf[PATH_MAX];
    // Resolving the root on each call lets it be a link itself: both sides of the comparison below
    // are then real paths.
    if (!::realpath(root_.c_str(), buf)) return {};
    std::string real_root = buf;
    std::string joined = real_root;
    if (!name.empty()) {
      joined += '/';
      joined.append(name.data(), name.size());
    }
    if (joined.size() >= PATH_MAX) return {};
    if (!::realpath(joined.c_str(), buf)) return {};
    std::string real = buf;
    // A shared prefix is not enough: with the root "/srv/www", "/srv/www2/a" has '2' where a '/'
    // must follow. The root "/" already ends in its slash, so it is let through separately.
    bool inside = real == real_root ||
                  (real.size() > real_root.size() && real.compare(0, real_root.size(), real_root) == 0 &&
                   (real[real_root.size()] == '/' || real_root == "/"));
    if (!inside) return {};
    return real;
  }
  std::string root_;
};

}  // namespace

bool is_plain_tree_name(std::string_view name) {
  if (!name.empty() && name.front() == '/') return false;
  // Looks for the two dots anywhere, so "a..b" is refused as well as "../a".
  if (name.find("..") != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  return true;
}

std::shared_ptr<const FileTree> embedded_tree(std::string folder) {
  return std::make_shared<EmbeddedTree>(std::move(folder));
}

// Nothing is checked here; with a missing root, kind reports kMissing and read returns an error.
std::shared_ptr<const FileTree> disk_tree(const std::string& root) { return std::make_shared<DiskTree>(root); }

}  // namespace gw::web
