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
#define QZSIM_KIND(stem, ENUM, name, start) ENUM,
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

// A device's clock against the host's steady clock (CLOCK_MONOTONIC): it
// runs fast by drift_ppm (slow when negative), plus a slow sinusoidal wander
// of the rate, wander_ppm in amplitude, one cycle every wander_period_s.
// |drift_ppm| <= 200, 0 <= wander_ppm <= 50, wander_period_s > 0 (else
// std::invalid_argument).
struct ClockSpec {
  double drift_ppm = 30.0;
  double wander_ppm = 1.0;
  double wander_period_s = 120.0;
};

// A stream's delivery from capture to callback: base_ns, plus an
// exponentially distributed jitter of mean jitter_ns, samples delivered in
// capture order; and stalls (a USB-like hold-up) starting at exponentially
// distributed intervals of mean stall_interval_s (0: none), each holding
// every delivery due during its stall_ns and releasing them together at its
// end. All >= 0 (else std::invalid_argument).
struct LatencySpec {
  int64_t base_ns = 0;
  int64_t jitter_ns = 0;
  double stall_interval_s = 0;
  int64_t stall_ns = 0;
};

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
// Every argument of the last qz::getDevices call (zeros and "" before the first).
struct DiscoveryCall {
  double timeout = 0;
  std::string description;
  bool found_pointer = false;  // a non-null bool* was passed
  int slam_start_mode = 0;
  int device_support = 0;
};
QZSIM_API DiscoveryCall last_discovery();

// ---- synthetic generation ---------------------------------------------------

// When on, every started stream of every device produces samples on its own
// thread at its nominal rate times `rate_multiplier`, until it is stopped.
// Off after reset(); on in the default world.
//
// The switch acts on running streams too: turning it off stops and joins
// every generator before returning (no generated sample follows), turning it
// on starts one for every stream already running; a new multiplier applies
// from each generator's next sample. reset() turns it off and the multiplier
// back to 1. Detaching a device does not stop its generators. Throws
// std::invalid_argument unless rate_multiplier is positive and finite.
//
// Timing: samples are stamped at evenly spaced readings of the device clock,
// one stream period apart, at whole multiples of the period (a device's
// streams capture on one grid: the colour camera's frames at 30 Hz and the
// ToF camera's at 15 Hz share every other stamp), never ahead of it. Streams faster than 100 Hz
// arrive in bursts of the samples due every 10 ms (waking a thread costs far
// more than a sample). A generator more than 100 ms behind, held up by slow
// callbacks, drops the backlog. stop() joins the stream's generator before it
// returns, so no generated sample follows it; the first sample is captured
// within one period after start() and delivered its latency later.
//
// Clock: one per device (see "device clock and delivery" below). Samples
// are captured at evenly spaced readings of the device clock, one period
// apart, and each reaches the callbacks its stream's latency after its
// capture. `timestamp` is the capture's device reading in seconds,
// `hostTimestamp` the same reading in nanoseconds.
//
// Content: poses follow a 1 m circle about the origin in the x-y plane, one
// turn every 10 s, facing along the direction of travel (rotation about z),
// with matching velocities; the sphere tracker reports a point 0.25 m above.
// The IMU measures that motion (gravity plus centripetal acceleration, turn
// rate, earth field, all in the body frame) with small noise; orientation is
// the body's rotation. Images and audio are pre-rendered pools of 8 frames
// per kind, shared round-robin by every device while any stream holds them
// (they count in live_buffers() until the last stream of that kind that has
// generated is gone).
//
// Invariants of every generated sample, checkable on a copied record:
//  - stamps: hostTimestamp >= 0 and hostTimestamp == llround(timestamp * 1e9)
//    exactly, and hostTimestamp grows strictly from sample to sample;
//  - Pose (SLAM, external, sphere tracking): confidence ==
//    double(hostTimestamp % 1000) / 1000.0; quaternion (w, x, y, z), w >= 0,
//    is the rotation's;
//  - Imu: temperature == 25.0 + double(hostTimestamp % 1000) / 1000.0; all
//    three valid flags 1;
//  - Event: code == hostTimestamp % 1000;
//  - Orientation: rotation orthonormal;
//  - pooled streams: with i = hostTimestamp % 8, the first byte of every
//    buffer in the sample is i. At the cameras' initial settings (see
//    "Simulated cameras" below for the others): Fisheye: 2 images 640x400,
//    frameNumber counts from 0 at start and frameNumber % 8 == i. Eye
//    tracking: 2 images 400x400. Colour: RGB 1280x720, dataSize == width *
//    height * 3. ToF: DEPTH16 224x172, scale 0.001, dataSize == width *
//    height * 2. SGBM: DEPTH16
//    640x400, dataSize == width * height * 2. Mic: dataSize == 3840 (20 ms of
//    48 kHz stereo 16-bit);
//  - QZ_ET_EYE_DATA_EX: every byte of `reserved` == hostTimestamp & 0xff;
//  - QZ_IRIS_DATA: userId in 1..3; leftIris 64 bytes each == userId,
//    rightIris 64 bytes each == userId + 128 (mod 256);
//  - GestureData: values[k] == values[0] + k;
//  - GPS and device status bytes: one line "$BODY*HH\r\n", HH the upper-case
//    hex XOR of the bytes of BODY (GPS: a GPGGA sentence);
//  - GPSDistanceData: valid == 1, distance >= 0 (the arc travelled);
//  - TerrestrialMagnetismData: heading == atan2(field[1], field[0]) in
//    degrees (to 1e-9); timestamp as for the other stamps;
//  - objects (both detectors): 3 per sample, each with 4 keypoints, the box
//    corners (x, y), (x + width, y), (x + width, y + height), (x, y + height),
//    each with score == confidence (Det2dObject: the sums in float);
//  - ClampData: value1 == 1.0 - value0.
QZSIM_API void set_generation(bool on, double rate_multiplier = 1.0);
QZSIM_API bool generation();

// Sensor-like noise in the pooled frames: every pixel value of the images
// (every 16-bit depth other than 0, every audio sample) moves by a uniform
// whole amount in [-lsb, lsb], clamped to its range, each frame of the pool
// with noise of its own; the first byte of each buffer still carries the
// frame index. Clean synthetic frames compress by hundreds to one, far more
// than a camera's; noise of a few LSB makes compression cost what it does on
// real images. Streams started after the call have it (a running stream
// keeps the frames it started with).
// 0, the default and what reset() restores, renders the clean frames.
// Throws std::invalid_argument outside 0..kMaxFrameNoise.
constexpr int kMaxFrameNoise = 64;
QZSIM_API void set_frame_noise(int lsb);
QZSIM_API int frame_noise();

// Nominal rate of a stream's generator in Hz (a camera's initial frame rate).
QZSIM_API double nominal_rate(Kind kind);

// ---- device clock and delivery ------------------------------------------------

// Every device has its own clock: it "booted" before it was attached (it
// reads 10 to 110 s then, drawn from the seed; jump_clock() right after
// attach() sets another reading), and runs at its rate error (ClockSpec:
// by default 30 ppm fast with a 1 ppm wander; set_clock()).
// Every generated stream delivers each sample its latency after the capture
// (LatencySpec; defaults by kind below). The seed makes all of it, boot
// readings, wander phases, jitter and stalls, the same from run to run: a
// generator's jitter and stalls restart from the seed at each start.
//
// Default latencies (base / jitter mean, all with a stall of 30 ms about
// every 10 s): IMU and orientation 1.5 / 0.3 ms; SLAM, external and sphere
// tracking poses 4 / 1 ms; fisheye 12 / 2 ms, eye tracking 10 / 2 ms, colour
// 25 / 2 ms, ToF 18 / 2 ms, SGBM 30 / 2 ms; every other stream 5 / 1 ms.
//
// Samples handed in through deliver() and played recordings keep the stamps
// they carry and take none of this.
//
// All of these throw std::out_of_range for an unknown serial (as above) and
// are safe from any thread while generators run.
QZSIM_API void set_seed(uint64_t seed);  // devices attached from now on; default 1
QZSIM_API uint64_t seed();
QZSIM_API void set_clock(const std::string& serial, const ClockSpec& spec);  // from now on, continuous
QZSIM_API ClockSpec clock(const std::string& serial);
// The device clock reads `device_ns` now: a reset (back to a small reading)
// or a jump. Running generators stamp their next sample from the new reading.
QZSIM_API void jump_clock(const std::string& serial, int64_t device_ns);
// What the device clock reads at a host steady-clock time (ns since the
// steady clock's epoch, as std::chrono::steady_clock and CLOCK_MONOTONIC).
QZSIM_API int64_t device_time_at(const std::string& serial, int64_t host_ns);
// Ground truth: the host steady-clock time (ns) at which the device clock
// read `device_ns`, i.e. when a sample stamped `device_ns` was captured.
// After a jump back, readings reached twice mean the later time.
QZSIM_API int64_t capture_host_time(const std::string& serial, int64_t device_ns);
QZSIM_API void set_latency(const std::string& serial, Kind kind, const LatencySpec& spec);  // from its next sample
QZSIM_API LatencySpec latency(const std::string& serial, Kind kind);
QZSIM_API LatencySpec default_latency(Kind kind);
// ---- simulated cameras ------------------------------------------------------
//
// The four cameras model their settings. A value inside the camera's range
// is accepted (the setter answers true) and takes effect from the camera's
// next frame; any other value, NaN and the infinities included, is refused
// (false) and changes nothing. Settings belong to the stream object: they
// survive a stop and a start, and a device attached again starts from the
// initial values. Ranges, initial value first:
//
//   every camera   brightness   int 0..100, initial 50: pixel values are
//                               scaled by brightness / 50 (capped at 255);
//                               the ToF camera's depth values do not change
//   colour         framerate    float 1..60 Hz, initial 30
//                  resolution   int code (setColorResolution and the shared
//                  and color_resolution  setResolution set the same size):
//                               0 1280x720 (initial), 1 640x480, 2 320x240
//                  rgb_mode     int, the qz::ColorFormat of the frames:
//                               0 RGB (initial), 1 BGR, 2 YUYV (BT.601, two
//                               bytes a pixel); 3 (DEPTH16) is refused
//   ToF            framerate    float 1..30 Hz, initial 15
//                  resolution   0 224x172 (initial), 1 112x86
//                  stream_mode  int, the qz::DepthFormat of the frames:
//                               0 RAW, 1 DEPTH16 (initial); same pixels
//                  distance_mode 0 long range (initial): scale 0.001 m per
//                               unit; 1 short range: scale 0.00025, the same
//                               scene in finer units
//                  tof_mode     0 (initial) or 1; accepted, frames unchanged
//   fisheye        framerate    float 1..60 Hz, initial 30
//                  resolution   0 640x400 (initial), 1 320x200 (both images)
//   eye tracking   framerate    float 1..120 Hz, initial 60
//                  resolution   0 400x400 (initial), 1 200x200 (both images)
//
// The frame rate sets the generator's rate (times the rate multiplier of
// set_generation), so the time stamps of consecutive frames lie 1/framerate
// apart. A replayed recording (attach_recording) answers the same way but
// plays its frames as recorded. set_setting_answer replaces the verdict
// (for testing how callers take a refusal), but a value outside the range
// never takes effect.
struct CameraSetting {
  double value = 0;    // what the camera uses now
  double minimum = 0;  // accepted range, inclusive
  double maximum = 0;
  double initial = 0;  // where a new stream object starts
  bool is_float = false;  // the frame rate; the others take an int
};
// Throws as setting_log does; a missing stream reports the initial value.
QZSIM_API CameraSetting camera_setting(const std::string& serial, Kind kind, const std::string& setting);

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
//    is logged all the same. start/startSlam/startWithConfig/stop answer true
//    (see set_request_answer).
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
// What a stream's start request (start, startSlam or startWithConfig), its
// stop request or its unregisterCallback of a registered id answers: the
// request is performed and logged as usual, only its bool differs. `op` is
// "start", "stop" or "unregister" (std::invalid_argument otherwise); default
// true. Nothing happens for a stream the device lacks.
QZSIM_API void set_request_answer(const std::string& serial, Kind kind, const std::string& op, bool answer);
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

// ---- playback of recordings --------------------------------------------------

// A recording (what `qzmon record` writes; format in docs/recording.md,
// schema version 1) presented as an attached device: discovery reports it by
// its recorded serial number, getInfo() answers the recorded information
// block, and it has exactly the recorded streams. Each started stream plays
// its recorded samples from the first, in recorded order, on its own thread
// through the same delivery path as the generators, at the recorded pace:
// sample i is delivered start + (stored_i - stored_0) / speed, where start is
// the moment the started stream has its first registered callback (so no
// sample is played to nobody, not even as fast as possible), stored_* are the
// host store times of the recording and stored_0 is the recording's first
// (so streams started together keep their recorded offsets). Every record comes out of the library's getters
// and queues byte for byte as it went in, images with identical bytes (the
// colour/depth/fisheye/eye-tracking records' data pointers are the
// playback's own). After the last sample a stream falls silent, or with
// `loop` starts over one recording length later. qzsim_playback_position
// tells a program that a replay has ended.
//
// Playback ignores set_generation(): it plays while the stream is started.
// stop() joins it like a generator; restarting plays from the first sample
// again. reset() stops it and forgets the device. SLAM pose queries answer
// as without a recording. Sequence numbers are the library's own: a replay
// of a recording without gaps numbers its samples as the recording did.
struct PlaybackOptions {
  double speed = 1.0;   // 2.0: twice as fast; 0 or infinity: as fast as possible
  bool loop = false;    // start over after the last sample
  std::string serial;   // present the device under this serial instead of the recorded one
};

// Attaches the recording at `path` (replacing a device with the same serial)
// and returns its serial number. A missing, truncated, damaged, foreign or
// newer-schema file throws std::runtime_error whose what() is one line
// "<path>: <problem>"; nothing is attached then. Throws
// std::invalid_argument for a negative or NaN speed.
//
// The environment variable QZSIM_PLAYBACK=FILE[:FILE...], read once by the
// simulator when its world is first built, attaches those recordings instead
// of the default device, so unmodified programs open a recording by its
// serial. QZSIM_PLAYBACK_SPEED (a number, or "max") and QZSIM_PLAYBACK_LOOP=1
// set the options. A file that cannot be played gives one line
// "qzsim: <path>: <problem>" on stderr and no device.
QZSIM_API std::string attach_recording(const std::string& path, const PlaybackOptions& options = {});

// qzsim_playback_control (below) for C++: pause or resume, or seek to a
// position in seconds. Throw std::invalid_argument when `serial` plays no
// recording (and for a NaN position).
QZSIM_API void pause_playback(const std::string& serial, bool paused);
QZSIM_API void seek_playback(const std::string& serial, double position_s);

}  // namespace qzsim

// Where a replayed device is in its recording. A plain C entry point on
// purpose: tools that must also run against a vendor SDK look it up at run
// time (dlsym(RTLD_DEFAULT, "qzsim_playback_position")) instead of linking
// it, and copy this layout. The layout only ever grows at the end; the
// caller passes the size it knows and gets that many bytes at most.
extern "C" {
typedef struct QzsimPlaybackPosition {
  double duration_s;  // first to last sample of the recording
  double position_s;  // recorded time of the newest sample played, within the current pass
  double speed;       // 0: as fast as possible
  uint64_t loops;     // passes completed (looping playback)
  int32_t loop;       // 1: starts over after the last sample
  int32_t playing;    // streams started now
  char name[256];     // the recording's file name, without its folder (cut to fit)
  // 1: the end of the recording. The replay does not loop, and every stream
  // started now has played its last sample; no sample follows unless a seek
  // or a restart of the streams plays them again. Programs that wait for
  // samples end on this instead of guessing from silence.
  int32_t ended;
  int32_t paused;     // 1: held by QZSIM_PLAYBACK_PAUSE
} QzsimPlaybackPosition;

// 1 and `*out` filled when `serial` is a device playing a recording, 0 when it
// is any other device or none, -2 for NULL arguments.
QZSIM_API int qzsim_playback_position(const char* serial, QzsimPlaybackPosition* out, size_t size);

// Controls the replay under `serial`, every stream of it at once:
//   QZSIM_PLAYBACK_PAUSE    holds every stream at its next sample; the
//                           recording's clock stands still meanwhile
//   QZSIM_PLAYBACK_RESUME   plays on from there, at the recorded pace
//   QZSIM_PLAYBACK_SEEK     plays from `value` seconds into the recording
//                           (clamped to 0..duration; the current pass when
//                           looping), as if the recording were there now;
//                           a replay that had ended plays again
// A command applies within 20 ms to every stream started then or later.
// 1 done, 0 when `serial` plays no recording, -1 for another command or a
// seek to NaN or an infinity, -2 for a NULL serial.
#define QZSIM_PLAYBACK_PAUSE 1
#define QZSIM_PLAYBACK_RESUME 2
#define QZSIM_PLAYBACK_SEEK 3
QZSIM_API int qzsim_playback_control(const char* serial, int command, double value);

// A simulated camera's setting by the library's setting name (as in
// qz_set_<name>: "color_camera_framerate", "tof_camera_mode", ...), for
// tools that show the current value and the range; looked up at run time
// like qzsim_playback_position, with the same rule for the layout.
typedef struct QzsimCameraSetting {
  double value;
  double minimum;
  double maximum;
  double initial;
  int32_t is_float;
  int32_t reserved;
} QzsimCameraSetting;
// 1 and `*out` filled, 0 for a serial of no simulated device or an unknown
// name, -2 for NULL arguments.
QZSIM_API int qzsim_camera_setting(const char* serial, const char* setting, QzsimCameraSetting* out, size_t size);
}

namespace qzsim {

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
