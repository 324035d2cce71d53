// The floor's seqlock: the textbook form (plain copies between fences), the
// cheapest a lock-free reader of a whole record can be on this machine.
#include "floor.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

// Keeps one pose and one IMU record per device in a table of atomic pointers indexed by id. Once
// qzfloor_add has filled a slot, stores and getters reach the device through find and copy whole
// records under a seqlock. For an unlisted id a store does nothing and a getter returns -9.
template <typename Record>
struct alignas(64) Seqlocked {
  std::atomic<uint64_t> count{0};
  Record record{};

  void store(const Record& in) noexcept {
    // The count is odd during a copy: the first store takes it from 0 to 1, then 2.
    const uint64_t c = count.load(std::memory_order_relaxed);
    count.store(c + 1, std::memory_order_relaxed);
    // Orders the odd count before the record's bytes, so a reader that copied new bytes fails its
    // recheck and retries.
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(static_cast<void*>(&record), &in, sizeof(Record));
    count.store(c + 2, std::memory_order_release);
  }
  void load(Record& out) const noexcept {
    for (;;) {
      const uint64_t before = count.load(std::memory_order_acquire);
      if ((before & 1) == 0) {
        std::memcpy(static_cast<void*>(&out), &record, sizeof(Record));
        // Keeps the recheck from being done ahead of the copy.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (count.load(std::memory_order_relaxed) == before) return;
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
};

struct FloorDevice {
  int id = 0;
  Seqlocked<PoseData> pose;
  Seqlocked<ImuData> imu;
};

constexpr unsigned kTableSize = 256;
std::atomic<FloorDevice*> g_table[kTableSize];

inline FloorDevice* find(int id) noexcept {
  if (id <= 0) return nullptr;
  // Ids 256 apart share a slot: 257 lands on slot 1, and the id comparison rejects it if 1 is
  // listed there.
  FloorDevice* device = g_table[static_cast<unsigned>(id) % kTableSize].load(std::memory_order_acquire);
  return device && device->id == id ? device : nullptr;
}

}  // namespace

extern "C" {

int qzfloor_add(int id) {
  if (id <= 0) return -1;
  std::atomic<FloorDevice*>& slot = g_table[static_cast<unsigned>(id) % kTableSize];
  if (slot.load() != nullptr) return -1;
  auto* device = new FloorDevice;
  device->id = id;
  // Pairs with the acquire load in find, which thus sees the id already set.
  slot.store(device, std::memory_order_release);
  return 0;
}

void qzfloor_clear() {
  for (auto& slot : g_table) delete slot.exchange(nullptr);
}

void qzfloor_store_pose(int id, const PoseData* pose) {
  if (FloorDevice* device = find(id)) device->pose.store(*pose);
}

void qzfloor_store_imu(int id, const ImuData* imu) {
  if (FloorDevice* device = find(id)) device->imu.store(*imu);
}

int qzfloor_get_pose(int id, PoseData* out) {
  if (!out) return -2;
  FloorDevice* device = find(id);
  if (!device) return -9;
  device->pose.load(*out);
  return 0;
}

int qzfloor_get_imu(int id, ImuData* out) {
  if (!out) return -2;
  FloorDevice* device = find(id);
  if (!device) return -9;
  device->imu.load(*out);
  return 0;
}

}  // extern "C"
