// Shared by the tests of recordings: a temporary folder (temp_dir.h), and
// starting or stopping any stream by its number through the C interface.
#ifndef QZTEST_RECORDING_SUPPORT_H
#define QZTEST_RECORDING_SUPPORT_H

#include <vector>

#include "qzlib.h"
#include "qztest.h"
#include "temp_dir.h"

namespace qztest {

// The row of stream `stream` (a QZ_STREAM_* value), or null; the SGBM camera
// starts with an empty configuration.
inline const StreamRow* row_of(int stream) {
  static const std::vector<StreamRow> rows = stream_rows("");
  return stream >= 0 && stream < static_cast<int>(rows.size()) ? &rows[stream] : nullptr;
}

// qz_<stem>_init / _uninit of stream `stream`.
inline int start_stream(int id, int stream) {
  const StreamRow* row = row_of(stream);
  return row ? row->start(id) : 0;
}

inline int stop_stream(int id, int stream) {
  const StreamRow* row = row_of(stream);
  return row ? row->stop(id) : 0;
}

}  // namespace qztest

#endif  // QZTEST_RECORDING_SUPPORT_H
