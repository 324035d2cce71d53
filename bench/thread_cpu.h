// The calling thread's CPU time (its CPU clock): what the benchmarks charge
// to one thread's work, whatever else the machine runs meanwhile.
#ifndef QZBENCH_THREAD_CPU_H
#define QZBENCH_THREAD_CPU_H

#include <time.h>

namespace qzbench {

inline double thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

inline double thread_cpu_seconds() { return thread_cpu_ns() / 1e9; }

}  // namespace qzbench

#endif  // QZBENCH_THREAD_CPU_H
