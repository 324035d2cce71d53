// The exported C entry points: argument checks, instance lookup, one call
// into the device, and no exception across the C boundary.
#include <cmath>
#include <cstdio>
#include <limits>
#include <type_traits>
#include <exception>
#include <string>

#include "qz_clock.h"
#include "qz_device.h"
#include "qz_log.h"
#include "qz_registry.h"
#include "qz_stream.h"
#include "samples/to_record.h"
#include "qzlib.h"

namespace jb_qz {

std::shared_ptr<QZDevice> lookup_instance(int instance_id) {
  std::shared_ptr<QZDevice> device = QZDeviceTool::get_instance(instance_id);
  if (!device) detail::error_line("Invalid instance_id: ", instance_id);
  return device;
}

}  // namespace jb_qz

namespace {

using jb_qz::QZDevice;
using jb_qz::detail::error_line;

// Runs `body`; an exception from the SDK or the standard library becomes one
// line on stderr naming the entry point and the family's failure value.
template <typename Body>
int guarded(const char* entry, int failure, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    error_line(entry, " failed: ", e.what());
  } catch (...) {
    error_line(entry, " failed: unknown exception");
  }
  return failure;
}

// The per-instance rule: resolve the id (the lookup writes the
// "Invalid instance_id: " line), keep the device alive for the call, and run
// `op`. A call that returns promptly keeps it alive with the thread's reader
// mark (no shared reference count touched); the close waits for it.
// `kLight`: a getter of a fixed sample, which a close does not wait for.
template <bool kLight = false, typename Op>
int on_device(const char* entry, int instance_id, int unknown, int failure, Op&& op) noexcept {
  return guarded(entry, failure,
                 [&]() -> int { return jb_qz::detail::on_listed_device<kLight>(instance_id, unknown, op); });
}

// The same for calls that may take long or block (opening streams, SDK power
// requests, waits with a time-out, the close itself): they hold a shared
// handle, so no close waits for them; the device then goes with the last
// handle.
template <typename Op>
int on_held_device(const char* entry, int instance_id, int unknown, int failure, Op&& op) noexcept {
  return guarded(entry, failure, [&]() -> int {
    std::shared_ptr<QZDevice> device = jb_qz::lookup_instance(instance_id);
    if (!device) return unknown;
    return op(*device);
  });
}

// Entry points returning a result code: -9 unknown id, -1 on exception.
template <bool kLight = false, typename Op>
int code_call(const char* entry, int instance_id, Op&& op) noexcept {
  return on_device<kLight>(entry, instance_id, -9, -1, std::forward<Op>(op));
}

// The same for a call that may block.
template <typename Op>
int held_code_call(const char* entry, int instance_id, Op&& op) noexcept {
  return on_held_device(entry, instance_id, -9, -1, std::forward<Op>(op));
}

// Stream start/stop entry points return a truth value: 1 done, 0 otherwise.
template <typename Op>
int truth_call(const char* entry, int instance_id, Op&& op) noexcept {
  return on_held_device(entry, instance_id, 0, 0, [&](QZDevice& device) { return op(device) ? 1 : 0; });
}

}  // namespace

using namespace jb_qz;

extern "C" {

// ---- discovery ------------------------------------------------------------------

int qz_get_devices(char* serial_numbers, int* count, int max_count, double timeout) {
  if (count == nullptr || max_count <= 0) return -2;
  if (serial_numbers == nullptr) return -2;
  return guarded("qz_get_devices", -1, [&] {
    const auto devices = QZDeviceTool::get_devices(timeout);
    if (devices.empty()) {
      *count = 0;
      error_line("No devices detected.");
      return 0;
    }
    int written = 0;
    for (const auto& entry : devices) {
      if (written == max_count) break;
      std::snprintf(serial_numbers + static_cast<std::size_t>(written) * QZ_SERIAL_SLOT_SIZE, QZ_SERIAL_SLOT_SIZE,
                    "%s", entry.first.c_str());
      ++written;
    }
    *count = written;
    return 0;
  });
}

// ---- devices -----------------------------------------------------------------

int qz_init(const char* serial_number, bool slam, bool clamp_stream, bool color_camera, bool fisheye_cameras) {
  if (serial_number == nullptr) return -2;
  return guarded("qz_init", -1, [&] {
    bool refused = false;
    std::shared_ptr<QZDevice> device = jb_qz::detail::open_instance(std::string(serial_number), slam, clamp_stream,
                                                                    color_camera, fisheye_cameras, refused);
    if (device) return device->instance_id_;
    return refused || QZDevice::instance_ids_exhausted() ? -1 : -9;
  });
}

int qz_uninit(int instance_id) {
  // A shared handle, never the reader mark: the close waits for readers.
  return held_code_call("qz_uninit", instance_id, [instance_id](QZDevice& device) {
    if (detail::ClosingDevice::on_this_thread(&device)) {
      // Reached from inside this device's own close (a log handler): that
      // close finishes it; this one answers as a second close does.
      error_line("Invalid instance_id: ", instance_id);
      return -9;
    }
    detail::ClosingDevice closing(device);
    if (QZDeviceTool::get_instance(instance_id).get() != &device) {
      // Closed by another thread while this call waited for it.
      error_line("Invalid instance_id: ", instance_id);
      return -9;
    }
    const int result = device.uninit();
    if (result != 0) {
      error_line("qz_uninit failed with code ", result, ", instance kept alive.");
      return result;
    }
    QZDeviceTool::destroy_instance(instance_id);
    return 0;
  });
}

int qz_sleep(int instance_id, int level) {
  return held_code_call("qz_sleep", instance_id, [level](QZDevice& device) { return device.sleep(level) ? 0 : -1; });
}

int qz_wakeup(int instance_id) {
  return held_code_call("qz_wakeup", instance_id, [](QZDevice& device) { return device.wakeup() ? 0 : -1; });
}

// ---- streams -----------------------------------------------------------------

#define QZ_DEFINE_START_PLAIN(stem)                                                               \
  int qz_##stem##_init(int instance_id) {                                                         \
    return truth_call("qz_" #stem "_init", instance_id, [](QZDevice& device) { return device.stem##_init(); }); \
  }
#define QZ_DEFINE_START_CONFIG(stem)                                                              \
  int qz_##stem##_init(int instance_id, const char* config) {                                     \
    if (config == nullptr) return 0;                                                              \
    return truth_call("qz_" #stem "_init", instance_id,                                           \
                      [config](QZDevice& device) { return device.stem##_init(std::string(config)); }); \
  }
#define QZ_DEFINE_STREAM_ENTRIES(stem, ENUM, name, start) \
  QZ_START_FORM(start, QZ_DEFINE_START_PLAIN, QZ_DEFINE_START_CONFIG)(stem) int qz_##stem##_uninit(int instance_id) {                   \
    return truth_call("qz_" #stem "_uninit", instance_id,                                   \
                      [](QZDevice& device) { return device.stem##_uninit(); });             \
  }
QZ_STREAM_TABLE(QZ_DEFINE_STREAM_ENTRIES)
#undef QZ_DEFINE_STREAM_ENTRIES
#undef QZ_DEFINE_START_CONFIG
#undef QZ_DEFINE_START_PLAIN

// ---- streams by number ----------------------------------------------------------

}  // extern "C"

namespace {

bool in_range(int number, int count) { return number >= 0 && number < count; }

// Whether the stream's start takes a configuration text.
#define QZ_NO_CONFIG_(stem) false
#define QZ_WITH_CONFIG_(stem) true
#define QZ_TAKES_CONFIG(stem, ENUM, name, start) QZ_START_FORM(start, QZ_NO_CONFIG_, QZ_WITH_CONFIG_)(stem),
constexpr bool kTakesConfig[QZ_STREAM_COUNT] = {QZ_STREAM_TABLE(QZ_TAKES_CONFIG)};
#undef QZ_TAKES_CONFIG
#undef QZ_WITH_CONFIG_
#undef QZ_NO_CONFIG_

// The named entry points' names: a call by number writes the lines of the
// entry point it stands for.
#define QZ_START_NAME(stem, ENUM, name, start) "qz_" #stem "_init",
#define QZ_STOP_NAME(stem, ENUM, name, start) "qz_" #stem "_uninit",
constexpr const char* kStartNames[QZ_STREAM_COUNT] = {QZ_STREAM_TABLE(QZ_START_NAME)};
constexpr const char* kStopNames[QZ_STREAM_COUNT] = {QZ_STREAM_TABLE(QZ_STOP_NAME)};
#undef QZ_STOP_NAME
#undef QZ_START_NAME

// The stream's own start and stop members, as its named entry points call them.
bool start_numbered(QZDevice& device, int stream, const char* config) {
  switch (stream) {
#define QZ_START_PLAIN_(stem) return device.stem##_init();
#define QZ_START_CONFIG_(stem) return device.stem##_init(std::string(config ? config : ""));
#define QZ_START_CASE(stem, ENUM, name, start) \
  case QZ_STREAM_##ENUM:                         \
    QZ_START_FORM(start, QZ_START_PLAIN_, QZ_START_CONFIG_)(stem)
    QZ_STREAM_TABLE(QZ_START_CASE)
#undef QZ_START_CASE
#undef QZ_START_CONFIG_
#undef QZ_START_PLAIN_
  }
  return false;
}

// Runs op(slot, stop member) on the stream's slot and its device-level stop
// (the member its qz_<stem>_uninit calls).
template <typename Op>
bool on_numbered_slot(QZDevice& device, int stream, Op op) {
  switch (stream) {
#define QZ_SLOT_CASE(stem, ENUM, name, start) \
  case QZ_STREAM_##ENUM:                        \
    return op(device.stem##_, &QZDevice::stem##_uninit);
    QZ_STREAM_TABLE(QZ_SLOT_CASE)
#undef QZ_SLOT_CASE
  }
  return false;
}

bool stop_numbered(QZDevice& device, int stream) {
  return on_numbered_slot(device, stream, [&device](auto&, bool (QZDevice::*stop)()) { return (device.*stop)(); });
}

bool started_numbered(QZDevice& device, int stream) {
  return on_numbered_slot(device, stream, [](auto& slot, auto) { return slot.holds_registration(); });
}

// The getter's first try at a published record, inlined into its entry
// point; the device's getter does the rest (retries, the no-data line).
template <typename Slot, typename Record, typename Getter>
__attribute__((always_inline)) inline int get_fixed(const Slot& slot, Record* data, Getter getter) {
  if constexpr (Slot::kLockFreeRead && std::is_same_v<Record, typename Slot::Record>) {
    bool begun;
    if (__builtin_expect(slot.try_read_published(*data, begun), 1)) return 0;
    // A copy begun counts as a sample seen: never a no-data answer.
    if (begun && slot.finish_read_published(*data, true)) return 0;
  }
  return getter();
}

}  // namespace

extern "C" {

int qz_start_stream(int instance_id, int stream, const char* config) {
  if (!in_range(stream, QZ_STREAM_COUNT)) return -4;
  if (config != nullptr && !kTakesConfig[stream]) return -2;
  return truth_call(kStartNames[stream], instance_id,
                    [stream, config](QZDevice& device) { return start_numbered(device, stream, config); });
}

int qz_stop_stream(int instance_id, int stream) {
  if (!in_range(stream, QZ_STREAM_COUNT)) return -4;
  return truth_call(kStopNames[stream], instance_id,
                    [stream](QZDevice& device) { return stop_numbered(device, stream); });
}

int qz_is_stream_started(int instance_id, int stream) {
  if (!in_range(stream, QZ_STREAM_COUNT)) return -4;
  return code_call("qz_is_stream_started", instance_id,
                   [stream](QZDevice& device) { return started_numbered(device, stream) ? 1 : 0; });
}

// ---- getters -----------------------------------------------------------------

// A getter with one record: NULL first (-2, before the lookup; a record's
// own buffers are pointers too), then the id. The getters of slots read
// without their lock only copy the published record: light calls.
#define QZ_DEFINE_READER(getter, stem, Record, kind)                                                    \
  int qz_get_##getter(int instance_id, Record* data) {                                                  \
    if (data == nullptr || !jb_qz::detail::buffers_valid(*data)) return -2;                             \
    return code_call<decltype(QZDevice::stem##_)::kLockFreeRead>(                                       \
        "qz_get_" #getter, instance_id, [data](QZDevice& device) {                                      \
          return get_fixed(device.stem##_, data, [&device, data] { return device.get_##getter(data); }); \
        });                                                                                             \
  }
QZ_READER_TABLE(QZ_DEFINE_READER)
#undef QZ_DEFINE_READER

int qz_get_slam_pose(int instance_id, PoseData* data, double time) {
  if (data == nullptr) return -2;
  return code_call("qz_get_slam_pose", instance_id,
                   [data, time](QZDevice& device) { return device.get_slam_pose(data, time); });
}

int qz_get_slam_pose_at(int instance_id, PoseData* data, double timestamp) {
  if (data == nullptr) return -2;
  return code_call("qz_get_slam_pose_at", instance_id,
                   [data, timestamp](QZDevice& device) { return device.get_slam_pose_at(data, timestamp); });
}

int qz_get_color_image_metadata(int instance_id, int* width, int* height) {
  if (width == nullptr || height == nullptr) return -2;
  return code_call("qz_get_color_image_metadata", instance_id,
                   [width, height](QZDevice& device) { return device.get_color_image_metadata(width, height); });
}

int qz_get_fisheye_metadata(int instance_id, int* widths, int* heights) {
  if (widths == nullptr || heights == nullptr) return -2;
  return code_call("qz_get_fisheye_metadata", instance_id,
                   [widths, heights](QZDevice& device) { return device.get_fisheye_metadata(widths, heights); });
}

// ---- camera settings -----------------------------------------------------------

// A refused and a failed request both read 0 to the caller.
#define QZ_DEFINE_SETTER(name, ENUM, camera, type, value)                      \
  int qz_set_##name(int instance_id, type value) {                                      \
    return on_device("qz_set_" #name, instance_id, -9, 0,                               \
                     [value](QZDevice& device) { return device.set_##name(value); });   \
  }
QZ_SETTING_TABLE(QZ_DEFINE_SETTER)
#undef QZ_DEFINE_SETTER

}  // extern "C"

namespace {

// Whether the setting takes its value as a float (the frame rates) or as an int.
#define QZ_FLOAT_SETTING(name, ENUM, camera, type, value) std::is_same_v<type, float>,
constexpr bool kFloatSetting[QZ_SETTING_COUNT] = {QZ_SETTING_TABLE(QZ_FLOAT_SETTING)};
#undef QZ_FLOAT_SETTING

// A value the setting's type holds: a whole number in the range of int, or
// for a float any value that does not overflow it (infinities, NaN pass).
bool fits_setting(int setting, double value) {
  if (kFloatSetting[setting])
    return !std::isfinite(value) || std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max());
  return std::isfinite(value) && std::trunc(value) == value &&
         value >= static_cast<double>(std::numeric_limits<int>::min()) &&
         value <= static_cast<double>(std::numeric_limits<int>::max());
}

#define QZ_SETTER_NAME(name, ENUM, camera, type, value) "qz_set_" #name,
constexpr const char* kSetterNames[QZ_SETTING_COUNT] = {QZ_SETTING_TABLE(QZ_SETTER_NAME)};
#undef QZ_SETTER_NAME

// The setting's own setter member, as its named entry point calls it.
int set_numbered(QZDevice& device, int setting, double value) {
  switch (setting) {
#define QZ_SETTING_CASE(name, ENUM, camera, type, value_name) \
  case QZ_SETTING_##ENUM:                                       \
    return device.set_##name(static_cast<type>(value));
    QZ_SETTING_TABLE(QZ_SETTING_CASE)
#undef QZ_SETTING_CASE
  }
  return 0;
}

}  // namespace

extern "C" {

int qz_set_camera_setting(int instance_id, int setting, double value) {
  if (!in_range(setting, QZ_SETTING_COUNT)) return -4;
  if (!fits_setting(setting, value)) return -2;
  return on_device(kSetterNames[setting], instance_id, -9, 0,
                   [setting, value](QZDevice& device) { return set_numbered(device, setting, value); });
}

// ---- statistics, waiting, codes, version -------------------------------------------

int qz_get_stream_stats(int instance_id, int stream, QZStreamStats* stats) {
  if (stats == nullptr) return -2;
  if (stream < 0 || stream >= QZ_STREAM_COUNT) return -4;
  return code_call("qz_get_stream_stats", instance_id,
                   [stream, stats](QZDevice& device) { return device.get_stream_stats(stream, stats); });
}

int qz_wait_for_sample(int instance_id, int stream, uint64_t after_sequence, int timeout_ms) {
  if (stream < 0 || stream >= QZ_STREAM_COUNT) return -4;
  auto wait = [=](QZDevice& device) { return device.wait_for_sample(stream, after_sequence, timeout_ms); };
  // A poll returns at once; a wait may last, and must not hold up a close.
  if (timeout_ms == 0) return code_call("qz_wait_for_sample", instance_id, wait);
  return held_code_call("qz_wait_for_sample", instance_id, wait);
}

// ---- sample queues -----------------------------------------------------------------

int qz_enable_queue(int instance_id, int stream, int capacity) {
  if (stream < 0 || stream >= QZ_STREAM_COUNT) return -4;
  return code_call("qz_enable_queue", instance_id,
                   [=](QZDevice& device) { return device.enable_queue(stream, capacity); });
}

int qz_disable_queue(int instance_id, int stream) {
  if (stream < 0 || stream >= QZ_STREAM_COUNT) return -4;
  return code_call("qz_disable_queue", instance_id, [=](QZDevice& device) { return device.disable_queue(stream); });
}

int qz_get_queue_stats(int instance_id, int stream, QZQueueStats* stats) {
  if (stats == nullptr) return -2;
  if (stream < 0 || stream >= QZ_STREAM_COUNT) return -4;
  return code_call("qz_get_queue_stats", instance_id,
                   [=](QZDevice& device) { return device.get_queue_stats(stream, stats); });
}

// Arguments first (-2, before the lookup, as for the getters: every record's
// own buffers too), then the id. A poll returns at once; a pop that may wait
// must not hold up a close, so it holds the device by a shared handle.
#define QZ_DEFINE_POP(getter, stem, Record, kind)                                                          \
  int qz_pop_##getter(int instance_id, Record* records, QZSampleInfo* infos, int max_count, int timeout_ms) { \
    if (records == nullptr || max_count <= 0 || !jb_qz::detail::records_valid(records, max_count)) return -2; \
    auto pop = [=](QZDevice& device) { return device.pop_##getter(records, infos, max_count, timeout_ms); }; \
    if (timeout_ms == 0) return code_call("qz_pop_" #getter, instance_id, pop);                             \
    return held_code_call("qz_pop_" #getter, instance_id, pop);                                             \
  }
QZ_READER_TABLE(QZ_DEFINE_POP)
#undef QZ_DEFINE_POP

// ---- one clock ----------------------------------------------------------------------

int qz_device_time_to_host(int instance_id, int64_t device_ns, int64_t* host_ns) {
  if (host_ns == nullptr) return -2;
  return code_call("qz_device_time_to_host", instance_id,
                   [=](QZDevice& device) { return device.device_time_to_host(device_ns, host_ns); });
}

int qz_device_time_to_wall(int instance_id, int64_t device_ns, int64_t* wall_ns) {
  if (wall_ns == nullptr) return -2;
  return code_call("qz_device_time_to_wall", instance_id, [=](QZDevice& device) {
    int64_t host = 0;
    const int result = device.device_time_to_host(device_ns, &host);
    if (result != 0) return result;
    *wall_ns = host + jb_qz::detail::wall_minus_steady_ns();
    return 0;
  });
}

int qz_get_clock_model(int instance_id, QZClockModel* model) {
  if (model == nullptr) return -2;
  return code_call("qz_get_clock_model", instance_id, [=](QZDevice& device) { return device.get_clock_model(model); });
}

int qz_set_clock_latency(int instance_id, int stream, int64_t latency_ns) {
  if (stream < -1 || stream >= QZ_STREAM_COUNT) return -4;
  return code_call("qz_set_clock_latency", instance_id,
                   [=](QZDevice& device) { return device.set_clock_latency(stream, latency_ns); });
}

// ---- matched sets --------------------------------------------------------------------

int qz_enable_sets(int instance_id, const int* streams, int count, int64_t tolerance_ns) {
  if (streams == nullptr || count < 1 || count > QZ_SET_MAX_STREAMS || tolerance_ns <= 0) return -2;
  return code_call("qz_enable_sets", instance_id,
                   [=](QZDevice& device) { return device.enable_sets(streams, count, tolerance_ns); });
}

int qz_disable_sets(int instance_id) {
  return code_call("qz_disable_sets", instance_id, [](QZDevice& device) { return device.disable_sets(); });
}

int qz_pop_set(int instance_id, QZMatchedSet* set, int timeout_ms) {
  if (set == nullptr) return -2;
  auto pop = [=](QZDevice& device) { return device.pop_set(set, timeout_ms); };
  // A poll returns at once; a pop that may wait must not hold up a close.
  if (timeout_ms == 0) return code_call("qz_pop_set", instance_id, pop);
  return held_code_call("qz_pop_set", instance_id, pop);
}

int qz_get_set_stats(int instance_id, QZSetStats* stats) {
  if (stats == nullptr) return -2;
  return code_call("qz_get_set_stats", instance_id, [=](QZDevice& device) { return device.get_set_stats(stats); });
}

const char* qz_result_to_string(int code) {
  switch (code) {
#define QZ_RESULT_TEXT(name, value, text) \
  case name:                              \
    return text;
    QZ_RESULT_TABLE(QZ_RESULT_TEXT)
#undef QZ_RESULT_TEXT
    default:
      // Instance ids, byte and image counts, and 1 for "done".
      return code > 0 ? "success: an instance id, a count, or done" : "unknown result code";
  }
}

int qz_get_version(void) { return QZLIB_VERSION; }

const char* qz_get_version_string(void) { return QZLIB_VERSION_STRING; }

}  // extern "C"
