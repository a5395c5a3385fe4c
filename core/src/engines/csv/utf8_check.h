// Input text check of the CSV reader: the bytes must be UTF-8 text. The error message names the line
// and contains "utf-8", which the engine turns into its Russian re-encoding hint.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace gw::csv {

// The data without a leading UTF-8 byte-order mark.
std::string_view strip_utf8_bom(std::string_view data);

// Fails on the first byte sequence that is not UTF-8, and on a NUL byte (binary or UTF-16 data). A large
// text is checked in pieces on up to `threads` threads.
Status check_utf8_text(std::string_view data, size_t threads = 1);

}  // namespace gw::csv
