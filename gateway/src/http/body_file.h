// Streams a request body into a file without holding it in memory: the upload intake of the
// conversion endpoints saves the input this way. The body goes to a temporary name beside the
// target and is renamed into place only when complete, so a failed upload leaves no partial file.
#pragma once

#include <cstdint>
#include <string>

#include "http/types.h"

namespace gw::http {

inline constexpr std::string_view kFileTooLarge = "http: body exceeds the file size limit";

// Writes the rest of the body to `path`; fails with kFileTooLarge once more than `max_bytes` were
// read (the file is then removed). Returns the number of bytes written.
Result<uint64_t> SaveBodyToFile(Request& req, const std::string& path, uint64_t max_bytes);

}  // namespace gw::http
