// The device clock: how far the mapping lands from the simulator's ground
// truth under its default latencies, jitter and stalls (against the naive
// estimate, the store time taken as the capture time, in the same run), and
// what the model's update adds to a store.
//
// The mapping figure needs generated samples at real rate, so it runs before
// the world is built (measure_clock_mapping, from main), on a device of its
// own, with generation on only meanwhile.
#include "bench_clock.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <utility>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "baseline.h"
#include "qzlib.h"
#include "qzsim.h"
#include "world.h"

namespace qzbench {
namespace {

using Clock = std::chrono::steady_clock;
using jb_qz::QZ_STREAM_IMU_SENSOR;
using qzsim::Kind;

Percentiles percentiles(std::vector<double> values) {
  Percentiles p;
  if (values.empty()) return p;
  std::sort(values.begin(), values.end());
  auto at = [&](double q) { return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))]; };
  p.p50 = at(0.5);
  p.p99 = at(0.99);
  p.max = values.back();
  p.count = values.size();
  return p;
}

double env_seconds(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (!text) return fallback;
  const double v = std::atof(text);
  return v > 0 ? v : fallback;
}

// The least any lower-envelope estimate can be off by, even one that knew
// the rate: the quickest delivery (store - true capture - the fastest
// stream's latency) among the IMU samples of the model's window (32 s)
// before a sample. The simulator delivers the IMU in bursts, the newest
// last, so this is how close a burst's wake-up came to its newest capture.
class Floor {
 public:
  void add(int64_t stored, int64_t late) {
    while (!window_.empty() && window_.back().second >= late) window_.pop_back();
    window_.emplace_back(stored, late);
  }
  double at(int64_t stored) {
    while (!window_.empty() && window_.front().first < stored - kWindowNs) window_.pop_front();
    return window_.empty() ? 0.0 : static_cast<double>(window_.front().second);
  }

 private:
  static constexpr int64_t kWindowNs = 32'000'000'000;  // the clock model's 128 buckets of 250 ms
  std::deque<std::pair<int64_t, int64_t>> window_;      // (stored, lateness), lateness rising
};

// Pops every queued IMU and colour sample for `seconds`, converting each at
// once with the model as it stands, and adds its errors (and the floor
// under them).
void collect(int id, const char* serial, double seconds, int64_t fastest, Floor& floor, std::vector<double>& ours,
             std::vector<double>& naive, std::vector<double>& floors) {
  std::vector<jb_qz::ImuData> imu(256);
  std::vector<jb_qz::ColorImageDataRef> color(8);
  std::vector<jb_qz::QZSampleInfo> infos(256);
  const int64_t imu_base = qzsim::latency(serial, Kind::IMU_SENSOR).base_ns;
  auto account = [&](int64_t stamp, int64_t stored, bool imu) {
    const int64_t truth = qzsim::capture_host_time(serial, stamp);
    if (imu) floor.add(stored, stored - truth - imu_base);
    int64_t host = 0;
    if (qz_device_time_to_host(id, stamp, &host) != 0) return;
    ours.push_back(std::fabs(static_cast<double>(host - truth - fastest)));
    naive.push_back(std::fabs(static_cast<double>(stored - truth - fastest)));
    floors.push_back(floor.at(stored));
  };
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    const int n = qz_pop_imu_sensor_data(id, imu.data(), infos.data(), 256, 20);
    for (int i = 0; i < n; ++i)
      account(imu[static_cast<std::size_t>(i)].timestamp_ticks, infos[static_cast<std::size_t>(i)].stored_at_ns, true);
    const int m = qz_pop_color_camera_data_ref(id, color.data(), infos.data(), 8, 0);
    for (int i = 0; i < m; ++i)
      account(color[static_cast<std::size_t>(i)].timestamp_ticks, infos[static_cast<std::size_t>(i)].stored_at_ns,
              false);
  }
}

}  // namespace

void measure_clock_mapping() {
  ClockFigures& figures = clock_figures();
  // QZBENCH_CLOCK_SECONDS: each measuring phase (8 s by default), after a
  // warm-up a quarter longer; the model's window (32 s) is still filling in
  // the first phase, so it shows the model 10-18 s after the start.
  const double phase = env_seconds("QZBENCH_CLOCK_SECONDS", 8.0);
  const char* serial = "QZBENCH-CLOCK";
  qzsim::reset();
  qzsim::attach({serial, {{"model", "clock figure"}},
                 {Kind::SLAM, Kind::IMU_SENSOR, Kind::COLOR_CAMERA, Kind::TOF_CAMERA}});
  int id;
  {
    QuietStdout quiet;
    id = qz_init(serial, true, false, true, false);
    if (id > 0) qz_imu_sensor_init(id), qz_tof_camera_init(id);
  }
  if (id <= 0) {
    qzsim::reset();
    return;
  }
  jb_qz::QZClockModel model{};
  qz_get_clock_model(id, &model);  // begins the model
  qz_enable_queue(id, QZ_STREAM_IMU_SENSOR, 1 << 15);
  qz_enable_queue(id, jb_qz::QZ_STREAM_COLOR_CAMERA, 64);
  qzsim::set_generation(true);
  // The constant no estimate can see: the lowest latency of any stream.
  int64_t fastest = qzsim::latency(serial, Kind::IMU_SENSOR).base_ns;
  for (Kind k : {Kind::SLAM, Kind::COLOR_CAMERA, Kind::TOF_CAMERA})
    fastest = std::min(fastest, qzsim::latency(serial, k).base_ns);
  figures.fastest_latency_ns = static_cast<double>(fastest);

  std::vector<double> ours, naive, floors, set_ours, set_naive, set_floors;
  ours.reserve(1 << 16), naive.reserve(1 << 16), floors.reserve(1 << 16);
  Floor floor;
  collect(id, serial, phase * 1.25, fastest, floor, set_ours, set_naive, set_floors);  // warm-up, thrown away
  set_ours.clear(), set_naive.clear(), set_floors.clear();
  collect(id, serial, phase, fastest, floor, ours, naive, floors);
  // The caller names that latency: the plain error is what is left.
  qz_set_clock_latency(id, -1, fastest);
  collect(id, serial, phase, 0, floor, set_ours, set_naive, set_floors);
  qz_get_clock_model(id, &model);
  qzsim::set_generation(false);
  {
    QuietStdout quiet;
    qz_uninit(id);
  }
  qzsim::reset();
  figures.mapping = percentiles(ours);
  figures.naive = percentiles(naive);
  figures.mapping_latency_set = percentiles(set_ours);
  figures.floor = percentiles(floors);
  figures.drift_ppm = model.drift_ppm;
  figures.true_drift_ppm = qzsim::ClockSpec{}.drift_ppm;
  figures.error_ns = static_cast<double>(model.error_ns);
  figures.measured = true;
}

namespace {

constexpr int kClockDevice = kDevices - 1;  // no other store figure uses it
constexpr int kStampedDevice = 1;           // its store times are on (bench_queues.cpp)

// Alternating blocks of stores into three IMU slots: unstamped (device 0),
// stamped (device 1) and stamped with the clock model fed (the last
// device), each with a stamp 1 ms after the one before, so the model closes
// a bucket every 250 stores as it would at 1 kHz. Counters: the median
// per-store time of each, and the model's share over the plain callback.
void pair_clock_model_store(benchmark::State& state) {
  jb_qz::QZStreamStats stats;
  qz_get_stream_stats(world().ids[kStampedDevice], QZ_STREAM_IMU_SENSOR, &stats);  // store times on
  jb_qz::QZClockModel model;
  qz_get_clock_model(world().ids[kClockDevice], &model);  // the model begins
  ImuStream* slots[3] = {&world().devices[0]->imu_sensor_, &world().devices[kStampedDevice]->imu_sensor_,
                         &world().devices[kClockDevice]->imu_sensor_};
  qz::Imu sample = world().imu;
  int64_t stamp = 1'000'000'000;
  constexpr int kBlock = 256;
  std::vector<double> ns[3];
  int first = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const int side = (first + k) % 3;
      const Clock::time_point t0 = Clock::now();
      for (int i = 0; i < kBlock; ++i) {
        sample.hostTimestamp = stamp += 1'000'000;
        library_store(*slots[side], sample);
      }
      if (ns[side].size() < (1u << 16))
        ns[side].push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kBlock);
    }
    first = (first + 1) % 3;
  }
  auto median = [](std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double plain = median(ns[0]), stamped = median(ns[1]), modelled = median(ns[2]);
  state.counters["plain_ns"] = plain;
  state.counters["baseline_ns"] = stamped;
  state.counters["measured_ns"] = modelled;
  state.counters["ratio"] = plain > 0 ? std::max(0.0, modelled - stamped) / plain : 0.0;
}
BENCHMARK(pair_clock_model_store)->Name("pair/clock_model_store");

// A matched set (colour + ToF, the pose at its time, the IMU slice since the
// previous one) by qz_pop_set, against the same work by hand with the queue
// pops: a colour and a ToF reference pop, the two SLAM poses around the
// frames and the 33 IMU samples between sets, each side in blocks of 16 sets
// delivered (untimed) just before. Counters: the median per-set time of
// each, their ratio, and the allocations per set of the set pop.
void pair_set_pop(benchmark::State& state) {
  constexpr int kSets = 16;
  constexpr int kImuPerSet = 33;
  const char* serial = "QZBENCH-SETS";
  qzsim::attach({serial, {}, {Kind::SLAM, Kind::IMU_SENSOR, Kind::COLOR_CAMERA, Kind::TOF_CAMERA}});
  int id;
  {
    QuietStdout quiet;
    id = qz_init(serial, true, false, true, false);
    if (id > 0) qz_imu_sensor_init(id), qz_tof_camera_init(id);
  }
  if (id <= 0) {
    state.SkipWithError("the sets' device did not open");
    return;
  }
  qz::ColorImage color = world().small_frame;
  qz::DepthImage depth;
  depth.width = 16, depth.height = 16, depth.dataSize = 512, depth.data = qzsim::make_buffer(512);
  qz::Pose pose;
  qz::Imu imu = world().imu;
  int64_t t = 1'000'000'000;
  // Samples of kSets sets, in the order a device delivers them.
  auto deliver = [&] {
    for (int k = 0; k < kSets; ++k) {
      for (int i = 0; i < kImuPerSet; ++i) {
        imu.hostTimestamp = t + i * 1'000'000;
        qzsim::deliver(serial, Kind::IMU_SENSOR, imu);
      }
      for (int64_t at : {t + 5'000'000, t + 30'000'000}) {
        pose.hostTimestamp = at;
        qzsim::deliver(serial, Kind::SLAM, pose);
      }
      color.hostTimestamp = depth.hostTimestamp = t + 20'000'000;
      qzsim::deliver(serial, Kind::COLOR_CAMERA, color);
      qzsim::deliver(serial, Kind::TOF_CAMERA, depth);
      t += kImuPerSet * 1'000'000;
    }
  };
  const int streams[] = {jb_qz::QZ_STREAM_COLOR_CAMERA, jb_qz::QZ_STREAM_TOF_CAMERA};
  jb_qz::QZMatchedSet set;
  jb_qz::ColorImageDataRef color_ref;
  jb_qz::DepthImageDataRef depth_ref;
  jb_qz::PoseData poses[4];
  std::vector<jb_qz::ImuData> imu_records(256);
  std::vector<jb_qz::QZSampleInfo> infos(256);
  std::vector<double> set_ns, hand_ns;
  uint64_t allocations = 0, sets = 0;
  bool set_side = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side, set_side = !set_side) {
      if (set_side) {
        qz_enable_sets(id, streams, 2, 5'000'000);
        deliver();
        qz_pop_set(id, &set, 0);  // the first pop of a block fills the room: not timed
        const uint64_t before = thread_allocations();
        const Clock::time_point t0 = Clock::now();
        for (int k = 1; k < kSets; ++k) qz_pop_set(id, &set, 0);
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / (kSets - 1);
        allocations += thread_allocations() - before;
        set_ns.push_back(ns);
        sets += kSets - 1;
        qz_disable_sets(id);
      } else {
        for (int s : {jb_qz::QZ_STREAM_COLOR_CAMERA, jb_qz::QZ_STREAM_TOF_CAMERA, jb_qz::QZ_STREAM_SLAM,
                      QZ_STREAM_IMU_SENSOR})
          qz_enable_queue(id, s, s == QZ_STREAM_IMU_SENSOR ? 8192 : 64);
        deliver();
        const Clock::time_point t0 = Clock::now();
        for (int k = 0; k < kSets; ++k) {
          qz_pop_color_camera_data_ref(id, &color_ref, infos.data(), 1, 0);
          qz_pop_tof_camera_data_ref(id, &depth_ref, infos.data(), 1, 0);
          qz_pop_slam_data(id, poses, infos.data(), 2, 0);
          qz_pop_imu_sensor_data(id, imu_records.data(), infos.data(), kImuPerSet, 0);
          // The pose at the frames' time, as the set's interpolation does.
          const double a = 0.6;
          for (int i = 0; i < 3; ++i) poses[2].position[i] = poses[0].position[i] + a * (poses[1].position[i] - poses[0].position[i]);
          benchmark::DoNotOptimize(poses[2]);
        }
        hand_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kSets);
        for (int s : {jb_qz::QZ_STREAM_COLOR_CAMERA, jb_qz::QZ_STREAM_TOF_CAMERA, jb_qz::QZ_STREAM_SLAM,
                      QZ_STREAM_IMU_SENSOR})
          qz_disable_queue(id, s);
      }
    }
  }
  {
    QuietStdout quiet;
    qz_uninit(id);
  }
  qzsim::detach(serial);
  auto median = [](std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double a = median(set_ns), b = median(hand_ns);
  state.counters["measured_ns"] = a;
  state.counters["baseline_ns"] = b;
  state.counters["ratio"] = b > 0 ? a / b : 0.0;
  state.counters["allocs_per_set"] = sets ? static_cast<double>(allocations) / static_cast<double>(sets) : 0.0;
}
BENCHMARK(pair_set_pop)->Name("pair/set_pop");

}  // namespace
}  // namespace qzbench
