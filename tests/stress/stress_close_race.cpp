// A close racing the calls addressed to the device it closes.
//
// Every call keeps its device alive until it returns, so a call may arrive
// while another thread closes the device: it must answer as on an open
// device, as on a stopped one (closed meanwhile) or -9, and never crash; and
// the close destroys the device before it returns. Its own program so that a
// crash here cannot hide the results of the main load test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "qztest.h"
#include "stress_support.h"

namespace {

using qzstress::LineWatch;
using qzstress::stress_seconds;
using qzstress::Violations;

constexpr const char* kSerial = "RACE-POWER";

class CloseRace : public qztest::SimTest {};

// Power requests are documented as thread-safe and as failing cleanly on a
// closed device, so they may race the close of the device they address.
TEST_F(CloseRace, PowerRequestsRaceClose) {
  qzsim::DeviceSpec spec;
  spec.serial = kSerial;
  qzsim::attach(spec);
  Violations violations;
  LineWatch watch(violations, kSerial);
  std::atomic<bool> stop{false};
  std::atomic<int> current{0};
  std::atomic<long> opens{0}, requests{0};
  watch.start();
  std::thread cycler([&] {
    while (!stop.load()) {
      const int id = qz_init(kSerial, false, false, false, false);
      if (id <= 0) {
        violations.add("qz_init returned ", id);
        break;
      }
      ++opens;
      current.store(id);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (const int closed = qz_uninit(id); closed != 0) violations.add("qz_uninit returned ", closed);
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      while (!stop.load()) {
        const int code = t % 2 ? qz_sleep(current.load(), t) : qz_wakeup(current.load());
        if (code != 0 && code != -1 && code != -9) violations.add("power request returned ", code);
        ++requests;
      }
    });
  qzstress::run_load(std::min(3.0, stress_seconds() / 4), [&] { return opens.load() > 0; });
  stop.store(true);
  cycler.join();
  for (auto& t : callers) t.join();
  watch.stop();
  EXPECT_EQ(violations.count(), 0) << violations.summary();
  EXPECT_GT(opens.load(), 0);
  EXPECT_TRUE(jb_qz::QZDeviceTool::id_qzdevice_map_.empty());
  std::cout << "power/close race: " << opens.load() << " opens, " << requests.load() << " power requests\n";
}

// Getters, statistics, polls, settings and pose queries on many threads
// while the device they address is closed: each answer is one the entry
// point may give, and the device is gone when qz_uninit returns.
TEST_F(CloseRace, CallsOnManyThreadsRaceCloseAndTheDeviceIsGoneWhenCloseReturns) {
  constexpr const char* kCallSerial = "RACE-CALLS";
  attach(kCallSerial, {qzsim::Kind::SLAM, qzsim::Kind::IMU_SENSOR, qzsim::Kind::COLOR_CAMERA});
  Violations violations;
  LineWatch watch(violations, kCallSerial);
  constexpr int kCallers = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> current{0};
  std::atomic<int> done_with{0};  // callers that have seen -9 for `current`
  std::atomic<long> rounds{0}, calls{0};
  qz::ColorImage frame;
  frame.width = 4;
  frame.height = 2;
  frame.dataSize = 24;
  frame.data = qzsim::make_buffer(24, 0x11);
  qz::Pose pose;
  pose.hostTimestamp = 5;
  watch.start();

  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t)
    callers.emplace_back([&, t] {
      jb_qz::PoseData pose_record;
      jb_qz::ImuData imu_record;
      jb_qz::ColorImageDataRef ref;
      jb_qz::QZStreamStats stats;
      int widths[QZ_MAX_IMAGES], heights[QZ_MAX_IMAGES];
      int seen_closed = 0;
      long n = 0;
      for (unsigned k = static_cast<unsigned>(t); !stop.load(); ++k) {
        const int id = current.load();
        if (id == 0 || id == seen_closed) {
          std::this_thread::yield();
          continue;
        }
        // (entry, answer, answers an open or stopped device may give)
        struct Answer {
          const char* entry;
          int code;
          std::set<int> valid;
        };
        Answer a;
        switch (k % 8) {
          case 0:
            a = {"qz_get_slam_data", qz_get_slam_data(id, &pose_record), {0, -1}};
            break;
          case 1:
            a = {"qz_get_imu_sensor_data", qz_get_imu_sensor_data(id, &imu_record), {0, -1}};
            break;
          case 2:
            a = {"qz_get_color_camera_data_ref", qz_get_color_camera_data_ref(id, &ref), {24, -1}};
            break;
          case 3:
            a = {"qz_get_stream_stats", qz_get_stream_stats(id, jb_qz::QZ_STREAM_IMU_SENSOR, &stats), {0}};
            break;
          case 4:
            a = {"qz_wait_for_sample", qz_wait_for_sample(id, jb_qz::QZ_STREAM_SLAM, 0, 0), {1, 0, -1}};
            break;
          case 5:
            a = {"qz_set_color_camera_brightness", qz_set_color_camera_brightness(id, 3), {1, 0, -1}};
            break;
          case 6:
            a = {"qz_get_slam_pose", qz_get_slam_pose(id, &pose_record, 0.0), {0, -1}};
            break;
          default:
            a = {"qz_get_color_image_metadata", qz_get_color_image_metadata(id, widths, heights), {0, -1}};
            break;
        }
        ++n;
        if (a.code == -9) {
          seen_closed = id;
          done_with.fetch_add(1);
        } else if (!a.valid.count(a.code)) {
          violations.add(a.entry, " returned ", a.code);
        }
      }
      calls.fetch_add(n);
    });

  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration<double>(std::min(3.0, stress_seconds() / 4));
  while (std::chrono::steady_clock::now() < until || rounds.load() == 0) {
    const int id = qz_init(kCallSerial, true, false, true, false);
    if (id <= 0) {
      violations.add("qz_init returned ", id);
      break;
    }
    if (qz_imu_sensor_init(id) != 1) violations.add("the IMU did not start");
    qzsim::deliver(kCallSerial, qzsim::Kind::SLAM, pose);
    qzsim::deliver(kCallSerial, qzsim::Kind::COLOR_CAMERA, frame);
    std::weak_ptr<jb_qz::QZDevice> device = jb_qz::QZDeviceTool::get_instance(id);
    done_with.store(0);
    current.store(id);
    std::this_thread::sleep_for(std::chrono::microseconds(100 + 50 * (rounds.load() % 8)));
    if (const int closed = qz_uninit(id); closed != 0) violations.add("qz_uninit returned ", closed);
    if (!device.expired()) violations.add("device ", id, " outlived its qz_uninit");
    // Every caller sees the close before the next device opens.
    while (done_with.load() < kCallers) std::this_thread::yield();
    ++rounds;
  }
  stop.store(true);
  for (auto& t : callers) t.join();
  watch.stop();
  EXPECT_EQ(violations.count(), 0) << violations.summary();
  EXPECT_GT(rounds.load(), 0);
  EXPECT_TRUE(jb_qz::QZDeviceTool::id_qzdevice_map_.empty());
  std::cout << "call/close race: " << rounds.load() << " closes, " << calls.load() << " calls\n";
}

}  // namespace
