// The device-to-host clock model's fit (see qz_clock.h).
#include "qz_clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace jb_qz {
namespace detail {

namespace {
// A stream's envelope takes part once it has this many buckets over at
// least this much device time, and while its newest is this recent.
// Two seconds: fewer buckets leave the slope to a few minima's noise.
constexpr int kMinPoints = 8;
constexpr int64_t kMinSpanNs = 1'750'000'000;
constexpr int64_t kStaleNs = 3'000'000'000;
// How fast a stream's learned height above the lowest envelope follows.
constexpr double kLiftWeight = 0.2;
// A bucket this many times the envelope's mean height above its last line,
// and at least this far, is left out of the rate.
constexpr double kOutlier = 4.0;
constexpr double kOutlierNs = 1e6;
// A quarter of the window whose lowest point lies this many times the
// minima's scatter, and this far, above the fitted line: the rate changed;
// the newest kChangeBuckets stay. (The floor keeps minima that lie on a line
// to the nanosecond, from a made-up clock, from restarting it.)
constexpr double kChange = 3.0;
constexpr double kChangeNs = 1000;
constexpr int kChangeBuckets = 16;
// Looked for at every this many fits (once a second).
constexpr int kChangeEvery = 4;
}  // namespace

ClockModel::ClockModel() {
  Published none{};
  none.reference = -1;
  current_ = none;
  publish_locked(none);
}

void ClockModel::note_rare(int stream, int64_t device_ns, int64_t host_ns) noexcept {
  Track& t = tracks_[stream];
  if (device_ns < t.last_device) {
    if (t.last_device - device_ns > kBackwardsNs) discontinuity(stream, device_ns, host_ns);
    return;
  }
  t.last_device = device_ns;
  close_bucket(stream, device_ns);
  add_pair(t, device_ns, host_ns);
}

void ClockModel::close_bucket(int stream, int64_t device_ns) noexcept {
  Track& t = tracks_[stream];
  if (t.pairs > 0) {
    const Point p{t.min_device, t.min_offset, t.pairs};
    try {
      std::lock_guard<std::mutex> lock(mu_);
      add_point_locked(stream, p);
    } catch (...) {
      // A lock that cannot be taken: the bucket is lost, the next one counts.
    }
  }
  t.bucket_end = (device_ns / kBucketNs + 1) * kBucketNs;
  t.min_offset = std::numeric_limits<int64_t>::max();
  t.pairs = 0;
}

void ClockModel::discontinuity(int stream, int64_t device_ns, int64_t host_ns) noexcept {
  Track& t = tracks_[stream];
  t = Track{};
  const int64_t offset = host_ns - device_ns;
  try {
    std::lock_guard<std::mutex> lock(mu_);
    double expected = static_cast<double>(era_offset_);
    const bool known = predict_locked(device_ns, &expected) || era_set_;
    envelopes_[stream].count = envelopes_[stream].head = 0;
    envelopes_[stream].fitted = false;
    // The stream leading the model restarts it when the device's clock goes
    // back; the others, when they follow, find it on the new clock. Before
    // that, another stream's points are left out as being on another clock.
    const bool far = std::fabs(static_cast<double>(offset) - expected) > static_cast<double>(kForeignNs);
    if (!known || (far && (current_.reference < 0 || current_.reference == stream))) {
      restart_locked(offset);
      ++resets_;
      combine_locked();
    }
  } catch (...) {
  }
  t.last_device = device_ns;
  t.bucket_end = (device_ns / kBucketNs + 1) * kBucketNs;
  t.min_offset = offset;
  t.min_device = device_ns;
  t.pairs = 1;
}

void ClockModel::restart_locked(int64_t offset) {
  for (Envelope& e : envelopes_) {
    const int64_t latency = e.latency;
    e = Envelope{};
    e.latency = latency;
  }
  era_set_ = true;
  era_offset_ = offset;
}

bool ClockModel::predict_locked(int64_t device_ns, double* offset) const {
  if (!current_.usable) return false;
  // The published offset has the latencies taken off; the buckets have not.
  *offset = static_cast<double>(current_.offset_ns + current_.latency_ns) +
            current_.slope * static_cast<double>(device_ns - current_.device_ns);
  return true;
}

void ClockModel::add_point_locked(int stream, const Point& p) {
  double expected;
  if (predict_locked(p.device, &expected)) {
    const double residual = static_cast<double>(p.offset) - expected;
    if (residual < -static_cast<double>(kJumpNs)) {
      // Captured well before it could have been, by the model: the device
      // clock jumped forward, when the stream leading the model says so;
      // another stream is on another clock.
      if (stream != current_.reference) return;
      restart_locked(p.offset);
      ++resets_;
    } else if (residual > static_cast<double>(kForeignNs)) {
      return;  // a stream still on the clock before a reset, or on another clock
    }
  } else if (!era_set_) {
    era_set_ = true;
    era_offset_ = p.offset;
  } else if (std::llabs(p.offset - era_offset_) > kForeignNs) {
    return;
  }
  Envelope& e = envelopes_[stream];
  if (e.count == kBuckets) {
    e.points[static_cast<std::size_t>(e.head)] = p;
    e.head = (e.head + 1) % kBuckets;
  } else {
    e.points[static_cast<std::size_t>((e.head + e.count) % kBuckets)] = p;
    ++e.count;
  }
  fit_locked(e);
  combine_locked();
}

// The envelope's line: its rate from every bucket's minimum, its height the
// highest line of that rate under all of them.
//
// The minima scatter above the true line by what the quickest of a bucket's
// deliveries was late (one-sided, ~100 us for an IMU behind a USB-like
// link), so a rate taken from the two hull points around the window's
// middle swings by several ppm as points come and go, and the mapping is
// read at the newest end, half a window away. A least-squares rate over all
// the minima averages that scatter out. Buckets lifted far above the last
// fit's line (a stall, a start-up backlog) would pull it, so they take no
// part in the rate (at least kOutlierNs: a change of rate moves the points
// away from that line only gradually).
void ClockModel::fit_locked(Envelope& e) {
  const bool refit = e.fitted;
  e.fitted = false;
  const int n = e.count;
  if (n == 0) return;
  double* x = fit_x_.data();
  double* y = fit_y_.data();
  const Point& first = e.points[static_cast<std::size_t>(e.head)];
  const Point& last = e.points[static_cast<std::size_t>((e.head + n - 1) % kBuckets)];
  // Device time and offset from the oldest point; the last line's height
  // there, and how far above it a point may lie.
  const double before = e.at + e.slope * static_cast<double>(first.device - e.centre) - static_cast<double>(first.offset);
  const double limit = std::max(kOutlier * e.gap, kOutlierNs);
  // The least-squares sums as they come (raw device times: their spread
  // over a window is far above what the squares lose).
  double mean_x = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  int kept = 0;
  uint64_t pairs = 0;
  for (int i = 0, k = e.head; i < n; ++i, k = k + 1 == kBuckets ? 0 : k + 1) {
    const Point& p = e.points[static_cast<std::size_t>(k)];
    const double xi = static_cast<double>(p.device - first.device), yi = static_cast<double>(p.offset - first.offset);
    x[i] = xi, y[i] = yi;
    mean_x += xi;
    pairs += p.pairs;
    if (refit && yi - (before + e.slope * xi) > limit) continue;
    sx += xi, sy += yi, sxx += xi * xi, sxy += xi * yi, ++kept;
  }
  double slope = e.slope;
  if (kept >= 2) {
    const double vxx = sxx - sx * sx / kept, vxy = sxy - sx * sy / kept;
    if (vxx > 0) slope = std::clamp(vxy / vxx, -kMaxSlope, kMaxSlope);
  }
  mean_x /= n;
  // Highest line of that slope under every point, and its mean gap.
  double at = std::numeric_limits<double>::infinity(), sum = 0;
  for (int i = 0; i < n; ++i) {
    const double r = y[i] - slope * (x[i] - mean_x);
    at = std::min(at, r);
    sum += r;
  }
  // A line that fits the envelope runs close under each quarter of it; one
  // that a quarter lies well above of is a blend of two rates: the rate
  // changed, and only the newest points follow the new one.
  if (n >= kChangeBuckets * 2 && ++e.checks % kChangeEvery == 0) {
    // The minima's own scatter: the mean step from one to the next, which a
    // smooth misfit hardly adds to.
    double scatter = 0, highest = 0, previous = y[0] - slope * (x[0] - mean_x);
    for (int q = 0, i = 0; q < 4; ++q) {
      double low = std::numeric_limits<double>::infinity();
      for (; i < (q + 1) * n / 4; ++i) {
        const double r = y[i] - slope * (x[i] - mean_x);
        scatter += std::fabs(r - previous);
        previous = r;
        low = std::min(low, r - at);
      }
      highest = std::max(highest, low);
    }
    scatter /= n - 1;
    if (highest > kChange * scatter + kChangeNs) {
      e.head = (e.head + n - kChangeBuckets) % kBuckets;
      e.count = kChangeBuckets;
      e.slope = slope;
      e.fitted = false;
      fit_locked(e);
      return;
    }
  }
  e.centre = first.device + static_cast<int64_t>(std::llround(mean_x));
  e.at = at + static_cast<double>(first.offset) + slope * (std::round(mean_x) - mean_x);
  e.slope = slope;
  e.gap = sum / n - at;
  e.span = last.device - first.device;
  e.newest = last.device;
  e.pairs = pairs;
  e.fitted = true;
}

void ClockModel::combine_locked() {
  int64_t newest = 0;
  for (const Envelope& e : envelopes_)
    if (e.fitted) newest = std::max(newest, e.newest);
  auto usable = [&](const Envelope& e) {
    return e.fitted && e.count >= kMinPoints && e.span >= kMinSpanNs && newest - e.newest <= kStaleNs;
  };
  // Each usable envelope's offset at `newest`, its latency taken off.
  std::array<double, kStreams> level{};
  for (int i = 0; i < kStreams; ++i) {
    const Envelope& e = envelopes_[static_cast<std::size_t>(i)];
    if (!usable(e)) continue;
    const int64_t latency = e.latency >= 0 ? e.latency : std::max<int64_t>(device_latency_, 0);
    level[static_cast<std::size_t>(i)] = e.at + e.slope * static_cast<double>(newest - e.centre) - static_cast<double>(latency);
  }
  // The floor: what the lowest envelope says, each envelope lowered by its
  // learned height above it. A stream seen for the first time is placed by
  // the others when there are any.
  int reference = -1;
  for (int i = 0; i < kStreams; ++i) {
    const Envelope& e = envelopes_[static_cast<std::size_t>(i)];
    if (!usable(e) || !e.lifted) continue;
    if (reference < 0 || e.lift < envelopes_[static_cast<std::size_t>(reference)].lift) reference = i;
  }
  double floor = 0;
  if (reference >= 0) floor = level[static_cast<std::size_t>(reference)] - envelopes_[static_cast<std::size_t>(reference)].lift;
  for (int i = 0; i < kStreams; ++i) {
    Envelope& e = envelopes_[static_cast<std::size_t>(i)];
    if (!usable(e) || e.lifted) continue;
    if (reference < 0) {
      reference = i;
      floor = level[static_cast<std::size_t>(i)];
    }
    e.lift = level[static_cast<std::size_t>(i)] - floor;
    e.lifted = true;
  }
  // A lower envelope than the floor lowers it: heights stay >= 0.
  double lowest = 0;
  for (const Envelope& e : envelopes_)
    if (e.lifted) lowest = std::min(lowest, e.lift);
  if (lowest < 0) {
    for (Envelope& e : envelopes_)
      if (e.lifted) e.lift -= lowest;
    floor += lowest;
  }
  if (reference >= 0) {
    for (int i = 0; i < kStreams; ++i) {
      Envelope& e = envelopes_[static_cast<std::size_t>(i)];
      if (!usable(e)) continue;
      if (e.lift < envelopes_[static_cast<std::size_t>(reference)].lift) reference = i;
    }
    floor = level[static_cast<std::size_t>(reference)] - envelopes_[static_cast<std::size_t>(reference)].lift;
    for (int i = 0; i < kStreams; ++i) {
      Envelope& e = envelopes_[static_cast<std::size_t>(i)];
      if (usable(e) && i != reference) e.lift += kLiftWeight * ((level[static_cast<std::size_t>(i)] - floor) - e.lift);
    }
  }

  Published p{};
  p.resets = resets_;
  p.reference = reference;
  uint64_t samples = 0;
  for (const Envelope& e : envelopes_)
    if (e.fitted) samples += e.pairs;
  p.samples = samples;
  const Envelope* ref = reference >= 0 ? &envelopes_[static_cast<std::size_t>(reference)] : nullptr;
  const int64_t latency = ref ? (ref->latency >= 0 ? ref->latency : device_latency_) : device_latency_;
  p.latency_ns = std::max<int64_t>(latency, 0);
  p.latency_set = latency >= 0;
  if (ref) {
    p.usable = 1;
    p.device_ns = newest;
    p.offset_ns = static_cast<int64_t>(std::llround(floor));
    p.slope = ref->slope;
    // The envelope's scatter, and what the slope's uncertainty adds at the
    // newest bucket (half the window from the centre).
    const double spread = ref->gap;
    const double span_s = std::max<double>(static_cast<double>(ref->span), 1.0);
    const double tilt = 2.0 * spread / span_s * static_cast<double>(std::llabs(newest - ref->centre));
    p.error_ns = std::max<int64_t>(1000, static_cast<int64_t>(std::llround(2.0 * spread + tilt)));
  }
  current_ = p;
  publish_locked(p);
}

void ClockModel::publish_locked(const Published& p) noexcept {
  uint64_t words[kWords];
  std::memcpy(words, &p, sizeof words);
  const uint64_t s = sequence_.load(std::memory_order_relaxed);
  sequence_.store(s + 1, std::memory_order_relaxed);
  // Release on every word: a reader that sees any new word also sees the odd
  // count, so it retries.
  for (int i = 0; i < kWords; ++i) words_[static_cast<std::size_t>(i)].store(words[i], std::memory_order_release);
  sequence_.store(s + 2, std::memory_order_release);
}

ClockModel::Published ClockModel::load() const noexcept {
  uint64_t words[kWords];
  for (;;) {
    const uint64_t before = sequence_.load(std::memory_order_acquire);
    if (before & 1) continue;
    for (int i = 0; i < kWords; ++i) words[i] = words_[static_cast<std::size_t>(i)].load(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) == before) break;
  }
  Published p;
  std::memcpy(&p, words, sizeof p);
  return p;
}

void ClockModel::read(QZClockModel* out) const noexcept {
  const Published p = load();
  QZClockModel m{};
  m.device_ns = p.device_ns;
  m.offset_ns = p.offset_ns;
  m.host_ns = p.device_ns + p.offset_ns;
  m.drift_ppm = p.usable ? (1.0 / (1.0 + p.slope) - 1.0) * 1e6 : 0.0;
  m.error_ns = p.error_ns;
  m.latency_ns = p.latency_ns;
  m.samples = p.samples;
  m.resets = static_cast<uint32_t>(p.resets);
  m.usable = p.usable;
  m.latency_set = p.latency_set;
  m.reference_stream = p.reference;
  *out = m;
}

int ClockModel::to_host(int64_t device_ns, int64_t* host_ns) const noexcept {
  const Published p = load();
  if (!p.usable) return QZ_ERR_NOT_READY;
  const double shift = p.slope * static_cast<double>(device_ns - p.device_ns);
  *host_ns = device_ns + p.offset_ns + static_cast<int64_t>(std::llround(shift));
  return 0;
}

void ClockModel::set_latency(int stream, int64_t latency_ns) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t value = latency_ns < 0 ? -1 : latency_ns;
  if (stream < 0)
    device_latency_ = value;
  else
    envelopes_[static_cast<std::size_t>(stream)].latency = value;
  combine_locked();
}

int64_t wall_minus_steady_ns() noexcept {
  using namespace std::chrono;
  auto ns = [](auto t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); };
  int64_t best_width = std::numeric_limits<int64_t>::max();
  int64_t best = 0;
  for (int i = 0; i < 3; ++i) {
    const int64_t before = ns(steady_clock::now());
    const int64_t wall = ns(system_clock::now());
    const int64_t after = ns(steady_clock::now());
    if (after - before < best_width) {
      best_width = after - before;
      best = wall - (before + (after - before) / 2);
    }
  }
  return best;
}

ClockHolder::~ClockHolder() { delete model_.load(std::memory_order_acquire); }

ClockModel* ClockHolder::make() {
  ClockModel* have = get();
  if (have) return have;
  ClockModel* fresh = new ClockModel;
  if (model_.compare_exchange_strong(have, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;
  return have;
}

}  // namespace detail
}  // namespace jb_qz
