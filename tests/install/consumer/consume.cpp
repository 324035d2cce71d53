// Outside program in C++: the registry and device classes of qz_device.h.
#include <qz_device.h>

#include <chrono>
#include <cstdio>
#include <thread>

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
  int rc = -1;
  for (int i = 0; i < 1000 && rc != 0; ++i) {  // gives up after ~10 s
    rc = device->get_imu_sensor_data(&imu);
    if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
