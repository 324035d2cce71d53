// Control API of the simulated device SDK (libqzsdk.so built from sdk/sim).
//
// The simulator implements the SDK view (qz_sdk.h). This header is its own
// control surface, used by tests, tools and benchmarks to build a world of
// simulated devices, script the SDK's answers, deliver samples and observe the
// requests the library made. libqzlib.so never includes it.
//
// World: until the first control call the simulator presents one default
// device (kDefaultSerial) with all 22 streams, generating synthetic samples
// while started. reset() empties the world and turns generation off, so tests
// start from reset() and attach what they need.
//
// All functions are thread-safe. Functions taking a serial number throw
// std::out_of_range when no device with that serial was ever attached since
// the last reset().
//
// Device objects: discovery hands out the same qz::Device object for a serial
// until that serial is attached again (which makes a new object). A handle
// stays valid after detach() and reset(). Logs, scripts and faults belong to
// the device object under that serial now, so re-attaching starts clean.
// reset() also stops the generators of handles still held from before, clears
// their scripts and faults, and leaves them out of the sums below.
#ifndef QZSIM_H
#define QZSIM_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qz_sdk.h"

#define QZSIM_API __attribute__((visibility("default")))

namespace qzsim {

// One value per stream, in slot order (generated from the stream table).
enum class Kind : int {
#define QZSIM_KIND(stem, ENUM, StreamType, SampleType, accessor, name, start) ENUM,
  QZ_STREAM_TABLE(QZSIM_KIND)
#undef QZSIM_KIND
};
constexpr int kKindCount = 0
#define QZSIM_COUNT(...) +1
    QZ_STREAM_TABLE(QZSIM_COUNT)
#undef QZSIM_COUNT
    ;

QZSIM_API const char* kind_name(Kind kind);  // the stem, e.g. "imu_sensor"
QZSIM_API std::vector<Kind> all_kinds();

constexpr const char* kDefaultSerial = "QZSIM0001";

// ---- world ------------------------------------------------------------------

struct DeviceSpec {
  std::string serial;
  std::map<std::string, std::string> info;  // what getInfo() answers
  std::vector<Kind> streams = all_kinds();  // kinds the device has; others' accessors answer empty
};

QZSIM_API void reset();                          // empty world, generation off, faults and scripts cleared
QZSIM_API void attach(const DeviceSpec& spec);   // replaces a device with the same serial
QZSIM_API void detach(const std::string& serial);  // discovery no longer reports it; live handles stay valid
// attach() throws std::invalid_argument for an empty serial.

// The last time-out passed to qz::getDevices and the number of calls since reset().
QZSIM_API double last_discovery_timeout();
QZSIM_API int discovery_calls();

// ---- synthetic generation ---------------------------------------------------

// When on, every started stream of every device produces samples on its own
// thread at its nominal rate times `rate_multiplier`, until it is stopped.
// Off after reset(); on in the default world.
QZSIM_API void set_generation(bool on, double rate_multiplier = 1.0);
QZSIM_API bool generation();

// Nominal rate of a stream's generator in Hz.
QZSIM_API double nominal_rate(Kind kind);

// ---- observation ------------------------------------------------------------

struct StreamLog {
  int accessor_calls = 0;     // accessor calls that returned this stream (or tried to, if missing)
  int starts = 0;             // start(), startSlam() or startWithConfig()
  int stops = 0;
  int registers = 0;
  int unregisters = 0;
  std::vector<std::string> requests;   // in order: "start", "startSlam", "startWithConfig", "stop",
                                       // "register", "unregister"
  std::vector<int> issued_ids;         // every id registerCallback returned, in order
  std::vector<int> registered_ids;     // ids registered now
  std::vector<int> unregistered_ids;   // ids passed to unregisterCallback, in order
  std::vector<std::string> configs;    // configuration texts received by startWithConfig
  bool running = false;                // started and not stopped since
};
QZSIM_API StreamLog stream_log(const std::string& serial, Kind kind);
// Requests on streams:
//  - Callback ids count per stream object from 1 in registration order and
//    are never reused by it. A stream holds at most 16 registrations at once:
//    one more makes registerCallback throw std::length_error (not logged).
//  - unregisterCallback answers false for an id not registered now; the call
//    is logged all the same. start/startSlam/startWithConfig/stop answer true.
//  - A missing stream's log is empty but for accessor_calls.

struct DeviceLog {
  int info_calls = 0;
  int serial_calls = 0;
  std::vector<int> sleep_levels;  // every level passed to sleep()
  int wakeups = 0;
};
QZSIM_API DeviceLog device_log(const std::string& serial);

// Camera settings. Names: "resolution", "framerate", "brightness" (camera
// interface), "color_resolution", "rgb_mode" (colour camera), "tof_mode",
// "stream_mode", "distance_mode" (ToF camera).
struct SettingLog {
  int count = 0;           // requests received
  int32_t int_value = 0;   // last int value received
  float float_value = 0;   // last float value received (framerate), bit for bit
};
// setting_log and set_setting_answer throw std::invalid_argument for a
// setting the kind does not have; a missing stream's settings log zeros.
QZSIM_API SettingLog setting_log(const std::string& serial, Kind kind, const std::string& setting);

struct PoseQuery {
  bool at = false;     // false: getPose(pose, time); true: getPoseAt(pose, timestamp)
  double argument = 0;
};
QZSIM_API std::vector<PoseQuery> pose_queries(const std::string& serial);

// Sums over every device: streams running now and callbacks registered now.
// Counted: every stream object still alive of the devices attached since the
// last reset(), whether attached now or not (a detached device's streams
// count while anyone holds them).
QZSIM_API int running_streams();
QZSIM_API int registered_callbacks();

// ---- scripted answers -------------------------------------------------------

QZSIM_API void set_sleep_answer(const std::string& serial, bool answer);   // default true
QZSIM_API void set_wakeup_answer(const std::string& serial, bool answer);  // default true
QZSIM_API void set_setting_answer(const std::string& serial, Kind kind, const std::string& setting,
                                  bool answer);  // default true
// What both SLAM pose queries answer and the pose they write. Without a
// script they answer true and write a pose whose timestamp is the argument:
// the trajectory pose at that instant (see generation), with hostTimestamp
// llround(argument * 1e9).
// With write == false the query leaves the caller's pose untouched.
QZSIM_API void set_pose_answer(const std::string& serial, bool answer, const qz::Pose& pose, bool write = true);

// Faults: the named request throws std::runtime_error("simulated fault: <op>")
// for its next `times` calls (times < 0: until cleared). Ops:
//   global (serial ""):  "discovery"
//   device:              "info", "serial", "sleep", "wakeup"
//   stream (kind given): "accessor", "start", "stop", "register", "unregister",
//                        "pose" (SLAM pose queries), "setting" (any camera setting)
//
// A faulted request is not performed: it changes nothing and is neither
// logged nor counted anywhere (requests, accessor_calls, discovery_calls...).
// times == 0 clears that fault. Faults on a stream the device lacks never
// fire. Throws std::invalid_argument for an op not listed for that overload,
// "pose" on a stream other than SLAM and "setting" on one that is no camera.
QZSIM_API void inject_fault(const std::string& serial, const std::string& op, int times = 1);
QZSIM_API void inject_fault(const std::string& serial, Kind kind, const std::string& op, int times = 1);
QZSIM_API void clear_faults();

// ---- delivery ---------------------------------------------------------------

// Calls every callback registered on the stream, synchronously on the calling
// thread, and returns how many were called. Safe from any number of threads at
// once. Allocates nothing. Throws std::invalid_argument when the sample type
// does not belong to `kind`.
//
// Callbacks are called whether or not the stream is started, in slot order.
// A callback is called only while registered: once unregisterCallback() has
// returned it is never called again, and stop() returns only after every call
// in progress on its stream has returned (deliveries beginning meanwhile wait
// for it). A callback may unregister itself or stop its own stream; neither
// waits for the calling callback. An exception from a callback propagates out
// of deliver() and the remaining callbacks miss that sample.
QZSIM_API int deliver(const std::string& serial, Kind kind, const qz::Pose& sample);
QZSIM_API int deliver(const std::string& serial, Kind kind, const qz::Imu& sample);
QZSIM_API int deliver(const std::string& serial, Kind kind, const qz::Event& sample);
QZSIM_API int deliver(const std::string& serial, Kind kind, const qz::Orientation& sample);
QZSIM_API int deliver(const std::string& serial, Kind kind, const qz::FisheyeImages& sample);
QZSIM_API int deliver(const std::string& serial, Kind kind, const qz::ColorImage& sample);
QZSIM_API int deliver(const std::string& serial, Kind kind, const qz::DepthImage& sample);
QZSIM_API int deliver(const std::string& serial, Kind kind, const qz::SgbmImage& sample);
QZSIM_API int deliver(const std::string& serial, Kind kind, const qz::EyetrackingImage& sample);
QZSIM_API int deliver(const std::string& serial, Kind kind, const qz::QZ_ET_EYE_DATA_EX& sample);
QZSIM_API int deliver(const std::string& serial, Kind kind, const qz::QZ_IRIS_DATA& sample);
QZSIM_API int deliver(const std::string& serial, Kind kind, const qz::GestureData& sample);
QZSIM_API int deliver(const std::string& serial, Kind kind, const std::vector<unsigned char>& sample);
QZSIM_API int deliver(const std::string& serial, Kind kind, const qz::GPSDistanceData& sample);
QZSIM_API int deliver(const std::string& serial, Kind kind, const qz::TerrestrialMagnetismData& sample);
QZSIM_API int deliver(const std::string& serial, Kind kind, const qz::MicData& sample);
QZSIM_API int deliver(const std::string& serial, Kind kind, const std::vector<qz::Object>& sample);
QZSIM_API int deliver(const std::string& serial, Kind kind, const std::vector<qz::Det2dObject>& sample);
QZSIM_API int deliver(const std::string& serial, Kind kind, const qz::ClampData& sample);

// ---- buffers ----------------------------------------------------------------

// A new SDK byte buffer of `size` bytes, every byte `fill`; counted live until
// its last owner drops it.
QZSIM_API qz::DataHandle make_buffer(std::size_t size, uint8_t fill = 0);
// The same with the given bytes.
QZSIM_API qz::DataHandle make_buffer(const std::vector<uint8_t>& bytes);
// Buffers made by the simulator (by make_buffer or its generators) still alive.
QZSIM_API long live_buffers();

}  // namespace qzsim

#endif  // QZSIM_H
