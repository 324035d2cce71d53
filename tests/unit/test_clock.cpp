// The device-to-host clock model: offline over made-up pairs (drift, jitter,
// stalls, resets, streams of different latencies), then against the
// simulator's ground truth at real rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "qz_clock.h"
#include "qztest.h"

namespace {

using jb_qz::detail::ClockModel;
using qzsim::Kind;
using namespace jb_qz;

constexpr int64_t kMs = 1000000;
int64_t absolute(int64_t v) { return v < 0 ? -v : v; }
constexpr int64_t kUs = 1000;
constexpr int kImu = QZ_STREAM_IMU_SENSOR;
constexpr int kColor = QZ_STREAM_COLOR_CAMERA;

// A made-up device: reads `boot` at host time `origin` and runs `ppm` fast,
// `ppm_after` fast from host time `change` on.
struct Device {
  int64_t origin = 5'000 * kMs;
  int64_t boot = 40'000 * kMs;
  double ppm = 30;
  int64_t change = std::numeric_limits<int64_t>::max();
  double ppm_after = 0;
  int64_t before_change(int64_t host) const {
    return boot + (host - origin) + std::llround(static_cast<double>(host - origin) * ppm * 1e-6);
  }
  int64_t device_at(int64_t host) const {
    if (host < change) return before_change(host);
    return before_change(change) + (host - change) + std::llround(static_cast<double>(host - change) * ppm_after * 1e-6);
  }
  int64_t host_at(int64_t device) const {
    if (change != std::numeric_limits<int64_t>::max() && device >= before_change(change))
      return change + std::llround(static_cast<double>(device - before_change(change)) / (1.0 + ppm_after * 1e-6));
    return origin + std::llround(static_cast<double>(device - boot) / (1.0 + ppm * 1e-6));
  }
};

// A stream of it: one sample per period, stored base + jitter (+ a stall
// now and then) after its capture; what is captured in [held_from,
// held_until) of host time is held back and stored at its end (a link that
// stops for a while).
struct Feed {
  int stream;
  int64_t period;
  int64_t base;
  double jitter_mean;
  int64_t next_capture;
  std::mt19937_64 random{7};
  int64_t held_from = 0;
  int64_t held_until = 0;
  int64_t stored(int64_t capture) {
    std::exponential_distribution<double> jitter(1.0 / jitter_mean);
    int64_t at = capture + base + static_cast<int64_t>(jitter(random));
    if (random() % 400 == 0) at += 30 * kMs;  // a stall
    if (capture >= held_from && capture < held_until) at = std::max(at, held_until + base);
    return at;
  }
};

// Plays the feeds into the model in store order for `seconds` of host time.
void play(ClockModel& model, const Device& dev, std::vector<Feed>& feeds, int64_t until_host) {
  for (;;) {
    Feed* next = nullptr;
    for (Feed& f : feeds)
      if (!next || f.next_capture < next->next_capture) next = &f;
    if (!next || next->next_capture >= until_host) return;
    const int64_t capture = next->next_capture;
    model.note(next->stream, dev.device_at(capture), next->stored(capture));
    next->next_capture += next->period;
  }
}

// |mapped - true capture - latency| at a few device times of the last second.
int64_t worst_error(const ClockModel& model, const Device& dev, int64_t now_host, int64_t latency) {
  int64_t worst = 0;
  for (int64_t back = 0; back < 1000 * kMs; back += 100 * kMs) {
    const int64_t d = dev.device_at(now_host - back);
    int64_t host = 0;
    EXPECT_EQ(model.to_host(d, &host), 0);
    worst = std::max(worst, absolute(host - dev.host_at(d) - latency));
  }
  return worst;
}

TEST(ClockModelOffline, ConvergesAndFollowsDriftWithinMicroseconds) {
  for (const double ppm : {-200.0, -30.0, 0.0, 30.0, 200.0}) {
    SCOPED_TRACE(ppm);
    Device dev;
    dev.ppm = ppm;
    ClockModel model;
    std::vector<Feed> feeds{{kImu, 1 * kMs, 1500 * kUs, 300e3, dev.origin},
                            {kColor, 33 * kMs, 25 * kMs, 2e6, dev.origin}};
    QZClockModel m{};
    int64_t host = 0;
    EXPECT_EQ(model.to_host(dev.boot, &host), QZ_ERR_NOT_READY);
    // Usable after two seconds, within 2.5 s at the latest.
    play(model, dev, feeds, dev.origin + 2500 * kMs);
    model.read(&m);
    ASSERT_EQ(m.usable, 1);
    EXPECT_EQ(m.reference_stream, kImu);
    EXPECT_LT(worst_error(model, dev, dev.origin + 2500 * kMs, 1500 * kUs), 100 * kUs);
    // Then, 60 s on, the rate within 2 ppm and the mapping within 20 us.
    play(model, dev, feeds, dev.origin + 60'000 * kMs);
    model.read(&m);
    EXPECT_NEAR(m.drift_ppm, ppm, 2.0);
    EXPECT_LT(worst_error(model, dev, dev.origin + 60'000 * kMs, 1500 * kUs), 20 * kUs);
    EXPECT_LE(m.error_ns, 200 * kUs);
    EXPECT_GT(m.samples, 1000u);
    EXPECT_EQ(m.resets, 0u);
    // A latency set for the device comes off the mapping.
    model.set_latency(-1, 1500 * kUs);
    model.read(&m);
    EXPECT_EQ(m.latency_set, 1);
    EXPECT_EQ(m.latency_ns, 1500 * kUs);
    EXPECT_LT(worst_error(model, dev, dev.origin + 60'000 * kMs, 0), 20 * kUs);
  }
}

TEST(ClockModelOffline, FollowsAChangeOfRateAndIgnoresALinkThatStopsForASecond) {
  struct Case {
    const char* name;
    double ppm_after;   // the rate from 30 s on
    int64_t held;       // how long the link stops at 30 s
  };
  for (const Case c : {Case{"rate 30 -> 130 ppm", 130.0, 0}, Case{"rate 30 -> -70 ppm", -70.0, 0},
                       Case{"link stopped 1 s", 30.0, 1000 * kMs}, Case{"link stopped 3 s", 30.0, 3000 * kMs}}) {
    SCOPED_TRACE(c.name);
    Device dev;
    const int64_t at = dev.origin + 30'000 * kMs;
    dev.change = at;
    dev.ppm_after = c.ppm_after;
    ClockModel model;
    std::vector<Feed> feeds{{kImu, 1 * kMs, 1500 * kUs, 300e3, dev.origin},
                            {kColor, 33 * kMs, 25 * kMs, 2e6, dev.origin}};
    for (Feed& f : feeds) f.held_from = at, f.held_until = at + c.held;
    play(model, dev, feeds, at);
    ASSERT_LT(worst_error(model, dev, at, 1500 * kUs), 20 * kUs);
    // While the new rate is learnt, the mapping strays by a fraction of what
    // the old line would (100 ppm over 10 s: 1 ms).
    int64_t worst = 0;
    for (int64_t t = at + 1000 * kMs; t <= at + 10'000 * kMs; t += 1000 * kMs) {
      play(model, dev, feeds, t);
      worst = std::max(worst, worst_error(model, dev, t, 1500 * kUs));
    }
    EXPECT_LT(worst, c.held ? 20 * kUs : 250 * kUs);
    // One window on, it is as close as before.
    play(model, dev, feeds, at + 40'000 * kMs);
    QZClockModel m{};
    model.read(&m);
    EXPECT_NEAR(m.drift_ppm, c.ppm_after, 2.0);
    EXPECT_LT(worst_error(model, dev, at + 40'000 * kMs, 1500 * kUs), 20 * kUs);
    EXPECT_EQ(m.resets, 0u);
  }
}

TEST(ClockModelOffline, AStreamThatStopsLeavesNoStepInTheMapping) {
  Device dev;
  ClockModel model;
  std::vector<Feed> feeds{{kImu, 1 * kMs, 1500 * kUs, 300e3, dev.origin},
                          {kColor, 33 * kMs, 25 * kMs, 2e6, dev.origin}};
  play(model, dev, feeds, dev.origin + 20'000 * kMs);
  ASSERT_LT(worst_error(model, dev, dev.origin + 20'000 * kMs, 1500 * kUs), 20 * kUs);
  feeds.erase(feeds.begin());  // the IMU stops: the colour camera's envelope, 23.5 ms higher, leads
  play(model, dev, feeds, dev.origin + 40'000 * kMs);
  QZClockModel m{};
  model.read(&m);
  EXPECT_EQ(m.reference_stream, kColor);
  EXPECT_LT(worst_error(model, dev, dev.origin + 40'000 * kMs, 1500 * kUs), 300 * kUs);
}

TEST(ClockModelOffline, DeviceResetsAndJumpsRestartTheModelOnce) {
  struct Case {
    const char* name;
    int64_t new_reading;  // the device clock reads this at the jump
  };
  for (const Case c : {Case{"back to zero", 2 * kMs}, Case{"forward by a minute", 100'000 * kMs}}) {
    SCOPED_TRACE(c.name);
    Device dev;
    ClockModel model;
    std::vector<Feed> feeds{{kImu, 1 * kMs, 1500 * kUs, 300e3, dev.origin},
                            {kColor, 33 * kMs, 25 * kMs, 2e6, dev.origin}};
    const int64_t jump = dev.origin + 10'000 * kMs;
    play(model, dev, feeds, jump);
    Device after = dev;
    after.origin = jump;
    after.boot = c.new_reading;
    // Samples captured before the jump still arrive after it (the camera's
    // latency): feed them in store order with the new ones.
    play(model, after, feeds, jump + 3000 * kMs);
    QZClockModel m{};
    model.read(&m);
    EXPECT_EQ(m.resets, 1u);
    ASSERT_EQ(m.usable, 1);
    EXPECT_LT(worst_error(model, after, jump + 3000 * kMs, 1500 * kUs), 100 * kUs);
  }
}

TEST(ClockModelOffline, AbsentStuckAndForeignStampsTakeNoPart) {
  Device dev;
  ClockModel model;
  std::vector<Feed> feeds{{kImu, 1 * kMs, 1500 * kUs, 300e3, dev.origin}};
  for (int64_t host = dev.origin; host < dev.origin + 5000 * kMs; host += 10 * kMs) {
    play(model, dev, feeds, host);
    model.note(QZ_STREAM_SLAM, 0, host);                                     // absent
    model.note(QZ_STREAM_SLAM, std::numeric_limits<int64_t>::min(), host);   // absent (the SDK's default)
    model.note(QZ_STREAM_EVENT_STREAM, dev.boot + 5 * kMs, host);            // stuck at one reading
    if (host > dev.origin + 2000 * kMs)
      model.note(QZ_STREAM_FISHEYE_CAMERAS, host - dev.origin, host);  // on another clock, later
  }
  QZClockModel m{};
  model.read(&m);
  ASSERT_EQ(m.usable, 1);
  EXPECT_EQ(m.reference_stream, kImu);
  EXPECT_EQ(m.resets, 0u);
  EXPECT_LT(worst_error(model, dev, dev.origin + 5000 * kMs, 1500 * kUs), 50 * kUs);
}

// ---- against the simulator ----------------------------------------------------

class ClockTest : public qztest::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    attach("CLK", {Kind::IMU_SENSOR, Kind::COLOR_CAMERA, Kind::SLAM});
    id_ = open("CLK");
    qzsim::set_generation(true);
  }
  void TearDown() override {
    qzsim::set_generation(false);
    SimTest::TearDown();
  }

  // Waits (give-up 30 s) until the model is usable, has seen `resets` and
  // is led by the IMU (a stream that became usable first leads until then).
  QZClockModel wait_usable(uint32_t resets = 0) {
    QZClockModel m{};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      EXPECT_EQ(qz_get_clock_model(id_, &m), 0);
      if (m.usable && m.resets >= resets && m.reference_stream == kImu) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return m;
  }

  // The worst |mapped - true capture| over `n` IMU samples stored from now on.
  int64_t worst_imu_error(int n) {
    std::vector<ImuData> records(64);
    std::vector<QZSampleInfo> infos(64);
    int64_t worst = 0;
    int seen = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen < n && std::chrono::steady_clock::now() < give_up) {
      const int got = qz_pop_imu_sensor_data(id_, records.data(), infos.data(), 64, 100);
      for (int i = 0; i < got; ++i) {
        int64_t host = 0;
        if (qz_device_time_to_host(id_, records[i].timestamp_ticks, &host) != 0) continue;
        const int64_t truth = qzsim::capture_host_time("CLK", records[i].timestamp_ticks);
        worst = std::max(worst, absolute(host - truth));
        ++seen;
      }
    }
    EXPECT_GE(seen, n);
    return worst;
  }

  int id_ = 0;
};

TEST_F(ClockTest, EntryPointsCheckArgumentsAndAnswerNotReadyUntilUsable) {
  int64_t host = 0;
  QZClockModel m{};
  EXPECT_EQ(qz_device_time_to_host(id_, 1, nullptr), -2);
  EXPECT_EQ(qz_device_time_to_wall(id_, 1, nullptr), -2);
  EXPECT_EQ(qz_get_clock_model(id_, nullptr), -2);
  EXPECT_EQ(qz_set_clock_latency(id_, QZ_STREAM_COUNT, 0), -4);
  EXPECT_EQ(qz_set_clock_latency(id_, -2, 0), -4);
  const auto unknown = qztest::observe([&] { return qz_device_time_to_host(id_ + 100, 1, &host); });
  EXPECT_EQ(unknown.result, -9);
  EXPECT_EQ(unknown.err, std::vector<std::string>{"Invalid instance_id: " + std::to_string(id_ + 100)});
  EXPECT_EQ(qztest::quietly([&] { return qz_get_clock_model(id_ + 100, &m); }), -9);
  EXPECT_EQ(qztest::quietly([&] { return qz_device_time_to_wall(id_ + 100, 1, &host); }), -9);
  EXPECT_EQ(qztest::quietly([&] { return qz_set_clock_latency(id_ + 100, -1, 0); }), -9);
  // No stream runs: the model begins but has nothing to go on.
  EXPECT_EQ(qz_device_time_to_host(id_, 1, &host), QZ_ERR_NOT_READY);
  EXPECT_EQ(qz_device_time_to_wall(id_, 1, &host), QZ_ERR_NOT_READY);
  EXPECT_EQ(qz_get_clock_model(id_, &m), 0);
  EXPECT_EQ(m.usable, 0);
  EXPECT_EQ(m.reference_stream, -1);
  EXPECT_STREQ(qz_result_to_string(QZ_ERR_NOT_READY), "the device's clock model is not usable yet");
}

TEST_F(ClockTest, MapsCapturesToTheTruthWithTheFastestStreamsLatencyTakenOff) {
  const int64_t imu_base = qzsim::latency("CLK", Kind::IMU_SENSOR).base_ns;
  qzsim::set_clock("CLK", qzsim::ClockSpec{200.0, 1.0, 120.0});  // the fastest drift there is
  QZClockModel m{};
  ASSERT_EQ(qz_get_clock_model(id_, &m), 0);  // begins the model
  ASSERT_EQ(qz_imu_sensor_init(id_), 1);
  ASSERT_EQ(qz_color_camera_init(id_), 1);
  ASSERT_EQ(qz_enable_queue(id_, kImu, 4096), 0);
  ASSERT_EQ(qz_set_clock_latency(id_, -1, imu_base), 0);
  m = wait_usable();
  ASSERT_EQ(m.usable, 1);
  EXPECT_EQ(m.latency_ns, imu_base);
  EXPECT_EQ(m.reference_stream, kImu);
  // Generous: the envelope sits on the quickest thread wake-ups, which a
  // loaded machine (or a sanitizer) delays; the naive estimate is off by
  // milliseconds.
  EXPECT_LT(worst_imu_error(2000), 1000 * kUs);
  ASSERT_EQ(qz_get_clock_model(id_, &m), 0);
  int64_t wall = 0, host = 0;
  ASSERT_EQ(qz_device_time_to_host(id_, m.device_ns, &host), 0);
  ASSERT_EQ(qz_device_time_to_wall(id_, m.device_ns, &wall), 0);
  const int64_t gap = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch() -
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  EXPECT_NEAR(static_cast<double>(wall - host), static_cast<double>(gap), 5e6);
}

TEST_F(ClockTest, FollowsADeviceClockResetAndCountsIt) {
  const int64_t imu_base = qzsim::latency("CLK", Kind::IMU_SENSOR).base_ns;
  ASSERT_EQ(qz_set_clock_latency(id_, -1, imu_base), 0);
  ASSERT_EQ(qz_imu_sensor_init(id_), 1);
  ASSERT_EQ(qz_slam_init(id_), 1);
  ASSERT_EQ(wait_usable().usable, 1);
  qzsim::jump_clock("CLK", 3 * kMs);  // the device rebooted
  ASSERT_EQ(qz_enable_queue(id_, kImu, 4096), 0);
  const QZClockModel m = wait_usable(1);
  EXPECT_EQ(m.resets, 1u);
  ASSERT_EQ(m.usable, 1);
  // Samples on the new clock map to their true captures.
  QZClockModel now{};
  std::vector<ImuData> records(64);
  std::vector<QZSampleInfo> infos(64);
  while (qz_pop_imu_sensor_data(id_, records.data(), infos.data(), 64, 0) > 0) {
  }
  EXPECT_LT(worst_imu_error(1000), 1000 * kUs);
  ASSERT_EQ(qz_get_clock_model(id_, &now), 0);
  EXPECT_EQ(now.resets, 1u);
}

}  // namespace

// ---- the simulator's clock and latencies ------------------------------------------

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST_F(ClockTest, SimulatedClockRunsAtItsDriftAndGroundTruthInvertsIt) {
  struct Case {
    double drift;
    double wander;
  };
  for (const Case c : {Case{-200, 0}, Case{0, 0}, Case{30, 1}, Case{200, 5}}) {
    SCOPED_TRACE(c.drift);
    qzsim::set_clock("CLK", qzsim::ClockSpec{c.drift, c.wander, 60.0});
    const int64_t h = steady_ns() + 1000 * kMs;
    const int64_t span = 10'000 * kMs;
    const double rate = static_cast<double>(qzsim::device_time_at("CLK", h + span) - qzsim::device_time_at("CLK", h)) /
                            static_cast<double>(span) - 1.0;
    EXPECT_NEAR(rate * 1e6, c.drift, c.wander + 0.01);
    for (const int64_t at : {h, h + span}) {
      const int64_t d = qzsim::device_time_at("CLK", at);
      EXPECT_NEAR(static_cast<double>(qzsim::capture_host_time("CLK", d)), static_cast<double>(at), 1.0);
    }
  }
  EXPECT_THROW(qzsim::set_clock("CLK", qzsim::ClockSpec{201, 0, 60}), std::invalid_argument);
  EXPECT_THROW(qzsim::set_clock("CLK", qzsim::ClockSpec{0, 0, 0}), std::invalid_argument);
  EXPECT_THROW(qzsim::set_latency("CLK", Kind::IMU_SENSOR, qzsim::LatencySpec{-1, 0, 0, 0}), std::invalid_argument);
  EXPECT_THROW(qzsim::set_clock("NO-SUCH", qzsim::ClockSpec{}), std::out_of_range);
}

TEST_F(ClockTest, SimulatedBootReadingsFollowTheSeedAndAJumpKeepsThePastsTruth) {
  auto boot_of = [](const std::string& serial) {
    const int64_t before = steady_ns();
    qzsim::attach({serial, {}, {Kind::IMU_SENSOR}});
    const int64_t after = steady_ns();
    // The reading at the attach, to within the attach call.
    return qzsim::device_time_at(serial, after) - (after - before);
  };
  const uint64_t seed = qzsim::seed();
  qzsim::set_seed(42);
  const int64_t first = boot_of("SEEDED");
  const int64_t again = boot_of("SEEDED");
  qzsim::set_seed(43);
  const int64_t other = boot_of("SEEDED");
  qzsim::set_seed(seed);
  EXPECT_NEAR(static_cast<double>(first), static_cast<double>(again), 5e6);
  EXPECT_GT(absolute(first - other), 10 * kMs);
  EXPECT_GE(first, 10'000 * kMs);
  EXPECT_LT(first, 111'000 * kMs);

  const int64_t before_jump = qzsim::device_time_at("CLK", steady_ns());
  const int64_t captured = qzsim::capture_host_time("CLK", before_jump);
  qzsim::jump_clock("CLK", 5 * kMs);
  EXPECT_LT(qzsim::device_time_at("CLK", steady_ns()), 1000 * kMs);
  EXPECT_EQ(qzsim::capture_host_time("CLK", before_jump), captured);
}

TEST_F(ClockTest, GeneratedSamplesArriveTheirLatencyAfterCaptureNeverSooner) {
  // A fixed latency without jitter or stalls: every sample is stored at
  // least that long after its capture, the quickest a wake-up later.
  qzsim::set_latency("CLK", Kind::IMU_SENSOR, qzsim::LatencySpec{20 * kMs, 0, 0, 0});
  ASSERT_EQ(qz_enable_queue(id_, kImu, 4096), 0);
  ASSERT_EQ(qz_imu_sensor_init(id_), 1);
  std::vector<ImuData> records(256);
  std::vector<QZSampleInfo> infos(256);
  int64_t least = std::numeric_limits<int64_t>::max();
  int seen = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen < 500 && std::chrono::steady_clock::now() < give_up) {
    const int got = qz_pop_imu_sensor_data(id_, records.data(), infos.data(), 256, 100);
    for (int i = 0; i < got; ++i, ++seen) {
      const int64_t delay = infos[i].stored_at_ns - qzsim::capture_host_time("CLK", records[i].timestamp_ticks);
      EXPECT_GE(delay, 20 * kMs);
      least = std::min(least, delay);
    }
  }
  ASSERT_GE(seen, 500);
  EXPECT_LT(least, 30 * kMs);
}
