// qzros::Stamps: the host wall-clock time of a sample, the header stamp and
// MCAP log_time of every message it gives, and its store time as wall-clock
// time (MCAP publish_time). Both writers of ROS messages (the MCAP sink and
// exporter, the DDS publisher) take their times from here and nowhere else.
//
// A stamp is the wall-clock time the device captured the sample: its device
// time stamp through the device-to-host clock model (live: the library's,
// qz_device_time_to_host; from a recording: the same estimator run over the
// recording's (device time, store time) pairs, in store order, as the
// library ran it while recording). Where that is not available (a stream
// without device time stamps, the model not usable yet: its first two
// seconds) it is the sample's store time. Host steady-clock times go onto
// the wall clock by one distance between the two clocks, so publish_time
// (the store time) is never before the stamp of the same sample.
#ifndef QZROS_CLOCK_H
#define QZROS_CLOCK_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace jb_qz {
namespace detail {
class ClockModel;
}
}  // namespace jb_qz

namespace qzros {

class Stamps {
 public:
  // Live: the samples of the open device `instance_id`; steady -> wall by
  // the distance between the two clocks now.
  static Stamps live(int instance_id);
  // Offline: a recording's samples; `meta` its meta table (the distance
  // between the clocks the recorder measured, else its start time).
  static Stamps offline(const std::map<std::string, std::string>& meta);

  // Offline: one stored sample of stream `stream` (QZ_STREAM_*), in store
  // order; feeds the estimator. Live stamps need none.
  void note(int stream, int64_t device_ns, int64_t stored_ns);

  // The header stamp (ns since the Unix epoch).
  int64_t stamp_ns(bool has_device_time, int64_t device_ns, int64_t stored_ns) const;
  // The store time on the wall clock.
  int64_t wall_of_stored(int64_t stored_ns) const { return stored_ns + wall_minus_steady_ns_; }

  int64_t wall_minus_steady_ns() const { return wall_minus_steady_ns_; }
  // How stamps are made, for the file's metadata.
  const std::string& source() const { return source_; }

 private:
  int instance_id_ = 0;  // live
  std::shared_ptr<jb_qz::detail::ClockModel> model_;  // offline
  int64_t wall_minus_steady_ns_ = 0;
  std::string source_;
};

// CLOCK_REALTIME - CLOCK_MONOTONIC now, in ns (read so that the two reads
// are as close as the machine allows).
int64_t wall_minus_steady_now();

}  // namespace qzros

#endif  // QZROS_CLOCK_H
