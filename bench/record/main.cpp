// qzbench_record: the figures at real rates (recorder throughput, compression
// and CPU against zstd and SQLite alone; playback pacing; the viewer's frame
// rate and CPU per frame). Separate from qzbench, whose world it would
// disturb: these figures run the simulator at real rates. The table at the
// end holds the rows with targets.
#include <benchmark/benchmark.h>

#include <iostream>
#include <unistd.h>

#include "summary.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qzbench::SummaryReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                                           : benchmark::ConsoleReporter::OO_None);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_record_summary(std::cout);
  benchmark::Shutdown();
  return 0;
}
