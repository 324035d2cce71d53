// Playback pacing: how closely a replay at 1x delivers each sample at its
// recorded time. A recording of IMU samples at 1 kHz and colour frames at
// 30 Hz (real 1280x720 frames, so decompression competes) is played; each
// delivery is timed in a callback registered straight on the SDK stream.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qz_sdk.h"
#include "qzlib.h"
#include "qzrec.h"
#include "qzrec_records.h"
#include "qzsim.h"
#include "record_support.h"

namespace qzbench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kImuRate = 1000;
constexpr int kColorRate = 30;

// Adds every IMU sample first and the colour frames after them, so only stored_ns carries how the
// two streams interleave in time. The recording is closed on return, and the caller has to delete
// the file.
std::string make_recording(double seconds) {
  const std::string path = temp_file("pacing.qzrec");
  qzrec::Writer w(path);
  w.set_meta("serial", std::string("QZBENCH-PACE"));
  const int imu = w.add_stream(qzrec::describe<jb_qz::ImuData>("imu_sensor", "Imu Sensor", "ImuData"));
  const int color =
      w.add_stream(qzrec::describe<jb_qz::ColorImageDataRef>("color_camera", "Color Camera", "ColorImageDataRef"));
  std::vector<uint8_t> frame(1280 * 720 * 3);
  // The low byte of i * 13 alone repeats every 256 bytes; the XOR with i >> 9 alters the pattern
  // from one 512-byte stretch to the next.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 13) ^ (i >> 9));
  const int64_t t0 = 1000000000;
  // Both products are cut to whole samples just as playback_pacing cuts its expected counts: 3.0 s
  // gives 3000 IMU samples and 90 frames. If the two calculations differed, the delivered
  // fractions would be off.
  const int imu_n = static_cast<int>(seconds * kImuRate), color_n = static_cast<int>(seconds * kColorRate);
  for (int i = 0; i < imu_n; ++i) {
    jb_qz::ImuData r;
    std::memset(&r, 0, sizeof r);
    // Multiplying in 64 bits before dividing avoids int overflow and keeps rounding from adding up
    // over the samples. Sample 1 lands at 1000000 ns.
    const int64_t ns = int64_t{i} * 1000000000 / kImuRate;
    std::memcpy(reinterpret_cast<unsigned char*>(&r) + offsetof(jb_qz::ImuData, timestamp_ticks), &ns, sizeof ns);
    qzrec::SampleIn s;
    s.sequence = static_cast<uint64_t>(i + 1);
    s.stored_ns = t0 + ns;
    s.record = &r;
    s.record_size = sizeof r;
    w.add(imu, s);
  }
  for (int i = 0; i < color_n; ++i) {
    jb_qz::ColorImageDataRef ref{};
    ref.data = frame.data();
    ref.size = static_cast<uint32_t>(frame.size());
    ref.width = 1280;
    ref.height = 720;
    ref.timestamp_ticks = int64_t{i} * 1000000000 / kColorRate;
    // ref.data points into this one buffer, so the byte is changed before w.add to make
    // neighbouring frames differ. The value wraps after 256 frames.
    frame[0] = static_cast<uint8_t>(i);
    jb_qz::ColorImageDataRef flat;
    qzrec::Piece pieces[QZ_MAX_IMAGES];
    qzrec::flatten(ref, flat, pieces);
    qzrec::SampleIn s;
    s.sequence = static_cast<uint64_t>(i + 1);
    s.stored_ns = t0 + ref.timestamp_ticks;
    s.record = &flat;
    s.record_size = sizeof flat;
    s.payload = pieces[0].bytes;
    s.payload_size = pieces[0].size;
    w.add(color, s);
  }
  w.close();
  return path;
}

// mu guards seen, which the stream's callback fills while the benchmark thread waits on done.
// expected is set before the callback is registered and stays fixed from then on.
struct Arrivals {
  std::mutex mu;
  std::condition_variable done;
  std::vector<std::pair<int64_t, Clock::time_point>> seen;  // recorded offset (ns), arrival
  std::size_t expected = 0;
};

// The callback holds a reference to arrivals, so that object must outlive the registration; the
// returned id is what unregisterCallback takes.
template <typename Stream, typename Sample>
int listen(const std::shared_ptr<Stream>& stream, Arrivals& arrivals) {
  return stream->registerCallback([&arrivals](const Sample& s) {
    // Read before taking the lock, so that waiting for the mutex doesn't count as delivery delay.
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lk(arrivals.mu);
    arrivals.seen.emplace_back(s.hostTimestamp, now);
    if (arrivals.seen.size() >= arrivals.expected) arrivals.done.notify_all();
  });
}

// Takes its own copy to sort. With 90 values, p = 0.5 picks index 45, while p = 1.0 would give 90
// and is held to 89, the greatest value.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(std::min<double>(double(v.size() - 1), std::floor(p * double(v.size()))))];
}

// Delivery time minus recorded time, relative to the streams' common start.
void playback_pacing(benchmark::State& state) {
  const double seconds = figure_seconds(3.0);
  const std::string path = make_recording(seconds);
  std::vector<double> imu_errors, color_errors;
  for (auto _ : state) {
    qzsim::reset();
    qzsim::attach_recording(path);
    auto devices = qz::getDevices(1.0, "", nullptr, qz::SlamStartMode(0), qz::DeviceSupport(0));
    // The key must equal the serial make_recording writes as metadata; at() throws if no such
    // device is listed.
    auto device = devices.at("QZBENCH-PACE");
    auto imu = device->getImuSensor();
    auto color = device->getColorCamera();
    Arrivals imu_arrivals, color_arrivals;
    imu_arrivals.expected = static_cast<std::size_t>(seconds * kImuRate);
    color_arrivals.expected = static_cast<std::size_t>(seconds * kColorRate);
    const int imu_id = listen<qz::ImuSensor, qz::Imu>(imu, imu_arrivals);
    const int color_id = listen<qz::ColorCamera, qz::ColorImage>(color, color_arrivals);
    // One start for both streams, taken before either is started, so the time the start calls take
    // is part of the errors.
    const Clock::time_point start = Clock::now();
    imu->start();
    color->start();
    for (Arrivals* a : {&imu_arrivals, &color_arrivals}) {
      std::unique_lock<std::mutex> lk(a->mu);
      // The predicate also covers a stream that finished before this wait began. A timeout isn't
      // treated as an error: it shows up as a delivered fraction below 1.
      a->done.wait_for(lk, std::chrono::duration<double>(seconds + 10), [&] { return a->seen.size() >= a->expected; });
    }
    imu->stop();
    color->stop();
    imu->unregisterCallback(imu_id);
    color->unregisterCallback(color_id);
    // Appends each sample's error in microseconds to out and returns the fraction delivered. A
    // sample recorded at 1000000 ns that arrives 1250 us after start gives 250; an early one gives
    // a negative error, so the max counters report the latest delivery, not the largest deviation.
    auto errors = [&](Arrivals& a, std::vector<double>& out) {
      std::lock_guard<std::mutex> lk(a.mu);
      for (const auto& seen : a.seen)
        out.push_back(std::chrono::duration<double, std::micro>(seen.second - start).count() - double(seen.first) / 1e3);
      return double(a.seen.size()) / double(a.expected);
    };
    state.counters["imu_delivered"] = errors(imu_arrivals, imu_errors);
    state.counters["color_delivered"] = errors(color_arrivals, color_errors);
  }
  state.counters["imu_p50_us"] = percentile(imu_errors, 0.5);
  state.counters["imu_p99_us"] = percentile(imu_errors, 0.99);
  state.counters["imu_max_us"] = percentile(imu_errors, 1.0);
  state.counters["color_p50_us"] = percentile(color_errors, 0.5);
  state.counters["color_p99_us"] = percentile(color_errors, 0.99);
  state.counters["color_max_us"] = percentile(color_errors, 1.0);
  qzsim::reset();
  std::filesystem::remove(path);
}
// Timed by the wall clock because the benchmark thread spends the replay mostly asleep in
// wait_for.
BENCHMARK(playback_pacing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qzbench
