// Faults from the SDK: every request the simulator can make throw, at every
// entry point that reaches it. The entry point must answer its family's
// failure value with exactly one stderr line, and the device must keep
// working afterwards. Also: an allocation failure inside a sample callback's
// copy must leave the slot as it was and stay inside the callback; those
// tests read the slot's members (QZStream::has_data_ under its sample lock,
// the class interface) since the failure is inside the slot's own callback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "qztest.h"

// ---- allocation failure on demand --------------------------------------------
//
// While armed on a thread, every operator new on that thread throws. Only the
// thread that arms it is affected, so the simulator's delivery (which
// allocates nothing) can run the library's callback under it.
namespace {
thread_local bool t_fail_allocations = false;
std::atomic<long> g_failed_allocations{0};

void* allocate(std::size_t size) {
  if (t_fail_allocations) {
    g_failed_allocations.fetch_add(1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using qzsim::Kind;
using qztest::Output;

constexpr const char* kSerial = "FAULT-0001";

using qztest::StreamRow;


const std::vector<StreamRow> kStreams = qztest::stream_rows("preset=fault");

Kind kind_of(const std::string& stem) {
  for (const StreamRow& row : kStreams)
    if (stem == row.stem) return row.kind;
  ADD_FAILURE() << "no stream " << stem;
  return Kind::SLAM;
}

// Runs `call` with the library's output swallowed. Expectations stay outside
// the capture so that their failure text is not swallowed too.
template <typename Call>
auto quietly(Call call) {
  Output quiet;
  return call();
}

using qztest::fault_line;
using qztest::observe;
using qztest::Outcome;

class Faults : public qztest::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    attach(kSerial);
  }
  // Nothing of the device may be left behind in the SDK once it is closed.
  static void expect_sdk_clean() {
    EXPECT_EQ(qzsim::running_streams(), 0) << "a stream is still running in the SDK";
    EXPECT_EQ(qzsim::registered_callbacks(), 0) << "a callback is still registered with the SDK";
  }
};

// ---- discovery and opening -----------------------------------------------------------

TEST_F(Faults, DiscoveryFaultFailsListingOnceThenListingWorks) {
  std::vector<char> serials(QZ_SERIAL_SLOT_SIZE * 4, 'x');
  int count = -7;
  qzsim::inject_fault("", "discovery");
  const Outcome failed = observe([&] { return qz_get_devices(serials.data(), &count, 4, 0.5); });
  EXPECT_EQ(failed.result, -1);
  EXPECT_EQ(failed.err, std::vector<std::string>{fault_line("qz_get_devices", "discovery")});
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(quietly([&] { return qz_get_devices(serials.data(), &count, 4, 0.5); }), 0);
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(serials.data(), kSerial);
}

// Requests qz_init makes before it has an id: the open fails with -1 and one
// line, registers nothing, and the next open works.
class OpenFault : public Faults, public ::testing::WithParamInterface<const char*> {};

TEST_P(OpenFault, FailsOpenOnceThenOpenWorks) {
  const std::string op = GetParam();
  qzsim::inject_fault(op == "discovery" ? "" : kSerial, op);
  const Outcome failed = observe([] { return qz_init(kSerial, false, false, false, false); });
  EXPECT_EQ(failed.result, -1);
  EXPECT_EQ(failed.err, std::vector<std::string>{fault_line("qz_init", op)});
  EXPECT_EQ(jb_qz::QZDeviceTool::get_instance(std::string(kSerial)), nullptr);
  const int id = open(kSerial);
  EXPECT_EQ(quietly([id] { return qz_sleep(id, 1); }), 0);
  EXPECT_EQ(quietly([id] { return qz_uninit(id); }), 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, OpenFault, ::testing::Values("discovery", "info", "serial"));

// ---- the streams qz_init starts ------------------------------------------------------

struct OpenStreamCase {
  const char* stem;  // one of the four streams qz_init can start
  const char* op;
};
void PrintTo(const OpenStreamCase& c, std::ostream* os) { *os << c.stem << "/" << c.op; }

class OpenStreamFault : public Faults, public ::testing::WithParamInterface<OpenStreamCase> {};

TEST_P(OpenStreamFault, FailsOpenWithOneLineAndTheDeviceStillWorks) {
  const std::string stem = GetParam().stem;
  const Kind kind = kind_of(stem);
  qzsim::inject_fault(kSerial, kind, GetParam().op);
  const Outcome failed = observe([&] {
    return qz_init(kSerial, stem == "slam", stem == "clamp_stream", stem == "color_camera", stem == "fisheye_cameras");
  });
  EXPECT_EQ(failed.result, -1);
  EXPECT_EQ(failed.err, std::vector<std::string>{fault_line("qz_init", GetParam().op)});

  const int id = open(kSerial);
  for (const StreamRow& row : kStreams) {
    if (row.kind != kind) continue;
    EXPECT_EQ(quietly([&] { return row.start(id); }), 1);
    EXPECT_TRUE(qzsim::stream_log(kSerial, kind).running);
    EXPECT_EQ(qzsim::stream_log(kSerial, kind).registered_ids.size(), 1u);
  }
  EXPECT_EQ(quietly([id] { return qz_uninit(id); }), 0);
  expect_sdk_clean();
}

std::vector<OpenStreamCase> open_stream_cases() {
  std::vector<OpenStreamCase> cases;
  for (const char* stem : {"slam", "clamp_stream", "color_camera", "fisheye_cameras"})
    for (const char* op : {"accessor", "start", "register"}) cases.push_back({stem, op});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Streams, OpenStreamFault, ::testing::ValuesIn(open_stream_cases()),
                         [](const auto& info) { return std::string(info.param.stem) + "_" + info.param.op; });

// ---- single stream start and stop ----------------------------------------------------

struct StreamCase {
  StreamRow row;
  const char* op;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.row.stem << "/" << c.op; }

class StreamFault : public Faults, public ::testing::WithParamInterface<StreamCase> {
 protected:
  void SetUp() override {
    Faults::SetUp();
    id_ = open(kSerial);
  }
  const StreamRow& row() const { return GetParam().row; }
  std::string op() const { return GetParam().op; }
  int start() const { return quietly([this] { return row().start(id_); }); }
  int stop() const { return quietly([this] { return row().stop(id_); }); }
  int close() const { return quietly([this] { return qz_uninit(id_); }); }
  std::string start_entry() const { return std::string("qz_") + row().stem + "_init"; }
  std::string stop_entry() const { return std::string("qz_") + row().stem + "_uninit"; }
  int id_ = 0;
};

std::vector<StreamCase> stream_cases(std::vector<const char*> ops) {
  std::vector<StreamCase> cases;
  for (const StreamRow& row : kStreams)
    for (const char* op : ops) cases.push_back({row, op});
  return cases;
}
std::string stream_case_name(const ::testing::TestParamInfo<StreamCase>& info) {
  return std::string(info.param.row.stem) + "_" + info.param.op;
}

using StartFault = StreamFault;

TEST_P(StartFault, FailsStartOnceThenStartWorks) {
  qzsim::inject_fault(kSerial, row().kind, op());
  const Outcome failed = observe([this] { return row().start(id_); });
  EXPECT_EQ(failed.result, 0);
  EXPECT_EQ(failed.err, std::vector<std::string>{fault_line(start_entry(), op())});
  EXPECT_EQ(failed.out, "");

  EXPECT_EQ(start(), 1);
  const qzsim::StreamLog log = qzsim::stream_log(kSerial, row().kind);
  EXPECT_TRUE(log.running);
  EXPECT_EQ(log.registered_ids.size(), 1u);
  EXPECT_EQ(stop(), 1);
  expect_sdk_clean();
}

// The stream must not be left running in the SDK when the library reports
// the start as failed: nothing would ever stop it.
TEST_P(StartFault, FailedStartLeavesNothingRunningAfterClose) {
  qzsim::inject_fault(kSerial, row().kind, op());
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(close(), 0);
  expect_sdk_clean();
}

INSTANTIATE_TEST_SUITE_P(Streams, StartFault, ::testing::ValuesIn(stream_cases({"accessor", "start", "register"})),
                         stream_case_name);

using StopFault = StreamFault;

TEST_P(StopFault, FailsStopOnceThenStopWorks) {
  ASSERT_EQ(start(), 1);
  qzsim::inject_fault(kSerial, row().kind, op());
  const Outcome failed = observe([this] { return row().stop(id_); });
  EXPECT_EQ(failed.result, 0);
  EXPECT_EQ(failed.err, std::vector<std::string>{fault_line(stop_entry(), op())});

  EXPECT_EQ(stop(), 1);
  const qzsim::StreamLog log = qzsim::stream_log(kSerial, row().kind);
  EXPECT_FALSE(log.running) << "the SDK stream was never stopped";
  EXPECT_TRUE(log.registered_ids.empty());
  EXPECT_EQ(close(), 0);
  expect_sdk_clean();
}

// After a failed stop the stream can be run again.
TEST_P(StopFault, StreamRestartsAfterFailedStop) {
  ASSERT_EQ(start(), 1);
  qzsim::inject_fault(kSerial, row().kind, op());
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(start(), 1);
  const qzsim::StreamLog log = qzsim::stream_log(kSerial, row().kind);
  EXPECT_TRUE(log.running);
  EXPECT_EQ(log.registered_ids.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Streams, StopFault, ::testing::ValuesIn(stream_cases({"unregister", "stop"})),
                         stream_case_name);

// ---- closing -------------------------------------------------------------------------

using CloseFault = StreamFault;

TEST_P(CloseFault, FailsCloseOnceThenCloseWorks) {
  ASSERT_EQ(start(), 1);
  qzsim::inject_fault(kSerial, row().kind, op());
  const Outcome failed = observe([this] { return qz_uninit(id_); });
  EXPECT_EQ(failed.result, -1);
  EXPECT_EQ(failed.err, std::vector<std::string>{fault_line("qz_uninit", op())});

  // Still open: it answers requests and closes on the next try.
  EXPECT_EQ(quietly([this] { return qz_wakeup(id_); }), 0);
  EXPECT_EQ(close(), 0);
  EXPECT_EQ(jb_qz::QZDeviceTool::get_instance(id_), nullptr);
  expect_sdk_clean();
}

INSTANTIATE_TEST_SUITE_P(Streams, CloseFault, ::testing::ValuesIn(stream_cases({"unregister", "stop"})),
                         stream_case_name);

// ---- requests on a running device ------------------------------------------------------

class DeviceFault : public Faults {
 protected:
  void SetUp() override {
    Faults::SetUp();
    id_ = open(kSerial, /*slam=*/true);
  }
  int id_ = 0;
};

TEST_F(DeviceFault, PoseQueryFaultFailsBothQueriesOnceThenTheyWork) {
  using Query = int (*)(int, jb_qz::PoseData*, double);
  const std::pair<const char*, Query> queries[] = {{"qz_get_slam_pose", &qz_get_slam_pose},
                                                   {"qz_get_slam_pose_at", &qz_get_slam_pose_at}};
  for (const auto& [entry, query] : queries) {
    SCOPED_TRACE(entry);
    jb_qz::PoseData pose;
    std::memset(&pose, 0x6B, sizeof pose);
    const jb_qz::PoseData before = pose;
    qzsim::inject_fault(kSerial, Kind::SLAM, "pose");
    const Outcome failed = observe([&, q = query] { return q(id_, &pose, 0.25); });
    EXPECT_EQ(failed.result, -1);
    EXPECT_EQ(failed.err, std::vector<std::string>{fault_line(entry, "pose")});
    EXPECT_EQ(0, std::memcmp(&pose, &before, sizeof pose));  // the SDK left no pose to convert
    EXPECT_EQ(quietly([&, q = query] { return q(id_, &pose, 0.25); }), 0);
    EXPECT_EQ(pose.timestamp, 0.25);
  }
}

TEST_F(DeviceFault, PowerFaultsFailOnceThenPowerRequestsWork) {
  qzsim::inject_fault(kSerial, "sleep");
  qzsim::inject_fault(kSerial, "wakeup");
  const Outcome slept = observe([this] { return qz_sleep(id_, 2); });
  const Outcome woken = observe([this] { return qz_wakeup(id_); });
  EXPECT_EQ(slept.result, -1);
  EXPECT_EQ(slept.err, std::vector<std::string>{fault_line("qz_sleep", "sleep")});
  EXPECT_EQ(woken.result, -1);
  EXPECT_EQ(woken.err, std::vector<std::string>{fault_line("qz_wakeup", "wakeup")});
  EXPECT_EQ(quietly([this] { return qz_sleep(id_, 3); }), 0);
  EXPECT_EQ(quietly([this] { return qz_wakeup(id_); }), 0);
  ASSERT_FALSE(qzsim::device_log(kSerial).sleep_levels.empty());
  EXPECT_EQ(qzsim::device_log(kSerial).sleep_levels.back(), 3);
}

// Every setter of the table: a throwing setting request reads as refused (0)
// with one line; the next request reaches the SDK and is accepted.
using qztest::SetterRow;
const std::vector<SetterRow> kSetters = qztest::setter_rows();

class SettingFault : public Faults, public ::testing::WithParamInterface<SetterRow> {};

TEST_P(SettingFault, FailsSettingOnceThenSettingWorks) {
  const int id = open(kSerial);
  const Kind camera = kind_of(GetParam().camera);
  for (const StreamRow& row : kStreams) {
    if (row.kind == camera) {
      ASSERT_EQ(quietly([&] { return row.start(id); }), 1);
    }
  }
  qzsim::inject_fault(kSerial, camera, "setting");
  // 1 is inside every simulated camera's range for every setting.
  const Outcome failed = observe([id] { return GetParam().set(id, 1); });
  EXPECT_EQ(failed.result, 0);
  EXPECT_EQ(failed.err, std::vector<std::string>{fault_line(std::string("qz_set_") + GetParam().name, "setting")});
  const Outcome accepted = observe([id] { return GetParam().set(id, 1); });
  EXPECT_EQ(accepted.result, 1);
  EXPECT_TRUE(accepted.err.empty());
}

INSTANTIATE_TEST_SUITE_P(Setters, SettingFault, ::testing::ValuesIn(kSetters),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- allocation failure inside a callback ------------------------------------------------

class CallbackAllocation : public Faults {
 protected:
  void SetUp() override {
    Faults::SetUp();
    id_ = open(kSerial);
    device_ = jb_qz::QZDeviceTool::get_instance(id_);
    ASSERT_NE(device_, nullptr);
  }
  void TearDown() override {
    device_.reset();
    Faults::TearDown();
  }
  // Delivers with every allocation on this thread failing; returns the
  // number of callbacks the simulator called.
  template <typename Sample>
  int deliver_without_memory(Kind kind, const Sample& sample) {
    const long failed_before = g_failed_allocations.load();
    t_fail_allocations = true;
    int called = -1;
    try {
      called = qzsim::deliver(kSerial, kind, sample);
    } catch (...) {
      t_fail_allocations = false;
      ADD_FAILURE() << "an exception escaped into the delivering thread";
      return -1;
    }
    t_fail_allocations = false;
    EXPECT_GT(g_failed_allocations.load(), failed_before) << "the copy did not allocate: nothing was tested";
    return called;
  }
  int id_ = 0;
  std::shared_ptr<jb_qz::QZDevice> device_;
};

qz::FisheyeImages fisheye_set(int64_t frame, uint8_t fill) {
  qz::FisheyeImages set;
  set.timestamp = static_cast<double>(frame);
  set.hostTimestamp = frame;
  set.frameNumber = frame;
  for (int k = 0; k < 2; ++k) set.images.push_back({8, 4, qzsim::make_buffer(32, static_cast<uint8_t>(fill + k))});
  return set;
}

TEST_F(CallbackAllocation, FailedImageSetCopyKeepsThePreviousSet) {
  ASSERT_EQ(quietly([this] { return qz_fisheye_cameras_init(id_); }), 1);
  ASSERT_EQ(qzsim::deliver(kSerial, Kind::FISHEYE_CAMERAS, fisheye_set(7, 0x40)), 1);
  EXPECT_EQ(deliver_without_memory(Kind::FISHEYE_CAMERAS, fisheye_set(8, 0x80)), 1);

  auto record = std::make_unique<jb_qz::FisheyeImagesData>();
  EXPECT_EQ(qz_get_fisheye_cameras_data(id_, record.get()), 64);
  EXPECT_EQ(record->trailing_value, 7);
  EXPECT_EQ(record->images[0].data[0], 0x40);
  EXPECT_EQ(record->images[1].data[31], 0x41);
}

TEST_F(CallbackAllocation, FailedListCopiesKeepThePreviousSamples) {
  ASSERT_EQ(quietly([this] { return qz_gps_stream_init(id_); }), 1);
  ASSERT_EQ(quietly([this] { return qz_object_detector_init(id_); }), 1);
  const std::vector<unsigned char> gps_before{1, 2, 3};
  std::vector<qz::Object> objects_before(1);
  objects_before[0].classId = 5;
  objects_before[0].label = "a label long enough to live on the heap, not inline";
  ASSERT_EQ(qzsim::deliver(kSerial, Kind::GPS_STREAM, gps_before), 1);
  ASSERT_EQ(qzsim::deliver(kSerial, Kind::OBJECT_DETECTOR, objects_before), 1);

  std::vector<qz::Object> objects_after(3, objects_before[0]);
  EXPECT_EQ(deliver_without_memory(Kind::GPS_STREAM, std::vector<unsigned char>(64, 9)), 1);
  EXPECT_EQ(deliver_without_memory(Kind::OBJECT_DETECTOR, objects_after), 1);

  {
    std::lock_guard<std::mutex> lock(device_->gps_stream_.mutex_);
    EXPECT_TRUE(device_->gps_stream_.has_data_);
    EXPECT_EQ(device_->gps_stream_.data_, gps_before);
  }
  std::lock_guard<std::mutex> lock(device_->object_detector_.mutex_);
  EXPECT_TRUE(device_->object_detector_.has_data_);
  ASSERT_EQ(device_->object_detector_.data_.size(), 1u);
  EXPECT_EQ(device_->object_detector_.data_[0].label, objects_before[0].label);
}

// Once the slot reuses the room of earlier samples, a copy that fails half
// way (the first object is copied, the second needs more keypoints than any
// before) still leaves the cached sample as it was, and the next sample is
// stored whole.
TEST_F(CallbackAllocation, FailedCopyIntoReusedRoomKeepsThePreviousSample) {
  ASSERT_EQ(quietly([this] { return qz_object_detector_init(id_); }), 1);
  auto list_of = [](int32_t class_id, std::size_t last_keypoints) {
    std::vector<qz::Object> list(2);
    for (auto& o : list) {
      o.classId = class_id;
      o.label = "a label long enough to live on the heap, not inline";
      o.keypoints.assign(1, qz::Keypoint{1, 2, 3});
    }
    list.back().keypoints.resize(last_keypoints);
    return list;
  };
  for (int32_t c = 1; c <= 3; ++c) ASSERT_EQ(qzsim::deliver(kSerial, Kind::OBJECT_DETECTOR, list_of(c, 2)), 1);
  EXPECT_EQ(deliver_without_memory(Kind::OBJECT_DETECTOR, list_of(4, 40)), 1);
  auto cached = [this] {
    std::lock_guard<std::mutex> lock(device_->object_detector_.mutex_);
    return device_->object_detector_.data_;
  };
  const auto kept = cached();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].classId, 3);
  EXPECT_EQ(kept[1].classId, 3);
  EXPECT_EQ(kept[1].keypoints.size(), 2u);
  ASSERT_EQ(qzsim::deliver(kSerial, Kind::OBJECT_DETECTOR, list_of(5, 40)), 1);
  const auto next = cached();
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].classId, 5);
  EXPECT_EQ(next[0].keypoints.size(), 1u);
  EXPECT_EQ(next[1].classId, 5);
  EXPECT_EQ(next[1].keypoints.size(), 40u);
}

TEST_F(CallbackAllocation, FailedFirstCopyLeavesTheSlotWithoutData) {
  ASSERT_EQ(quietly([this] { return qz_eyetracking_camera_init(id_); }), 1);
  qz::EyetrackingImage set;
  set.hostTimestamp = 3;
  set.images.push_back({2, 2, qzsim::make_buffer(4, 1)});
  EXPECT_EQ(deliver_without_memory(Kind::EYETRACKING_CAMERA, set), 1);
  auto record = std::make_unique<jb_qz::EyetrackingImageData>();
  const Outcome read = observe([&] { return qz_get_eyetracking_camera_data(id_, record.get()); });
  EXPECT_EQ(read.result, -1);
  EXPECT_EQ(read.err, std::vector<std::string>{"Eye Tracking not started or no data received yet."});
}

}  // namespace
