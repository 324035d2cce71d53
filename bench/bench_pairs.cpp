// Side-by-side figures: each benchmark runs the library call and its baseline
// in alternating blocks on the same thread, so both see the same load on a
// shared machine. The table's ratios come from these; the single figures in
// bench_calls.cpp give the absolute times and the allocation counts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "baseline.h"
#include "floor.h"
#include "qzlib.h"
#include "world.h"

namespace qzbench {
namespace {

using Clock = std::chrono::steady_clock;

// Block times kept for the medians; later blocks still run but are not kept.
constexpr std::size_t kMaxBlocks = 1 << 16;

double median(std::vector<double>& values) {
  if (values.empty()) return 0.0;
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// One iteration: a block of `block` calls of each side, the side that goes
// first alternating. Reports the median block time per call of each side and
// their ratio (a preempted block moves neither median).
template <typename Measured, typename Baseline>
void run_pair(benchmark::State& state, int block, Measured measured, Baseline baseline) {
  std::vector<double> measured_ns, baseline_ns;
  measured_ns.reserve(kMaxBlocks);
  baseline_ns.reserve(kMaxBlocks);
  auto time_block = [block](auto& call) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < block; ++i) call();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / block;
  };
  bool measured_first = true;
  for (auto _ : state) {
    double m, b;
    if (measured_first) {
      m = time_block(measured);
      b = time_block(baseline);
    } else {
      b = time_block(baseline);
      m = time_block(measured);
    }
    measured_first = !measured_first;
    if (measured_ns.size() < kMaxBlocks) {
      measured_ns.push_back(m);
      baseline_ns.push_back(b);
    }
  }
  const double m = median(measured_ns);
  const double b = median(baseline_ns);
  state.counters["measured_ns"] = m;
  state.counters["baseline_ns"] = b;
  state.counters["ratio"] = b > 0 ? m / b : 0.0;
}

// The C getter against the same getter on a device handle the caller holds:
// what resolving the id and keeping the device alive add to a call.
void pair_pose_getter(benchmark::State& state) {
  const int id = world().ids[0];
  jb_qz::QZDevice& device = *world().devices[0];
  jb_qz::PoseData pose{};
  bool failed = false;
  run_pair(
      state, 256,
      [&] {
        failed |= qz_get_slam_data(id, &pose) != 0;
        benchmark::DoNotOptimize(pose);
      },
      [&] {
        failed |= device.get_slam_data(&pose) != 0;
        benchmark::DoNotOptimize(pose);
      });
  if (failed) state.SkipWithError("a pose getter failed");
}
BENCHMARK(pair_pose_getter)->Name("pair/pose_getter");

// The getter on a held handle, and the C getter by id, against the floor:
// a C call into another shared object that checks its arguments, probes an
// id table and reads the same 80-byte record through a seqlock.
void pair_pose_getter_floor(benchmark::State& state, bool by_id) {
  const int id = world().ids[0];
  jb_qz::QZDevice& device = *world().devices[0];
  jb_qz::PoseData pose{};
  bool failed = false;
  run_pair(
      state, 256,
      [&] {
        failed |= (by_id ? qz_get_slam_data(id, &pose) : device.get_slam_data(&pose)) != 0;
        benchmark::DoNotOptimize(pose);
      },
      [&] {
        failed |= qzfloor_get_pose(id, &pose) != 0;
        benchmark::DoNotOptimize(pose);
      });
  if (failed) state.SkipWithError("a pose getter failed");
}
BENCHMARK_CAPTURE(pair_pose_getter_floor, held, false)->Name("pair/pose_getter_held_floor");
BENCHMARK_CAPTURE(pair_pose_getter_floor, id, true)->Name("pair/pose_getter_id_floor");

// Bandwidth ratio: the library's copy over memcpy is the inverse time ratio.
void pair_color_copy(benchmark::State& state) {
  const qz::ColorImage& frame = world().large_frames[0];
  if (!cache_color_frame(0, frame)) {
    state.SkipWithError("colour frame not delivered");
    return;
  }
  const int id = world().ids[0];
  auto record = std::make_unique<jb_qz::ColorImageData>();
  std::memset(record.get(), 0, sizeof *record);
  bool failed = false;
  run_pair(
      state, 1,
      [&] {
        failed |= qz_get_color_camera_data(id, record.get()) != static_cast<int>(frame.dataSize);
        benchmark::ClobberMemory();
      },
      [&] {
        std::memcpy(record->data, frame.data.get(), frame.dataSize);
        benchmark::ClobberMemory();
      });
  if (failed) state.SkipWithError("qz_get_color_camera_data did not copy the whole frame");
  const double ratio = state.counters["ratio"];
  state.counters["bandwidth_ratio"] = ratio > 0 ? 1.0 / ratio : 0.0;
}
BENCHMARK(pair_color_copy)->Name("pair/color_copy")->Unit(benchmark::kMicrosecond);

// The large frame on one device, the 1 KB frame on another, read alternately.
void pair_color_ref(benchmark::State& state) {
  if (!cache_color_frame(1, world().small_frame) || !cache_color_frame(2, world().large_frames[1])) {
    state.SkipWithError("colour frame not delivered");
    return;
  }
  const int small_id = world().ids[1];
  const int large_id = world().ids[2];
  jb_qz::ColorImageDataRef ref{};
  bool failed = false;
  run_pair(
      state, 256,
      [&] {
        failed |= qz_get_color_camera_data_ref(large_id, &ref) != static_cast<int>(kLargeFrameBytes);
        benchmark::DoNotOptimize(ref);
      },
      [&] {
        failed |= qz_get_color_camera_data_ref(small_id, &ref) != static_cast<int>(kSmallFrameBytes);
        benchmark::DoNotOptimize(ref);
      });
  if (failed) state.SkipWithError("qz_get_color_camera_data_ref handed out the wrong size");
}
BENCHMARK(pair_color_ref)->Name("pair/color_ref");

void pair_plain_callback(benchmark::State& state) {
  ImuStream& slot = world().devices[0]->imu_sensor_;
  ImuSlot& hand = world().hand_imu;
  const qz::Imu& sample = world().imu;
  run_pair(
      state, 256, [&] { library_store(slot, sample); }, [&] { hand_store(hand, sample); });
}
BENCHMARK(pair_plain_callback)->Name("pair/plain_callback");

void pair_image_callback(benchmark::State& state) {
  ColorStream& color = world().devices[2]->color_camera_;
  ImuStream& imu = world().devices[0]->imu_sensor_;
  const auto& frames = world().large_frames;
  const qz::Imu& sample = world().imu;
  std::size_t k = 0;
  run_pair(
      state, 256,
      [&] {
        library_store(color, frames[k]);
        k ^= 1;
      },
      [&] { library_store(imu, sample); });
}
BENCHMARK(pair_image_callback)->Name("pair/image_callback");

}  // namespace
}  // namespace qzbench
