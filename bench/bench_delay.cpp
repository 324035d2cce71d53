// How long the SDK's thread waits to store a colour frame while readers copy
// the cached frame out as fast as they can, against the same with no readers.
// Two more reader mixes tell the causes apart: copying another device's frame
// (the same load on the memory system, nothing shared with the store) and
// taking references to the same frame (the slot's lock hammered, no copying).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "baseline.h"
#include "qzlib.h"
#include "world.h"

namespace qzbench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReaders = 4;
constexpr int kDeliveries = 20000;
// Frames arrive paced, so the readers' copies overlap thousands of stores
// instead of the whole run fitting inside a single copy.
constexpr auto kDeliveryPeriod = std::chrono::microseconds(10);
constexpr int kStoreDevice = kDevices - 1;
constexpr int kOtherDevice = kDevices - 2;

enum class Mix { kNone, kCopySameCamera, kCopyOtherDevice, kReferenceSameCamera };

double nanoseconds(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

double percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0.0;
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// Reader threads calling a colour getter in a loop until stopped.
class Readers {
 public:
  explicit Readers(Mix mix) {
    if (mix == Mix::kNone) return;
    const int id = world().ids[mix == Mix::kCopyOtherDevice ? kOtherDevice : kStoreDevice];
    const bool by_reference = mix == Mix::kReferenceSameCamera;
    threads_.reserve(kReaders);
    for (int r = 0; r < kReaders; ++r) threads_.emplace_back([this, id, by_reference] { run(id, by_reference); });
    // Start measuring only once every reader has got a frame.
    while (ready_.load() < kReaders && failed_.load() == 0) std::this_thread::yield();
  }
  ~Readers() { stop(); }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  void stop() {
    stop_.store(true);
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  long calls() const { return calls_.load(); }
  long failures() const { return failed_.load(); }

 private:
  void run(int id, bool by_reference) {
    auto record = std::make_unique<jb_qz::ColorImageData>();
    jb_qz::ColorImageDataRef ref{};
    long calls = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      const int rc = by_reference ? qz_get_color_camera_data_ref(id, &ref) : qz_get_color_camera_data(id, record.get());
      if (rc != static_cast<int>(kLargeFrameBytes)) {
        failed_.fetch_add(1);
        break;
      }
      if (calls++ == 0) ready_.fetch_add(1);
    }
    calls_.fetch_add(calls);
  }

  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> ready_{0};
  std::atomic<long> calls_{0};
  std::atomic<long> failed_{0};
};

void store_delay(benchmark::State& state, Mix mix) {
  for (int k : {kStoreDevice, kOtherDevice}) {
    if (!cache_color_frame(k, world().large_frames[0])) {
      state.SkipWithError("colour frame not delivered");
      return;
    }
  }
  ColorStream& slot = world().devices[kStoreDevice]->color_camera_;
  const auto& frames = world().large_frames;
  std::vector<double> waits;
  waits.reserve(static_cast<std::size_t>(kDeliveries));

  Readers readers(mix);
  const uint64_t allocations_before = thread_allocations();
  const Clock::time_point started = Clock::now();
  Clock::time_point next = started;
  std::size_t k = 1;
  for (auto _ : state) {
    next += kDeliveryPeriod;
    while (Clock::now() < next) {
    }
    const Clock::time_point t0 = Clock::now();
    library_store(slot, frames[k]);
    const Clock::time_point t1 = Clock::now();
    k ^= 1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    waits.push_back(nanoseconds(t1 - t0));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const uint64_t allocations = thread_allocations() - allocations_before;
  readers.stop();
  if (readers.failures() != 0) {
    state.SkipWithError("a reader's getter failed");
    return;
  }

  std::sort(waits.begin(), waits.end());
  state.counters["p50_ns"] = percentile(waits, 0.50);
  state.counters["p99_ns"] = percentile(waits, 0.99);
  state.counters["max_ns"] = waits.empty() ? 0.0 : waits.back();
  state.counters["reader_calls_per_s"] = static_cast<double>(readers.calls()) / seconds;
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(store_delay, no_readers, Mix::kNone)
    ->Name("store_delay/no_readers")
    ->Iterations(kDeliveries)
    ->UseManualTime();
BENCHMARK_CAPTURE(store_delay, copy_readers, Mix::kCopySameCamera)
    ->Name("store_delay/copy_readers")
    ->Iterations(kDeliveries)
    ->UseManualTime();
BENCHMARK_CAPTURE(store_delay, copy_readers_other_device, Mix::kCopyOtherDevice)
    ->Name("store_delay/copy_readers_other_device")
    ->Iterations(kDeliveries)
    ->UseManualTime();
BENCHMARK_CAPTURE(store_delay, reference_readers, Mix::kReferenceSameCamera)
    ->Name("store_delay/reference_readers")
    ->Iterations(kDeliveries)
    ->UseManualTime();

}  // namespace
}  // namespace qzbench
