// Matched sets: frames paired within the tolerance, dropped and counted
// otherwise, the pose at the set's time and the IMU samples between sets;
// nothing lost while the caller keeps up; stops, closes and disables wake a
// blocked pop. First with hand-delivered samples, then at real rate against
// the simulator's ground truth.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "qztest.h"

namespace {

using namespace jb_qz;
using qzsim::Kind;

constexpr int64_t kMs = 1000000;
constexpr int kColor = QZ_STREAM_COLOR_CAMERA;
constexpr int kTof = QZ_STREAM_TOF_CAMERA;

class SetsTest : public qztest::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    attach("SETS", {Kind::COLOR_CAMERA, Kind::TOF_CAMERA, Kind::SLAM, Kind::IMU_SENSOR, Kind::FISHEYE_CAMERAS});
    id_ = open("SETS");
  }
  void start_all() {
    qztest::Output quiet;
    ASSERT_EQ(qz_color_camera_init(id_), 1);
    ASSERT_EQ(qz_tof_camera_init(id_), 1);
    ASSERT_EQ(qz_slam_init(id_), 1);
    ASSERT_EQ(qz_imu_sensor_init(id_), 1);
  }
  int enable(std::vector<int> streams, int64_t tolerance) {
    return qz_enable_sets(id_, streams.data(), static_cast<int>(streams.size()), tolerance);
  }
  // Frames, poses and IMU samples stamped t ms on the device clock.
  qz::DataHandle color(int64_t t) {
    qz::ColorImage c;
    c.width = 4, c.height = 2, c.dataSize = 24;
    c.data = qzsim::make_buffer(24, static_cast<uint8_t>(t));
    c.hostTimestamp = t * kMs;
    c.timestamp = static_cast<double>(t) / 1e3;
    qzsim::deliver("SETS", Kind::COLOR_CAMERA, c);
    return c.data;
  }
  void tof(int64_t t) {
    qz::DepthImage d;
    d.width = 2, d.height = 2, d.dataSize = 8, d.scale = 0.001;
    d.data = qzsim::make_buffer(8, static_cast<uint8_t>(t));
    d.hostTimestamp = t * kMs;
    qzsim::deliver("SETS", Kind::TOF_CAMERA, d);
  }
  void pose(int64_t t) {  // moving 1 m/s along x
    qz::Pose p;
    p.position[0] = static_cast<double>(t) / 1e3;
    p.hostTimestamp = t * kMs;
    p.confidence = 0.5;
    qzsim::deliver("SETS", Kind::SLAM, p);
  }
  void imu(int64_t t) {
    qz::Imu s{};
    s.hostTimestamp = t * kMs;
    s.temperature = static_cast<double>(t);
    qzsim::deliver("SETS", Kind::IMU_SENSOR, s);
  }
  QZSetStats stats() {
    QZSetStats s{};
    EXPECT_EQ(qz_get_set_stats(id_, &s), 0);
    return s;
  }
  int id_ = 0;
};

TEST_F(SetsTest, ArgumentsAreCheckedBeforeTheId) {
  const int good[] = {kColor, kTof};
  QZMatchedSet set{};
  QZSetStats s{};
  EXPECT_EQ(qz_enable_sets(id_, nullptr, 1, kMs), -2);
  EXPECT_EQ(qz_enable_sets(id_, good, 0, kMs), -2);
  EXPECT_EQ(qz_enable_sets(id_, good, QZ_SET_MAX_STREAMS + 1, kMs), -2);
  EXPECT_EQ(qz_enable_sets(id_, good, 2, 0), -2);
  EXPECT_EQ(enable({kColor, QZ_STREAM_IMU_SENSOR}, kMs), -4);
  EXPECT_EQ(enable({kColor, kColor}, kMs), -4);
  EXPECT_EQ(qz_pop_set(id_, nullptr, 0), -2);
  EXPECT_EQ(qz_get_set_stats(id_, nullptr), -2);
  EXPECT_EQ(qz_pop_set(id_, &set, 0), -5);  // never enabled
  EXPECT_EQ(qz_disable_sets(id_), 0);
  EXPECT_EQ(qztest::quietly([&] { return qz_enable_sets(id_ + 50, good, 2, kMs); }), -9);
  EXPECT_EQ(qztest::quietly([&] { return qz_pop_set(id_ + 50, &set, 0); }), -9);
  EXPECT_EQ(qztest::quietly([&] { return qz_disable_sets(id_ + 50); }), -9);
  EXPECT_EQ(qztest::quietly([&] { return qz_get_set_stats(id_ + 50, &s); }), -9);
  EXPECT_EQ(stats().enabled, 0);
}

TEST_F(SetsTest, PairsWithinTheToleranceCountsTheRestAndCarriesPoseAndImu) {
  start_all();
  ASSERT_EQ(enable({kColor, kTof}, 5 * kMs), 0);
  for (int64_t t = 0; t <= 300; t += 10) {
    pose(t);
    imu(t);
  }
  const qz::DataHandle first = color(100);
  tof(101);
  color(133);  // no ToF within 5 ms: dropped, counted
  tof(150);    // no colour within 5 ms: the same
  color(166);
  tof(168);
  QZMatchedSet set{};
  ASSERT_EQ(qz_pop_set(id_, &set, 0), 1);
  EXPECT_EQ(set.number, 1u);
  EXPECT_EQ(set.device_ns, 100 * kMs);
  ASSERT_EQ(set.frame_count, 2);
  EXPECT_EQ(set.frames[0].stream, kColor);
  EXPECT_EQ(set.frames[1].stream, kTof);
  EXPECT_EQ(set.frames[1].device_ns, 101 * kMs);
  EXPECT_DOUBLE_EQ(set.frames[1].scalar, 0.001);
  // The bytes by reference: the SDK's own buffer, no copy.
  EXPECT_EQ(set.frames[0].image_count, 1);
  EXPECT_EQ(set.frames[0].images[0].data, first.get());
  EXPECT_EQ(set.frames[0].images[0].size, 24u);
  EXPECT_EQ(set.frames[0].images[0].width, 4);
  ASSERT_EQ(set.pose_valid, 1);
  EXPECT_NEAR(set.pose.position[0], 0.100, 1e-12);
  EXPECT_EQ(set.pose.timestamp_ticks, 100 * kMs);
  ASSERT_EQ(set.imu_count, 11);  // 0, 10, ..., 100 ms
  EXPECT_EQ(static_cast<int64_t>(set.imu[10].timestamp_ticks), 100 * kMs);  // a packed record: by value

  ASSERT_EQ(qz_pop_set(id_, &set, 0), 1);
  EXPECT_EQ(set.number, 2u);
  EXPECT_EQ(set.frames[0].device_ns, 166 * kMs);
  EXPECT_EQ(set.frames[1].device_ns, 168 * kMs);
  EXPECT_NEAR(set.pose.position[0], 0.166, 1e-12);
  ASSERT_EQ(set.imu_count, 6);  // 110 .. 160 ms: every sample in exactly one set
  EXPECT_EQ(static_cast<int64_t>(set.imu[0].timestamp_ticks), 110 * kMs);
  EXPECT_EQ(qz_pop_set(id_, &set, 0), 0);

  const QZSetStats s = stats();
  EXPECT_EQ(s.sets, 2u);
  EXPECT_EQ(s.unmatched[kColor], 1u);
  EXPECT_EQ(s.unmatched[kTof], 1u);
  EXPECT_EQ(s.imu_samples, 17u);
  EXPECT_EQ(s.frames_dropped, 0u);
  EXPECT_EQ(s.pending, 0);
  EXPECT_EQ(s.enabled, 1);
}

TEST_F(SetsTest, StopCloseAndDisableWakeABlockedPop) {
  start_all();
  struct Case {
    const char* name;
    int expected;
  };
  for (const Case c : {Case{"stop", -1}, Case{"disable", -5}, Case{"close", -1}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(enable({kColor, kTof}, 5 * kMs), 0);
    std::atomic<int> result{1};
    std::thread popper([&] {
      QZMatchedSet set{};
      result = qz_pop_set(id_, &set, -1);
    });
    color(10);  // its partner never comes
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string what = c.name;
    if (what == "stop")
      qztest::quietly([&] { return qz_tof_camera_uninit(id_); });
    else if (what == "disable")
      qz_disable_sets(id_);
    else
      qztest::quietly([&] { return qz_uninit(id_); });
    popper.join();
    EXPECT_EQ(result.load(), c.expected);
    if (what == "stop") qztest::quietly([&] { return qz_tof_camera_init(id_); });
  }
}

// ---- at real rate, against the simulator's ground truth --------------------------

TEST_F(SetsTest, GeneratedFramesPairOnTheirCommonGridAndNothingIsLostWhileKeepingUp) {
  ASSERT_EQ(enable({kColor, kTof, QZ_STREAM_FISHEYE_CAMERAS}, 2 * kMs), 0);
  {
    qztest::Output quiet;
    ASSERT_EQ(qz_color_camera_init(id_), 1);
    ASSERT_EQ(qz_tof_camera_init(id_), 1);
    ASSERT_EQ(qz_fisheye_cameras_init(id_), 1);
    ASSERT_EQ(qz_slam_init(id_), 1);
    ASSERT_EQ(qz_imu_sensor_init(id_), 1);
  }
  qzsim::set_generation(true);
  int sets = 0;
  int64_t last = 0;
  uint64_t imu = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sets < 20 && std::chrono::steady_clock::now() < give_up) {
    QZMatchedSet set{};
    const int r = qz_pop_set(id_, &set, 200);
    ASSERT_GE(r, 0);
    if (r == 0) continue;
    ++sets;
    // The frames' true captures lie within the tolerance of one another.
    const int64_t truth = qzsim::capture_host_time("SETS", set.frames[0].device_ns);
    for (int i = 1; i < set.frame_count; ++i)
      EXPECT_LE(std::llabs(qzsim::capture_host_time("SETS", set.frames[i].device_ns) - truth), 2 * kMs);
    EXPECT_GT(set.device_ns, last);  // in time order
    last = set.device_ns;
    EXPECT_EQ(set.pose_valid, 1);
    EXPECT_EQ(set.frames[2].image_count, 2);  // the fisheye pair
    for (int k = 0; k < set.imu_count; ++k) EXPECT_LE(static_cast<int64_t>(set.imu[k].timestamp_ticks), set.device_ns);
    imu += static_cast<uint64_t>(set.imu_count);
  }
  qzsim::set_generation(false);
  ASSERT_EQ(sets, 20);
  const QZSetStats s = stats();
  EXPECT_EQ(s.sets, 20u);
  EXPECT_EQ(s.imu_samples, imu);
  EXPECT_GT(imu, 500u);  // about 66 ms of IMU per set
  // Kept up: no queue dropped anything, no ToF frame went unpaired (every
  // one shares its stamp with a colour and a fisheye frame; the first may
  // come before the others' generators began); colour and fisheye frames
  // between ToF frames are counted, not lost.
  EXPECT_EQ(s.frames_dropped, 0u);
  EXPECT_EQ(s.imu_dropped, 0u);
  EXPECT_LE(s.unmatched[kTof], 1u);
  EXPECT_GE(s.unmatched[kColor], 19u);
}

TEST_F(SetsTest, ACallerThatFallsBehindSeesTheDropsCounted) {
  ASSERT_EQ(enable({kColor, kTof}, 2 * kMs), 0);
  {
    qztest::Output quiet;
    ASSERT_EQ(qz_color_camera_init(id_), 1);
    ASSERT_EQ(qz_tof_camera_init(id_), 1);
  }
  qzsim::set_generation(true);
  // No pop while the colour queue (16 frames) overflows: wait until it has.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  QZQueueStats q{};
  while (std::chrono::steady_clock::now() < give_up) {
    ASSERT_EQ(qz_get_queue_stats(id_, kColor, &q), 0);
    if (q.dropped > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  qzsim::set_generation(false);
  EXPECT_GT(q.dropped, 0u);
  EXPECT_GE(stats().frames_dropped, q.dropped);
}

}  // namespace
