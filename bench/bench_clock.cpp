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
#include <thread>
#include <vector>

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

// Pops every queued IMU and colour sample for `seconds`, converting each at
// once with the model as it stands, and adds its errors.
void collect(int id, const char* serial, double seconds, int64_t fastest, std::vector<double>& ours,
             std::vector<double>& naive) {
  std::vector<jb_qz::ImuData> imu(256);
  std::vector<jb_qz::ColorImageDataRef> color(8);
  std::vector<jb_qz::QZSampleInfo> infos(256);
  auto account = [&](int64_t stamp, int64_t stored) {
    int64_t host = 0;
    if (qz_device_time_to_host(id, stamp, &host) != 0) return;
    const int64_t truth = qzsim::capture_host_time(serial, stamp);
    ours.push_back(std::fabs(static_cast<double>(host - truth - fastest)));
    naive.push_back(std::fabs(static_cast<double>(stored - truth - fastest)));
  };
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    const int n = qz_pop_imu_sensor_data(id, imu.data(), infos.data(), 256, 20);
    for (int i = 0; i < n; ++i) account(imu[static_cast<std::size_t>(i)].timestamp_ticks, infos[static_cast<std::size_t>(i)].stored_at_ns);
    const int m = qz_pop_color_camera_data_ref(id, color.data(), infos.data(), 8, 0);
    for (int i = 0; i < m; ++i) account(color[static_cast<std::size_t>(i)].timestamp_ticks, infos[static_cast<std::size_t>(i)].stored_at_ns);
  }
}

}  // namespace

void measure_clock_mapping() {
  ClockFigures& figures = clock_figures();
  // QZBENCH_CLOCK_SECONDS: each measuring phase (8 s by default); the
  // warm-up is a quarter longer, since the model's window is 8 s.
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

  std::vector<double> ours, naive, set_ours, set_naive;
  ours.reserve(1 << 16), naive.reserve(1 << 16);
  collect(id, serial, phase * 1.25, fastest, set_ours, set_naive);  // warm-up, thrown away
  set_ours.clear(), set_naive.clear();
  collect(id, serial, phase, fastest, ours, naive);
  // The caller names that latency: the plain error is what is left.
  qz_set_clock_latency(id, -1, fastest);
  collect(id, serial, phase, 0, set_ours, set_naive);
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

}  // namespace
}  // namespace qzbench
