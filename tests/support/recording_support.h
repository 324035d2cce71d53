// Shared by the tests of recordings: a temporary folder, and starting or
// stopping any stream by its number through the C interface, output muted.
#ifndef QZTEST_RECORDING_SUPPORT_H
#define QZTEST_RECORDING_SUPPORT_H

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "qzlib.h"

namespace qztest {

// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qzrec-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// qz_<stem>_init / _uninit of stream `stream` (a QZ_STREAM_* value); the
// SGBM camera starts with an empty configuration.
inline int start_stream(int id, int stream) {
  switch (stream) {
#define QZTEST_START_PLAIN(stem) return qz_##stem##_init(id);
#define QZTEST_START_SLAM(stem) return qz_##stem##_init(id);
#define QZTEST_START_CONFIG(stem) return qz_##stem##_init(id, "");
#define QZTEST_START(stem, ENUM, StreamType, SampleType, accessor, name, start) \
  case QZ_REC(QZ_STREAM_##ENUM):                                               \
    QZTEST_START_##start(stem)
    QZ_STREAM_TABLE(QZTEST_START)
#undef QZTEST_START
#undef QZTEST_START_CONFIG
#undef QZTEST_START_SLAM
#undef QZTEST_START_PLAIN
  }
  return 0;
}

inline int stop_stream(int id, int stream) {
  switch (stream) {
#define QZTEST_STOP(stem, ENUM, StreamType, SampleType, accessor, name, start) \
  case QZ_REC(QZ_STREAM_##ENUM):                                              \
    return qz_##stem##_uninit(id);
    QZ_STREAM_TABLE(QZTEST_STOP)
#undef QZTEST_STOP
  }
  return 0;
}

}  // namespace qztest

#endif  // QZTEST_RECORDING_SUPPORT_H
