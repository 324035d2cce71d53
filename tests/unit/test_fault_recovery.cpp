// Recovery from SDK failures: what the library answers after a fault must be
// true, no waiter may be left blocked, no callback may reach freed memory and
// nothing may be left running in the SDK once the library says it stopped.
// Also the races around starting and closing that only threads can make.
// Where a test holds a slot's sample lock (QZStream::mutex_, a member of the
// class interface) it does so to make a race happen at a chosen point; no C
// entry point can hold it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qztest.h"

namespace {

using jb_qz::QZDevice;
using jb_qz::QZDeviceTool;
using qzsim::Kind;
using qztest::Output;
using qztest::quietly;
using StrVec = std::vector<std::string>;

constexpr const char* kSerial = "RECOVER-1";

using qztest::fault_line;
using qztest::observe;
using qztest::Outcome;

class Recovery : public qztest::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    attach(kSerial);
  }
  void TearDown() override {
    qzsim::clear_faults();
    quietly([] { return QZDeviceTool::release_parked_devices(); });
    SimTest::TearDown();
  }
  static void expect_sdk_clean() {
    EXPECT_EQ(qzsim::running_streams(), 0) << "a stream is still running in the SDK";
    EXPECT_EQ(qzsim::registered_callbacks(), 0) << "a callback is still registered with the SDK";
  }
};

// ---- every stream: its entry points and a sample for it ------------------------------

struct StreamRow {
  const char* stem;
  const char* name;
  Kind kind;
  const char* config;  // the SGBM camera's configuration text; null for the others
  // By number: the simulator's kinds are in slot order.
  int start(int id) const { return qz_start_stream(id, static_cast<int>(kind), config); }
  int stop(int id) const { return qz_stop_stream(id, static_cast<int>(kind)); }
};

#define QZR_NO_CONFIG(stem) nullptr
#define QZR_CONFIG(stem) "preset"
#define QZR_ROW(stem, ENUM, name, start) \
  StreamRow{#stem, name, Kind::ENUM, QZ_START_FORM(start, QZR_NO_CONFIG, QZR_CONFIG)(stem)},
const std::vector<StreamRow> kStreams = {QZ_STREAM_TABLE(QZR_ROW)};
#undef QZR_ROW
#undef QZR_CONFIG
#undef QZR_NO_CONFIG

const StreamRow& row_of(Kind kind) {
  for (const StreamRow& row : kStreams)
    if (row.kind == kind) return row;
  ADD_FAILURE() << "no stream " << static_cast<int>(kind);
  return kStreams.front();
}

std::string stop_entry(const StreamRow& row) { return std::string("qz_") + row.stem + "_uninit"; }

qz::Pose pose_sample() {
  qz::Pose pose;
  pose.timestamp = 1.0;
  pose.hostTimestamp = 1000000000;
  return pose;
}
qz::Imu imu_sample() {
  qz::Imu imu{};
  imu.timestamp = 1.0;
  imu.hostTimestamp = 1000000000;
  return imu;
}
qz::ColorImage color_sample() {
  qz::ColorImage image;
  image.width = 4;
  image.height = 2;
  image.dataSize = 24;
  image.data = qzsim::make_buffer(24, 7);
  return image;
}
qz::FisheyeImages fisheye_sample() {
  qz::FisheyeImages set;
  set.images.push_back({4, 2, qzsim::make_buffer(8, 9)});
  return set;
}

// ---- a stop the library reports done leaves the slot as any stop does ----------------

// A stream with a getter, a way to deliver a sample to it and a look at its
// waiters (so a test knows a waiter is blocked before it stops the stream).
struct ReadRow {
  Kind kind;
  int stream;  // QZ_STREAM_*
  void (*deliver)();
  std::vector<int (*)(int)> readers;
  int (*waiters)(QZDevice&);
};

#define QZR_WAITERS(slot)                                \
  [](QZDevice& device) {                                 \
    std::lock_guard<std::mutex> lock(device.slot.mutex_); \
    return device.slot.waiters_;                          \
  }

const std::vector<ReadRow> kReadRows = {
    {Kind::SLAM,
     jb_qz::QZ_STREAM_SLAM,
     [] { qzsim::deliver(kSerial, Kind::SLAM, pose_sample()); },
     {[](int id) {
       jb_qz::PoseData pose{};
       return qz_get_slam_data(id, &pose);
     }},
     QZR_WAITERS(slam_)},
    {Kind::IMU_SENSOR,
     jb_qz::QZ_STREAM_IMU_SENSOR,
     [] { qzsim::deliver(kSerial, Kind::IMU_SENSOR, imu_sample()); },
     {[](int id) {
       jb_qz::ImuData imu{};
       return qz_get_imu_sensor_data(id, &imu);
     }},
     QZR_WAITERS(imu_sensor_)},
    {Kind::COLOR_CAMERA,
     jb_qz::QZ_STREAM_COLOR_CAMERA,
     [] { qzsim::deliver(kSerial, Kind::COLOR_CAMERA, color_sample()); },
     {[](int id) {
        auto record = std::make_unique<jb_qz::ColorImageData>();
        return qz_get_color_camera_data(id, record.get());
      },
      [](int id) {
        jb_qz::ColorImageDataRef ref{};
        return qz_get_color_camera_data_ref(id, &ref);
      }},
     QZR_WAITERS(color_camera_)},
    {Kind::FISHEYE_CAMERAS,
     jb_qz::QZ_STREAM_FISHEYE_CAMERAS,
     [] { qzsim::deliver(kSerial, Kind::FISHEYE_CAMERAS, fisheye_sample()); },
     {[](int id) {
        auto record = std::make_unique<jb_qz::FisheyeImagesData>();
        return qz_get_fisheye_cameras_data(id, record.get());
      },
      [](int id) {
        jb_qz::FisheyeImagesDataRef ref{};
        return qz_get_fisheye_cameras_data_ref(id, &ref);
      }},
     QZR_WAITERS(fisheye_cameras_)},
};
#undef QZR_WAITERS

// How the stream is stopped: on its own or by closing its device.
enum class Closer { kStreamStop, kDeviceClose };

struct StopCase {
  ReadRow row;
  Closer closer;
};
void PrintTo(const StopCase& c, std::ostream* os) {
  *os << row_of(c.row.kind).stem << (c.closer == Closer::kStreamStop ? "/stream" : "/device");
}

class ThrowingStop : public Recovery, public ::testing::WithParamInterface<StopCase> {
 protected:
  const ReadRow& row() const { return GetParam().row; }
  const StreamRow& stream() const { return row_of(row().kind); }
  int close(int id) const {
    return GetParam().closer == Closer::kStreamStop ? stream().stop(id) : qz_uninit(id);
  }
  int failed_close_result() const { return GetParam().closer == Closer::kStreamStop ? 0 : -1; }
  int done_close_result() const { return GetParam().closer == Closer::kStreamStop ? 1 : 0; }
  std::string close_entry() const {
    return GetParam().closer == Closer::kStreamStop ? stop_entry(stream()) : "qz_uninit";
  }
};

// The SDK's stop throws after the callback was unregistered: the stream is
// stopped for the library at once (no data, blocked waiters answer -1), and
// the retried stop reports it done with its one " uninitialized." line.
TEST_P(ThrowingStop, WakesWaitersDropsTheSampleAndTheRetryFinishesTheStop) {
  const int id = open(kSerial);
  ASSERT_EQ(quietly([&] { return stream().start(id); }), 1);
  row().deliver();
  jb_qz::QZStreamStats stats{};
  ASSERT_EQ(qz_get_stream_stats(id, row().stream, &stats), 0);
  ASSERT_EQ(stats.has_data, 1);

  // A waiter for a sample that never comes; its limit only ends a broken run.
  auto waiter = std::async(std::launch::async, [&] { return qz_wait_for_sample(id, row().stream, stats.sequence, 20000); });
  const auto device = QZDeviceTool::get_instance(id);
  ASSERT_NE(device, nullptr);
  while (row().waiters(*device) == 0 && waiter.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }

  qzsim::inject_fault(kSerial, row().kind, "stop");
  const Outcome failed = observe([&] { return close(id); });
  EXPECT_EQ(failed.result, failed_close_result());
  EXPECT_EQ(failed.err, StrVec{fault_line(close_entry(), "stop")});
  EXPECT_EQ(failed.out, "") << "the stop is not done yet";
  EXPECT_EQ(waiter.get(), -1) << "a waiter must learn that the stream stopped";

  for (auto read : row().readers) {
    const Outcome after = observe([&] { return read(id); });
    EXPECT_EQ(after.result, -1) << "a getter answered the sample of a stopped stream";
    EXPECT_EQ(after.err.size(), 1u);
  }
  ASSERT_EQ(qz_get_stream_stats(id, row().stream, &stats), 0);
  EXPECT_EQ(stats.started, 0);
  EXPECT_EQ(stats.has_data, 0);
  EXPECT_EQ(quietly([&] { return qz_wait_for_sample(id, row().stream, 0, 0); }), -1);

  const Outcome done = observe([&] { return close(id); });
  EXPECT_EQ(done.result, done_close_result());
  EXPECT_EQ(done.err, StrVec{});
  EXPECT_EQ(done.out.find(std::string(stream().name) + " uninitialized.\n"), 0u);
  EXPECT_EQ(std::count(done.out.begin(), done.out.end(), '\n'), GetParam().closer == Closer::kStreamStop ? 1 : 2)
      << done.out;
  EXPECT_FALSE(qzsim::stream_log(kSerial, row().kind).running);
  if (GetParam().closer == Closer::kStreamStop) {
    const Outcome again = observe([&] { return close(id); });
    EXPECT_EQ(again.result, 1);
    EXPECT_EQ(again.out, "") << "the line is written once";
    EXPECT_EQ(quietly([&] { return qz_uninit(id); }), 0);
  }
  expect_sdk_clean();
}

std::vector<StopCase> stop_cases() {
  std::vector<StopCase> cases;
  for (const ReadRow& row : kReadRows)
    for (Closer closer : {Closer::kStreamStop, Closer::kDeviceClose}) cases.push_back({row, closer});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Streams, ThrowingStop, ::testing::ValuesIn(stop_cases()), [](const auto& info) {
  return std::string(row_of(info.param.row.kind).stem) +
         (info.param.closer == Closer::kStreamStop ? "_stream_stop" : "_device_close");
});

// ---- a failed start whose clean-up stop fails too -------------------------------------

struct StartCleanupCase {
  StreamRow row;
  Closer closer;
};
void PrintTo(const StartCleanupCase& c, std::ostream* os) { *os << c.row.stem; }

class FailedStartCleanup : public Recovery, public ::testing::WithParamInterface<StartCleanupCase> {};

// The register request throws, and so does the stop that should undo the
// start: the stop stays due, and the next stop or close makes it.
TEST_P(FailedStartCleanup, TheNextStopOrCloseStopsTheSdkStream) {
  const StreamRow& row = GetParam().row;
  const int id = open(kSerial);
  qzsim::inject_fault(kSerial, row.kind, "register");
  qzsim::inject_fault(kSerial, row.kind, "stop");
  const Outcome failed = observe([&] { return row.start(id); });
  EXPECT_EQ(failed.result, 0);
  EXPECT_EQ(failed.err, StrVec{fault_line(std::string("qz_") + row.stem + "_init", "register")});
  EXPECT_EQ(failed.out, "");

  if (GetParam().closer == Closer::kStreamStop) {
    const Outcome stopped = observe([&] { return row.stop(id); });
    EXPECT_EQ(stopped.result, 1);
    EXPECT_EQ(stopped.err, StrVec{});
    EXPECT_EQ(stopped.out, "") << "a stream never reported started is not reported stopped";
    EXPECT_FALSE(qzsim::stream_log(kSerial, row.kind).running) << "the library said stopped, the SDK still runs it";
  }
  EXPECT_EQ(quietly([&] { return qz_uninit(id); }), 0);
  expect_sdk_clean();
}

std::vector<StartCleanupCase> start_cleanup_cases() {
  std::vector<StartCleanupCase> cases;
  for (const StreamRow& row : kStreams)
    for (Closer closer : {Closer::kStreamStop, Closer::kDeviceClose}) cases.push_back({row, closer});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Streams, FailedStartCleanup, ::testing::ValuesIn(start_cleanup_cases()),
                         [](const auto& info) {
                           return std::string(info.param.row.stem) +
                                  (info.param.closer == Closer::kStreamStop ? "_stream_stop" : "_device_close");
                         });

// ---- qz_init answers -1 only with nothing opened --------------------------------------

struct Fault {
  Kind kind;
  const char* op;
};
struct OpenCase {
  const char* name;
  bool slam, clamp, color, fisheye;
  std::vector<Fault> faults;  // each fires once
  const char* reported;       // the op named in qz_init's line
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

const std::vector<OpenCase> kOpenCases = {
    {"second_stream_accessor", true, false, true, false, {{Kind::COLOR_CAMERA, "accessor"}}, "accessor"},
    {"second_stream_start", true, false, true, false, {{Kind::COLOR_CAMERA, "start"}}, "start"},
    {"second_stream_register", true, false, true, false, {{Kind::COLOR_CAMERA, "register"}}, "register"},
    {"fourth_stream_register", true, true, true, true, {{Kind::FISHEYE_CAMERAS, "register"}}, "register"},
    {"clamp_then_colour_start", false, true, true, false, {{Kind::COLOR_CAMERA, "start"}}, "start"},
    {"rollback_stop_throws",
     true, false, true, false,
     {{Kind::COLOR_CAMERA, "register"}, {Kind::SLAM, "stop"}},
     "register"},
    {"rollback_unregister_throws",
     true, true, true, false,
     {{Kind::COLOR_CAMERA, "start"}, {Kind::SLAM, "unregister"}, {Kind::CLAMP_STREAM, "stop"}},
     "start"},
};

class OpenRollback : public Recovery, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenRollback, MinusOneLeavesNothingOpenAndTheNextOpenIsFresh) {
  const OpenCase& c = GetParam();
  for (const Fault& fault : c.faults) qzsim::inject_fault(kSerial, fault.kind, fault.op);
  const Outcome failed = observe([&] { return qz_init(kSerial, c.slam, c.clamp, c.color, c.fisheye); });
  EXPECT_EQ(failed.result, -1);
  EXPECT_EQ(failed.err, StrVec{fault_line("qz_init", c.reported)});
  EXPECT_EQ(QZDeviceTool::get_instance(std::string(kSerial)), nullptr) << "-1, yet the device is open";
  EXPECT_TRUE(QZDeviceTool::id_qzdevice_map_.empty());
  expect_sdk_clean();

  const int before = QZDevice::instance_id_counter_;
  const Outcome reopened = observe([&] { return qz_init(kSerial, c.slam, c.clamp, c.color, c.fisheye); });
  EXPECT_EQ(reopened.result, before + 1) << "the next open must open afresh";
  EXPECT_EQ(reopened.out.find("Initializing device with serial number: "), 0u);
  EXPECT_EQ(qzsim::running_streams(), int{c.slam} + c.clamp + c.color + c.fisheye);
  EXPECT_EQ(quietly([&] { return qz_uninit(reopened.result); }), 0);
  expect_sdk_clean();
}

INSTANTIATE_TEST_SUITE_P(Faults, OpenRollback, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- memory a registered callback can reach is never freed ----------------------------

// The registry lets go of a device whose callback the SDK will not give
// back: the device is kept (one line), a late sample lands in it, and it is
// released once the SDK lets go.
TEST_F(Recovery, RegistryDeviceKeptWhileTheSdkHoldsItsCallback) {
  const int id = open(kSerial);
  ASSERT_EQ(quietly([&] { return qz_imu_sensor_init(id); }), 1);
  std::shared_ptr<QZDevice> held = QZDeviceTool::get_instance(id);
  qzsim::inject_fault(kSerial, Kind::IMU_SENSOR, "unregister", -1);
  quietly([&] {
    QZDeviceTool::destroy_instance(id);
    return 0;
  });
  const Outcome dropped = observe([&] {
    held.reset();
    return 0;
  });
  EXPECT_EQ(dropped.err, StrVec{"QZDevice teardown failed: simulated fault: unregister; device " + std::to_string(id) +
                                " kept in memory while the SDK holds its streams."});
  EXPECT_EQ(qzsim::deliver(kSerial, Kind::IMU_SENSOR, imu_sample()), 1);
  EXPECT_EQ(quietly([] { return QZDeviceTool::release_parked_devices(); }), 1);
  EXPECT_EQ(qzsim::registered_callbacks(), 1);

  qzsim::inject_fault(kSerial, Kind::IMU_SENSOR, "unregister", 0);
  const Outcome released = observe([] { return QZDeviceTool::release_parked_devices(); });
  EXPECT_EQ(released.result, 0);
  EXPECT_EQ(released.err, StrVec{});
  EXPECT_EQ(released.out, "Imu Sensor uninitialized.\n");
  expect_sdk_clean();
}

// An open whose streams cannot be stopped again after a fault: the device
// is open, so qz_init answers its id (never -1 with a device left open).
TEST_F(Recovery, OpenWhoseRollbackCannotUnregisterAnswersTheOpenDevice) {
  qzsim::inject_fault(kSerial, Kind::COLOR_CAMERA, "register");
  qzsim::inject_fault(kSerial, Kind::SLAM, "unregister", -1);
  const int next = QZDevice::instance_id_counter_ + 1;
  const Outcome opened = observe([] { return qz_init(kSerial, true, false, true, false); });
  EXPECT_EQ(opened.result, next);
  EXPECT_EQ(opened.err, StrVec{std::string("Device ") + kSerial +
                               " stays open: simulated fault: register (its streams could not all be stopped)."});
  EXPECT_NE(QZDeviceTool::get_instance(next), nullptr);
  EXPECT_EQ(qzsim::deliver(kSerial, Kind::SLAM, pose_sample()), 1);

  qzsim::clear_faults();
  EXPECT_EQ(quietly([&] { return qz_uninit(next); }), 0);
  expect_sdk_clean();
}

// A device owned directly cannot keep its own memory: its callback is cut
// loose (a late sample touches nothing of it) and the SDK registration is
// released later.
TEST_F(Recovery, DirectlyOwnedDeviceCutsItsCallbackLoose) {
  auto device = std::make_unique<QZDevice>(QZDeviceTool::get_device(kSerial, 1.0), false, false, false, false);
  ASSERT_TRUE(device->initialized_);
  ASSERT_TRUE(quietly([&] { return device->imu_sensor_init(); }));
  const int id = device->instance_id_;
  qzsim::inject_fault(kSerial, Kind::IMU_SENSOR, "unregister", -1);
  const Outcome destroyed = observe([&] {
    device.reset();
    return 0;
  });
  EXPECT_EQ(destroyed.err, StrVec{"QZDevice teardown failed: simulated fault: unregister; later samples to device " +
                                  std::to_string(id) + " are ignored."});
  EXPECT_EQ(qzsim::deliver(kSerial, Kind::IMU_SENSOR, imu_sample()), 1);
  EXPECT_EQ(qzsim::registered_callbacks(), 1);

  qzsim::clear_faults();
  EXPECT_EQ(quietly([] { return QZDeviceTool::release_parked_devices(); }), 0);
  expect_sdk_clean();
}

// ---- a serial whose last device still holds its streams --------------------------------

// How the last device of the serial is let go while its IMU stream runs, so
// that something of it may still use the SDK's stream objects.
enum class LetGo {
  kRegistryUnregisterFault,  // the registry's device is parked: the SDK keeps its callback
  kRegistryStopFault,        // parked: its stop is still due
  kOwnedUnregisterFault,     // a directly owned device goes, its stream is parked
  kRegistryHandleHeld,       // the registry let go, a caller's handle keeps it running
};
// How the serial is opened again.
enum class Reopen { kCInit, kCreateInstance, kOwnedDevice };

struct HeldSerialCase {
  LetGo let_go;
  Reopen reopen;
};
void PrintTo(const HeldSerialCase& c, std::ostream* os) {
  *os << static_cast<int>(c.let_go) << "/" << static_cast<int>(c.reopen);
}

class HeldSerial : public Recovery, public ::testing::WithParamInterface<HeldSerialCase> {
 protected:
  void TearDown() override {
    quietly([&] {
      held_.reset();
      owned_.reset();
      return 0;
    });
    Recovery::TearDown();
  }

  // Opens the serial, starts its IMU stream and lets the device go; its id.
  int let_go() {
    Output quiet;
    if (GetParam().let_go == LetGo::kOwnedUnregisterFault) {
      auto device = std::make_unique<QZDevice>(QZDeviceTool::get_device(kSerial, 1.0), false, false, false, false);
      EXPECT_TRUE(device->imu_sensor_init());
      const int id = device->instance_id_;
      qzsim::inject_fault(kSerial, Kind::IMU_SENSOR, "unregister", -1);
      device.reset();
      return id;
    }
    const int id = qz_init(kSerial, false, false, false, false);
    EXPECT_GT(id, 0);
    EXPECT_EQ(qz_imu_sensor_init(id), 1);
    if (GetParam().let_go == LetGo::kRegistryHandleHeld) held_ = QZDeviceTool::get_instance(id);
    if (GetParam().let_go == LetGo::kRegistryUnregisterFault)
      qzsim::inject_fault(kSerial, Kind::IMU_SENSOR, "unregister", -1);
    if (GetParam().let_go == LetGo::kRegistryStopFault) qzsim::inject_fault(kSerial, Kind::IMU_SENSOR, "stop", -1);
    QZDeviceTool::destroy_instance(id);
    return id;
  }
  // Whatever kept the last device's streams gives up.
  void let_the_sdk_go() {
    qzsim::clear_faults();
    quietly([&] {
      held_.reset();
      return 0;
    });
  }
  // Opens the serial the given way: its id, or 0 when the open was refused.
  int reopen() {
    switch (GetParam().reopen) {
      case Reopen::kCInit: {
        const int id = qz_init(kSerial, false, false, false, false);
        if (id > 0) return id;
        EXPECT_EQ(id, -1) << "a refused open is a failure on the device, not an unknown serial";
        return 0;
      }
      case Reopen::kCreateInstance: {
        const auto device = QZDeviceTool::create_instance(kSerial, false, false, false, false);
        return device ? device->instance_id_ : 0;
      }
      case Reopen::kOwnedDevice:
        owned_ = std::make_unique<QZDevice>(QZDeviceTool::get_device(kSerial, 1.0), false, false, false, false);
        return owned_->initialized_ ? owned_->instance_id_ : 0;
    }
    return 0;
  }
  // The reopened device, whichever way it was opened.
  QZDevice& reopened(int id) {
    if (owned_) return *owned_;
    registered_ = QZDeviceTool::get_instance(id);
    EXPECT_NE(registered_, nullptr);
    return *registered_;
  }

  std::shared_ptr<QZDevice> held_;
  std::unique_ptr<QZDevice> owned_;
  std::shared_ptr<QZDevice> registered_;
};

// While anything of the last device may still stop or unregister the SDK's
// streams of the serial, opening it again is refused (one line), since the
// new device would run those very streams; once they are let go it opens,
// and the new device keeps them for itself.
TEST_P(HeldSerial, OpenIsRefusedUntilTheLastDeviceLetsGoThenTheNewDeviceKeepsItsStreams) {
  const int old = let_go();
  ASSERT_EQ(qzsim::running_streams(), 1);
  const int registers = qzsim::stream_log(kSerial, Kind::IMU_SENSOR).registers;
  const int ids = QZDevice::instance_id_counter_;

  const Outcome refused = observe([&] { return reopen(); });
  EXPECT_EQ(refused.result, 0) << "a second device over the streams the last one still holds";
  EXPECT_EQ(refused.err, StrVec{std::string("Device ") + kSerial + " not opened: device " + std::to_string(old) +
                                " still holds its streams."});
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(QZDevice::instance_id_counter_, ids) << "a refused open draws no id";
  EXPECT_EQ(QZDeviceTool::get_instance(std::string(kSerial)), nullptr);
  owned_.reset();

  let_the_sdk_go();
  EXPECT_EQ(quietly([] { return QZDeviceTool::release_parked_devices(); }), 0);
  EXPECT_FALSE(qzsim::stream_log(kSerial, Kind::IMU_SENSOR).running);
  EXPECT_EQ(qzsim::registered_callbacks(), 0);

  const int id = quietly([&] { return reopen(); });
  ASSERT_GT(id, old);
  QZDevice& device = reopened(id);
  ASSERT_TRUE(quietly([&] { return device.imu_sensor_init() ? 1 : 0; }));
  // Nothing of the last device can touch the stream any more.
  EXPECT_EQ(quietly([] { return QZDeviceTool::release_parked_devices(); }), 0);
  const qzsim::StreamLog log = qzsim::stream_log(kSerial, Kind::IMU_SENSOR);
  EXPECT_TRUE(log.running) << "the new device's stream was stopped behind its back";
  EXPECT_EQ(log.registers, registers + 1);
  EXPECT_EQ(log.registered_ids.size(), 1u);

  // A waiter on the new device wakes with the next sample, which reaches one
  // callback. Its limit only ends a broken run.
  jb_qz::QZStreamStats stats{};
  ASSERT_EQ(device.get_stream_stats(jb_qz::QZ_STREAM_IMU_SENSOR, &stats), 0);
  auto waiter = std::async(std::launch::async, [&] {
    return device.wait_for_sample(jb_qz::QZ_STREAM_IMU_SENSOR, stats.sequence, 60000);
  });
  while (waiter.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    {
      std::lock_guard<std::mutex> lock(device.imu_sensor_.mutex_);
      if (device.imu_sensor_.waiters_ > 0) break;
    }
  }
  EXPECT_EQ(qzsim::deliver(kSerial, Kind::IMU_SENSOR, imu_sample()), 1);
  EXPECT_EQ(waiter.get(), 1);
  jb_qz::ImuData imu{};
  EXPECT_EQ(device.get_imu_sensor_data(&imu), 0);

  registered_.reset();
  quietly([&] {
    if (owned_)
      owned_.reset();
    else
      qz_uninit(id);
    return 0;
  });
  expect_sdk_clean();
}

std::vector<HeldSerialCase> held_serial_cases() {
  std::vector<HeldSerialCase> cases;
  for (LetGo let_go : {LetGo::kRegistryUnregisterFault, LetGo::kRegistryStopFault, LetGo::kOwnedUnregisterFault,
                       LetGo::kRegistryHandleHeld})
    for (Reopen reopen : {Reopen::kCInit, Reopen::kCreateInstance, Reopen::kOwnedDevice})
      cases.push_back({let_go, reopen});
  return cases;
}

std::string held_serial_name(const ::testing::TestParamInfo<HeldSerialCase>& info) {
  static const char* const let_go[] = {"registry_unregister_fault", "registry_stop_fault", "owned_unregister_fault",
                                       "registry_handle_held"};
  static const char* const reopen[] = {"qz_init", "create_instance", "owned"};
  return std::string(let_go[static_cast<int>(info.param.let_go)]) + "_then_" +
         reopen[static_cast<int>(info.param.reopen)];
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldSerial, ::testing::ValuesIn(held_serial_cases()), held_serial_name);

// An open of a parked serial first asks the SDK again; once it lets go, the
// open releases the parked device and goes ahead.
TEST_F(Recovery, OpenOfAParkedSerialReleasesItFirstWhenTheSdkLetsGo) {
  const int old = open(kSerial);
  ASSERT_EQ(quietly([&] { return qz_imu_sensor_init(old); }), 1);
  qzsim::inject_fault(kSerial, Kind::IMU_SENSOR, "unregister", -1);
  quietly([&] {
    QZDeviceTool::destroy_instance(old);
    return 0;
  });
  ASSERT_EQ(qzsim::registered_callbacks(), 1);
  qzsim::clear_faults();

  const Outcome opened = observe([] { return qz_init(kSerial, false, false, false, false); });
  EXPECT_GT(opened.result, old);
  EXPECT_EQ(opened.err, StrVec{});
  EXPECT_EQ(opened.out.find("Imu Sensor uninitialized.\n"), 0u) << opened.out;
  EXPECT_EQ(qzsim::registered_callbacks(), 0);
  EXPECT_EQ(quietly([&] { return qz_uninit(opened.result); }), 0);
  expect_sdk_clean();
}

// A device closed by qz_uninit holds nothing in the SDK, even while a call
// (or a caller's handle) still keeps it alive: its serial opens again at once.
TEST_F(Recovery, ClosedDeviceKeptAliveByAHandleLeavesItsSerialFree) {
  const int old = open(kSerial, true);
  std::shared_ptr<QZDevice> held = QZDeviceTool::get_instance(old);
  ASSERT_NE(held, nullptr);
  close(old);
  const int id = open(kSerial, true);
  EXPECT_GT(id, old);
  EXPECT_FALSE(quietly([&] { return held->slam_init() ? 1 : 0; })) << "the closed device started again";
  EXPECT_EQ(qzsim::stream_log(kSerial, Kind::SLAM).registered_ids.size(), 1u);
  quietly([&] {
    held.reset();
    return 0;
  });
  EXPECT_TRUE(qzsim::stream_log(kSerial, Kind::SLAM).running);
  close(id);
  expect_sdk_clean();
}

// ---- a device object reset or bound again ----------------------------------------------

struct RebindCase {
  const char* name;
  bool other_serial;  // bound to another device, or to its own serial attached anew
};
void PrintTo(const RebindCase& c, std::ostream* os) { *os << c.name; }

class Rebind : public Recovery, public ::testing::WithParamInterface<RebindCase> {};

// A closed device bound to another SDK device runs that device's streams,
// never the stream objects of the one it was bound to before.
TEST_P(Rebind, ClosedDeviceBoundAgainUsesTheStreamsOfItsNewDevice) {
  const std::string target = GetParam().other_serial ? "RECOVER-2" : kSerial;
  if (GetParam().other_serial) attach(target);
  Output quiet;
  auto device = std::make_unique<QZDevice>(QZDeviceTool::get_device(kSerial, 1.0), false, false, false, false);
  ASSERT_TRUE(device->imu_sensor_init());
  ASSERT_EQ(device->uninit(), 0);
  if (!GetParam().other_serial) attach(target);  // a new SDK device object under the same serial

  ASSERT_EQ(device->init(QZDeviceTool::get_device(target, 1.0), false, false, false, false), 0);
  ASSERT_TRUE(device->imu_sensor_init());
  quiet.finish();
  EXPECT_TRUE(qzsim::stream_log(target, Kind::IMU_SENSOR).running);
  EXPECT_EQ(qzsim::running_streams(), 1) << "the stream of the device it was bound to before runs";
  EXPECT_EQ(qzsim::deliver(target, Kind::IMU_SENSOR, imu_sample()), 1);
  jb_qz::ImuData imu{};
  EXPECT_EQ(device->get_imu_sensor_data(&imu), 0);
  quietly([&] {
    device.reset();
    return 0;
  });
  expect_sdk_clean();
}

INSTANTIATE_TEST_SUITE_P(Cases, Rebind,
                         ::testing::Values(RebindCase{"other_serial", true}, RebindCase{"same_serial_anew", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Resetting a running device stops its streams first: a slot reset while
// the SDK holds its callback would let the device be freed under it.
TEST_F(Recovery, ResetOfARunningDeviceStopsItsStreamsFirst) {
  auto device = std::make_unique<QZDevice>(QZDeviceTool::get_device(kSerial, 1.0), false, false, false, false);
  ASSERT_TRUE(quietly([&] { return device->slam_init() && device->imu_sensor_init() ? 1 : 0; }));
  const Outcome reset = observe([&] {
    device->_init();
    return 0;
  });
  EXPECT_EQ(reset.err, StrVec{});
  EXPECT_EQ(qztest::split_lines(reset.out), (StrVec{"Slam uninitialized.", "Imu Sensor uninitialized."}));
  EXPECT_FALSE(device->initialized_);
  expect_sdk_clean();
  quietly([&] {
    device.reset();
    return 0;
  });
  EXPECT_EQ(qzsim::deliver(kSerial, Kind::IMU_SENSOR, imu_sample()), 0);
}

// A reset the SDK will not let stop the streams changes nothing: the device
// keeps its registrations (and so its memory) until a later stop succeeds.
TEST_F(Recovery, ResetThatCannotStopTheStreamsLeavesTheDeviceAsItWas) {
  auto device = std::make_unique<QZDevice>(QZDeviceTool::get_device(kSerial, 1.0), false, false, false, false);
  ASSERT_TRUE(quietly([&] { return device->imu_sensor_init() ? 1 : 0; }));
  qzsim::inject_fault(kSerial, Kind::IMU_SENSOR, "unregister", -1);
  Output quiet;
  EXPECT_THROW(device->_init(), std::runtime_error);
  quiet.finish();
  EXPECT_TRUE(device->initialized_);
  EXPECT_TRUE(device->imu_sensor_.started_);
  EXPECT_EQ(qzsim::deliver(kSerial, Kind::IMU_SENSOR, imu_sample()), 1);
  jb_qz::ImuData imu{};
  EXPECT_EQ(device->get_imu_sensor_data(&imu), 0);

  qzsim::clear_faults();
  quietly([&] {
    device.reset();
    return 0;
  });
  expect_sdk_clean();
}

// A bound device keeps its binding: taking over another SDK device would
// change the id and serial the registry files it under while its streams
// still run on the first.
TEST_F(Recovery, BindingABoundDeviceAgainIsRefused) {
  attach("RECOVER-2");
  const int id = open(kSerial);
  ASSERT_EQ(quietly([&] { return qz_imu_sensor_init(id); }), 1);
  std::shared_ptr<QZDevice> device = QZDeviceTool::get_instance(id);
  ASSERT_NE(device, nullptr);
  const int ids = QZDevice::instance_id_counter_;
  const Outcome again = observe([&] {
    device->init_basic(QZDeviceTool::get_device("RECOVER-2", 1.0));
    return 0;
  });
  EXPECT_EQ(again.err, StrVec{std::string("Device ") + kSerial + " already initialized."});
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(device->instance_id_, id);
  EXPECT_EQ(device->serial_number_, kSerial);
  EXPECT_EQ(QZDevice::instance_id_counter_, ids);
  device.reset();

  EXPECT_EQ(quietly([&] { return qz_uninit(id); }), 0);
  EXPECT_EQ(QZDeviceTool::get_instance(std::string(kSerial)), nullptr);
  EXPECT_TRUE(QZDeviceTool::id_qzdevice_map_.empty());
  expect_sdk_clean();
}

// ---- races only threads make ---------------------------------------------------------

// Releases the threads of one round together.
class StartLine {
 public:
  explicit StartLine(int threads) : waiting_(threads) {}
  void arrive() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

constexpr int kRounds = 60;

struct RacingStart {
  const char* name;
  Kind kind;
  int threads;
};
void PrintTo(const RacingStart& r, std::ostream* os) { *os << r.name; }

class ConcurrentStarts : public Recovery, public ::testing::WithParamInterface<RacingStart> {};

// Starts of one stream from several threads at once: one start request and
// one registration between them, and every start answers 1.
TEST_P(ConcurrentStarts, MakeOneStartRequestAndOneRegistration) {
  const StreamRow& row = row_of(GetParam().kind);
  const int id = open(kSerial);
  Output quiet;
  int bad_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    const qzsim::StreamLog before = qzsim::stream_log(kSerial, row.kind);
    StartLine line(GetParam().threads);
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    for (int t = 0; t < GetParam().threads; ++t)
      threads.emplace_back([&] {
        line.arrive();
        if (row.start(id) == 1) ++started;
      });
    for (auto& thread : threads) thread.join();
    const qzsim::StreamLog after = qzsim::stream_log(kSerial, row.kind);
    if (started != GetParam().threads || after.starts != before.starts + 1 ||
        after.registers != before.registers + 1 || after.registered_ids.size() != 1)
      ++bad_rounds;
    row.stop(id);
  }
  quiet.finish();
  EXPECT_EQ(bad_rounds, 0) << "rounds with more than one start or registration, of " << kRounds;
  EXPECT_EQ(quietly([&] { return qz_uninit(id); }), 0);
  expect_sdk_clean();
}

INSTANTIATE_TEST_SUITE_P(Streams, ConcurrentStarts,
                         ::testing::Values(RacingStart{"slam_two_threads", Kind::SLAM, 2},
                                           RacingStart{"imu_four_threads", Kind::IMU_SENSOR, 4},
                                           RacingStart{"sgbm_four_threads", Kind::SGBM_CAMERA, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// One thread opens with SLAM selected; another finds the device as soon as
// it is registered (before its streams start) and starts SLAM itself.
TEST_F(Recovery, OpenWithSlamRacingASlamStartRegistersOnce) {
  Output quiet;
  int bad_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    const qzsim::StreamLog before = qzsim::stream_log(kSerial, Kind::SLAM);
    StartLine line(2);
    int opened = 0;
    std::thread opener([&] {
      line.arrive();
      opened = qz_init(kSerial, true, false, false, false);
    });
    std::thread starter([&] {
      line.arrive();
      std::shared_ptr<QZDevice> device;
      while (!(device = QZDeviceTool::get_instance(std::string(kSerial)))) std::this_thread::yield();
      qz_slam_init(device->instance_id_);
    });
    opener.join();
    starter.join();
    const qzsim::StreamLog after = qzsim::stream_log(kSerial, Kind::SLAM);
    if (opened <= 0 || after.starts != before.starts + 1 || after.registered_ids.size() != 1) ++bad_rounds;
    qz_uninit(opened);
    if (qzsim::registered_callbacks() != 0) ++bad_rounds;
  }
  quiet.finish();
  EXPECT_EQ(bad_rounds, 0) << "rounds with more than one start or a registration left behind, of " << kRounds;
  expect_sdk_clean();
}

// Two threads close one id at once: one closes it (0), the other finds it
// closed (-9), and nothing is left running.
TEST_F(Recovery, TwoClosesOfOneIdAtOnceCloseItOnce) {
  Output quiet;
  int bad_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int id = qz_init(kSerial, true, false, true, false);
    qz_imu_sensor_init(id);
    StartLine line(2);
    int results[2] = {1, 1};
    std::vector<std::thread> closers;
    for (int t = 0; t < 2; ++t)
      closers.emplace_back([&, t] {
        line.arrive();
        results[t] = qz_uninit(id);
      });
    for (auto& closer : closers) closer.join();
    std::sort(std::begin(results), std::end(results));
    if (results[0] != -9 || results[1] != 0) ++bad_rounds;
    if (qzsim::running_streams() != 0 || qzsim::registered_callbacks() != 0) ++bad_rounds;
  }
  quiet.finish();
  EXPECT_EQ(bad_rounds, 0) << "rounds where both closes answered 0 or a stream was left, of " << kRounds;
  expect_sdk_clean();
}

// Waits until `ready` holds, or until `task` is over (a broken run then
// fails on what the task answered instead of hanging).
template <typename Ready, typename Task>
void until(Ready ready, const std::future<Task>& task) {
  while (!ready() && task.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    std::this_thread::yield();
}

// A close that meets a stream stop on another thread, whose unregister is
// under way (it waits for a sample in the slot's callback) and whose SDK
// stop then fails: the close must see the stop still due and answer -1,
// never 0 with the stream left running.
TEST_F(Recovery, CloseRacingAFailingStreamStopSeesWhatThatStopLeft) {
  const int id = open(kSerial);
  ASSERT_EQ(quietly([&] { return qz_imu_sensor_init(id) + qz_color_camera_init(id); }), 2);
  const std::shared_ptr<QZDevice> device = QZDeviceTool::get_instance(id);
  ASSERT_NE(device, nullptr);
  qzsim::inject_fault(kSerial, Kind::COLOR_CAMERA, "stop", -1);
  Output quiet;

  // An IMU sample held in a callback of the test's own: the close waits in
  // the IMU stream's stop, after it has closed every slot.
  const auto imu = QZDeviceTool::get_device(kSerial, 1.0)->getImuSensor();
  std::atomic<bool> entered{false}, go{false};
  const int blocker = imu->registerCallback([&](const qz::Imu&) {
    entered = true;
    while (!go) std::this_thread::yield();
  });
  auto imu_delivery = std::async(std::launch::async, [] { return qzsim::deliver(kSerial, Kind::IMU_SENSOR, imu_sample()); });
  until([&] { return entered.load(); }, imu_delivery);
  auto closer = std::async(std::launch::async, [id] { return qz_uninit(id); });
  until([&] { return device->imu_sensor_.stop_pending_.load(); }, closer);

  // A colour sample held in the library's callback (the test holds the
  // slot's lock): a stop of the colour stream waits in its unregister.
  device->color_camera_.mutex_.lock();
  auto color_delivery =
      std::async(std::launch::async, [] { return qzsim::deliver(kSerial, Kind::COLOR_CAMERA, color_sample()); });
  until([&] { return device->color_camera_.storing_.load(); }, color_delivery);
  auto stopper = std::async(std::launch::async, [id] { return qz_color_camera_uninit(id); });
  until([&] { return !device->color_camera_.started_; }, stopper);

  // The close goes on to the colour slot while that stop is under way; it
  // can only finish once the stop is over.
  go = true;
  closer.wait_for(std::chrono::milliseconds(100));
  device->color_camera_.mutex_.unlock();
  EXPECT_EQ(stopper.get(), 0) << "its SDK stop failed";
  EXPECT_EQ(closer.get(), -1) << "the close answered done while the colour stream still runs";
  EXPECT_EQ(imu_delivery.get(), 2);
  EXPECT_EQ(color_delivery.get(), 1);
  EXPECT_TRUE(imu->unregisterCallback(blocker));
  quiet.finish();

  qzsim::clear_faults();
  EXPECT_EQ(quietly([&] { return qz_uninit(id); }), 0);
  expect_sdk_clean();
}

// ---- instance ids never wrap -----------------------------------------------------------

class InstanceIds : public Recovery {
 protected:
  void SetUp() override {
    Recovery::SetUp();
    saved_ = QZDevice::instance_id_counter_;
  }
  void TearDown() override {
    Recovery::TearDown();
    QZDevice::instance_id_counter_ = saved_;
  }
  int saved_ = 0;
};

TEST_F(InstanceIds, OpenIsRefusedOnceTheLastIdIsHandedOut) {
  QZDevice::instance_id_counter_ = INT_MAX - 1;
  const int last = open(kSerial);
  EXPECT_EQ(last, INT_MAX);
  EXPECT_EQ(quietly([&] { return qz_uninit(last); }), 0);

  const Outcome refused = observe([] { return qz_init(kSerial, true, false, false, false); });
  EXPECT_EQ(refused.result, -1);
  EXPECT_EQ(refused.err, StrVec{"No instance id left: no further device can be opened."});
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(QZDeviceTool::id_qzdevice_map_.empty());
  EXPECT_EQ(QZDevice::instance_id_counter_, INT_MAX);
  expect_sdk_clean();

  // The class interface: the device stays unbound and draws nothing.
  const Outcome direct = observe([] {
    QZDevice device(QZDeviceTool::get_device(kSerial, 1.0), false, false, false, false);
    return device.initialized_ ? 1 : 0;
  });
  EXPECT_EQ(direct.result, 0);
  EXPECT_EQ(direct.err, StrVec{"No instance id left: no further device can be opened."});
  EXPECT_EQ(QZDevice::instance_id_counter_, INT_MAX);
}

}  // namespace
