// Each simulated device's clock and its streams' delivery latencies, and the
// control API over them (qzsim.h, "device clock and delivery").
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>

#include "qzsim.h"
#include "sim_internal.h"
#include "sim_timing.h"
#include "sim_world.h"

namespace qzsim {
namespace detail {

namespace {

// A function-local static is initialised on first use, whatever the order of static
// initialisation. DeviceTiming mixes the value into its own seed when constructed, so a later
// set_seed() does not alter existing devices.
std::atomic<uint64_t>& seed_value() {
  static std::atomic<uint64_t> value{1};
  return value;
}

// The comparisons are negated so that NaN fails them. Together the limits keep the rate within 250
// ppm of 1, so readings rise within a segment and host_at() can invert them.
void check(const ClockSpec& spec) {
  if (!(std::fabs(spec.drift_ppm) <= 200.0) || !(spec.wander_ppm >= 0.0 && spec.wander_ppm <= 50.0) ||
      !(spec.wander_period_s > 0.0) || !std::isfinite(spec.wander_period_s))
    throw std::invalid_argument("qzsim: clock drift within +-200 ppm, wander 0 to 50 ppm, period positive");
}

void check(const LatencySpec& spec) {
  if (spec.base_ns < 0 || spec.jitter_ns < 0 || spec.stall_ns < 0 || !(spec.stall_interval_s >= 0.0) ||
      !std::isfinite(spec.stall_interval_s))
    throw std::invalid_argument("qzsim: latencies, jitter and stalls are never negative");
}

constexpr int64_t kMs = 1000000;
constexpr int64_t kUs = 1000;

}  // namespace

// Inverse of the exponential distribution: a uniform draw of 0.5 with a mean of 2 ms gives about
// 1.39 ms.
double Random::exponential(double mean) { return -mean * std::log1p(-uniform()); }

// The same seed, serial and salt give the same result, so runs can be repeated. Different salts
// give one device separate draws for its seed, wander phase and boot time.
uint64_t mix_seed(uint64_t seed, const std::string& serial, uint64_t salt) {
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a over the serial
  for (unsigned char c : serial) h = (h ^ c) * 0x100000001b3ull;
  Random r(seed ^ (h * 0x9e3779b97f4a7c15ull) ^ (salt * 0xd1b54a32d192ed03ull));
  return r.next();
}

int64_t host_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// phase_ is computed from seed_, so the class has to declare seed_ first: members are initialised
// in declaration order.
DeviceTiming::DeviceTiming(const std::string& serial)
    : seed_(mix_seed(seed_value().load(), serial, 0)), origin_(host_now_ns()),
      phase_(2.0 * kPi * Random(mix_seed(seed_, serial, 1)).uniform()) {
  // The clock starts at 10 s plus a random share of 100 s; a draw of 0.5 gives 60 s.
  const int64_t boot = 10'000 * kMs + static_cast<int64_t>(Random(mix_seed(seed_, serial, 2)).uniform() * 100e9);
  // With this first entry segments_ is never empty, which the calls of back() elsewhere rely on.
  segments_.push_back(Segment{origin_, boot, ClockSpec{}});
  for (int i = 0; i < kKindCount; ++i) latency_[i] = default_latency(static_cast<Kind>(i));
}

double DeviceTiming::wander_integral(const ClockSpec& spec, int64_t host_ns) const {
  if (spec.wander_ppm == 0.0) return 0.0;
  // ns of  wander * 1e-6 * sin(w t + phase)  integrated from the origin.
  const double w = 2.0 * kPi / (spec.wander_period_s * 1e9);
  const double t = static_cast<double>(host_ns - origin_);
  // Bounded, unlike drift: 10 ppm over a 60 s period moves the clock by at most about 191 us.
  // Integrating from the origin keeps the phase running across segments.
  return spec.wander_ppm * 1e-6 * (std::cos(phase_) - std::cos(w * t + phase_)) / w;
}

int64_t DeviceTiming::reading(const Segment& s, int64_t host_ns) const {
  const double dt = static_cast<double>(host_ns - s.host0);
  const double extra = s.spec.drift_ppm * 1e-6 * dt + wander_integral(s.spec, host_ns) - wander_integral(s.spec, s.host0);
  // The elapsed time is added as an integer and just the small correction passes through double,
  // which keeps nanoseconds exact. At 50 ppm without wander, 2 s add 100,000 ns.
  return s.dev0 + (host_ns - s.host0) + std::llround(extra);
}

int64_t DeviceTiming::device_at(int64_t host_ns) const {
  std::lock_guard<std::mutex> lk(mu_);
  // Searches backwards for the segment in force at host_ns; times before the first segment extend
  // that one backwards.
  std::size_t i = segments_.size() - 1;
  while (i > 0 && segments_[i].host0 > host_ns) --i;
  return reading(segments_[i], host_ns);
}

int64_t DeviceTiming::host_at(int64_t device_ns) const {
  std::lock_guard<std::mutex> lk(mu_);
  // The newest segment whose readings include device_ns (the current one:
  // up to a little ahead of now, for the captures generators plan); the
  // newest one extended otherwise.
  const int64_t ahead = reading(segments_.back(), host_now_ns()) + 2'000'000'000;
  // Newest first, because after a jump back two segments can contain the same reading. Without a
  // match the post-decrement wraps `i` past the size, and the check after the loop then picks the
  // newest segment.
  std::size_t i = segments_.size();
  while (i-- > 0) {
    const Segment& s = segments_[i];
    const int64_t end = i + 1 == segments_.size() ? ahead : reading(s, segments_[i + 1].host0);
    if (device_ns >= s.dev0 && device_ns < end) break;
  }
  if (i >= segments_.size()) i = segments_.size() - 1;
  const Segment& s = segments_[i];
  // Newton on reading(h) = device_ns; the rate is within 250 ppm of 1, so
  // two steps reach the nanosecond.
  int64_t h = s.host0 + static_cast<int64_t>(static_cast<double>(device_ns - s.dev0) / (1.0 + s.spec.drift_ppm * 1e-6));
  // The divisor leaves out the wander, at most 50 ppm, so a step cuts the miss to about 1/20,000:
  // 1 ms becomes 50 ns, and the next step leaves rounding.
  for (int step = 0; step < 3; ++step) {
    const int64_t miss = reading(s, h) - device_ns;
    if (miss == 0) break;
    h -= static_cast<int64_t>(std::llround(static_cast<double>(miss) / (1.0 + s.spec.drift_ppm * 1e-6)));
  }
  return h;
}

uint64_t DeviceTiming::jumps() const {
  std::lock_guard<std::mutex> lk(mu_);
  return jumps_;
}

void DeviceTiming::set_clock(const ClockSpec& spec) {
  check(spec);
  const int64_t now = host_now_ns();
  std::lock_guard<std::mutex> lk(mu_);
  // The new segment starts at the old one's current reading, so the rate changes without a step in
  // time.
  segments_.push_back(Segment{now, reading(segments_.back(), now), spec});
}

ClockSpec DeviceTiming::clock() const {
  std::lock_guard<std::mutex> lk(mu_);
  return segments_.back().spec;
}

// Moves the clock to device_ns, forwards or backwards, and keeps the drift and wander. Unlike
// set_clock() it counts as a jump.
void DeviceTiming::jump(int64_t device_ns) {
  const int64_t now = host_now_ns();
  std::lock_guard<std::mutex> lk(mu_);
  const ClockSpec spec = segments_.back().spec;
  segments_.push_back(Segment{now, device_ns, spec});
  ++jumps_;
}

void DeviceTiming::set_latency(Kind kind, const LatencySpec& spec) {
  check_kind(kind);
  check(spec);
  std::lock_guard<std::mutex> lk(mu_);
  latency_[index_of(kind)] = spec;
}

LatencySpec DeviceTiming::latency(Kind kind) const {
  check_kind(kind);
  std::lock_guard<std::mutex> lk(mu_);
  return latency_[index_of(kind)];
}

// The index is raised by 1 so that kind 0 also alters the seed. Starting last_ at the start time
// keeps deliveries from preceding it.
DeliverySchedule::DeliverySchedule(const DeviceTiming& timing, Kind kind, int64_t start_host_ns)
    : timing_(timing), kind_(kind), random_(timing.seed() ^ (0x632be59bd9b4e019ull * (index_of(kind) + 1))),
      last_(start_host_ns), stall_end_(start_host_ns) {}

int64_t DeliverySchedule::delivery_of(int64_t capture_ns) {
  // Read afresh for each sample, so set_latency() takes effect on a running stream.
  const LatencySpec spec = timing_.latency(kind_);
  int64_t at = capture_ns + spec.base_ns;
  if (spec.jitter_ns > 0)
    at += std::min<int64_t>(static_cast<int64_t>(random_.exponential(static_cast<double>(spec.jitter_ns))),
                            20 * spec.jitter_ns);
  // Jitter must not reorder samples: one due at 108 ms after a delivery at 110 ms also goes out at
  // 110 ms.
  at = std::max(at, last_);
  const bool stalling = spec.stall_interval_s > 0 && spec.stall_ns > 0;
  if (stalling && !stalls_) {  // the first stall, counted from the first sample
    stall_start_ = at + static_cast<int64_t>(random_.exponential(spec.stall_interval_s * 1e9));
    stall_end_ = stall_start_ + spec.stall_ns;
  }
  stalls_ = stalling;
  if (stalling) {
    // Steps over stalls that ended before this sample was due, drawing the next gap from the end
    // of the last stall.
    while (at >= stall_end_) {
      stall_start_ = stall_end_ + static_cast<int64_t>(random_.exponential(spec.stall_interval_s * 1e9));
      stall_end_ = stall_start_ + spec.stall_ns;
    }
    // Samples due during a stall leave together at its end: with a stall from 200 to 230 ms, those
    // due at 210 and 225 ms both go out at 230 ms.
    if (at >= stall_start_) at = stall_end_;
  }
  last_ = at;
  return at;
}

}  // namespace detail

LatencySpec default_latency(Kind kind) {
  using detail::kMs;
  using detail::kUs;
  detail::check_kind(kind);
  LatencySpec s;
  // These stalls apply to every kind: 30 ms long, with random gaps averaging 10 s.
  s.stall_interval_s = 10.0;
  s.stall_ns = 30 * kMs;
  switch (kind) {
    case Kind::IMU_SENSOR:
    case Kind::ORIENTATION_STREAM:
      s.base_ns = 1500 * kUs;
      s.jitter_ns = 300 * kUs;
      break;
    case Kind::SLAM:
    case Kind::EXTERNAL_STREAM:
    case Kind::SPHERETRACK_STREAM:
      s.base_ns = 4 * kMs;
      s.jitter_ns = 1 * kMs;
      break;
    case Kind::FISHEYE_CAMERAS:
      s.base_ns = 12 * kMs;
      s.jitter_ns = 2 * kMs;
      break;
    case Kind::EYETRACKING_CAMERA:
      s.base_ns = 10 * kMs;
      s.jitter_ns = 2 * kMs;
      break;
    case Kind::COLOR_CAMERA:
      s.base_ns = 25 * kMs;
      s.jitter_ns = 2 * kMs;
      break;
    case Kind::TOF_CAMERA:
      s.base_ns = 18 * kMs;
      s.jitter_ns = 2 * kMs;
      break;
    case Kind::SGBM_CAMERA:
      s.base_ns = 30 * kMs;
      s.jitter_ns = 2 * kMs;
      break;
    default:
      s.base_ns = 5 * kMs;
      s.jitter_ns = 1 * kMs;
      break;
  }
  return s;
}

void set_seed(uint64_t value) { detail::seed_value().store(value); }
uint64_t seed() { return detail::seed_value().load(); }

void set_clock(const std::string& serial, const ClockSpec& spec) { detail::find(serial)->timing().set_clock(spec); }
ClockSpec clock(const std::string& serial) { return detail::find(serial)->timing().clock(); }
void jump_clock(const std::string& serial, int64_t device_ns) { detail::find(serial)->timing().jump(device_ns); }
int64_t device_time_at(const std::string& serial, int64_t host_ns) {
  return detail::find(serial)->timing().device_at(host_ns);
}
// The inverse of device_time_at(). After a backward jump a device time can have two host times,
// and the newer one is returned.
int64_t capture_host_time(const std::string& serial, int64_t device_ns) {
  return detail::find(serial)->timing().host_at(device_ns);
}
void set_latency(const std::string& serial, Kind kind, const LatencySpec& spec) {
  detail::find(serial)->timing().set_latency(kind, spec);
}
LatencySpec latency(const std::string& serial, Kind kind) { return detail::find(serial)->timing().latency(kind); }

}  // namespace qzsim
