// SDK samples into the library's records: the one place a field of an SDK
// sample meets a field of a record of qzlib.h. The getters fill from the
// slot's cached sample, the pops from the queue (fill_record, fits), the
// IMU queue keeps its records packed as samples arrive (queued_record).
// The way back, a record into an SDK sample, is beside it in to_sdk.h.
//
// fill_record(Record*, const Sample&, const QZSampleInfo&): one sample, with
// its number and store time, into one record; what it returns is the
// getter's result: >= 0, or -3 for a sample the record cannot take. Fills
// allocate nothing; those that copy image bytes write the size line of a
// sample too large.
#ifndef QZ_SAMPLES_TO_RECORD_H
#define QZ_SAMPLES_TO_RECORD_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "qz_log.h"
#include "qz_queue.h"
#include "qz_sdk.h"
#include "qzlib.h"

// The format codes of qzlib.h are the SDK's, passed on unchanged.
static_assert(QZ_COLOR_FORMAT_RGB == qz::COLOR_FORMAT_RGB && QZ_COLOR_FORMAT_BGR == qz::COLOR_FORMAT_BGR &&
                  QZ_COLOR_FORMAT_YUYV == qz::COLOR_FORMAT_YUYV && QZ_COLOR_FORMAT_DEPTH16 == qz::COLOR_FORMAT_DEPTH16,
              "colour format codes");
static_assert(QZ_DEPTH_FORMAT_RAW == qz::DEPTH_FORMAT_RAW && QZ_DEPTH_FORMAT_DEPTH16 == qz::DEPTH_FORMAT_DEPTH16,
              "depth format codes");

namespace jb_qz {
namespace detail {

// ---- fixed records ----------------------------------------------------------------

// Caller buffers of a record: a pointer may be null only with no capacity.
template <typename Record>
bool buffers_valid(const Record&) {
  return true;
}
inline bool buffers_valid(const ByteListData& d) { return d.data || d.capacity == 0; }
inline bool buffers_valid(const IrisData& d) {
  return (d.left_iris || d.left_capacity == 0) && (d.right_iris || d.right_capacity == 0);
}
template <typename List>
bool object_buffers_valid(const List& d) {
  return (d.objects || d.object_capacity == 0) &&
         (d.keypoints || uint64_t{d.object_capacity} * d.keypoint_capacity == 0);
}
inline bool buffers_valid(const ObjectListData& d) { return object_buffers_valid(d); }
inline bool buffers_valid(const Det2dObjectListData& d) { return object_buffers_valid(d); }

// The records above, whose buffers a pop checks one by one.
template <typename Record>
inline constexpr bool kCallerBuffers = std::is_same_v<Record, ByteListData> || std::is_same_v<Record, IrisData> ||
                                std::is_same_v<Record, ObjectListData> || std::is_same_v<Record, Det2dObjectListData>;

// A pop's records: only those with caller buffers are looked at, so a pop
// into fixed records costs nothing per max_count.
template <typename Record>
bool records_valid(const Record* records, int count) {
  if constexpr (kCallerBuffers<Record>) {
    for (int k = 0; k < count; ++k)
      if (!buffers_valid(records[k])) return false;
  } else {
    (void)records;
    (void)count;
  }
  return true;
}


// The IMU record is the SDK's sample without the padding after its flags:
// where the layouts agree (checked here), two runs of bytes.
inline constexpr bool kImuInTwoRuns =
    offsetof(qz::Imu, gyroscope) == offsetof(ImuData, vector2) &&
    offsetof(qz::Imu, accelerometerValid) == offsetof(ImuData, flags) &&
    offsetof(qz::Imu, magnetometerValid) == offsetof(ImuData, flags) + 2 &&
    offsetof(qz::Imu, temperature) - offsetof(qz::Imu, magnetometer) == offsetof(ImuData, scalar) - offsetof(ImuData, vector3) &&
    offsetof(qz::Imu, timestamp) - offsetof(qz::Imu, magnetometer) == offsetof(ImuData, timestamp) - offsetof(ImuData, vector3) &&
    offsetof(qz::Imu, hostTimestamp) - offsetof(qz::Imu, magnetometer) ==
        offsetof(ImuData, timestamp_ticks) - offsetof(ImuData, vector3) &&
    sizeof(qz::Imu) - offsetof(qz::Imu, magnetometer) == sizeof(ImuData) - offsetof(ImuData, vector3);

inline void pack_imu(ImuData& record, const qz::Imu& imu) noexcept {
  // The record is packed: written through byte offsets, never through
  // misaligned double pointers.
  auto* out = reinterpret_cast<unsigned char*>(&record);
  if constexpr (kImuInTwoRuns) {
    const auto* in = reinterpret_cast<const unsigned char*>(&imu);
    std::memcpy(out, in, offsetof(ImuData, vector3));
    std::memcpy(out + offsetof(ImuData, vector3), in + offsetof(qz::Imu, magnetometer),
                sizeof(ImuData) - offsetof(ImuData, vector3));
  } else {
    const uint8_t flags[3] = {imu.accelerometerValid, imu.gyroscopeValid, imu.magnetometerValid};
    std::memcpy(out + offsetof(ImuData, vector1), imu.accelerometer, sizeof imu.accelerometer);
    std::memcpy(out + offsetof(ImuData, vector2), imu.gyroscope, sizeof imu.gyroscope);
    std::memcpy(out + offsetof(ImuData, flags), flags, sizeof flags);
    std::memcpy(out + offsetof(ImuData, vector3), imu.magnetometer, sizeof imu.magnetometer);
    std::memcpy(out + offsetof(ImuData, scalar), &imu.temperature, sizeof imu.temperature);
    std::memcpy(out + offsetof(ImuData, timestamp), &imu.timestamp, sizeof imu.timestamp);
    std::memcpy(out + offsetof(ImuData, timestamp_ticks), &imu.hostTimestamp, sizeof imu.hostTimestamp);
  }
}

// IMU queues keep records: a batch pop of a fast stream is then a copy.
template <>
struct queued_record<qz::Imu> {
  using type = ImuData;
  static void pack(ImuData& record, const qz::Imu& imu) noexcept { pack_imu(record, imu); }
};


// The pose fields every pose record takes (QZDevice::_pose_to_posedata).
inline void put_pose(PoseData& data, const qz::Pose& pose) {
  std::memcpy(data.position, pose.position, sizeof data.position);
  std::memcpy(data.quaternion, pose.quaternion, sizeof data.quaternion);
  data.timestamp = pose.timestamp;
  data.timestamp_ticks = pose.hostTimestamp;
  data.scalar = pose.confidence;
}

// The fills: one sample, with its number and store time, into one record,
// shared by the getters (from the cache, under the slot's lock) and the pops
// (from the queue). What they return is the getter's result: >= 0, or -3
// for a sample the record cannot take. They allocate nothing.

inline int fill_record(PoseData* data, const qz::Pose& pose, const QZSampleInfo&) {
  put_pose(*data, pose);
  return 0;
}

inline int fill_record(ImuData* data, const qz::Imu& imu, const QZSampleInfo&) {
  detail::pack_imu(*data, imu);  // the same bytes an IMU queue keeps
  return 0;
}

inline int fill_record(OrientationData* data, const qz::Orientation& orientation, const QZSampleInfo&) {
  const std::array<double, 4> q = orientation.quaternion();
  std::memcpy(data->quaternion, q.data(), sizeof data->quaternion);
  std::memcpy(data->rotation, orientation.rotation, sizeof data->rotation);
  data->timestamp = orientation.timestamp;
  data->timestamp_ticks = orientation.hostTimestamp;
  return 0;
}

inline int fill_record(EventData* data, const qz::Event& event, const QZSampleInfo&) {
  data->timestamp = event.timestamp;
  data->timestamp_ticks = event.hostTimestamp;
  static_assert(sizeof data->code == sizeof event.code, "event code is 8 bytes");
  std::memcpy(&data->code, &event.code, sizeof data->code);
  return 0;
}

inline int fill_record(ClampData* data, const qz::ClampData& clamp, const QZSampleInfo&) {
  data->value0 = clamp.value0;
  data->value1 = clamp.value1;
  return 0;
}

// ---- colour and depth images, microphone -------------------------------------------


// Bytes a cached image really offers: an image whose byte handle is empty has
// none, whatever its size field says.
template <typename Image>
uint32_t usable_size(const Image& image) {
  return image.data ? image.dataSize : 0;
}


inline constexpr uint64_t kGrayCapacity = QZ_GRAYSCALE_IMAGE_CAPACITY;

inline const char* size_text(const qz::ColorImage&) { return "Color image size "; }
inline const char* size_text(const qz::DepthImage&) { return "Depth image size "; }
inline const char* size_text(const qz::SgbmImage&) { return "Sgbm image size "; }
inline const char* size_text(const qz::MicData&) { return "Mic data size "; }

// The description of an image, in its copy and its reference record alike:
// colour and SGBM images share the colour records, a depth image adds its
// scale.
template <typename Record, typename Image>
void fill_description(Record* data, const Image& image) {
  data->format = static_cast<int32_t>(image.format);
  data->width = static_cast<int32_t>(image.width);
  data->height = static_cast<int32_t>(image.height);
  if constexpr (std::is_same_v<Image, qz::DepthImage>) data->scalar = image.scale;
}
// The microphone sample goes the colour image's way: a copy record of fixed
// capacity, or a reference to the SDK's bytes.
inline void fill_description(MicData* data, const qz::MicData& sample) {
  data->timestamp = sample.timestamp;
  data->timestamp_ticks = sample.hostTimestamp;
  data->size = sample.dataSize;  // on -3: the size needed
}
template <typename Record, typename Image>
void fill_reference_description(Record* data, const Image& image) {
  fill_description(data, image);
}
inline void fill_reference_description(MicDataRef*, const qz::MicData&) {}

// The reference getters answer the byte count as an int: a size the result
// cannot carry would read as an error code, so it is refused like an image
// too large for a copy record, and nothing is handed out.
inline constexpr uint32_t kReferenceLimit = static_cast<uint32_t>(std::numeric_limits<int>::max());

// Copy record: the description, then the bytes when they fit (-3 and the
// size line when not). Answers the bytes copied.
template <typename Record, typename Image>
int fill_copy(Record* data, const Image& image) {
  const uint32_t size = usable_size(image);
  fill_description(data, image);
  constexpr uint32_t capacity = sizeof data->data;
  if (size > capacity) {
    error_line(size_text(image), size, " exceeds buffer capacity ", capacity);
    return -3;
  }
  if (size > 0) std::memcpy(data->data, image.data.get(), size);
  data->size = size;
  data->timestamp = image.timestamp;
  data->timestamp_ticks = image.hostTimestamp;
  return static_cast<int>(size);
}

// Reference record: points at the image's own bytes, so the image passed in
// must be one the library keeps. Answers the byte count, or -3 (with the
// size line, nothing written) for a size above kReferenceLimit.
template <typename Record, typename Image>
int fill_reference(Record* data, const Image& image) {
  const uint32_t size = usable_size(image);
  if (size > kReferenceLimit) {
    error_line(size_text(image), size, " exceeds buffer capacity ", kReferenceLimit);
    return -3;
  }
  data->data = size > 0 ? image.data.get() : nullptr;
  data->size = size;
  fill_reference_description(data, image);
  data->timestamp = image.timestamp;
  data->timestamp_ticks = image.hostTimestamp;
  return static_cast<int>(size);
}

// The colour records take colour and SGBM images.
template <typename Image>
constexpr bool kColorRecordImage = std::is_same_v<Image, qz::ColorImage> || std::is_same_v<Image, qz::SgbmImage>;

template <typename Image, typename = std::enable_if_t<kColorRecordImage<Image>>>
int fill_record(ColorImageData* data, const Image& image, const QZSampleInfo&) {
  return fill_copy(data, image);
}
template <typename Image, typename = std::enable_if_t<kColorRecordImage<Image>>>
int fill_record(ColorImageDataRef* data, const Image& image, const QZSampleInfo&) {
  return fill_reference(data, image);
}
inline int fill_record(DepthImageData* data, const qz::DepthImage& image, const QZSampleInfo&) {
  return fill_copy(data, image);
}
inline int fill_record(DepthImageDataRef* data, const qz::DepthImage& image, const QZSampleInfo&) {
  return fill_reference(data, image);
}
inline int fill_record(MicData* data, const qz::MicData& sample, const QZSampleInfo&) { return fill_copy(data, sample); }
inline int fill_record(MicDataRef* data, const qz::MicData& sample, const QZSampleInfo&) {
  return fill_reference(data, sample);
}

// ---- fisheye and eye-tracking image sets -------------------------------------------

struct ImageSetTexts {
  const char* no_data;
  const char* kind;       // in the warning: "fisheye" / "eyetracking"
  const char* size_text;  // "Fisheye image size " / "Eyetracking image size "
};
inline constexpr ImageSetTexts kFisheyeTexts = {"Fisheye cameras not started or no data received yet.", "fisheye",
                                         "Fisheye image size "};
inline constexpr ImageSetTexts kEyetrackingTexts = {"Eye Tracking not started or no data received yet.", "eyetracking",
                                             "Eyetracking image size "};

// Images of the set the records can take, with the warning for more.
inline std::size_t usable_count(const std::vector<qz::GrayScaleImage>& images, const ImageSetTexts& texts) {
  if (images.size() > QZ_MAX_IMAGES) {
    error_line("Warning: SDK returned ", images.size(), " ", texts.kind, " images, only 4 supported.");
    return QZ_MAX_IMAGES;
  }
  return images.size();
}

inline const ImageSetTexts& texts_of(const qz::FisheyeImages&) { return kFisheyeTexts; }
inline const ImageSetTexts& texts_of(const qz::EyetrackingImage&) { return kEyetrackingTexts; }

template <typename Set, typename Record>
void fill_set_trailer(Record* data, const Set& set) {
  data->timestamp = set.timestamp;
  data->timestamp_ticks = set.hostTimestamp;
  if constexpr (std::is_same_v<Set, qz::FisheyeImages>) data->trailing_value = set.frameNumber;
}

// Bytes of one grey-scale image: the unsigned 64-bit product of the 32-bit
// values, which cannot overflow or turn negative, so hostile sizes are
// refused rather than misread.
inline uint64_t gray_bytes(const qz::GrayScaleImage& image) {
  return uint64_t{static_cast<uint32_t>(static_cast<int32_t>(image.width))} *
         static_cast<uint32_t>(static_cast<int32_t>(image.height));
}

// Copy record of a set: answers the total bytes copied, or -3 at the first
// image too large (earlier entries complete, its width and height written,
// time stamps untouched).
template <typename Record, typename Set>
int fill_set_copy(Record* data, const Set& set) {
  const ImageSetTexts& texts = texts_of(set);
  const std::size_t count = usable_count(set.images, texts);
  int total = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const qz::GrayScaleImage& image = set.images[k];
    GrayScaleImageData& entry = data->images[k];
    if (!image.data) {
      // An image without bytes shows as 0 x 0 and counts none.
      entry.width = entry.height = 0;
      continue;
    }
    entry.width = static_cast<int32_t>(image.width);
    entry.height = static_cast<int32_t>(image.height);
    const uint64_t bytes = gray_bytes(image);
    if (bytes > kGrayCapacity) {
      error_line(texts.size_text, bytes, " exceeds buffer capacity ", kGrayCapacity);
      return -3;
    }
    std::memcpy(entry.data, image.data.get(), static_cast<std::size_t>(bytes));
    total += static_cast<int>(bytes);
  }
  fill_set_trailer(data, set);
  return total;
}
inline int fill_record(FisheyeImagesData* data, const qz::FisheyeImages& set, const QZSampleInfo&) {
  return fill_set_copy(data, set);
}
inline int fill_record(EyetrackingImageData* data, const qz::EyetrackingImage& set, const QZSampleInfo&) {
  return fill_set_copy(data, set);
}

// Reference record of a set: points at the set's own bytes (an image without
// bytes as a null pointer), so the set passed in must be one the library
// keeps. Answers the images handed out.
template <typename Record, typename Set>
int fill_set_reference(Record* data, const Set& set) {
  const std::size_t count = usable_count(set.images, texts_of(set));
  data->image_count = static_cast<int32_t>(count);
  for (std::size_t k = 0; k < count; ++k) {
    const qz::GrayScaleImage& image = set.images[k];
    GrayScaleImageDataRef& entry = data->images[k];
    if (!image.data) {
      // As in the copy: 0 x 0 and no pointer.
      entry.width = entry.height = 0;
      entry.data = nullptr;
      continue;
    }
    entry.width = static_cast<int32_t>(image.width);
    entry.height = static_cast<int32_t>(image.height);
    entry.data = image.data.get();
  }
  fill_set_trailer(data, set);
  return static_cast<int>(count);
}
inline int fill_record(FisheyeImagesDataRef* data, const qz::FisheyeImages& set, const QZSampleInfo&) {
  return fill_set_reference(data, set);
}
inline int fill_record(EyetrackingImageDataRef* data, const qz::EyetrackingImage& set, const QZSampleInfo&) {
  return fill_set_reference(data, set);
}

// ---- the other streams ------------------------------------------------------------

// Counts in the records are 32-bit; a longer list saturates (and cannot fit).
inline uint32_t count32(std::size_t n) {
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(n);
}
inline constexpr std::size_t kIntMax = static_cast<std::size_t>(std::numeric_limits<int>::max());

// Fill functions: one cached sample, with its number and store time, into one
// record; what they return is the getter's result. They run under the slot's
// lock and allocate nothing.

inline int fill_record(GazeData* out, const qz::QZ_ET_EYE_DATA_EX& s, const QZSampleInfo&) {
  static_assert(sizeof out->reserved == sizeof s.reserved, "the eye record is copied whole");
  out->timestamp = s.timestamp;
  out->timestamp_ticks = s.hostTimestamp;
  std::memcpy(out->gaze_origin, s.gazeOrigin, sizeof out->gaze_origin);
  std::memcpy(out->gaze_direction, s.gazeDirection, sizeof out->gaze_direction);
  std::memcpy(out->pupil_diameter, s.pupilDiameter, sizeof out->pupil_diameter);
  std::memcpy(out->openness, s.openness, sizeof out->openness);
  std::memcpy(out->reserved, s.reserved, sizeof out->reserved);
  return 0;
}

inline int fill_record(GestureData* out, const qz::GestureData& s, const QZSampleInfo& info) {
  static_assert(sizeof out->values == sizeof s.values, "ten gesture values");
  std::memcpy(out->values, s.values, sizeof out->values);
  out->sequence = info.sequence;
  out->stored_at_ns = info.stored_at_ns;
  return 0;
}

inline int fill_record(GPSDistanceData* out, const qz::GPSDistanceData& s, const QZSampleInfo& info) {
  out->distance = s.distance;
  out->valid = s.valid;
  out->sequence = info.sequence;
  out->stored_at_ns = info.stored_at_ns;
  return 0;
}

inline int fill_record(TerrestrialMagnetismData* out, const qz::TerrestrialMagnetismData& s, const QZSampleInfo&) {
  std::memcpy(out->field, s.field, sizeof out->field);
  out->heading = s.heading;
  out->timestamp = s.timestamp;
  return 0;
}

inline void copy_bytes(uint8_t* to, const std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
}

// GPS and device status.
inline int fill_record(ByteListData* out, const std::vector<unsigned char>& s, const QZSampleInfo& info) {
  out->size = count32(s.size());
  out->sequence = info.sequence;
  out->stored_at_ns = info.stored_at_ns;
  if (s.size() > out->capacity || s.size() > kIntMax) return -3;
  copy_bytes(out->data, s);
  return static_cast<int>(s.size());
}

inline int fill_record(IrisData* out, const qz::QZ_IRIS_DATA& s, const QZSampleInfo& info) {
  out->left_size = count32(s.leftIris.size());
  out->right_size = count32(s.rightIris.size());
  out->user_id = s.userId;
  out->sequence = info.sequence;
  out->stored_at_ns = info.stored_at_ns;
  const std::size_t total = s.leftIris.size() + s.rightIris.size();
  if (s.leftIris.size() > out->left_capacity || s.rightIris.size() > out->right_capacity || total > kIntMax)
    return -3;
  copy_bytes(out->left_iris, s.leftIris);
  copy_bytes(out->right_iris, s.rightIris);
  return static_cast<int>(total);
}

// Both detectors' objects: the same fields, but only qz::Object has a track id.
template <typename Entry, typename Object>
void put_fields(Entry& out, const Object& o) {
  out.class_id = o.classId;
  if constexpr (std::is_same_v<Object, qz::Object>) out.track_id = o.trackId;
  out.confidence = o.confidence;
  out.x = o.x;
  out.y = o.y;
  out.width = o.width;
  out.height = o.height;
}

// The label NUL-terminated and cut to fit; the bytes after it zeroed, so a
// record never shows a longer label's leftovers.
inline void put_label(char (&label)[QZ_OBJECT_LABEL_SIZE], uint32_t& length, const std::string& text) {
  std::memset(label, 0, sizeof label);
  std::memcpy(label, text.data(), std::min(text.size(), sizeof label - 1));
  length = count32(text.size());
}

// Both detectors. What fits is written as on success, the counts are the
// sample's, so the caller learns what a whole copy needs.
template <typename Record, typename List>
int fill_objects(Record* out, const List& objects, const QZSampleInfo& info) {
  std::size_t most = 0;
  for (const auto& object : objects) most = std::max(most, object.keypoints.size());
  const std::size_t fitting = std::min<std::size_t>(objects.size(), out->object_capacity);
  const std::size_t stride = out->keypoint_capacity;
  for (std::size_t i = 0; i < fitting; ++i) {
    const auto& object = objects[i];
    auto& entry = out->objects[i];
    put_fields(entry, object);
    entry.keypoint_count = count32(object.keypoints.size());
    put_label(entry.label, entry.label_length, object.label);
    const std::size_t n = std::min(object.keypoints.size(), stride);
    for (std::size_t k = 0; k < n; ++k) {
      KeypointData& to = out->keypoints[i * stride + k];
      to.x = object.keypoints[k].x;
      to.y = object.keypoints[k].y;
      to.score = object.keypoints[k].score;
    }
  }
  out->object_count = count32(objects.size());
  out->max_keypoint_count = count32(most);
  out->sequence = info.sequence;
  out->stored_at_ns = info.stored_at_ns;
  if (objects.size() > out->object_capacity || most > stride || objects.size() > kIntMax) return -3;
  return static_cast<int>(objects.size());
}

inline int fill_record(ObjectListData* out, const std::vector<qz::Object>& s, const QZSampleInfo& info) {
  return fill_objects(out, s, info);
}

inline int fill_record(Det2dObjectListData* out, const std::vector<qz::Det2dObject>& s, const QZSampleInfo& info) {
  return fill_objects(out, s, info);
}

// ---- what a queued sample needs of a record -----------------------------------------

// Whether records[k] can take a queued sample, asked before the pop takes it.
// Records that hold nothing of variable size take every sample.
template <typename Record, typename Data>
Fit fits(const Record&, const Data&) {
  return Fit::yes;
}
// Fixed records: a sample too large is handed out alone, and consumed.
template <typename Record, typename Image>
Fit fits_copy(const Record& record, const Image& image) {
  return usable_size(image) <= sizeof record.data ? Fit::yes : Fit::consume;
}
template <typename Image>
Fit fits(const ColorImageData& record, const Image& image) {
  return fits_copy(record, image);
}
inline Fit fits(const DepthImageData& record, const qz::DepthImage& image) { return fits_copy(record, image); }
inline Fit fits(const MicData& record, const qz::MicData& sample) { return fits_copy(record, sample); }
template <typename Image>
Fit fits_reference(const Image& image) {
  return usable_size(image) <= kReferenceLimit ? Fit::yes : Fit::consume;
}
template <typename Image>
Fit fits(const ColorImageDataRef&, const Image& image) {
  return fits_reference(image);
}
inline Fit fits(const DepthImageDataRef&, const qz::DepthImage& image) { return fits_reference(image); }
inline Fit fits(const MicDataRef&, const qz::MicData& sample) { return fits_reference(sample); }
template <typename Set>
Fit fits_set(const Set& set) {
  const std::size_t count = std::min<std::size_t>(set.images.size(), QZ_MAX_IMAGES);
  for (std::size_t k = 0; k < count; ++k)
    if (set.images[k].data && gray_bytes(set.images[k]) > kGrayCapacity) return Fit::consume;
  return Fit::yes;
}
inline Fit fits(const FisheyeImagesData&, const qz::FisheyeImages& set) { return fits_set(set); }
inline Fit fits(const EyetrackingImageData&, const qz::EyetrackingImage& set) { return fits_set(set); }
// Caller buffers: a sample too large stays queued for a retry with larger ones.
inline Fit fits(const ByteListData& record, const std::vector<unsigned char>& bytes) {
  return bytes.size() <= record.capacity && bytes.size() <= kIntMax ? Fit::yes : Fit::keep;
}
inline Fit fits(const IrisData& record, const qz::QZ_IRIS_DATA& iris) {
  const bool fit = iris.leftIris.size() <= record.left_capacity && iris.rightIris.size() <= record.right_capacity &&
                   iris.leftIris.size() + iris.rightIris.size() <= kIntMax;
  return fit ? Fit::yes : Fit::keep;
}
template <typename Record, typename List>
Fit fits_objects(const Record& record, const List& objects) {
  if (objects.size() > record.object_capacity || objects.size() > kIntMax) return Fit::keep;
  for (const auto& object : objects)
    if (object.keypoints.size() > record.keypoint_capacity) return Fit::keep;
  return Fit::yes;
}
inline Fit fits(const ObjectListData& record, const std::vector<qz::Object>& objects) { return fits_objects(record, objects); }
inline Fit fits(const Det2dObjectListData& record, const std::vector<qz::Det2dObject>& objects) {
  return fits_objects(record, objects);
}
}  // namespace detail
}  // namespace jb_qz

#endif  // QZ_SAMPLES_TO_RECORD_H
