// The simulated SDK's contract, as the library's own tests and benchmarks rely
// on it: the world, the request logs, scripts, faults, delivery and buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qz_sdk.h"
#include "alloc_count.h"
#include "qzsim.h"

namespace {

using qzsim::Kind;
// The arc cosine of -1 is pi; it supplies the half turns of the quaternion test and the radian to
// degree conversion of the heading check.
const double kPi = std::acos(-1.0);
using Devices = std::map<std::string, std::shared_ptr<qz::Device>>;

// Every call is one discovery request to the simulator, so it counts towards discovery_calls() and
// sets last_discovery_timeout(). attach() below goes through here too, which the expected counts
// must include.
Devices discover(double timeout = 1.0, bool* found = nullptr) {
  return qz::getDevices(timeout, "", found, qz::SLAM_START_MODE_DEFAULT, qz::DEVICE_SUPPORT_ALL);
}

// Calls the accessor of each stream in the table and counts the non-null answers. The calls
// themselves are logged, so a test that uses this adds one accessor call per stream, missing
// streams included.
int streams_present(qz::Device& device) {
  int n = 0;
// Each table row hands the macro four arguments, of which just the stem is used here; the other
// expansions in this file must accept the same four.
#define COUNT_PRESENT(stem, ENUM, name, start) n += device.QZ_STREAM_ACCESSOR(stem)() != nullptr;
  QZ_STREAM_TABLE(COUNT_PRESENT)
#undef COUNT_PRESENT
  return n;
}

// The default world is visible only before the first control call, so it is
// observed during static initialisation, before any test runs.
struct DefaultWorld {
  std::vector<std::string> serials;
  bool found = false;
  bool generating = false;
  int streams = 0;
  std::map<std::string, std::string> info;
};
// Copies what it sees into plain values, so the snapshot keeps its contents when later tests reset
// the simulated world.
DefaultWorld observe_default_world() {
  DefaultWorld seen;
  const Devices devices = discover(0.5, &seen.found);
  for (const auto& d : devices) seen.serials.push_back(d.first);
  // With no device found, streams stays 0 and info stays empty, so the test reports the missing
  // device instead of this initialiser dereferencing an end iterator.
  if (!devices.empty()) {
    seen.streams = streams_present(*devices.begin()->second);
    seen.info = devices.begin()->second->getInfo();
  }
  seen.generating = qzsim::generation();
  return seen;
}
// A namespace-scope constant with a dynamic initialiser, so it is filled before the test runner
// starts. Computed inside a test instead, it could come after another test's reset() and see an
// empty world.
const DefaultWorld kDefaultWorld = observe_default_world();

// Reads just the snapshot and does not use the Sim fixture, whose reset() would empty the world.
// That makes the result independent of the order in which tests run.
TEST(SimDefaultWorld, OneFullDeviceThatGenerates) {
  EXPECT_EQ(kDefaultWorld.serials, std::vector<std::string>{qzsim::kDefaultSerial});
  EXPECT_TRUE(kDefaultWorld.found);
  EXPECT_EQ(kDefaultWorld.streams, qzsim::kKindCount);
  EXPECT_TRUE(kDefaultWorld.generating);
  // at() throws for an absent key, so a device without a serial entry fails the test here too.
  EXPECT_EQ(kDefaultWorld.info.at("serial"), qzsim::kDefaultSerial);
  EXPECT_EQ(kDefaultWorld.info.count("firmware"), 1u);
  EXPECT_EQ(kDefaultWorld.info.count("model"), 1u);
}

// Resets the simulator both before and after each test: the first gives the test an empty world
// whatever ran earlier, the second leaves no devices, scripts or faults behind for tests outside
// the fixture.
class Sim : public ::testing::Test {
 protected:
  void SetUp() override { qzsim::reset(); }
  void TearDown() override { qzsim::reset(); }

  // Describes a device, adds it to the world and fetches its handle by a fresh discovery, so each
  // use costs one discovery call. A serial already present is replaced by a new device, and at()
  // throws if the device does not turn up.
  static std::shared_ptr<qz::Device> attach(const std::string& serial,
                                            std::vector<Kind> kinds = qzsim::all_kinds()) {
    qzsim::DeviceSpec spec;
    spec.serial = serial;
    spec.info = {{"serial", serial}, {"model", "test"}};
    spec.streams = std::move(kinds);
    qzsim::attach(spec);
    return discover().at(serial);
  }
};

TEST_F(Sim, ResetEmptiesTheWorldAndDiscoveryIsObserved) {
  // Starts as true so that the false expected below proves that discovery wrote the flag.
  bool found = true;
  EXPECT_TRUE(discover(0.25, &found).empty());
  EXPECT_FALSE(found);
  EXPECT_FALSE(qzsim::generation());
  EXPECT_THROW(qzsim::stream_log(qzsim::kDefaultSerial, Kind::SLAM), std::out_of_range);

  const auto a = attach("A");
  const auto b = attach("B");
  const Devices seen = discover(2.5, &found);
  EXPECT_TRUE(found);
  ASSERT_EQ(seen.size(), 2u);
  // Comparing shared_ptr values compares addresses, so this checks identity and not merely equal
  // contents.
  EXPECT_EQ(seen.at("A"), a);  // the same objects at every discovery
  EXPECT_EQ(seen.at("B"), b);
  // The timeout logged is that of the latest discovery, 2.5, and not the 1.0 that attach() used
  // just before.
  EXPECT_EQ(qzsim::last_discovery_timeout(), 2.5);
  // One discovery of the empty world, one inside each of the two attach() calls, and the one with
  // timeout 2.5 make 4.
  EXPECT_EQ(qzsim::discovery_calls(), 4);

  qzsim::detach("A");
  EXPECT_EQ(discover().count("A"), 0u);
  EXPECT_EQ(a->getSerialNumber(), "A");  // a detached device's handle keeps working
  // The log of a detached serial can still be read, and it includes the call made through the old
  // handle after the detach.
  EXPECT_EQ(qzsim::device_log("A").serial_calls, 1);

  const auto b2 = attach("B");
  EXPECT_NE(b2, b);  // attaching the same serial replaces the device
  EXPECT_EQ(b->getSerialNumber(), "B");
  // The old handle b was asked for its serial just above, yet the count is 0: the log under this
  // serial now belongs to the replacement, and requests on the old object do not reach it.
  EXPECT_EQ(qzsim::device_log("B").serial_calls, 0);

  qzsim::reset();
  EXPECT_EQ(qzsim::discovery_calls(), 0);
  // After a reset the serial is unknown, so its log is an error and not an empty record.
  EXPECT_THROW(qzsim::device_log("B"), std::out_of_range);
}

TEST_F(Sim, DeviceRequestsAreLoggedAndAnsweredAsScripted) {
  const auto d = attach("D");
  EXPECT_EQ(d->getInfo(), (std::map<std::string, std::string>{{"serial", "D"}, {"model", "test"}}));
  EXPECT_EQ(d->getSerialNumber(), "D");
  // Before any script is set, the device answers true; the two setters that follow change that for
  // later calls.
  EXPECT_TRUE(d->sleep(2));
  qzsim::set_sleep_answer("D", false);
  qzsim::set_wakeup_answer("D", false);
  EXPECT_FALSE(d->sleep(0));
  EXPECT_FALSE(d->wakeup());

  const qzsim::DeviceLog log = qzsim::device_log("D");
  EXPECT_EQ(log.info_calls, 1);
  EXPECT_EQ(log.serial_calls, 1);
  // Holds the levels in request order. The 0 is there although that request was answered false,
  // because a refusal does not keep a request out of the log.
  EXPECT_EQ(log.sleep_levels, (std::vector<int>{2, 0}));
  EXPECT_EQ(log.wakeups, 1);

  qzsim::reset();  // scripts do not survive a reset, even on a handle still held
  EXPECT_TRUE(d->wakeup());
}

TEST_F(Sim, StreamRequestsAndCallbackIdsAreLogged) {
  const auto d = attach("S");
  const auto imu = d->getImuSensor();
  ASSERT_NE(imu, nullptr);
  // Ids count up from 1 on each stream, so the clamp stream further down starts at 1 again.
  EXPECT_EQ(imu->registerCallback([](const qz::Imu&) {}), 1);
  EXPECT_EQ(imu->registerCallback([](const qz::Imu&) {}), 2);
  EXPECT_TRUE(imu->start());
  EXPECT_TRUE(qzsim::stream_log("S", Kind::IMU_SENSOR).running);
  EXPECT_EQ(qzsim::running_streams(), 1);
  EXPECT_EQ(qzsim::registered_callbacks(), 2);
  EXPECT_TRUE(imu->unregisterCallback(1));
  // A second removal of the same id and the removal of an id never issued both answer false, but
  // both still appear in the request log below.
  EXPECT_FALSE(imu->unregisterCallback(1));
  EXPECT_FALSE(imu->unregisterCallback(77));
  EXPECT_TRUE(imu->stop());

  const qzsim::StreamLog log = qzsim::stream_log("S", Kind::IMU_SENSOR);
  // The accessor was called once and its handle reused, so the later requests add nothing to this
  // count.
  EXPECT_EQ(log.accessor_calls, 1);
  EXPECT_EQ(log.requests, (std::vector<std::string>{"register", "register", "start", "unregister", "unregister",
                                                    "unregister", "stop"}));
  EXPECT_EQ(log.starts, 1);
  EXPECT_EQ(log.stops, 1);
  EXPECT_EQ(log.registers, 2);
  EXPECT_EQ(log.unregisters, 3);
  EXPECT_EQ(log.issued_ids, (std::vector<int>{1, 2}));
  // issued_ids remembers both ids handed out, while registered_ids lists those still in place: id
  // 1 was removed, so 2 remains.
  EXPECT_EQ(log.registered_ids, (std::vector<int>{2}));
  EXPECT_EQ(log.unregistered_ids, (std::vector<int>{1, 1, 77}));
  EXPECT_FALSE(log.running);
  EXPECT_EQ(qzsim::running_streams(), 0);

  // The special starts, and the configuration text they carry.
  d->getSlam()->startSlam();
  // This and startSlam() are logged under their own names but count as ordinary starts. Neither
  // stream is stopped in this test, which the running count at the end relies on.
  d->getSgbmCamera()->startWithConfig("disparity=64");
  EXPECT_EQ(qzsim::stream_log("S", Kind::SLAM).requests, std::vector<std::string>{"startSlam"});
  const qzsim::StreamLog sgbm = qzsim::stream_log("S", Kind::SGBM_CAMERA);
  EXPECT_EQ(sgbm.requests, std::vector<std::string>{"startWithConfig"});
  EXPECT_EQ(sgbm.configs, std::vector<std::string>{"disparity=64"});
  EXPECT_EQ(sgbm.starts, 1);

  // Ids are per stream and never reused; a stream holds at most 16.
  const auto clamp = d->getClampStream();
  // Registers callbacks until the stream is full, checking that the ids run from 1 to 16 without a
  // gap.
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(clamp->registerCallback([](const qz::ClampData&) {}), i);
  // The seventeenth registration throws and uses up no id: once id 5 is freed below, the next one
  // issued is 17, not 18.
  EXPECT_THROW(clamp->registerCallback([](const qz::ClampData&) {}), std::length_error);
  EXPECT_TRUE(clamp->unregisterCallback(5));
  EXPECT_EQ(clamp->registerCallback([](const qz::ClampData&) {}), 17);

  // A detached device still counts while its handle lives.
  qzsim::detach("S");
  // The two are SLAM and SGBM, which were started and never stopped; the IMU stream was stopped
  // earlier.
  EXPECT_EQ(qzsim::running_streams(), 2);
  // The IMU stream keeps its id 2, and the clamp stream has 16 again after losing id 5 and gaining
  // id 17.
  EXPECT_EQ(qzsim::registered_callbacks(), 1 + 16);
}

TEST_F(Sim, RefusedStreamRequestsArePerformedAllTheSame) {
  const auto d = attach("R");
  const auto imu = d->getImuSensor();
  // The script changes just the answer the caller gets. The request still takes effect, so the
  // assertions below look at the returned value and at the stream's state separately.
  qzsim::set_request_answer("R", Kind::IMU_SENSOR, "start", false);
  qzsim::set_request_answer("R", Kind::IMU_SENSOR, "stop", false);
  qzsim::set_request_answer("R", Kind::IMU_SENSOR, "unregister", false);
  EXPECT_FALSE(imu->start());
  // start() answered false, yet the stream runs.
  EXPECT_TRUE(qzsim::stream_log("R", Kind::IMU_SENSOR).running);
  const int id = imu->registerCallback([](const qz::Imu&) {});
  EXPECT_FALSE(imu->unregisterCallback(id));
  // deliver() returns the number of callbacks it called, so 0 shows that the callback was removed
  // despite the false answer.
  EXPECT_EQ(qzsim::deliver("R", Kind::IMU_SENSOR, qz::Imu{}), 0);  // it is gone nonetheless
  EXPECT_FALSE(imu->stop());
  const qzsim::StreamLog log = qzsim::stream_log("R", Kind::IMU_SENSOR);
  EXPECT_FALSE(log.running);
  EXPECT_EQ(log.requests, (std::vector<std::string>{"start", "register", "unregister", "stop"}));
  EXPECT_TRUE(log.registered_ids.empty());

  // Only the stream it was set for, and the SLAM and SGBM starts too.
  EXPECT_TRUE(d->getClampStream()->start());
  // The one name "start" covers whichever start method the stream has, here startSlam() and
  // startWithConfig().
  qzsim::set_request_answer("R", Kind::SLAM, "start", false);
  qzsim::set_request_answer("R", Kind::SGBM_CAMERA, "start", false);
  EXPECT_FALSE(d->getSlam()->startSlam());
  EXPECT_FALSE(d->getSgbmCamera()->startWithConfig(""));

  // Registration answers with an id, not with true or false, so it cannot be scripted this way and
  // the name is rejected.
  EXPECT_THROW(qzsim::set_request_answer("R", Kind::IMU_SENSOR, "register", false), std::invalid_argument);
  qzsim::reset();  // scripts do not survive a reset, even on a handle still held
  EXPECT_TRUE(imu->start());
  EXPECT_TRUE(imu->stop());
}

TEST_F(Sim, SettingsAreLoggedEvenWhenRefused) {
  const auto d = attach("C");
  // One row per integer setting: where it is logged, a call that requests it and the value that
  // call passes. The lambdas capture the device handle by reference, so the rows must not outlive
  // it.
  struct Case {
    Kind kind;
    const char* setting;
    std::function<bool()> request;
    int32_t int_value;
  };
  const std::vector<Case> cases = {
      {Kind::FISHEYE_CAMERAS, "resolution", [&] { return d->getFisheyeCameras()->setResolution(3); }, 3},
      {Kind::EYETRACKING_CAMERA, "brightness", [&] { return d->getEyetrackingCamera()->setBrightness(-7); }, -7},
      {Kind::COLOR_CAMERA, "color_resolution", [&] { return d->getColorCamera()->setColorResolution(2); }, 2},
      {Kind::COLOR_CAMERA, "rgb_mode", [&] { return d->getColorCamera()->setRgbMode(1); }, 1},
      {Kind::TOF_CAMERA, "tof_mode", [&] { return d->getTofCamera()->setTofMode(4); }, 4},
      {Kind::TOF_CAMERA, "stream_mode", [&] { return d->getTofCamera()->setStreamMode(5); }, 5},
      {Kind::TOF_CAMERA, "distance_mode", [&] { return d->getTofCamera()->setDistanceMode(6); }, 6},
  };
  // Flipped before each case, so the first row is refused, the second accepted and so on; the
  // seven rows cover both answers.
  bool answer = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    answer = !answer;
    qzsim::set_setting_answer("C", c.kind, c.setting, answer);
    EXPECT_EQ(c.request(), answer);
    // The same request again: a script stays in force for repeated calls, and the log's count
    // rises to 2.
    EXPECT_EQ(c.request(), answer);
    const qzsim::SettingLog log = qzsim::setting_log("C", c.kind, c.setting);
    EXPECT_EQ(log.count, 2);
    // The value is logged for the refused rows as well as for the accepted ones.
    EXPECT_EQ(log.int_value, c.int_value);
  }

  // The frame rate arrives bit for bit, refused or not.
  const float rate = std::nextafter(29.97f, 0.0f);
  qzsim::set_setting_answer("C", Kind::TOF_CAMERA, "framerate", false);
  // The rate is the float just below 29.97f, so a simulator that rounded it or passed it through
  // short decimal text would log a different value.
  EXPECT_FALSE(d->getTofCamera()->setFramerate(rate));
  const float logged = qzsim::setting_log("C", Kind::TOF_CAMERA, "framerate").float_value;
  // Compares the bytes of the two floats, which is stricter than a comparison by value.
  EXPECT_EQ(std::memcmp(&logged, &rate, sizeof rate), 0);
  // Settings of the same name are logged per stream, so the request on the depth camera leaves the
  // colour camera's count at 0.
  EXPECT_EQ(qzsim::setting_log("C", Kind::COLOR_CAMERA, "framerate").count, 0);

  // Asking for a setting that the stream does not have is an error and not an empty log; the same
  // name may be valid on another stream.
  EXPECT_THROW(qzsim::setting_log("C", Kind::SGBM_CAMERA, "resolution"), std::invalid_argument);
  EXPECT_THROW(qzsim::setting_log("C", Kind::COLOR_CAMERA, "tof_mode"), std::invalid_argument);
}

TEST_F(Sim, PoseQueriesAreLoggedAndAnsweredAsScripted) {
  // Keeps just the stream handle; the device handle is a temporary, while the device itself stays
  // attached in the world.
  const auto slam = attach("P")->getSlam();
  qz::Pose pose;
  // Unscripted, both queries succeed and put their own argument into the pose's timestamp.
  EXPECT_TRUE(slam->getPose(pose, 0.02));
  EXPECT_EQ(pose.timestamp, 0.02);
  EXPECT_TRUE(slam->getPoseAt(pose, 12.5));
  EXPECT_EQ(pose.timestamp, 12.5);
  // The host stamp is the same moment in nanoseconds: 12.5 s times 1e9 is 12500000000.
  EXPECT_EQ(pose.hostTimestamp, 12500000000);

  qz::Pose scripted;
  scripted.position[0] = 4.0;
  scripted.timestamp = 99.0;
  // With write off, the query must leave the caller's pose alone, so the fresh pose below keeps
  // its default timestamp of -1.
  qzsim::set_pose_answer("P", false, scripted, /*write=*/false);
  qz::Pose untouched;
  EXPECT_FALSE(slam->getPose(untouched, 0.0));
  EXPECT_EQ(untouched.timestamp, -1.0);
  // Now the scripted pose is written as it stands: the timestamp comes back as 99, not as the 1.0
  // that was asked for.
  qzsim::set_pose_answer("P", true, scripted);
  EXPECT_TRUE(slam->getPoseAt(untouched, 1.0));
  EXPECT_EQ(untouched.position[0], 4.0);
  EXPECT_EQ(untouched.timestamp, 99.0);

  const std::vector<qzsim::PoseQuery> queries = qzsim::pose_queries("P");
  ASSERT_EQ(queries.size(), 4u);
  // The flag tells getPoseAt() (true) from getPose() (false). The four entries follow the calls
  // above, with the refused one in third place.
  const bool at[] = {false, true, false, true};
  const double argument[] = {0.02, 12.5, 0.0, 1.0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(queries[i].at, at[i]);
    EXPECT_EQ(queries[i].argument, argument[i]);
  }
}

TEST_F(Sim, MissingStreamAnswersEmptyButCountsItsAccessor) {
  const auto d = attach("M", {Kind::IMU_SENSOR});
  EXPECT_EQ(streams_present(*d), 1);
  EXPECT_EQ(d->getSlam(), nullptr);
  // One call came from streams_present() and one from the line above; both are counted although
  // the answer was null.
  EXPECT_EQ(qzsim::stream_log("M", Kind::SLAM).accessor_calls, 2);
  EXPECT_EQ(qzsim::stream_log("M", Kind::SLAM).requests.size(), 0u);
  // A stream that the attached device lacks delivers to nobody and returns 0, whereas an unknown
  // serial makes deliver() throw, as a later test shows.
  EXPECT_EQ(qzsim::deliver("M", Kind::SLAM, qz::Pose()), 0);
  EXPECT_EQ(qzsim::setting_log("M", Kind::COLOR_CAMERA, "rgb_mode").count, 0);
  EXPECT_TRUE(qzsim::pose_queries("M").empty());
}

TEST_F(Sim, FaultsThrowForTheirCountAndLeaveNoTrace) {
  const auto d = attach("F");
  const auto slam = d->getSlam();
  const auto color = d->getColorCamera();
  // Gives the "unregister" row an id to remove. It also means the register count is already 1 when
  // that row's turn comes, one reason why the loop compares against a baseline.
  const int id = slam->registerCallback([](const qz::Pose&) {});
  qz::Pose pose;
  // One row per operation that can fail: the request to make, and a reader of the log that tells
  // how often it took effect. The readers must not themselves raise the count they read.
  struct Case {
    std::string op;
    bool stream;  // a per-stream fault (on the SLAM or colour stream)
    Kind kind;
    std::function<void()> request;
    std::function<int()> performed;  // how many times the request took effect
  };
  // The kind in the device-wide rows is a placeholder, since inject() ignores it unless the stream
  // flag is set.
  const std::vector<Case> cases = {
      {"discovery", false, Kind::SLAM, [] { discover(); }, [] { return qzsim::discovery_calls(); }},
      {"info", false, Kind::SLAM, [&] { d->getInfo(); }, [] { return qzsim::device_log("F").info_calls; }},
      {"serial", false, Kind::SLAM, [&] { d->getSerialNumber(); },
       [] { return qzsim::device_log("F").serial_calls; }},
      {"sleep", false, Kind::SLAM, [&] { d->sleep(1); },
       [] { return static_cast<int>(qzsim::device_log("F").sleep_levels.size()); }},
      {"wakeup", false, Kind::SLAM, [&] { d->wakeup(); }, [] { return qzsim::device_log("F").wakeups; }},
      {"accessor", true, Kind::SLAM, [&] { d->getSlam(); },
       [] { return qzsim::stream_log("F", Kind::SLAM).accessor_calls; }},
      {"start", true, Kind::SLAM, [&] { slam->startSlam(); }, [] { return qzsim::stream_log("F", Kind::SLAM).starts; }},
      {"stop", true, Kind::SLAM, [&] { slam->stop(); }, [] { return qzsim::stream_log("F", Kind::SLAM).stops; }},
      {"register", true, Kind::SLAM, [&] { slam->registerCallback([](const qz::Pose&) {}); },
       [] { return qzsim::stream_log("F", Kind::SLAM).registers; }},
      {"unregister", true, Kind::SLAM, [&] { slam->unregisterCallback(id); },
       [] { return qzsim::stream_log("F", Kind::SLAM).unregisters; }},
      {"pose", true, Kind::SLAM, [&] { slam->getPoseAt(pose, 1.0); },
       [] { return static_cast<int>(qzsim::pose_queries("F").size()); }},
      {"setting", true, Kind::COLOR_CAMERA, [&] { color->setRgbMode(1); },
       [] { return qzsim::setting_log("F", Kind::COLOR_CAMERA, "rgb_mode").count; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // Discovery belongs to no single device, so its fault is injected without a serial.
    const std::string serial = c.op == "discovery" ? "" : "F";
    // Chooses the overload: stream faults name the kind, device-wide and discovery faults do not.
    auto inject = [&](int times) {
      if (c.stream)
        qzsim::inject_fault(serial, c.kind, c.op, times);
      else
        qzsim::inject_fault(serial, c.op, times);
    };
    // Setup has already performed some of these operations, so the checks are relative. For
    // "register", 1 is logged before, still 1 after two faults, 2 after the next call and 3 once
    // the open-ended fault is cleared.
    const int before = c.performed();
    inject(2);
    for (int i = 0; i < 2; ++i) {
      // Written as try and catch because the text of the exception is checked too, which
      // EXPECT_THROW alone would not allow.
      try {
        c.request();
        ADD_FAILURE() << "no fault on call " << i;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "simulated fault: " + c.op);
      }
    }
    // A request that ended in a fault must leave the log unchanged, unlike a refused request,
    // which is logged.
    EXPECT_EQ(c.performed(), before);
    // Two faults were ordered and two were used up, so the third call has to succeed and be
    // logged.
    EXPECT_NO_THROW(c.request());
    EXPECT_EQ(c.performed(), before + 1);

    inject(-1);  // until cleared
    // Three throws, one more than the counted fault gave, and the fault is still armed until
    // clear_faults().
    for (int i = 0; i < 3; ++i) EXPECT_THROW(c.request(), std::runtime_error);
    qzsim::clear_faults();
    EXPECT_NO_THROW(c.request());
    EXPECT_EQ(c.performed(), before + 2);
  }

  // A stream operation must name its stream, so the device-wide form rejects it.
  EXPECT_THROW(qzsim::inject_fault("F", "start"), std::invalid_argument);
  // The operation has to exist on the stream in question: the IMU stream answers no pose queries.
  EXPECT_THROW(qzsim::inject_fault("F", Kind::IMU_SENSOR, "pose"), std::invalid_argument);
  EXPECT_THROW(qzsim::inject_fault("", Kind::SLAM, "start"), std::out_of_range);
}

TEST_F(Sim, DeliverCallsEveryCallbackAndChecksTheSampleType) {
  const auto d = attach("V");
  std::vector<double> seen;
  // The two callbacks record opposite signs, so the vector shows that both ran and that they ran
  // in the order of registration.
  d->getExternalStream()->registerCallback([&](const qz::Pose& p) { seen.push_back(p.timestamp); });
  d->getExternalStream()->registerCallback([&](const qz::Pose& p) { seen.push_back(-p.timestamp); });
  qz::Pose pose;
  pose.timestamp = 3.25;
  // The stream was never started: delivery by hand does not depend on start(). The callbacks have
  // finished when the call returns, so the vector can be read straight away.
  EXPECT_EQ(qzsim::deliver("V", Kind::EXTERNAL_STREAM, pose), 2);
  EXPECT_EQ(seen, (std::vector<double>{3.25, -3.25}));
  // This stream accepts poses as well but has no callback, so the result is 0 and the vector above
  // is not extended.
  EXPECT_EQ(qzsim::deliver("V", Kind::SPHERETRACK_STREAM, pose), 0);

  std::vector<unsigned char> status;
  d->getDeviceStatusStream()->registerCallback([&](const std::vector<unsigned char>& b) { status = b; });
  EXPECT_EQ(qzsim::deliver("V", Kind::DEVICE_STATUS_STREAM, std::vector<unsigned char>{1, 2}), 1);
  EXPECT_EQ(status, (std::vector<unsigned char>{1, 2}));
  EXPECT_EQ(qzsim::deliver("V", Kind::GPS_STREAM, std::vector<unsigned char>{3}), 0);

  // The sample type is checked even though no callback is registered on this stream.
  EXPECT_THROW(qzsim::deliver("V", Kind::IMU_SENSOR, pose), std::invalid_argument);
  EXPECT_THROW(qzsim::deliver("V", Kind::GPS_DISTANCE_STREAM, qz::ClampData{}), std::invalid_argument);
  EXPECT_THROW(qzsim::deliver("nobody", Kind::CLAMP_STREAM, qz::ClampData{}), std::out_of_range);
}

TEST_F(Sim, DeliverAllocatesNothing) {
  const auto d = attach("A0");
  long sum = 0;
  for (int i = 0; i < 3; ++i)
    d->getImuSensor()->registerCallback([&sum](const qz::Imu& s) { sum += static_cast<long>(s.temperature); });
  qz::Imu imu{};
  imu.temperature = 2;
  qzsim::deliver("A0", Kind::IMU_SENSOR, imu);  // warm-up: first use of this thread's state
  // The counter is kept per thread, so it covers what the deliveries allocate on this thread. It
  // is read after registration and warm-up, which may allocate.
  const long before = qztest::thread_allocations();
  for (int i = 0; i < 100; ++i) qzsim::deliver("A0", Kind::IMU_SENSOR, imu);
  EXPECT_EQ(qztest::thread_allocations(), before);
  // Temperature 2, three callbacks and 101 deliveries, the warm-up included, give 606; the total
  // proves that the measured deliveries did reach the callbacks.
  EXPECT_EQ(sum, 2 * 3 * 101);
}

// Four threads deliver while a fifth unregisters one of two callbacks: once
// unregisterCallback() has returned, that callback never runs again.
TEST_F(Sim, NoCallbackRunsAfterUnregisterReturns) {
  const auto imu = attach("U")->getImuSensor();
  // Shared between the four delivering threads, the remover and the callbacks, hence atomic.
  std::atomic<bool> unregistered{false}, done{false};
  std::atomic<long> doomed_calls{0}, late_calls{0}, kept_calls{0};
  const int doomed = imu->registerCallback([&](const qz::Imu&) {
    doomed_calls.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(20));  // widen the window unregister must wait out
    // Checked at the end of the callback. Had unregisterCallback() returned while this call was
    // still sleeping, the flag could be set by now and the call would count as late.
    if (unregistered.load()) late_calls.fetch_add(1);
  });
  // Stays registered to the end, so its count shows that deliveries go on after the other callback
  // is removed.
  imu->registerCallback([&](const qz::Imu&) { kept_calls.fetch_add(1); });

  // Bounds the polling loops below, so that lost calls end as a failed count and not as an endless
  // loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::thread> deliverers;
  for (int t = 0; t < 4; ++t)
    deliverers.emplace_back([&] {
      while (!done.load() && std::chrono::steady_clock::now() < deadline) qzsim::deliver("U", Kind::IMU_SENSOR, qz::Imu{});
    });
  // A plain bool is enough: the remover writes it and the test reads it after join(), which orders
  // the two.
  bool removed = false;
  // Waits for 2000 calls before removing, so that the removal falls among busy deliveries and not
  // before they begin.
  std::thread remover([&] {
    while (doomed_calls.load() < 2000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    removed = imu->unregisterCallback(doomed);
    unregistered.store(true);
    // After the removal, the remover waits for 2000 further calls of the kept callback. That gives
    // a late call of the removed one ample chance to show before the deliveries end.
    const long kept_then = kept_calls.load();
    while (kept_calls.load() < kept_then + 2000 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    done.store(true);
  });
  remover.join();
  for (auto& t : deliverers) t.join();

  EXPECT_TRUE(removed);
  EXPECT_GE(doomed_calls.load(), 2000);
  EXPECT_EQ(late_calls.load(), 0);
  EXPECT_EQ(qzsim::stream_log("U", Kind::IMU_SENSOR).registered_ids.size(), 1u);
}

// stop() waits for the call in flight; a callback may unregister itself or
// stop its own stream without waiting for itself.
TEST_F(Sim, StopWaitsForCallbacksInFlightButNotForItsCaller) {
  const auto d = attach("W");
  const auto clamp = d->getClampStream();
  std::atomic<bool> entered{false}, release{false}, finished{false};
  // Signals that it has been entered, then holds the delivery open until the test releases it.
  // That makes a call reliably in flight when stop() is made.
  clamp->registerCallback([&](const qz::ClampData&) {
    entered.store(true);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished.store(true);
  });
  clamp->start();
  std::thread deliverer([] { qzsim::deliver("W", Kind::CLAMP_STREAM, qz::ClampData{}); });
  while (!entered.load()) std::this_thread::yield();
  bool finished_when_stopped = false;
  std::thread stopper([&] {
    clamp->stop();
    // Read right after stop() returns: false here would mean that stop() did not wait for the
    // running callback.
    finished_when_stopped = finished.load();
  });
  // The pause decides how strict the test is, not whether it passes. If stop() began only after
  // the release, the callback would still have finished before stop() returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let stop() reach its wait
  release.store(true);
  stopper.join();
  deliverer.join();
  EXPECT_TRUE(finished_when_stopped);

  const auto events = d->getEventStream();
  // Declared before the lambda and captured by reference, because the id is known only when
  // registerCallback() returns. The first delivery comes later, so the callback sees the real id.
  int self = 0;
  bool unregistered_self = false, stopped_self = false;
  self = events->registerCallback([&](const qz::Event&) {
    // Both requests normally wait for calls in flight. Made from inside such a call, waiting for
    // it would never end, so the caller's own call must be left out of the wait.
    stopped_self = events->stop();
    unregistered_self = events->unregisterCallback(self);
  });
  events->start();
  // The callback was called once and counts, although it had removed itself by the time delivery
  // returned.
  EXPECT_EQ(qzsim::deliver("W", Kind::EVENT_STREAM, qz::Event{}), 1);
  EXPECT_TRUE(stopped_self);
  EXPECT_TRUE(unregistered_self);
  // Zero because the callback unregistered itself; the stop alone would not prevent a delivery by
  // hand.
  EXPECT_EQ(qzsim::deliver("W", Kind::EVENT_STREAM, qz::Event{}), 0);
}

TEST(SimSamples, DefaultsAndQuaternionOfRotation) {
  const qz::Pose pose;
  EXPECT_EQ(pose.timestamp, -1.0);
  EXPECT_EQ(pose.hostTimestamp, -1);
  EXPECT_EQ(pose.confidence, 0.0);
  // The identity rotation, with the scalar part stored first.
  EXPECT_EQ(std::vector<double>(pose.quaternion, pose.quaternion + 4), (std::vector<double>{1, 0, 0, 0}));
  EXPECT_EQ(std::vector<double>(pose.rotation, pose.rotation + 9), (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  for (double v : pose.position) EXPECT_EQ(v, 0.0);
  for (double v : pose.linearVelocity) EXPECT_EQ(v, 0.0);
  for (double v : pose.angularVelocity) EXPECT_EQ(v, 0.0);
  const qz::Orientation orientation;
  EXPECT_EQ(orientation.timestamp, -1.0);
  EXPECT_EQ(orientation.hostTimestamp, -1);
  EXPECT_EQ(orientation.quaternion(), (std::array<double, 4>{1, 0, 0, 0}));

  // Rotations of `angle` about a unit axis, half turns included, where the
  // trace alone gives no usable divisor.
  struct Case {
    double angle;
    double axis[3];
  };
  // Makes the axes (h, h, 0) and (0, h, -h) unit length, since h squared is 0.5.
  const double h = std::sqrt(0.5);
  // The trace of a rotation matrix is 1 + 2 cos(angle). For a half turn that is -1, so 1 + trace
  // is 0 and cannot be divided by. The half turns about different axes make different diagonal
  // entries the largest; 2.9 lies close to that case.
  const Case cases[] = {{0.3, {0, 0, 1}},  {1.2, {1, 0, 0}},    {kPi, {1, 0, 0}}, {kPi, {0, 1, 0}},
                        {kPi, {0, 0, 1}}, {kPi, {h, h, 0}},   {2.9, {0, h, -h}}, {-2.0, {0.6, 0.0, 0.8}}};
  for (const Case& c : cases) {
    // A unit quaternion uses half the angle: its cosine is the scalar part, and its sine scales
    // the axis.
    const double w = std::cos(c.angle / 2), k = std::sin(c.angle / 2);
    const double q[4] = {w, k * c.axis[0], k * c.axis[1], k * c.axis[2]};
    qz::Orientation o;
    const double a = q[0], b = q[1], cc = q[2], d = q[3];
    // The standard row-major matrix of a unit quaternion. For 0.3 about z it gives cos 0.3 first,
    // -sin 0.3 second and sin 0.3 at the start of the second row.
    const double r[9] = {a * a + b * b - cc * cc - d * d, 2 * (b * cc - a * d), 2 * (b * d + a * cc),
                         2 * (b * cc + a * d), a * a - b * b + cc * cc - d * d, 2 * (cc * d - a * b),
                         2 * (b * d - a * cc), 2 * (cc * d + a * b), a * a - b * b - cc * cc + d * d};
    std::copy(r, r + 9, o.rotation);
    const std::array<double, 4> got = o.quaternion();
    // A quaternion and its negative describe the same rotation, and at a half turn the scalar part
    // is about 0, so either may come back. The sign of the dot product picks the one to compare
    // with.
    const double sign = (got[0] * q[0] + got[1] * q[1] + got[2] * q[2] + got[3] * q[3]) < 0 ? -1.0 : 1.0;
    SCOPED_TRACE(c.angle);
    // Independently of that sign, the result must have a scalar part that is not negative.
    EXPECT_GE(got[0], 0.0);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], sign * q[i], 1e-12);
  }
}

// ---- generation -----------------------------------------------------------------

// Waits for `pred` with a generous deadline; false if it never came.
bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tested before the clock, so one that already holds returns at once without
  // sleeping. It runs on the calling thread and may take locks, which are free again during the
  // sleep.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST_F(Sim, GeneratedSamplesFlowWhileStartedAndGenerating) {
  qzsim::set_generation(true, 10.0);
  EXPECT_TRUE(qzsim::generation());
  const auto imu = attach("G")->getImuSensor();
  std::atomic<long> samples{0}, late{0};
  std::atomic<bool> quiet{false};  // set once no sample may come any more
  imu->registerCallback([&](const qz::Imu&) {
    // Counts as late just those samples that arrive while the test has declared the stream quiet.
    if (quiet.load()) late.fetch_add(1);
    samples.fetch_add(1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(samples.load(), 0);  // registered but not started

  imu->start();
  EXPECT_TRUE(eventually([&] { return samples.load() >= 5; }));
  // stop() returns after the calls in flight have ended, so the quiet flag may be set directly
  // after it. Setting it earlier would count legitimate samples as late.
  imu->stop();
  quiet.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a late sample would land here

  // Switching generation off silences running streams; on resumes them.
  quiet.store(false);
  imu->start();
  const long before = samples.load();
  EXPECT_TRUE(eventually([&] { return samples.load() >= before + 5; }));
  // Must silence the stream before it returns, as stop() does, because the quiet flag follows
  // immediately.
  qzsim::set_generation(false);
  quiet.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Has to be cleared before generation is switched on again, or the resumed samples would be
  // counted as late.
  quiet.store(false);
  const long resumed = samples.load();
  qzsim::set_generation(true, 10.0);
  EXPECT_TRUE(eventually([&] { return samples.load() >= resumed + 5; }));
  imu->stop();
  quiet.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // One check at the end covers the three quiet spans, since the late counter is never reset.
  EXPECT_EQ(late.load(), 0);
  // Two calls to start(); switching generation off and on is not logged as a start.
  EXPECT_EQ(qzsim::stream_log("G", Kind::IMU_SENSOR).starts, 2);
}

// The invariants a reader can check on any copied generated sample.
bool stamped(double timestamp, int64_t host) { return host >= 0 && std::llround(timestamp * 1e9) == host; }
// The remainder by 8 ties a stamp to one of eight pooled frames: a host stamp of 12500000003
// belongs to frame 3.
int64_t frame_of(int64_t host) { return host % 8; }
// A pooled frame carries its index in its first byte, so a null handle or a buffer that belongs to
// another stamp is noticed.
bool pooled(const qz::DataHandle& data, int64_t host) {
  return data && data.get()[0] == static_cast<uint8_t>(frame_of(host));
}

// The check() overloads return an empty string for a sound sample and otherwise a short name for
// the first rule it breaks; overload resolution picks the one for the sample type.
std::string check(const qz::Pose& p) {
  if (!stamped(p.timestamp, p.hostTimestamp)) return "stamp";
  // The last three digits of the host stamp divided by 1000: a stamp ending in 250 needs a
  // confidence of 0.25. The comparison is exact, so the generator has to do the same arithmetic.
  if (p.confidence != static_cast<double>(p.hostTimestamp % 1000) / 1000.0) return "confidence";
  qz::Orientation o;
  std::copy(p.rotation, p.rotation + 9, o.rotation);
  // quaternion() returns a scalar part that is not negative, and the comparison below allows no
  // sign flip, so the sample's own quaternion must follow the same convention.
  const auto q = o.quaternion();
  for (int i = 0; i < 4; ++i)
    if (std::fabs(q[i] - p.quaternion[i]) > 1e-9) return "quaternion";
  return "";
}
std::string check(const qz::Imu& s) {
  if (!stamped(s.timestamp, s.hostTimestamp)) return "stamp";
  if (s.temperature != 25.0 + static_cast<double>(s.hostTimestamp % 1000) / 1000.0) return "temperature";
  const double a = std::sqrt(s.accelerometer[0] * s.accelerometer[0] + s.accelerometer[1] * s.accelerometer[1] +
                             s.accelerometer[2] * s.accelerometer[2]);
  // Accepts a total acceleration between 9.5 and 10.1, whatever the direction.
  if (std::fabs(a - 9.8) > 0.3) return "gravity";
  return s.accelerometerValid && s.gyroscopeValid && s.magnetometerValid ? "" : "valid";
}
std::string check(const qz::Event& s) {
  if (!stamped(s.timestamp, s.hostTimestamp)) return "stamp";
  return s.code == s.hostTimestamp % 1000 ? "" : "code";
}
std::string check(const qz::Orientation& s) {
  if (!stamped(s.timestamp, s.hostTimestamp)) return "stamp";
  const double* r = s.rotation;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // The dot product of rows i and j: 1 for a row with itself and 0 for two different rows, as
      // the rows of a rotation matrix require.
      const double dot = r[3 * i] * r[3 * j] + r[3 * i + 1] * r[3 * j + 1] + r[3 * i + 2] * r[3 * j + 2];
      if (std::fabs(dot - (i == j ? 1.0 : 0.0)) > 1e-9) return "orthonormal";
    }
  return "";
}
// Shared by the two cameras that deliver a pair of images. Both images must carry the frame index
// of the one stamp they share.
template <typename Set>
std::string check_set(const Set& s, int64_t width, int64_t height) {
  if (!stamped(s.timestamp, s.hostTimestamp)) return "stamp";
  if (s.images.size() != 2) return "images";
  for (const auto& image : s.images) {
    if (image.width != width || image.height != height) return "size";
    if (!pooled(image.data, s.hostTimestamp)) return "frame";
  }
  return "";
}
std::string check(const qz::FisheyeImages& s) {
  // The frame number need not equal the index, but must have the same remainder by 8 as the host
  // stamp.
  if (s.frameNumber % 8 != frame_of(s.hostTimestamp)) return "frameNumber";
  return check_set(s, 640, 400);
}
std::string check(const qz::EyetrackingImage& s) { return check_set(s, 400, 400); }
template <typename Image>
std::string check_image(const Image& s, int64_t width, int64_t height, int64_t bytes_per_pixel) {
  if (!stamped(s.timestamp, s.hostTimestamp)) return "stamp";
  if (s.width != width || s.height != height) return "size";
  // The size in bytes must match the geometry exactly: a 224 by 172 depth image with 2 bytes per
  // pixel has 77056.
  if (s.dataSize != width * height * bytes_per_pixel) return "dataSize";
  return pooled(s.data, s.hostTimestamp) ? "" : "frame";
}
std::string check(const qz::ColorImage& s) {
  return s.format == qz::COLOR_FORMAT_RGB ? check_image(s, 1280, 720, 3) : "format";
}
std::string check(const qz::DepthImage& s) {
  if (s.format != qz::DEPTH_FORMAT_DEPTH16 || s.scale != 0.001) return "format";
  return check_image(s, 224, 172, 2);
}
std::string check(const qz::SgbmImage& s) {
  return s.format == qz::COLOR_FORMAT_DEPTH16 ? check_image(s, 640, 400, 2) : "format";
}
std::string check(const qz::MicData& s) {
  if (!stamped(s.timestamp, s.hostTimestamp)) return "stamp";
  if (s.dataSize != 960 * 2 * 2) return "dataSize";
  return pooled(s.data, s.hostTimestamp) ? "" : "frame";
}
std::string check(const qz::QZ_ET_EYE_DATA_EX& s) {
  if (!stamped(s.timestamp, s.hostTimestamp)) return "stamp";
  // Each reserved byte repeats the low byte of the host stamp, so a sample mixed from two stamps
  // shows up.
  for (uint8_t b : s.reserved)
    if (b != static_cast<uint8_t>(s.hostTimestamp & 0xff)) return "reserved";
  return "";
}
std::string check(const qz::QZ_IRIS_DATA& s) {
  // The lengths are checked before the contents. For user 2 the left bytes must be 2 and the right
  // bytes 130.
  if (s.userId < 1 || s.userId > 3 || s.leftIris.size() != 64 || s.rightIris.size() != 64) return "shape";
  for (uint8_t b : s.leftIris)
    if (b != static_cast<uint8_t>(s.userId)) return "left";
  for (uint8_t b : s.rightIris)
    if (b != static_cast<uint8_t>(s.userId + 128)) return "right";
  return "";
}
std::string check(const qz::GestureData& s) {
  for (int k = 0; k < 10; ++k)
    if (s.values[k] != s.values[0] + k) return "values";
  return "";
}
std::string check(const std::vector<unsigned char>& s) {
  const std::string text(s.begin(), s.end());
  const size_t star = text.find('*');
  // The length is tested first, which keeps size() - 2 from wrapping around on a short text.
  // compare() gives nonzero when the text does not end in a carriage return and a line feed.
  if (text.size() < 6 || text[0] != '$' || star == std::string::npos || text.compare(text.size() - 2, 2, "\r\n"))
    return "framing";
  unsigned sum = 0;
  // The checksum is the exclusive or of the characters between the dollar sign and the star, both
  // left out: "AB" gives 0x41 ^ 0x42 = 0x03, written as 03.
  for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(text[i]);
  // Two digits and the terminator. The exclusive or of single bytes stays below 256, so the text
  // never needs more.
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", sum);
  return text.compare(star + 1, 2, hex) == 0 ? "" : "checksum";
}
std::string check(const qz::GPSDistanceData& s) { return s.valid == 1 && s.distance >= 0 ? "" : "distance"; }
// The heading is the angle of the first two field components in degrees; a field of (0, 1) has to
// give 90.
std::string check(const qz::TerrestrialMagnetismData& s) {
  return std::fabs(s.heading - std::atan2(s.field[1], s.field[0]) * 180.0 / kPi) < 1e-9 ? "" : "heading";
}
template <typename Object>
std::string check_objects(const std::vector<Object>& objects) {
  if (objects.size() != 3) return "count";
  for (const Object& o : objects) {
    if (o.label.empty() || o.keypoints.size() != 4) return "shape";
    // With the array below, the corners in order: (x, y), then across by the width, then down by
    // the height, then back to x. The key points must match exactly and carry the object's
    // confidence as their score.
    const double xs[4] = {o.x, o.x + o.width, o.x + o.width, o.x};
    const double ys[4] = {o.y, o.y, o.y + o.height, o.y + o.height};
    for (int k = 0; k < 4; ++k)
      if (o.keypoints[k].x != xs[k] || o.keypoints[k].y != ys[k] || o.keypoints[k].score != o.confidence)
        return "keypoints";
  }
  return "";
}
std::string check(const std::vector<qz::Object>& s) { return check_objects(s); }
std::string check(const std::vector<qz::Det2dObject>& s) { return check_objects(s); }
// The two values add up to 1: with value0 at 0.25, value1 has to be 0.75.
std::string check(const qz::ClampData& s) { return s.value1 == 1.0 - s.value0 ? "" : "sum"; }

// The sample's hostTimestamp, or -1 for the types without one.
template <typename T>
auto host_of(const T& s, int) -> decltype(int64_t{s.hostTimestamp}) {
  return s.hostTimestamp;
}
// The fallback for samples without a hostTimestamp. Callers pass the int 0, which prefers the
// overload above; when the member does not exist, that overload drops out and this one, needing a
// conversion to long, is left.
template <typename T>
int64_t host_of(const T&, long) {
  return -1;
}

// Per stream: samples seen, the first broken invariant, the last stamp.
struct Tally {
  // Guards the arrays and the list, since samples of several streams may be recorded at the same
  // time.
  std::mutex mu;
  int samples[qzsim::kKindCount] = {};
  int64_t last_host[qzsim::kKindCount] = {};
  std::vector<std::string> failures;

  void record(Kind kind, const std::string& why, int64_t host) {
    std::lock_guard<std::mutex> lk(mu);
    const int i = static_cast<int>(kind);
    if (!why.empty()) failures.push_back(std::string(qzsim::kind_name(kind)) + ": " + why);
    // Stamps must strictly increase within a stream, so a repeated stamp is a failure too. Samples
    // without a stamp come with -1 and skip this test; the first stamp is compared with 0.
    if (host >= 0 && host <= last_host[i]) failures.push_back(std::string(qzsim::kind_name(kind)) + ": order");
    if (host >= 0) last_host[i] = host;
    ++samples[i];
  }
  // The smallest count over the streams, so a single silent stream is enough to keep the waiting
  // test from going on.
  int fewest() {
    std::lock_guard<std::mutex> lk(mu);
    return *std::min_element(std::begin(samples), std::end(samples));
  }
};

// This and the SGBM overload are preferred to the template below, because a non-template function
// wins when both match equally well. Generic code can thus call start() on any stream.
void start(qz::Slam& s) { s.startSlam(); }
void start(qz::SgbmCamera& s) { s.startWithConfig("preset=default"); }
template <typename S>
void start(S& s) {
  s.start();
}

TEST_F(Sim, GeneratedSamplesKeepTheirConsistencyStamps) {
  // Taken before the device exists, so the comparison at the end is unaffected by buffers that
  // other code holds.
  const long buffers_before = qzsim::live_buffers();
  qzsim::set_generation(true, 10.0);
  auto device = attach("K");
  Tally tally;
// Registers one callback per stream, which checks the sample and records the result under the
// stream's kind. The callback refers to the local tally, so the streams must be stopped before
// that goes away.
#define WATCH(stem, ENUM, name, start_kind)                       \
  device->QZ_STREAM_ACCESSOR(stem)()->registerCallback(                                                             \
      [&tally](const QZ_STREAM_SAMPLE_TYPE(stem)& s) { tally.record(Kind::ENUM, check(s), host_of(s, 0)); });
  QZ_STREAM_TABLE(WATCH)
#undef WATCH
#define START(stem, ENUM, name, start_kind) start(*device->QZ_STREAM_ACCESSOR(stem)());
  QZ_STREAM_TABLE(START)
#undef START
  const bool all_flowing = eventually([&] { return tally.fewest() >= 3; });
// The streams are stopped before the tally is read below without its lock: once stop() has
// returned, no callback is still writing.
#define STOP(stem, ENUM, name, start_kind) device->QZ_STREAM_ACCESSOR(stem)()->stop();
  QZ_STREAM_TABLE(STOP)
#undef STOP
  EXPECT_TRUE(all_flowing);
  // Compared with an empty list, instead of testing for emptiness, so that a failure prints the
  // stream and the rule it broke.
  EXPECT_EQ(tally.failures, std::vector<std::string>{});
  for (Kind kind : qzsim::all_kinds()) EXPECT_GE(tally.samples[static_cast<int>(kind)], 3) << qzsim::kind_name(kind);

  // The pooled frames go once the last handle on the device does.
  device.reset();
  qzsim::reset();
  EXPECT_EQ(qzsim::live_buffers(), buffers_before);
}

// Frames of each pooled kind, by frame index, copied from what a started
// stream delivers until every index has been seen.
template <typename Stream, typename Sample>
std::map<int, std::vector<uint8_t>> pooled_frames(const std::shared_ptr<Stream>& stream) {
  std::mutex mu;
  std::map<int, std::vector<uint8_t>> frames;
  const int id = stream->registerCallback([&](const Sample& s) {
    std::lock_guard<std::mutex> lk(mu);
    // emplace() keeps the first copy of an index and ignores repeats. The bytes are copied out, so
    // the result does not depend on the pooled buffer staying as it is.
    frames.emplace(static_cast<int>(frame_of(s.hostTimestamp)),
                   std::vector<uint8_t>(s.data.get(), s.data.get() + s.dataSize));
  });
  stream->start();
  // The outcome of the wait is not checked here: after a timeout the map has fewer than eight
  // entries, which compare_noise() reports.
  eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return frames.size() == 8;
  });
  stream->stop();
  // The callback refers to locals of this function, so it has to be gone before the function
  // returns.
  stream->unregisterCallback(id);
  return frames;
}

// Each value of `noisy` within `lsb` of the clean one, some moved, and the
// first byte still the frame index. `width` 1 compares bytes, 2 16-bit
// values (signed for audio).
std::string compare_noise(const std::map<int, std::vector<uint8_t>>& clean,
                          const std::map<int, std::vector<uint8_t>>& noisy, int width, bool is_signed, int lsb) {
  if (clean.size() != 8 || noisy.size() != 8) return "not every frame seen";
  long moved = 0;
  for (const auto& [f, a] : clean) {
    const std::vector<uint8_t>& b = noisy.at(f);
    if (a.size() != b.size()) return "size";
    if (b[0] != f) return "frame index";
    // Starts at the second value, because the first one holds the frame index. The bound needs a
    // whole value to be left, so a 16-bit read cannot run past the end.
    for (std::size_t i = static_cast<std::size_t>(width); i + width <= a.size(); i += static_cast<std::size_t>(width)) {
      int x = a[i], y = b[i];
      if (width == 2) {
        // The low byte comes first: bytes 0x34 and 0x12 make 0x1234.
        x = a[i] | (a[i + 1] << 8);
        y = b[i] | (b[i + 1] << 8);
        if (is_signed) {
          // Matters around zero: 0xffff and 0x0001 differ by 2 as signed values but by 65534 as
          // unsigned ones.
          x = static_cast<int16_t>(x);
          y = static_cast<int16_t>(y);
        }
      }
      if (std::abs(x - y) > lsb) return "value moved by " + std::to_string(y - x) + " at " + std::to_string(i);
      moved += x != y;
    }
  }
  // Without this, a noise setting that had no effect would pass, since unchanged frames are within
  // the limit.
  return moved > 0 ? "" : "nothing moved";
}

TEST_F(Sim, FrameNoiseMovesPooledValuesByAtMostItsLsb) {
  EXPECT_EQ(qzsim::frame_noise(), 0);
  EXPECT_THROW(qzsim::set_frame_noise(-1), std::invalid_argument);
  EXPECT_THROW(qzsim::set_frame_noise(qzsim::kMaxFrameNoise + 1), std::invalid_argument);
  qzsim::set_generation(true, 10.0);
  auto device = attach("N");
  // The three clean pools must be collected before the noise is set, as they are what the later
  // frames are measured against.
  const auto color = pooled_frames<qz::ColorCamera, qz::ColorImage>(device->getColorCamera());
  const auto depth = pooled_frames<qz::TofCamera, qz::DepthImage>(device->getTofCamera());
  const auto mic = pooled_frames<qz::MicStream, qz::MicData>(device->getMicStream());
  // Allows each value to move by up to 4 either way: a colour byte of 100 may come back as
  // anything from 96 to 104.
  qzsim::set_frame_noise(4);
  EXPECT_EQ(qzsim::frame_noise(), 4);
  // The same streams render their pools anew once the noise changed.
  EXPECT_EQ(compare_noise(color, pooled_frames<qz::ColorCamera, qz::ColorImage>(device->getColorCamera()), 1, false, 4),
            "");
  EXPECT_EQ(compare_noise(depth, pooled_frames<qz::TofCamera, qz::DepthImage>(device->getTofCamera()), 2, false, 4),
            "");
  EXPECT_EQ(compare_noise(mic, pooled_frames<qz::MicStream, qz::MicData>(device->getMicStream()), 2, true, 4), "");
  qzsim::reset();
  EXPECT_EQ(qzsim::frame_noise(), 0);
}

// The frames a camera generates after a setting: the samples that arrive
// once two more have come since the setting was accepted.
template <typename Stream>
class Frames {
 public:
  using Sample = typename Stream::Sample;
  // Registers first and starts second, so no frame is missed. The callback holds a pointer to this
  // object, which therefore has to stay in place; the mutex member already rules out copying.
  explicit Frames(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {
    stream_->registerCallback([this](const Sample& s) {
      std::lock_guard<std::mutex> lk(mu_);
      seen_.push_back(s);
      // Keeps the latest 64 samples and lets go of older ones with their image handles. The
      // counter is not reduced, so the arithmetic in after_settings() is unaffected.
      if (seen_.size() > 64) seen_.erase(seen_.begin());
      ++count_;
    });
    stream_->start();
  }
  // stop() waits for a callback in flight, so none is using the members when they are destroyed.
  ~Frames() { stream_->stop(); }
  Stream& operator*() { return *stream_; }
  // The frames generated after the caller's last setting (at least `n`).
  std::vector<Sample> after_settings(size_t n = 1) {
    // The number of samples seen when the call began; what came before may have been made with
    // older settings.
    long mark;
    {
      std::lock_guard<std::mutex> lk(mu_);
      mark = count_;
    }
    // The frame being made while the setting came may still be the old one.
    const bool came = eventually([&] {
      std::lock_guard<std::mutex> lk(mu_);
      // One extra sample is waited for and then left out as possibly old: with n = 4, five must
      // arrive and the last four are returned.
      return count_ >= mark + 1 + static_cast<long>(n);
    });
    EXPECT_TRUE(came);
    std::lock_guard<std::mutex> lk(mu_);
    // If the wait timed out, fewer than n samples may be stored; the smaller number keeps the
    // iterator arithmetic inside the vector.
    const size_t keep = std::min(seen_.size(), n);
    return std::vector<Sample>(seen_.end() - static_cast<long>(keep), seen_.end());
  }

 private:
  std::shared_ptr<Stream> stream_;
  std::mutex mu_;
  std::vector<Sample> seen_;
  long count_ = 0;
};

// The index counts 16-bit pixels, not bytes, and the low byte comes first.
uint16_t pixel16(const qz::DataHandle& data, int64_t index) {
  return static_cast<uint16_t>(data.get()[2 * index] | data.get()[2 * index + 1] << 8);
}

// Each camera makes its frames from its settings: size, format, scale and
// pixel values, and the frame rate in the spacing of the time stamps.
TEST_F(Sim, CamerasMakeTheirFramesFromTheirSettings) {
  qzsim::set_generation(true, 10.0);
  const auto d = attach("CAM");

  Frames<qz::ColorCamera> colour(d->getColorCamera());
  const qz::ColorImage before = colour.after_settings().back();
  // Compares the pixel count of the default frame, 921600, before any setting is made.
  EXPECT_EQ(before.width * before.height, 1280 * 720);
  EXPECT_EQ(before.data.get()[3 * 1 + 1], 64);  // green of the ramp, at brightness 50
  // The setters are asserted, not just expected, because the frame checks that follow mean nothing
  // if a setting was refused.
  ASSERT_TRUE((*colour).setColorResolution(1));
  ASSERT_TRUE((*colour).setRgbMode(qz::COLOR_FORMAT_BGR));
  ASSERT_TRUE((*colour).setBrightness(100));
  qz::ColorImage c = colour.after_settings().back();
  EXPECT_EQ(c.width, 640);
  EXPECT_EQ(c.height, 480);
  EXPECT_EQ(c.format, qz::COLOR_FORMAT_BGR);
  EXPECT_EQ(c.dataSize, 640u * 480u * 3u);
  EXPECT_EQ(c.data.get()[3 * 1 + 1], 128);                // twice as bright
  // Byte 1919: the third byte of the last pixel in the first row. In BGR order that byte is red.
  EXPECT_EQ(c.data.get()[3 * (640 - 1) + 2], 255);        // the ramp's red end, now last of the three
  ASSERT_TRUE((*colour).setRgbMode(qz::COLOR_FORMAT_YUYV));
  c = colour.after_settings().back();
  EXPECT_EQ(c.format, qz::COLOR_FORMAT_YUYV);
  EXPECT_EQ(c.dataSize, 640u * 480u * 2u);
  // The frame rate: consecutive stamps 1 / (5 Hz x 10) apart; bursts keep
  // their stamps, so the spacing is exact but for the frame index bits.
  ASSERT_TRUE((*colour).setFramerate(5.0f));
  // Four frames made after the change give three gaps to measure.
  const std::vector<qz::ColorImage> slow = colour.after_settings(4);
  for (size_t i = 1; i < slow.size(); ++i) {
    const int64_t gap = slow[i].hostTimestamp - slow[i - 1].hostTimestamp;
    // 5 Hz times 10 is 50 frames a second, or 20 million ns apart. The low three bits of a stamp
    // hold the frame index and can shift it by up to 7 ns, so a gap may be off by 14, within the
    // 16 allowed.
    EXPECT_NEAR(static_cast<double>(gap), 20e6, 16.0) << "frames " << i - 1 << " and " << i;
  }

  Frames<qz::TofCamera> tof(d->getTofCamera());
  // Taken before any setting, as the reference for the comparison in metres below.
  const qz::DepthImage far = tof.after_settings().back();
  ASSERT_TRUE((*tof).setResolution(1));
  ASSERT_TRUE((*tof).setStreamMode(qz::DEPTH_FORMAT_RAW));
  ASSERT_TRUE((*tof).setDistanceMode(1));
  const qz::DepthImage near = tof.after_settings().back();
  EXPECT_EQ(near.width, 112);
  EXPECT_EQ(near.height, 86);
  EXPECT_EQ(near.format, qz::DEPTH_FORMAT_RAW);
  EXPECT_EQ(near.dataSize, 112u * 86u * 2u);
  // A quarter of the default 0.001, so the same distance needs four times the number: 1000 at the
  // old scale and 4000 at this one are both 1 metre.
  EXPECT_EQ(near.scale, 0.00025);
  // The same floor in metres at the top row, in finer units.
  EXPECT_DOUBLE_EQ(pixel16(near.data, 1) * near.scale, pixel16(far.data, 1) * far.scale);

  Frames<qz::FisheyeCameras> fisheye(d->getFisheyeCameras());
  ASSERT_TRUE((*fisheye).setResolution(1));
  ASSERT_TRUE((*fisheye).setBrightness(0));
  const qz::FisheyeImages f = fisheye.after_settings().back();
  ASSERT_EQ(f.images.size(), 2u);
  for (const qz::GrayScaleImage& image : f.images) {
    EXPECT_EQ(image.width, 320);
    EXPECT_EQ(image.height, 200);
    // Looks at the second byte, because the first holds the frame index and may be nonzero even in
    // a black image.
    EXPECT_EQ(image.data.get()[1], 0);  // dark at brightness 0
  }

  Frames<qz::EyetrackingCamera> eye(d->getEyetrackingCamera());
  ASSERT_TRUE((*eye).setResolution(1));
  const qz::EyetrackingImage e = eye.after_settings().back();
  ASSERT_EQ(e.images.size(), 2u);
  EXPECT_EQ(e.images[0].width, 200);
  EXPECT_EQ(e.images[0].height, 200);

  // A refused value leaves the frames alone.
  EXPECT_FALSE((*eye).setResolution(-7));
  // A rate that is not a number is refused as well, so it cannot reach the spacing of the frames.
  EXPECT_FALSE((*eye).setFramerate(std::numeric_limits<float>::quiet_NaN()));
  // Waits for frames made after the refusals; the width is still the 200 set before them.
  EXPECT_EQ(eye.after_settings().back().images[0].width, 200);
}

TEST(SimBuffers, LiveWhileAnyOwnerHoldsThem) {
  // Counts are compared with this starting value, so buffers held elsewhere do not disturb the
  // test.
  const long base = qzsim::live_buffers();
  qz::DataHandle a = qzsim::make_buffer(16, 0xab);
  qz::DataHandle b = qzsim::make_buffer(std::vector<uint8_t>{1, 2, 3});
  qz::DataHandle empty = qzsim::make_buffer(0);
  // The buffer of size 0 counts as live like the other two.
  EXPECT_EQ(qzsim::live_buffers(), base + 3);
  EXPECT_EQ(a.get()[0], 0xab);
  EXPECT_EQ(a.get()[15], 0xab);
  EXPECT_EQ(std::vector<uint8_t>(b.get(), b.get() + 3), (std::vector<uint8_t>{1, 2, 3}));

  qz::DataHandle copy = a;
  a.reset();
  empty.reset();
  // Of the two handles released, just one ended a buffer: the first buffer lives on through its
  // copy, so three becomes two.
  EXPECT_EQ(qzsim::live_buffers(), base + 2);
  copy.reset();
  b.reset();
  EXPECT_EQ(qzsim::live_buffers(), base);
}

}  // namespace
