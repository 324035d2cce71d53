// Load test on the simulator's own generators: two devices with all 22
// streams generating at ten times their nominal rates, eight readers calling
// every getter (copy and reference, caller buffers, metadata, pose queries,
// statistics and waits) and checking each record against the stamps the generators put in
// every sample, one start/stop thread per stream of each device (the camera
// threads also drive the settings), and one thread opening and closing a
// third generating device while the readers race on its current and stale ids.
//
// Every return code must be one the entry point may return in that state;
// every line written under load must be one whole known line. At the end
// every device is closed and the simulator must hold no callback, no running
// stream and, once reset, no buffer.
//
// Runs for QZ_STRESS_SECONDS seconds (default 20), and on until every entry
// point has answered at least once, then stops by itself.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "qztest.h"
#include "stress_support.h"

namespace {

using qzstress::LineWatch;
using qzstress::stress_seconds;
using qzstress::Violations;

constexpr double kRateMultiplier = 10.0;
constexpr int kReaders = 8;
constexpr int kDevices = 3;
constexpr int kCycled = 2;  // the device opened and closed in a loop
const char* const kSerials[kDevices] = {"GEN-A", "GEN-B", "GEN-CYCLED"};

// What the generators make (qzsim.h): pooled frame i == hostTimestamp % 8.
constexpr int64_t kPoolFrames = 8;
constexpr int32_t kColorWidth = 1280, kColorHeight = 720;
constexpr int32_t kDepthWidth = 224, kDepthHeight = 172;
constexpr int32_t kFisheyeWidth = 640, kFisheyeHeight = 400;
constexpr int32_t kEyeWidth = 400, kEyeHeight = 400;
constexpr int kSetImages = 2;  // fisheye and eye-tracking sets
constexpr int32_t kSgbmWidth = 640, kSgbmHeight = 400;
constexpr uint32_t kMicBytes = 3840;
constexpr int kObjects = 3, kKeypoints = 4;
constexpr double kGravity = 9.80665;

// ---- stream and setting rows, from the tables -------------------------------------------


using qztest::StreamRow;
const std::vector<StreamRow> kStreams = qztest::stream_rows("preset=generators");

using qztest::SetterRow;
const std::vector<SetterRow> kSetters = qztest::setter_rows();

// ---- tallies ------------------------------------------------------------------------------

// How a call's id relates to a device: an open device whose streams only our
// toggle threads stop; the cycled device's latest id (it may close at any
// time); an id of the cycled device already closed.
enum class Id { kOpen, kCycling, kStale };

struct Tally {
  std::string name;
  std::string family;
  std::vector<int> codes;  // allowed on an open device
  bool positive = false;   // any code > 0 allowed too
  std::atomic<long> calls{0};
  std::atomic<long> successes{0};

  bool allows(int code, Id id) const {
    if (id == Id::kStale) return code == -9;
    if (id == Id::kCycling && code == -9) return true;
    if (positive && code > 0) return true;
    for (int c : codes)
      if (c == code) return true;
    return false;
  }
};

// ---- record checks --------------------------------------------------------------------------

bool stamps_ok(double timestamp, int64_t ticks) { return ticks >= 0 && ticks == std::llround(timestamp * 1e9); }
double stamp_fraction(int64_t ticks) { return static_cast<double>(ticks % 1000) / 1000.0; }
uint8_t frame_of(int64_t ticks) { return static_cast<uint8_t>(ticks % kPoolFrames); }

// A pose on the 1 m circle in the x-y plane, `lift` above it, turned about z
// to face along the circle (perpendicular to the radius), w >= 0.
bool trajectory_ok(const jb_qz::PoseData& p, double lift) {
  const double* q = p.quaternion;
  if (!(q[0] >= 0) || q[1] != 0 || q[2] != 0) return false;
  if (std::fabs(q[0] * q[0] + q[3] * q[3] - 1) > 1e-12) return false;
  const double radius = std::hypot(p.position[0], p.position[1]);
  if (std::fabs(radius - 1) > 1e-9 || p.position[2] != lift) return false;
  const double yaw = 2 * std::atan2(q[3], q[0]);
  const double bearing = std::atan2(p.position[1], p.position[0]);
  return std::fabs(std::cos(yaw - bearing)) < 1e-6;
}

bool pose_ok(const jb_qz::PoseData& p, double lift) {
  return stamps_ok(p.timestamp, p.timestamp_ticks) && p.scalar == stamp_fraction(p.timestamp_ticks) &&
         trajectory_ok(p, lift);
}

bool imu_ok(const jb_qz::ImuData& m) {
  // Packed record: read through copies.
  double accel[3], temperature, timestamp;
  int64_t ticks;
  uint8_t flags[3];
  std::memcpy(accel, &m.vector1, sizeof accel);
  std::memcpy(flags, &m.flags, sizeof flags);
  std::memcpy(&temperature, &m.scalar, sizeof temperature);
  std::memcpy(&timestamp, &m.timestamp, sizeof timestamp);
  std::memcpy(&ticks, &m.timestamp_ticks, sizeof ticks);
  // Gravity plus the small centripetal term, with a little noise.
  const double force = std::sqrt(accel[0] * accel[0] + accel[1] * accel[1] + accel[2] * accel[2]);
  return stamps_ok(timestamp, ticks) && temperature == 25.0 + stamp_fraction(ticks) && flags[0] == 1 &&
         flags[1] == 1 && flags[2] == 1 && std::fabs(force - kGravity) < 0.5;
}

bool orientation_ok(const jb_qz::OrientationData& o) {
  if (!stamps_ok(o.timestamp, o.timestamp_ticks)) return false;
  const double* r = o.rotation;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const double dot = r[3 * i] * r[3 * j] + r[3 * i + 1] * r[3 * j + 1] + r[3 * i + 2] * r[3 * j + 2];
      if (std::fabs(dot - (i == j ? 1.0 : 0.0)) > 1e-9) return false;
    }
  // The quaternion is the rotation's, as the SDK type computes it.
  qz::Orientation same;
  std::memcpy(same.rotation, r, sizeof same.rotation);
  const std::array<double, 4> q = same.quaternion();
  return std::memcmp(q.data(), o.quaternion, sizeof o.quaternion) == 0;
}

bool event_ok(const jb_qz::EventData& e) {
  return stamps_ok(e.timestamp, e.timestamp_ticks) && e.code == e.timestamp_ticks % 1000;
}

bool clamp_ok(const jb_qz::ClampData& c) { return c.value1 == 1.0 - c.value0; }

// `bytes` null: the bytes may not be looked at (see read_device).
template <typename Record>
bool color_ok(const Record& r, const uint8_t* bytes, int result) {
  constexpr uint32_t size = uint32_t{kColorWidth} * kColorHeight * 3;
  return stamps_ok(r.timestamp, r.timestamp_ticks) && r.format == qz::COLOR_FORMAT_RGB && r.width == kColorWidth &&
         r.height == kColorHeight && r.size == size && result == static_cast<int>(size) &&
         (bytes == nullptr || bytes[0] == frame_of(r.timestamp_ticks));
}

template <typename Record>
bool depth_ok(const Record& r, const uint8_t* bytes, int result) {
  constexpr uint32_t size = uint32_t{kDepthWidth} * kDepthHeight * 2;
  return stamps_ok(r.timestamp, r.timestamp_ticks) && r.format == qz::DEPTH_FORMAT_DEPTH16 &&
         r.width == kDepthWidth && r.height == kDepthHeight && r.scalar == 0.001 && r.size == size &&
         result == static_cast<int>(size) && (bytes == nullptr || bytes[0] == frame_of(r.timestamp_ticks));
}

// Image sets: copy records (entries with data[]) and reference records
// (entries with a pointer, which may not always be looked at).
template <typename Entry>
bool entry_ok(const Entry& e, int32_t width, int32_t height, uint8_t frame, bool look) {
  if (e.width != width || e.height != height) return false;
  if constexpr (std::is_pointer_v<decltype(e.data)>) {
    if (e.data == nullptr) return false;
    return !look || e.data[0] == frame;
  } else {
    return e.data[0] == frame;
  }
}

template <typename Record>
bool set_ok(const Record& r, int32_t width, int32_t height, bool look) {
  if (!stamps_ok(r.timestamp, r.timestamp_ticks)) return false;
  const uint8_t frame = frame_of(r.timestamp_ticks);
  for (int k = 0; k < kSetImages; ++k)
    if (!entry_ok(r.images[k], width, height, frame, look)) return false;
  return true;
}

template <typename Record>
bool frame_number_ok(const Record& r) {
  return r.trailing_value >= 0 && r.trailing_value % kPoolFrames == frame_of(r.timestamp_ticks);
}

template <typename Record>
bool sgbm_ok(const Record& r, const uint8_t* bytes, int result) {
  constexpr uint32_t size = uint32_t{kSgbmWidth} * kSgbmHeight * 2;
  return stamps_ok(r.timestamp, r.timestamp_ticks) && r.format == qz::COLOR_FORMAT_DEPTH16 &&
         r.width == kSgbmWidth && r.height == kSgbmHeight && r.size == size && result == static_cast<int>(size) &&
         (bytes == nullptr || bytes[0] == frame_of(r.timestamp_ticks));
}

template <typename Record>
bool mic_ok(const Record& r, const uint8_t* bytes, int result) {
  return stamps_ok(r.timestamp, r.timestamp_ticks) && r.size == kMicBytes && result == static_cast<int>(kMicBytes) &&
         (bytes == nullptr || bytes[0] == frame_of(r.timestamp_ticks));
}

bool gaze_ok(const jb_qz::GazeData& g) {
  if (!stamps_ok(g.timestamp, g.timestamp_ticks)) return false;
  for (uint8_t byte : g.reserved)
    if (byte != static_cast<uint8_t>(g.timestamp_ticks & 0xff)) return false;
  return true;
}

// "$BODY*HH\r\n" with HH the XOR of BODY's bytes.
bool sentence_ok(const uint8_t* bytes, int n) {
  if (n < 6 || bytes[0] != '$' || bytes[n - 2] != '\r' || bytes[n - 1] != '\n' || bytes[n - 5] != '*') return false;
  unsigned sum = 0;
  for (int i = 1; i < n - 5; ++i) sum ^= bytes[i];
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", sum & 0xffu);
  return bytes[n - 4] == hex[0] && bytes[n - 3] == hex[1];
}

// Box corners as keypoints, each scored with the object's confidence: a
// torn read would mix two samples' boxes.
template <typename Object>
bool objects_ok(const Object* objects, const jb_qz::KeypointData* keypoints, uint32_t count, int result) {
  if (result != kObjects || count != kObjects) return false;
  for (int i = 0; i < kObjects; ++i) {
    const Object& o = objects[i];
    const jb_qz::KeypointData* k = keypoints + i * kKeypoints;
    const auto right = o.x + o.width, bottom = o.y + o.height;  // in the record's precision, as generated
    if (o.class_id != i || o.keypoint_count != kKeypoints || o.label_length == 0) return false;
    if (k[0].x != o.x || k[0].y != o.y || k[1].x != right || k[1].y != o.y || k[2].x != right ||
        k[2].y != bottom || k[3].x != o.x || k[3].y != bottom)
      return false;
    for (int j = 0; j < kKeypoints; ++j)
      if (k[j].score != o.confidence) return false;
  }
  return true;
}

// ---- the load -------------------------------------------------------------------------------

// The getters whose stamps a reader follows, per device: a later read may
// not show an earlier sample (the device clock only moves forward).
enum Followed : int {
  kSlam, kExternal, kSphere, kImu, kOrientation, kEvent, kColor, kTof, kColorRef, kTofRef,
  kFisheye, kEye, kFisheyeRef, kEyeRef, kSgbm, kSgbmRef, kMic, kMicRef, kGaze, kMagnetism, kIris, kGesture,
  kGps, kGpsDistance, kObjectList, kRknnObjectList, kStatus, kFollowedCount
};

// Reference getters: camera c of device d belongs to reader (c * kDevices + d) % kReaders,
// the only thread asking that camera of that device for a reference.
enum Camera : int { kColorCam, kTofCam, kFisheyeCam, kEyeCam, kSgbmCam, kMicStream, kCameraCount };
int owner(int camera, int device) { return (camera * kDevices + device) % kReaders; }

class Load {
 public:
  Load() {
    const std::vector<int> record{0, -1};
    const std::vector<int> none{-1};
    slam_ = add("qz_get_slam_data", "pose and motion copies", record);
    external_ = add("qz_get_external_stream_data", "pose and motion copies", record);
    sphere_ = add("qz_get_spheretrack_stream_data", "pose and motion copies", record);
    imu_ = add("qz_get_imu_sensor_data", "pose and motion copies", record);
    orientation_ = add("qz_get_orientation_stream_data", "pose and motion copies", record);
    event_ = add("qz_get_event_stream_data", "pose and motion copies", record);
    clamp_ = add("qz_get_clamp_stream_data", "pose and motion copies", record);
    // SLAM was started once on every device before its id was known: queries always answer.
    pose_ = add("qz_get_slam_pose", "pose queries", {0});
    pose_at_ = add("qz_get_slam_pose_at", "pose queries", {0});
    color_ = add("qz_get_color_camera_data", "image copies", none, true);
    tof_ = add("qz_get_tof_camera_data", "image copies", none, true);
    color_ref_ = add("qz_get_color_camera_data_ref", "image references", none, true);
    tof_ref_ = add("qz_get_tof_camera_data_ref", "image references", none, true);
    fisheye_ = add("qz_get_fisheye_cameras_data", "image set copies", none, true);
    eye_ = add("qz_get_eyetracking_camera_data", "image set copies", none, true);
    fisheye_ref_ = add("qz_get_fisheye_cameras_data_ref", "image set references", none, true);
    eye_ref_ = add("qz_get_eyetracking_camera_data_ref", "image set references", none, true);
    color_meta_ = add("qz_get_color_image_metadata", "metadata", record);
    fisheye_meta_ = add("qz_get_fisheye_metadata", "metadata", record);
    sgbm_ = add("qz_get_sgbm_camera_data", "image copies", none, true);
    sgbm_ref_ = add("qz_get_sgbm_camera_data_ref", "image references", none, true);
    mic_ = add("qz_get_mic_stream_data", "audio", none, true);
    mic_ref_ = add("qz_get_mic_stream_data_ref", "audio", none, true);
    gaze_ = add("qz_get_gaze_stream_data", "other records", record);
    gesture_ = add("qz_get_gesture_stream_data", "other records", record);
    gps_distance_ = add("qz_get_gps_distance_stream_data", "other records", record);
    magnetism_ = add("qz_get_terrestrial_magnetism_stream_data", "other records", record);
    iris_ = add("qz_get_iris_stream_data", "caller-buffer lists", none, true);
    gps_ = add("qz_get_gps_stream_data", "caller-buffer lists", none, true);
    status_ = add("qz_get_device_status_stream_data", "caller-buffer lists", none, true);
    objects_ = add("qz_get_object_detector_data", "caller-buffer lists", none, true);
    rknn_ = add("qz_get_object_detector_RKNN3588_data", "caller-buffer lists", none, true);
    stats_ = add("qz_get_stream_stats", "statistics and waits", {0});
    wait_ = add("qz_wait_for_sample", "statistics and waits", {1, 0, -1});
    starts_ = add("qz_<stream>_init", "stream start/stop", {1});
    stops_ = add("qz_<stream>_uninit", "stream start/stop", {1});
    settings_ = add("qz_set_<setting>", "camera settings", {1, -1});
    opens_ = add("qz_init", "open/close", {}, true);
    closes_ = add("qz_uninit", "open/close", {0});
  }

  // The devices are attached; generation is switched on here.
  void run(double seconds) {
    qzsim::set_generation(true, kRateMultiplier);
    {
      qztest::Output quiet;
      for (int dev = 0; dev < kCycled; ++dev) {
        ids_[dev] = qz_init(kSerials[dev], false, false, false, false);
        if (ids_[dev] <= 0) {
          violations_.add("qz_init(", kSerials[dev], ") returned ", ids_[dev].load());
          continue;
        }
        for (const StreamRow& row : kStreams)
          if (row.start(ids_[dev]) != 1) violations_.add("starting ", row.stem, " of ", kSerials[dev], " failed");
      }
    }

    watch_.start();
    std::vector<std::thread> threads;
    for (int dev = 0; dev < kCycled; ++dev)
      for (std::size_t r = 0; r < kStreams.size(); ++r) threads.emplace_back([this, dev, r] { toggle(dev, r); });
    threads.emplace_back([this] { cycle(); });
    for (int reader = 0; reader < kReaders; ++reader) threads.emplace_back([this, reader] { read(reader); });

    // On until every entry point has answered, as the test checks at the end.
    qzstress::run_load(seconds, [this] {
      for (const auto& tally : tallies_)
        if (tally->calls.load() == 0 || tally->successes.load() == 0) return false;
      return true;
    });
    stop_.store(true);
    for (auto& t : threads) t.join();

    for (int dev = 0; dev < kCycled; ++dev) note(*closes_, qz_uninit(ids_[dev]), Id::kOpen, dev);
    watch_.stop();
  }

  Violations& violations() { return violations_; }
  const std::vector<std::unique_ptr<Tally>>& tallies() const { return tallies_; }
  long lines(int stream) const { return watch_.lines(stream); }

 private:
  Tally* add(const std::string& name, const std::string& family, std::vector<int> codes, bool positive = false) {
    tallies_.push_back(std::make_unique<Tally>());
    Tally* t = tallies_.back().get();
    t->name = name;
    t->family = family;
    t->codes = std::move(codes);
    t->positive = positive;
    return t;
  }

  // Records the call and checks its code; true when the record must be checked.
  bool note(Tally& tally, int code, Id id, int device) {
    tally.calls.fetch_add(1, std::memory_order_relaxed);
    if (!tally.allows(code, id)) {
      violations_.add(tally.name, " returned ", code, " on ", kSerials[device],
                      id == Id::kStale ? " (stale id)" : "");
      return false;
    }
    if (code < 0) return false;
    tally.successes.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void bad(Tally& tally, int device, const char* what) { violations_.add(tally.name, " on ", kSerials[device], ": ", what); }

  // Stops and restarts stream r of device dev now and then; a camera's thread
  // also changes its settings, which must be accepted while it runs and
  // answered -1 while it does not.
  void toggle(int dev, std::size_t r) {
    const StreamRow& row = kStreams[r];
    const int id = ids_[dev];
    std::minstd_rand random(static_cast<unsigned>(dev * 100 + r + 1));
    std::vector<const SetterRow*> setters;
    for (const SetterRow& s : kSetters)
      if (std::string(s.camera) == row.stem) setters.push_back(&s);
    // Values the simulated camera accepts and that keep its frames as the
    // checks above expect: frame rates across the camera's range, every
    // other setting at the value it starts with.
    auto set_all = [&](int expected, int round) {
      for (const SetterRow* s : setters) {
        QzsimCameraSetting range{};
        qzsim_camera_setting(kSerials[dev], s->name, &range, sizeof range);
        const double value =
            s->is_float ? range.minimum + round % static_cast<int>(range.maximum - range.minimum + 1) : range.initial;
        const int result = s->set(id, value);
        note(*settings_, result, Id::kOpen, dev);
        if (result != expected) violations_.add(s->name, " answered ", result, ", expected ", expected);
      }
    };
    // Long runs between stops, so that slow streams still deliver.
    auto pause = [&](int from_ms, int to_ms) {
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(from_ms + static_cast<int>(random() % (to_ms - from_ms)));
      while (!stop_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    for (int round = 1; !stop_.load(std::memory_order_relaxed); ++round) {
      set_all(1, round);
      pause(150, 500);
      note(*stops_, row.stop(id), Id::kOpen, dev);
      set_all(-1, round);
      pause(2, 20);
      note(*starts_, row.start(id), Id::kOpen, dev);
    }
  }

  // Opens and closes the third device while readers use its ids.
  void cycle() {
    std::minstd_rand random(11);
    const char* extra[] = {"imu_sensor", "orientation_stream", "event_stream", "tof_camera",
                           "eyetracking_camera", "external_stream", "spheretrack_stream"};
    int last = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      const int id = qz_init(kSerials[kCycled], true, true, true, true);
      if (!note(*opens_, id, Id::kOpen, kCycled)) break;
      if (id <= last) {
        violations_.add("qz_init returned ", id, " after ", last);
        break;
      }
      last = id;
      ids_[kCycled].store(id);
      for (const StreamRow& row : kStreams)
        for (const char* stem : extra)
          if (std::string(stem) == row.stem) note(*starts_, row.start(id), Id::kOpen, kCycled);
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 60));
      note(*closes_, qz_uninit(id), Id::kOpen, kCycled);
      stale_.store(id);  // closed for good: every call on it must answer -9 from now on
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
    }
  }

  struct Records {
    jb_qz::PoseData pose;
    jb_qz::ImuData imu;
    jb_qz::OrientationData orientation;
    jb_qz::EventData event;
    jb_qz::ClampData clamp;
    jb_qz::ColorImageData color;
    jb_qz::DepthImageData depth;
    jb_qz::ColorImageDataRef color_ref;
    jb_qz::DepthImageDataRef depth_ref;
    jb_qz::FisheyeImagesData fisheye;
    jb_qz::EyetrackingImageData eye;
    jb_qz::FisheyeImagesDataRef fisheye_ref;
    jb_qz::EyetrackingImageDataRef eye_ref;
    jb_qz::SgbmImageData sgbm;
    jb_qz::SgbmImageDataRef sgbm_ref;
    jb_qz::MicData mic;
    jb_qz::MicDataRef mic_ref;
    jb_qz::GazeData gaze;
    jb_qz::GestureData gesture;
    jb_qz::GPSDistanceData distance;
    jb_qz::TerrestrialMagnetismData field;
    uint8_t left[64], right[64], bytes[160];
    jb_qz::ObjectData objects[kObjects];
    jb_qz::Det2dObjectData boxes[kObjects];
    jb_qz::KeypointData keypoints[kObjects * kKeypoints];
  };

  // What one reader has seen of one device: the latest stamps per getter and
  // sequence numbers per stream, for the id they belong to.
  struct Seen {
    int id = 0;
    std::array<int64_t, kFollowedCount> ticks{};
    std::array<uint64_t, jb_qz::QZ_STREAM_COUNT> sequence{};
  };

  struct Reader {
    explicit Reader(int i) : index(i), random(static_cast<unsigned>(1000 + i)) {}
    int index;
    std::minstd_rand random;
    std::unique_ptr<Records> records = std::make_unique<Records>();  // ~12 MB, reused
    Seen seen[kDevices];
    long round = 0;
  };

  void read(int index) {
    Reader reader(index);
    while (!stop_.load(std::memory_order_relaxed)) {
      ++reader.round;
      for (int dev = 0; dev < kDevices; ++dev) {
        const int id = ids_[dev].load();
        if (id <= 0) continue;
        read_device(reader, dev, id, dev == kCycled ? Id::kCycling : Id::kOpen);
      }
      const int stale = stale_.load();
      if (stale > 0) read_device(reader, kCycled, stale, Id::kStale);
    }
  }

  // The stamp of a getter must not go back on one device.
  void follow(Seen& seen, Followed getter, int64_t ticks, Tally& tally, int dev) {
    if (ticks < seen.ticks[getter]) bad(tally, dev, "a later read returned an earlier sample");
    seen.ticks[getter] = ticks;
  }

  void read_device(Reader& reader, int dev, int id, Id how) {
    Records& r = *reader.records;
    Seen& seen = reader.seen[dev];
    if (how != Id::kStale && seen.id != id) seen = Seen{id, {}, {}};
    // Bytes behind a reference stay valid only while the device lives: the
    // cycled device may be destroyed right after the call returns.
    const bool look = dev != kCycled;

    auto pose = [&](Tally& t, int (*get)(int, jb_qz::PoseData*), double lift, Followed f) {
      r.pose.timestamp_ticks = -1;
      if (!note(t, get(id, &r.pose), how, dev)) return;
      if (!pose_ok(r.pose, lift)) bad(t, dev, "pose breaks the generator's stamps or trajectory");
      follow(seen, f, r.pose.timestamp_ticks, t, dev);
    };
    pose(*slam_, &qz_get_slam_data, 0.0, kSlam);
    pose(*external_, &qz_get_external_stream_data, 0.0, kExternal);
    pose(*sphere_, &qz_get_spheretrack_stream_data, 0.25, kSphere);

    std::memset(&r.imu, 0xff, sizeof r.imu);
    if (note(*imu_, qz_get_imu_sensor_data(id, &r.imu), how, dev)) {
      if (!imu_ok(r.imu)) bad(*imu_, dev, "IMU sample breaks the generator's stamps");
      int64_t ticks;
      std::memcpy(&ticks, &r.imu.timestamp_ticks, sizeof ticks);
      follow(seen, kImu, ticks, *imu_, dev);
    }
    r.orientation.timestamp_ticks = -1;
    if (note(*orientation_, qz_get_orientation_stream_data(id, &r.orientation), how, dev)) {
      if (!orientation_ok(r.orientation)) bad(*orientation_, dev, "orientation not a consistent rotation");
      follow(seen, kOrientation, r.orientation.timestamp_ticks, *orientation_, dev);
    }
    r.event.timestamp_ticks = -1;
    if (note(*event_, qz_get_event_stream_data(id, &r.event), how, dev)) {
      if (!event_ok(r.event)) bad(*event_, dev, "event code does not match its stamp");
      follow(seen, kEvent, r.event.timestamp_ticks, *event_, dev);
    }
    r.clamp = {2.0, 2.0};
    if (note(*clamp_, qz_get_clamp_stream_data(id, &r.clamp), how, dev) && !clamp_ok(r.clamp))
      bad(*clamp_, dev, "clamp values do not add up to 1");

    // Without a script a pose query answers the trajectory at its argument.
    const double when = 1.0 + static_cast<double>(reader.random() % 1000000) / 1000.0 + 1e-4 * reader.index;
    for (const bool at : {false, true}) {
      Tally& t = at ? *pose_at_ : *pose_;
      r.pose.timestamp_ticks = -1;
      const int code = at ? qz_get_slam_pose_at(id, &r.pose, when) : qz_get_slam_pose(id, &r.pose, when);
      if (note(t, code, how, dev) &&
          !(r.pose.timestamp == when && r.pose.timestamp_ticks == std::llround(when * 1e9) && pose_ok(r.pose, 0.0)))
        bad(t, dev, "pose query answer is not the trajectory at the argument");
    }

    r.color.timestamp_ticks = -1;
    r.color.data[0] = 0xff;
    int code = qz_get_color_camera_data(id, &r.color);
    if (note(*color_, code, how, dev)) {
      if (!color_ok(r.color, r.color.data, code)) bad(*color_, dev, "colour image breaks the generator's stamps");
      follow(seen, kColor, r.color.timestamp_ticks, *color_, dev);
    }
    r.depth.timestamp_ticks = -1;
    r.depth.data[0] = 0xff;
    code = qz_get_tof_camera_data(id, &r.depth);
    if (note(*tof_, code, how, dev)) {
      if (!depth_ok(r.depth, r.depth.data, code)) bad(*tof_, dev, "depth image breaks the generator's stamps");
      follow(seen, kTof, r.depth.timestamp_ticks, *tof_, dev);
    }
    if (owner(kColorCam, dev) == reader.index) {
      r.color_ref = {};
      code = qz_get_color_camera_data_ref(id, &r.color_ref);
      if (note(*color_ref_, code, how, dev)) {
        if (!color_ok(r.color_ref, look ? r.color_ref.data : nullptr, code) || r.color_ref.data == nullptr)
          bad(*color_ref_, dev, "colour reference breaks the generator's stamps");
        follow(seen, kColorRef, r.color_ref.timestamp_ticks, *color_ref_, dev);
      }
    }
    if (owner(kTofCam, dev) == reader.index) {
      r.depth_ref = {};
      code = qz_get_tof_camera_data_ref(id, &r.depth_ref);
      if (note(*tof_ref_, code, how, dev)) {
        if (!depth_ok(r.depth_ref, look ? r.depth_ref.data : nullptr, code) || r.depth_ref.data == nullptr)
          bad(*tof_ref_, dev, "depth reference breaks the generator's stamps");
        follow(seen, kTofRef, r.depth_ref.timestamp_ticks, *tof_ref_, dev);
      }
    }

    constexpr int kFisheyeBytes = kSetImages * kFisheyeWidth * kFisheyeHeight;
    constexpr int kEyeBytes = kSetImages * kEyeWidth * kEyeHeight;
    r.fisheye.timestamp_ticks = -1;
    for (auto& image : r.fisheye.images) image.data[0] = 0xff;
    code = qz_get_fisheye_cameras_data(id, &r.fisheye);
    if (note(*fisheye_, code, how, dev)) {
      if (code != kFisheyeBytes || !set_ok(r.fisheye, kFisheyeWidth, kFisheyeHeight, true) ||
          !frame_number_ok(r.fisheye))
        bad(*fisheye_, dev, "fisheye set breaks the generator's stamps");
      follow(seen, kFisheye, r.fisheye.timestamp_ticks, *fisheye_, dev);
    }
    r.eye.timestamp_ticks = -1;
    for (auto& image : r.eye.images) image.data[0] = 0xff;
    code = qz_get_eyetracking_camera_data(id, &r.eye);
    if (note(*eye_, code, how, dev)) {
      if (code != kEyeBytes || !set_ok(r.eye, kEyeWidth, kEyeHeight, true))
        bad(*eye_, dev, "eye-tracking set breaks the generator's stamps");
      follow(seen, kEye, r.eye.timestamp_ticks, *eye_, dev);
    }
    if (owner(kFisheyeCam, dev) == reader.index) {
      r.fisheye_ref = {};
      code = qz_get_fisheye_cameras_data_ref(id, &r.fisheye_ref);
      if (note(*fisheye_ref_, code, how, dev)) {
        if (code != kSetImages || r.fisheye_ref.image_count != kSetImages ||
            !set_ok(r.fisheye_ref, kFisheyeWidth, kFisheyeHeight, look) || !frame_number_ok(r.fisheye_ref))
          bad(*fisheye_ref_, dev, "fisheye references break the generator's stamps");
        follow(seen, kFisheyeRef, r.fisheye_ref.timestamp_ticks, *fisheye_ref_, dev);
      }
    }
    if (owner(kEyeCam, dev) == reader.index) {
      r.eye_ref = {};
      code = qz_get_eyetracking_camera_data_ref(id, &r.eye_ref);
      if (note(*eye_ref_, code, how, dev)) {
        if (code != kSetImages || r.eye_ref.image_count != kSetImages ||
            !set_ok(r.eye_ref, kEyeWidth, kEyeHeight, look))
          bad(*eye_ref_, dev, "eye-tracking references break the generator's stamps");
        follow(seen, kEyeRef, r.eye_ref.timestamp_ticks, *eye_ref_, dev);
      }
    }

    other_streams(reader, dev, id, how, look);

    int width = -1, height = -1;
    if (note(*color_meta_, qz_get_color_image_metadata(id, &width, &height), how, dev) &&
        (width != kColorWidth || height != kColorHeight))
      bad(*color_meta_, dev, "colour size is not the generator's");
    int widths[QZ_MAX_IMAGES] = {-1, -1, -1, -1}, heights[QZ_MAX_IMAGES] = {-1, -1, -1, -1};
    if (note(*fisheye_meta_, qz_get_fisheye_metadata(id, widths, heights), how, dev)) {
      bool ok = true;
      for (int k = 0; k < QZ_MAX_IMAGES; ++k)
        ok = ok && widths[k] == (k < kSetImages ? kFisheyeWidth : 0) &&
             heights[k] == (k < kSetImages ? kFisheyeHeight : 0);
      if (!ok) bad(*fisheye_meta_, dev, "fisheye sizes are not the generator's");
    }

    if (dev == kCycled) {
      // Settings race the close of the cycled device: 1, -1 or -9.
      note(*settings_, qz_set_color_camera_brightness(id, 50), how, dev);
      note(*settings_, qz_set_fisheye_cameras_framerate(id, 30.0f), how, dev);
    }

    statistics(reader, seen, dev, id, how);
  }

  // The readers of the streams without pose-like or image-set getters.
  void other_streams(Reader& reader, int dev, int id, Id how, bool look) {
    Records& r = *reader.records;
    Seen& seen = reader.seen[dev];
    r.sgbm.timestamp_ticks = -1;
    r.sgbm.data[0] = 0xff;
    int code = qz_get_sgbm_camera_data(id, &r.sgbm);
    if (note(*sgbm_, code, how, dev)) {
      if (!sgbm_ok(r.sgbm, r.sgbm.data, code)) bad(*sgbm_, dev, "SGBM image breaks the generator's stamps");
      follow(seen, kSgbm, r.sgbm.timestamp_ticks, *sgbm_, dev);
    }
    if (owner(kSgbmCam, dev) == reader.index) {
      r.sgbm_ref = {};
      code = qz_get_sgbm_camera_data_ref(id, &r.sgbm_ref);
      if (note(*sgbm_ref_, code, how, dev)) {
        if (!sgbm_ok(r.sgbm_ref, look ? r.sgbm_ref.data : nullptr, code) || r.sgbm_ref.data == nullptr)
          bad(*sgbm_ref_, dev, "SGBM reference breaks the generator's stamps");
        follow(seen, kSgbmRef, r.sgbm_ref.timestamp_ticks, *sgbm_ref_, dev);
      }
    }
    r.mic.timestamp_ticks = -1;
    r.mic.data[0] = 0xff;
    code = qz_get_mic_stream_data(id, &r.mic);
    if (note(*mic_, code, how, dev)) {
      if (!mic_ok(r.mic, r.mic.data, code)) bad(*mic_, dev, "audio breaks the generator's stamps");
      follow(seen, kMic, r.mic.timestamp_ticks, *mic_, dev);
    }
    if (owner(kMicStream, dev) == reader.index) {
      r.mic_ref = {};
      code = qz_get_mic_stream_data_ref(id, &r.mic_ref);
      if (note(*mic_ref_, code, how, dev)) {
        if (!mic_ok(r.mic_ref, look ? r.mic_ref.data : nullptr, code) || r.mic_ref.data == nullptr)
          bad(*mic_ref_, dev, "audio reference breaks the generator's stamps");
        follow(seen, kMicRef, r.mic_ref.timestamp_ticks, *mic_ref_, dev);
      }
    }
    r.gaze.timestamp_ticks = -1;
    if (note(*gaze_, qz_get_gaze_stream_data(id, &r.gaze), how, dev)) {
      if (!gaze_ok(r.gaze)) bad(*gaze_, dev, "eye record breaks the generator's stamps");
      follow(seen, kGaze, r.gaze.timestamp_ticks, *gaze_, dev);
    }
    r.field.timestamp = -1;
    if (note(*magnetism_, qz_get_terrestrial_magnetism_stream_data(id, &r.field), how, dev)) {
      const double heading = std::atan2(r.field.field[1], r.field.field[0]) * (180.0 / std::acos(-1.0));
      if (!(r.field.timestamp >= 0 && std::fabs(heading - r.field.heading) <= 1e-9))
        bad(*magnetism_, dev, "heading does not match the field");
      follow(seen, kMagnetism, std::llround(r.field.timestamp * 1e9), *magnetism_, dev);
    }
    // The stamp-less ones: their sequence numbers may not go back either.
    auto numbered = [&](Tally& t, int result, uint64_t sequence, int64_t stored_at, Followed f, bool ok,
                        const char* what) {
      if (!note(t, result, how, dev)) return;
      if (!ok || sequence == 0 || stored_at <= 0) bad(t, dev, what);
      follow(seen, f, static_cast<int64_t>(sequence), t, dev);
    };
    r.gesture.sequence = 0;
    code = qz_get_gesture_stream_data(id, &r.gesture);
    bool ok = true;
    for (int k = 0; k < 10; ++k) ok = ok && r.gesture.values[k] == r.gesture.values[0] + k;
    numbered(*gesture_, code, r.gesture.sequence, r.gesture.stored_at_ns, kGesture, ok, "gesture values torn");
    r.distance.sequence = 0;
    code = qz_get_gps_distance_stream_data(id, &r.distance);
    numbered(*gps_distance_, code, r.distance.sequence, r.distance.stored_at_ns, kGpsDistance,
             r.distance.valid == 1 && r.distance.distance >= 0, "GPS distance invalid");
    jb_qz::IrisData iris{r.left, r.right, 64, 64, 0, 0, 0, 0, 0};
    code = qz_get_iris_stream_data(id, &iris);
    ok = code == 128 && iris.left_size == 64 && iris.right_size == 64 && iris.user_id >= 1 && iris.user_id <= 3;
    for (int k = 0; ok && k < 64; ++k)
      ok = r.left[k] == static_cast<uint8_t>(iris.user_id) && r.right[k] == static_cast<uint8_t>(iris.user_id + 128);
    numbered(*iris_, code, iris.sequence, iris.stored_at_ns, kIris, ok, "iris lists torn");
    for (const bool gps : {true, false}) {
      jb_qz::ByteListData list{r.bytes, sizeof r.bytes, 0, 0, 0};
      code = gps ? qz_get_gps_stream_data(id, &list) : qz_get_device_status_stream_data(id, &list);
      numbered(gps ? *gps_ : *status_, code, list.sequence, list.stored_at_ns, gps ? kGps : kStatus,
               code > 0 && list.size == static_cast<uint32_t>(code) && sentence_ok(r.bytes, code),
               "sentence torn or its checksum wrong");
    }
    jb_qz::ObjectListData objects{r.objects, r.keypoints, kObjects, kKeypoints, 0, 0, 0, 0};
    code = qz_get_object_detector_data(id, &objects);
    numbered(*objects_, code, objects.sequence, objects.stored_at_ns, kObjectList,
             objects_ok(r.objects, r.keypoints, objects.object_count, code), "objects torn");
    jb_qz::Det2dObjectListData boxes{r.boxes, r.keypoints, kObjects, kKeypoints, 0, 0, 0, 0};
    code = qz_get_object_detector_RKNN3588_data(id, &boxes);
    numbered(*rknn_, code, boxes.sequence, boxes.stored_at_ns, kRknnObjectList,
             objects_ok(r.boxes, r.keypoints, boxes.object_count, code), "RKNN3588 objects torn");
  }

  // Statistics and a short wait on two random streams: sequence numbers never
  // go back, and a wait that saw a newer sample leaves it counted.
  void statistics(Reader& reader, Seen& seen, int dev, int id, Id how) {
    for (int n = 0; n < 2; ++n) {
      const int stream = static_cast<int>(reader.random() % jb_qz::QZ_STREAM_COUNT);
      jb_qz::QZStreamStats stats;
      std::memset(&stats, 0xff, sizeof stats);
      if (note(*stats_, qz_get_stream_stats(id, stream, &stats), how, dev)) {
        const bool flags = (stats.started == 0 || stats.started == 1) && (stats.has_data == 0 || stats.has_data == 1);
        const bool counts = stats.samples_since_start <= stats.sequence && (stats.has_data == 0 || stats.sequence > 0);
        const bool stored = stats.stored_at_ns <= jb_qz::QZStream<qz::Slam, qz::Pose>::steady_now_ns();
        if (!flags || !counts || !stored) bad(*stats_, dev, "impossible statistics");
        if (stats.sequence < seen.sequence[stream]) bad(*stats_, dev, "sequence number went back");
        seen.sequence[stream] = std::max(seen.sequence[stream], stats.sequence);
      }
      const uint64_t after = seen.sequence[stream];
      const int waited = qz_wait_for_sample(id, stream, after, static_cast<int>(reader.random() % 3));
      if (note(*wait_, waited, how, dev) && waited == 1) {
        const int code = qz_get_stream_stats(id, stream, &stats);
        if (note(*stats_, code, how, dev)) {
          if (stats.sequence <= after) bad(*wait_, dev, "a wait answered 1 without a newer sample");
          seen.sequence[stream] = std::max(seen.sequence[stream], stats.sequence);
        }
      }
    }
  }

  Violations violations_;
  std::vector<std::unique_ptr<Tally>> tallies_;
  LineWatch watch_{violations_, kSerials[kCycled]};
  std::atomic<bool> stop_{false};
  std::atomic<int> ids_[kDevices] = {};
  std::atomic<int> stale_{0};
  Tally *slam_, *external_, *sphere_, *imu_, *orientation_, *event_, *clamp_, *pose_, *pose_at_, *color_, *tof_,
      *color_ref_, *tof_ref_, *fisheye_, *eye_, *fisheye_ref_, *eye_ref_, *color_meta_, *fisheye_meta_, *stats_,
      *wait_, *starts_, *stops_, *settings_, *opens_, *closes_, *sgbm_, *sgbm_ref_, *mic_, *mic_ref_, *gaze_,
      *gesture_, *gps_distance_, *magnetism_, *iris_, *gps_, *status_, *objects_, *rknn_;
};

class StressGenerators : public qztest::SimTest {};

TEST_F(StressGenerators, GeneratedSamplesStayConsistentUnderLoad) {
  const double seconds = stress_seconds();
  for (const char* serial : kSerials) attach(serial, qzsim::all_kinds(), {{"model", "QZ-GEN"}, {"firmware", "1.0"}});
  auto load = std::make_unique<Load>();
  load->run(seconds);
  qzsim::set_generation(false);

  EXPECT_EQ(load->violations().count(), 0) << "first violations:\n" << load->violations().summary();
  EXPECT_TRUE(jb_qz::QZDeviceTool::id_qzdevice_map_.empty());
  EXPECT_EQ(qzsim::registered_callbacks(), 0);
  EXPECT_EQ(qzsim::running_streams(), 0);

  // Every entry point was called and really answered now and then.
  for (const auto& tally : load->tallies()) {
    EXPECT_GT(tally->calls.load(), 0) << tally->name;
    EXPECT_GT(tally->successes.load(), 0) << tally->name << " never succeeded";
  }

  // One line per family, so that CI logs show the load.
  std::map<std::string, std::pair<long, long>> families;
  for (const auto& tally : load->tallies()) {
    families[tally->family].first += tally->calls.load();
    families[tally->family].second += tally->successes.load();
  }
  std::cout << "generators: " << seconds << " s at " << kRateMultiplier << "x, " << load->lines(0) << " stdout and "
            << load->lines(1) << " stderr lines checked\n";
  for (const auto& [family, counts] : families)
    std::cout << "generators: " << family << ": " << counts.first << " calls, " << counts.second << " answered\n";

  // Pooled frames go once no stream holds them; reset drops the streams.
  qzsim::reset();
  EXPECT_EQ(qzsim::live_buffers(), 0);
}

}  // namespace
