// Load test: three simulated devices with every stream delivering at ten
// times its nominal rate, eight readers calling every getter (copy and
// reference) and checking every record they get back, one start/stop thread
// per stream that also drives the camera settings, and one thread opening and
// closing a third device while the readers race on its ids.
//
// Every sample carries its sequence number in every field (and image bytes
// follow a per-frame pattern), so a record assembled from two samples shows.
// Every return code is checked against what the entry point may return, and
// every line the library writes while under load must be one whole known
// line. At the end every device is closed and the simulator must hold no
// callback, no running stream and no buffer.
//
// Runs for QZ_STRESS_SECONDS seconds (default 20), and on until every part
// of the load has done its work at least once, then stops by itself.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qztest.h"
#include "stress_support.h"

namespace {

using qzstress::LineWatch;
using qzstress::stress_seconds;
using qzstress::Violations;
using Clock = std::chrono::steady_clock;
using jb_qz::ColorImageData;
using jb_qz::ColorImageDataRef;
using jb_qz::DepthImageData;
using jb_qz::DepthImageDataRef;
using jb_qz::EyetrackingImageData;
using jb_qz::EyetrackingImageDataRef;
using jb_qz::FisheyeImagesData;
using jb_qz::FisheyeImagesDataRef;
using jb_qz::GrayScaleImageData;
using qzsim::Kind;

// ---- per entry point tallies ---------------------------------------------------------

// The codes an entry point family may return. `positive` allows any value > 1.
struct Allowed {
  std::vector<int> codes;
  bool positive = false;
  // With `positive` set, every code above zero passes, 1 included, before the list is looked at.
  // Zero and negative codes pass only when listed, so `{{-1, -9}, true}` accepts 218880 and -9 but
  // not 0.
  bool allows(int code) const {
    if (positive && code > 0) return true;
    for (int c : codes)
      if (c == code) return true;
    return false;
  }
};

// The reader, toggle and cycle threads bump the two counters together, hence the atomics. The
// other fields are written once in `Tallies::add`, before a thread starts, and are only read
// afterwards.
struct Tally {
  std::string name;
  std::string family;
  Allowed allowed;
  std::atomic<long> calls{0};
  std::atomic<long> successes{0};
};

// Entry points that may also fail must have succeeded now and then for the
// load to have tested something.
bool must_succeed(const Tally& t) { return t.allowed.codes.size() > 1 || t.allowed.positive; }

// Each tally lives in its own allocation, because `Load` keeps raw pointers to them while later
// `add` calls may still grow the vector. Add every tally before the threads start: the vector
// itself has no lock.
class Tallies {
 public:
  Tally& add(const std::string& name, const std::string& family, Allowed allowed) {
    tallies_.push_back(std::make_unique<Tally>());
    Tally& t = *tallies_.back();
    t.name = name;
    t.family = family;
    t.allowed = std::move(allowed);
    return t;
  }
  const std::vector<std::unique_ptr<Tally>>& all() const { return tallies_; }

 private:
  std::vector<std::unique_ptr<Tally>> tallies_;
};

// ---- the devices and their samples -----------------------------------------------------

constexpr int kFrames = 4;  // pooled frames per image stream
constexpr int kDevices = 3;
// Also serves as the number of steady devices: loops written `dev < kCycled` visit devices 0 and 1
// only. The cycled device must therefore stay the last index.
constexpr int kCycled = 2;  // index of the device that is opened and closed in a loop
const char* const kSerials[kDevices] = {"STRESS-A", "STRESS-B", "STRESS-CYCLED"};

// Image geometry of pooled frame f.
int64_t color_width(int f) { return 320 - 16 * f; }
// Widths shrink by 16 per frame (320, 304, 288, 272) while the height stays fixed, so the width
// alone tells which pooled frame a colour record came from.
constexpr int64_t kColorHeight = 240;
int64_t depth_width(int f) { return 224 - 16 * f; }
constexpr int64_t kDepthHeight = 172;
// Gives 160, 144, 128 and 112 for frames 0 to 3. The metadata check inverts this formula to get
// the frame back from a width, so both must change together.
int64_t gray_width(int g) { return 160 - 16 * g; }
constexpr int64_t kGrayHeight = 120;
// A fisheye set of sequence s uses gray frames (s+k) % kFrames, k < count.
int fisheye_count(uint64_t s) { return 1 + static_cast<int>(s % kFrames); }
constexpr int kEyeImages = 2;

// Computes a byte modulo 256: device 1, tag 2, position 3 gives 21 + 106 + 101 + 1 = 229. As 53 is
// odd, two different tags of one device, both below 256, differ at every position, so mixed frames
// of a device cannot agree by chance.
uint8_t pattern(int device, int tag, std::size_t i) {
  return static_cast<uint8_t>(i * 7 + static_cast<std::size_t>(tag) * 53 + static_cast<std::size_t>(device) * 101 + 1);
}

// True when the bytes are frame `tag` of `device`; looks at a spread of
// positions, including both ends.
bool bytes_match(const uint8_t* bytes, std::size_t size, int device, int tag) {
  // An empty image matches even with a null pointer; the null test below matters only when bytes
  // are expected.
  if (size == 0) return true;
  if (bytes == nullptr) return false;
  // The pattern repeats every 256 bytes and 4093 is no multiple of that, so successive probes fall
  // at different points of the period. The largest colour frame, 230400 bytes, gets 57 probes here
  // instead of a full scan, which keeps the readers fast.
  for (std::size_t i = 0; i < size; i += 4093)
    if (bytes[i] != pattern(device, tag, i)) return false;
  // The stride rarely lands on the last byte, so it is compared on its own; a copy that ends early
  // shows here.
  return bytes[size - 1] == pattern(device, tag, size - 1);
}

qz::DataHandle pattern_buffer(std::size_t size, int device, int tag) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = pattern(device, tag, i);
  return qzsim::make_buffer(bytes);
}

// Tags keep the pools of different streams apart.
constexpr int kColorTag = 0;
// Tags are spaced ten apart and frame f adds f to its stream's tag, so depth uses 10 to 13. The
// ranges stay separate only while `kFrames` is at most 10.
constexpr int kDepthTag = 10;
constexpr int kGrayTag = 20;
constexpr int kEyeTag = 30;
constexpr int kMicTag = 40;

// Holds the image and microphone buffers of one device, filled once and then handed out again and
// again. Samples take a copy of the handle, so a delivery does not have to build a frame. The
// pools must outlive the delivering threads, which read them without a lock.
struct Pools {
  std::array<qz::DataHandle, kFrames> color, depth, gray, eye, mic;
  explicit Pools(int device) {
    for (int f = 0; f < kFrames; ++f) {
      // The size must equal the `dataSize` that `make` derives from the same width and height:
      // frame 1 has 304 * 240 * 3 = 218880 bytes.
      color[f] = pattern_buffer(static_cast<std::size_t>(color_width(f) * kColorHeight * 3), device, kColorTag + f);
      depth[f] = pattern_buffer(static_cast<std::size_t>(depth_width(f) * kDepthHeight * 2), device, kDepthTag + f);
      gray[f] = pattern_buffer(static_cast<std::size_t>(gray_width(f) * kGrayHeight), device, kGrayTag + f);
      // Eye images share the gray geometry but carry their own tag, so a fisheye image delivered
      // in place of an eye image has the right size and still fails on its bytes.
      eye[f] = pattern_buffer(static_cast<std::size_t>(gray_width(f) * kGrayHeight), device, kEyeTag + f);
      mic[f] = pattern_buffer(960, device, kMicTag + f);
    }
  }
};

// Sequence 6 uses frame 2. The record checks call this on the time stamp they get back, so a
// record's own stamp says which size and bytes must come with it.
int frame_of(uint64_t s) { return static_cast<int>(s % kFrames); }
// Doubles hold integers exactly up to 2^53, far beyond what a run can count to, so the checks may
// compare with == and need no tolerance.
double d(uint64_t s) { return static_cast<double>(s); }

// One sample of every SDK type, all fields derived from the sequence number.
template <typename T>
struct Tag {};

// The unnamed `Tag` argument only selects the overload. Sequence 8 gives positions 8, 8.25 and
// 8.5, quaternion 16 to 19 and confidence 4; the factors are exact binary fractions, so `pose_ok`
// can recompute each value without rounding error.
qz::Pose make(Tag<qz::Pose>, uint64_t s, const Pools&) {
  qz::Pose p;
  for (int i = 0; i < 3; ++i) p.position[i] = d(s) + 0.25 * i;
  for (int i = 0; i < 4; ++i) p.quaternion[i] = 2 * d(s) + i;
  p.timestamp = d(s);
  p.hostTimestamp = static_cast<int64_t>(s);
  p.confidence = 0.5 * d(s);
  return p;
}
qz::Imu make(Tag<qz::Imu>, uint64_t s, const Pools&) {
  qz::Imu m{};
  for (int i = 0; i < 3; ++i) {
    m.accelerometer[i] = d(s) + i;
    m.gyroscope[i] = d(s) + 3 + i;
    m.magnetometer[i] = d(s) + 6 + i;
  }
  // The three flags are the low byte of s, s + 1 and s + 2 and wrap separately: sequence 255 gives
  // 255, 0 and 1. `imu_ok` applies the same casts.
  m.accelerometerValid = static_cast<uint8_t>(s);
  m.gyroscopeValid = static_cast<uint8_t>(s + 1);
  m.magnetometerValid = static_cast<uint8_t>(s + 2);
  m.temperature = d(s) + 9;
  m.timestamp = d(s);
  m.hostTimestamp = static_cast<int64_t>(s);
  return m;
}
qz::Event make(Tag<qz::Event>, uint64_t s, const Pools&) {
  return qz::Event{d(s), static_cast<int64_t>(s), static_cast<int64_t>(3 * s)};
}
qz::Orientation make(Tag<qz::Orientation>, uint64_t s, const Pools&) {
  qz::Orientation o;
  for (int i = 0; i < 9; ++i) o.rotation[i] = d(s) + i;
  o.timestamp = d(s);
  o.hostTimestamp = static_cast<int64_t>(s);
  return o;
}
// This sample carries no time stamp, so the second value mirrors the first and `clamp_ok` tests
// the pair against itself.
qz::ClampData make(Tag<qz::ClampData>, uint64_t s, const Pools&) { return qz::ClampData{d(s), -d(s)}; }
qz::ColorImage make(Tag<qz::ColorImage>, uint64_t s, const Pools& pools) {
  const int f = frame_of(s);
  qz::ColorImage image;
  image.format = qz::COLOR_FORMAT_RGB;
  image.width = color_width(f);
  image.height = kColorHeight;
  image.data = pools.color[f];
  image.dataSize = static_cast<uint32_t>(image.width * image.height * 3);
  image.timestamp = d(s);
  image.hostTimestamp = static_cast<int64_t>(s);
  return image;
}
qz::DepthImage make(Tag<qz::DepthImage>, uint64_t s, const Pools& pools) {
  const int f = frame_of(s);
  qz::DepthImage image;
  image.format = qz::DEPTH_FORMAT_DEPTH16;
  image.width = depth_width(f);
  image.height = kDepthHeight;
  // Dividing by a power of two is exact, so `depth_ok` can demand the very same quotient from the
  // time stamp.
  image.scale = d(s) / 1024;
  image.data = pools.depth[f];
  image.dataSize = static_cast<uint32_t>(image.width * image.height * 2);
  image.timestamp = d(s);
  image.hostTimestamp = static_cast<int64_t>(s);
  return image;
}
qz::SgbmImage make(Tag<qz::SgbmImage>, uint64_t s, const Pools& pools) {
  qz::SgbmImage image;
  image.width = depth_width(frame_of(s));
  image.height = kDepthHeight;
  // Borrows the depth pool: this image has the same geometry and needs no buffers of its own.
  image.data = pools.depth[frame_of(s)];
  image.dataSize = static_cast<uint32_t>(image.width * image.height * 2);
  image.timestamp = d(s);
  image.hostTimestamp = static_cast<int64_t>(s);
  return image;
}
qz::FisheyeImages make(Tag<qz::FisheyeImages>, uint64_t s, const Pools& pools) {
  qz::FisheyeImages set;
  set.timestamp = d(s);
  set.hostTimestamp = static_cast<int64_t>(s);
  set.frameNumber = static_cast<int64_t>(s);
  // Sequence 6 has 1 + 6 % 4 = 3 images, made of gray frames 2, 3 and 0. Both the number of images
  // and their order follow from s, so a set put together from two samples does not add up.
  for (int k = 0; k < fisheye_count(s); ++k) {
    const int g = frame_of(s + static_cast<uint64_t>(k));
    set.images.push_back({gray_width(g), kGrayHeight, pools.gray[g]});
  }
  return set;
}
qz::EyetrackingImage make(Tag<qz::EyetrackingImage>, uint64_t s, const Pools& pools) {
  qz::EyetrackingImage set;
  set.timestamp = d(s);
  set.hostTimestamp = static_cast<int64_t>(s);
  for (int k = 0; k < kEyeImages; ++k) {
    const int g = frame_of(s + static_cast<uint64_t>(k));
    set.images.push_back({gray_width(g), kGrayHeight, pools.eye[g]});
  }
  return set;
}
qz::QZ_ET_EYE_DATA_EX make(Tag<qz::QZ_ET_EYE_DATA_EX>, uint64_t s, const Pools&) {
  qz::QZ_ET_EYE_DATA_EX gaze{};
  gaze.timestamp = d(s);
  gaze.hostTimestamp = static_cast<int64_t>(s);
  gaze.pupilDiameter[0] = gaze.pupilDiameter[1] = 0.004;
  return gaze;
}
qz::QZ_IRIS_DATA make(Tag<qz::QZ_IRIS_DATA>, uint64_t s, const Pools&) {
  return qz::QZ_IRIS_DATA{std::vector<uint8_t>(64, static_cast<uint8_t>(s)), std::vector<uint8_t>(64, 1),
                          static_cast<int64_t>(s)};
}
qz::GestureData make(Tag<qz::GestureData>, uint64_t s, const Pools&) {
  qz::GestureData g{};
  for (int i = 0; i < 10; ++i) g.values[i] = d(s) + i;
  return g;
}
std::vector<unsigned char> make(Tag<std::vector<unsigned char>>, uint64_t s, const Pools&) {
  return std::vector<unsigned char>(48, static_cast<unsigned char>(s));
}
qz::GPSDistanceData make(Tag<qz::GPSDistanceData>, uint64_t s, const Pools&) { return {d(s), 1}; }
qz::TerrestrialMagnetismData make(Tag<qz::TerrestrialMagnetismData>, uint64_t s, const Pools&) {
  return {{d(s), 1, 2}, 0.5, d(s)};
}
qz::MicData make(Tag<qz::MicData>, uint64_t s, const Pools& pools) {
  qz::MicData mic;
  mic.timestamp = d(s);
  mic.hostTimestamp = static_cast<int64_t>(s);
  mic.data = pools.mic[frame_of(s)];
  mic.dataSize = 960;
  return mic;
}
std::vector<qz::Object> make(Tag<std::vector<qz::Object>>, uint64_t s, const Pools&) {
  qz::Object o{};
  o.classId = static_cast<int32_t>(s % 80);
  o.label = "a detected object with a label longer than any small-string buffer";
  o.keypoints.assign(5, qz::Keypoint{1, 2, 0.5});
  return std::vector<qz::Object>(2, o);
}
std::vector<qz::Det2dObject> make(Tag<std::vector<qz::Det2dObject>>, uint64_t s, const Pools&) {
  qz::Det2dObject o{};
  o.classId = static_cast<int32_t>(s % 80);
  o.label = "another detected object with a long label";
  o.keypoints.assign(3, qz::Keypoint{3, 4, 0.25});
  return std::vector<qz::Det2dObject>(3, o);
}

// Delivers sample `s` of `kind`; returns the callbacks called.
int deliver_one(const std::string& serial, Kind kind, uint64_t s, const Pools& pools) {
  // The stream table expands to one case per stream, and the sample type picks the `make` overload
  // at compile time. A new stream whose sample type has no overload fails to build here; the 0
  // below is returned only for a kind outside the table.
  switch (kind) {
#define QZS_DELIVER(stem, ENUM, name, start) \
  case Kind::ENUM:                                                             \
    return qzsim::deliver(serial, kind, make(Tag<QZ_STREAM_SAMPLE_TYPE(stem)>{}, s, pools));
    QZ_STREAM_TABLE(QZS_DELIVER)
#undef QZS_DELIVER
  }
  return 0;
}

// ---- record checks ---------------------------------------------------------------------

bool pose_ok(const jb_qz::PoseData& p) {
  // The tick count is taken as the sequence number and every other field is recomputed from it.
  // Delivery starts at 1, so a record with ticks of 0 or less never came from a sample.
  const double s = static_cast<double>(p.timestamp_ticks);
  if (p.timestamp_ticks <= 0 || p.timestamp != s || p.scalar != 0.5 * s) return false;
  for (int i = 0; i < 3; ++i)
    if (p.position[i] != s + 0.25 * i) return false;
  for (int i = 0; i < 4; ++i)
    if (p.quaternion[i] != 2 * s + i) return false;
  return true;
}

bool imu_ok(const jb_qz::ImuData& m) {
  // Packed record: read it through copies.
  double v1[3], v2[3], v3[3], scalar, timestamp;
  int64_t ticks;
  uint8_t flags[3];
  std::memcpy(v1, &m.vector1, sizeof v1);
  std::memcpy(v2, &m.vector2, sizeof v2);
  std::memcpy(v3, &m.vector3, sizeof v3);
  std::memcpy(flags, &m.flags, sizeof flags);
  std::memcpy(&scalar, &m.scalar, sizeof scalar);
  std::memcpy(&timestamp, &m.timestamp, sizeof timestamp);
  std::memcpy(&ticks, &m.timestamp_ticks, sizeof ticks);
  const double s = static_cast<double>(ticks);
  if (ticks <= 0 || timestamp != s || scalar != s + 9) return false;
  for (int i = 0; i < 3; ++i)
    if (v1[i] != s + i || v2[i] != s + 3 + i || v3[i] != s + 6 + i) return false;
  // Going through `uint64_t` repeats the truncation that `make` used, so the flags still agree
  // after the low byte wraps.
  const auto u = static_cast<uint64_t>(ticks);
  return flags[0] == static_cast<uint8_t>(u) && flags[1] == static_cast<uint8_t>(u + 1) &&
         flags[2] == static_cast<uint8_t>(u + 2);
}

// Checks the nine rotation values against the stamp, then has the SDK type convert those same
// values again and compares the quaternion with the one in the record.
bool orientation_ok(const jb_qz::OrientationData& o) {
  if (o.timestamp_ticks <= 0 || o.timestamp != static_cast<double>(o.timestamp_ticks)) return false;
  qz::Orientation same;
  for (int i = 0; i < 9; ++i) {
    if (o.rotation[i] != o.timestamp + i) return false;
    same.rotation[i] = o.rotation[i];
  }
  const std::array<double, 4> q = same.quaternion();
  // Compares bits, not numbers. The nine values form no real rotation, so the conversion may give
  // odd results, and a NaN would be unequal to itself under ==. The library must therefore fill
  // the field by the same computation, bit for bit.
  return std::memcmp(q.data(), o.quaternion, sizeof o.quaternion) == 0;
}

// Sequence 5 must come back as ticks 5, time stamp 5.0 and code 15.
bool event_ok(const jb_qz::EventData& e) {
  return e.timestamp_ticks > 0 && e.timestamp == static_cast<double>(e.timestamp_ticks) &&
         e.code == 3 * e.timestamp_ticks;
}

bool clamp_ok(const jb_qz::ClampData& c) { return c.value0 >= 1 && c.value1 == -c.value0; }

// Serves both the copied record and the reference record, so the bytes are passed separately.
// `result` is the getter's return code and must equal the image's byte size. For stamp 5 that
// means frame 1, width 304 and 218880 bytes, all three in agreement.
template <typename Record>
bool color_ok(const Record& r, const uint8_t* bytes, int device, int result) {
  if (r.timestamp_ticks <= 0 || r.timestamp != static_cast<double>(r.timestamp_ticks)) return false;
  const int f = frame_of(static_cast<uint64_t>(r.timestamp_ticks));
  const auto size = static_cast<uint32_t>(color_width(f) * kColorHeight * 3);
  return r.format == qz::COLOR_FORMAT_RGB && r.width == color_width(f) && r.height == kColorHeight &&
         r.size == size && result == static_cast<int>(size) && bytes_match(bytes, size, device, kColorTag + f);
}

// Same scheme as for colour, with two bytes per pixel and the scale as one more field tied to the
// stamp: stamp 6 means frame 2, width 192, 66048 bytes and a scale of 6 / 1024.
template <typename Record>
bool depth_ok(const Record& r, const uint8_t* bytes, int device, int result) {
  if (r.timestamp_ticks <= 0 || r.timestamp != static_cast<double>(r.timestamp_ticks)) return false;
  const int f = frame_of(static_cast<uint64_t>(r.timestamp_ticks));
  const auto size = static_cast<uint32_t>(depth_width(f) * kDepthHeight * 2);
  return r.format == qz::DEPTH_FORMAT_DEPTH16 && r.width == depth_width(f) && r.height == kDepthHeight &&
         r.scalar == r.timestamp / 1024 && r.size == size && result == static_cast<int>(size) &&
         bytes_match(bytes, size, device, kDepthTag + f);
}

// Image k of a set stamped `s` is gray frame (s + k) % kFrames.
template <typename Entry>
bool gray_entry_ok(const Entry& e, const uint8_t* bytes, uint64_t s, int k, int device, int tag) {
  const int g = frame_of(s + static_cast<uint64_t>(k));
  return e.width == gray_width(g) && e.height == kGrayHeight &&
         bytes_match(bytes, static_cast<std::size_t>(gray_width(g) * kGrayHeight), device, tag + g);
}

// Total bytes of a set, which is what the copying set getters return. For s = 6 and three images
// the widths are 128, 112 and 160, so the total is 400 * 120 = 48000.
int set_bytes(uint64_t s, int count) {
  int total = 0;
  for (int k = 0; k < count; ++k) total += static_cast<int>(gray_width(frame_of(s + static_cast<uint64_t>(k))) * kGrayHeight);
  return total;
}

// ---- stream and setting rows ---------------------------------------------------------------


using qztest::StreamRow;
// The position of a row in this vector is the stream index used by `toggle`, by `toggles_` and by
// the log checks, so the order must not change during a run.
const std::vector<StreamRow> kStreams = qztest::stream_rows("preset=stress");

// The simulator's name for the setting a request changes.
std::string sim_setting(const std::string& request) {
  // Every request not listed here falls through to "resolution". A new request with another
  // simulator name needs its own line, or its answer is scripted, and its log looked up, under the
  // wrong setting.
  if (request == "setRgbMode") return "rgb_mode";
  if (request == "setColorResolution") return "color_resolution";
  if (request == "setTofMode") return "tof_mode";
  if (request == "setStreamMode") return "stream_mode";
  if (request == "setDistanceMode") return "distance_mode";
  if (request == "setFramerate") return "framerate";
  if (request == "setBrightness") return "brightness";
  return "resolution";
}

using qztest::SetterRow;
// The index of a row here is the second index of `accepted_`, which `kSettingCount` sizes, so both
// have to describe the same table of settings.
const std::vector<SetterRow> kSetters = qztest::setter_rows();
// Each table row turns into +1, so three rows would give 0 +1 +1 +1 = 3. The result is a
// compile-time constant and can be an array bound, which the size of the vector above cannot.
#define QZS_COUNT(...) +1
constexpr std::size_t kSettingCount = 0 QZ_SETTING_TABLE(QZS_COUNT);
#undef QZS_COUNT

// ---- the load ---------------------------------------------------------------------------------

class Load {
 public:
  Load() {
    for (int dev = 0; dev < kDevices; ++dev) pools_.push_back(std::make_unique<Pools>(dev));
    // What each entry point may return here: its contract's codes, less
    // those this load cannot produce (no empty or oversized image, no
    // refused request), so that a wrong success shows too.
    const Allowed record{{0, -1, -9}};
    // A successful copy returns its byte count, so any positive code is let through here; the
    // exact size is tested later against the record.
    const Allowed image{{-1, -9}, true};
    const Allowed image_ref{{-1, -9}, true};
    // A set reference returns its number of images, not bytes, and `fisheye_count` yields 1 to 4.
    const Allowed set_ref{{1, 2, 3, 4, -1, -9}};
    slam_ = &tallies_.add("qz_get_slam_data", "pose and motion copies", record);
    external_ = &tallies_.add("qz_get_external_stream_data", "pose and motion copies", record);
    sphere_ = &tallies_.add("qz_get_spheretrack_stream_data", "pose and motion copies", record);
    imu_ = &tallies_.add("qz_get_imu_sensor_data", "pose and motion copies", record);
    orientation_ = &tallies_.add("qz_get_orientation_stream_data", "pose and motion copies", record);
    event_ = &tallies_.add("qz_get_event_stream_data", "pose and motion copies", record);
    clamp_ = &tallies_.add("qz_get_clamp_stream_data", "pose and motion copies", record);
    pose_ = &tallies_.add("qz_get_slam_pose", "pose queries", record);
    pose_at_ = &tallies_.add("qz_get_slam_pose_at", "pose queries", record);
    color_ = &tallies_.add("qz_get_color_camera_data", "image copies", image);
    tof_ = &tallies_.add("qz_get_tof_camera_data", "image copies", image);
    color_ref_ = &tallies_.add("qz_get_color_camera_data_ref", "image references", image_ref);
    tof_ref_ = &tallies_.add("qz_get_tof_camera_data_ref", "image references", image_ref);
    fisheye_ = &tallies_.add("qz_get_fisheye_cameras_data", "image set copies", image);
    eye_ = &tallies_.add("qz_get_eyetracking_camera_data", "image set copies", image);
    fisheye_ref_ = &tallies_.add("qz_get_fisheye_cameras_data_ref", "image set references", set_ref);
    eye_ref_ = &tallies_.add("qz_get_eyetracking_camera_data_ref", "image set references", set_ref);
    color_meta_ = &tallies_.add("qz_get_color_image_metadata", "metadata", record);
    fisheye_meta_ = &tallies_.add("qz_get_fisheye_metadata", "metadata", record);
    power_ = &tallies_.add("qz_sleep/qz_wakeup", "power", Allowed{{0, -1, -9}});
    // A list with one code and no `positive` makes `must_succeed` false: these calls only have to
    // happen, since a refusal is the one right answer.
    unknown_ = &tallies_.add("getters on unknown ids", "unknown ids", Allowed{{-9}});
    null_ = &tallies_.add("getters with NULL records", "NULL records", Allowed{{-2}});
    starts_ = &tallies_.add("qz_<stream>_init", "stream start/stop", Allowed{{1}});
    stops_ = &tallies_.add("qz_<stream>_uninit", "stream start/stop", Allowed{{1}});
    settings_ = &tallies_.add("qz_set_<setting>", "camera settings", Allowed{{1, -1}});
    // Kept apart from the steady cameras because the device may be closed between reading its id
    // and the call, which makes -9 a proper answer here.
    racing_settings_ = &tallies_.add("qz_set_<setting> on the cycled device", "camera settings", Allowed{{1, -1, -9}});
    // The empty list with `positive` accepts ids above zero and reports 0 and every negative code.
    opens_ = &tallies_.add("qz_init", "open/close", Allowed{{}, true});
    closes_ = &tallies_.add("qz_uninit", "open/close", Allowed{{0}});
  }

  // Runs the whole load in a fixed order: attach the simulated devices, open the steady ones,
  // start the line watch, start the workers, wait, stop and join them, close the steady devices,
  // end the watch. The result checks may only follow once this has returned, as several counters
  // are plain ints.
  void run(double seconds) {
    for (int dev = 0; dev < kDevices; ++dev) {
      qzsim::DeviceSpec spec;
      spec.serial = kSerials[dev];
      spec.info = {{"model", "QZ-STRESS"}, {"firmware", "9.9"}};
      qzsim::attach(spec);
      // The cameras take every value here, in range or not: what is tested
      // is that each reaches the SDK under load, not the cameras' ranges.
      for (const SetterRow& row : kSetters)
        for (const StreamRow& s : kStreams)
          if (std::string(s.stem) == row.camera)
            qzsim::set_setting_answer(kSerials[dev], s.kind, sim_setting(row.request), true);
    }
    for (int dev = 0; dev < kCycled; ++dev) {
      qztest::Output quiet;
      ids_[dev] = qz_init(kSerials[dev], false, false, false, false);
    }
    // A failed open is recorded and the run goes on with the bad id; the violation count then
    // fails the test.
    for (int dev = 0; dev < kCycled; ++dev)
      if (ids_[dev] <= 0) violations_.add("qz_init(", kSerials[dev], ") returned ", ids_[dev].load());

    // Started after the steady devices are open and stopped after they are closed, so the lines
    // written while closing them are still checked.
    watch_.start();
    std::vector<std::thread> threads;
    // One delivering thread per device and stream, the cycled device included: its samples keep
    // coming while it is being opened and closed. `row` is captured by value, so the thread does
    // not depend on the loop variable.
    for (int dev = 0; dev < kDevices; ++dev)
      for (const StreamRow& row : kStreams) threads.emplace_back([this, dev, row] { deliver(dev, row.kind); });
    for (int dev = 0; dev < kCycled; ++dev)
      for (std::size_t r = 0; r < kStreams.size(); ++r) threads.emplace_back([this, dev, r] { toggle(dev, r); });
    threads.emplace_back([this] { cycle(); });
    for (int reader = 0; reader < kReaders; ++reader) threads.emplace_back([this, reader] { read(reader); });

    // The load's seconds count from when every reader has read once: on a starved
    // machine (two cores, a sanitizer) starting ~100 threads can take longer than
    // a short run. Bounded, so a reader that never gets going fails the checks.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (readers_going_.load() < kReaders && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Then on until the load did all the test checks it did: every getter
    // answered, every stream started and every setting accepted.
    qzstress::run_load(seconds, [this] {
      for (const auto& tally : tallies_.all())
        if (tally->calls.load() == 0 || (must_succeed(*tally) && tally->successes.load() == 0)) return false;
      // Each toggling thread adds one to this counter, once, so the sum is reached exactly when
      // all of them have got going.
      return toggles_going_.load() == kCycled * static_cast<int>(kStreams.size());
    });
    // Workers look at the flag only between rounds, so `toggle` has stopped its stream again
    // before it returns. Leaving in the middle of a round would upset the start and stop counts
    // that are compared later.
    stop_.store(true);
    for (auto& t : threads) t.join();

    // Only the steady devices are closed here, because `cycle` closes its own. The join must come
    // first, or a reader would meet -9 on a steady device and report it.
    for (int dev = 0; dev < kCycled; ++dev) {
      const int result = qz_uninit(ids_[dev]);
      if (result != 0) violations_.add("closing ", kSerials[dev], " returned ", result);
    }
    watch_.stop();
  }

  // What the SDK must have seen, given what our threads did.
  void check_sdk_logs() {
    for (int dev = 0; dev < kDevices; ++dev) {
      for (std::size_t r = 0; r < kStreams.size(); ++r) {
        SCOPED_TRACE(std::string(kSerials[dev]) + " " + kStreams[r].stem);
        const qzsim::StreamLog log = qzsim::stream_log(kSerials[dev], kStreams[r].kind);
        EXPECT_FALSE(log.running);
        EXPECT_TRUE(log.registered_ids.empty());
        EXPECT_EQ(log.registers, log.unregisters);
        EXPECT_EQ(log.starts, log.stops);
        // Only the steady devices have exact counts to compare. For the cycled one the balance
        // above is the whole test: its streams are started but never stopped one by one, so
        // `qz_uninit` has to stop and unregister them.
        if (dev < kCycled) {
          EXPECT_EQ(log.starts, toggles_[dev][r].starts);
          EXPECT_EQ(log.stops, toggles_[dev][r].stops);
          EXPECT_EQ(log.registers, toggles_[dev][r].starts);
          EXPECT_GT(log.starts, 0);
        }
      }
      // Readers race settings against the close of this device and nobody counts how many got
      // through, so there is nothing to compare.
      if (dev == kCycled) continue;
      for (std::size_t k = 0; k < kSetters.size(); ++k) {
        const SetterRow& row = kSetters[k];
        SCOPED_TRACE(std::string(kSerials[dev]) + " " + row.name);
        Kind camera{};
        for (const StreamRow& s : kStreams)
          if (std::string(s.stem) == row.camera) camera = s.kind;
        const qzsim::SettingLog log = qzsim::setting_log(kSerials[dev], camera, sim_setting(row.request));
        const Accepted& accepted = accepted_[dev][k];
        // Settings sent to a stopped camera are answered with -1 and not counted, so one that
        // reached the SDK all the same makes the log count too high.
        EXPECT_EQ(log.count, accepted.count);
        EXPECT_GT(accepted.count, 0);
        if (row.is_float) {
          // The value is kept as a double and narrowed here as the setter's type requires. "Last"
          // is well defined because a single thread drives each camera's settings on a steady
          // device.
          EXPECT_EQ(log.float_value, static_cast<float>(accepted.last));
        } else {
          EXPECT_EQ(log.int_value, static_cast<int32_t>(accepted.last));
        }
      }
    }
  }

  Violations& violations() { return violations_; }
  const Tallies& tallies() const { return tallies_; }
  long lines(int stream) const { return watch_.lines(stream); }
  long delivered() const { return delivered_.load(); }
  long opened() const { return opens_->successes.load(); }

  // Call only after `run` has returned, since the delivering threads read the pools until they are
  // joined.
  void drop_pools() { pools_.clear(); }

 private:
  // Records the call and checks its code; true when the record must be checked.
  bool note(Tally& tally, int code, int device) {
    // Relaxed order is enough: the counters are mere tallies and no other data is published
    // through them.
    tally.calls.fetch_add(1, std::memory_order_relaxed);
    // -9 on a steady device is a violation even where the tally lists it, because the ids of those
    // devices stay valid for the whole load.
    if (!tally.allowed.allows(code) || (code == -9 && device != kCycled))
      violations_.add(tally.name, " returned ", code, " on ", kSerials[device]);
    // Success means an allowed code of 0 or more. A -1 is a proper answer but leaves no record to
    // look at, and a code that is not allowed is reported once and its record is skipped.
    const bool success = code >= 0 && tally.allowed.allows(code);
    if (success) tally.successes.fetch_add(1, std::memory_order_relaxed);
    return success;
  }
  void bad(Tally& tally, int device, const char* what) {
    violations_.add(tally.name, " on ", kSerials[device], ": ", what);
  }

  // Delivers `kind` of device `dev` at ten times its nominal rate.
  void deliver(int dev, Kind kind) {
    // The tenfold rate is held between 500 and 10000 samples a second. A nominal 30 would give 300
    // and is raised to 500, one sample every 2 ms; a nominal 1000 gives 10000, one every 100
    // microseconds.
    const double rate = std::min(10000.0, std::max(500.0, 10 * qzsim::nominal_rate(kind)));
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / rate));
    auto next = Clock::now();
    // Starts at 1 so that a zeroed record can never pass for a sample.
    uint64_t s = 1;
    long called = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      // The sequence moves on whether or not a callback is registered, so samples after a restart
      // carry new numbers and cannot be confused with those from before the stop.
      called += deliver_one(kSerials[dev], kind, s++, *pools_[dev]);
      // Deadlines are advanced by the period, not set from the time of waking, so small delays in
      // the sleep do not add up to a lower rate.
      next += period;
      const auto now = Clock::now();
      if (next < now) next = now;  // behind: do not try to catch up
      std::this_thread::sleep_until(next);
    }
    // Added once, when the thread ends, so `delivered()` is complete only after the join.
    delivered_.fetch_add(called);
  }

  // Plain ints suffice: each element is written by the one thread that toggles this stream of this
  // device, and read by others only after the join.
  struct ToggleCount {
    int starts = 0;
    int stops = 0;
  };
  // Each setting belongs to one camera, so again a single thread per device writes an element.
  // `last` is the value the SDK must have seen most recently.
  struct Accepted {
    int count = 0;
    double last = 0;
  };

  // Starts and stops stream r of device dev; drives its camera's settings.
  void toggle(int dev, std::size_t r) {
    const StreamRow& row = kStreams[r];
    // Read once, because the id of a steady device does not change while the load runs.
    const int id = ids_[dev];
    // Each thread gets its own fixed seed, for instance 105 for device 1 and stream 4, so the
    // threads do not pause in step and the pauses of a thread repeat from run to run.
    std::minstd_rand random(static_cast<unsigned>(dev * 100 + r + 1));
    std::vector<std::size_t> setters;
    for (std::size_t k = 0; k < kSetters.size(); ++k)
      if (std::string(kSetters[k].camera) == row.stem) setters.push_back(k);
    int round = 0;
    bool going = false;  // started once, and every setting accepted once
    while (!stop_.load(std::memory_order_relaxed)) {
      ++round;
      const int started = row.start(id);
      note(*starts_, started, dev);
      if (started == 1) ++toggles_[dev][r].starts;
      for (std::size_t k : setters) {
        // The value changes with each round, so a lost or late setting shows in the last value
        // logged. Round 60 sends 20.0 to a float setting and 61 to an integer one; the ranges are
        // 10 to 59 and 1 to 1000.
        const double value = kSetters[k].is_float ? 10.0 + round % 50 : 1 + round % 1000;
        const int result = kSetters[k].set(id, value);
        // The tally also admits -1, as it covers stopped cameras too. Here the stream has just
        // been started, so anything but 1 is reported separately.
        if (result != 1) bad(*settings_, dev, "a running camera refused a setting");
        note(*settings_, result, dev);
        if (result == 1) accepted_[dev][k] = {accepted_[dev][k].count + 1, value};
      }
      // Runs the stream for 2 to just under 20 ms, long enough for samples to arrive and short
      // enough for many restarts while the readers are calling.
      std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 18000));
      const int stopped = row.stop(id);
      note(*stops_, stopped, dev);
      if (stopped == 1) ++toggles_[dev][r].stops;
      // A stream without settings has an empty list, for which `all_of` is true, so its first
      // successful start is enough. The flag keeps the thread from being counted twice.
      if (!going && toggles_[dev][r].starts > 0 &&
          std::all_of(setters.begin(), setters.end(), [&](std::size_t k) { return accepted_[dev][k].count > 0; })) {
        going = true;
        toggles_going_.fetch_add(1);
      }
      // The stream is stopped at this point, so each setter must answer -1. The value 7 must not
      // reach the SDK, where it would spoil both the count and the last value.
      for (std::size_t k : setters) {
        const int result = kSetters[k].set(id, 7);
        if (result != -1) bad(*settings_, dev, "a stopped camera did not answer -1 to a setting");
        note(*settings_, result, dev);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 1800));
    }
  }

  // Opens and closes the third device while readers use its ids.
  void cycle() {
    int last = 0;
    std::minstd_rand random(7);
    const char* extra[] = {"imu_sensor", "tof_camera", "eyetracking_camera", "external_stream",
                           "spheretrack_stream", "orientation_stream", "event_stream"};
    while (!stop_.load(std::memory_order_relaxed)) {
      const int id = qz_init(kSerials[kCycled], true, true, true, true);
      note(*opens_, id, kCycled);
      // Ids have to rise with every open: if one were used again, a reader holding a stale id
      // would silently reach the new device. As `last` starts at 0, this also catches a failed
      // open.
      if (id <= last) {
        violations_.add("qz_init returned ", id, " after ", last);
        break;
      }
      last = id;
      // Published before the remaining streams are started, so readers also meet the device while
      // it is only partly running.
      ids_[kCycled].store(id);
      // Starts the streams named in `extra` and leaves them running, so that the close below has
      // to take down live streams while readers and samples are active.
      for (const StreamRow& row : kStreams)
        for (const char* stem : extra)
          if (std::string(stem) == row.stem) note(*starts_, row.start(id), kCycled);
      std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 5000));
      note(*closes_, qz_uninit(id), kCycled);  // readers keep using the id: it is stale now
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 1000));
    }
  }

  struct Records {
    jb_qz::PoseData pose;
    jb_qz::ImuData imu;
    jb_qz::OrientationData orientation;
    jb_qz::EventData event;
    jb_qz::ClampData clamp;
    ColorImageData color;
    DepthImageData depth;
    ColorImageDataRef color_ref;
    DepthImageDataRef depth_ref;
    FisheyeImagesData fisheye;
    EyetrackingImageData eye;
    FisheyeImagesDataRef fisheye_ref;
    EyetrackingImageDataRef eye_ref;
  };

  void read(int reader) {
    auto records = std::make_unique<Records>();  // ~12 MB: one set per reader, reused
    Records& r = *records;
    long round = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      ++round;
      // The id is loaded anew each round. For the cycled device it is 0 until the first open and
      // may go stale at any moment, which is why -9 is accepted there.
      for (int dev = 0; dev < kDevices; ++dev) read_device(dev, ids_[dev].load(), r, reader, round);
      // Unknown and NULL: the cheap refusals must hold under load too.
      note(*unknown_, qz_get_imu_sensor_data(1000000 + reader, &r.imu), kCycled);
      // Uses ids -1 to -8, while the call above uses ids from 1000000 up. Both are noted against
      // the cycled device, since `note` reports -9 on a steady one.
      note(*unknown_, qz_set_tof_camera_mode(-reader - 1, 1), kCycled);
      // The id is valid here, so the refusal must come from the NULL record and be -2, not -9.
      note(*null_, qz_get_color_camera_data(ids_[0], nullptr), 0);
      note(*null_, qz_get_fisheye_metadata(ids_[1], nullptr, nullptr), 1);
      // Counted only after a full first round, so the clock in `run` starts once every reader has
      // gone through all its getters.
      if (round == 1) readers_going_.fetch_add(1);
    }
  }

  void read_device(int dev, int id, Records& r, int reader, long round) {
    // The pattern for all getters below: `note` checks the code first, and the record is examined
    // only when it reports success. After -1 or -9 the record may still hold an earlier call's
    // data and must not be judged.
    if (note(*slam_, qz_get_slam_data(id, &r.pose), dev) && !pose_ok(r.pose)) bad(*slam_, dev, "torn pose");
    if (note(*external_, qz_get_external_stream_data(id, &r.pose), dev) && !pose_ok(r.pose))
      bad(*external_, dev, "torn pose");
    if (note(*sphere_, qz_get_spheretrack_stream_data(id, &r.pose), dev) && !pose_ok(r.pose))
      bad(*sphere_, dev, "torn pose");
    if (note(*imu_, qz_get_imu_sensor_data(id, &r.imu), dev) && !imu_ok(r.imu)) bad(*imu_, dev, "torn IMU sample");
    if (note(*orientation_, qz_get_orientation_stream_data(id, &r.orientation), dev) &&
        !orientation_ok(r.orientation))
      bad(*orientation_, dev, "torn orientation");
    if (note(*event_, qz_get_event_stream_data(id, &r.event), dev) && !event_ok(r.event))
      bad(*event_, dev, "torn event");
    if (note(*clamp_, qz_get_clamp_stream_data(id, &r.clamp), dev) && !clamp_ok(r.clamp))
      bad(*clamp_, dev, "torn clamp sample");

    // Without a script the simulator answers a pose query with the argument as time stamp.
    const double when = reader * 1e6 + static_cast<double>(round % 100000) + 0.5;
    // Reader 3 in round 5 asks for 3000005.5. The half sets the value apart from the
    // whole-numbered stamps of stream samples, so a pose left in the record by the getters above
    // cannot pass for the answer.
    if (note(*pose_, qz_get_slam_pose(id, &r.pose, when), dev) && r.pose.timestamp != when)
      bad(*pose_, dev, "pose query answer not written");
    // The negated argument keeps this answer distinct from the one just written to the same record
    // by the query above.
    if (note(*pose_at_, qz_get_slam_pose_at(id, &r.pose, -when), dev) && r.pose.timestamp != -when)
      bad(*pose_at_, dev, "pose query answer not written");

    // The return code is kept because it is checked twice, by `note` against the allowed codes and
    // by `color_ok` against the size that follows from the stamp.
    int code = qz_get_color_camera_data(id, &r.color);
    if (note(*color_, code, dev) && !color_ok(r.color, r.color.data, dev, code)) bad(*color_, dev, "torn colour image");
    code = qz_get_tof_camera_data(id, &r.depth);
    if (note(*tof_, code, dev) && !depth_ok(r.depth, r.depth.data, dev, code)) bad(*tof_, dev, "torn depth image");
    // A handed-out pointer stays valid only until the next reference call on
    // that camera, from any thread, or until the device goes: one reader per
    // steady device owns its reference getters, and the cycled device's
    // bytes are never read.
    const bool owns_references = reader == dev && dev != kCycled;
    if (owns_references) {
      code = qz_get_color_camera_data_ref(id, &r.color_ref);
      if (note(*color_ref_, code, dev) && !color_ok(r.color_ref, r.color_ref.data, dev, code))
        bad(*color_ref_, dev, "torn colour reference");
      code = qz_get_tof_camera_data_ref(id, &r.depth_ref);
      if (note(*tof_ref_, code, dev) && !depth_ok(r.depth_ref, r.depth_ref.data, dev, code))
        bad(*tof_ref_, dev, "torn depth reference");
    }

    code = qz_get_fisheye_cameras_data(id, &r.fisheye);
    if (note(*fisheye_, code, dev)) {
      const auto s = static_cast<uint64_t>(r.fisheye.timestamp_ticks);
      // The stamp, the trailing value and the byte total all derive from one sequence number. With
      // stamp 6 the code must be 48000, and the loop then expects gray frames 2, 3 and 0.
      bool ok = r.fisheye.timestamp_ticks > 0 && r.fisheye.trailing_value == r.fisheye.timestamp_ticks &&
                code == set_bytes(s, fisheye_count(s));
      for (int k = 0; ok && k < fisheye_count(s); ++k)
        ok = gray_entry_ok(r.fisheye.images[k], r.fisheye.images[k].data, s, k, dev, kGrayTag);
      if (!ok) bad(*fisheye_, dev, "torn fisheye set");
    }
    code = qz_get_eyetracking_camera_data(id, &r.eye);
    if (note(*eye_, code, dev)) {
      const auto s = static_cast<uint64_t>(r.eye.timestamp_ticks);
      // An eye set always has two images, so only their frames vary: stamp 6 uses frames 2 and 3,
      // which makes (128 + 112) * 120 = 28800 bytes.
      bool ok = r.eye.timestamp_ticks > 0 && code == set_bytes(s, kEyeImages);
      for (int k = 0; ok && k < kEyeImages; ++k) ok = gray_entry_ok(r.eye.images[k], r.eye.images[k].data, s, k, dev, kEyeTag);
      if (!ok) bad(*eye_, dev, "torn eye-tracking set");
    }
    // For readers that do not own the references, the -1 only fills the variable: the test below
    // skips `note`, so no call is tallied that was not made.
    code = owns_references ? qz_get_fisheye_cameras_data_ref(id, &r.fisheye_ref) : -1;
    if (owns_references && note(*fisheye_ref_, code, dev)) {
      const auto s = static_cast<uint64_t>(r.fisheye_ref.timestamp_ticks);
      // Here the code is the number of images and must agree with both the stamp and the record's
      // own count. `note` has already limited it to 1 to 4, which bounds the loop below.
      bool ok = r.fisheye_ref.trailing_value == r.fisheye_ref.timestamp_ticks && code == fisheye_count(s) &&
                r.fisheye_ref.image_count == code;
      for (int k = 0; ok && k < code; ++k)
        ok = gray_entry_ok(r.fisheye_ref.images[k], r.fisheye_ref.images[k].data, s, k, dev, kGrayTag);
      if (!ok) bad(*fisheye_ref_, dev, "torn fisheye references");
    }
    code = owns_references ? qz_get_eyetracking_camera_data_ref(id, &r.eye_ref) : -1;
    if (owns_references && note(*eye_ref_, code, dev)) {
      const auto s = static_cast<uint64_t>(r.eye_ref.timestamp_ticks);
      bool ok = code == kEyeImages && r.eye_ref.image_count == code;
      for (int k = 0; ok && k < code; ++k)
        ok = gray_entry_ok(r.eye_ref.images[k], r.eye_ref.images[k].data, s, k, dev, kEyeTag);
      if (!ok) bad(*eye_ref_, dev, "torn eye-tracking references");
    }

    int width = -1, height = -1;
    if (note(*color_meta_, qz_get_color_image_metadata(id, &width, &height), dev)) {
      // No stamp comes with the size, so it can only be tested for being one the pool has: 320,
      // 304, 288 or 272. A width of 300 lies within the range but fails the step of 16.
      bool ok = height == kColorHeight && width <= color_width(0) && width >= color_width(kFrames - 1) &&
                (color_width(0) - width) % 16 == 0;
      if (!ok) bad(*color_meta_, dev, "impossible colour size");
    }
    int widths[QZ_MAX_IMAGES], heights[QZ_MAX_IMAGES];
    if (note(*fisheye_meta_, qz_get_fisheye_metadata(id, widths, heights), dev)) {
      // widths[0] names the frame, and so the set's image count and widths.
      const int f = static_cast<int>((gray_width(0) - widths[0]) / 16);
      // The division rounds, so the width is computed back and compared: 150 would give frame 0,
      // whose width is 160, and is refused.
      bool ok = f >= 0 && f < kFrames && gray_width(f) == widths[0];
      // Both the count and the frames depend only on s % 4, so f can stand in for the sequence
      // number. A first width of 128 means f = 2 and three images, with widths 128, 112 and 160.
      const int count = ok ? fisheye_count(static_cast<uint64_t>(f)) : 0;
      // Entries past the set's count must be zero in both arrays, so sizes left over from a larger
      // set are noticed.
      for (int k = 0; ok && k < QZ_MAX_IMAGES; ++k) {
        const bool present = k < count;
        ok = present ? widths[k] == gray_width(frame_of(static_cast<uint64_t>(f + k))) && heights[k] == kGrayHeight
                     : widths[k] == 0 && heights[k] == 0;
      }
      if (!ok) bad(*fisheye_meta_, dev, "impossible fisheye sizes");
    }

    if (dev == kCycled) {
      // Settings race the close of the cycled device; their counts are not checked.
      note(*racing_settings_, qz_set_color_camera_brightness(id, 3), dev);
      note(*racing_settings_, qz_set_fisheye_cameras_framerate(id, 30.0f), dev);
    } else if (round % 16 == 0) {
      // Each reader does this in every sixteenth of its rounds, so the calls for one device can
      // overlap between readers while its streams are being started and stopped.
      note(*power_, qz_sleep(id, 1), dev);
      note(*power_, qz_wakeup(id), dev);
    }
  }

  Violations violations_;
  Tallies tallies_;
  // Takes a reference to `violations_`, which must therefore be declared earlier, so that it is
  // constructed before the watch and destroyed after it.
  LineWatch watch_{violations_, kSerials[kCycled]};
  std::vector<std::unique_ptr<Pools>> pools_;
  static constexpr int kReaders = 8;
  std::atomic<bool> stop_{false};
  std::atomic<int> readers_going_{0};
  std::atomic<int> toggles_going_{0};
  // Atomic because `cycle` replaces the last entry while the readers load it.
  std::atomic<int> ids_[kDevices] = {};
  std::atomic<long> delivered_{0};
  ToggleCount toggles_[kCycled][qzsim::kKindCount];
  Accepted accepted_[kCycled][kSettingCount];
  // Point into `tallies_`, are set in the constructor and never change, so the threads share them
  // without a lock.
  Tally *slam_, *external_, *sphere_, *imu_, *orientation_, *event_, *clamp_, *pose_, *pose_at_, *color_, *tof_,
      *color_ref_, *tof_ref_, *fisheye_, *eye_, *fisheye_ref_, *eye_ref_, *color_meta_, *fisheye_meta_, *power_,
      *unknown_, *null_, *starts_, *stops_, *settings_, *racing_settings_, *opens_, *closes_;
};

class Stress : public qztest::SimTest {};

// The order matters: `run` has to join the threads and close the devices before the simulator's
// state and the plain counters are read, and the pools may go only after that.
TEST_F(Stress, EveryGetterStaysConsistentUnderLoad) {
  const double seconds = stress_seconds();
  auto load = std::make_unique<Load>();
  load->run(seconds);

  EXPECT_EQ(load->violations().count(), 0) << "first violations:\n" << load->violations().summary();

  // Nothing of any device may be left in the SDK.
  EXPECT_TRUE(jb_qz::QZDeviceTool::id_qzdevice_map_.empty());
  EXPECT_EQ(qzsim::registered_callbacks(), 0);
  EXPECT_EQ(qzsim::running_streams(), 0);
  load->check_sdk_logs();

  // Every getter really returned data now and then: the load tested something.
  for (const auto& tally : load->tallies().all()) {
    // Tallies that accept a single code, such as those for unknown ids, need only have been
    // called; the rest must also have succeeded at least once.
    EXPECT_GT(tally->calls.load(), 0) << tally->name;
    if (must_succeed(*tally)) {
      EXPECT_GT(tally->successes.load(), 0) << tally->name << " never succeeded";
    }
  }

  std::cout << "stress: " << seconds << " s, " << load->delivered() << " samples delivered, " << load->opened()
            << " opens of the cycled device, " << load->lines(0) << " stdout and " << load->lines(1)
            << " stderr lines checked\n";
  for (const auto& tally : load->tallies().all())
    std::cout << "  " << tally->family << ": " << tally->name << " " << tally->calls.load() << " calls, "
              << tally->successes.load() << " successful\n";

  // The last shares of the pooled frames go with the pools: no buffer is
  // left alive once every device is destroyed.
  load->drop_pools();
  // The three pools hold 60 handles (3 devices, 5 arrays, 4 frames), so this can reach 0 only
  // after they are dropped. A buffer still counted now is held by something other than the test.
  EXPECT_EQ(qzsim::live_buffers(), 0);
}

}  // namespace
