// The C++ classes directly: QZDeviceTool discovers and registers devices,
// QZDevice starts streams and copies samples. Exit status 0 on success.
#include <qz_device.h>

#include <cstdio>
#include <memory>

namespace {

// Samples arrive on the SDK's threads: wait (at most 5 s) for the first one
// of `stream`, then copy it with `read`.
template <typename Read>
int first_sample(jb_qz::QZDevice& device, jb_qz::QZStreamId stream, Read read) {
  if (device.wait_for_sample(stream, 0, 5000) != 1) return -1;
  return read();
}

}  // namespace

int main() {
  const auto devices = jb_qz::QZDeviceTool::get_devices(2.0);
  if (devices.empty()) {
    std::fprintf(stderr, "no device\n");
    return 1;
  }
  for (const auto& entry : devices) std::printf("device %s\n", entry.first.c_str());

  const std::string serial = devices.begin()->first;
  std::shared_ptr<jb_qz::QZDevice> device =
      jb_qz::QZDeviceTool::create_instance(serial, false, false, false, false);
  if (!device) {
    std::fprintf(stderr, "cannot open %s\n", serial.c_str());
    return 1;
  }
  const int id = device->instance_id_;
  int failures = 0;

  if (device->imu_sensor_init() && device->orientation_stream_init()) {
    jb_qz::ImuData imu{};
    jb_qz::OrientationData orientation{};
    if (first_sample(*device, jb_qz::QZ_STREAM_IMU_SENSOR, [&] { return device->get_imu_sensor_data(&imu); }) == 0)
      std::printf("imu t=%.3f accel=(%.2f, %.2f, %.2f)\n", imu.timestamp, imu.vector1[0], imu.vector1[1],
                  imu.vector1[2]);
    else
      ++failures;
    if (first_sample(*device, jb_qz::QZ_STREAM_ORIENTATION_STREAM,
                     [&] { return device->get_orientation_stream_data(&orientation); }) == 0)
      std::printf("orientation q=(%.3f, %.3f, %.3f, %.3f)\n", orientation.quaternion[0], orientation.quaternion[1],
                  orientation.quaternion[2], orientation.quaternion[3]);
    else
      ++failures;
    device->imu_sensor_uninit();
    device->orientation_stream_uninit();
  } else {
    ++failures;
  }

  // Camera settings need the camera running: 1 accepted, 0 refused, -1 not started.
  if (device->tof_camera_init()) {
    std::printf("tof framerate 15: %d\n", device->set_tof_camera_framerate(15.0f));
    device->tof_camera_uninit();
  } else {
    ++failures;
  }

  // Drop our handle first: destroy_instance releases the registry's copy,
  // which stops anything still running and closes the device.
  device.reset();
  jb_qz::QZDeviceTool::destroy_instance(id);
  return failures == 0 ? 0 : 1;
}
