// The C++ face, qzlib.hpp: a qzlib::Device that closes itself, getters that
// answer std::optional, errors as exceptions, and every queued sample in
// order. It uses the C interface only. Exit status 0 on success.
#include <qzlib.hpp>

#include <chrono>
#include <cstdio>

int main() {
  try {
    const std::vector<std::string> serials = qzlib::devices(2.0);
    if (serials.empty()) {
      std::fprintf(stderr, "no device\n");
      return 1;
    }
    qzlib::Device device(serials.front());  // closed by its destructor
    device.enable_queue(qzlib::Stream::imu_sensor, 1024);
    device.start(qzlib::Stream::imu_sensor);
    device.start(qzlib::Stream::color_camera);

    // Samples arrive on the SDK's threads: wait (at most 5 s) for the first.
    if (!device.wait_for_sample(qzlib::Stream::imu_sensor)) {
      std::fprintf(stderr, "no IMU sample\n");
      return 1;
    }
    if (std::optional<qzlib::ImuData> imu = device.imu())
      std::printf("imu t=%.3f accel=(%.2f, %.2f, %.2f)\n", imu->timestamp, imu->vector1[0], imu->vector1[1],
                  imu->vector1[2]);

    // Every queued IMU sample in order; leaving the loop leaves the rest queued.
    int taken = 0;
    for (const auto& queued : device.imu_samples(std::chrono::seconds(2))) {
      if (++taken == 1) std::printf("queued imu #%llu\n", static_cast<unsigned long long>(queued.info.sequence));
      if (taken == 10) break;
    }
    std::printf("took %d queued imu samples, %d still queued\n", taken,
                device.queue_stats(qzlib::Stream::imu_sensor).queued);

    if (device.wait_for_sample(qzlib::Stream::color_camera))
      if (std::optional<qzlib::Image> image = device.color_image())
        std::printf("colour %dx%d, %zu bytes\n", image->width, image->height, image->data.size());

    try {
      device.set_color_camera_framerate(15.0f);
      std::printf("colour framerate 15 accepted\n");
    } catch (const qzlib::Refused& refused) {
      std::printf("colour framerate 15 refused: %s\n", refused.what());
    }
    return taken == 10 ? 0 : 1;
  } catch (const qzlib::Error& error) {
    // The code (compare with QZ_ERR_* of qzlib.h), the entry point and the text.
    std::fprintf(stderr, "%s (code %d)\n", error.what(), error.code());
    return 1;
  }
}
