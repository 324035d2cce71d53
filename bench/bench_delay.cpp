// How long the SDK's thread waits to store a colour frame while readers copy
// the cached frame out as fast as they can, against the same with no readers.
// Two more reader mixes tell the causes apart: copying another device's frame
// (the same load on the memory system, nothing shared with the store) and
// taking references to the same frame (the slot's lock hammered, no copying).
// Where qzmon's viewer is built, two more: the viewer serving the frames to
// one page that reads them all, and the same with eight more pages that never
// read; a browser that stalls must not raise the store's wait.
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

enum class Mix { kNone, kCopySameCamera, kCopyOtherDevice, kReferenceSameCamera, kViewerReading, kViewerStalled };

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

// Reader threads calling a colour getter in a loop until stopped.
class Readers {
 public:
  explicit Readers(Mix mix) {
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
#ifdef QZBENCH_HAVE_VIEW
  std::unique_ptr<ViewerLoad> viewer_;
#endif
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
#ifdef QZBENCH_HAVE_VIEW
BENCHMARK_CAPTURE(store_delay, viewer_reading_page, Mix::kViewerReading)
    ->Name("store_delay/viewer_reading_page")
    ->Iterations(kDeliveries)
    ->UseManualTime();
BENCHMARK_CAPTURE(store_delay, viewer_stalled_pages, Mix::kViewerStalled)
    ->Name("store_delay/viewer_stalled_pages")
    ->Iterations(kDeliveries)
    ->UseManualTime();
#endif

}  // namespace
}  // namespace qzbench
