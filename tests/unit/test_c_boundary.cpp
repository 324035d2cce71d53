// What reaches a C caller when the SDK throws: one stderr line naming the entry
// point and the family's failure value, never an exception. Also the order of
// the argument checks: a NULL pointer is refused before the id is looked up.
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qztest.h"

namespace {

using jb_qz::PoseData;
using jb_qz::QZDevice;
using jb_qz::QZDeviceTool;
using jb_qz::QZSampleInfo;
using qzsim::Kind;
using qztest::Output;
using StrVec = std::vector<std::string>;

// The single device these tests work with. Faults are mostly keyed by this serial, so a test must
// attach and open the same one for an injected fault to be met.
constexpr const char* kSerial = "QZ-BOUND-1";

using qztest::fault_line;

// Gives each test one attached device that is not yet open. Tests that need an instance id call
// open(kSerial) themselves, so a fault can also be armed before the opening.
class CBoundary : public qztest::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    attach(kSerial);
  }
};

// ---- discovery ----------------------------------------------------------------------

TEST_F(CBoundary, DiscoveryFaultInGetDevicesIsReportedAndTouchesNothing) {
  // Two slots for one attached device. Buffer and count are filled with marker values before the
  // failing call, so that a write to either of them shows up afterwards.
  char slots[2 * QZ_SERIAL_SLOT_SIZE];
  std::memset(slots, 0x5A, sizeof slots);
  int count = -77;
  qzsim::inject_fault("", "discovery");
  {
    Output output;
    EXPECT_EQ(qz_get_devices(slots, &count, 2, 1.0), -1);
    EXPECT_EQ(output.err_lines(), StrVec{fault_line("qz_get_devices", "discovery")});
    EXPECT_EQ(output.out(), "");
  }
  EXPECT_EQ(count, -77);
  // Counts the bytes still holding the 0x5A marker. Only when the total equals the size of the
  // buffer did the failed call leave both slots alone, the unused second one included.
  int intact = 0;
  for (char byte : slots) intact += byte == 0x5A;
  EXPECT_EQ(intact, static_cast<int>(sizeof slots));
  // One fault only: the next call discovers normally.
  EXPECT_EQ(qz_get_devices(slots, &count, 2, 1.0), 0);
  EXPECT_EQ(count, 1);
}

// Instance ids are handed out by a static counter, so the test compares with its value beforehand
// instead of a fixed number. If it stands at 4, the failed qz_init must leave it at 4 and the next
// open must return 5.
TEST_F(CBoundary, DiscoveryFaultInInitOpensNothingAndDrawsNoId) {
  const int before = QZDevice::instance_id_counter_;
  qzsim::inject_fault("", "discovery");
  {
    Output output;
    EXPECT_EQ(qz_init(kSerial, true, false, false, false), -1);
    EXPECT_EQ(output.err_lines(), StrVec{fault_line("qz_init", "discovery")});
    EXPECT_EQ(output.out(), "");
  }
  EXPECT_EQ(QZDevice::instance_id_counter_, before);
  EXPECT_TRUE(QZDeviceTool::id_qzdevice_map_.empty());
  EXPECT_EQ(open(kSerial), before + 1);
}

TEST_F(CBoundary, DeviceFaultWhileOpeningLeavesNothingRegisteredOrRunning) {
  for (const char* op : {"serial", "info"}) {
    SCOPED_TRACE(op);
    // Each pass starts from a fresh world with the device attached again, so the second fault does
    // not depend on what the first pass left behind.
    qzsim::reset();
    attach(kSerial);
    qzsim::inject_fault(kSerial, op);
    {
      Output output;
      // Asks with every flag on, so the checks below cover the fullest opening qz_init offers.
      EXPECT_EQ(qz_init(kSerial, true, true, true, true), -1);
      EXPECT_EQ(output.err_lines(), StrVec{fault_line("qz_init", op)});
    }
    // An open device is found through two maps, and both must be empty. An entry left in either
    // one would outlive the failed opening.
    EXPECT_TRUE(QZDeviceTool::id_qzdevice_map_.empty());
    EXPECT_TRUE(QZDeviceTool::ser_qzdevice_map_.empty());
    EXPECT_EQ(qzsim::running_streams(), 0);
    const int id = open(kSerial);  // the fault was one-off: opening works again
    EXPECT_GT(id, 0);
    close(id);
  }
}

// ---- stream start and stop ---------------------------------------------------------

struct StartFault {
  // Name of the C function under test, used for the expected stderr line and as the first half of
  // the test's name.
  const char* entry;
  Kind kind;
  // Takes the instance id and returns 1 when the stream started, 0 when it did not. Being a
  // std::function, it also fits entry points that need further arguments.
  std::function<int(int)> start;
  // The step of the start that is made to throw. Together with the entry it must be unique, since
  // the pair names the test.
  const char* op;
};

class StreamStartFault : public CBoundary, public ::testing::WithParamInterface<StartFault> {};

// Starts the same stream twice on one open device: the first attempt meets the fault, the second
// must succeed as if the first had never happened.
TEST_P(StreamStartFault, IsReportedAsFailureAndTheNextStartWorks) {
  const StartFault& f = GetParam();
  const int id = open(kSerial);
  qzsim::inject_fault(kSerial, f.kind, f.op);
  {
    // Each capture has its own block, so the output of the failed start cannot be mistaken for
    // that of the second one.
    Output output;
    EXPECT_EQ(f.start(id), 0);
    EXPECT_EQ(output.err_lines(), StrVec{fault_line(f.entry, f.op)});
    EXPECT_EQ(output.out(), "");  // never announced as started
  }
  {
    const qzsim::StreamLog sdk = qzsim::stream_log(kSerial, f.kind);
    EXPECT_TRUE(sdk.registered_ids.empty());
    EXPECT_FALSE(sdk.running);  // nothing would ever stop a stream left running here
  }
  {
    Output output;
    EXPECT_EQ(f.start(id), 1);
    EXPECT_EQ(output.err(), "");
  }
  // Exactly one callback: the failed attempt left none and the second start added its own. Two
  // would mean that the first had leaked.
  EXPECT_EQ(qzsim::stream_log(kSerial, f.kind).registered_ids.size(), 1u);
  close(id);
  EXPECT_EQ(qzsim::registered_callbacks(), 0);
}

// Crosses three failing steps with three streams, nine cases in all. A further stream needs one
// more push_back inside the loop, and gets all three steps from it.
std::vector<StartFault> start_faults() {
  std::vector<StartFault> faults;
  for (const char* op : {"accessor", "start", "register"}) {
    faults.push_back({"qz_imu_sensor_init", Kind::IMU_SENSOR, [](int id) { return qz_imu_sensor_init(id); }, op});
    faults.push_back({"qz_slam_init", Kind::SLAM, [](int id) { return qz_slam_init(id); }, op});
    faults.push_back(
        {"qz_sgbm_camera_init", Kind::SGBM_CAMERA, [](int id) { return qz_sgbm_camera_init(id, "cfg"); }, op});
  }
  return faults;
}

INSTANTIATE_TEST_SUITE_P(Faults, StreamStartFault, ::testing::ValuesIn(start_faults()),
                         [](const ::testing::TestParamInfo<StartFault>& info) {
                           // Gives names such as qz_slam_init_register. GoogleTest accepts only
                           // letters, digits and underscores here and wants no name twice.
                           return std::string(info.param.entry) + "_" + info.param.op;
                         });

// When unregistering throws, the callback is still in place, so the device must go on counting the
// stream as started and keep the callback's id. The second stop relies on both to finish the work.
TEST_F(CBoundary, UnregisterFaultOnStopKeepsTheStreamRegisteredForARetry) {
  const int id = open(kSerial);
  {
    Output quiet;
    ASSERT_EQ(qz_imu_sensor_init(id), 1);
  }
  // Noted before the fault is armed, to compare with the id the device still holds after the
  // failed stop. at(0) throws if the start registered nothing.
  const int callback = qzsim::stream_log(kSerial, Kind::IMU_SENSOR).registered_ids.at(0);
  qzsim::inject_fault(kSerial, Kind::IMU_SENSOR, "unregister");
  {
    Output output;
    EXPECT_EQ(qz_imu_sensor_uninit(id), 0);
    EXPECT_EQ(output.err_lines(), StrVec{fault_line("qz_imu_sensor_uninit", "unregister")});
    EXPECT_EQ(output.out(), "");
  }
  auto device = QZDeviceTool::get_instance(id);
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->imu_sensor_.started_);
  EXPECT_EQ(device->imu_sensor_.callback_id_, callback);
  {
    Output output;
    EXPECT_EQ(qz_imu_sensor_uninit(id), 1);
    EXPECT_EQ(output.out_lines(), StrVec{"Imu Sensor uninitialized."});
    EXPECT_EQ(output.err(), "");
  }
  const qzsim::StreamLog sdk = qzsim::stream_log(kSerial, Kind::IMU_SENSOR);
  EXPECT_TRUE(sdk.registered_ids.empty());
  EXPECT_FALSE(sdk.running);
}

// Here the callback is already gone when the stop throws, which leaves the stream half stopped.
// The next uninit must carry on from there and return 1, without failing over the missing
// callback.
TEST_F(CBoundary, StopFaultAfterUnregisterIsFinishedByTheNextStop) {
  const int id = open(kSerial);
  {
    Output quiet;
    ASSERT_EQ(qz_imu_sensor_init(id), 1);
  }
  qzsim::inject_fault(kSerial, Kind::IMU_SENSOR, "stop");
  {
    Output output;
    EXPECT_EQ(qz_imu_sensor_uninit(id), 0);
    EXPECT_EQ(output.err_lines(), StrVec{fault_line("qz_imu_sensor_uninit", "stop")});
    EXPECT_EQ(output.out(), "");
  }
  EXPECT_TRUE(qzsim::stream_log(kSerial, Kind::IMU_SENSOR).registered_ids.empty());
  {
    Output output;
    EXPECT_EQ(qz_imu_sensor_uninit(id), 1);
    EXPECT_EQ(output.err(), "");
  }
  EXPECT_FALSE(qzsim::stream_log(kSerial, Kind::IMU_SENSOR).running);
}

// Begins with the same half-stopped stream, but no second uninit is made: closing the device has
// to stop what is still running.
TEST_F(CBoundary, StopFaultAfterUnregisterIsFinishedByTheClose) {
  const int id = open(kSerial);
  {
    Output quiet;
    ASSERT_EQ(qz_imu_sensor_init(id), 1);
  }
  qzsim::inject_fault(kSerial, Kind::IMU_SENSOR, "stop");
  {
    Output quiet;
    ASSERT_EQ(qz_imu_sensor_uninit(id), 0);
  }
  close(id);
  EXPECT_EQ(qzsim::running_streams(), 0);
  EXPECT_EQ(qzsim::registered_callbacks(), 0);
}

TEST_F(CBoundary, UnregisterFaultDuringCloseKeepsTheDeviceOpen) {
  const int id = open(kSerial, true);
  qzsim::inject_fault(kSerial, Kind::SLAM, "unregister");
  {
    Output output;
    // Closing reports failure as -1 and success as 0, whereas the stream functions above use 0 for
    // failure and 1 for success.
    EXPECT_EQ(qz_uninit(id), -1);
    EXPECT_EQ(output.err_lines(), StrVec{fault_line("qz_uninit", "unregister")});
    EXPECT_EQ(output.out(), "");
  }
  auto device = QZDeviceTool::get_instance(id);
  ASSERT_TRUE(device);  // still registered: the caller can close it again
  EXPECT_TRUE(device->slam_.started_);
  // Lets go of the test's own handle before the second close, whose destroy line is expected
  // below.
  device.reset();
  {
    Output output;
    EXPECT_EQ(qz_uninit(id), 0);
    // The order matters: the stream is stopped before the device is destroyed.
    EXPECT_EQ(output.out_lines(), (StrVec{"Slam uninitialized.", "qzdevice destroy with id " + std::to_string(id)}));
  }
  EXPECT_EQ(qzsim::registered_callbacks(), 0);
  EXPECT_EQ(qzsim::running_streams(), 0);
}

// ---- power -----------------------------------------------------------------------------

TEST_F(CBoundary, PowerRequestFaultsAreReportedAsFailure) {
  const int id = open(kSerial);
  // Both faults are armed at once. Each is tied to its operation, so the sleep call cannot use up
  // the one meant for wakeup.
  qzsim::inject_fault(kSerial, "sleep");
  qzsim::inject_fault(kSerial, "wakeup");
  Output output;
  EXPECT_EQ(qz_sleep(id, 2), -1);
  EXPECT_EQ(qz_wakeup(id), -1);
  EXPECT_EQ(output.err_lines(), (StrVec{fault_line("qz_sleep", "sleep"), fault_line("qz_wakeup", "wakeup")}));
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(qz_sleep(id, 2), 0);  // one-off faults
  EXPECT_EQ(qz_wakeup(id), 0);
}

TEST_F(CBoundary, LastingFaultFailsEveryCallUntilCleared) {
  const int id = open(kSerial);
  // A count of -1 keeps the fault in force for call after call, unlike the one-off faults above,
  // until clear_faults removes it.
  qzsim::inject_fault(kSerial, "sleep", -1);
  Output output;
  for (int k = 0; k < 3; ++k) EXPECT_EQ(qz_sleep(id, k), -1);
  qzsim::clear_faults();
  EXPECT_EQ(qz_sleep(id, 9), 0);
  // Three failed calls give three lines; the successful fourth adds none.
  EXPECT_EQ(output.err_lines().size(), 3u);
}

// ---- argument checks come before the lookup --------------------------------------------

// Every reader of the readers table and the other functions with pointers:
// a NULL pointer is -2 before the id is looked up (nothing printed); a valid
// record with an id no device has is -9 with the one "Invalid instance_id: "
// line. One table for every getter and pop, so a new reader is covered by its
// line in the table.
struct PointerCall {
  std::string name;
  std::function<int(int id)> with_null;    // -2 whatever the id
  std::function<int(int id)> with_record;  // -9 for an unknown id
};

std::vector<PointerCall> pointer_calls() {
  std::vector<PointerCall> calls;
// Turns one table row into two entries, one for qz_get_ and one for qz_pop_ followed by the
// getter's name. The pop call with a null record still passes a valid info, so the -2 can only
// come from the record pointer.
#define QZT_READER(getter, stem, Record, kind)                                                           \
  calls.push_back({"qz_get_" #getter, [](int id) { return qz_get_##getter(id, nullptr); },               \
                   [](int id) {                                                                          \
                     jb_qz::Record record{};                                                                    \
                     return qz_get_##getter(id, &record);                                                \
                   }});                                                                                  \
  calls.push_back({"qz_pop_" #getter,                                                                    \
                   [](int id) {                                                                          \
                     QZSampleInfo info{};                                                                \
                     return qz_pop_##getter(id, nullptr, &info, 1, 0);                                   \
                   },                                                                                    \
                   [](int id) {                                                                          \
                     jb_qz::Record record{};                                                                    \
                     QZSampleInfo info{};                                                                \
                     return qz_pop_##getter(id, &record, &info, 1, 0);                                   \
                   }});
  QZ_READER_TABLE(QZT_READER)
#undef QZT_READER
  auto pose = [](auto query) {
    // Captures the query by value, because the returned function is called long after this helper
    // has ended. The record is created anew in each call.
    return [query](int id) {
      PoseData pose{};
      return query(id, &pose);
    };
  };
  calls.push_back({"qz_get_slam_pose", [](int id) { return qz_get_slam_pose(id, nullptr, 0.0); },
                   pose([](int id, PoseData* p) { return qz_get_slam_pose(id, p, 0.0); })});
  calls.push_back({"qz_get_slam_pose_at", [](int id) { return qz_get_slam_pose_at(id, nullptr, 0.0); },
                   pose([](int id, PoseData* p) { return qz_get_slam_pose_at(id, p, 0.0); })});
  auto sizes = [](auto query) {
    return [query](int id) {
      // Arrays of QZ_MAX_IMAGES let one helper serve both functions, the one that fills a single
      // value and the one that fills a value per image.
      int a[QZ_MAX_IMAGES] = {}, b[QZ_MAX_IMAGES] = {};
      return query(id, a, b);
    };
  };
  // A function with two output pointers gets one entry for each, with only that pointer null. A
  // check that looked at just the first would fail the second entry.
  calls.push_back({"qz_get_color_image_metadata (width)",
                   [](int id) {
                     int value = 0;
                     return qz_get_color_image_metadata(id, nullptr, &value);
                   },
                   sizes(qz_get_color_image_metadata)});
  calls.push_back({"qz_get_color_image_metadata (height)",
                   [](int id) {
                     int value = 0;
                     return qz_get_color_image_metadata(id, &value, nullptr);
                   },
                   sizes(qz_get_color_image_metadata)});
  calls.push_back({"qz_get_fisheye_metadata (widths)",
                   [](int id) {
                     int values[QZ_MAX_IMAGES] = {};
                     return qz_get_fisheye_metadata(id, nullptr, values);
                   },
                   sizes(qz_get_fisheye_metadata)});
  calls.push_back({"qz_get_fisheye_metadata (heights)",
                   [](int id) {
                     int values[QZ_MAX_IMAGES] = {};
                     return qz_get_fisheye_metadata(id, values, nullptr);
                   },
                   sizes(qz_get_fisheye_metadata)});
  return calls;
}

TEST_F(CBoundary, NullPointersAreRefusedBeforeTheIdIsLookedUp) {
  // Lies far above any id drawn here: with the counter at 7 this is 1007, while the open below
  // gets 8.
  const int unknown = QZDevice::instance_id_counter_ + 1000;
  const int open_id = open(kSerial);
  for (const PointerCall& call : pointer_calls()) {
    // The unknown id proves the order of the checks, since a lookup first would give -9. The open
    // id proves that a null pointer is refused for a real device too.
    for (int id : {unknown, open_id}) {
      Output output;
      EXPECT_EQ(call.with_null(id), -2) << call.name << " id " << id;
      output.finish();
      EXPECT_EQ(output.out(), "") << call.name;
      EXPECT_EQ(output.err(), "") << call.name;
    }
  }
  close(open_id);
}

TEST_F(CBoundary, UnknownIdIsMinusNineWithOneLine) {
  const int unknown = QZDevice::instance_id_counter_ + 1000;
  for (const PointerCall& call : pointer_calls()) {
    // A fresh capture for each call, so that one line is required from every function and not just
    // from the whole run.
    Output output;
    EXPECT_EQ(call.with_record(unknown), -9) << call.name;
    EXPECT_EQ(output.err_lines(), StrVec{"Invalid instance_id: " + std::to_string(unknown)}) << call.name;
    EXPECT_EQ(output.out(), "") << call.name;
  }
}

}  // namespace
