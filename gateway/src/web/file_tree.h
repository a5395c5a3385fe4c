// A read-only file tree that pages and static files are served from: the built-in tree (a folder
// of the embedded files) or a directory on disk that an operator lays over it (app.static_dir).
// Names are relative, separated by "/". A disk tree never reads outside its root: names with
// "..", NUL or a leading "/" are not found, and a symbolic link that resolves outside the root
// counts as missing. Trees are immutable and safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace gw::web {

class FileTree {
 public:
  enum class Kind { kMissing, kFile, kDir };
  virtual ~FileTree() = default;
  virtual Kind kind(std::string_view name) const = 0;
  // The whole file; an error when it is missing or cannot be read.
  virtual Result<std::string> read(std::string_view name) const = 0;
  // The disk directory behind the tree, or "" for the built-in one.
  virtual std::string disk_root() const { return {}; }
};

// The built-in folder `folder` ("assets", "assets/docs-site").
std::shared_ptr<const FileTree> embedded_tree(std::string folder);
// A directory on disk; `root` must exist.
std::shared_ptr<const FileTree> disk_tree(const std::string& root);

// True for names a tree may open: relative, no "..", no NUL, no backslash.
bool is_plain_tree_name(std::string_view name);

}  // namespace gw::web
