// Confinement of paths from outside to a root directory: the one rule every part of the system uses
// before it reads or writes where a request, a job message or a tool call points. Links are resolved
// (a link that leads out of the root is an escape like "..") and the part of the path that does not
// exist yet is taken as written, so a directory still to be created can be checked. Thread-safe; reads
// the file system and nothing else.
#pragma once

#include <string>

#include "base/result.h"

namespace gw::paths {

enum class Confine {
  RootOrBelow,    // the root itself is acceptable
  StrictlyBelow,  // only what lies inside the root
};

// The path `path` names with every link of its existing part resolved and "." and ".." removed, when
// it lies inside `root` (resolved the same way); a relative path is taken from the current directory.
// Errors: an empty path, a path outside the root, a chain of more than 40 links (a loop), a failing
// look-up other than "does not exist".
Result<std::string> confine_path(const std::string& root, const std::string& path,
                                 Confine mode = Confine::RootOrBelow);

// Opens `path` (open(2) `flags`; O_CLOEXEC is added) when the file really opened lies inside `root`.
// The check is made on the open descriptor, after the open, so a link swapped between a check and
// the open cannot lead outside. Returns the descriptor, which the caller closes.
Result<int> open_confined(const std::string& root, const std::string& path, int flags);

}  // namespace gw::paths
