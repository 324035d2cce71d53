// Shared by the recording benchmarks.
#ifndef QZBENCH_RECORD_SUPPORT_H
#define QZBENCH_RECORD_SUPPORT_H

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

}  // namespace qzbench

#endif  // QZBENCH_RECORD_SUPPORT_H
