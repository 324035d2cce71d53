// Shared by the recording benchmarks.
#ifndef QZBENCH_RECORD_SUPPORT_H
#define QZBENCH_RECORD_SUPPORT_H

#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qzbench {

// Seconds each figure records or plays: QZBENCH_RECORD_SECONDS, or `fallback`
// (the smoke test of the suite runs them short).
inline double figure_seconds(double fallback) {
  const char* text = std::getenv("QZBENCH_RECORD_SECONDS");
  const double value = text ? std::atof(text) : 0.0;
  return value > 0 ? value : fallback;
}

// A fresh path in the temporary directory (the file is not created).
inline std::string temp_file(const std::string& name) {
  const auto path = std::filesystem::temp_directory_path() / ("qzbench-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
  return path.string();
}

// Keeps this thread, and the threads it starts, on the first `cores` CPUs it
// may use (all of them for 0) until destroyed.
class Cores {
 public:
  explicit Cores(int cores) {
    if (cores <= 0 || sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t few;
    CPU_ZERO(&few);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &few);
        ++taken;
      }
    pinned_ = sched_setaffinity(0, sizeof few, &few) == 0;
  }
  ~Cores() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  Cores(const Cores&) = delete;
  Cores& operator=(const Cores&) = delete;

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

// Every readable stream of a default-like simulated device for `seconds`,
// recorded into `path` when given (an MCAP file with `mcap`); the process's
// CPU seconds (bench_recorder.cpp).
double run(double seconds, const std::string* path, benchmark::State& state, int noise, bool mcap);

}  // namespace qzbench

#endif  // QZBENCH_RECORD_SUPPORT_H
