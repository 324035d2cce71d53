// A close racing the power requests addressed to the device it closes.
//
// qz_sleep and qz_wakeup are documented as thread-safe, and every call holds
// its device alive until it returns, so a request may arrive while another
// thread closes the device: it must answer 0, -1 (closed meanwhile) or -9,
// and never crash. Its own program so that a crash here cannot hide the
// results of the main load test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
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
  std::this_thread::sleep_for(std::chrono::duration<double>(std::min(3.0, stress_seconds() / 4)));
  stop.store(true);
  cycler.join();
  for (auto& t : callers) t.join();
  watch.stop();
  EXPECT_EQ(violations.count(), 0) << violations.summary();
  EXPECT_GT(opens.load(), 0);
  EXPECT_TRUE(jb_qz::QZDeviceTool::id_qzdevice_map_.empty());
  std::cout << "power/close race: " << opens.load() << " opens, " << requests.load() << " power requests\n";
}

}  // namespace
