// Shared by the tests of recordings: a temporary folder (temp_dir.h), and
// starting or stopping any stream by its number through the C interface.
#ifndef QZTEST_RECORDING_SUPPORT_H
#define QZTEST_RECORDING_SUPPORT_H

#include "qzlib.h"
#include "temp_dir.h"

namespace qztest {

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
