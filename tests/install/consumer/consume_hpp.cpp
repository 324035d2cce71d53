// Outside program in C++ over the header-only face qzlib.hpp, which uses the
// C interface alone.
#include <qzlib.hpp>

#include <chrono>
#include <cstdio>

int main() {
  try {
    const std::vector<std::string> serials = qzlib::devices(1.0);
    if (serials.empty()) {
      std::fprintf(stderr, "consume_hpp: no device\n");
      return 1;
    }
    qzlib::Device device(serials.front());
    device.start(qzlib::Stream::imu_sensor);
    // Samples arrive on the SDK's threads: wait for the first (at most 10 s).
    const std::optional<qzlib::ImuData> imu =
        device.wait_for_sample(qzlib::Stream::imu_sensor, 0, std::chrono::seconds(10)) ? device.imu() : std::nullopt;
    if (!imu) {
      std::fprintf(stderr, "consume_hpp: no IMU sample\n");
      return 1;
    }
    std::printf("consume_hpp: %s imu at t=%.3f\n", device.serial().c_str(), imu->timestamp);
    return 0;
  } catch (const qzlib::Error& error) {
    std::fprintf(stderr, "consume_hpp: %s\n", error.what());
    return 1;
  }
}
