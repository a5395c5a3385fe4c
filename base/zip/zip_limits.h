// ZipLimits: what one archive may cost. Every figure bounds what is really read or inflated, never
// what the archive declares, so a crafted archive stops at the limit with an error instead of
// exhausting memory or time.
#pragma once

#include <cstdint>

namespace gw::zip {

struct ZipLimits {
  // Entries listed in the central directory.
  uint64_t max_entries = 65536;
  // Bytes produced by decompressing one entry (checked as they are produced).
  uint64_t max_entry_bytes = 4ull << 30;
  // Bytes produced by decompressing all entries of one archive together, over its lifetime.
  uint64_t max_total_bytes = 8ull << 30;
  // Size of the central directory itself.
  uint64_t max_central_directory_bytes = 64ull << 20;
};

}  // namespace gw::zip
