/*
 * Sets up and takes down the simulated devices that the benchmarks measure, with identical fixed
 * samples on each one. build_world attaches the devices, opens them through the library, pushes
 * samples through the simulator and copies what the getters return into the hand-written registry
 * and the floor's table, so the baselines hold the same records as the library. The state lives
 * behind one global pointer, so world() and cache_color_frame may be called only between
 * build_world and tear_down_world.
 */
#include "world.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "floor.h"
#include "qzlib.h"
#include "qzsim.h"

namespace qzbench {

namespace {

World* g_world = nullptr;

qz::ColorImage make_frame(uint32_t bytes, uint8_t fill, int64_t width, int64_t height) {
  qz::ColorImage frame;
  frame.format = qz::COLOR_FORMAT_RGB;
  frame.width = width;
  frame.height = height;
  frame.data = qzsim::make_buffer(bytes, fill);
  frame.dataSize = bytes;
  frame.timestamp = 1.0;
  frame.hostTimestamp = 1000000000;
  return frame;
}

// Returns false so that a failing step can report and leave in one statement. The line still shows
// during build_world, which mutes descriptor 1 and not stderr.
bool fail(const char* what) {
  std::fprintf(stderr, "qzbench: %s\n", what);
  return false;
}

}  // namespace

QuietStdout::QuietStdout(int fd) : fd_(fd) {
  // Text buffered so far must go out before the descriptor is switched, or it would end up in
  // /dev/null.
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  saved_ = ::dup(fd_);
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, fd_);
    ::close(null);
  }
}

QuietStdout::~QuietStdout() {
  // Flushed while the descriptor still points at /dev/null; anything left in the buffer would
  // appear once the old target is back.
  std::fflush(stdout);
  std::fflush(stderr);
  if (saved_ >= 0) {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
}

World& world() { return *g_world; }

bool cache_color_frame(int k, const qz::ColorImage& frame) {
  return qzsim::deliver(world().serials[k], qzsim::Kind::COLOR_CAMERA, frame) == 1;
}

bool build_world() {
  // Set before any other step because cache_color_frame, called below, reaches the serials through
  // world().
  g_world = new World;
  World& w = *g_world;
  QuietStdout quiet;
  qzsim::reset();

  // Gives position (0.25, 0.5, 0.75), acceleration (0, 0, 9.81), rotation (0, 0.01, 0.02) and
  // magnetic field (40, 41, 42).
  for (int k = 0; k < 3; ++k) {
    w.pose.position[k] = 0.25 * (k + 1);
    w.imu.accelerometer[k] = 9.81 * (k == 2);
    w.imu.gyroscope[k] = 0.01 * k;
    w.imu.magnetometer[k] = 40.0 + k;
  }
  w.pose.quaternion[0] = 1.0;
  w.pose.timestamp = 1.0;
  w.pose.hostTimestamp = 1000000000;
  w.pose.confidence = 1.0;
  w.imu.accelerometerValid = w.imu.gyroscopeValid = w.imu.magnetometerValid = 1;
  w.imu.temperature = 25.0;
  w.imu.timestamp = 1.0;
  w.imu.hostTimestamp = 1000000000;
  w.large_frames[0] = make_frame(kLargeFrameBytes, 0x5a, 2560, 640);
  w.large_frames[1] = make_frame(kLargeFrameBytes, 0xa5, 2560, 640);
  w.small_frame = make_frame(kSmallFrameBytes, 0x33, 32, 32);
  w.other_frame = make_frame(kLargeFrameBytes, 0x3c, 2560, 640);
  for (int k = 0; k < kColdFrames; ++k)
    w.cold_frames[k] = make_frame(kLargeFrameBytes, static_cast<uint8_t>(k), 2560, 640);

  for (int k = 0; k < kDevices; ++k) {
    w.serials[k] = "QZBENCH" + std::to_string(k);
    qzsim::DeviceSpec spec;
    spec.serial = w.serials[k];
    spec.info = {{"model", "QZ-SIM bench"}};
    spec.streams = {qzsim::Kind::SLAM, qzsim::Kind::IMU_SENSOR, qzsim::Kind::COLOR_CAMERA};
    qzsim::attach(spec);
  }
  {
    // This serial stays out of w.serials, so the opening loop below passes it by.
    qzsim::DeviceSpec spec;
    spec.serial = w.close_serial;
    spec.info = {{"model", "QZ-SIM bench"}};
    spec.streams = {qzsim::Kind::SLAM, qzsim::Kind::IMU_SENSOR};
    qzsim::attach(spec);
  }
  for (int k = 0; k < kDevices; ++k) {
    // Success is coded differently per call: a positive id here, 1 from the stream start, 0 from
    // the getters. The IMU has no flag in qz_init and is started separately.
    const int id = qz_init(w.serials[k].c_str(), true, false, true, false);
    if (id <= 0) return fail("qz_init failed on a simulated device");
    if (qz_imu_sensor_init(id) != 1) return fail("the IMU stream did not start");
    w.ids[k] = id;
    w.devices[k] = jb_qz::QZDeviceTool::get_instance(id);
    if (!w.devices[k]) return fail("an open device is missing from the registry");
    if (qzsim::deliver(w.serials[k], qzsim::Kind::SLAM, w.pose) != 1 ||
        qzsim::deliver(w.serials[k], qzsim::Kind::IMU_SENSOR, w.imu) != 1 || !cache_color_frame(k, w.large_frames[0]))
      return fail("the simulator did not deliver to the library's callbacks");
    jb_qz::PoseData pose{};
    if (qz_get_slam_data(id, &pose) != 0) return fail("no pose cached after delivery");
    w.hand_registry.add(id, pose);
    if (qz_get_imu_sensor_data(id, &w.imu_record) != 0) return fail("no IMU sample cached after delivery");
    w.pose_record = pose;
    if (qzfloor_add(id) != 0) return fail("the floor's table has no room for an instance id");
    qzfloor_store_pose(id, &w.pose_record);
    qzfloor_store_imu(id, &w.imu_record);
  }
  return true;
}

void tear_down_world() {
  if (!g_world) return;
  {
    QuietStdout quiet;
    // Our handles go first, so that they do not keep a device alive past its qz_uninit. An id
    // still 0 was never opened and is skipped, which lets a partly built world be torn down.
    for (auto& device : g_world->devices) device.reset();
    for (int id : g_world->ids)
      if (id > 0) qz_uninit(id);
  }
  qzfloor_clear();
  // The world's frames hold simulator buffers, so it must be deleted before live_buffers is read,
  // or they would be counted as left over.
  delete g_world;
  g_world = nullptr;
  qzsim::reset();
  if (qzsim::live_buffers() != 0)
    std::fprintf(stderr, "qzbench: %ld simulator buffers still alive after closing every device\n",
                 qzsim::live_buffers());
}

}  // namespace qzbench
