// Counting replacements of every form of global operator new and delete. The
// counter is per thread so that a figure counts only the thread it measures.
#include "alloc_count.h"

#include <cstdlib>
#include <new>

namespace {

// Routes each form of operator new into one of two helpers, allocate or, for explicit alignments,
// allocate_aligned, which bump the calling thread's counter and take memory from the C heap. The
// throwing forms go through wrappers that turn a null result into std::bad_alloc, while the
// nothrow forms pass the null on. Deletes leave the counter alone, so a stretch of code is
// measured by subtracting two thread_allocations() readings taken on the same thread.
thread_local uint64_t t_allocations = 0;

void* allocate(std::size_t size) noexcept {
  ++t_allocations;
  // malloc(0) may return null, which the callers would take for exhaustion, so an empty request
  // asks for one byte.
  return std::malloc(size ? size : 1);
}

void* allocate_aligned(std::size_t size, std::align_val_t align) noexcept {
  ++t_allocations;
  std::size_t alignment = static_cast<std::size_t>(align);
  // posix_memalign rejects an alignment below the pointer size; with 8-byte pointers, a request
  // for 4 is raised to 8.
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* p = nullptr;
  if (posix_memalign(&p, alignment, size ? size : 1) != 0) return nullptr;
  return p;
}

void* allocate_or_throw(std::size_t size) {
  void* p = allocate(size);
  if (!p) throw std::bad_alloc();
  return p;
}

void* allocate_aligned_or_throw(std::size_t size, std::align_val_t align) {
  void* p = allocate_aligned(size, align);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace qzbench {
uint64_t thread_allocations() noexcept { return t_allocations; }
}  // namespace qzbench

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned_or_throw(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_aligned_or_throw(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}

// One free serves every form, since it releases both malloc and posix_memalign blocks and ignores
// null; the size and alignment arguments are not needed.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
