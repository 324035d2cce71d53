// The best a user could do by hand, measured next to the library, and the
// out-of-line entry points through which the figures call the library's slot
// callbacks (the SDK reaches them through a function object, never inlined).
#ifndef QZBENCH_BASELINE_H
#define QZBENCH_BASELINE_H

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "qz_device.h"
#include "qz_sdk.h"
#include "qzlib.h"

namespace qzbench {

// Hand-written pose cache: one mutex-guarded record per device.
struct PoseSlot {
  std::mutex mutex;
  bool has_data = false;
  jb_qz::PoseData pose{};
};

struct HandDevice {
  PoseSlot slam;
};

// Hand-written registry: id -> device under one mutex, the device held by a
// shared handle for the duration of the call, as the library does.
class HandRegistry {
 public:
  void add(int id, const jb_qz::PoseData& pose);
  void clear();
  // Map lookup under the mutex, shared-handle copy, slot lock, 80-byte copy.
  int get_pose(int id, jb_qz::PoseData* out);

 private:
  std::mutex mutex_;
  std::map<int, std::shared_ptr<HandDevice>> devices_;
};

// Hand-written IMU cache doing what the library's store does: the started
// check, the assignment and the statistics (sequence, count since start,
// store time once asked for, waiter check), under a mutex.
struct ImuSlot {
  std::mutex mutex;
  std::atomic<bool> started{true};
  std::atomic<bool> stamping{false};
  bool has_data = false;
  qz::Imu data{};
  uint64_t sequence = 0;
  uint64_t stored_since_start = 0;
  uint64_t dropped = 0;
  int64_t stored_at_ns = 0;
  int waiters = 0;
  std::condition_variable cv;
};
void hand_store(ImuSlot& slot, const qz::Imu& sample);

using ImuStream = decltype(jb_qz::QZDevice::imu_sensor_);
using ColorStream = decltype(jb_qz::QZDevice::color_camera_);
using PoseStream = decltype(jb_qz::QZDevice::slam_);

// The library's callbacks, called out of line like the SDK calls them.
void library_store(ImuStream& slot, const qz::Imu& sample);
void library_store(ColorStream& slot, const qz::ColorImage& sample);
void library_store(PoseStream& slot, const qz::Pose& sample);

}  // namespace qzbench

#endif  // QZBENCH_BASELINE_H
