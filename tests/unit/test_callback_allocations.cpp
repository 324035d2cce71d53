// The sample callbacks of fixed-size samples and single images allocate
// nothing: storing the latest sample, pushing it into a full sample queue
// (which drops the oldest) and waking a blocked wait and a blocked pop. The
// simulator runs the library's callback on the delivering thread, and its
// delivery itself allocates nothing, so every allocation counted on this
// thread during a delivery is the library's.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "qztest.h"

namespace {

using namespace jb_qz;
using qzsim::Kind;

constexpr const char* kSerial = "ALLOC-1";
constexpr int kQueueCapacity = 8;
constexpr int kDeliveries = 3 * kQueueCapacity;  // wraps the full queue more than once

template <typename Image>
Image frame() {
  Image image{};
  image.data = qzsim::make_buffer(64, 7);
  image.dataSize = 64;
  image.timestamp = 1.0;
  image.hostTimestamp = 1000000000;
  if constexpr (!std::is_same_v<Image, qz::MicData>) {
    image.width = 8;
    image.height = 8;
  }
  return image;
}

struct Case {
  const char* label;
  int stream;
  std::function<int(int)> start;
  // Makes the sample (this may allocate) and answers a call delivering it.
  std::function<std::function<int()>()> delivery;
  // A pop of one sample that may wait (its record made on the popping thread).
  std::function<int(int id, int timeout_ms)> pop_one;
  // Waits blocked in the slot (class interface).
  std::function<int(QZDevice&)> waiters;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

#define QZT_CASE(label, stem, ENUM, getter, Record, sample, start_call)                                       \
  Case {                                                                                                      \
    label, QZ_STREAM_##ENUM, [](int id) { return start_call; },                                               \
        [] { return std::function<int()>([s = sample] { return qzsim::deliver(kSerial, Kind::ENUM, s); }); }, \
        [](int id, int timeout_ms) {                                                                          \
          auto record = std::make_unique<Record>();                                                           \
          QZSampleInfo info{};                                                                                \
          return qz_pop_##getter(id, record.get(), &info, 1, timeout_ms);                                     \
        },                                                                                                    \
        [](QZDevice& d) {                                                                                     \
          std::lock_guard<std::mutex> lock(d.stem##_.mutex_);                                                 \
          return d.stem##_.waiters_;                                                                          \
        },                                                                                                    \
  }

const std::vector<Case> kCases = {
    QZT_CASE("slam", slam, SLAM, slam_data, PoseData, qz::Pose{}, qz_slam_init(id)),
    QZT_CASE("imu_sensor", imu_sensor, IMU_SENSOR, imu_sensor_data, ImuData, qz::Imu{}, qz_imu_sensor_init(id)),
    QZT_CASE("event_stream", event_stream, EVENT_STREAM, event_stream_data, EventData, qz::Event{},
             qz_event_stream_init(id)),
    QZT_CASE("orientation_stream", orientation_stream, ORIENTATION_STREAM, orientation_stream_data, OrientationData,
             qz::Orientation{}, qz_orientation_stream_init(id)),
    QZT_CASE("clamp_stream", clamp_stream, CLAMP_STREAM, clamp_stream_data, ClampData, qz::ClampData{},
             qz_clamp_stream_init(id)),
    QZT_CASE("external_stream", external_stream, EXTERNAL_STREAM, external_stream_data, PoseData, qz::Pose{},
             qz_external_stream_init(id)),
    QZT_CASE("spheretrack_stream", spheretrack_stream, SPHERETRACK_STREAM, spheretrack_stream_data, PoseData,
             qz::Pose{}, qz_spheretrack_stream_init(id)),
    QZT_CASE("gaze_stream", gaze_stream, GAZE_STREAM, gaze_stream_data, GazeData, qz::QZ_ET_EYE_DATA_EX{},
             qz_gaze_stream_init(id)),
    QZT_CASE("gesture_stream", gesture_stream, GESTURE_STREAM, gesture_stream_data, GestureData, qz::GestureData{},
             qz_gesture_stream_init(id)),
    QZT_CASE("gps_distance_stream", gps_distance_stream, GPS_DISTANCE_STREAM, gps_distance_stream_data, GPSDistanceData,
             qz::GPSDistanceData{}, qz_gps_distance_stream_init(id)),
    QZT_CASE("terrestrial_magnetism_stream", terrestrial_magnetism_stream, TERRESTRIAL_MAGNETISM_STREAM,
             terrestrial_magnetism_stream_data, TerrestrialMagnetismData, qz::TerrestrialMagnetismData{},
             qz_terrestrial_magnetism_stream_init(id)),
    QZT_CASE("color_camera", color_camera, COLOR_CAMERA, color_camera_data, ColorImageData, frame<qz::ColorImage>(),
             qz_color_camera_init(id)),
    QZT_CASE("color_camera_ref", color_camera, COLOR_CAMERA, color_camera_data_ref, ColorImageDataRef,
             frame<qz::ColorImage>(), qz_color_camera_init(id)),
    QZT_CASE("tof_camera", tof_camera, TOF_CAMERA, tof_camera_data, DepthImageData, frame<qz::DepthImage>(),
             qz_tof_camera_init(id)),
    QZT_CASE("sgbm_camera", sgbm_camera, SGBM_CAMERA, sgbm_camera_data, SgbmImageData, frame<qz::SgbmImage>(),
             qz_sgbm_camera_init(id, "")),
    QZT_CASE("mic_stream", mic_stream, MIC_STREAM, mic_stream_data, MicData, frame<qz::MicData>(),
             qz_mic_stream_init(id)),
};
#undef QZT_CASE

class CallbackAllocationTest : public qztest::SimTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    attach(kSerial);
    id_ = open(kSerial);
    qztest::Output quiet;
    ASSERT_EQ(1, GetParam().start(id_));
  }

  QZStreamStats stats() {
    QZStreamStats s{};
    EXPECT_EQ(0, qz_get_stream_stats(id_, GetParam().stream, &s));
    return s;
  }
  QZQueueStats queue_stats() {
    QZQueueStats s{};
    EXPECT_EQ(0, qz_get_queue_stats(id_, GetParam().stream, &s));
    return s;
  }

  // Allocations on this thread while `deliver` runs `n` times; each must be
  // taken by a registered callback.
  long allocations_delivering(const std::function<int()>& deliver, int n) {
    const long before = qztest::thread_allocations();
    int taken = 0;
    for (int k = 0; k < n; ++k) taken += deliver();
    const long made = qztest::thread_allocations() - before;
    EXPECT_EQ(n, taken);
    return made;
  }

  int id_ = 0;
};

TEST_P(CallbackAllocationTest, StoringTheLatestSampleAllocatesNothing) {
  const std::function<int()> deliver = GetParam().delivery();
  const uint64_t before = stats().sequence;
  EXPECT_EQ(0, allocations_delivering(deliver, kDeliveries));
  EXPECT_EQ(before + kDeliveries, stats().sequence);  // every one was stored
}

TEST_P(CallbackAllocationTest, QueuingIntoAFullQueueAllocatesNothing) {
  ASSERT_EQ(0, qz_enable_queue(id_, GetParam().stream, kQueueCapacity));
  const std::function<int()> deliver = GetParam().delivery();
  EXPECT_EQ(0, allocations_delivering(deliver, kDeliveries));
  const QZQueueStats queued = queue_stats();
  EXPECT_EQ(static_cast<uint64_t>(kDeliveries), queued.pushed);
  EXPECT_EQ(static_cast<uint64_t>(kDeliveries - kQueueCapacity), queued.dropped);
  EXPECT_EQ(kQueueCapacity, queued.queued);
}

TEST_P(CallbackAllocationTest, WakingABlockedWaitAndABlockedPopAllocatesNothing) {
  ASSERT_EQ(0, qz_enable_queue(id_, GetParam().stream, kQueueCapacity));
  const std::function<int()> deliver = GetParam().delivery();
  std::shared_ptr<QZDevice> device = QZDeviceTool::get_instance(id_);
  ASSERT_TRUE(device);
  const uint64_t after = stats().sequence;
  // Generous limits a healthy run never reaches: the deliver below wakes both.
  constexpr int kGiveUpMs = 60000;
  std::atomic<int> waited{-100}, popped{-100};
  std::thread waiter([&] { waited = qz_wait_for_sample(id_, GetParam().stream, after, kGiveUpMs); });
  std::thread popper([&] { popped = GetParam().pop_one(id_, kGiveUpMs); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGiveUpMs);
  auto both_blocked = [&] { return GetParam().waiters(*device) == 1 && queue_stats().waiting == 1; };
  while (!both_blocked() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(both_blocked());
  EXPECT_EQ(0, allocations_delivering(deliver, 1));  // also ends both threads
  waiter.join();
  popper.join();
  EXPECT_EQ(1, waited.load());
  EXPECT_EQ(1, popped.load());
}

INSTANTIATE_TEST_SUITE_P(Streams, CallbackAllocationTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace
