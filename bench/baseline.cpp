/*
 * Implements the hand-written baselines and the forwarding calls into the library's callbacks. The
 * registry finds a device under its map lock and copies the pose under the device's own lock; the
 * two are never held together, so a pose copy does not hold up lookups.
 */
#include "baseline.h"

namespace qzbench {

void HandRegistry::add(int id, const jb_qz::PoseData& pose) {
  auto device = std::make_shared<HandDevice>();
  device->slam.pose = pose;
  device->slam.has_data = true;
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[id] = std::move(device);
}

void HandRegistry::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.clear();
}

__attribute__((noinline)) int HandRegistry::get_pose(int id, jb_qz::PoseData* out) {
  std::shared_ptr<HandDevice> device;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return -9;
    // This handle keeps the device alive after the map lock is dropped, even if clear() or another
    // add() for the id discards it.
    device = it->second;
  }
  std::lock_guard<std::mutex> lock(device->slam.mutex);
  if (!device->slam.has_data) return -1;
  *out = device->slam.pose;
  return 0;
}

__attribute__((noinline)) void hand_store(ImuSlot& slot, const qz::Imu& sample) {
  const int64_t now = slot.stamping.load(std::memory_order_relaxed) ? 1 : 0;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (!slot.started) {
      ++slot.dropped;
      return;
    }
    slot.data = sample;
    slot.has_data = true;
    ++slot.sequence;
    ++slot.stored_since_start;
    slot.stored_at_ns = now;
    // Read under the lock so that notify_all can run after unlocking, when woken threads need not
    // wait for this one.
    wake = slot.waiters > 0;
  }
  if (wake) slot.cv.notify_all();
}

__attribute__((noinline)) void library_store(ImuStream& slot, const qz::Imu& sample) { slot.callback(sample); }

__attribute__((noinline)) void library_store(ColorStream& slot, const qz::ColorImage& sample) {
  slot.callback(sample);
}

__attribute__((noinline)) void library_store(PoseStream& slot, const qz::Pose& sample) { slot.callback(sample); }

}  // namespace qzbench
