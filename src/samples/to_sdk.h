// The library's records back into SDK samples: the way back of
// to_record.h, written beside it so that a field is mapped once each way.
// The simulator's playback uses it to deliver a recorded record as the SDK
// sample from which the library's reader hands out that same record again.
//
// to_sdk(const Record&, const Payload&, Sample&): true when the record (and
// the bytes a recording keeps beside it, `Payload`) make a whole sample.
// Needs only the records of qzlib.h and the SDK view; the SDK side supplies
// its buffers.
#ifndef QZ_SAMPLES_TO_SDK_H
#define QZ_SAMPLES_TO_SDK_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qz_sdk.h"
#include "qzlib.h"

namespace jb_qz {
namespace detail {

// The bytes a recording keeps beside a record, and how the SDK side makes a
// counted buffer holding `size` of them from `at`.
struct Payload {
  const std::vector<uint8_t>& bytes;
  qz::DataHandle (*buffer)(const std::vector<uint8_t>& bytes, std::size_t at, std::size_t size);
};

inline bool had_bytes(const void* stored_pointer) { return reinterpret_cast<uintptr_t>(stored_pointer) != 0; }

// Fields of a packed record, read without a misaligned access.
template <typename Field, typename Record>
void take(const Record& record, std::size_t offset, Field& field) {
  std::memcpy(&field, reinterpret_cast<const unsigned char*>(&record) + offset, sizeof field);
}

// ---- poses and motion ---------------------------------------------------------------

// The getter hands out position, quaternion, stamps and confidence; the
// rotation is made to match the quaternion so the sample is a whole pose.
inline bool to_sdk(const jb_qz::PoseData& r, const Payload&, qz::Pose& p) {
  p = qz::Pose();
  std::memcpy(p.position, r.position, sizeof p.position);
  std::memcpy(p.quaternion, r.quaternion, sizeof p.quaternion);
  const double w = r.quaternion[0], x = r.quaternion[1], y = r.quaternion[2], z = r.quaternion[3];
  const double m[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                       2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                       2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
  std::memcpy(p.rotation, m, sizeof m);
  p.timestamp = r.timestamp;
  p.hostTimestamp = r.timestamp_ticks;
  p.confidence = r.scalar;
  return true;
}

inline bool to_sdk(const jb_qz::ImuData& r, const Payload&, qz::Imu& s) {
  s = qz::Imu{};
  take(r, offsetof(jb_qz::ImuData, vector1), s.accelerometer);
  take(r, offsetof(jb_qz::ImuData, vector2), s.gyroscope);
  uint8_t flags[3];
  take(r, offsetof(jb_qz::ImuData, flags), flags);
  s.accelerometerValid = flags[0];
  s.gyroscopeValid = flags[1];
  s.magnetometerValid = flags[2];
  take(r, offsetof(jb_qz::ImuData, vector3), s.magnetometer);
  take(r, offsetof(jb_qz::ImuData, scalar), s.temperature);
  take(r, offsetof(jb_qz::ImuData, timestamp), s.timestamp);
  take(r, offsetof(jb_qz::ImuData, timestamp_ticks), s.hostTimestamp);
  return true;
}

// The getter computes the quaternion from the rotation, as it did when the
// record was made.
inline bool to_sdk(const jb_qz::OrientationData& r, const Payload&, qz::Orientation& s) {
  std::memcpy(s.rotation, r.rotation, sizeof s.rotation);
  s.timestamp = r.timestamp;
  s.hostTimestamp = r.timestamp_ticks;
  return true;
}

inline bool to_sdk(const jb_qz::EventData& r, const Payload&, qz::Event& s) {
  s.timestamp = r.timestamp;
  s.hostTimestamp = r.timestamp_ticks;
  s.code = r.code;
  return true;
}

inline bool to_sdk(const jb_qz::ClampData& r, const Payload&, qz::ClampData& s) {
  s.value0 = r.value0;
  s.value1 = r.value1;
  return true;
}

// The eye record is copied whole by the getter.
inline bool to_sdk(const jb_qz::GazeData& r, const Payload&, qz::QZ_ET_EYE_DATA_EX& s) {
  static_assert(sizeof r == sizeof s, "the eye record is 728 bytes either way");
  s.timestamp = r.timestamp;
  s.hostTimestamp = r.timestamp_ticks;
  std::memcpy(s.gazeOrigin, r.gaze_origin, sizeof s.gazeOrigin);
  std::memcpy(s.gazeDirection, r.gaze_direction, sizeof s.gazeDirection);
  std::memcpy(s.pupilDiameter, r.pupil_diameter, sizeof s.pupilDiameter);
  std::memcpy(s.openness, r.openness, sizeof s.openness);
  std::memcpy(s.reserved, r.reserved, sizeof s.reserved);
  return true;
}

// A record's own sequence and store time are the library's bookkeeping; on
// playback the library numbers and times the samples itself.
inline bool to_sdk(const jb_qz::GestureData& r, const Payload&, qz::GestureData& s) {
  std::memcpy(s.values, r.values, sizeof s.values);
  return true;
}

inline bool to_sdk(const jb_qz::GPSDistanceData& r, const Payload&, qz::GPSDistanceData& s) {
  s.distance = r.distance;
  s.valid = r.valid;
  return true;
}

inline bool to_sdk(const jb_qz::TerrestrialMagnetismData& r, const Payload&, qz::TerrestrialMagnetismData& s) {
  std::memcpy(s.field, r.field, sizeof s.field);
  s.heading = r.heading;
  s.timestamp = r.timestamp;
  return true;
}

inline bool to_sdk(const jb_qz::MicDataRef& r, const Payload& payload, qz::MicData& s) {
  const bool has = had_bytes(r.data);
  if (has ? payload.bytes.size() != r.size : !payload.bytes.empty()) return false;
  s.dataSize = r.size;
  s.data = has ? payload.buffer(payload.bytes, 0, payload.bytes.size()) : nullptr;
  s.timestamp = r.timestamp;
  s.hostTimestamp = r.timestamp_ticks;
  return true;
}

// ---- lists ----------------------------------------------------------------------------

inline bool to_sdk(const jb_qz::ByteListData& r, const Payload& payload, std::vector<unsigned char>& s) {
  if (payload.bytes.size() != (had_bytes(r.data) ? r.size : 0)) return false;
  s.assign(payload.bytes.begin(), payload.bytes.end());
  return true;
}

inline bool to_sdk(const jb_qz::IrisData& r, const Payload& payload, qz::QZ_IRIS_DATA& s) {
  const std::size_t left = had_bytes(r.left_iris) ? r.left_size : 0, right = had_bytes(r.right_iris) ? r.right_size : 0;
  if (payload.bytes.size() != left + right) return false;
  s.leftIris.assign(payload.bytes.begin(), payload.bytes.begin() + static_cast<std::ptrdiff_t>(left));
  s.rightIris.assign(payload.bytes.begin() + static_cast<std::ptrdiff_t>(left), payload.bytes.end());
  s.userId = r.user_id;
  return true;
}

inline void put_fields(qz::Object& o, const jb_qz::ObjectData& d) {
  o.classId = d.class_id;
  o.trackId = d.track_id;
  o.confidence = d.confidence;
  o.x = d.x;
  o.y = d.y;
  o.width = d.width;
  o.height = d.height;
}

inline void put_fields(qz::Det2dObject& o, const jb_qz::Det2dObjectData& d) {
  o.classId = d.class_id;
  o.confidence = d.confidence;
  o.x = d.x;
  o.y = d.y;
  o.width = d.width;
  o.height = d.height;
}

// The objects, then each one's keypoints, as the recording packs them. A
// label the record had to cut comes back cut.
template <typename Record, typename Data, typename Object>
bool objects_from(const Record& r, const Payload& payload, std::vector<Object>& s) {
  const std::size_t count = had_bytes(r.objects) ? r.object_count : 0;
  if (payload.bytes.size() < count * sizeof(Data)) return false;
  s.assign(count, Object{});
  std::size_t at = count * sizeof(Data);
  for (std::size_t i = 0; i < count; ++i) {
    Data d;
    std::memcpy(&d, payload.bytes.data() + i * sizeof(Data), sizeof d);
    Object& o = s[i];
    put_fields(o, d);
    o.label.assign(d.label, strnlen(d.label, sizeof d.label));
    const std::size_t keypoints = d.keypoint_count;
    if (keypoints > (payload.bytes.size() - at) / sizeof(jb_qz::KeypointData)) return false;
    o.keypoints.resize(keypoints);
    for (std::size_t k = 0; k < keypoints; ++k) {
      jb_qz::KeypointData p;
      std::memcpy(&p, payload.bytes.data() + at, sizeof p);
      at += sizeof p;
      o.keypoints[k] = qz::Keypoint{p.x, p.y, p.score};
    }
  }
  return at == payload.bytes.size();
}

inline bool to_sdk(const jb_qz::ObjectListData& r, const Payload& payload, std::vector<qz::Object>& s) {
  return objects_from<jb_qz::ObjectListData, jb_qz::ObjectData>(r, payload, s);
}

inline bool to_sdk(const jb_qz::Det2dObjectListData& r, const Payload& payload, std::vector<qz::Det2dObject>& s) {
  return objects_from<jb_qz::Det2dObjectListData, jb_qz::Det2dObjectData>(r, payload, s);
}

// ---- images -------------------------------------------------------------------------

template <typename Ref, typename Image>
bool image_from(const Ref& r, const Payload& payload, Image& s) {
  const bool has = had_bytes(r.data);
  if (has ? payload.bytes.size() != r.size : !payload.bytes.empty()) return false;
  s.width = r.width;
  s.height = r.height;
  s.dataSize = r.size;
  s.data = has ? payload.buffer(payload.bytes, 0, payload.bytes.size()) : nullptr;
  s.timestamp = r.timestamp;
  s.hostTimestamp = r.timestamp_ticks;
  return true;
}

inline bool to_sdk(const jb_qz::ColorImageDataRef& r, const Payload& payload, qz::ColorImage& s) {
  s.format = static_cast<qz::ColorFormat>(r.format);
  return image_from(r, payload, s);
}

inline bool to_sdk(const jb_qz::SgbmImageDataRef& r, const Payload& payload, qz::SgbmImage& s) {
  s.format = static_cast<qz::ColorFormat>(r.format);
  return image_from(r, payload, s);
}

inline bool to_sdk(const jb_qz::DepthImageDataRef& r, const Payload& payload, qz::DepthImage& s) {
  s.format = static_cast<qz::DepthFormat>(r.format);
  s.scale = r.scalar;
  return image_from(r, payload, s);
}

// Entries with bytes take width * height bytes of the payload each, in order.
template <typename Ref, typename Set>
bool set_from(const Ref& r, const Payload& payload, Set& s) {
  if (r.image_count < 0 || r.image_count > QZ_MAX_IMAGES) return false;
  s.images.assign(static_cast<std::size_t>(r.image_count), qz::GrayScaleImage{});
  std::size_t at = 0;
  for (int k = 0; k < r.image_count; ++k) {
    qz::GrayScaleImage& image = s.images[static_cast<std::size_t>(k)];
    image.width = r.images[k].width;
    image.height = r.images[k].height;
    if (!had_bytes(r.images[k].data)) continue;
    const uint64_t bytes = uint64_t{static_cast<uint32_t>(r.images[k].width)} * static_cast<uint32_t>(r.images[k].height);
    if (bytes > payload.bytes.size() - at) return false;
    image.data = payload.buffer(payload.bytes, at, static_cast<std::size_t>(bytes));
    at += static_cast<std::size_t>(bytes);
  }
  if (at != payload.bytes.size()) return false;
  s.timestamp = r.timestamp;
  s.hostTimestamp = r.timestamp_ticks;
  return true;
}

inline bool to_sdk(const jb_qz::FisheyeImagesDataRef& r, const Payload& payload, qz::FisheyeImages& s) {
  s.frameNumber = r.trailing_value;
  return set_from(r, payload, s);
}

inline bool to_sdk(const jb_qz::EyetrackingImageDataRef& r, const Payload& payload, qz::EyetrackingImage& s) {
  return set_from(r, payload, s);
}


}  // namespace detail
}  // namespace jb_qz

#endif  // QZ_SAMPLES_TO_SDK_H
