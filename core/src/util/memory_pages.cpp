/*
 * Moves page faults ahead of the first write, or drops pages no longer needed, through madvise.
 * Each entry point works on the whole 4 KiB pages inside a range and leaves partly covered edge
 * pages alone. populate_pages cuts its ranges into one list of pieces, so run_tasks can spread
 * them over threads whichever range they came from; the other two work directly on the calling
 * thread.
 */
#include "util/memory_pages.h"
#include "util/task_run.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace gw {
namespace {

constexpr uintptr_t kPage = 4096;
constexpr uintptr_t kMinBytes = uintptr_t{2} << 20;
constexpr uintptr_t kPieceBytes = uintptr_t{2} << 20;  // populated by one thread at a time

uintptr_t align_up(uintptr_t v, uintptr_t a) { return (v + a - 1) & ~(a - 1); }
uintptr_t align_down(uintptr_t v, uintptr_t a) { return v & ~(a - 1); }

}  // namespace

void populate_range(void* data, size_t bytes) {
  const auto start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = align_up(start, kPage);
  const uintptr_t end = align_down(start + bytes, kPage);
  if (data == nullptr || end <= begin) return;
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

void populate_pages(std::span<const PageRange> ranges, size_t threads) {
  struct Piece {
    uintptr_t begin, end;
  };
  std::vector<Piece> pieces;
  for (const PageRange& r : ranges) {
    if (r.data == nullptr || r.bytes < kMinBytes) continue;
    const auto start = reinterpret_cast<uintptr_t>(r.data);
    const uintptr_t end = align_down(start + r.bytes, kPage);
    // A page-aligned 5 MiB range gives pieces of 2, 2 and 1 MiB.
    for (uintptr_t b = align_up(start, kPage); b < end; b += kPieceBytes) {
      pieces.push_back({b, std::min(end, b + kPieceBytes)});
    }
  }
  if (pieces.empty()) return;
  run_tasks(pieces.size(), threads, [&](size_t k) {
    // Refused (an older kernel) it changes nothing: the pages fault in when written.
    (void)::madvise(reinterpret_cast<void*>(pieces[k].begin), pieces[k].end - pieces[k].begin, MADV_POPULATE_WRITE);
  });
}

// Rounding inwards protects the neighbours, since a dropped page loses all its bytes: start 5000
// with 8000 bytes drops only 8192 to 12288.
void release_pages(void* data, size_t bytes) {
  const auto start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = align_up(start, kPage);
  const uintptr_t end = align_down(start + bytes, kPage);
  if (data == nullptr || end <= begin) return;
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace gw
