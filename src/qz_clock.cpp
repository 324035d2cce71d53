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
}  // namespace

ClockModel::ClockModel() {
  Published none{};
  none.reference = -1;
  current_ = none;
  publish_locked(none);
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

// The line under every point of the envelope with the smallest mean height
// above them: the lower hull's edge over their mean device time, its slope
// held within +-kMaxSlope.
void ClockModel::fit_locked(Envelope& e) {
  e.fitted = false;
  if (e.count == 0) return;
  std::array<Point, kBuckets> pts{};  // zeroed: GCC -O3 cannot tell the loop fills every entry read
  for (int i = 0; i < e.count; ++i) pts[static_cast<std::size_t>(i)] = e.points[static_cast<std::size_t>((e.head + i) % kBuckets)];
  const int n = e.count;
  const int64_t base = pts[0].device;
  double mean_x = 0;
  uint64_t pairs = 0;
  for (int i = 0; i < n; ++i) {
    mean_x += static_cast<double>(pts[static_cast<std::size_t>(i)].device - base);
    pairs += pts[static_cast<std::size_t>(i)].pairs;
  }
  mean_x /= n;
  auto x = [&](int i) { return static_cast<double>(pts[static_cast<std::size_t>(i)].device - base); };
  auto y = [&](int i) { return static_cast<double>(pts[static_cast<std::size_t>(i)].offset - pts[0].offset); };
  // Lower hull (monotone chain; the points are in device-time order).
  std::array<int, kBuckets> hull{};
  int h = 0;
  for (int i = 0; i < n; ++i) {
    while (h >= 2) {
      const int a = hull[static_cast<std::size_t>(h - 2)], b = hull[static_cast<std::size_t>(h - 1)];
      const double cross = (x(b) - x(a)) * (y(i) - y(a)) - (y(b) - y(a)) * (x(i) - x(a));
      if (cross > 0) break;
      --h;
    }
    hull[static_cast<std::size_t>(h++)] = i;
  }
  double slope = 0;
  for (int k = 0; k + 1 < h; ++k) {
    const int a = hull[static_cast<std::size_t>(k)], b = hull[static_cast<std::size_t>(k + 1)];
    if (x(b) >= mean_x || k + 2 == h) {
      if (x(b) > x(a)) slope = (y(b) - y(a)) / (x(b) - x(a));
      break;
    }
  }
  slope = std::clamp(slope, -kMaxSlope, kMaxSlope);
  // Highest line of that slope under every point.
  double at = std::numeric_limits<double>::infinity();
  for (int i = 0; i < n; ++i) at = std::min(at, y(i) - slope * (x(i) - mean_x));
  double gap = 0;
  for (int i = 0; i < n; ++i) gap += y(i) - (at + slope * (x(i) - mean_x));
  gap /= n;
  e.centre = base + static_cast<int64_t>(std::llround(mean_x));
  e.at = at + static_cast<double>(pts[0].offset) + slope * (std::round(mean_x) - mean_x);
  e.slope = slope;
  e.gap = gap;
  e.span = pts[static_cast<std::size_t>(n - 1)].device - base;
  e.newest = pts[static_cast<std::size_t>(n - 1)].device;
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
