// How long the SDK's thread waits to store a colour frame while readers copy
// the cached frame out as fast as they can, against the same with no readers.
// Two more reader mixes tell the causes apart: copying another device's frame
// (the same load on the memory system, nothing shared with the store) and
// taking references to the same frame (the slot's lock hammered, no copying).
// Where qzmon's viewer is built, two more: the viewer serving the frames to
// one page that reads them all, and the same with eight more pages that never
// read; a browser that stalls must not raise the store's wait.
// The motion figures store poses and IMU samples while four threads poll
// those two getters, and the floor's bare seqlock store of the same records
// while four threads poll the floor's getters (floor/floor.h): what the
// machine makes of the readers' cache traffic alone. Readers time their own
// calls too (p99.9 and maximum).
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
#include "floor.h"
#include "qzlib.h"
#include "world.h"

#ifdef QZBENCH_HAVE_VIEW
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "feed.h"
#include "server.h"
#endif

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

enum class Mix {
  kNone,
  kCopySameCamera,
  kCopyOtherDevice,
  kReferenceSameCamera,
  kPollPoseImu,
  kPollFloor,
  kViewerReading,
  kViewerStalled
};
enum class Store { kColour, kMotion, kFloor };

// Reader call times: 8 ns buckets up to 32 us, and the exact maximum.
class CallTimes {
 public:
  static constexpr double kBucketNs = 8;
  static constexpr std::size_t kBuckets = 4096;
  void add(double ns) {
    const auto b = static_cast<std::size_t>(ns / kBucketNs);
    ++counts_[std::min(b, kBuckets - 1)];
    max_ = std::max(max_, ns);
    ++total_;
  }
  void merge(const CallTimes& other) {
    for (std::size_t b = 0; b < kBuckets; ++b) counts_[b] += other.counts_[b];
    max_ = std::max(max_, other.max_);
    total_ += other.total_;
  }
  // Upper edge of the bucket holding the given fraction.
  double percentile(double fraction) const {
    const auto rank = static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(total_)));
    uint64_t seen = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      seen += counts_[b];
      if (seen >= rank && seen > 0) return std::min(max_, (static_cast<double>(b) + 1) * kBucketNs);
    }
    return max_;
  }
  double max() const { return max_; }

 private:
  std::vector<uint64_t> counts_ = std::vector<uint64_t>(kBuckets, 0);
  double max_ = 0;
  uint64_t total_ = 0;
};


double nanoseconds(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

double percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0.0;
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

#ifdef QZBENCH_HAVE_VIEW
// qzmon's viewer on the store device: one page fetching every frame it can,
// and `stalled` pages that asked for events and frames and never read
// (receive buffers of 1 KiB, so the server's writes block at once).
class ViewerLoad {
 public:
  ViewerLoad(int id, int stalled) {
    qzview::FeedOptions feed_options;
    feed_options.instance_id = id;
    feed_options.display_fps = 30;
    feed_ = std::make_unique<qzview::Feed>(feed_options);
    feed_->start();
    qzview::ServerOptions server_options;
    server_options.port = 0;
    server_ = std::make_unique<qzview::Server>(*feed_, server_options);
    std::string error;
    if (!server_->start(error)) return;
    reader_ = std::thread([this] { read(); });
    for (int k = 0; k < stalled; ++k) {
      stall("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      std::string frames;
      for (int r = 0; r < 40; ++r) frames += "GET /api/frames/color HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      stall(frames);
    }
  }
  ~ViewerLoad() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    for (const int fd : stalled_) ::close(fd);
    if (server_) server_->stop();
    if (feed_) feed_->stop();
  }
  ViewerLoad(const ViewerLoad&) = delete;
  ViewerLoad& operator=(const ViewerLoad&) = delete;

  bool serving() const { return frames_.load() > 0; }
  bool failed() const { return !reader_.joinable() || failed_.load(); }
  long frames() const { return frames_.load(); }

 private:
  void read() {
    httplib::Client client("127.0.0.1", server_->port());
    std::string after = "0";
    while (!stop_.load()) {
      const httplib::Result frame = client.Get("/api/frames/color?after=" + after);
      if (!frame) {
        failed_ = true;
        return;
      }
      if (frame->status != 200) continue;
      after = frame->get_header_value("X-Frame-Number");
      frames_.fetch_add(1);
    }
  }
  void stall(const std::string& requests) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int size = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server_->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(requests.size()))
      failed_ = true;
    stalled_.push_back(fd);
  }

  std::unique_ptr<qzview::Feed> feed_;
  std::unique_ptr<qzview::Server> server_;
  std::thread reader_;
  std::vector<int> stalled_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<long> frames_{0};
};
#endif

// Reader threads calling getters in a loop until stopped, timing each call.
class Readers {
 public:
  explicit Readers(Mix mix) : mix_(mix) {
    if (mix == Mix::kNone) return;
    if (mix == Mix::kViewerReading || mix == Mix::kViewerStalled) {
#ifdef QZBENCH_HAVE_VIEW
      viewer_ = std::make_unique<ViewerLoad>(world().ids[kStoreDevice], mix == Mix::kViewerStalled ? 8 : 0);
      // The page has had a frame: the viewer is encoding while the stores are timed.
      for (int wait = 0; wait < 5000 && !viewer_->serving() && !viewer_->failed(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!viewer_->serving()) failed_.fetch_add(1);
#endif
      return;
    }
    const int id = world().ids[mix == Mix::kCopyOtherDevice ? kOtherDevice : kStoreDevice];
    threads_.reserve(kReaders);
    times_.resize(kReaders);
    for (int r = 0; r < kReaders; ++r) threads_.emplace_back([this, id, r] { run(id, times_[r]); });
    // Start measuring only once every reader has got a sample.
    while (ready_.load() < kReaders && failed_.load() == 0) std::this_thread::yield();
  }
  ~Readers() { stop(); }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  void stop() {
    stop_.store(true);
    for (auto& t : threads_)
      if (t.joinable()) t.join();
#ifdef QZBENCH_HAVE_VIEW
    if (viewer_) {
      calls_.store(viewer_->frames());
      if (viewer_->failed()) failed_.fetch_add(1);
      viewer_.reset();
    }
#endif
  }
  // Getter calls; for the viewer, frames the reading page received.
  long calls() const { return calls_.load(); }
  long failures() const { return failed_.load(); }
  bool timed() const { return !times_.empty(); }
  CallTimes times() const {
    CallTimes all;
    for (const auto& t : times_) all.merge(t);
    return all;
  }

 private:
  void run(int id, CallTimes& times) {
    auto record = std::make_unique<jb_qz::ColorImageData>();
    jb_qz::ColorImageDataRef ref{};
    jb_qz::PoseData pose{};
    jb_qz::ImuData imu{};
    long calls = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      const Clock::time_point t0 = Clock::now();
      bool ok;
      switch (mix_) {
        case Mix::kReferenceSameCamera:
          ok = qz_get_color_camera_data_ref(id, &ref) == static_cast<int>(kLargeFrameBytes);
          break;
        case Mix::kPollPoseImu:
          ok = (calls & 1) ? qz_get_imu_sensor_data(id, &imu) == 0 : qz_get_slam_data(id, &pose) == 0;
          break;
        case Mix::kPollFloor:
          ok = (calls & 1) ? qzfloor_get_imu(id, &imu) == 0 : qzfloor_get_pose(id, &pose) == 0;
          break;
        default:
          ok = qz_get_color_camera_data(id, record.get()) == static_cast<int>(kLargeFrameBytes);
          break;
      }
      times.add(nanoseconds(Clock::now() - t0));
      if (!ok) {
        failed_.fetch_add(1);
        break;
      }
      if (calls++ == 0) ready_.fetch_add(1);
    }
    calls_.fetch_add(calls);
  }

  Mix mix_;
  std::vector<std::thread> threads_;
  std::vector<CallTimes> times_;
#ifdef QZBENCH_HAVE_VIEW
  std::unique_ptr<ViewerLoad> viewer_;
#endif
  std::atomic<bool> stop_{false};
  std::atomic<int> ready_{0};
  std::atomic<long> calls_{0};
  std::atomic<long> failed_{0};
};

void store_delay(benchmark::State& state, Store what, Mix mix) {
  if (!cache_color_frame(kStoreDevice, world().large_frames[0]) ||
      !cache_color_frame(kOtherDevice, world().other_frame)) {
    state.SkipWithError("colour frame not delivered");
    return;
  }
  jb_qz::QZDevice& device = *world().devices[kStoreDevice];
  const int floor_id = world().ids[kStoreDevice];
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
    if (what == Store::kColour)
      library_store(device.color_camera_, frames[k]);
    else if (what == Store::kFloor && k)
      qzfloor_store_pose(floor_id, &world().pose_record);
    else if (what == Store::kFloor)
      qzfloor_store_imu(floor_id, &world().imu_record);
    else if (k)
      library_store(device.slam_, world().pose);
    else
      library_store(device.imu_sensor_, world().imu);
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
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["reader_calls_per_s"] = static_cast<double>(readers.calls()) / seconds;
  if (readers.timed()) {
    const CallTimes times = readers.times();
    state.counters["reader_p999_ns"] = times.percentile(0.999);
    state.counters["reader_max_ns"] = times.max();
  }
}

#define QZBENCH_STORE_DELAY(tag, what, mix) \
  BENCHMARK_CAPTURE(store_delay, tag, what, mix)->Name("store_delay/" #tag)->Iterations(kDeliveries)->UseManualTime()
QZBENCH_STORE_DELAY(no_readers, Store::kColour, Mix::kNone);
QZBENCH_STORE_DELAY(copy_readers, Store::kColour, Mix::kCopySameCamera);
QZBENCH_STORE_DELAY(copy_readers_other_device, Store::kColour, Mix::kCopyOtherDevice);
QZBENCH_STORE_DELAY(reference_readers, Store::kColour, Mix::kReferenceSameCamera);
QZBENCH_STORE_DELAY(motion_no_readers, Store::kMotion, Mix::kNone);
QZBENCH_STORE_DELAY(motion_pollers, Store::kMotion, Mix::kPollPoseImu);
QZBENCH_STORE_DELAY(floor_no_readers, Store::kFloor, Mix::kNone);
QZBENCH_STORE_DELAY(floor_pollers, Store::kFloor, Mix::kPollFloor);
#ifdef QZBENCH_HAVE_VIEW
QZBENCH_STORE_DELAY(viewer_reading_page, Store::kColour, Mix::kViewerReading);
QZBENCH_STORE_DELAY(viewer_stalled_pages, Store::kColour, Mix::kViewerStalled);
#endif
#undef QZBENCH_STORE_DELAY

}  // namespace
}  // namespace qzbench
