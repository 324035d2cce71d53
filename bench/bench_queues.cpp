// Sample queues: what an enabled queue adds to the SDK thread's store, and
// what a batch pop costs against copying the same bytes.
//
// Device 3's IMU gets the queue (enabled for the figure, disabled after);
// device 0's IMU, without one and without store times, is the plain
// callback; device 1's IMU, without a queue but with store times on (its
// statistics were asked for), shows the queue's own share.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#ifdef QZBENCH_HAVE_BOOST_LOCKFREE
#include <boost/lockfree/spsc_queue.hpp>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "alloc_count.h"
#include "baseline.h"
#include "qzlib.h"
#include "world.h"

namespace qzbench {
namespace {

using Clock = std::chrono::steady_clock;
using jb_qz::QZ_STREAM_IMU_SENSOR;
using jb_qz::QZSampleInfo;
using jb_qz::QZStreamStats;
constexpr int kQueueDevice = 3;
constexpr int kStampedDevice = 1;
constexpr int kCapacity = 4096;
constexpr int kBatch = 256;
constexpr std::size_t kMaxSamples = 1 << 16;

double median(std::vector<double>& values) {
  if (values.empty()) return 0.0;
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

double since(Clock::time_point t0) { return std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); }

// Enables the queue for one figure and disables it after.
class QueueOn {
 public:
  QueueOn() : id_(world().ids[kQueueDevice]) { ok_ = qz_enable_queue(id_, QZ_STREAM_IMU_SENSOR, kCapacity) == 0; }
  ~QueueOn() { qz_disable_queue(id_, QZ_STREAM_IMU_SENSOR); }
  QueueOn(const QueueOn&) = delete;
  QueueOn& operator=(const QueueOn&) = delete;
  bool ok() const { return ok_; }

 private:
  int id_;
  bool ok_ = false;
};

// Alternating blocks of `measured` and `baseline` (each called once per
// element), the side that goes first alternating; the counters are the
// median time per element of each side and their ratio.
template <typename Measured, typename Baseline>
void alternate(benchmark::State& state, Measured measured, Baseline baseline) {
  constexpr int kBlock = 256;
  std::vector<double> measured_ns, base_ns;
  measured_ns.reserve(kMaxSamples);
  base_ns.reserve(kMaxSamples);
  bool measured_first = true;
  for (auto _ : state) {
    double m = 0, b = 0;
    for (int side = 0; side < 2; ++side) {
      const bool measured_side = (side == 0) == measured_first;
      const Clock::time_point t0 = Clock::now();
      if (measured_side)
        for (int i = 0; i < kBlock; ++i) measured();
      else
        for (int i = 0; i < kBlock; ++i) baseline();
      (measured_side ? m : b) = since(t0) / kBlock;
    }
    measured_first = !measured_first;
    if (measured_ns.size() < kMaxSamples) {
      measured_ns.push_back(m);
      base_ns.push_back(b);
    }
  }
  const double mm = median(measured_ns), bb = median(base_ns);
  state.counters["measured_ns"] = mm;
  state.counters["baseline_ns"] = bb;
  state.counters["ratio"] = bb > 0 ? mm / bb : 0.0;
}

// Stores into a queued and an unqueued slot; the queue is full throughout,
// so every store also drops the oldest sample (the dearer case).
void store_pair(benchmark::State& state, ImuStream& baseline_slot) {
  QueueOn queue;
  if (!queue.ok()) {
    state.SkipWithError("qz_enable_queue failed");
    return;
  }
  ImuStream& queued = world().devices[kQueueDevice]->imu_sensor_;
  const qz::Imu& sample = world().imu;
  alternate(
      state, [&] { library_store(queued, sample); }, [&] { library_store(baseline_slot, sample); });
}

void pair_queued_callback(benchmark::State& state) { store_pair(state, world().devices[0]->imu_sensor_); }
BENCHMARK(pair_queued_callback)->Name("pair/queued_callback");

void pair_queued_callback_stamped(benchmark::State& state) {
  QZStreamStats stats;
  qz_get_stream_stats(world().ids[kStampedDevice], QZ_STREAM_IMU_SENSOR, &stats);  // turns store times on
  store_pair(state, world().devices[kStampedDevice]->imu_sensor_);
}
BENCHMARK(pair_queued_callback_stamped)->Name("pair/queued_callback_stamped");

// What a store time costs against the whole unqueued callback: one read of
// the steady clock, and one of the processor's time-stamp counter (the
// cheapest monotonic source there is, before any conversion to time).
void pair_clock_read(benchmark::State& state) {
  ImuStream& plain = world().devices[0]->imu_sensor_;
  const qz::Imu& sample = world().imu;
  alternate(
      state, [] { benchmark::DoNotOptimize(Clock::now()); }, [&] { library_store(plain, sample); });
}
BENCHMARK(pair_clock_read)->Name("pair/steady_clock_read");

#if defined(__x86_64__) || defined(__i386__)
void pair_counter_read(benchmark::State& state) {
  ImuStream& plain = world().devices[0]->imu_sensor_;
  const qz::Imu& sample = world().imu;
  alternate(
      state, [] { benchmark::DoNotOptimize(__rdtsc()); }, [&] { library_store(plain, sample); });
}
BENCHMARK(pair_counter_read)->Name("pair/tsc_read");
#endif

// One pop of 256 IMU samples against memcpy of the same record bytes; the
// queue is refilled between pops, outside the timed parts.
void pair_queue_pop(benchmark::State& state) {
  QueueOn queue;
  if (!queue.ok()) {
    state.SkipWithError("qz_enable_queue failed");
    return;
  }
  ImuStream& slot = world().devices[kQueueDevice]->imu_sensor_;
  const int id = world().ids[kQueueDevice];
  const qz::Imu& sample = world().imu;
  std::vector<jb_qz::ImuData> records(kBatch), source(kBatch);
  std::vector<QZSampleInfo> infos(kBatch);
  std::vector<double> measured, base;
  measured.reserve(kMaxSamples);
  base.reserve(kMaxSamples);
  bool failed = false;
  bool pop_first = true;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) library_store(slot, sample);
    double m = 0, b = 0;
    for (int side = 0; side < 2; ++side) {
      const bool pop_side = (side == 0) == pop_first;
      const Clock::time_point t0 = Clock::now();
      if (pop_side) {
        failed |= qz_pop_imu_sensor_data(id, records.data(), infos.data(), kBatch, 0) != kBatch;
        benchmark::ClobberMemory();
        m = since(t0);
      } else {
        std::memcpy(records.data(), source.data(), sizeof(jb_qz::ImuData) * kBatch);
        benchmark::ClobberMemory();
        b = since(t0);
      }
    }
    pop_first = !pop_first;
    if (measured.size() < kMaxSamples) {
      measured.push_back(m);
      base.push_back(b);
    }
  }
  if (failed) state.SkipWithError("a pop did not hand out the whole batch");
  const double mm = median(measured), bb = median(base);
  state.counters["measured_ns"] = mm;
  state.counters["baseline_ns"] = bb;
  state.counters["ratio"] = bb > 0 ? mm / bb : 0.0;
  state.counters["throughput_ratio"] = mm > 0 ? bb / mm : 0.0;
}
BENCHMARK(pair_queue_pop)->Name("pair/queue_pop_256")->Unit(benchmark::kMicrosecond);

// ---- paced push against a single-producer queue -----------------------------------

// The SDK thread stores an IMU sample every kPushPeriod into the queued slot
// while a consumer, like a recorder's pump, wakes every kConsumerPeriod and
// pops what gathered in batches of kBatch. What the figure reads is the tail
// of the store's time on the SDK thread: a pop must not hold the store up.
// The baseline does the same with boost's lock-free spsc_queue of records
// and infos: a steady-clock stamp and a push, popped in the same batches.
constexpr int kPacedPushes = 50000;
constexpr auto kPushPeriod = std::chrono::microseconds(10);
constexpr auto kConsumerPeriod = std::chrono::milliseconds(4);

struct PushTimes {
  std::vector<double> ns;     // up to the stores' completion (see paced)
  std::vector<double> plain;  // up to the push's return
  void report(benchmark::State& state) {
    std::sort(ns.begin(), ns.end());
    std::sort(plain.begin(), plain.end());
    auto at = [](const std::vector<double>& sorted, double fraction) {
      if (sorted.empty()) return 0.0;
      const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
      return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
    };
    state.counters["p50_ns"] = at(ns, 0.5);
    state.counters["p99_ns"] = at(ns, 0.99);
    state.counters["p999_ns"] = at(ns, 0.999);
    state.counters["max_ns"] = ns.empty() ? 0.0 : ns.back();
    state.counters["p999_plain_ns"] = at(plain, 0.999);
  }
};

// Paces `push` on this thread while `drain` runs every kConsumerPeriod on
// another, until the state's iterations are done; each push is timed.
template <typename Push, typename Drain>
void paced(benchmark::State& state, Push push, Drain drain) {
  std::atomic<bool> stop{false};
  std::atomic<long> popped{0};
  std::thread consumer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      std::this_thread::sleep_for(kConsumerPeriod);
      popped.fetch_add(drain(), std::memory_order_relaxed);
    }
  });
  PushTimes times;
  times.ns.reserve(kPacedPushes);
  times.plain.reserve(kPacedPushes);
  Clock::time_point next = Clock::now();
  for (auto _ : state) {
    next += kPushPeriod;
    while (Clock::now() < next) {
    }
    const Clock::time_point t0 = Clock::now();
    push();
    const Clock::time_point returned = Clock::now();
    // Both sides' times include their stores reaching the cache: the
    // library's store releases a lock, which waits for them, where the spsc
    // push's plain stores would still be in the store buffer at its return.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const Clock::time_point t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    times.ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    times.plain.push_back(std::chrono::duration<double, std::nano>(returned - t0).count());
  }
  stop.store(true);
  consumer.join();
  popped.fetch_add(drain());
  times.report(state);
  state.counters["popped"] = static_cast<double>(popped.load());
}

void queue_push_paced_library(benchmark::State& state) {
  QueueOn queue;
  if (!queue.ok()) {
    state.SkipWithError("qz_enable_queue failed");
    return;
  }
  ImuStream& slot = world().devices[kQueueDevice]->imu_sensor_;
  const int id = world().ids[kQueueDevice];
  const qz::Imu& sample = world().imu;
  std::vector<jb_qz::ImuData> records(kBatch);
  std::vector<QZSampleInfo> infos(kBatch);
  paced(
      state, [&] { library_store(slot, sample); },
      [&] {
        long n = 0;
        for (;;) {
          const int got = qz_pop_imu_sensor_data(id, records.data(), infos.data(), kBatch, 0);
          if (got > 0) n += got;
          if (got < kBatch) return n;
        }
      });
}
BENCHMARK(queue_push_paced_library)
    ->Name("queue_push_paced/library")
    ->Iterations(kPacedPushes)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

#ifdef QZBENCH_HAVE_BOOST_LOCKFREE
struct QueuedImu {
  jb_qz::ImuData record;
  QZSampleInfo info;
};

void queue_push_paced_spsc(benchmark::State& state) {
  auto queue = std::make_unique<boost::lockfree::spsc_queue<QueuedImu, boost::lockfree::capacity<kCapacity>>>();
  const qz::Imu& sample = world().imu;
  std::vector<QueuedImu> batch(kBatch);
  uint64_t sequence = 0;
  paced(
      state,
      [&] {
        QueuedImu entry;
        // The record's bytes (the library packs the SDK's sample alike).
        std::memcpy(static_cast<void*>(&entry.record), &sample, sizeof entry.record);
        entry.info.sequence = ++sequence;
        entry.info.stored_at_ns = Clock::now().time_since_epoch().count();
        queue->push(entry);
      },
      [&] {
        long n = 0;
        for (;;) {
          const auto got = static_cast<long>(queue->pop(batch.data(), kBatch));
          n += got;
          if (got < kBatch) return n;
        }
      });
}
BENCHMARK(queue_push_paced_spsc)
    ->Name("queue_push_paced/boost_spsc")
    ->Iterations(kPacedPushes)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
#endif

// Allocations on the SDK thread per queued store, and per pop.
void queued_callback_library(benchmark::State& state) {
  QueueOn queue;
  ImuStream& slot = world().devices[kQueueDevice]->imu_sensor_;
  const qz::Imu& sample = world().imu;
  const uint64_t start = thread_allocations();
  for (auto _ : state) library_store(slot, sample);
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(thread_allocations() - start), benchmark::Counter::kAvgIterations);
}
BENCHMARK(queued_callback_library)->Name("queued_callback/library");

void queue_pop_library(benchmark::State& state) {
  QueueOn queue;
  ImuStream& slot = world().devices[kQueueDevice]->imu_sensor_;
  const int id = world().ids[kQueueDevice];
  const qz::Imu& sample = world().imu;
  std::vector<jb_qz::ImuData> records(kBatch);
  std::vector<QZSampleInfo> infos(kBatch);
  uint64_t pop_allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i) library_store(slot, sample);
    state.ResumeTiming();
    const uint64_t before = thread_allocations();
    if (qz_pop_imu_sensor_data(id, records.data(), infos.data(), kBatch, 0) != kBatch) {
      state.SkipWithError("a pop did not hand out the whole batch");
      break;
    }
    pop_allocations += thread_allocations() - before;
  }
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(pop_allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(queue_pop_library)->Name("queue_pop/library_256");

}  // namespace
}  // namespace qzbench
