/*
 * qzlib.hpp: a small C++17 face over the C interface of qzlib.h.
 *
 * Header-only and built on the C entry points alone, so a program compiled
 * with it depends only on libqzlib.so's stable C interface (not on the C++
 * classes of qz_device.h) and works with any installed library of the same
 * major version.
 *
 *     qzlib::Device device("QZSIM0001");           // opens; closes in ~Device
 *     device.start(qzlib::Stream::imu_sensor);
 *     if (device.wait_for_sample(qzlib::Stream::imu_sensor))
 *       if (std::optional<qzlib::ImuData> imu = device.imu()) use(imu->vector1);
 *
 *     device.enable_queue(qzlib::Stream::imu_sensor, 4096);
 *     for (const qzlib::Queued<qzlib::ImuData>& s : device.imu_samples(std::chrono::seconds(1)))
 *       use(s.sample, s.info.sequence);             // every sample, in order
 *
 * Failures: a negative result code becomes qzlib::Error, carrying the code
 * (compare with QZ_ERR_* of qzlib.h), the entry point and the library's text
 * for the code (qz_result_to_string). The getters answer std::nullopt for
 * "no sample yet" (QZ_ERR_FAILED: nothing cached since the stream started, or
 * it is not running) and throw for everything else (QZ_ERR_INVALID_ID once
 * the device is closed, ...). A start or stop that does not happen and a
 * setting the camera refuses throw qzlib::Refused (code 0).
 *
 * Threads: as the C interface. A Device may be used from several threads at
 * once for getters, waits, pops and settings; one thread at a time starts
 * and stops its streams and closes it.
 */
#ifndef QZLIB_HPP
#define QZLIB_HPP

#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qzlib.h"

namespace qzlib {

// The records of qzlib.h, under this namespace too.
using jb_qz::ClampData;
using jb_qz::EventData;
using jb_qz::GazeData;
using jb_qz::GestureData;
using jb_qz::GPSDistanceData;
using jb_qz::ImuData;
using jb_qz::OrientationData;
using jb_qz::PoseData;
using jb_qz::TerrestrialMagnetismData;
using QueueStats = jb_qz::QZQueueStats;
using SampleInfo = jb_qz::QZSampleInfo;
using StreamStats = jb_qz::QZStreamStats;

// The device's streams by stem, numbered as QZ_STREAM_* (slot order).
enum class Stream : int {
#define QZLIB_HPP_STREAM(stem, ENUM, name, kind) stem = jb_qz::QZ_STREAM_##ENUM,
  QZ_STREAM_TABLE(QZLIB_HPP_STREAM)
#undef QZLIB_HPP_STREAM
};

// A wait without limit (the library's negative time-out).
constexpr std::chrono::milliseconds forever{-1};

// The library's constant text for a result code.
inline const char* result_text(int code) noexcept { return qz_result_to_string(code); }

// A call answered a negative result code: code() is it (QZ_ERR_*),
// function() the entry point, text() the library's text for the code.
class Error : public std::runtime_error {
 public:
  Error(int code, std::string function, std::string text)
      : std::runtime_error(function + " returned " + std::to_string(code) + ": " + text),
        code_(code),
        function_(std::move(function)),
        text_(std::move(text)) {}
  int code() const noexcept { return code_; }
  const std::string& function() const noexcept { return function_; }
  const std::string& text() const noexcept { return text_; }

 private:
  int code_;
  std::string function_;
  std::string text_;
};

// A truth-value call said no: a stream did not start or stop, a camera
// refused a setting. code() is 0.
class Refused : public Error {
 public:
  Refused(std::string function, std::string text) : Error(0, std::move(function), std::move(text)) {}
};

namespace detail {

inline int check(const char* function, int code) {
  if (code < 0) throw Error(code, function, result_text(code));
  return code;
}

inline const char* stem(Stream stream) noexcept {
  switch (stream) {
#define QZLIB_HPP_STEM(stem, ENUM, name, kind) \
  case Stream::stem:                                                            \
    return #stem;
    QZ_STREAM_TABLE(QZLIB_HPP_STEM)
#undef QZLIB_HPP_STEM
  }
  return "stream";
}

inline const char* display_name(Stream stream) noexcept {
  switch (stream) {
#define QZLIB_HPP_NAME(stem, ENUM, name, kind) \
  case Stream::stem:                                                            \
    return name;
    QZ_STREAM_TABLE(QZLIB_HPP_NAME)
#undef QZLIB_HPP_NAME
  }
  return "stream";
}

// qz_start_stream; `config` only for the SGBM camera, which needs one.
inline int start(int id, Stream stream, const char* config) {
  bool takes_config = false;
  switch (stream) {
#define QZLIB_HPP_PLAIN_(stem) false
#define QZLIB_HPP_CONFIG_(stem) true
#define QZLIB_HPP_TAKES(stem, ENUM, name, kind) \
  case Stream::stem:                            \
    takes_config = QZ_START_FORM(kind, QZLIB_HPP_PLAIN_, QZLIB_HPP_CONFIG_)(stem); \
    break;
    QZ_STREAM_TABLE(QZLIB_HPP_TAKES)
#undef QZLIB_HPP_TAKES
#undef QZLIB_HPP_CONFIG_
#undef QZLIB_HPP_PLAIN_
    default:
      throw std::invalid_argument("no such stream");
  }
  if (!takes_config && config != nullptr) throw std::invalid_argument(std::string(stem(stream)) + " takes no configuration");
  if (takes_config && config == nullptr)
    throw std::invalid_argument(std::string(stem(stream)) + " needs a configuration text: start(s, text)");
  return qz_start_stream(id, static_cast<int>(stream), config);
}

// qz_stop_stream.
inline int stop(int id, Stream stream) {
  const int number = static_cast<int>(stream);
  if (number < 0 || number >= jb_qz::QZ_STREAM_COUNT) throw std::invalid_argument("no such stream");
  return qz_stop_stream(id, number);
}

inline int timeout_ms(std::chrono::milliseconds timeout) noexcept {
  if (timeout.count() < 0) return -1;
  return timeout.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(timeout.count());
}

}  // namespace detail

// The stream a name names, as the Python binding and qzmon --streams take
// it: its stem ("imu_sensor"), or the stem without its _sensor, _stream,
// _camera or _cameras where that names one stream ("imu", "color");
// std::nullopt for no stream or several.
inline std::optional<Stream> stream_by_name(const std::string& name) {
  std::optional<Stream> found;
  for (int number = 0; number < jb_qz::QZ_STREAM_COUNT; ++number) {
    const Stream stream = static_cast<Stream>(number);
    const std::string stem = detail::stem(stream);
    if (stem == name) return stream;
    for (const char* suffix : {"_sensor", "_stream", "_camera", "_cameras"}) {
      if (stem != name + suffix) continue;
      if (found) return std::nullopt;
      found = stream;
    }
  }
  return found;
}

// Serial numbers of the attached devices, ascending; empty when none.
inline std::vector<std::string> devices(double timeout_seconds = 1.0, int max_count = 16) {
  if (max_count <= 0) throw std::invalid_argument("max_count must be positive");
  std::vector<char> slots(static_cast<std::size_t>(max_count) * QZ_SERIAL_SLOT_SIZE);
  int count = 0;
  detail::check("qz_get_devices", qz_get_devices(slots.data(), &count, max_count, timeout_seconds));
  std::vector<std::string> serials;
  for (int i = 0; i < count; ++i) serials.emplace_back(slots.data() + static_cast<std::size_t>(i) * QZ_SERIAL_SLOT_SIZE);
  return serials;
}

// An image, its bytes copied out of the library: `data` holds `data.size()`
// bytes in `format` (QZ_COLOR_FORMAT_* for colour and SGBM, QZ_DEPTH_FORMAT_*
// for depth, whose `scalar` turns a DEPTH16 value into metres; 0 otherwise).
struct Image {
  int format = 0;
  int width = 0;
  int height = 0;
  double scalar = 0.0;
  double timestamp = 0.0;
  std::int64_t timestamp_ticks = 0;
  std::vector<std::uint8_t> data;
};

// One grey image of a fisheye or eye-tracking set (width * height bytes).
struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> data;
};

// A fisheye or eye-tracking image set (trailing_value: fisheye only).
struct ImageSet {
  std::vector<GrayImage> images;
  double timestamp = 0.0;
  std::int64_t timestamp_ticks = 0;
  std::int64_t trailing_value = 0;
};

// A queued sample and its queue entry (sequence number, store time).
template <typename Record>
struct Queued {
  Record sample;
  SampleInfo info;
};

// The samples of a stream's queue, in order, as a range for `for`: each step
// pops one sample (waiting up to the time-out), so whenever the loop is left
// every sample taken from the queue has been handed out, and the rest stay
// queued. The range ends when no sample came within the time-out (forever:
// never) or the stream is stopped with nothing left queued; it throws Error
// for a stream without a queue (QZ_ERR_NO_QUEUE) or a closed device.
template <typename Record>
class Samples {
 public:
  using Pop = int (*)(int, Record*, SampleInfo*, int, int);

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Queued<Record>;
    using difference_type = std::ptrdiff_t;
    using pointer = const Queued<Record>*;
    using reference = const Queued<Record>&;

    iterator() = default;
    reference operator*() const { return owner_->current_; }
    pointer operator->() const { return &owner_->current_; }
    iterator& operator++() {
      if (!owner_->next()) owner_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& a, const iterator& b) { return a.owner_ == b.owner_; }
    friend bool operator!=(const iterator& a, const iterator& b) { return a.owner_ != b.owner_; }

   private:
    friend class Samples;
    explicit iterator(Samples* owner) : owner_(owner) {}
    Samples* owner_ = nullptr;
  };

  Samples(int id, Pop pop, const char* function, std::chrono::milliseconds timeout)
      : id_(id), pop_(pop), function_(function), timeout_(detail::timeout_ms(timeout)) {}

  iterator begin() { return next() ? iterator(this) : iterator(); }
  iterator end() { return iterator(); }

 private:
  bool next() {
    const int code = pop_(id_, &current_.sample, &current_.info, 1, timeout_);
    if (code == 0 || code == QZ_ERR_FAILED) return false;
    detail::check(function_, code);
    return true;
  }

  int id_;
  Pop pop_;
  const char* function_;
  int timeout_;
  Queued<Record> current_{};
};

// One open device, by its instance id: opened by serial number, closed by
// its destructor (or close()). Move-only. Opening a serial number that is
// open already gives a second Device for the same id; the first to close
// closes the device for both. A moved-from Device is closed: its calls
// throw Error with QZ_ERR_INVALID_ID.
class Device {
 public:
  // Opens the device and starts the selected streams. Throws Error: code
  // QZ_ERR_INVALID_ID when no attached device has this serial number,
  // QZ_ERR_FAILED when opening failed.
  explicit Device(const std::string& serial, bool slam = false, bool clamp = false, bool color = false,
                  bool fisheye = false)
      : id_(detail::check("qz_init", qz_init(serial.c_str(), slam, clamp, color, fisheye))),
        serial_(serial),
        images_(std::make_unique<ImageLocks>()) {}

  Device(Device&& other) noexcept
      : id_(std::exchange(other.id_, 0)), serial_(std::move(other.serial_)), images_(std::move(other.images_)) {}
  Device& operator=(Device&& other) noexcept {
    if (this != &other) {
      close_quietly();
      id_ = std::exchange(other.id_, 0);
      serial_ = std::move(other.serial_);
      images_ = std::move(other.images_);
    }
    return *this;
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() { close_quietly(); }

  int id() const noexcept { return id_; }
  const std::string& serial() const noexcept { return serial_; }
  bool is_open() const noexcept { return id_ > 0; }

  // Stops every stream and closes the device; a second close does nothing,
  // nor does closing an id that another Device closed already. Throws Error
  // for any other failure (the device is closed all the same).
  void close() {
    if (id_ <= 0) return;
    const int code = qz_uninit(std::exchange(id_, 0));
    if (code != QZ_OK && code != QZ_ERR_INVALID_ID) throw Error(code, "qz_uninit", result_text(code));
  }

  // ---- streams ----
  // Throw Refused when the stream did not start (stop), std::invalid_argument
  // for a configuration text where none belongs or none where one is needed
  // (the SGBM camera: start(Stream::sgbm_camera, text)).
  void start(Stream stream) { refused_unless(detail::start(id_, stream, nullptr), stream, "_init", " did not start"); }
  void start(Stream stream, const std::string& config) {
    refused_unless(detail::start(id_, stream, config.c_str()), stream, "_init", " did not start");
  }
  void stop(Stream stream) { refused_unless(detail::stop(id_, stream), stream, "_uninit", " did not stop"); }

  StreamStats stats(Stream stream) const {
    StreamStats stats{};
    detail::check("qz_get_stream_stats", qz_get_stream_stats(id_, static_cast<int>(stream), &stats));
    return stats;
  }

  // Waits until the stream caches a sample numbered above `after` (see
  // stats().sequence): true when one is there, false when the time-out passed
  // first or the stream stopped.
  bool wait_for_sample(Stream stream, std::uint64_t after = 0,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    const int code = qz_wait_for_sample(id_, static_cast<int>(stream), after, detail::timeout_ms(timeout));
    if (code == QZ_ERR_FAILED) return false;
    return detail::check("qz_wait_for_sample", code) == 1;
  }

  // ---- the latest sample: std::nullopt when none is cached ----
#define QZLIB_HPP_FIXED_READERS(X)                                      \
  X(slam, slam_data, PoseData)                                          \
  X(external, external_stream_data, PoseData)                           \
  X(spheretrack, spheretrack_stream_data, PoseData)                     \
  X(imu, imu_sensor_data, ImuData)                                      \
  X(orientation, orientation_stream_data, OrientationData)              \
  X(event, event_stream_data, EventData)                                \
  X(clamp, clamp_stream_data, ClampData)                                \
  X(gaze, gaze_stream_data, GazeData)                                   \
  X(gesture, gesture_stream_data, GestureData)                          \
  X(gps_distance, gps_distance_stream_data, GPSDistanceData)            \
  X(terrestrial_magnetism, terrestrial_magnetism_stream_data, TerrestrialMagnetismData)
#define QZLIB_HPP_GETTER(name, getter, Record)                                               \
  std::optional<Record> name() const {                                                       \
    Record record{};                                                                         \
    if (!cached("qz_get_" #getter, qz_get_##getter(id_, &record))) return std::nullopt;      \
    return record;                                                                           \
  }                                                                                          \
  /* The stream's queued samples, one by one (see Samples; needs enable_queue). */           \
  Samples<Record> name##_samples(std::chrono::milliseconds timeout = forever) const {        \
    return Samples<Record>(id_, &qz_pop_##getter, "qz_pop_" #getter, timeout);               \
  }
  QZLIB_HPP_FIXED_READERS(QZLIB_HPP_GETTER)
#undef QZLIB_HPP_GETTER
#undef QZLIB_HPP_FIXED_READERS

  // The SDK's pose prediction `seconds` ahead (nullopt: the SDK had none).
  std::optional<PoseData> slam_pose(double seconds = 0.0) const {
    PoseData pose{};
    if (!cached("qz_get_slam_pose", qz_get_slam_pose(id_, &pose, seconds))) return std::nullopt;
    return pose;
  }

  // ---- images, copied: std::nullopt when none is cached ----
  // They read the library's reference to the bytes and copy them at once. The
  // library keeps one reference per camera and device, so these calls take
  // turns per camera; a C caller asking the same reference getter of the
  // same id meanwhile could end the bytes early.
  std::optional<Image> color_image() const {
    return flat_image<jb_qz::ColorImageDataRef>(&ImageLocks::color, "qz_get_color_camera_data_ref",
                                                &qz_get_color_camera_data_ref);
  }
  std::optional<Image> depth_image() const {
    return flat_image<jb_qz::DepthImageDataRef>(&ImageLocks::depth, "qz_get_tof_camera_data_ref",
                                                &qz_get_tof_camera_data_ref);
  }
  std::optional<Image> sgbm_image() const {
    return flat_image<jb_qz::ColorImageDataRef>(&ImageLocks::sgbm, "qz_get_sgbm_camera_data_ref",
                                                &qz_get_sgbm_camera_data_ref);
  }
  std::optional<ImageSet> fisheye_images() const {
    return image_set<jb_qz::FisheyeImagesDataRef>(&ImageLocks::fisheye, "qz_get_fisheye_cameras_data_ref",
                                                  &qz_get_fisheye_cameras_data_ref);
  }
  std::optional<ImageSet> eyetracking_images() const {
    return image_set<jb_qz::EyetrackingImageDataRef>(&ImageLocks::eyetracking, "qz_get_eyetracking_camera_data_ref",
                                                     &qz_get_eyetracking_camera_data_ref);
  }

  // ---- camera settings: Refused when the camera refuses, Error
  // (QZ_ERR_FAILED) when it is not running ----
#define QZLIB_HPP_SETTER(name, ENUM, camera, type, value) \
  void set_##name(type value) { setting("qz_set_" #name, qz_set_##name(id_, value)); }
  QZ_SETTING_TABLE(QZLIB_HPP_SETTER)
#undef QZLIB_HPP_SETTER

  // ---- sample queues (see qzlib.h) ----
  void enable_queue(Stream stream, int capacity) {
    detail::check("qz_enable_queue", qz_enable_queue(id_, static_cast<int>(stream), capacity));
  }
  void disable_queue(Stream stream) {
    detail::check("qz_disable_queue", qz_disable_queue(id_, static_cast<int>(stream)));
  }
  QueueStats queue_stats(Stream stream) const {
    QueueStats stats{};
    detail::check("qz_get_queue_stats", qz_get_queue_stats(id_, static_cast<int>(stream), &stats));
    return stats;
  }

  // ---- power: Error (QZ_ERR_FAILED) when the SDK refused ----
  void sleep(int level = 0) { detail::check("qz_sleep", qz_sleep(id_, level)); }
  void wakeup() { detail::check("qz_wakeup", qz_wakeup(id_)); }

 private:
  struct ImageLocks {
    std::mutex color, depth, sgbm, fisheye, eyetracking;
  };

  void close_quietly() noexcept {
    if (id_ > 0) qz_uninit(std::exchange(id_, 0));
  }

  static bool cached(const char* function, int code) {
    if (code == QZ_ERR_FAILED) return false;
    detail::check(function, code);
    return true;
  }

  static void refused_unless(int done, Stream stream, const char* entry, const char* what) {
    if (done != 1)
      throw Refused(std::string("qz_") + detail::stem(stream) + entry, std::string(detail::display_name(stream)) + what);
  }

  static void setting(const char* function, int code) {
    if (code == 0) throw Refused(function, "the camera refused the setting");
    detail::check(function, code);
  }

  static std::vector<std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size == 0) return {};
    return std::vector<std::uint8_t>(data, data + size);
  }

  template <typename Ref>
  std::optional<Image> flat_image(std::mutex ImageLocks::*lock, const char* function, int (*get)(int, Ref*)) const {
    if (!images_) detail::check(function, QZ_ERR_INVALID_ID);  // moved from
    std::lock_guard<std::mutex> hold((*images_).*lock);
    Ref ref{};
    const int code = get(id_, &ref);
    if (!cached(function, code)) return std::nullopt;
    Image image;
    image.format = ref.format;
    image.width = ref.width;
    image.height = ref.height;
    if constexpr (std::is_same_v<Ref, jb_qz::DepthImageDataRef>) image.scalar = ref.scalar;
    image.timestamp = ref.timestamp;
    image.timestamp_ticks = ref.timestamp_ticks;
    image.data = bytes(ref.data, static_cast<std::size_t>(code));
    return image;
  }

  template <typename Ref>
  std::optional<ImageSet> image_set(std::mutex ImageLocks::*lock, const char* function, int (*get)(int, Ref*)) const {
    if (!images_) detail::check(function, QZ_ERR_INVALID_ID);  // moved from
    std::lock_guard<std::mutex> hold((*images_).*lock);
    Ref ref{};
    const int count = get(id_, &ref);
    if (!cached(function, count)) return std::nullopt;
    ImageSet set;
    for (int k = 0; k < count && k < QZ_MAX_IMAGES; ++k) {
      const jb_qz::GrayScaleImageDataRef& entry = ref.images[k];
      GrayImage image;
      image.width = entry.width;
      image.height = entry.height;
      const std::size_t size =
          entry.width > 0 && entry.height > 0 ? static_cast<std::size_t>(entry.width) * entry.height : 0;
      image.data = bytes(entry.data, size);
      set.images.push_back(std::move(image));
    }
    set.timestamp = ref.timestamp;
    set.timestamp_ticks = ref.timestamp_ticks;
    if constexpr (std::is_same_v<Ref, jb_qz::FisheyeImagesDataRef>) set.trailing_value = ref.trailing_value;
    return set;
  }

  int id_ = 0;
  std::string serial_;
  std::unique_ptr<ImageLocks> images_;  // a pointer, so that a Device can move
};

}  // namespace qzlib

#endif  // QZLIB_HPP
