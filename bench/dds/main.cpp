// qzbench_dds: the DDS publisher's figures on loopback (bench_dds.cpp), with
// the table of rows and targets at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <iostream>

#include "summary.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qzbench::SummaryReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                                           : benchmark::ConsoleReporter::OO_None);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_dds_summary(std::cout);
  benchmark::Shutdown();
  return 0;
}
