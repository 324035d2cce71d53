// The simulated world every figure runs in: four devices, each with SLAM,
// IMU and colour camera started and one sample of each cached, and the
// frames the image figures deliver. Built once before the run.
#ifndef QZBENCH_WORLD_H
#define QZBENCH_WORLD_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "baseline.h"
#include "qz_device.h"
#include "qz_sdk.h"

namespace qzbench {

// Enough devices for every thread of the scaling figures to have its own.
constexpr int kDevices = 16;
// Frames cycled by the cold-copy figure: together twice and more the size of
// this machine's last-level cache, so each one has left the cache by the
// time it comes round again.
constexpr int kColdFrames = 16;
constexpr uint32_t kSmallFrameBytes = 1024;
constexpr uint32_t kLargeFrameBytes = QZ_COLOR_IMAGE_CAPACITY;  // 640 x 2560 x 3: the record's whole capacity

struct World {
  std::array<std::string, kDevices> serials;
  std::array<int, kDevices> ids{};
  std::array<std::shared_ptr<jb_qz::QZDevice>, kDevices> devices;
  qz::Pose pose;
  qz::Imu imu{};
  // Two large frames so that a delivery always replaces a different buffer,
  // held here for the whole run so that no store frees one.
  std::array<qz::ColorImage, 2> large_frames;
  qz::ColorImage small_frame;
  // A frame with its own buffer for a device the delay figures do not store
  // into: sharing a buffer would share its reference count with the store.
  qz::ColorImage other_frame;
  std::array<qz::ColorImage, kColdFrames> cold_frames;
  // The cached samples as the getters hand them out, which the floor
  // (floor/floor.h) holds for every device too.
  jb_qz::PoseData pose_record{};
  jb_qz::ImuData imu_record{};
  HandRegistry hand_registry;
  // Attached but not opened: the close-latency figures open and close it.
  std::string close_serial = "QZBENCH-CLOSE";
  ImuSlot hand_imu;
};

// Builds the world; false (with a line on stderr) when the simulator or the
// library does not behave as the figures need.
bool build_world();
// Closes every device and empties the simulator.
void tear_down_world();
World& world();

// Caches `frame` in device k's colour slot through the simulator's delivery.
bool cache_color_frame(int k, const qz::ColorImage& frame);

// Runs a piece of setup with the library's progress lines on stdout (or
// another descriptor) muted.
class QuietStdout {
 public:
  explicit QuietStdout(int fd = 1);
  ~QuietStdout();
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int fd_;
  int saved_ = -1;
};

}  // namespace qzbench

#endif  // QZBENCH_WORLD_H
