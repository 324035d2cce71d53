// C wrappers over the simulator's C++ control API, for the Python and C#
// tests (neither can call C++). Kinds are stream numbers (QZ_STREAM_*). Every
// function catches what the simulator throws and answers -1 instead.
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "qzsim.h"
#ifdef QZSIM_SHIM_RECORDINGS
#include "qzrec.h"
#include "qzrec_records.h"
#endif

// Lets callers that can bind only C symbols drive the simulator. The entry points turn plain ints,
// pointers and sizes into the simulator's C++ types, make their call inside guarded() and hand
// back an int. Control calls answer 0 on success, the deliver functions pass on what
// qzsim::deliver returned, and the two queries return the simulator's own number. The recording
// writer goes through qzrec instead and is built only with QZSIM_SHIM_RECORDINGS. No state is kept
// here, so one call affects another only through the simulator or a file on disk.
#define QZSIM_SHIM_API extern "C" __attribute__((visibility("default")))

namespace {

// An exception must not cross the extern "C" boundary, so each wrapper runs its whole body in
// here, conversions included: a std::length_error or std::bad_alloc raised while copying input
// becomes -1 just as a simulator error does.
template <typename Body>
int guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception&) {
    return -1;
  } catch (...) {
    return -1;
  }
}

// The cast checks no range: a number that names no stream goes on to the simulator unchanged.
qzsim::Kind kind_of(int kind) { return static_cast<qzsim::Kind>(kind); }

}  // namespace

QZSIM_SHIM_API int qzsim_shim_reset() {
  return guarded([] {
    qzsim::reset();
    return 0;
  });
}

// Attaches a device with `count` streams from `kinds` (count < 0: all of them).
QZSIM_SHIM_API int qzsim_shim_attach(const char* serial, const int* kinds, int count) {
  return guarded([&] {
    qzsim::DeviceSpec device;
    device.serial = serial;
    device.info = {{"model", "QZ-SIM"}};
    // A negative count keeps the stream list DeviceSpec starts with and does not read kinds, which
    // may then be null. A count of 0 clears the list and adds nothing, so the device is attached
    // without streams.
    if (count >= 0) {
      device.streams.clear();
      for (int i = 0; i < count; ++i) device.streams.push_back(kind_of(kinds[i]));
    }
    qzsim::attach(device);
    return 0;
  });
}

// Attaches the recording at `path` as a device, played at `speed` (0: as
// fast as possible), looping when `loop`.
QZSIM_SHIM_API int qzsim_shim_attach_recording(const char* path, double speed, int loop) {
  return guarded([&] {
    qzsim::PlaybackOptions options;
    options.speed = speed;
    // Flags cross the C boundary as int; any nonzero value counts as true, here and in the other
    // wrappers.
    options.loop = loop != 0;
    qzsim::attach_recording(path, options);
    return 0;
  });
}

#ifdef QZSIM_SHIM_RECORDINGS
// Writes a recording of `count` events of device `serial`, 0.1 s apart,
// codes 1, 2, 3, ...
QZSIM_SHIM_API int qzsim_shim_write_events(const char* path, const char* serial, int count) {
  return guarded([&] {
    // Writer refuses a path that already exists, so a second call with the same path answers -1
    // and leaves the first file as it was.
    qzrec::Writer w(path);
    w.set_meta("serial", std::string(serial));
    const int events = w.add_stream(qzrec::describe<jb_qz::EventData>("event_stream", "Event Stream", "EventData"));
    // Sequence numbers start at 1 and both times derive from i: event 3 gets about 0.3 s,
    // 300000000 ns and code 3. A count of 0 or less leaves a recording that has the stream but no
    // samples.
    for (int64_t i = 1; i <= count; ++i) {
      const jb_qz::EventData e{0.1 * double(i), i * 100000000, i};
      qzrec::SampleIn s;
      s.sequence = static_cast<uint64_t>(i);
      s.stored_ns = i * 100000000;
      // The record is borrowed, not copied; e lives long enough because add() executes the insert
      // before it returns.
      s.record = &e;
      s.record_size = sizeof e;
      w.add(events, s);
    }
    // Closed here and not by the destructor, which swallows errors: a failed final commit has to
    // throw inside guarded() to reach the test as -1.
    w.close();
    return 0;
  });
}
#endif

QZSIM_SHIM_API int qzsim_shim_set_generation(int on, double rate_multiplier) {
  return guarded([&] {
    qzsim::set_generation(on != 0, rate_multiplier);
    return 0;
  });
}

QZSIM_SHIM_API int qzsim_shim_set_setting_answer(const char* serial, int kind, const char* setting, int answer) {
  return guarded([&] {
    qzsim::set_setting_answer(serial, kind_of(kind), setting, answer != 0);
    return 0;
  });
}

// The last value the SDK received for a setting, as raw bits (floats bit for bit).
QZSIM_SHIM_API int qzsim_shim_setting_log(const char* serial, int kind, const char* setting, int32_t* int_value,
                                          float* float_value) {
  return guarded([&] {
    // Both outputs are written only after setting_log() has returned, so on -1 they keep their old
    // contents. Otherwise the return value is the log's count, not a plain 0.
    const qzsim::SettingLog log = qzsim::setting_log(serial, kind_of(kind), setting);
    *int_value = log.int_value;
    *float_value = log.float_value;
    return log.count;
  });
}

QZSIM_SHIM_API int qzsim_shim_set_sleep_answer(const char* serial, int answer) {
  return guarded([&] {
    qzsim::set_sleep_answer(serial, answer != 0);
    return 0;
  });
}

QZSIM_SHIM_API int qzsim_shim_running_streams() {
  return guarded([] { return qzsim::running_streams(); });
}

QZSIM_SHIM_API int qzsim_shim_deliver_pose(const char* serial, int kind, const double* position,
                                           const double* quaternion, double timestamp, int64_t host_timestamp,
                                           double confidence) {
  return guarded([&] {
    qz::Pose pose;
    // The destination field sets the length, so the caller's arrays must hold at least as many
    // doubles as those of qz::Pose; a shorter one would be read past its end.
    std::memcpy(pose.position, position, sizeof pose.position);
    std::memcpy(pose.quaternion, quaternion, sizeof pose.quaternion);
    pose.timestamp = timestamp;
    pose.hostTimestamp = host_timestamp;
    pose.confidence = confidence;
    return qzsim::deliver(serial, kind_of(kind), pose);
  });
}

QZSIM_SHIM_API int qzsim_shim_deliver_imu(const char* serial, const double* accelerometer, const double* gyroscope,
                                          const uint8_t* valid, const double* magnetometer, double temperature,
                                          double timestamp, int64_t host_timestamp) {
  return guarded([&] {
    // The braces value-initialise the struct, so a plain field not assigned below is zero instead
    // of indeterminate.
    qz::Imu imu{};
    std::memcpy(imu.accelerometer, accelerometer, sizeof imu.accelerometer);
    std::memcpy(imu.gyroscope, gyroscope, sizeof imu.gyroscope);
    // valid points to three flags, in the order accelerometer, gyroscope, magnetometer.
    imu.accelerometerValid = valid[0];
    imu.gyroscopeValid = valid[1];
    imu.magnetometerValid = valid[2];
    std::memcpy(imu.magnetometer, magnetometer, sizeof imu.magnetometer);
    imu.temperature = temperature;
    imu.timestamp = timestamp;
    imu.hostTimestamp = host_timestamp;
    return qzsim::deliver(serial, qzsim::Kind::IMU_SENSOR, imu);
  });
}

QZSIM_SHIM_API int qzsim_shim_deliver_color(const char* serial, int format, int64_t width, int64_t height,
                                            const uint8_t* bytes, uint32_t size, double timestamp,
                                            int64_t host_timestamp) {
  return guarded([&] {
    qz::ColorImage image;
    image.format = static_cast<qz::ColorFormat>(format);
    image.width = width;
    image.height = height;
    // The bytes are copied first, so the caller may free or reuse its buffer once this returns.
    // The size is taken as given and not compared with width, height or format.
    image.data = qzsim::make_buffer(std::vector<uint8_t>(bytes, bytes + size));
    image.dataSize = size;
    image.timestamp = timestamp;
    image.hostTimestamp = host_timestamp;
    return qzsim::deliver(serial, qzsim::Kind::COLOR_CAMERA, image);
  });
}

// A byte list (GPS, device status).
QZSIM_SHIM_API int qzsim_shim_deliver_bytes(const char* serial, int kind, const uint8_t* bytes, int size) {
  return guarded([&] {
    return qzsim::deliver(serial, kind_of(kind), std::vector<unsigned char>(bytes, bytes + size));
  });
}

QZSIM_SHIM_API int qzsim_shim_deliver_iris(const char* serial, const uint8_t* left, int left_size,
                                           const uint8_t* right, int right_size, int64_t user_id) {
  return guarded([&] {
    qz::QZ_IRIS_DATA iris;
    // Each eye has its own length, so the two images may differ in size and either may be empty.
    iris.leftIris.assign(left, left + left_size);
    iris.rightIris.assign(right, right + right_size);
    iris.userId = user_id;
    return qzsim::deliver(serial, qzsim::Kind::IRIS_STREAM, iris);
  });
}

// `count` objects for either detector: object i has class i, track i + 100
// (object detector only), the label given, box (i, 2i, 10, 20), confidence
// 0.5 and `keypoints` keypoints (i, k, 0.25).
QZSIM_SHIM_API int qzsim_shim_deliver_objects(const char* serial, int kind, int count, int keypoints,
                                              const char* label) {
  return guarded([&] {
    // Generic because the two detectors use different structs that share these field names;
    // trackId is set outside, in the qz::Object branch. Object 2 gets class 2 and the box (2, 4,
    // 10, 20), and in that branch track 102.
    auto fill = [&](auto& object, int i) {
      object.classId = i;
      object.label = label;
      object.confidence = 0.5f;
      object.x = static_cast<float>(i);
      object.y = static_cast<float>(2 * i);
      object.width = 10;
      object.height = 20;
      for (int k = 0; k < keypoints; ++k) object.keypoints.push_back({double(i), double(k), 0.25});
    };
    if (kind_of(kind) == qzsim::Kind::OBJECT_DETECTOR) {
      // A negative count turns into a huge size_t here, the vector's constructor throws, and
      // guarded() answers -1.
      std::vector<qz::Object> objects(static_cast<std::size_t>(count));
      for (int i = 0; i < count; ++i) {
        fill(objects[i], i);
        objects[i].trackId = i + 100;
      }
      return qzsim::deliver(serial, kind_of(kind), objects);
    }
    // Every other kind is sent as Det2dObject; one that is neither detector is not turned away
    // here but left to deliver().
    std::vector<qz::Det2dObject> objects(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) fill(objects[i], i);
    return qzsim::deliver(serial, kind_of(kind), objects);
  });
}

// A depth frame: DEPTH16 or raw, `scale` metres per unit.
QZSIM_SHIM_API int qzsim_shim_deliver_depth(const char* serial, int format, int64_t width, int64_t height,
                                            const uint8_t* bytes, uint32_t size, double scale) {
  return guarded([&] {
    qz::DepthImage image;
    image.format = static_cast<qz::DepthFormat>(format);
    image.width = width;
    image.height = height;
    image.scale = scale;
    image.data = qzsim::make_buffer(std::vector<uint8_t>(bytes, bytes + size));
    image.dataSize = size;
    image.timestamp = 1.0;
    image.hostTimestamp = 1000000000;
    return qzsim::deliver(serial, qzsim::Kind::TOF_CAMERA, image);
  });
}

// A fisheye set of `count` width x height images, image k filled with k + fill.
QZSIM_SHIM_API int qzsim_shim_deliver_fisheye(const char* serial, int count, int64_t width, int64_t height,
                                              int fill) {
  return guarded([&] {
    qz::FisheyeImages set;
    // Times and frame number are constants, so repeated calls deliver sets with the same stamps.
    set.timestamp = 2.0;
    set.hostTimestamp = 2000000000;
    set.frameNumber = 5;
    for (int k = 0; k < count; ++k) {
      qz::GrayScaleImage image;
      image.width = width;
      image.height = height;
      // One byte per pixel, all alike within an image, so a test can tell which image it got. The
      // sum is cut to 8 bits: with fill 250, image 10 holds 260 - 256 = 4.
      image.data = qzsim::make_buffer(static_cast<std::size_t>(width * height), static_cast<uint8_t>(k + fill));
      set.images.push_back(image);
    }
    return qzsim::deliver(serial, qzsim::Kind::FISHEYE_CAMERAS, set);
  });
}
