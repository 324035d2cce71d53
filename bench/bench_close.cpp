// How long qz_uninit takes while four threads poll the device it closes,
// against closing a device nobody calls, and with more polling threads than
// cores. The close must not wait for a poller that keeps calling, nor for one
// the scheduler preempted inside a call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "qzlib.h"
#include "qzsim.h"
#include "thread_cpu.h"
#include "world.h"

namespace qzbench {
namespace {

using Clock = std::chrono::steady_clock;

// The plain work the floor below times: about what a close costs in CPU.
constexpr double kPlainWorkNs = 50e3;

// Enough that the p99 is not the slowest close (the maximum is its own figure).
constexpr int kCloses = 400;

// Threads polling the pose and IMU getters of whichever device is current,
// until it answers -9 (closed).
class Pollers {
 public:
  explicit Pollers(int count) : count_(count) {
    for (int t = 0; t < count; ++t) threads_.emplace_back([this] { run(); });
  }
  ~Pollers() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }
  Pollers(const Pollers&) = delete;
  Pollers& operator=(const Pollers&) = delete;

  // Points every poller at `id` and returns once each has called it a few
  // times, so the close meets threads in full swing.
  void aim(int id) {
    closed_.store(0);
    calls_.store(0);
    current_.store(id);
    while (count_ > 0 && calls_.load() < 64L * count_) std::this_thread::yield();
  }
  // Waits until every poller has seen the close.
  void settle() {
    while (closed_.load() < count_) std::this_thread::yield();
    current_.store(0);
  }

 private:
  void run() {
    jb_qz::PoseData pose{};
    jb_qz::ImuData imu{};
    int done = 0;
    long n = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      const int id = current_.load(std::memory_order_relaxed);
      if (id == 0 || id == done) {
        std::this_thread::yield();
        continue;
      }
      const int rc = (++n & 1) ? qz_get_slam_data(id, &pose) : qz_get_imu_sensor_data(id, &imu);
      calls_.fetch_add(1, std::memory_order_relaxed);
      if (rc == -9) {
        done = id;
        closed_.fetch_add(1);
      }
    }
  }

  int count_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> current_{0};
  std::atomic<int> closed_{0};
  std::atomic<long> calls_{0};
};

double percentile(std::vector<double> sorted, double fraction) {
  if (sorted.empty()) return 0.0;
  std::sort(sorted.begin(), sorted.end());
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// `plain_work`: instead of timing the close, time kPlainWorkNs of the
// thread's CPU spent spinning, under the same pollers, then close untimed:
// how long that much work takes on this machine when it is this loaded.
void close_latency(benchmark::State& state, int pollers, bool plain_work = false) {
  // Opening prints the device block; the pollers' -9 prints a line each.
  QuietStdout quiet_out(1);
  QuietStdout quiet_err(2);
  const std::string& serial = world().close_serial;
  Pollers threads(pollers);
  std::vector<double> closes, cpu;
  closes.reserve(kCloses);
  cpu.reserve(kCloses);
  for (auto _ : state) {
    const int id = qz_init(serial.c_str(), true, false, false, false);
    if (id <= 0 || qz_imu_sensor_init(id) != 1 || qzsim::deliver(serial, qzsim::Kind::SLAM, world().pose) != 1 ||
        qzsim::deliver(serial, qzsim::Kind::IMU_SENSOR, world().imu) != 1) {
      state.SkipWithError("the close device did not open");
      break;
    }
    threads.aim(id);
    const double cpu0 = thread_cpu_ns();
    const Clock::time_point t0 = Clock::now();
    if (plain_work)
      while (thread_cpu_ns() - cpu0 < kPlainWorkNs) benchmark::ClobberMemory();
    const int rc = plain_work ? 0 : qz_uninit(id);
    const Clock::time_point t1 = Clock::now();
    cpu.push_back(thread_cpu_ns() - cpu0);
    if (plain_work && qz_uninit(id) != 0) {
      state.SkipWithError("qz_uninit failed");
      break;
    }
    if (rc != 0) {
      state.SkipWithError("qz_uninit failed");
      break;
    }
    threads.settle();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    closes.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  state.counters["p50_ns"] = percentile(closes, 0.50);
  state.counters["p99_ns"] = percentile(closes, 0.99);
  state.counters["max_ns"] = closes.empty() ? 0.0 : *std::max_element(closes.begin(), closes.end());
  state.counters["cpu_p50_ns"] = percentile(cpu, 0.50);
}
BENCHMARK_CAPTURE(close_latency, idle, 0)
    ->Name("close_latency/idle")
    ->Iterations(kCloses)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(close_latency, pollers, 4)
    ->Name("close_latency/pollers")
    ->Iterations(kCloses)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
// More pollers than the machine has cores: the scheduler keeps preempting
// them, often in the middle of a call, which is what a close must not wait for.
BENCHMARK_CAPTURE(close_latency, pollers_oversubscribed, static_cast<int>(std::thread::hardware_concurrency()) + 4)
    ->Name("close_latency/pollers_oversubscribed")
    ->Iterations(kCloses)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(close_latency, plain_work_oversubscribed,
                  static_cast<int>(std::thread::hardware_concurrency()) + 4, true)
    ->Name("close_latency/plain_work_oversubscribed")
    ->Iterations(kCloses)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qzbench
