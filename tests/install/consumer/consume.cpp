// Outside program in C++: the registry and device classes of qz_device.h.
#include <qz_device.h>

#include <cstdio>

int main() {
  const auto devices = jb_qz::QZDeviceTool::get_devices(1.0);
  if (devices.empty()) {
    std::fprintf(stderr, "consume_cpp: no device\n");
    return 1;
  }
  const std::string serial = devices.begin()->first;
  std::shared_ptr<jb_qz::QZDevice> device =
      jb_qz::QZDeviceTool::create_instance(serial, false, false, false, false);
  if (!device || !device->imu_sensor_init()) {
    std::fprintf(stderr, "consume_cpp: cannot open %s\n", serial.c_str());
    return 1;
  }
  jb_qz::ImuData imu{};
  // Samples arrive on the SDK's threads: wait for the first (at most 10 s).
  const int rc = device->wait_for_sample(jb_qz::QZ_STREAM_IMU_SENSOR, 0, 10000) == 1
                     ? device->get_imu_sensor_data(&imu)
                     : -1;
  const int id = device->instance_id_;
  device->uninit();
  device.reset();
  jb_qz::QZDeviceTool::destroy_instance(id);
  if (rc != 0) {
    std::fprintf(stderr, "consume_cpp: no IMU sample\n");
    return 1;
  }
  std::printf("consume_cpp: %s imu at t=%.3f\n", serial.c_str(), imu.timestamp);
  return 0;
}
