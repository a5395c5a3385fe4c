// The C++ allocation functions of our programs, on mimalloc. Debian's libmimalloc is built as C, so
// its own `operator new` cannot throw: on exhaustion it prints a line and aborts the whole process,
// and every conversion in flight dies with it. These replacements ask the installed new-handler, as
// the standard wants, and then throw std::bad_alloc, so an allocation failure unwinds to the run
// that asked for too much and ends there as an error. Linked into each program (never into the
// core's shared library), so the definitions here take precedence over the ones in libmimalloc.so and
// libstdc++ for the whole process, the core library's calls included.
//
// Start-up also tunes the allocator so that pages freed by a finished run go back to the system at
// once instead of staying resident: a service that converted one large file would otherwise keep
// its peak size for good. An environment variable of the same meaning still wins.
#include <mimalloc.h>

#include <cstdlib>
#include <new>

namespace {

void* allocate(std::size_t n) {
  for (;;) {
    if (void* p = mi_malloc(n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_aligned(std::size_t n, std::align_val_t al) {
  for (;;) {
    if (void* p = mi_malloc_aligned(n, static_cast<std::size_t>(al))) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_nothrow(std::size_t n) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}

void* allocate_aligned_nothrow(std::size_t n, std::align_val_t al) noexcept {
  try {
    return allocate_aligned(n, al);
  } catch (...) {
    return nullptr;
  }
}

void set_unless_given(const char* env, mi_option_t option, long value) {
  if (std::getenv(env) == nullptr) mi_option_set(option, value);
}

// Freed pages are reset (returned to the system) at once rather than after a delay.
[[maybe_unused]] const bool memory_returned_after_use = [] {
  set_unless_given("MIMALLOC_PAGE_RESET", mi_option_page_reset, 1);
  if (std::getenv("MIMALLOC_RESET_DELAY") == nullptr) {
    set_unless_given("MIMALLOC_DECOMMIT_DELAY", mi_option_decommit_delay, 0);
  }
  return true;
}();

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void* operator new(std::size_t n, std::align_val_t al) { return allocate_aligned(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return allocate_aligned(n, al); }
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return allocate_aligned_nothrow(n, al);
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  return allocate_aligned_nothrow(n, al);
}

void operator delete(void* p) noexcept { mi_free(p); }
void operator delete[](void* p) noexcept { mi_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete(void* p, std::size_t) noexcept { mi_free(p); }
void operator delete[](void* p, std::size_t) noexcept { mi_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { mi_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { mi_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { mi_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { mi_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { mi_free(p); }
