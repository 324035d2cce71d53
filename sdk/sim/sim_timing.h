// A simulated device's clock and its streams' delivery latencies: the ground
// truth that the control API (qzsim.h, "device clock and delivery") exposes
// and the generators follow. Shared by the simulator's translation units; not
// installed.
//
// Locking: one mutex per device's timing, held only for arithmetic.
#ifndef QZSIM_TIMING_H
#define QZSIM_TIMING_H

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qzsim.h"

namespace qzsim {
namespace detail {

// splitmix64: small, fast and good enough for jitter; the same seed gives
// the same sequence everywhere.
struct Random {
  uint64_t state;
  explicit Random(uint64_t seed) : state(seed) {}
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  double exponential(double mean);  // mean * -ln(1 - u)
};

uint64_t mix_seed(uint64_t seed, const std::string& serial, uint64_t salt);

// Steady-clock (CLOCK_MONOTONIC) nanoseconds now.
int64_t host_now_ns();

// The device's clock: piecewise, one segment per change of its rate or
// reading, each continuous in itself. Rate error = drift + a sinusoidal
// wander, both in parts per million of host time.
class DeviceTiming {
 public:
  explicit DeviceTiming(const std::string& serial);

  int64_t device_at(int64_t host_ns) const;
  // The host time at which the device clock read `device_ns`, on the newest
  // segment that reached that reading.
  int64_t host_at(int64_t device_ns) const;
  // Bumped by jump(): generators take their next stamp from the new reading.
  uint64_t jumps() const;

  void set_clock(const ClockSpec& spec);
  ClockSpec clock() const;
  void jump(int64_t device_ns);

  void set_latency(Kind kind, const LatencySpec& spec);
  LatencySpec latency(Kind kind) const;

  uint64_t seed() const { return seed_; }

 private:
  struct Segment {
    int64_t host0;  // from this host instant on
    int64_t dev0;   // the device clock read this then
    ClockSpec spec;
  };
  // Device reading of segment `s` at `host_ns` (may be before or after it).
  int64_t reading(const Segment& s, int64_t host_ns) const;
  double wander_integral(const ClockSpec& spec, int64_t host_ns) const;  // ns of wander since origin

  const uint64_t seed_;
  const int64_t origin_;   // host time of the attach: the wander's phase origin
  const double phase_;     // the wander's phase, from the seed
  mutable std::mutex mu_;
  std::vector<Segment> segments_;
  uint64_t jumps_ = 0;
  std::array<LatencySpec, kKindCount> latency_;
};

// What latency a stream's sample takes from capture to delivery, one sample
// after the other: base + exponential jitter, delivered in order, and now
// and then a stall that delivers everything due during it at its end.
class DeliverySchedule {
 public:
  DeliverySchedule(const DeviceTiming& timing, Kind kind, int64_t start_host_ns);
  // Host time at which the sample captured at host time `capture_ns` is
  // delivered (never before the one before it).
  int64_t delivery_of(int64_t capture_ns);

 private:
  const DeviceTiming& timing_;
  const Kind kind_;
  Random random_;
  int64_t last_ = 0;
  int64_t stall_start_ = 0;
  int64_t stall_end_ = 0;
  bool stalls_ = false;
};

// A generator's samples: the device reading of its next capture and when
// that capture is delivered.
class Timeline {
 public:
  using Clock = std::chrono::steady_clock;
  Timeline(const DeviceTiming& timing, Kind kind) : timing_(timing), schedule_(timing, kind, host_now_ns()) {}

  // The next capture on the device clock after `now` at a whole multiple
  // of the period: a device's cameras expose on one grid, so streams whose
  // rates divide one another capture together.
  void begin(Clock::time_point now, Clock::duration period) {
    jumps_ = timing_.jumps();
    const int64_t reading = timing_.device_at(ns_of(now));
    const int64_t p = std::max<int64_t>(ns_of(period), 1);
    stamp_ = reading >= 0 ? (reading / p + 1) * p : reading + p;
    plan();
  }
  void advance(Clock::duration period) {
    stamp_ += ns_of(period);
    plan();
  }
  int64_t stamp() const { return stamp_; }
  Clock::time_point due() const { return due_; }
  bool jumped() const { return timing_.jumps() != jumps_; }

 private:
  template <typename D>
  static int64_t ns_of(D d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  static int64_t ns_of(Clock::time_point t) { return ns_of(t.time_since_epoch()); }
  void plan() {
    due_ = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(schedule_.delivery_of(timing_.host_at(stamp_)))));
  }

  const DeviceTiming& timing_;
  DeliverySchedule schedule_;
  uint64_t jumps_ = 0;
  int64_t stamp_ = 0;
  Clock::time_point due_{};
};

}  // namespace detail
}  // namespace qzsim

#endif  // QZSIM_TIMING_H
