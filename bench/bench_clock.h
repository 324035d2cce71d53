// The device clock's figures that are not Google Benchmark loops: the
// mapping's error against the simulator's ground truth (bench_clock.cpp).
#ifndef QZBENCH_CLOCK_H
#define QZBENCH_CLOCK_H

#include <cstddef>

namespace qzbench {

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;  // ns
  std::size_t count = 0;
};

struct ClockFigures {
  bool measured = false;
  double fastest_latency_ns = 0;  // the simulated minimum latency of the fastest stream
  // |mapped - true capture - fastest latency|, the naive estimate's (store
  // time as capture time) the same way, then the mapping's plain error with
  // that latency set by the caller.
  Percentiles mapping, naive, mapping_latency_set;
  // Under the mapping's: the least it could be off by with the true rate
  // (bench_clock.cpp, Floor), at each sample of the first.
  Percentiles floor;
  double drift_ppm = 0, true_drift_ppm = 0, error_ns = 0;  // the model at the end
};

// Runs the mapping figure on a device of its own with generation on, then
// empties the simulator again. Before the world is built.
void measure_clock_mapping();
// Where it keeps them for the summary (summary.cpp, which qzbench_record
// shares without running them).
ClockFigures& clock_figures();

}  // namespace qzbench

#endif  // QZBENCH_CLOCK_H
