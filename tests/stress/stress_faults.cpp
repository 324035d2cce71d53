// Faults under load: while one thread makes random SDK requests throw
// (accessor, start, stop, register, unregister, device information and
// serial number, discovery), several threads open, start, stop, read, wait
// (with and without a limit) and close two simulated devices that generate
// samples on every started stream.
//
// Every code must be one its entry point may return, a wait without limit
// must end (a sample or a stop wakes it), and every line must be one whole
// known line. At the end, with the faults cleared and every device closed,
// the simulator must hold no callback and no running stream, and the library
// no device.
//
// Runs for QZ_STRESS_SECONDS seconds (default 10), then stops by itself.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qztest.h"
#include "stress_support.h"

namespace {

using qzsim::Kind;
using qzstress::LineWatch;
using qzstress::Violations;
using Clock = std::chrono::steady_clock;

constexpr std::array<const char*, 2> kSerials = {"FSTRESS-A", "FSTRESS-B"};
constexpr int kWorkers = 6;
constexpr double kRateMultiplier = 2.0;

double run_seconds() {
  return std::getenv("QZ_STRESS_SECONDS") ? qzstress::stress_seconds() : 10.0;
}

using qztest::StreamRow;


const std::vector<StreamRow> kStreams = qztest::stream_rows("preset=stress");

constexpr const char* kStreamOps[] = {"accessor", "start", "stop", "register", "unregister"};
constexpr const char* kDeviceOps[] = {"info", "serial"};

// Lines a fault may cause besides the ordinary ones.
bool fault_line(int stream, const std::string& line) {
  if (stream == 0) {
    for (const char* serial : kSerials)
      if (line == std::string("Initializing device with serial number: ") + serial) return true;
    return false;
  }
  if (line.find(" failed: simulated fault: ") != std::string::npos) return true;
  if (line.rfind("QZDevice teardown failed: simulated fault: ", 0) == 0) return true;
  for (const char* serial : kSerials)
    if (line.rfind(std::string("Device ") + serial + " stays open: simulated fault: ", 0) == 0) return true;
  const std::string tail = " not initialized.";
  return line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

struct Counts {
  std::atomic<long> opens{0}, open_failures{0}, closes{0}, close_failures{0};
  std::atomic<long> starts{0}, stops{0}, reads{0}, waits{0}, unlimited_waits{0}, waits_stopped{0};
  std::atomic<long> faults{0};
};

// What a worker is doing now, for the report of a thread that never returns.
struct Doing {
  std::atomic<const char*> what{"nothing"};
  std::atomic<int> device{0}, id{0}, stream{-1}, timeout{0};
  std::atomic<bool> finished{false};
};

class FaultLoad : public qztest::SimTest {
 protected:
  std::array<Doing, kWorkers> doing_;
  Violations violations_;
  Counts counts_;
  std::atomic<bool> stop_{false};
  std::array<std::atomic<int>, kSerials.size()> ids_{};

  int pick_id(std::mt19937& rng, std::size_t& device) {
    device = rng() % kSerials.size();
    return ids_[device].load();
  }

  void open(std::mt19937& rng) {
    const std::size_t device = rng() % kSerials.size();
    const unsigned flags = rng();
    const int id = qz_init(kSerials[device], flags & 1, flags & 2, flags & 4, flags & 8);
    if (id > 0) {
      ++counts_.opens;
      ids_[device].store(id);
    } else if (id == -1) {
      ++counts_.open_failures;  // a fault: nothing was opened
    } else {
      violations_.add("qz_init returned ", id);
    }
  }

  void close(std::mt19937& rng) {
    std::size_t device;
    const int id = pick_id(rng, device);
    const int code = qz_uninit(id);
    if (code == 0)
      ++counts_.closes;
    else if (code == -1)
      ++counts_.close_failures;
    else if (code != -9)
      violations_.add("qz_uninit returned ", code);
  }

  void start_or_stop(std::mt19937& rng, bool start) {
    std::size_t device;
    const int id = pick_id(rng, device);
    const StreamRow& row = kStreams[rng() % kStreams.size()];
    const int code = start ? row.start(id) : row.stop(id);
    if (code != 0 && code != 1) violations_.add("qz_", row.stem, start ? "_init" : "_uninit", " returned ", code);
    if (code == 1) ++(start ? counts_.starts : counts_.stops);
  }

  void read(std::mt19937& rng, jb_qz::ColorImageData& color, jb_qz::FisheyeImagesData& fisheye) {
    std::size_t device;
    const int id = pick_id(rng, device);
    int code = 0;
    jb_qz::PoseData pose;
    jb_qz::ImuData imu;
    jb_qz::ColorImageDataRef ref;
    switch (rng() % 5) {
      case 0: code = qz_get_slam_data(id, &pose); break;
      case 1: code = qz_get_imu_sensor_data(id, &imu); break;
      case 2: code = qz_get_color_camera_data(id, &color); break;
      case 3: code = qz_get_color_camera_data_ref(id, &ref); break;
      default: code = qz_get_fisheye_cameras_data(id, &fisheye); break;
    }
    if (code < 0 && code != -1 && code != -9) violations_.add("a getter returned ", code);
    ++counts_.reads;
  }

  void wait(std::mt19937& rng, Doing& doing) {
    std::size_t device;
    const int id = pick_id(rng, device);
    // Mostly on a running stream: a few tries to find one.
    int stream = 0;
    jb_qz::QZStreamStats stats{};
    for (int attempt = 0; attempt < 4; ++attempt) {
      stream = static_cast<int>(rng() % jb_qz::QZ_STREAM_COUNT);
      if (qz_get_stream_stats(id, stream, &stats) != 0) return;
      if (stats.started) break;
    }
    static constexpr int kTimeouts[] = {0, 2, 20, -1};
    const int timeout = kTimeouts[rng() % 4];
    // Waits for the next sample: a running stream delivers one soon, a stop
    // or a close wakes the waiter.
    doing.device = static_cast<int>(device);
    doing.id = id;
    doing.stream = stream;
    doing.timeout = timeout;
    doing.what = "qz_wait_for_sample";
    const int code = qz_wait_for_sample(id, stream, stats.sequence, timeout);
    doing.what = "between calls";
    ++counts_.waits;
    if (timeout < 0) ++counts_.unlimited_waits;
    if (code == -1) ++counts_.waits_stopped;
    if (code == 0 && timeout < 0) violations_.add("a wait without limit answered 0");
    if (code != 1 && code != 0 && code != -1 && code != -9) violations_.add("qz_wait_for_sample returned ", code);
  }

  void worker(unsigned seed, Doing& doing) {
    std::mt19937 rng(seed);
    auto color = std::make_unique<jb_qz::ColorImageData>();
    auto fisheye = std::make_unique<jb_qz::FisheyeImagesData>();
    while (!stop_.load()) {
      const unsigned op = rng() % 100;
      doing.stream = -1;
      if (op < 6) {
        doing.what = "qz_init";
        open(rng);
      } else if (op < 10) {
        doing.what = "qz_uninit";
        close(rng);
      } else if (op < 35) {
        doing.what = "a start";
        start_or_stop(rng, true);
      } else if (op < 55) {
        doing.what = "a stop";
        start_or_stop(rng, false);
      } else if (op < 85) {
        doing.what = "a getter";
        read(rng, *color, *fisheye);
      } else {
        doing.what = "a wait";
        wait(rng, doing);
      }
    }
    doing.finished = true;
  }

  // Names what every worker that has not returned is doing, on `fd`.
  void report_stuck(int fd) {
    for (int t = 0; t < kWorkers; ++t) {
      const Doing& d = doing_[t];
      if (d.finished) continue;
      jb_qz::QZStreamStats stats{};
      const int found = d.stream >= 0 ? qz_get_stream_stats(d.id, d.stream, &stats) : -4;
      qzsim::StreamLog log;
      if (d.stream >= 0) log = qzsim::stream_log(kSerials[d.device], static_cast<Kind>(d.stream.load()));
      char line[512];
      const int n = std::snprintf(line, sizeof line,
                                  "fault load: worker %d stuck in %s (id %d, stream %d, timeout %d): stats %d "
                                  "started %d has_data %d sequence %llu; SDK running %d, %zu registered\n",
                                  t, d.what.load(), d.id.load(), d.stream.load(), d.timeout.load(), found,
                                  stats.started, stats.has_data, static_cast<unsigned long long>(stats.sequence),
                                  log.running ? 1 : 0, log.registered_ids.size());
      if (n > 0 && ::write(fd, line, static_cast<std::size_t>(std::min<int>(n, sizeof line - 1))) < 0) return;
    }
  }

  void injector(unsigned seed) {
    std::mt19937 rng(seed);
    while (!stop_.load()) {
      const std::string serial = kSerials[rng() % kSerials.size()];
      const int times = 1 + static_cast<int>(rng() % 4);
      const unsigned pick = rng() % 100;
      if (pick < 2)
        qzsim::inject_fault("", "discovery", 1);
      else if (pick < 8)
        qzsim::inject_fault(serial, kDeviceOps[rng() % 2], 1);
      else
        qzsim::inject_fault(serial, kStreams[rng() % kStreams.size()].kind, kStreamOps[rng() % 5], times);
      ++counts_.faults;
      std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 800));
    }
  }
};

TEST_F(FaultLoad, RandomFaultsWhileThreadsOpenStartReadWaitAndClose) {
  for (const char* serial : kSerials) attach(serial);
  qzsim::set_generation(true, kRateMultiplier);
  LineWatch watch(violations_, kSerials[0], fault_line);
  const int report_fd = ::dup(2);  // the watch takes fd 2 over
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::cout << "fault load: seed " << seed << "\n";
  watch.start();

  std::vector<std::thread> threads;
  for (int t = 0; t < kWorkers; ++t) threads.emplace_back([this, seed, t] { worker(seed + 1 + t, doing_[t]); });
  threads.emplace_back([this, seed] { injector(seed); });
  qzstress::run_load(run_seconds(), [this] { return counts_.opens.load() > 0 && counts_.faults.load() > 0; });
  stop_.store(true);

  // Every thread must come back by itself: a waiter left blocked is a hang.
  std::atomic<bool> joined{false};
  std::thread watchdog([this, &joined, report_fd] {
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (!joined.load()) {
      if (Clock::now() > give_up) {
        static const char kLine[] = "fault load: a thread did not return within 60 s of the end\n";
        if (::write(report_fd, kLine, sizeof kLine - 1) < 0) std::abort();
        report_stuck(report_fd);
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (auto& thread : threads) thread.join();
  joined.store(true);
  watchdog.join();
  ::close(report_fd);

  // With the faults gone everything closes, and nothing is left behind.
  qzsim::clear_faults();
  for (int round = 0; round < 3 && !jb_qz::QZDeviceTool::id_qzdevice_map_.empty(); ++round) {
    std::vector<int> ids;
    for (const auto& entry : jb_qz::QZDeviceTool::id_qzdevice_map_) ids.push_back(entry.first);
    for (int id : ids)
      if (qz_uninit(id) == 0) ++counts_.closes;
  }
  const int kept = jb_qz::QZDeviceTool::release_parked_devices();
  watch.stop();
  qzsim::set_generation(false);

  EXPECT_EQ(violations_.count(), 0) << violations_.summary();
  EXPECT_TRUE(jb_qz::QZDeviceTool::id_qzdevice_map_.empty()) << "a device could not be closed without faults";
  EXPECT_EQ(kept, 0) << "devices still kept after the faults were cleared";
  EXPECT_EQ(qzsim::running_streams(), 0) << "a stream is still running in the SDK";
  EXPECT_EQ(qzsim::registered_callbacks(), 0) << "a callback is still registered with the SDK";
  EXPECT_GT(counts_.opens.load(), 0);
  EXPECT_GT(counts_.faults.load(), 0);
  std::cout << "fault load: " << counts_.faults << " faults injected; " << counts_.opens << " opens ("
            << counts_.open_failures << " failed), " << counts_.closes << " closes (" << counts_.close_failures
            << " failed), " << counts_.starts << " starts, " << counts_.stops << " stops, " << counts_.reads
            << " reads, " << counts_.waits << " waits (" << counts_.unlimited_waits << " without limit, "
            << counts_.waits_stopped << " ended by a stop); " << watch.lines(0) << " + " << watch.lines(1)
            << " lines\n";
}

}  // namespace
