// The library's view of the device SDK (libqzsdk.so, namespace qz).
//
// This header declares exactly what qzlib uses of the vendor SDK: discovery,
// the device object, the stream objects and the sample types, with the fields,
// field order and defaults the library relies on. The simulated SDK in sdk/sim
// implements it; a vendor SDK that matches these declarations can stand in its
// place (see the README, QZLIB_SDK_DIR).
//
// Time stamps on every sample: `timestamp` is seconds (double) on the device's
// clock; `hostTimestamp` is the same instant on the same clock in nanoseconds.
//
// Threading: sample callbacks run on SDK threads, concurrently with each other
// and with any request. unregisterCallback() and stop() return only after every
// in-flight call of the affected callbacks has returned.
#ifndef QZ_SDK_H
#define QZ_SDK_H

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qz_stream_types.h"

#define QZSDK_API __attribute__((visibility("default")))

namespace qz {

// ---- enumerations -----------------------------------------------------------

enum SlamStartMode : int { SLAM_START_MODE_DEFAULT = 0, SLAM_START_MODE_RELOCALIZE = 1 };
enum DeviceSupport : int { DEVICE_SUPPORT_ALL = 0, DEVICE_SUPPORT_USB_ONLY = 1 };

enum ColorFormat : int32_t { COLOR_FORMAT_RGB = 0, COLOR_FORMAT_BGR = 1, COLOR_FORMAT_YUYV = 2, COLOR_FORMAT_DEPTH16 = 3 };
enum DepthFormat : int32_t { DEPTH_FORMAT_RAW = 0, DEPTH_FORMAT_DEPTH16 = 1 };

// Shared handle on read-only bytes allocated by the SDK (pixels, audio).
using DataHandle = std::shared_ptr<const uint8_t>;

// ---- sample types -----------------------------------------------------------

// Quaternions are (w, x, y, z).
struct QZSDK_API Pose {
  double position[3];         // metres
  double rotation[9];         // row-major 3x3 rotation matrix
  double timestamp;           // seconds
  int64_t hostTimestamp;      // nanoseconds, same clock
  double quaternion[4];       // (w, x, y, z)
  double confidence;          // 0..1
  double linearVelocity[3];   // m/s
  double angularVelocity[3];  // rad/s
  Pose();                     // identity at the origin, stamps -1, confidence 0
};

struct Imu {
  double accelerometer[3];  // m/s^2
  double gyroscope[3];      // rad/s
  uint8_t accelerometerValid;
  uint8_t gyroscopeValid;
  uint8_t magnetometerValid;
  double magnetometer[3];   // microtesla; starts on the next 8-byte boundary
  double temperature;       // degrees Celsius
  double timestamp;
  int64_t hostTimestamp;
};

struct QZSDK_API Orientation {
  double rotation[9];  // row-major 3x3 rotation matrix
  double timestamp;
  int64_t hostTimestamp;
  Orientation();                                // identity, stamps -1
  std::array<double, 4> quaternion() const;     // (w, x, y, z) of `rotation`
};

struct Event {
  double timestamp;
  int64_t hostTimestamp;
  int64_t code;
};

struct ClampData {
  double value0;
  double value1;
};

struct ColorImage {
  ColorFormat format = COLOR_FORMAT_RGB;
  int64_t width = 0;
  int64_t height = 0;
  DataHandle data;
  uint32_t dataSize = 0;
  double timestamp = std::numeric_limits<double>::infinity();
  int64_t hostTimestamp = std::numeric_limits<int64_t>::min();
};

struct SgbmImage {
  ColorFormat format = COLOR_FORMAT_DEPTH16;
  int64_t width = 0;
  int64_t height = 0;
  DataHandle data;
  uint32_t dataSize = 0;
  double timestamp = std::numeric_limits<double>::infinity();
  int64_t hostTimestamp = std::numeric_limits<int64_t>::min();
};

struct DepthImage {
  DepthFormat format = DEPTH_FORMAT_DEPTH16;
  int64_t width = 0;
  int64_t height = 0;
  double scale = 0.0;  // metres per depth unit
  DataHandle data;
  uint32_t dataSize = 0;
  double timestamp = std::numeric_limits<double>::infinity();
  int64_t hostTimestamp = std::numeric_limits<int64_t>::min();
};

// One grey-scale image of a set: width * height bytes, one per pixel.
struct GrayScaleImage {
  int64_t width = 0;
  int64_t height = 0;
  DataHandle data;
};

struct FisheyeImages {
  double timestamp = std::numeric_limits<double>::infinity();
  int64_t hostTimestamp = std::numeric_limits<int64_t>::min();
  std::vector<GrayScaleImage> images;
  int64_t frameNumber = 0;
};

struct EyetrackingImage {
  double timestamp = std::numeric_limits<double>::infinity();
  int64_t hostTimestamp = std::numeric_limits<int64_t>::min();
  std::vector<GrayScaleImage> images;
};

struct MicData {
  double timestamp = std::numeric_limits<double>::infinity();
  int64_t hostTimestamp = std::numeric_limits<int64_t>::min();
  DataHandle data;  // interleaved 16-bit PCM
  uint32_t dataSize = 0;
};

struct QZ_IRIS_DATA {
  std::vector<uint8_t> leftIris;
  std::vector<uint8_t> rightIris;
  int64_t userId = 0;
};

// Eye-tracking record, copied whole; 728 bytes.
struct QZ_ET_EYE_DATA_EX {
  double timestamp;
  int64_t hostTimestamp;
  double gazeOrigin[3];
  double gazeDirection[3];
  double pupilDiameter[2];
  double openness[2];
  uint8_t reserved[728 - 12 * 8];
};
static_assert(sizeof(QZ_ET_EYE_DATA_EX) == 728, "gaze record is 728 bytes");

struct GestureData {
  double values[10];
};

struct GPSDistanceData {
  double distance;
  uint8_t valid;
};

struct TerrestrialMagnetismData {
  double field[3];
  double heading;
  double timestamp;
};

// A 24-byte element of a detected object's inner list.
struct Keypoint {
  double x;
  double y;
  double score;
};

struct Object {
  int32_t classId;
  int32_t trackId;
  std::string label;
  double confidence;
  double x;
  double y;
  double width;
  double height;
  std::vector<Keypoint> keypoints;
};

struct Det2dObject {
  int32_t classId;
  std::string label;
  float confidence;
  float x;
  float y;
  float width;
  float height;
  std::vector<Keypoint> keypoints;
};

// ---- streams ----------------------------------------------------------------

// The interface every SDK stream shares.
template <typename T>
class Stream {
 public:
  using Sample = T;
  using Callback = std::function<void(const T&)>;
  virtual ~Stream() = default;
  virtual bool start() = 0;
  virtual bool stop() = 0;
  // The SDK keeps its own copy of `callback`; returns the registration's id.
  virtual int registerCallback(const Callback& callback) = 0;
  virtual bool unregisterCallback(int id) = 0;
};

// The settings the four cameras share.
class Camera {
 public:
  virtual ~Camera() = default;
  virtual bool setResolution(int resolution) = 0;
  virtual bool setFramerate(float framerate) = 0;
  virtual bool setBrightness(int brightness) = 0;
};

class QZSDK_API Slam : public Stream<Pose> {
 public:
  virtual bool startSlam() = 0;  // used instead of start()
  // Pose predicted `time` seconds ahead of now.
  virtual bool getPose(Pose& pose, double time) = 0;
  // Pose at the device time stamp `timestamp`.
  virtual bool getPoseAt(Pose& pose, double timestamp) = 0;
};
class QZSDK_API ImuSensor : public Stream<Imu> {};
class QZSDK_API EventStream : public Stream<Event> {};
class QZSDK_API OrientationStream : public Stream<Orientation> {};
class QZSDK_API FisheyeCameras : public Stream<FisheyeImages>, public Camera {};
class QZSDK_API ColorCamera : public Stream<ColorImage>, public Camera {
 public:
  virtual bool setColorResolution(const int& resolution) = 0;
  virtual bool setRgbMode(const int& mode) = 0;
};
class QZSDK_API TofCamera : public Stream<DepthImage>, public Camera {
 public:
  virtual bool setTofMode(int mode) = 0;
  virtual bool setStreamMode(int mode) = 0;
  virtual bool setDistanceMode(int mode) = 0;
};
class QZSDK_API SgbmCamera : public Stream<SgbmImage> {
 public:
  virtual bool startWithConfig(const std::string& config) = 0;  // used instead of start()
};
class QZSDK_API EyetrackingCamera : public Stream<EyetrackingImage>, public Camera {};
class QZSDK_API GazeStream : public Stream<QZ_ET_EYE_DATA_EX> {};
class QZSDK_API IrisStream : public Stream<QZ_IRIS_DATA> {};
class QZSDK_API GestureStream : public Stream<GestureData> {};
class QZSDK_API GPSStream : public Stream<std::vector<unsigned char>> {};
class QZSDK_API GPSDistanceStream : public Stream<GPSDistanceData> {};
class QZSDK_API TerrestrialMagnetismStream : public Stream<TerrestrialMagnetismData> {};
class QZSDK_API ExternalStream : public Stream<Pose> {};
class QZSDK_API MicStream : public Stream<MicData> {};
class QZSDK_API ObjectDetector : public Stream<std::vector<Object>> {};
class QZSDK_API ObjectDetectorRKNN3588 : public Stream<std::vector<Det2dObject>> {};
class QZSDK_API DeviceStatusStream : public Stream<std::vector<unsigned char>> {};
class QZSDK_API ClampStream : public Stream<ClampData> {};
class QZSDK_API SpheretrackStream : public Stream<Pose> {};

// ---- device -----------------------------------------------------------------

class QZSDK_API Device {
 public:
  virtual ~Device() = default;
  virtual std::map<std::string, std::string> getInfo() = 0;
  virtual std::string getSerialNumber() = 0;
  virtual bool sleep(int level) = 0;
  virtual bool wakeup() = 0;
  // One accessor per stream kind; an empty handle when the device lacks it.
#define QZSDK_DECLARE_ACCESSOR(stem, ENUM, name, start) \
  virtual std::shared_ptr<QZ_STREAM_SDK_TYPE(stem)> QZ_STREAM_ACCESSOR(stem)() = 0;
  QZ_STREAM_TABLE(QZSDK_DECLARE_ACCESSOR)
#undef QZSDK_DECLARE_ACCESSOR
};

// Discovers the attached devices: serial number -> device.
QZSDK_API std::map<std::string, std::shared_ptr<Device>> getDevices(double timeout, const std::string& description,
                                                                   bool* found, SlamStartMode slamStartMode,
                                                                   DeviceSupport deviceSupport);

}  // namespace qz

#endif  // QZ_SDK_H
