// The slots' callbacks and members are the class interface under test here.
// The sample callbacks allocate nothing: storing the latest sample, pushing
// it into a full sample queue (which drops the oldest) and waking a blocked
// wait and a blocked pop. Fixed-size samples and single images allocate
// nothing from the first sample on; samples holding lists (image sets, byte
// lists, iris lists, object lists) once the slot and the queue have held a
// few of the same size. The simulator runs the library's callback on the
// delivering thread, and its delivery itself allocates nothing, so every
// allocation counted on this thread during a delivery is the library's.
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

// Image sets of two images.
template <typename Set>
Set image_set() {
  Set set{};
  set.timestamp = 1.0;
  set.hostTimestamp = 1000000000;
  for (uint8_t k = 0; k < 2; ++k) set.images.push_back(qz::GrayScaleImage{8, 8, qzsim::make_buffer(64, k)});
  return set;
}

qz::QZ_IRIS_DATA iris() { return qz::QZ_IRIS_DATA{std::vector<uint8_t>(48, 1), std::vector<uint8_t>(40, 2), 7}; }

std::vector<unsigned char> bytes() { return std::vector<unsigned char>(100, '$'); }

// Three objects whose labels are too long for a small-string buffer, so that
// each part of an object is a list of its own.
template <typename Object>
std::vector<Object> objects() {
  std::vector<Object> list(3);
  for (int k = 0; k < 3; ++k) {
    list[k].label = "detected object number " + std::to_string(k);
    list[k].keypoints.assign(static_cast<std::size_t>(k + 2), qz::Keypoint{1.0 * k, 2.0, 0.5});
  }
  return list;
}

// A record of one popped sample, with room for the samples above.
template <typename Record>
struct Popped {
  Record record{};
};
template <>
struct Popped<ByteListData> {
  uint8_t bytes[256];
  ByteListData record{bytes, sizeof bytes, 0, 0, 0};
};
template <>
struct Popped<IrisData> {
  uint8_t left[64], right[64];
  IrisData record{left, right, sizeof left, sizeof right, 0, 0, 0, 0, 0};
};
template <typename Record, typename Object>
struct PoppedObjects {
  static constexpr uint32_t kRoom = 8;
  Object objects[kRoom];
  KeypointData keypoints[kRoom * kRoom];
  Record record{objects, keypoints, kRoom, kRoom, 0, 0, 0, 0};
};
template <>
struct Popped<ObjectListData> : PoppedObjects<ObjectListData, ObjectData> {};
template <>
struct Popped<Det2dObjectListData> : PoppedObjects<Det2dObjectListData, Det2dObjectData> {};

struct Case {
  const char* label;
  bool lists;  // the sample holds lists: steady state comes after a few samples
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

#define QZT_CASE_OF(lists, label, stem, ENUM, getter, Record, sample, start_call)                             \
  Case {                                                                                                      \
    label, lists, QZ_STREAM_##ENUM, [](int id) { return start_call; },                                        \
        [] { return std::function<int()>([s = sample] { return qzsim::deliver(kSerial, Kind::ENUM, s); }); }, \
        [](int id, int timeout_ms) {                                                                          \
          auto popped = std::make_unique<Popped<Record>>();                                                   \
          QZSampleInfo info{};                                                                                \
          return qz_pop_##getter(id, &popped->record, &info, 1, timeout_ms);                                  \
        },                                                                                                    \
        [](QZDevice& d) {                                                                                     \
          std::lock_guard<std::mutex> lock(d.stem##_.mutex_);                                                 \
          return d.stem##_.waiters_;                                                                          \
        },                                                                                                    \
  }
#define QZT_CASE(...) QZT_CASE_OF(false, __VA_ARGS__)
#define QZT_LIST_CASE(...) QZT_CASE_OF(true, __VA_ARGS__)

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
    QZT_LIST_CASE("fisheye_cameras", fisheye_cameras, FISHEYE_CAMERAS, fisheye_cameras_data, FisheyeImagesData,
                  image_set<qz::FisheyeImages>(), qz_fisheye_cameras_init(id)),
    QZT_LIST_CASE("fisheye_cameras_ref", fisheye_cameras, FISHEYE_CAMERAS, fisheye_cameras_data_ref,
                  FisheyeImagesDataRef, image_set<qz::FisheyeImages>(), qz_fisheye_cameras_init(id)),
    QZT_LIST_CASE("eyetracking_camera", eyetracking_camera, EYETRACKING_CAMERA, eyetracking_camera_data,
                  EyetrackingImageData, image_set<qz::EyetrackingImage>(), qz_eyetracking_camera_init(id)),
    QZT_LIST_CASE("iris_stream", iris_stream, IRIS_STREAM, iris_stream_data, IrisData, iris(),
                  qz_iris_stream_init(id)),
    QZT_LIST_CASE("gps_stream", gps_stream, GPS_STREAM, gps_stream_data, ByteListData, bytes(),
                  qz_gps_stream_init(id)),
    QZT_LIST_CASE("device_status_stream", device_status_stream, DEVICE_STATUS_STREAM, device_status_stream_data,
                  ByteListData, bytes(), qz_device_status_stream_init(id)),
    QZT_LIST_CASE("object_detector", object_detector, OBJECT_DETECTOR, object_detector_data, ObjectListData,
                  objects<qz::Object>(), qz_object_detector_init(id)),
    QZT_LIST_CASE("object_detector_RKNN3588", object_detector_RKNN3588, OBJECT_DETECTOR_RKNN3588,
                  object_detector_RKNN3588_data, Det2dObjectListData, objects<qz::Det2dObject>(),
                  qz_object_detector_RKNN3588_init(id)),
};
#undef QZT_LIST_CASE
#undef QZT_CASE
#undef QZT_CASE_OF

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

  // Samples with lists allocate their room while the slot's first two
  // samples go through (the cached one and the spare it is copied into),
  // and while each queue entry takes its first: delivered here, before
  // counting. Other samples are counted from the first.
  int warm_up(const std::function<int()>& deliver, int queue_entries) {
    if (!GetParam().lists) return 0;
    const int n = 2 + queue_entries;
    for (int k = 0; k < n; ++k) EXPECT_EQ(1, deliver());
    return n;
  }

  int id_ = 0;
};

TEST_P(CallbackAllocationTest, StoringTheLatestSampleAllocatesNothing) {
  const std::function<int()> deliver = GetParam().delivery();
  warm_up(deliver, 0);
  const uint64_t before = stats().sequence;
  EXPECT_EQ(0, allocations_delivering(deliver, kDeliveries));
  EXPECT_EQ(before + kDeliveries, stats().sequence);  // every one was stored
}

TEST_P(CallbackAllocationTest, QueuingIntoAFullQueueAllocatesNothing) {
  ASSERT_EQ(0, qz_enable_queue(id_, GetParam().stream, kQueueCapacity));
  const std::function<int()> deliver = GetParam().delivery();
  const int warmed = warm_up(deliver, kQueueCapacity);
  EXPECT_EQ(0, allocations_delivering(deliver, kDeliveries));
  const QZQueueStats queued = queue_stats();
  EXPECT_EQ(static_cast<uint64_t>(warmed + kDeliveries), queued.pushed);
  EXPECT_EQ(static_cast<uint64_t>(warmed + kDeliveries - kQueueCapacity), queued.dropped);
  EXPECT_EQ(kQueueCapacity, queued.queued);
}

// A set that replaces the cached one releases the SDK's buffers of the one
// before, also once the slot reuses its room: that room holds no buffer.
class ImageSetRoomTest : public qztest::SimTest {};

TEST_F(ImageSetRoomTest, ReplacedSetsKeepNoBufferAlive) {
  attach(kSerial);
  const int id = open(kSerial);
  {
    qztest::Output quiet;
    ASSERT_EQ(1, qz_fisheye_cameras_init(id));
    ASSERT_EQ(1, qz_eyetracking_camera_init(id));
  }
  auto check = [](Kind kind, auto set) {
    std::vector<std::vector<std::weak_ptr<const uint8_t>>> delivered;
    for (uint8_t k = 0; k < 5; ++k) {
      delivered.emplace_back();
      for (auto& image : set.images) {
        image.data = qzsim::make_buffer(64, k);
        delivered.back().push_back(image.data);
      }
      ASSERT_EQ(1, qzsim::deliver(kSerial, kind, set));
    }
    set.images.clear();  // the SDK lets go of the last one
    for (std::size_t k = 0; k + 1 < delivered.size(); ++k)
      for (const auto& buffer : delivered[k]) EXPECT_TRUE(buffer.expired()) << "set " << k;
    for (const auto& buffer : delivered.back()) EXPECT_FALSE(buffer.expired());  // the cached set
  };
  check(Kind::FISHEYE_CAMERAS, image_set<qz::FisheyeImages>());
  check(Kind::EYETRACKING_CAMERA, image_set<qz::EyetrackingImage>());
}

TEST_P(CallbackAllocationTest, WakingABlockedWaitAndABlockedPopAllocatesNothing) {
  ASSERT_EQ(0, qz_enable_queue(id_, GetParam().stream, kQueueCapacity));
  const std::function<int()> deliver = GetParam().delivery();
  std::shared_ptr<QZDevice> device = QZDeviceTool::get_instance(id_);
  ASSERT_TRUE(device);
  if (GetParam().lists) {
    // Pops exchange entries with the pop's own, empty at first: two rounds
    // of filling and draining the queue give every one of them room.
    for (int round = 0; round < 2; ++round) {
      for (int k = 0; k < kQueueCapacity; ++k) ASSERT_EQ(1, deliver());
      for (int k = 0; k < kQueueCapacity; ++k) ASSERT_EQ(1, GetParam().pop_one(id_, 0));
    }
  }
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
