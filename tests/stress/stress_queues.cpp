// Load test of the sample queues: one device with all 22 streams
// generating at ten times its nominal rate, a queue on each, and one consumer
// thread per stream popping (in batches, by copy or by reference) for the
// whole run. Each queue has room for every sample its stream can generate in
// the run, so however far a consumer falls behind on a loaded machine nothing
// may be lost: every consumer sees consecutive sequence numbers, strictly
// growing stamps and the generators' content, and at the end every queue
// reports pushed == popped with nothing dropped, and pushed == the stream's
// stored samples. Also runs a reader on the latest-sample getters meanwhile,
// which must not disturb the queues.
//
// Runs for QZ_STRESS_SECONDS seconds (default 10), then stops by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "qztest.h"
#include "stress_support.h"

namespace {

using namespace jb_qz;
using qzstress::stress_seconds;
using qzstress::Violations;

constexpr const char* kSerial = "QUEUE-LOAD";
constexpr double kRateMultiplier = 10.0;
// Seconds the stops at the end may take on a loaded machine, on top of the run.
constexpr double kStopAllowance = 10.0;
constexpr int64_t kPoolFrames = 8;

int64_t ticks_of(const PoseData& r) { return r.timestamp_ticks; }
int64_t ticks_of(const ImuData& r) {
  int64_t ticks;
  std::memcpy(&ticks, reinterpret_cast<const unsigned char*>(&r) + offsetof(ImuData, timestamp_ticks), sizeof ticks);
  return ticks;
}
int64_t ticks_of(const OrientationData& r) { return r.timestamp_ticks; }
int64_t ticks_of(const EventData& r) { return r.timestamp_ticks; }
int64_t ticks_of(const ColorImageDataRef& r) { return r.timestamp_ticks; }
int64_t ticks_of(const DepthImageDataRef& r) { return r.timestamp_ticks; }
int64_t ticks_of(const FisheyeImagesData& r) { return r.timestamp_ticks; }
int64_t ticks_of(const EyetrackingImageDataRef& r) { return r.timestamp_ticks; }
int64_t ticks_of(const GazeData& r) { return r.timestamp_ticks; }
int64_t ticks_of(const MicDataRef& r) { return r.timestamp_ticks; }

// Records whose samples carry a device stamp, which must grow.
template <typename Record, typename = void>
struct stamped : std::false_type {};
template <typename Record>
struct stamped<Record, std::void_t<decltype(ticks_of(std::declval<const Record&>()))>> : std::true_type {};

// The content the generators stamp into every sample (qzsim.h); "" when right
// (or not checked here: the stream readers' own tests check it).
template <typename Record>
std::string content_fault(const Record&) {
  return "";
}
std::string content_fault(const PoseData& r) {
  return r.scalar == double(r.timestamp_ticks % 1000) / 1000.0 ? "" : "pose confidence";
}
std::string content_fault(const ImuData& r) {
  double temperature;
  std::memcpy(&temperature, reinterpret_cast<const unsigned char*>(&r) + offsetof(ImuData, scalar), sizeof temperature);
  return temperature == 25.0 + double(ticks_of(r) % 1000) / 1000.0 ? "" : "imu temperature";
}
std::string content_fault(const OrientationData&) { return ""; }
std::string content_fault(const EventData& r) { return r.code == r.timestamp_ticks % 1000 ? "" : "event code"; }
std::string content_fault(const ClampData& r) { return r.value1 == 1.0 - r.value0 ? "" : "clamp values"; }
template <typename Ref>
std::string image_fault(const Ref& r, int32_t width, int32_t height, uint32_t bytes_per_pixel) {
  if (r.width != width || r.height != height) return "image size";
  if (r.size != uint32_t(width) * uint32_t(height) * bytes_per_pixel || r.data == nullptr) return "image bytes";
  return r.data[0] == r.timestamp_ticks % kPoolFrames ? "" : "image byte 0";
}
// Colour (RGB) and SGBM (DEPTH16) frames share the record.
std::string content_fault(const ColorImageDataRef& r) {
  return r.format == 3 ? image_fault(r, 640, 400, 2) : image_fault(r, 1280, 720, 3);
}
std::string content_fault(const DepthImageDataRef& r) { return image_fault(r, 224, 172, 2); }
template <typename Set>
std::string set_fault(const Set& r, int32_t width, int32_t height) {
  for (int k = 0; k < 2; ++k) {
    if (r.images[k].width != width || r.images[k].height != height) return "set image size";
    if (r.images[k].data[0] != r.timestamp_ticks % kPoolFrames) return "set image byte 0";
  }
  return "";
}
std::string content_fault(const FisheyeImagesData& r) {
  if (r.trailing_value % kPoolFrames != r.timestamp_ticks % kPoolFrames) return "fisheye frame number";
  return set_fault(r, 640, 400);
}
std::string content_fault(const EyetrackingImageDataRef& r) {
  return r.image_count == 2 ? set_fault(r, 400, 400) : "eyetracking image count";
}
std::string content_fault(const GazeData& r) {
  for (uint8_t byte : r.reserved)
    if (byte != (r.timestamp_ticks & 0xff)) return "gaze reserved bytes";
  return "";
}
std::string content_fault(const MicDataRef& r) {
  if (r.size != 3840 || r.data == nullptr) return "mic bytes";
  return r.data[0] == r.timestamp_ticks % kPoolFrames ? "" : "mic byte 0";
}

// Caller buffers for the records that need them, owned by the consumer.
struct Buffers {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<std::vector<ObjectData>> objects;
  std::vector<std::vector<Det2dObjectData>> boxes;
  std::vector<std::vector<KeypointData>> keypoints;
};
template <typename Record>
void give_buffers(Record&, Buffers&) {}
void give_buffers(ByteListData& r, Buffers& b) {
  b.bytes.emplace_back(4096);
  r.data = b.bytes.back().data();
  r.capacity = 4096;
}
void give_buffers(IrisData& r, Buffers& b) {
  b.bytes.emplace_back(1024);
  b.bytes.emplace_back(1024);
  r.left_iris = b.bytes[b.bytes.size() - 2].data();
  r.right_iris = b.bytes.back().data();
  r.left_capacity = r.right_capacity = 1024;
}
template <typename Record, typename Element>
void give_object_buffers(Record& r, std::vector<std::vector<Element>>& elements, Buffers& b) {
  elements.emplace_back(16);
  b.keypoints.emplace_back(16 * 8);
  r.objects = elements.back().data();
  r.keypoints = b.keypoints.back().data();
  r.object_capacity = 16;
  r.keypoint_capacity = 8;
}
void give_buffers(ObjectListData& r, Buffers& b) { give_object_buffers(r, b.objects, b); }
void give_buffers(Det2dObjectListData& r, Buffers& b) { give_object_buffers(r, b.boxes, b); }

struct Tally {
  uint64_t popped = 0;
};

// Pops `stream` until it is stopped and drained, checking every sample.
template <typename Record>
void consume(int id, const char* name, int (*pop)(int, Record*, QZSampleInfo*, int, int), int batch,
             Violations& violations, Tally& tally) {
  std::unique_ptr<Record[]> records(new Record[static_cast<std::size_t>(batch)]());
  std::vector<QZSampleInfo> infos(static_cast<std::size_t>(batch));
  Buffers buffers;
  buffers.bytes.reserve(2 * static_cast<std::size_t>(batch));
  for (int k = 0; k < batch; ++k) give_buffers(records[static_cast<std::size_t>(k)], buffers);
  uint64_t last_sequence = 0;
  int64_t last_ticks = -1;
  for (;;) {
    const int n = pop(id, records.get(), infos.data(), batch, 200);
    if (n == 0) continue;
    if (n == -1) return;  // stopped, nothing left
    if (n < 0) {
      violations.add(name, ": pop answered ", n);
      return;
    }
    for (int k = 0; k < n; ++k) {
      const Record& record = records[static_cast<std::size_t>(k)];
      const QZSampleInfo& info = infos[static_cast<std::size_t>(k)];
      if (last_sequence != 0 && info.sequence != last_sequence + 1)
        violations.add(name, ": sequence ", info.sequence, " after ", last_sequence);
      if (info.stored_at_ns <= 0) violations.add(name, ": no store time");
      if constexpr (stamped<Record>::value) {
        if (ticks_of(record) <= last_ticks) violations.add(name, ": stamp ", ticks_of(record), " after ", last_ticks);
        last_ticks = ticks_of(record);
      }
      const std::string fault = content_fault(record);
      if (!fault.empty()) violations.add(name, ": ", fault, " at sequence ", info.sequence);
      last_sequence = info.sequence;
    }
    tally.popped += static_cast<uint64_t>(n);
  }
}

struct Consumer {
  const char* name;
  int stream;
  int (*start)(int);
  int (*stop)(int);
  std::function<void(int, Violations&, Tally&)> run;
};

template <typename Record>
std::function<void(int, Violations&, Tally&)> consumer(const char* name,
                                                        int (*pop)(int, Record*, QZSampleInfo*, int, int),
                                                        int batch) {
  return [=](int id, Violations& violations, Tally& tally) { consume(id, name, pop, batch, violations, tally); };
}

int start_sgbm(int id) { return qz_sgbm_camera_init(id, "preset=queues"); }

// A generator never runs ahead of its rate, so a queue this large cannot
// fill during a run of `seconds`, whatever its consumer's lag: a drop is the
// queue's fault, not the machine's.
int run_capacity(int stream, double seconds) {
  const double samples =
      qzsim::nominal_rate(static_cast<qzsim::Kind>(stream)) * kRateMultiplier * (seconds + kStopAllowance);
  return static_cast<int>(std::min<double>(QZ_QUEUE_MAX_CAPACITY, std::ceil(samples) + 1));
}

class StressQueues : public qztest::SimTest {};

TEST_F(StressQueues, EveryQueueDeliversEverySampleInOrderUnderLoad) {
  const double seconds = stress_seconds(10.0);
  attach(kSerial);
  const int id = open(kSerial);

  const std::vector<Consumer> consumers = {
      {"slam", QZ_STREAM_SLAM, qz_slam_init, qz_slam_uninit,
       consumer("slam", qz_pop_slam_data, 64)},
      {"external", QZ_STREAM_EXTERNAL_STREAM, qz_external_stream_init, qz_external_stream_uninit,
       consumer("external", qz_pop_external_stream_data, 256)},
      {"spheretrack", QZ_STREAM_SPHERETRACK_STREAM, qz_spheretrack_stream_init,
       qz_spheretrack_stream_uninit, consumer("spheretrack", qz_pop_spheretrack_stream_data, 1)},
      {"imu", QZ_STREAM_IMU_SENSOR, qz_imu_sensor_init, qz_imu_sensor_uninit,
       consumer("imu", qz_pop_imu_sensor_data, 256)},
      {"orientation", QZ_STREAM_ORIENTATION_STREAM, qz_orientation_stream_init,
       qz_orientation_stream_uninit, consumer("orientation", qz_pop_orientation_stream_data, 32)},
      {"event", QZ_STREAM_EVENT_STREAM, qz_event_stream_init, qz_event_stream_uninit,
       consumer("event", qz_pop_event_stream_data, 8)},
      {"clamp", QZ_STREAM_CLAMP_STREAM, qz_clamp_stream_init, qz_clamp_stream_uninit,
       consumer("clamp", qz_pop_clamp_stream_data, 16)},
      {"color", QZ_STREAM_COLOR_CAMERA, qz_color_camera_init, qz_color_camera_uninit,
       consumer("color", qz_pop_color_camera_data_ref, 8)},
      {"tof", QZ_STREAM_TOF_CAMERA, qz_tof_camera_init, qz_tof_camera_uninit,
       consumer("tof", qz_pop_tof_camera_data_ref, 1)},
      {"fisheye", QZ_STREAM_FISHEYE_CAMERAS, qz_fisheye_cameras_init, qz_fisheye_cameras_uninit,
       consumer("fisheye", qz_pop_fisheye_cameras_data, 2)},
      // Eye tracking borrows: its copy pop moves 320 KB a sample, more than an
      // instrumented build keeps up with at ten times the rate on a small
      // machine. The fisheye consumer keeps the copy pop of image sets busy.
      {"eyetracking", QZ_STREAM_EYETRACKING_CAMERA, qz_eyetracking_camera_init,
       qz_eyetracking_camera_uninit, consumer("eyetracking", qz_pop_eyetracking_camera_data_ref, 4)},
      {"sgbm", QZ_STREAM_SGBM_CAMERA, start_sgbm, qz_sgbm_camera_uninit,
       consumer("sgbm", qz_pop_sgbm_camera_data_ref, 4)},
      {"gaze", QZ_STREAM_GAZE_STREAM, qz_gaze_stream_init, qz_gaze_stream_uninit,
       consumer("gaze", qz_pop_gaze_stream_data, 32)},
      {"iris", QZ_STREAM_IRIS_STREAM, qz_iris_stream_init, qz_iris_stream_uninit,
       consumer("iris", qz_pop_iris_stream_data, 4)},
      {"gesture", QZ_STREAM_GESTURE_STREAM, qz_gesture_stream_init, qz_gesture_stream_uninit,
       consumer("gesture", qz_pop_gesture_stream_data, 16)},
      {"gps", QZ_STREAM_GPS_STREAM, qz_gps_stream_init, qz_gps_stream_uninit,
       consumer("gps", qz_pop_gps_stream_data, 2)},
      {"gps_distance", QZ_STREAM_GPS_DISTANCE_STREAM, qz_gps_distance_stream_init,
       qz_gps_distance_stream_uninit, consumer("gps_distance", qz_pop_gps_distance_stream_data, 2)},
      {"magnetism", QZ_STREAM_TERRESTRIAL_MAGNETISM_STREAM, qz_terrestrial_magnetism_stream_init,
       qz_terrestrial_magnetism_stream_uninit, consumer("magnetism", qz_pop_terrestrial_magnetism_stream_data, 8)},
      {"mic", QZ_STREAM_MIC_STREAM, qz_mic_stream_init, qz_mic_stream_uninit,
       consumer("mic", qz_pop_mic_stream_data_ref, 8)},
      {"objects", QZ_STREAM_OBJECT_DETECTOR, qz_object_detector_init, qz_object_detector_uninit,
       consumer("objects", qz_pop_object_detector_data, 4)},
      {"objects_rknn", QZ_STREAM_OBJECT_DETECTOR_RKNN3588, qz_object_detector_RKNN3588_init,
       qz_object_detector_RKNN3588_uninit, consumer("objects_rknn", qz_pop_object_detector_RKNN3588_data, 4)},
      {"device_status", QZ_STREAM_DEVICE_STATUS_STREAM, qz_device_status_stream_init,
       qz_device_status_stream_uninit, consumer("device_status", qz_pop_device_status_stream_data, 2)},
  };
  ASSERT_EQ(consumers.size(), static_cast<std::size_t>(QZ_STREAM_COUNT)) << "every stream has a consumer";

  Violations violations;
  std::vector<Tally> tallies(consumers.size());
  {
    qztest::Output quiet;
    for (const Consumer& c : consumers)
      ASSERT_EQ(qz_enable_queue(id, c.stream, run_capacity(c.stream, seconds)), 0) << c.name;
    for (const Consumer& c : consumers) ASSERT_EQ(c.start(id), 1) << c.name;
  }
  qzsim::set_generation(true, kRateMultiplier);

  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < consumers.size(); ++i)
    threads.emplace_back([&, i] { consumers[i].run(id, violations, tallies[i]); });
  // The latest-sample getters keep working beside the queues.
  std::atomic<bool> done{false};
  long getter_reads = 0;
  std::thread reader([&] {
    ImuData imu;
    auto color = std::make_unique<ColorImageData>();
    while (!done.load()) {
      if (qz_get_imu_sensor_data(id, &imu) == 0) ++getter_reads;
      if (qz_get_color_camera_data(id, color.get()) > 0) ++getter_reads;
    }
  });

  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  {
    qztest::Output quiet;
    for (const Consumer& c : consumers) EXPECT_EQ(c.stop(id), 1) << c.name;  // wakes and ends each consumer
  }
  for (auto& thread : threads) thread.join();
  done = true;
  reader.join();
  qzsim::set_generation(false);

  EXPECT_EQ(violations.count(), 0) << violations.summary();
  EXPECT_GT(getter_reads, 0);
  for (std::size_t i = 0; i < consumers.size(); ++i) {
    const Consumer& c = consumers[i];
    QZQueueStats q{};
    QZStreamStats s{};
    ASSERT_EQ(qz_get_queue_stats(id, c.stream, &q), 0);
    ASSERT_EQ(qz_get_stream_stats(id, c.stream, &s), 0);
    EXPECT_EQ(q.dropped, 0u) << c.name;
    EXPECT_EQ(q.queued, 0) << c.name;
    EXPECT_EQ(q.popped, tallies[i].popped) << c.name;
    EXPECT_EQ(q.pushed, q.popped) << c.name;
    EXPECT_EQ(q.pushed, s.samples_since_start) << c.name << ": every stored sample entered the queue";
    EXPECT_GT(q.pushed, 0u) << c.name;
    std::printf("%-12s %10llu samples\n", c.name, static_cast<unsigned long long>(q.pushed));
  }
  close(id);
  qzsim::reset();
  EXPECT_EQ(qzsim::live_buffers(), 0);
}

}  // namespace
