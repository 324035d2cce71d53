// Heap allocations made by the calling thread, counted by the replacement
// global operator new of this binary (alloc_count.cpp). The library and the
// simulator allocate through the same operator, so their allocations count.
#ifndef QZBENCH_ALLOC_COUNT_H
#define QZBENCH_ALLOC_COUNT_H

#include <cstdint>

namespace qzbench {

// Allocations by operator new (every form) on this thread since it started.
uint64_t thread_allocations() noexcept;

}  // namespace qzbench

#endif  // QZBENCH_ALLOC_COUNT_H
