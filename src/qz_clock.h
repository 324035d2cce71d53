// The device-to-host clock model: maps a device's time stamps to the host's
// steady clock (CLOCK_MONOTONIC), estimated from the (device time stamp,
// store time) pairs of the samples the device's slots store.
//
// A sample is always stored after it was captured, and the delay between the
// two is one-sided (transport latency, jitter, stalls, thread wake-ups), so
// the model follows the lower envelope of offset = store time - device time:
// per stream, the smallest offset in each 250 ms of device time (a bucket),
// 128 buckets (32 s) back; then a line of the buckets' rate (least squares
// over them, leaving out those a stall lifted far above the last line),
// held within +-500 ppm, as high as it can be under all of them. Thirty-two
// seconds: the rate settles within a ppm or two where 8 s left it several
// ppm off, and a wander of the rate as slow as a crystal's bends the offset
// by only a few us over that span; a sudden change of the rate, which no
// line fits across, starts the window afresh from its last 4 s. Each stream
// has its own envelope, since each has its own latency; the streams are
// combined by the lowest one, and how far each other stream sits above it is
// learned while both run, so the mapping does not jump when the lowest
// stream stops.
//
// Used by the library's slots (QZStream::store calls note() under the slot
// lock) and, single-threaded, by tools that run it offline over a
// recording's (device time, store time) pairs: construct, note() every pair
// in order, then read() or to_host().
//
// Threads: note() for one stream index from one thread at a time (a slot's
// stores are serialised by its lock); different streams concurrently. It
// allocates nothing; a closed bucket (every 250 ms of device time per
// stream) takes the model's own lock for the fit. read(), to_host() never
// lock: they copy the last published model through a sequence count.
// set_latency() takes the model's lock.
#ifndef QZ_CLOCK_H
#define QZ_CLOCK_H

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <type_traits>
#include <utility>

#include "qz_device.h"
#include "qzlib.h"
#include "qzlib_export.h"

namespace jb_qz {
namespace detail {

class ClockModel {
 public:
  static constexpr int kStreams = QZ_STREAM_COUNT;
  static constexpr int kBuckets = 128;
  static constexpr int64_t kBucketNs = 250'000'000;
  static constexpr double kMaxSlope = 500e-6;  // rate error beyond which a fit is clamped
  // A stamp this far behind its stream's last one is a device reset; closer
  // ones (two SDK threads storing out of order) are skipped.
  static constexpr int64_t kBackwardsNs = 100'000'000;
  // A bucket this far below the model (forward jump), or this far off it
  // either way (another clock), does not join the current fit.
  static constexpr int64_t kJumpNs = 250'000'000;
  static constexpr int64_t kForeignNs = 1'000'000'000;

  ClockModel();
  ClockModel(const ClockModel&) = delete;
  ClockModel& operator=(const ClockModel&) = delete;

  // One stored sample of stream `stream` (0 .. kStreams-1): its device
  // time stamp and the host steady-clock time it was stored at. Stamps <= 0
  // (absent) and stamps equal to the stream's last (stuck) are skipped.
  // Inlined into the slots' stores: a stamp that goes back, or one that
  // closes the open bucket (once per bucket), is handled out of line.
  __attribute__((always_inline)) void note(int stream, int64_t device_ns, int64_t host_ns) noexcept {
    Track& t = tracks_[stream];
    if (device_ns <= 0 || device_ns == t.last_device || host_ns <= 0) return;
    if (__builtin_expect(device_ns < t.last_device || device_ns >= t.bucket_end, 0))
      return note_rare(stream, device_ns, host_ns);
    t.last_device = device_ns;
    add_pair(t, device_ns, host_ns);
  }

  // The published model (see QZClockModel in qzlib.h).
  void read(QZClockModel* out) const noexcept;
  // Host steady-clock time of a device time: 0, or -6 while the model is not
  // usable.
  int to_host(int64_t device_ns, int64_t* host_ns) const noexcept;
  // Latency the mapping subtracts: per stream (0 .. kStreams-1), or for the
  // device (-1, for every stream without one of its own). < 0 clears it.
  void set_latency(int stream, int64_t latency_ns);

 private:
  // One stream's open bucket; touched by that stream's note() only.
  struct Track {
    int64_t last_device = 0;
    int64_t bucket_end = std::numeric_limits<int64_t>::min();
    int64_t min_offset = std::numeric_limits<int64_t>::max();
    int64_t min_device = 0;
    uint64_t pairs = 0;
  };
  // A closed bucket: its smallest offset, where, and from how many pairs.
  struct Point {
    int64_t device;
    int64_t offset;
    uint64_t pairs;
  };
  // One stream's envelope and its fit; under mu_.
  struct Envelope {
    std::array<Point, kBuckets> points{};
    int count = 0;
    int head = 0;  // oldest
    // The fit: offset(d) = at + slope * (d - centre); gap: mean of the
    // points' heights above it.
    bool fitted = false;
    int64_t centre = 0;
    double at = 0;
    double slope = 0;
    double gap = 0;
    int64_t span = 0;
    int64_t newest = 0;
    uint64_t pairs = 0;
    bool lifted = false;  // `lift` measured
    double lift = 0;      // how far above the lowest envelope it sits
    int64_t latency = -1;  // set by the caller; < 0 none
    unsigned checks = 0;   // fits, for how often a change of rate is looked for
  };
  // What readers copy: words written and read as atomics.
  struct Published {
    int64_t device_ns;
    int64_t offset_ns;
    double slope;
    int64_t error_ns;
    int64_t latency_ns;
    uint64_t samples;
    uint64_t resets;
    int32_t usable;
    int32_t latency_set;
    int32_t reference;
    int32_t unused;
  };
  static constexpr int kWords = sizeof(Published) / sizeof(uint64_t);

  void close_bucket(int stream, int64_t device_ns) noexcept;
  // note() of a stamp behind the stream's last, or past its open bucket.
  void note_rare(int stream, int64_t device_ns, int64_t host_ns) noexcept;
  static void add_pair(Track& t, int64_t device_ns, int64_t host_ns) noexcept {
    const int64_t offset = host_ns - device_ns;
    if (offset < t.min_offset) {
      t.min_offset = offset;
      t.min_device = device_ns;
    }
    ++t.pairs;
  }
  void discontinuity(int stream, int64_t device_ns, int64_t host_ns) noexcept;
  // Under mu_.
  void add_point_locked(int stream, const Point& p);
  void restart_locked(int64_t offset);
  void fit_locked(Envelope& e);
  void combine_locked();
  void publish_locked(const Published& p) noexcept;
  bool predict_locked(int64_t device_ns, double* offset) const;
  Published load() const noexcept;

  std::array<Track, kStreams> tracks_{};
  mutable std::mutex mu_;
  std::array<Envelope, kStreams> envelopes_{};
  int64_t device_latency_ = -1;
  uint64_t resets_ = 0;
  bool era_set_ = false;
  int64_t era_offset_ = 0;  // the first offset since the last restart
  Published current_{};     // the last published, for the writer
  // The fit's room (under mu_): an envelope's points as device time and
  // offset from its oldest.
  std::array<double, kBuckets> fit_x_{};
  std::array<double, kBuckets> fit_y_{};
  std::atomic<uint64_t> sequence_{0};
  std::array<std::atomic<uint64_t>, kWords> words_{};
};

// CLOCK_REALTIME - CLOCK_MONOTONIC now, in ns: the closest of a few reads.
int64_t wall_minus_steady_ns() noexcept;

// A sample's device time stamp in nanoseconds; the smallest int64_t for
// samples that carry none.
template <typename T, typename = void>
struct device_stamp {
  static int64_t of(const T&) noexcept { return std::numeric_limits<int64_t>::min(); }
};
template <typename T>
struct device_stamp<T, std::void_t<decltype(std::declval<const T&>().hostTimestamp)>> {
  static int64_t of(const T& sample) noexcept { return static_cast<int64_t>(sample.hostTimestamp); }
};

}  // namespace detail
}  // namespace jb_qz

#endif  // QZ_CLOCK_H
