// The input file of a run, read whole into memory once for both roads (workbooks and single tables).
// Large files are read by several threads at once, each into its own range of one buffer sized by
// fstat, so the copy out of the page cache and the page faults of the fresh buffer are spread over the
// cores instead of taking the first part of a run on one thread.
#pragma once

#include <cstddef>
#include <string>

#include "engines/engine.h"

namespace gw {

// The whole file at `path`, or null with `err` set to the system's error number. A file that grows
// while it is read is read to its end; one that shrinks is cut where its end was met.
SharedBytes read_input_file(const std::string& path, int& err, size_t threads);

}  // namespace gw
