// qzbench_record: the recording figures (recorder throughput, compression
// and CPU; playback pacing). Separate from qzbench, whose world it would
// disturb: these figures run the simulator at real rates.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
