// qzbench: builds the simulated world, runs every figure, then prints the
// table of ratios. Raw results go where --benchmark_out says.
#include <benchmark/benchmark.h>

#include <iostream>
#include <unistd.h>
#include <vector>

#include "alloc_count.h"
#include "bench_clock.h"
#include "qzlib.h"
#include "summary.h"
#include "world.h"

int main(int argc, char** argv) {
  // Ratios are only as good as the pair of runs they compare: repeat every
  // figure, interleave the repetitions so that a noisy neighbour hits both
  // sides alike, and read the medians. Flags on the command line come later
  // and win.
  std::vector<char*> args{argv[0]};
  char repetitions[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  // Each figure is steady within a fifth of a second here; longer runs only
  // make `make bench` slow.
  char min_time[] = "--benchmark_min_time=0.2";
  args.insert(args.end(), {repetitions, interleave, min_time});
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  // The zero-allocation rows mean something only if allocations inside the
  // library are seen: discovery builds a map, so it must count.
  uint64_t counted;
  {
    qzbench::QuietStdout quiet;
    char serials[QZ_SERIAL_SLOT_SIZE];
    int found = 0;
    const uint64_t before = qzbench::thread_allocations();
    qz_get_devices(serials, &found, 1, 0.0);
    counted = qzbench::thread_allocations() - before;
  }
  if (counted == 0) {
    std::cerr << "qzbench: allocations inside libqzlib are not counted; the allocation figures would be void\n";
    return 1;
  }

  // Needs generated samples at real rate: before the world, which holds
  // generation off.
  qzbench::measure_clock_mapping();
  if (!qzbench::build_world()) {
    qzbench::tear_down_world();
    return 1;
  }
  qzbench::SummaryReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                                           : benchmark::ConsoleReporter::OO_None);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  qzbench::tear_down_world();
  reporter.print_summary(std::cout, counted);
  benchmark::Shutdown();
  return 0;
}
