// Heap allocations made by the calling thread, for the checks that a path
// allocates nothing. A program that calls thread_allocations() links in the
// counting operator new of alloc_count.cpp; the library and the simulator
// allocate through it too. Other programs keep the standard one.
#ifndef QZTEST_ALLOC_COUNT_H
#define QZTEST_ALLOC_COUNT_H

namespace qztest {

// Allocations by operator new on this thread since it started.
long thread_allocations();

}  // namespace qztest

#endif  // QZTEST_ALLOC_COUNT_H
