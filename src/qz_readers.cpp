// The getters of cached samples, the pops of the sample queues, statistics
// and waiting: every way a caller reads a stream. What a record holds of a
// sample is filled in samples/to_record.h.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <type_traits>

#include "qz_device.h"
#include "qz_stream.h"
#include "samples/to_record.h"

namespace jb_qz {

using detail::error_line;

namespace {

using detail::fill_record;
using detail::fits;
using detail::texts_of;
using detail::usable_size;
using detail::kFisheyeTexts;
using detail::kEyetrackingTexts;

constexpr const char* kNoData = " not started or no data received yet.";

template <typename Slot>
int no_data(Slot& slot, const char* message) {
  if (message)
    error_line(message);
  else
    error_line(slot.name_, kNoData);
  return -1;
}

// Hands a cached sample to `fill`, which takes the sample, or the sample and
// its QZSampleInfo; what it returns (if anything) is the result, 0 otherwise.
template <typename Data, typename Fill>
int fill_from(const Data& sample, const QZSampleInfo& info, Fill& fill) {
  if constexpr (std::is_invocable_v<Fill, const Data&, const QZSampleInfo&>) {
    if constexpr (std::is_void_v<std::invoke_result_t<Fill, const Data&, const QZSampleInfo&>>)
      fill(sample, info);
    else
      return fill(sample, info);
  } else {
    fill(sample);
  }
  return 0;
}

// Reads the cached sample of `slot` into a record: small samples through the
// slot's seqlock (no lock, the SDK thread never waits), others under the
// slot's lock. `message` is the full no-data line, or null for
// "<name> not started ...". `fill` as for fill_from.
template <typename Slot, typename Fill>
int read_cached(Slot& slot, const char* message, Fill fill) {
  using Data = std::remove_reference_t<decltype(slot.data_)>;
  static_assert(!Slot::kLockFreeRead, "slots read without their lock hand out their published record");
  detail::ReadingLock<Slot> lock(slot);
  if (!slot.has_data_) return no_data(slot, message);
  const QZSampleInfo info{slot.sequence_, slot.stored_at_ns_};
  return fill_from(static_cast<const Data&>(slot.data_), info, fill);
}

// The rest of read_fixed after its first try: out of line, so that the
// getter itself saves no registers and sets up no loop.
template <typename Slot, typename Record>
__attribute__((noinline)) int read_fixed_rest(Slot& slot, const char* message, Record* data, bool begun) {
  if (slot.finish_read_published(*data, begun)) return 0;
  return no_data(slot, message);
}

// A getter of a fixed record, with the stream's own no-data line (null:
// "<name> not started ..."). A slot read without its lock copies the record
// its store published straight into the caller's.
template <typename Slot, typename Record>
int read_fixed(Slot& slot, const char* message, Record* data) {
  if constexpr (Slot::kLockFreeRead) {
    static_assert(std::is_same_v<Record, typename Slot::Record>, "the getter hands out the published record");
    bool begun;
    if (__builtin_expect(slot.try_read_published(*data, begun), 1)) return 0;
    return read_fixed_rest(slot, message, data, begun);
  } else {
    return read_cached(slot, message,
                       [data](const auto& sample, const QZSampleInfo& info) { return fill_record(data, sample, info); });
  }
}

}  // namespace

// ---- pose and motion samples -------------------------------------------------------

void QZDevice::_pose_to_posedata(const qz::Pose& pose, PoseData& data) { detail::put_pose(data, pose); }

int QZDevice::get_slam_data(PoseData* data) {
  return read_fixed(slam_, "SLAM not started or no data received yet.", data);
}

int QZDevice::get_external_stream_data(PoseData* data) {
  return read_fixed(external_stream_, "External Stream not started or no data received yet.", data);
}

int QZDevice::get_spheretrack_stream_data(PoseData* data) {
  return read_fixed(spheretrack_stream_, "SphereTrack Stream not started or no data received yet.", data);
}

int QZDevice::get_imu_sensor_data(ImuData* data) { return read_fixed(imu_sensor_, nullptr, data); }

int QZDevice::get_orientation_stream_data(OrientationData* data) {
  return read_fixed(orientation_stream_, "Orientation Stream not started or no data received yet.", data);
}

int QZDevice::get_event_stream_data(EventData* data) { return read_fixed(event_stream_, nullptr, data); }

int QZDevice::get_clamp_stream_data(ClampData* data) { return read_fixed(clamp_stream_, nullptr, data); }

namespace {

template <typename Query>
int query_slam_pose(QZStream<qz::Slam, qz::Pose>& slot, PoseData* data, Query query) {
  // The handle is set once by the first start, under state_mutex_; take a
  // copy there so the query cannot race that start.
  std::shared_ptr<qz::Slam> slam;
  {
    std::lock_guard<std::mutex> lock(slot.state_mutex_);
    slam = slot.stream_;
  }
  detail::LockerMark mark(slot.lockers_);  // the pose store spins while the query holds the lock
  std::lock_guard<std::mutex> lock(slot.mutex_);
  if (!slam) {
    error_line("SLAM not initialized.");
    return -1;
  }
  qz::Pose pose;
  const bool ok = query(*slam, pose);
  QZDevice::_pose_to_posedata(pose, *data);
  return ok ? 0 : -1;
}

}  // namespace

int QZDevice::get_slam_pose(PoseData* data, double time) {
  return query_slam_pose(slam_, data, [time](qz::Slam& slam, qz::Pose& pose) { return slam.getPose(pose, time); });
}

int QZDevice::get_slam_pose_at(PoseData* data, double timestamp) {
  return query_slam_pose(slam_, data,
                         [timestamp](qz::Slam& slam, qz::Pose& pose) { return slam.getPoseAt(pose, timestamp); });
}

// ---- colour and depth images, microphone ----------------------------------------------

namespace {
// Under the slot's lock: -1 (with the no-data line) when no image is cached,
// 0 when the cached image holds no bytes, otherwise what `take` answers for
// the image and its byte count.
template <typename Slot, typename Take>
int with_cached_image(Slot& slot, Take take) {
  detail::ReadingLock<Slot> lock(slot);
  if (!slot.has_data_) {
    error_line(slot.name_, kNoData);
    return -1;
  }
  const uint32_t size = usable_size(slot.data_);
  if (size == 0) return 0;
  return take(slot.data_, size);
}

// Copy getter: the image (sharing its bytes) is taken under the lock, the
// copy made without it, so the SDK thread never waits for a copy.
template <typename Slot, typename Record>
int copy_image(Slot& slot, Record* data) {
  std::remove_reference_t<decltype(slot.data_)> image;
  const int found = with_cached_image(slot, [&](const auto& cached, uint32_t) {
    image = cached;
    return 1;
  });
  if (found <= 0) return found;
  return fill_record(data, image, QZSampleInfo{});
}

// Hands the reference holder its new share outside the slot's lock: the
// exchange, and the release of what the holder kept before (possibly the
// SDK's last share of an old buffer), never delay the SDK thread's store.
// The exchange is atomic because concurrent reference getters of one camera
// share the holder.
void hand_over(qz::DataHandle& holder, qz::DataHandle share) {
  share = std::atomic_exchange(&holder, std::move(share));
  // `share` now holds the previous bytes, released here.
}

template <typename Slot, typename Record>
int reference_image(Slot& slot, qz::DataHandle& holder, Record* data) {
  qz::DataHandle share;
  const int result = with_cached_image(slot, [&](const auto& image, uint32_t) {
    const int filled = fill_record(data, image, QZSampleInfo{});
    if (filled > 0) share = image.data;
    return filled;
  });
  if (share) hand_over(holder, std::move(share));  // releases the bytes of the previous reference
  return result;
}

}  // namespace

int QZDevice::get_color_camera_data(ColorImageData* data) { return copy_image(color_camera_, data); }

int QZDevice::get_tof_camera_data(DepthImageData* data) { return copy_image(tof_camera_, data); }

int QZDevice::get_color_camera_data_ref(ColorImageDataRef* data) {
  return reference_image(color_camera_, color_camera_ref_data_, data);
}

int QZDevice::get_tof_camera_data_ref(DepthImageDataRef* data) {
  return reference_image(tof_camera_, tof_camera_ref_data_, data);
}

int QZDevice::get_color_image_metadata(int* width, int* height) {
  return read_cached(color_camera_, "Color camera not started or no data received yet.",
                     [width, height](const qz::ColorImage& image) {
                       *width = static_cast<int32_t>(image.width);
                       *height = static_cast<int32_t>(image.height);
                     });
}

// ---- fisheye and eye-tracking image sets -------------------------------------------

namespace {

// The lock is held for the whole copy: image sets are small (<= 1.2 MB).
template <typename Slot, typename Record>
int copy_image_set(Slot& slot, Record* data) {
  detail::ReadingLock<Slot> lock(slot);
  if (!slot.has_data_) {
    error_line(texts_of(slot.data_).no_data);
    return -1;
  }
  return fill_record(data, slot.data_, QZSampleInfo{});
}

template <typename Slot, typename Record>
int reference_image_set(Slot& slot, std::array<qz::DataHandle, QZ_MAX_IMAGES>& holders, Record* data) {
  // Holder k keeps what entry k hands out; an image without bytes leaves it
  // with the bytes an earlier call handed out. The shares are taken under the
  // lock and handed to the holders after it.
  std::array<qz::DataHandle, QZ_MAX_IMAGES> shares;
  int result;
  {
    detail::ReadingLock<Slot> lock(slot);
    if (!slot.has_data_) {
      error_line(texts_of(slot.data_).no_data);
      return -1;
    }
    const auto& images = slot.data_.images;
    const std::size_t count = std::min<std::size_t>(images.size(), QZ_MAX_IMAGES);
    for (std::size_t k = 0; k < count; ++k) shares[k] = images[k].data;
    result = fill_record(data, slot.data_, QZSampleInfo{});
  }
  for (std::size_t k = 0; k < QZ_MAX_IMAGES; ++k)
    if (shares[k]) hand_over(holders[k], std::move(shares[k]));  // releases what entry k handed out before
  return result;
}

}  // namespace

int QZDevice::get_fisheye_cameras_data(FisheyeImagesData* data) { return copy_image_set(fisheye_cameras_, data); }

int QZDevice::get_eyetracking_camera_data(EyetrackingImageData* data) {
  return copy_image_set(eyetracking_camera_, data);
}

int QZDevice::get_fisheye_cameras_data_ref(FisheyeImagesDataRef* data) {
  return reference_image_set(fisheye_cameras_, fisheye_cameras_ref_data_, data);
}

int QZDevice::get_eyetracking_camera_data_ref(EyetrackingImageDataRef* data) {
  return reference_image_set(eyetracking_camera_, eyetracking_camera_ref_data_, data);
}

int QZDevice::get_fisheye_metadata(int* widths, int* heights) {
  for (int k = 0; k < QZ_MAX_IMAGES; ++k) widths[k] = heights[k] = 0;
  return read_cached(fisheye_cameras_, kFisheyeTexts.no_data, [widths, heights](const qz::FisheyeImages& set) {
    const std::size_t count = std::min<std::size_t>(set.images.size(), QZ_MAX_IMAGES);
    for (std::size_t k = 0; k < count; ++k) {
      widths[k] = static_cast<int32_t>(set.images[k].width);
      heights[k] = static_cast<int32_t>(set.images[k].height);
    }
  });
}

// ---- the other streams -----------------------------------------------------------------

namespace {

// A getter whose record is filled under the slot's lock.
template <typename Slot, typename Record>
int read_record(Slot& slot, Record* data) {
  if (!detail::buffers_valid(*data)) return -2;
  if constexpr (Slot::kLockFreeRead)
    return read_fixed(slot, nullptr, data);
  else
    return read_cached(slot, nullptr, [data](const auto& sample, const QZSampleInfo& info) {
      return fill_record(data, sample, info);
    });
}

}  // namespace

int QZDevice::get_sgbm_camera_data(SgbmImageData* data) { return copy_image(sgbm_camera_, data); }

int QZDevice::get_sgbm_camera_data_ref(SgbmImageDataRef* data) {
  return reference_image(sgbm_camera_, sgbm_camera_ref_data_, data);
}

int QZDevice::get_mic_stream_data(MicData* data) { return copy_image(mic_stream_, data); }

int QZDevice::get_mic_stream_data_ref(MicDataRef* data) {
  return reference_image(mic_stream_, mic_stream_ref_data_, data);
}

int QZDevice::get_gaze_stream_data(GazeData* data) { return read_record(gaze_stream_, data); }
int QZDevice::get_iris_stream_data(IrisData* data) { return read_record(iris_stream_, data); }
int QZDevice::get_gesture_stream_data(GestureData* data) { return read_record(gesture_stream_, data); }
int QZDevice::get_gps_stream_data(ByteListData* data) { return read_record(gps_stream_, data); }
int QZDevice::get_gps_distance_stream_data(GPSDistanceData* data) { return read_record(gps_distance_stream_, data); }
int QZDevice::get_terrestrial_magnetism_stream_data(TerrestrialMagnetismData* data) {
  return read_record(terrestrial_magnetism_stream_, data);
}
int QZDevice::get_object_detector_data(ObjectListData* data) { return read_record(object_detector_, data); }
int QZDevice::get_object_detector_RKNN3588_data(Det2dObjectListData* data) {
  return read_record(object_detector_RKNN3588_, data);
}
int QZDevice::get_device_status_stream_data(ByteListData* data) { return read_record(device_status_stream_, data); }

// ---- statistics and waiting ------------------------------------------------------------

namespace {

// Runs `op` on the slot numbered `stream` (slot order); -4 when out of range.
template <typename Op>
int on_slot(QZDevice& device, int stream, Op op) {
  switch (stream) {
#define QZ_SLOT_CASE(stem, ENUM, name, start) \
  case QZ_STREAM_##ENUM:                                                      \
    return op(device.stem##_);
    QZ_STREAM_TABLE(QZ_SLOT_CASE)
#undef QZ_SLOT_CASE
    default:
      return -4;
  }
}

}  // namespace

int QZDevice::get_stream_stats(int stream, QZStreamStats* stats) {
  return on_slot(*this, stream, [stats](auto& slot) {
    slot.stats(stats);
    return 0;
  });
}

int QZDevice::wait_for_sample(int stream, uint64_t after_sequence, int timeout_ms) {
  return on_slot(*this, stream,
                 [after_sequence, timeout_ms](auto& slot) { return slot.wait_for_sample(after_sequence, timeout_ms); });
}

// ---- sample queues ----------------------------------------------------------------------

int QZDevice::enable_queue(int stream, int capacity) {
  return on_slot(*this, stream, [capacity](auto& slot) { return slot.enable_queue(capacity); });
}

int QZDevice::disable_queue(int stream) {
  return on_slot(*this, stream, [](auto& slot) {
    slot.queue_->disable();
    return 0;
  });
}

int QZDevice::get_queue_stats(int stream, QZQueueStats* stats) {
  if (stats == nullptr) return -2;
  return on_slot(*this, stream, [stats](auto& slot) {
    slot.queue_->stats(stats);
    return 0;
  });
}

namespace {

template <typename Slot, typename Record>
int pop_records(Slot& slot, Record* records, QZSampleInfo* infos, int max_count, int timeout_ms, bool lend) {
  if (records == nullptr || max_count <= 0 || !detail::records_valid(records, max_count)) return -2;
  using Data = std::remove_reference_t<decltype(slot.data_)>;
  return slot.queue_->pop(
      records, infos, max_count, timeout_ms, lend,
      [](Record& record, const Data& sample, const QZSampleInfo& info) { return fill_record(&record, sample, info); },
      [](const Record& record, const Data& sample) { return fits(record, sample); });
}

}  // namespace

#define QZ_LEND_COPY false
#define QZ_LEND_REF true
#define QZ_DEFINE_POP(getter, stem, Record, kind)                                                    \
  int QZDevice::pop_##getter(Record* records, QZSampleInfo* infos, int max_count, int timeout_ms) { \
    return pop_records(stem##_, records, infos, max_count, timeout_ms, QZ_LEND_##kind);             \
  }
QZ_READER_TABLE(QZ_DEFINE_POP)
#undef QZ_DEFINE_POP
#undef QZ_LEND_REF
#undef QZ_LEND_COPY

}  // namespace jb_qz
