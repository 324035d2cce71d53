// Single-call figures: getters, the image copy against memcpy, the reference
// getter at two sizes, the SDK-thread cost of storing a sample, and pose
// getters on 1 and 4 threads. Each library figure has its baseline next to it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "alloc_count.h"
#include "baseline.h"
#include "floor.h"
#include "qzlib.h"
#include "qzsim.h"
#include "world.h"

namespace qzbench {
namespace {

// Allocations the measuring thread made during the timed loop, per iteration.
class AllocationCounter {
 public:
  AllocationCounter() : start_(thread_allocations()) {}
  void report(benchmark::State& state, const char* name = "allocs_per_call") const {
    state.counters[name] =
        benchmark::Counter(static_cast<double>(thread_allocations() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  uint64_t start_;
};

// ---- pose getter round trip --------------------------------------------------------

// A getter of a cached fixed-size sample, called in a loop, with the
// allocations it makes.
template <typename Record, int (*Get)(int, Record*)>
void getter_library(benchmark::State& state, const char* failure) {
  const int id = world().ids[0];
  Record record{};
  AllocationCounter allocations;
  for (auto _ : state) {
    const int rc = Get(id, &record);
    if (rc != 0) {
      state.SkipWithError(failure);
      break;
    }
    benchmark::DoNotOptimize(record);
  }
  allocations.report(state);
}

void pose_getter_library(benchmark::State& state) {
  getter_library<jb_qz::PoseData, qz_get_slam_data>(state, "qz_get_slam_data failed");
}
BENCHMARK(pose_getter_library)->Name("pose_getter/library");

void pose_getter_hand_written(benchmark::State& state) {
  const int id = world().ids[0];
  jb_qz::PoseData pose{};
  for (auto _ : state) {
    const int rc = world().hand_registry.get_pose(id, &pose);
    if (rc != 0) {
      state.SkipWithError("hand-written getter failed");
      break;
    }
    benchmark::DoNotOptimize(pose);
  }
}
BENCHMARK(pose_getter_hand_written)->Name("pose_getter/hand_written");

void imu_getter_library(benchmark::State& state) {
  getter_library<jb_qz::ImuData, qz_get_imu_sensor_data>(state, "qz_get_imu_sensor_data failed");
}
BENCHMARK(imu_getter_library)->Name("imu_getter/library");

// ---- colour copy ---------------------------------------------------------------------

// A copy record with every page touched, so no figure pays first-touch faults.
std::unique_ptr<jb_qz::ColorImageData> touched_color_record() {
  auto record = std::make_unique<jb_qz::ColorImageData>();
  std::memset(record.get(), 0, sizeof *record);
  return record;
}

void color_copy_library(benchmark::State& state) {
  const qz::ColorImage& frame = world().large_frames[0];
  if (!cache_color_frame(0, frame)) {
    state.SkipWithError("colour frame not delivered");
    return;
  }
  const int id = world().ids[0];
  auto record = touched_color_record();
  AllocationCounter allocations;
  for (auto _ : state) {
    const int rc = qz_get_color_camera_data(id, record.get());
    if (rc != static_cast<int>(frame.dataSize)) {
      state.SkipWithError("qz_get_color_camera_data did not copy the whole frame");
      break;
    }
    benchmark::ClobberMemory();
  }
  allocations.report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame.dataSize);
}
BENCHMARK(color_copy_library)->Name("color_copy/library")->Unit(benchmark::kMicrosecond);

void color_copy_memcpy(benchmark::State& state) {
  const qz::ColorImage& frame = world().large_frames[0];
  auto record = touched_color_record();
  for (auto _ : state) {
    std::memcpy(record->data, frame.data.get(), frame.dataSize);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame.dataSize);
}
BENCHMARK(color_copy_memcpy)->Name("color_copy/memcpy")->Unit(benchmark::kMicrosecond);

// ---- reference getter -------------------------------------------------------------------

void color_ref_library(benchmark::State& state) {
  const bool large = state.range(0) > static_cast<int64_t>(kSmallFrameBytes);
  const qz::ColorImage& frame = large ? world().large_frames[1] : world().small_frame;
  if (!cache_color_frame(1, frame)) {
    state.SkipWithError("colour frame not delivered");
    return;
  }
  const int id = world().ids[1];
  jb_qz::ColorImageDataRef ref{};
  AllocationCounter allocations;
  for (auto _ : state) {
    const int rc = qz_get_color_camera_data_ref(id, &ref);
    if (rc != static_cast<int>(frame.dataSize)) {
      state.SkipWithError("qz_get_color_camera_data_ref handed out the wrong size");
      break;
    }
    benchmark::DoNotOptimize(ref);
  }
  allocations.report(state);
}
BENCHMARK(color_ref_library)->Name("color_ref/library")->Arg(kSmallFrameBytes)->Arg(kLargeFrameBytes);

// ---- storing samples on the SDK's thread ------------------------------------------------

void plain_callback_library(benchmark::State& state) {
  ImuStream& slot = world().devices[0]->imu_sensor_;
  const qz::Imu& sample = world().imu;
  AllocationCounter allocations;
  for (auto _ : state) library_store(slot, sample);
  allocations.report(state);
}
BENCHMARK(plain_callback_library)->Name("plain_callback/library");

void plain_callback_hand_written(benchmark::State& state) {
  ImuSlot& slot = world().hand_imu;
  const qz::Imu& sample = world().imu;
  for (auto _ : state) hand_store(slot, sample);
  benchmark::DoNotOptimize(slot.data);
}
BENCHMARK(plain_callback_hand_written)->Name("plain_callback/hand_written");

// The same store reached through the simulator's dispatch, as the SDK would
// reach it: adds the SDK's registry walk and function-object call.
void plain_callback_simulator(benchmark::State& state) {
  const std::string& serial = world().serials[0];
  const qz::Imu& sample = world().imu;
  AllocationCounter allocations;
  for (auto _ : state) {
    if (qzsim::deliver(serial, qzsim::Kind::IMU_SENSOR, sample) != 1) {
      state.SkipWithError("the simulator reached no callback");
      break;
    }
  }
  allocations.report(state);
}
BENCHMARK(plain_callback_simulator)->Name("plain_callback/simulator_delivery");

void image_callback_library(benchmark::State& state) {
  ColorStream& slot = world().devices[2]->color_camera_;
  const auto& frames = world().large_frames;
  const long buffers_before = qzsim::live_buffers();
  AllocationCounter allocations;
  std::size_t k = 0;
  for (auto _ : state) {
    library_store(slot, frames[k]);
    k ^= 1;
  }
  allocations.report(state);
  // The slot must hold the SDK's own buffer of the last frame: a copy of the
  // bytes would show as a different buffer (and as allocations above).
  const qz::ColorImage& last = frames[k ^ 1];
  bool shared;
  {
    std::lock_guard<std::mutex> lock(slot.mutex_);
    shared = slot.has_data_ && slot.data_.data.get() == last.data.get();
  }
  state.counters["image_bytes_copied"] = shared ? 0.0 : static_cast<double>(last.dataSize);
  state.counters["buffers_made"] = static_cast<double>(qzsim::live_buffers() - buffers_before);
}
BENCHMARK(image_callback_library)->Name("image_callback/library");

// ---- colour copy of a frame that is not in the cache ------------------------------------

// Each iteration caches the next of kColdFrames frames (not timed) and times
// one copy out of it: the bytes come from memory, as a camera frame the SDK
// has just written would. The baseline copies the same frames with memcpy.
void color_copy_cold(benchmark::State& state, bool library) {
  const auto& frames = world().cold_frames;
  const int id = world().ids[0];
  auto record = touched_color_record();
  std::size_t k = 0;
  for (auto _ : state) {
    const qz::ColorImage& frame = frames[k];
    k = (k + 1) % frames.size();
    if (library && !cache_color_frame(0, frame)) {
      state.SkipWithError("colour frame not delivered");
      break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (library) {
      if (qz_get_color_camera_data(id, record.get()) != static_cast<int>(frame.dataSize)) {
        state.SkipWithError("qz_get_color_camera_data did not copy the whole frame");
        break;
      }
    } else {
      std::memcpy(record->data, frame.data.get(), frame.dataSize);
    }
    benchmark::ClobberMemory();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLargeFrameBytes);
  cache_color_frame(0, world().large_frames[0]);
}
BENCHMARK_CAPTURE(color_copy_cold, library, true)
    ->Name("color_copy_cold/library")
    ->UseManualTime()
    ->Iterations(4 * kColdFrames)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(color_copy_cold, memcpy, false)
    ->Name("color_copy_cold/memcpy")
    ->UseManualTime()
    ->Iterations(4 * kColdFrames)
    ->Unit(benchmark::kMicrosecond);

// ---- scaling over threads ---------------------------------------------------------------

// Aggregate qz_get_slam_data calls per second. `shared`: every thread reads
// device 0; otherwise each thread has a device of its own.
template <bool kShared>
void scaling_library(benchmark::State& state) {
  const int id = world().ids[kShared ? 0 : static_cast<std::size_t>(state.thread_index() % kDevices)];
  jb_qz::PoseData pose{};
  for (auto _ : state) {
    if (qz_get_slam_data(id, &pose) != 0) {
      state.SkipWithError("qz_get_slam_data failed");
      break;
    }
    benchmark::DoNotOptimize(pose);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The same getter through the C++ class on a device handle the caller holds:
// no id lookup. The floor the C call is measured against.
template <bool kShared>
void scaling_device_handle(benchmark::State& state) {
  jb_qz::QZDevice& device =
      *world().devices[kShared ? 0 : static_cast<std::size_t>(state.thread_index() % kDevices)];
  jb_qz::PoseData pose{};
  for (auto _ : state) {
    if (device.get_slam_data(&pose) != 0) {
      state.SkipWithError("QZDevice::get_slam_data failed");
      break;
    }
    benchmark::DoNotOptimize(pose);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void scaling_hand_written(benchmark::State& state) {
  const int id = world().ids[static_cast<std::size_t>(state.thread_index() % kDevices)];
  jb_qz::PoseData pose{};
  for (auto _ : state) {
    if (world().hand_registry.get_pose(id, &pose) != 0) {
      state.SkipWithError("hand-written getter failed");
      break;
    }
    benchmark::DoNotOptimize(pose);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The floor's getter (floor/floor.h) on the same threads: the ideal
// seqlock's scaling on this machine, what the library's scaling is held to.
template <bool kShared>
void scaling_floor(benchmark::State& state) {
  const int id = world().ids[kShared ? 0 : static_cast<std::size_t>(state.thread_index() % kDevices)];
  jb_qz::PoseData pose{};
  for (auto _ : state) {
    if (qzfloor_get_pose(id, &pose) != 0) {
      state.SkipWithError("qzfloor_get_pose failed");
      break;
    }
    benchmark::DoNotOptimize(pose);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Short runs: the figures are rates, steady within a tenth of a second.
constexpr double kScalingSeconds = 0.1;
BENCHMARK(scaling_library<false>)
    ->Name("scaling/library")
    ->ThreadRange(1, kDevices)
    ->UseRealTime()
    ->MinTime(kScalingSeconds);
BENCHMARK(scaling_device_handle<false>)
    ->Name("scaling/device_handle")
    ->ThreadRange(1, kDevices)
    ->UseRealTime()
    ->MinTime(kScalingSeconds);
BENCHMARK(scaling_floor<false>)
    ->Name("scaling/floor")
    ->ThreadRange(1, kDevices)
    ->UseRealTime()
    ->MinTime(kScalingSeconds);
BENCHMARK(scaling_hand_written)
    ->Name("scaling/hand_written")
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(kScalingSeconds);
BENCHMARK(scaling_library<true>)
    ->Name("scaling_shared/library")
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(kScalingSeconds);
BENCHMARK(scaling_floor<true>)
    ->Name("scaling_shared/floor")
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(kScalingSeconds);
BENCHMARK(scaling_device_handle<true>)
    ->Name("scaling_shared/device_handle")
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(kScalingSeconds);

}  // namespace
}  // namespace qzbench
