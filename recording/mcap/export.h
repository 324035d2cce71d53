// qzmcap::export_recording: a recording's samples into an MCAP file of ROS 2
// messages through RosSink (what `qzmon export` runs, and its benchmark):
// the recording's meta, device information, settings and drop counts, then
// every sample of the chosen streams, merged across streams by store time so
// that the file's chunks hold the recording's moments in order.
#ifndef QZMCAP_EXPORT_H
#define QZMCAP_EXPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "qzrec.h"
#include "qzros.h"

namespace qzmcap {

struct ExportTotals {
  uint64_t samples = 0;       // read from the recording
  uint64_t raw_bytes = 0;     // their records and uncompressed payloads
  uint64_t refused = 0;       // samples left out (record or payload inconsistent)
  std::string first_refusal;  // why the first was
  uint64_t messages = 0;
  uint64_t file_bytes = 0;
};

// `stems` empty: every stream recorded. `context.serial` is taken from the
// recording. Throws qzrec::Error / qzmcap::Error (a damaged recording, a
// stream it lacks, a file that cannot be written); the output is then
// removed.
ExportTotals export_recording(qzrec::Reader& reader, const std::string& out, qzros::Context context,
                              const std::vector<std::string>& stems, const std::string& writer_name);

}  // namespace qzmcap

#endif  // QZMCAP_EXPORT_H
