// The registry of open devices and its C entry points: qz_init, qz_uninit,
// qz_sleep, qz_wakeup, get_instance, destroy_instance and lookup_instance.
// Instance ids are process-wide, so the tests compare ids with the counter
// rather than with fixed numbers.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../src/qz_registry.h"
#include "qztest.h"

namespace {

using jb_qz::QZDevice;
using jb_qz::QZDeviceTool;
using qzsim::Kind;
using qztest::Output;
using StrVec = std::vector<std::string>;

constexpr const char* kSerial = "QZ-REG-1";
constexpr const char* kOther = "QZ-REG-2";

int counter() { return QZDevice::instance_id_counter_; }

std::size_t registered() { return QZDeviceTool::id_qzdevice_map_.size(); }

StrVec info_block(const std::string& serial) {
  return {"Initializing device with serial number: " + serial, "*************** Device Info ***************",
          "* model : QZ-SIM", "*******************************************"};
}

std::string invalid(int id) { return "Invalid instance_id: " + std::to_string(id); }

class Registry : public qztest::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    attach(kSerial);
    attach(kOther);
  }
};

// ---- opening -------------------------------------------------------------------------

// Declared first so that it runs first: only then is this process's counter
// still at zero.
TEST_F(Registry, FirstOpensInAFreshProcessGetIdsOneAndTwo) {
  if (counter() != 0) GTEST_SKIP() << "ids were already drawn in this process";
  EXPECT_EQ(open(kSerial), 1);
  EXPECT_EQ(open(kSerial), 1);
  EXPECT_EQ(open(kOther), 2);
}

TEST_F(Registry, OpenDrawsTheNextIdAndRegistersUnderBothKeys) {
  const int before = counter();
  Output output;
  const int id = qz_init(kSerial, false, false, false, false);
  EXPECT_EQ(output.out_lines(), info_block(kSerial));
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(id, before + 1);
  auto by_id = QZDeviceTool::get_instance(id);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id, QZDeviceTool::get_instance(std::string(kSerial)));
  EXPECT_EQ(by_id->instance_id_, id);
  EXPECT_EQ(by_id->serial_number_, kSerial);
  EXPECT_EQ(qzsim::last_discovery_timeout(), 5.0);
}

TEST_F(Registry, TwoDevicesGetConsecutiveIds) {
  const int first = open(kSerial);
  const int second = open(kOther);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(registered(), 2u);
}

TEST_F(Registry, OpeningAnOpenSerialGivesTheSameIdAndStartsNothing) {
  const int id = open(kSerial);
  const int before = counter();
  const int discoveries = qzsim::discovery_calls();
  Output output;
  EXPECT_EQ(qz_init(kSerial, true, true, true, true), id);
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(qzsim::running_streams(), 0);
  EXPECT_EQ(counter(), before);
  EXPECT_EQ(qzsim::discovery_calls(), discoveries);
  EXPECT_EQ(registered(), 1u);
}

TEST_F(Registry, UnknownSerialFailsQuietlyAndDrawsNoId) {
  const int before = counter();
  {
    Output output;
    EXPECT_EQ(qz_init("QZ-REG-9", true, false, false, false), -9);
    EXPECT_EQ(qz_init("qz-reg-1", false, false, false, false), -9);
    EXPECT_EQ(qz_init("", false, false, false, false), -9);
    EXPECT_EQ(output.out(), "");
    EXPECT_EQ(output.err(), "");
  }
  EXPECT_EQ(counter(), before);
  EXPECT_EQ(registered(), 0u);
  EXPECT_EQ(open(kSerial), before + 1);
}

TEST_F(Registry, NullSerialIsRejectedBeforeDiscovery) {
  Output output;
  EXPECT_EQ(qz_init(nullptr, true, true, true, true), -2);
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(qzsim::discovery_calls(), 0);
}

TEST_F(Registry, ReopeningAfterCloseGivesALargerId) {
  const int first = open(kSerial);
  close(first);
  const int second = open(kSerial);
  EXPECT_GT(second, first);
  EXPECT_FALSE(QZDeviceTool::get_instance(first));
  EXPECT_TRUE(QZDeviceTool::get_instance(second));
}

TEST_F(Registry, OpenStartsTheSelectedStreamsAfterTheInformationBlock) {
  Output output;
  const int id = qz_init(kSerial, true, false, true, false);
  ASSERT_GT(id, 0);
  StrVec expected = info_block(kSerial);
  expected.push_back("Slam initialized.");
  expected.push_back("Color Camera initialized.");
  EXPECT_EQ(output.out_lines(), expected);
  EXPECT_TRUE(qzsim::stream_log(kSerial, Kind::SLAM).running);
  EXPECT_TRUE(qzsim::stream_log(kSerial, Kind::COLOR_CAMERA).running);
  EXPECT_EQ(qzsim::running_streams(), 2);
}

TEST_F(Registry, OpenWithAMissingSelectedStreamReturnsTheIdWithTheSelectionRolledBack) {
  std::vector<Kind> kinds;
  for (Kind kind : qzsim::all_kinds())
    if (kind != Kind::FISHEYE_CAMERAS) kinds.push_back(kind);
  attach(kSerial, kinds);
  const int before = counter();
  Output output;
  const int id = qz_init(kSerial, true, false, false, true);
  EXPECT_EQ(id, before + 1);
  StrVec expected = info_block(kSerial);
  expected.push_back("Slam initialized.");
  expected.push_back("Fisheye Cameras not available.");
  expected.push_back("Slam uninitialized.");
  EXPECT_EQ(output.out_lines(), expected);
  EXPECT_EQ(output.err(), "");
  EXPECT_TRUE(QZDeviceTool::get_instance(id));
  EXPECT_EQ(qzsim::running_streams(), 0);
  EXPECT_EQ(qzsim::registered_callbacks(), 0);
}

TEST_F(Registry, ConcurrentOpensOfOneSerialYieldOneDevice) {
  constexpr int kThreads = 6;
  std::vector<int> ids(kThreads, 0);
  {
    Output quiet;
    std::vector<std::thread> openers;
    for (int t = 0; t < kThreads; ++t)
      openers.emplace_back([&ids, t] { ids[t] = qz_init(kSerial, true, false, false, false); });
    for (std::thread& opener : openers) opener.join();
  }
  ASSERT_GT(ids[0], 0);
  for (int id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(registered(), 1u);
  EXPECT_EQ(qzsim::stream_log(kSerial, Kind::SLAM).starts, 1);
  EXPECT_EQ(qzsim::registered_callbacks(), 1);
}

// ---- closing -------------------------------------------------------------------------

TEST_F(Registry, CloseStopsTheStreamsThenRemovesTheDevice) {
  const int id = open(kSerial, true);
  {
    Output output;
    EXPECT_EQ(qz_uninit(id), 0);
    EXPECT_EQ(output.out_lines(), (StrVec{"Slam uninitialized.", "qzdevice destroy with id " + std::to_string(id)}));
    EXPECT_EQ(output.err(), "");
  }
  EXPECT_FALSE(QZDeviceTool::get_instance(id));
  EXPECT_FALSE(QZDeviceTool::get_instance(std::string(kSerial)));
  EXPECT_EQ(qzsim::running_streams(), 0);
  EXPECT_EQ(qzsim::registered_callbacks(), 0);
}

TEST_F(Registry, SecondCloseOfAnIdIsAnUnknownId) {
  const int id = open(kSerial);
  {
    Output output;
    EXPECT_EQ(qz_uninit(id), 0);
    EXPECT_EQ(output.out_lines(), StrVec{"qzdevice destroy with id " + std::to_string(id)});
  }
  Output output;
  EXPECT_EQ(qz_uninit(id), -9);
  EXPECT_EQ(output.err_lines(), StrVec{invalid(id)});
  EXPECT_EQ(output.out(), "");
}

TEST_F(Registry, CloseDestroysTheDeviceUnlessSomeoneHoldsIt) {
  const int id = open(kSerial);
  std::weak_ptr<QZDevice> watch = QZDeviceTool::get_instance(id);
  EXPECT_FALSE(watch.expired());  // the registry keeps it alive
  close(id);
  EXPECT_TRUE(watch.expired());
}

// Calls resolve ids through a small id-indexed table in front of the maps.
// Devices whose ids share table slots, more of them than an id has slots,
// must all resolve to themselves, and each must be unknown once closed.
TEST_F(Registry, DevicesWhoseIdsShareTableSlotsAllResolveAndCloseCleanly) {
  constexpr int kColliding = jb_qz::detail::kDeviceProbes + 2;
  std::vector<std::string> serials;
  std::vector<int> ids;
  for (int k = 0; k < kColliding; ++k) {
    serials.push_back("QZ-REG-SLOT" + std::to_string(k));
    attach(serials.back(), {Kind::SLAM});
  }
  for (int k = 0; k < kColliding; ++k) {
    // Advance the counter to the next id of the first one's slot.
    while (!ids.empty() && counter() + 1 != ids.front() + k * jb_qz::detail::kDeviceTableSize) close(open(kOther));
    ids.push_back(open(serials[k], true));
    qz::Pose pose;
    pose.hostTimestamp = 1000 + k;
    ASSERT_EQ(qzsim::deliver(serials[k], Kind::SLAM, pose), 1);
  }
  auto stamp_of = [](int id) {
    jb_qz::PoseData pose{};
    const int rc = qz_get_slam_data(id, &pose);
    return rc == 0 ? pose.timestamp_ticks : rc;
  };
  for (int k = 0; k < kColliding; ++k) EXPECT_EQ(stamp_of(ids[k]), 1000 + k) << "device " << k;
  // Close them from the middle out, checking the others after each close.
  for (int k : {2, 0, kColliding - 1, 1, 3, 4}) {
    close(ids[k]);
    Output output;
    EXPECT_EQ(stamp_of(ids[k]), -9);
    EXPECT_EQ(output.err_lines(), StrVec{invalid(ids[k])});
    ids[k] = 0;
    for (int j = 0; j < kColliding; ++j) {
      if (ids[j] == 0) continue;
      EXPECT_EQ(stamp_of(ids[j]), 1000 + j) << "device " << j << " after closing " << k;
    }
  }
}

// A close from inside a call on the same device (here from a log handler
// that the call's own diagnostic reaches) must neither wait for that call
// nor free the device under it: the device goes once the call is over.
struct CloseFromHandler {
  int id = 0;
  int closed = 1;  // qz_uninit's answer
  std::weak_ptr<QZDevice> device;
  bool alive_during_close = false;
};

void close_on_no_data(int, const char* line, void* user) {
  auto& c = *static_cast<CloseFromHandler*>(user);
  if (c.id == 0 || std::string(line) != "SLAM not started or no data received yet.") return;
  const int id = c.id;
  c.id = 0;
  c.closed = qz_uninit(id);
  c.alive_during_close = !c.device.expired();
}

TEST_F(Registry, CloseFromInsideACallOnTheSameDeviceWaitsForTheCallToEnd) {
  CloseFromHandler c;
  c.id = open(kSerial, true);  // SLAM started, no pose yet: the getter writes the no-data line
  c.device = QZDeviceTool::get_instance(c.id);
  const int id = c.id;
  ASSERT_EQ(qz_set_log_handler(close_on_no_data, &c), 0);
  jb_qz::PoseData pose{};
  int first;
  {
    Output output;  // the close's own lines go to the standard streams
    first = qz_get_slam_data(id, &pose);
  }
  qz_set_log_handler(nullptr, nullptr);
  EXPECT_EQ(first, -1);
  EXPECT_EQ(c.closed, 0);
  EXPECT_TRUE(c.alive_during_close);
  EXPECT_TRUE(c.device.expired());
  Output output;
  EXPECT_EQ(qz_get_slam_data(id, &pose), -9);
}

// A getter of a fixed sample that is held up inside its call (here by the
// log handler its no-data line reaches; a preempted thread is the usual
// case) holds up no close: qz_uninit returns with the streams stopped and
// every SDK buffer of the device released, and its serial opens again at
// once. The getter then ends as any call on a closed device may.
struct StuckGetter {
  std::atomic<bool> armed{true};
  std::promise<void> inside;
  std::shared_future<void> release;
};

void stick_on_no_data(int, const char* line, void* user) {
  auto& s = *static_cast<StuckGetter*>(user);
  if (std::string(line) != "SLAM not started or no data received yet." || !s.armed.exchange(false)) return;
  s.inside.set_value();
  s.release.wait();
}

TEST_F(Registry, CloseDoesNotWaitForAFixedSampleGetterHeldUpInItsCall) {
  constexpr auto kGiveUp = std::chrono::seconds(30);
  const int id = open(kSerial, true, false, true);  // SLAM without a pose yet, colour camera
  std::weak_ptr<const uint8_t> bytes;
  {
    qz::ColorImage image;
    image.width = 4;
    image.height = 4;
    image.dataSize = 48;
    image.data = qzsim::make_buffer(48, 0x5A);
    bytes = image.data;
    ASSERT_EQ(qzsim::deliver(kSerial, Kind::COLOR_CAMERA, image), 1);
  }
  jb_qz::ColorImageDataRef ref{};
  ASSERT_EQ(qz_get_color_camera_data_ref(id, &ref), 48);  // the device keeps the bytes for the caller

  StuckGetter stuck;
  std::promise<void> go;
  stuck.release = go.get_future().share();
  ASSERT_EQ(qz_set_log_handler(stick_on_no_data, &stuck), 0);
  int read = 1;
  std::thread reader([&] {
    jb_qz::PoseData pose{};
    read = qz_get_slam_data(id, &pose);
  });
  const bool entered = stuck.inside.get_future().wait_for(kGiveUp) == std::future_status::ready;
  std::future<int> closing;
  bool closed = false;
  if (entered) {
    closing = std::async(std::launch::async, [id] { return qz_uninit(id); });
    closed = closing.wait_for(kGiveUp) == std::future_status::ready;
  }
  // Seen while the getter is still inside its call.
  const bool released = bytes.expired();
  const int running = qzsim::running_streams();
  const int reopened = closed ? qz_init(kSerial, false, false, false, false) : 0;
  go.set_value();
  reader.join();
  qz_set_log_handler(nullptr, nullptr);
  ASSERT_TRUE(entered) << "the getter never wrote its no-data line";
  ASSERT_TRUE(closed) << "qz_uninit waited for the getter";
  EXPECT_EQ(closing.get(), 0);
  EXPECT_TRUE(released) << "the bytes handed out by reference outlived qz_uninit";
  EXPECT_EQ(running, 0);
  EXPECT_GT(reopened, id);
  EXPECT_EQ(read, -1);
  Output quiet;
  if (reopened > 0) {
    EXPECT_EQ(qz_uninit(reopened), 0);
  }
}

// A log handler may hand a line to another thread that asks the registry
// something and wait for the answer: the close's own line must not be
// written with the registry locked, or that thread waits for ever.
struct RegistryFromHandler {
  int other = 0;  // a device the other thread looks up
  std::vector<std::string> lines;
  bool answered = false;  // the other thread found the device
};

void look_up_elsewhere(int, const char* line, void* user) {
  auto& c = *static_cast<RegistryFromHandler*>(user);
  c.lines.emplace_back(line);
  if (c.lines.size() != 1) return;
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> found = answer->get_future();
  // Detached: should it hang, the test fails rather than hangs.
  std::thread([answer, other = c.other] { answer->set_value(QZDeviceTool::get_instance(other) != nullptr); })
      .detach();
  c.answered = found.wait_for(std::chrono::seconds(60)) == std::future_status::ready && found.get();
}

TEST_F(Registry, CloseLineReachesAHandlerWithTheRegistryFree) {
  struct Case {
    const char* what;
    std::function<void(int id)> close;
    std::function<std::string(int id)> line;
  };
  const Case cases[] = {
      {"qz_uninit", [](int id) { EXPECT_EQ(qz_uninit(id), 0); },
       [](int id) { return "qzdevice destroy with id " + std::to_string(id); }},
      {"destroy_instance(id)", [](int id) { QZDeviceTool::destroy_instance(id); },
       [](int id) { return "qzdevice destroy with id " + std::to_string(id); }},
      {"destroy_instance(serial)", [](int) { QZDeviceTool::destroy_instance(std::string(kSerial)); },
       [](int) { return std::string("qzdevice destroy with serial_number ") + kSerial; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegistryFromHandler seen;
    seen.other = open(kOther);
    const int id = open(kSerial);
    ASSERT_EQ(qz_set_log_handler(look_up_elsewhere, &seen), 0);
    c.close(id);
    qz_set_log_handler(nullptr, nullptr);
    EXPECT_EQ(seen.lines, StrVec{c.line(id)});
    EXPECT_TRUE(seen.answered);
    EXPECT_FALSE(QZDeviceTool::get_instance(id));
    close(seen.other);
  }
}

// A handler that closes the device whose close writes the line, on the
// same thread: the close under way finishes it, the nested one answers as
// a second close does (-9 and its line), and neither waits for the other.
struct NestedClose {
  int id = 0;
  std::string trigger;
  int nested = 1;  // the nested qz_uninit's answer
  bool ran = false;
};

void close_again(int, const char* line, void* user) {
  auto& c = *static_cast<NestedClose*>(user);
  if (c.ran || c.trigger != line) return;
  c.ran = true;
  c.nested = qz_uninit(c.id);
}

TEST_F(Registry, CloseFromAHandlerInsideTheSameCloseAnswersAsASecondClose) {
  NestedClose nested;
  nested.trigger = "Slam uninitialized.";
  nested.id = open(kSerial, true);
  ASSERT_EQ(qz_set_log_handler(close_again, &nested), 0);
  {
    Output output;  // the nested call's own line goes to the standard streams
    EXPECT_EQ(qz_uninit(nested.id), 0);
    qz_set_log_handler(nullptr, nullptr);
    EXPECT_EQ(output.err_lines(), StrVec{invalid(nested.id)});
  }
  EXPECT_TRUE(nested.ran);
  EXPECT_EQ(nested.nested, -9);
  EXPECT_FALSE(QZDeviceTool::get_instance(nested.id));
  EXPECT_EQ(qzsim::running_streams(), 0);
  EXPECT_EQ(qzsim::registered_callbacks(), 0);
}

// A device still open when the process ends goes with the registry: its
// destructor stops the streams it runs, in slot order, and nothing crashes
// on the way out (nor leaks, under the sanitizers).
TEST_F(Registry, ProcessEndStopsTheStreamsOfADeviceLeftOpen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the library's stdout lines, where the check reads
        const int id = qz_init(kSerial, true, true, true, true);
        qz_imu_sensor_init(id);
        qz_init(kOther, false, false, false, false);  // a second device, with nothing to stop
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\nSlam uninitialized.\nImu Sensor uninitialized.\nFisheye Cameras uninitialized.\n"
      "Color Camera uninitialized.\nClamp Stream uninitialized.\n$");
}

TEST_F(Registry, HandleHeldAcrossCloseStaysValidAndStopped) {
  const int id = open(kSerial, true);
  std::shared_ptr<QZDevice> held = QZDeviceTool::get_instance(id);
  ASSERT_TRUE(held);
  close(id);
  EXPECT_FALSE(QZDeviceTool::get_instance(id));
  EXPECT_FALSE(held->initialized_);
  EXPECT_FALSE(held->slam_.started_);
  EXPECT_EQ(held->instance_id_, id);
  EXPECT_EQ(held->serial_number_, kSerial);
  EXPECT_FALSE(qzsim::stream_log(kSerial, Kind::SLAM).running);
  Output output;
  held.reset();  // already stopped: the destructor has nothing to say
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
}

TEST_F(Registry, DestroyBySerialRunsTheDestructorBeforeReturning) {
  const int id = open(kSerial);
  {
    Output quiet;
    ASSERT_EQ(qz_imu_sensor_init(id), 1);
  }
  Output output;
  QZDeviceTool::destroy_instance(std::string(kSerial));
  const int running = qzsim::running_streams();
  EXPECT_EQ(output.out_lines(),
            (StrVec{std::string("qzdevice destroy with serial_number ") + kSerial, "Imu Sensor uninitialized."}));
  EXPECT_EQ(running, 0);
  EXPECT_FALSE(QZDeviceTool::get_instance(id));
  EXPECT_FALSE(QZDeviceTool::get_instance(std::string(kSerial)));
}

TEST_F(Registry, DestroyByIdRemovesBothEntries) {
  const int id = open(kSerial, false, true);
  const int other = open(kOther);
  Output output;
  QZDeviceTool::destroy_instance(id);
  EXPECT_EQ(output.out_lines(),
            (StrVec{"qzdevice destroy with id " + std::to_string(id), "Clamp Stream uninitialized."}));
  EXPECT_FALSE(QZDeviceTool::get_instance(std::string(kSerial)));
  EXPECT_TRUE(QZDeviceTool::get_instance(other));
  EXPECT_EQ(registered(), 1u);
}

TEST_F(Registry, DestroyWithUnregisteredKeysChangesNothing) {
  const int id = open(kSerial);
  Output output;
  QZDeviceTool::destroy_instance(id + 1000);
  QZDeviceTool::destroy_instance(std::string("QZ-REG-9"));
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
  EXPECT_TRUE(QZDeviceTool::get_instance(id));
  EXPECT_EQ(registered(), 1u);
}

// ---- lookups ---------------------------------------------------------------------------

TEST_F(Registry, GetInstanceOfUnknownKeysIsEmptyAndSilent) {
  open(kSerial);
  Output output;
  EXPECT_FALSE(QZDeviceTool::get_instance(counter() + 1000));
  EXPECT_FALSE(QZDeviceTool::get_instance(0));
  EXPECT_FALSE(QZDeviceTool::get_instance(-1));
  EXPECT_FALSE(QZDeviceTool::get_instance(std::string("QZ-REG-9")));
  EXPECT_FALSE(QZDeviceTool::get_instance(std::string(kSerial) + " "));
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
}

TEST_F(Registry, LookupOfAnUnknownIdWritesOneLine) {
  const int id = open(kSerial);
  for (int unknown : {0, -5, id + 1000}) {
    Output output;
    EXPECT_FALSE(jb_qz::lookup_instance(unknown));
    EXPECT_EQ(output.err_lines(), StrVec{invalid(unknown)});
    EXPECT_EQ(output.out(), "");
  }
  Output output;
  EXPECT_EQ(jb_qz::lookup_instance(id), QZDeviceTool::get_instance(id));
  EXPECT_EQ(output.err(), "");
}

// ---- power -------------------------------------------------------------------------------

TEST_F(Registry, SleepAndWakeupTranslateTheSdkAnswer) {
  const int id = open(kSerial);
  Output output;
  EXPECT_EQ(qz_sleep(id, 3), 0);
  EXPECT_EQ(qz_wakeup(id), 0);
  qzsim::set_sleep_answer(kSerial, false);
  qzsim::set_wakeup_answer(kSerial, false);
  EXPECT_EQ(qz_sleep(id, 0), -1);
  EXPECT_EQ(qz_wakeup(id), -1);
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(qzsim::device_log(kSerial).sleep_levels, (std::vector<int>{3, 0}));
  EXPECT_EQ(qzsim::device_log(kSerial).wakeups, 2);
}

TEST_F(Registry, DeviceLevelEntryPointsRejectUnknownIds) {
  const int unknown = counter() + 1000;
  Output output;
  EXPECT_EQ(qz_sleep(unknown, 1), -9);
  EXPECT_EQ(qz_wakeup(unknown), -9);
  EXPECT_EQ(qz_uninit(unknown), -9);
  EXPECT_EQ(output.err_lines(), (StrVec{invalid(unknown), invalid(unknown), invalid(unknown)}));
  EXPECT_EQ(output.out(), "");
}

TEST_F(Registry, PowerRequestsOnADeviceUnboundThroughTheClassInterfaceFail) {
  const int id = open(kSerial);
  ASSERT_EQ(QZDeviceTool::get_instance(id)->uninit(), 0);
  Output output;
  EXPECT_EQ(qz_sleep(id, 1), -1);
  EXPECT_EQ(qz_wakeup(id), -1);
  EXPECT_EQ(output.err_lines(), (StrVec{"Device not initialized.", "Device not initialized."}));
  EXPECT_TRUE(qzsim::device_log(kSerial).sleep_levels.empty());
}

}  // namespace
