// Recovery from SDK failures: what the library answers after a fault must be
// true, no waiter may be left blocked, no callback may reach freed memory and
// nothing may be left running in the SDK once the library says it stopped.
// Also the races around starting and closing that only threads can make.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <future>
#include <memory>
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
  int (*start)(int);
  int (*stop)(int);
};

int start_sgbm(int id) { return qz_sgbm_camera_init(id, "preset"); }

#define QZR_START_PLAIN(stem) &qz_##stem##_init
#define QZR_START_SLAM(stem) &qz_##stem##_init
#define QZR_START_CONFIG(stem) &start_sgbm
#define QZR_ROW(stem, ENUM, StreamType, SampleType, accessor, name, start) \
  StreamRow{#stem, name, Kind::ENUM, QZR_START_##start(stem), &qz_##stem##_uninit},
const std::vector<StreamRow> kStreams = {QZ_STREAM_TABLE(QZR_ROW)};
#undef QZR_ROW
#undef QZR_START_CONFIG
#undef QZR_START_SLAM
#undef QZR_START_PLAIN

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
