/*
 * Puts sample times on the host wall clock. Either factory fixes one wall-minus-steady distance,
 * and every later stamp adds that same distance. Offline, note() must be fed the stored samples in
 * order, since stamp_ns() converts through the model they build up; live, the conversion is asked
 * of the library by instance id. When no conversion succeeds, the store time takes its place.
 */
#include "clock.h"

#include <time.h>

#include <cstdlib>
#include <ctime>

#include "qz_clock.h"
#include "qzlib.h"

namespace qzros {
namespace {

int64_t ns_of(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// "2026-12-21T08:00:00Z" -> ns since the epoch; 0 when it is not one.
int64_t parse_utc(const std::string& text) {
  std::tm parts{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  // strptime stops at the first character it cannot match, so text after the Z is refused as well
  // as a malformed date.
  if (!end || *end) return 0;
  return int64_t{timegm(&parts)} * 1000000000;
}

int64_t number(const std::map<std::string, std::string>& meta, const char* key, bool& found) {
  const auto it = meta.find(key);
  // An empty value counts as missing. The flag lets callers tell a recorded 0 from an absent key.
  found = it != meta.end() && !it->second.empty();
  return found ? std::strtoll(it->second.c_str(), nullptr, 10) : 0;
}

}  // namespace

int64_t wall_minus_steady_now() {
  // The steady reads on either side bound the wall read; their middle is
  // the best estimate of when it happened.
  timespec a, w, b;
  int64_t best = 0, best_gap = -1;
  for (int i = 0; i < 3; ++i) {
    clock_gettime(CLOCK_MONOTONIC, &a);
    clock_gettime(CLOCK_REALTIME, &w);
    clock_gettime(CLOCK_MONOTONIC, &b);
    const int64_t gap = ns_of(b) - ns_of(a);
    if (best_gap < 0 || gap < best_gap) {
      best_gap = gap;
      // The try with the narrowest bracket wins. Steady reads of 100 and 140 around a wall read of
      // 1000 give 1000 - (100 + 20) = 880, wrong by at most half the gap.
      best = ns_of(w) - (ns_of(a) + gap / 2);
    }
  }
  return best;
}

namespace {
const char kModelled[] =
    "device time through the device-to-host clock model, on the wall clock; the store time where the model is not "
    "usable yet or the stream has no time stamps";
}  // namespace

Stamps Stamps::live(int instance_id) {
  Stamps s;
  s.instance_id_ = instance_id;
  s.wall_minus_steady_ns_ = wall_minus_steady_now();
  s.source_ = kModelled;
  // The model begins at the first clock call on the device.
  jb_qz::QZClockModel model{};
  qz_get_clock_model(instance_id, &model);
  return s;
}

Stamps Stamps::offline(const std::map<std::string, std::string>& meta) {
  Stamps s;
  s.model_ = std::make_shared<jb_qz::detail::ClockModel>();
  bool wall = false, steady = false;
  const int64_t started_wall = number(meta, "started_wall_ns", wall);
  const int64_t started_steady = number(meta, "started_ns", steady);
  if (wall && steady) {
    s.wall_minus_steady_ns_ = started_wall - started_steady;
    s.source_ = kModelled;
  } else {
    // Older recordings kept only the start in whole seconds.
    const auto utc = meta.find("started_utc");
    const int64_t start = utc == meta.end() ? 0 : parse_utc(utc->second);
    // Both starts are needed for a distance; with either one missing it is 0 and times stay on the
    // steady clock.
    s.wall_minus_steady_ns_ = start && steady ? start - started_steady : 0;
    s.source_ = std::string(kModelled) + (start && steady ? "; the clocks' distance from the recording's start, to the second"
                                                         : "; no wall-clock start recorded: host steady-clock times");
  }
  return s;
}

void Stamps::note(int stream, int64_t device_ns, int64_t stored_ns) {
  if (model_ && stream >= 0 && stream < jb_qz::QZ_STREAM_COUNT) model_->note(stream, device_ns, stored_ns);
}

int64_t Stamps::stamp_ns(bool has_device_time, int64_t device_ns, int64_t stored_ns) const {
  int64_t host = 0;
  if (has_device_time && device_ns > 0) {
    // An offline object has a model and never asks the library. With neither a model nor a
    // positive instance id, -1 leads to the store time below.
    const int rc = model_ ? model_->to_host(device_ns, &host)
                   : instance_id_ > 0 ? qz_device_time_to_host(instance_id_, device_ns, &host)
                                      : -1;
    if (rc == 0) return host + wall_minus_steady_ns_;
  }
  return wall_of_stored(stored_ns);
}

}  // namespace qzros
