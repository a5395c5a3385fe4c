// Backing large fresh allocations with memory before they are first written. A vector's zero fill takes
// a page fault for every 4 KiB page on one thread, which on virtual machines costs more than the copy
// that follows; populating the ranges on several threads takes a fraction of that. (Huge pages were
// tried and left out: under memory pressure the kernel compacts memory for them, which took longer than
// the faults it saves.) Contents are unchanged; a kernel without the call faults the pages in as before.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

namespace gw {

struct PageRange {
  void* data = nullptr;
  size_t bytes = 0;
};

// Populates the whole pages inside each range for writing, on up to `threads` threads. Ranges under a
// few MiB are left alone.
void populate_pages(std::span<const PageRange> ranges, size_t threads);
// Populates the whole pages inside one range of any size, on the calling thread (for a thread that
// is about to write there itself).
void populate_range(void* data, size_t bytes);
inline void populate_pages(void* data, size_t bytes, size_t threads) {
  const PageRange r{data, bytes};
  populate_pages(std::span<const PageRange>(&r, 1), threads);
}

// Gives the whole pages inside [data, data + bytes) back to the system; they read as zeros when touched
// again. For the unused tail of a buffer that stays allocated.
void release_pages(void* data, size_t bytes);

}  // namespace gw
