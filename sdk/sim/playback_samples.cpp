// The one place that turns a recorded C record back into the SDK sample its
// stream delivers, such that the library's reader hands out that same record
// again. One to_sdk() per record type; the recording table picks it per
// stream, so a new readable stream needs one to_sdk() here and nothing else.
#include <cstring>
#include <type_traits>
#include <vector>

#include "playback.h"
#include "qzlib.h"
#include "qzrec.h"
#include "qzrec_records.h"
#include "qzrec_streams.h"

namespace qzsim {
namespace detail {

namespace {

using Bytes = std::vector<uint8_t>;

// A counted SDK buffer holding `size` bytes of the payload from `at`.
qz::DataHandle buffer_of(const Bytes& payload, std::size_t at, std::size_t size) {
  auto made = new_buffer(size);
  if (size) std::memcpy(made.second, payload.data() + at, size);
  return std::move(made.first);
}

bool had_bytes(const void* stored_pointer) { return reinterpret_cast<uintptr_t>(stored_pointer) != 0; }

// Fields of a packed record, read without a misaligned access.
template <typename Field, typename Record>
void take(const Record& record, std::size_t offset, Field& field) {
  std::memcpy(&field, reinterpret_cast<const unsigned char*>(&record) + offset, sizeof field);
}

// ---- poses and motion ---------------------------------------------------------------

// The getter hands out position, quaternion, stamps and confidence; the
// rotation is made to match the quaternion so the sample is a whole pose.
bool to_sdk(const jb_qz::PoseData& r, const Bytes&, qz::Pose& p) {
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

bool to_sdk(const jb_qz::ImuData& r, const Bytes&, qz::Imu& s) {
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
bool to_sdk(const jb_qz::OrientationData& r, const Bytes&, qz::Orientation& s) {
  std::memcpy(s.rotation, r.rotation, sizeof s.rotation);
  s.timestamp = r.timestamp;
  s.hostTimestamp = r.timestamp_ticks;
  return true;
}

bool to_sdk(const jb_qz::EventData& r, const Bytes&, qz::Event& s) {
  s.timestamp = r.timestamp;
  s.hostTimestamp = r.timestamp_ticks;
  s.code = r.code;
  return true;
}

bool to_sdk(const jb_qz::ClampData& r, const Bytes&, qz::ClampData& s) {
  s.value0 = r.value0;
  s.value1 = r.value1;
  return true;
}

// The eye record is copied whole by the getter.
bool to_sdk(const jb_qz::GazeData& r, const Bytes&, qz::QZ_ET_EYE_DATA_EX& s) {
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
bool to_sdk(const jb_qz::GestureData& r, const Bytes&, qz::GestureData& s) {
  std::memcpy(s.values, r.values, sizeof s.values);
  return true;
}

bool to_sdk(const jb_qz::GPSDistanceData& r, const Bytes&, qz::GPSDistanceData& s) {
  s.distance = r.distance;
  s.valid = r.valid;
  return true;
}

bool to_sdk(const jb_qz::TerrestrialMagnetismData& r, const Bytes&, qz::TerrestrialMagnetismData& s) {
  std::memcpy(s.field, r.field, sizeof s.field);
  s.heading = r.heading;
  s.timestamp = r.timestamp;
  return true;
}

bool to_sdk(const jb_qz::MicDataRef& r, const Bytes& payload, qz::MicData& s) {
  const bool has = had_bytes(r.data);
  if (has ? payload.size() != r.size : !payload.empty()) return false;
  s.dataSize = r.size;
  s.data = has ? buffer_of(payload, 0, payload.size()) : nullptr;
  s.timestamp = r.timestamp;
  s.hostTimestamp = r.timestamp_ticks;
  return true;
}

// ---- lists ----------------------------------------------------------------------------

bool to_sdk(const jb_qz::ByteListData& r, const Bytes& payload, std::vector<unsigned char>& s) {
  if (payload.size() != (had_bytes(r.data) ? r.size : 0)) return false;
  s.assign(payload.begin(), payload.end());
  return true;
}

bool to_sdk(const jb_qz::IrisData& r, const Bytes& payload, qz::QZ_IRIS_DATA& s) {
  const std::size_t left = had_bytes(r.left_iris) ? r.left_size : 0, right = had_bytes(r.right_iris) ? r.right_size : 0;
  if (payload.size() != left + right) return false;
  s.leftIris.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(left));
  s.rightIris.assign(payload.begin() + static_cast<std::ptrdiff_t>(left), payload.end());
  s.userId = r.user_id;
  return true;
}

void put_fields(qz::Object& o, const jb_qz::ObjectData& d) {
  o.classId = d.class_id;
  o.trackId = d.track_id;
  o.confidence = d.confidence;
  o.x = d.x;
  o.y = d.y;
  o.width = d.width;
  o.height = d.height;
}

void put_fields(qz::Det2dObject& o, const jb_qz::Det2dObjectData& d) {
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
bool objects_from(const Record& r, const Bytes& payload, std::vector<Object>& s) {
  const std::size_t count = had_bytes(r.objects) ? r.object_count : 0;
  if (payload.size() < count * sizeof(Data)) return false;
  s.assign(count, Object{});
  std::size_t at = count * sizeof(Data);
  for (std::size_t i = 0; i < count; ++i) {
    Data d;
    std::memcpy(&d, payload.data() + i * sizeof(Data), sizeof d);
    Object& o = s[i];
    put_fields(o, d);
    o.label.assign(d.label, strnlen(d.label, sizeof d.label));
    const std::size_t keypoints = d.keypoint_count;
    if (keypoints > (payload.size() - at) / sizeof(jb_qz::KeypointData)) return false;
    o.keypoints.resize(keypoints);
    for (std::size_t k = 0; k < keypoints; ++k) {
      jb_qz::KeypointData p;
      std::memcpy(&p, payload.data() + at, sizeof p);
      at += sizeof p;
      o.keypoints[k] = qz::Keypoint{p.x, p.y, p.score};
    }
  }
  return at == payload.size();
}

bool to_sdk(const jb_qz::ObjectListData& r, const Bytes& payload, std::vector<qz::Object>& s) {
  return objects_from<jb_qz::ObjectListData, jb_qz::ObjectData>(r, payload, s);
}

bool to_sdk(const jb_qz::Det2dObjectListData& r, const Bytes& payload, std::vector<qz::Det2dObject>& s) {
  return objects_from<jb_qz::Det2dObjectListData, jb_qz::Det2dObjectData>(r, payload, s);
}

// ---- images -------------------------------------------------------------------------

template <typename Ref, typename Image>
bool image_from(const Ref& r, const Bytes& payload, Image& s) {
  const bool has = had_bytes(r.data);
  if (has ? payload.size() != r.size : !payload.empty()) return false;
  s.width = r.width;
  s.height = r.height;
  s.dataSize = r.size;
  s.data = has ? buffer_of(payload, 0, payload.size()) : nullptr;
  s.timestamp = r.timestamp;
  s.hostTimestamp = r.timestamp_ticks;
  return true;
}

bool to_sdk(const jb_qz::ColorImageDataRef& r, const Bytes& payload, qz::ColorImage& s) {
  s.format = static_cast<qz::ColorFormat>(r.format);
  return image_from(r, payload, s);
}

bool to_sdk(const jb_qz::SgbmImageDataRef& r, const Bytes& payload, qz::SgbmImage& s) {
  s.format = static_cast<qz::ColorFormat>(r.format);
  return image_from(r, payload, s);
}

bool to_sdk(const jb_qz::DepthImageDataRef& r, const Bytes& payload, qz::DepthImage& s) {
  s.format = static_cast<qz::DepthFormat>(r.format);
  s.scale = r.scalar;
  return image_from(r, payload, s);
}

// Entries with bytes take width * height bytes of the payload each, in order.
template <typename Ref, typename Set>
bool set_from(const Ref& r, const Bytes& payload, Set& s) {
  if (r.image_count < 0 || r.image_count > QZ_MAX_IMAGES) return false;
  s.images.assign(static_cast<std::size_t>(r.image_count), qz::GrayScaleImage{});
  std::size_t at = 0;
  for (int k = 0; k < r.image_count; ++k) {
    qz::GrayScaleImage& image = s.images[static_cast<std::size_t>(k)];
    image.width = r.images[k].width;
    image.height = r.images[k].height;
    if (!had_bytes(r.images[k].data)) continue;
    const uint64_t bytes = uint64_t{static_cast<uint32_t>(r.images[k].width)} * static_cast<uint32_t>(r.images[k].height);
    if (bytes > payload.size() - at) return false;
    image.data = buffer_of(payload, at, static_cast<std::size_t>(bytes));
    at += static_cast<std::size_t>(bytes);
  }
  if (at != payload.size()) return false;
  s.timestamp = r.timestamp;
  s.hostTimestamp = r.timestamp_ticks;
  return true;
}

bool to_sdk(const jb_qz::FisheyeImagesDataRef& r, const Bytes& payload, qz::FisheyeImages& s) {
  s.frameNumber = r.trailing_value;
  return set_from(r, payload, s);
}

bool to_sdk(const jb_qz::EyetrackingImageDataRef& r, const Bytes& payload, qz::EyetrackingImage& s) {
  return set_from(r, payload, s);
}

// ---- the table ------------------------------------------------------------------------

template <typename Record, typename T, typename = void>
struct convertible : std::false_type {};
template <typename Record, typename T>
struct convertible<Record, T,
                   std::void_t<decltype(to_sdk(std::declval<const Record&>(), std::declval<const Bytes&>(),
                                               std::declval<T&>()))>> : std::true_type {};

template <typename Record, typename T>
bool decode_as(const qzrec::Sample& stored, T& sample) {
  if constexpr (convertible<Record, T>::value) {
    if (stored.record.size() != sizeof(Record)) return false;
    Record record;
    std::memcpy(static_cast<void*>(&record), stored.record.data(), sizeof record);
    return to_sdk(record, stored.payload, sample);
  } else {
    (void)stored;
    (void)sample;
    return false;
  }
}

constexpr int kRows = 0
#define QZSIM_COUNT_ROW(...) +1
    QZREC_READER_TABLE(QZSIM_COUNT_ROW)
#undef QZSIM_COUNT_ROW
    ;

template <typename T>
bool playable_as(int row) {
  static const bool table[] = {
#define QZSIM_PLAYABLE(getter, stem, Record, kind) convertible<jb_qz::Record, T>::value,
      QZREC_READER_TABLE(QZSIM_PLAYABLE)
#undef QZSIM_PLAYABLE
  };
  return row >= 0 && row < kRows && table[row];
}

}  // namespace

bool playable(int row, Kind kind) {
  if (row < 0 || row >= kRows || qzrec::reader_rows()[static_cast<std::size_t>(row)].stem != std::string(kind_name(kind)))
    return false;
  switch (kind) {
#define QZSIM_PLAYABLE_KIND(stem, ENUM, name, start) \
  case Kind::ENUM:                                                                    \
    return playable_as<QZ_STREAM_SAMPLE_TYPE(stem)>(row);
    QZ_STREAM_TABLE(QZSIM_PLAYABLE_KIND)
#undef QZSIM_PLAYABLE_KIND
  }
  return false;
}

template <typename T>
bool decode(int row, const qzrec::Sample& stored, T& sample) {
  using Decoder = bool (*)(const qzrec::Sample&, T&);
  static const Decoder table[] = {
#define QZSIM_DECODER(getter, stem, Record, kind) &decode_as<jb_qz::Record, T>,
      QZREC_READER_TABLE(QZSIM_DECODER)
#undef QZSIM_DECODER
  };
  return row >= 0 && row < kRows && table[row](stored, sample);
}

template bool decode(int, const qzrec::Sample&, qz::Pose&);
template bool decode(int, const qzrec::Sample&, qz::Imu&);
template bool decode(int, const qzrec::Sample&, qz::Event&);
template bool decode(int, const qzrec::Sample&, qz::Orientation&);
template bool decode(int, const qzrec::Sample&, qz::FisheyeImages&);
template bool decode(int, const qzrec::Sample&, qz::ColorImage&);
template bool decode(int, const qzrec::Sample&, qz::DepthImage&);
template bool decode(int, const qzrec::Sample&, qz::SgbmImage&);
template bool decode(int, const qzrec::Sample&, qz::EyetrackingImage&);
template bool decode(int, const qzrec::Sample&, qz::QZ_ET_EYE_DATA_EX&);
template bool decode(int, const qzrec::Sample&, qz::QZ_IRIS_DATA&);
template bool decode(int, const qzrec::Sample&, qz::GestureData&);
template bool decode(int, const qzrec::Sample&, std::vector<unsigned char>&);
template bool decode(int, const qzrec::Sample&, qz::GPSDistanceData&);
template bool decode(int, const qzrec::Sample&, qz::TerrestrialMagnetismData&);
template bool decode(int, const qzrec::Sample&, qz::MicData&);
template bool decode(int, const qzrec::Sample&, std::vector<qz::Object>&);
template bool decode(int, const qzrec::Sample&, std::vector<qz::Det2dObject>&);
template bool decode(int, const qzrec::Sample&, qz::ClampData&);

}  // namespace detail
}  // namespace qzsim
