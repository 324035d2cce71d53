// QZDevice through its class interface: construction, the id counter, the
// device-information block, init with its rollback, teardown, sleep and
// wake-up. Devices here are not registered; the registry has its own tests.
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qztest.h"

namespace {

using jb_qz::QZDevice;
using jb_qz::QZDeviceTool;
using qzsim::Kind;
using qztest::Output;
using StrVec = std::vector<std::string>;

// SetUp attaches a simulated device under this serial, and log() reads that device's counters
// only. A test that attaches a second device must pass the other serial itself.
constexpr const char* kSerial = "QZ-DEV-1";
constexpr const char* kHeader = "*************** Device Info ***************";
constexpr const char* kFooter = "*******************************************";

// Every slot with its display name and its device-level start member.
struct SlotStart {
  const char* name;
  bool (*start)(QZDevice& device);
};
// Both forms expand to lambdas without captures, which convert to the plain function pointer in
// SlotStart. The second form is for starts that take a configuration string, as sgbm_camera_init
// does.
#define QZT_START_PLAIN(stem) [](QZDevice& device) { return device.stem##_init(); }
#define QZT_START_CONFIG(stem) [](QZDevice& device) { return device.stem##_init(std::string("cfg")); }
// QZ_START_FORM picks one of the two macros above from the row's start column, and (stem) is then
// applied to the chosen one. The ENUM column is not needed here. The trailing comma lets
// consecutive rows form one initializer list.
#define QZT_SLOT(stem, ENUM, name, start) SlotStart{name, QZ_START_FORM(start, QZT_START_PLAIN, QZT_START_CONFIG)(stem)},
// The array takes its order from the rows of QZ_STREAM_TABLE, and the teardown test uses that
// order as the expected stop order. Reordering the table therefore changes what that test demands
// of uninit.
const SlotStart kSlots[] = {QZ_STREAM_TABLE(QZT_SLOT)};
#undef QZT_SLOT
#undef QZT_START_CONFIG
#undef QZT_START_PLAIN

// Gives every kind except one, in the order of all_kinds(). Passing the result to attach simulates
// a device that lacks exactly that stream.
std::vector<Kind> all_but(Kind missing) {
  std::vector<Kind> kinds;
  for (Kind kind : qzsim::all_kinds())
    if (kind != missing) kinds.push_back(kind);
  return kinds;
}

// Builds the exact lines a device prints while it binds. The entries are copied as given, so the
// caller must already have them in print order. With no entries the block is three lines: the
// serial number line, the header and the footer.
StrVec info_block(const std::string& serial, const StrVec& entries) {
  StrVec lines{"Initializing device with serial number: " + serial, kHeader};
  lines.insert(lines.end(), entries.begin(), entries.end());
  lines.push_back(kFooter);
  return lines;
}

// Owns the devices that tests build through adopt(), bound() and unbound(). One simulated SDK
// device is attached before each test; it is up to the test whether a QZDevice is bound to it.
class Device : public qztest::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    attach(kSerial);
  }
  // Devices go before the base class tears down, because destroying one can still stop streams and
  // print. The inner scope ends the output capture before SimTest::TearDown runs.
  void TearDown() override {
    {
      Output quiet;
      devices_.clear();
    }
    SimTest::TearDown();
  }

  // This goes through a real discovery, so it changes the discovery counter and the last time-out.
  // A test that compares those must read its starting value after calling it. The pointer is empty
  // when the serial number is not attached.
  static std::shared_ptr<qz::Device> sdk_device(const std::string& serial = kSerial) {
    return QZDeviceTool::get_device(serial, 1.0);
  }
  // Keeps a device until the end of the test, destroyed quietly.
  QZDevice& adopt(std::unique_ptr<QZDevice> device) {
    // The vector may reallocate as it grows, but that moves only the unique_ptrs. References
    // handed out earlier stay valid until TearDown clears the vector.
    devices_.push_back(std::move(device));
    return *devices_.back();
  }
  // A bound device built from the SDK device, output swallowed.
  QZDevice& bound(const std::string& serial = kSerial) {
    Output quiet;
    // With all four selection flags false, the device comes back bound and with an id, but with no
    // stream running.
    return adopt(std::make_unique<QZDevice>(sdk_device(serial), false, false, false, false));
  }
  // An unbound device: its lookup by serial number found nothing.
  QZDevice& unbound() {
    Output quiet;
    // The failed lookup prints an error line, swallowed here, and draws no id, so instance_id_
    // stays 0 until a later init binds the device.
    return adopt(std::make_unique<QZDevice>(std::string("QZ-NOT-ATTACHED"), false, false, false, false));
  }
  // Returns a copy, so a log kept in a variable is a snapshot that can be compared with a later
  // call.
  static qzsim::StreamLog log(Kind kind) { return qzsim::stream_log(kSerial, kind); }

  std::vector<std::unique_ptr<QZDevice>> devices_;
};

// ---- ids and construction ------------------------------------------------------------

TEST_F(Device, IdsCountUpByOneAndAFailedLookupDrawsNone) {
  attach("QZ-DEV-2");
  // The counter is static and keeps its value from test to test, so ids are checked relative to
  // this reading and not as absolute numbers.
  const int before = QZDevice::instance_id_counter_;
  Output output;
  QZDevice& first = adopt(std::make_unique<QZDevice>(std::string(kSerial), false, false, false, false));
  // The failing lookup sits between two good ones on purpose. With before at 10, first gets 11 and
  // second must get 12; if the miss drew an id, second would get 13.
  QZDevice& missing = adopt(std::make_unique<QZDevice>(std::string("QZ-DEV-9"), false, false, false, false));
  QZDevice& second = adopt(std::make_unique<QZDevice>(std::string("QZ-DEV-2"), false, false, false, false));
  EXPECT_EQ(output.err_lines(), StrVec{"Device with serial number QZ-DEV-9 not found."});
  EXPECT_EQ(first.instance_id_, before + 1);
  EXPECT_EQ(second.instance_id_, before + 2);
  EXPECT_FALSE(missing.initialized_);
  EXPECT_FALSE(missing.device_);
  EXPECT_EQ(QZDevice::instance_id_counter_, before + 2);
}

// All four stream flags are true, yet nothing starts. The constructor that takes an SDK handle
// binds and prints only, and streams need a later init. The constructor that takes a serial
// number, tested next, does start its selection.
TEST_F(Device, ConstructionFromSdkDeviceBindsAndPrintsButStartsNothing) {
  auto handle = sdk_device();
  ASSERT_TRUE(handle);
  Output output;
  QZDevice& device = adopt(std::make_unique<QZDevice>(handle, true, true, true, true));
  // Attaching without explicit information gives the simulated device a single model entry, which
  // is the one line between header and footer.
  EXPECT_EQ(output.out_lines(), info_block(kSerial, {"* model : QZ-SIM"}));
  EXPECT_EQ(output.err(), "");
  EXPECT_TRUE(device.initialized_);
  EXPECT_EQ(device.device_, handle);
  EXPECT_EQ(device.serial_number_, kSerial);
  EXPECT_EQ(qzsim::running_streams(), 0);
  EXPECT_EQ(qzsim::registered_callbacks(), 0);
  // The serial number is asked for the identity and again for the line.
  EXPECT_EQ(qzsim::device_log(kSerial).serial_calls, 2);
  EXPECT_EQ(qzsim::device_log(kSerial).info_calls, 1);
}

TEST_F(Device, ConstructionBySerialStartsTheSelectedStreams) {
  Output output;
  // The flags stand for slam, clamp stream, colour camera and fisheye cameras, in that order, so
  // false, true, false, true selects the second and the fourth.
  QZDevice& device = adopt(std::make_unique<QZDevice>(std::string(kSerial), false, true, false, true));
  // The information block has to be complete before the first stream reports, because the device
  // binds first and starts streams afterwards.
  StrVec expected = info_block(kSerial, {"* model : QZ-SIM"});
  expected.push_back("Clamp Stream initialized.");
  expected.push_back("Fisheye Cameras initialized.");
  EXPECT_EQ(output.out_lines(), expected);
  EXPECT_TRUE(device.clamp_stream_.started_);
  EXPECT_TRUE(device.fisheye_cameras_.started_);
  EXPECT_EQ(qzsim::running_streams(), 2);
}

TEST_F(Device, InformationBlockListsEntriesInKeyOrder) {
  struct Case {
    std::map<std::string, std::string> info;
    StrVec entries;
  };
  // The order is that of std::map, which compares strings by character code. Capital H (72) sorts
  // before lower-case f (102), so Hardware comes ahead of firmware and model in the last case.
  const Case cases[] = {
      {{}, {}},
      {{{"b", "2"}, {"a", "1"}}, {"* a : 1", "* b : 2"}},
      {{{"firmware", "1.4.2"}, {"model", "QZ X"}, {"Hardware", "rev C"}},
       {"* Hardware : rev C", "* firmware : 1.4.2", "* model : QZ X"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries.size()) + " entries");
    // Clears the device attached by SetUp or by the previous round, so that the same serial number
    // can be attached again with this case's information.
    qzsim::reset();
    attach(kSerial, qzsim::all_kinds(), c.info);
    Output output;
    adopt(std::make_unique<QZDevice>(sdk_device(), false, false, false, false));
    EXPECT_EQ(output.out_lines(), info_block(kSerial, c.entries));
  }
}

// Covers both ways to an empty handle: the constructor, and init_basic called directly on an
// unbound device. Each must print one error line, leave initialized_ false and keep the id counter
// where it was.
TEST_F(Device, EmptySdkHandleLeavesTheDeviceUnboundAndDrawsNoId) {
  const int before = QZDevice::instance_id_counter_;
  {
    Output output;
    QZDevice& device = adopt(std::make_unique<QZDevice>(std::shared_ptr<qz::Device>(), true, true, true, true));
    EXPECT_EQ(output.err_lines(), StrVec{"Device not initialized."});
    EXPECT_EQ(output.out(), "");
    EXPECT_FALSE(device.initialized_);
    EXPECT_FALSE(device.device_);
  }
  {
    // Built before the capture starts, so its own "not found" line does not mix with the line
    // expected from init_basic.
    QZDevice& device = unbound();
    Output output;
    device.init_basic(nullptr);
    EXPECT_EQ(output.err_lines(), StrVec{"Device not initialized."});
    EXPECT_EQ(output.out(), "");
    EXPECT_FALSE(device.initialized_);
  }
  EXPECT_EQ(QZDevice::instance_id_counter_, before);
}

// The SDK throwing while the device binds: the exception reaches the
// caller, and the steps done before it stay done. The serial number is
// asked first (before an id is drawn): a fault there leaves nothing done;
// one in the information leaves the device bound with its id (its later
// init only starts streams).
TEST_F(Device, SdkFaultWhileBindingKeepsTheStepsDoneBeforeIt) {
  struct Case {
    const char* op;
    bool bound;
    StrVec out;
  };
  // The two faults lie on either side of the binding step. The serial number is read before
  // anything is stored; the information is read after the id, handle and serial number are set and
  // the first line is printed.
  const Case cases[] = {
      {"serial", false, {}},
      {"info", true, {std::string("Initializing device with serial number: ") + kSerial}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    QZDevice& device = unbound();
    // The handle is fetched and the counter read before the fault is armed, so that the lookup
    // here cannot run into it and the throw comes from init below.
    const auto handle = sdk_device();
    const int before = QZDevice::instance_id_counter_;
    qzsim::inject_fault(kSerial, c.op);
    {
      Output output;
      EXPECT_THROW(device.init(handle, true, false, false, false), std::runtime_error);
      EXPECT_EQ(output.out_lines(), c.out);
      EXPECT_EQ(output.err(), "");
    }
    // With before at 4, the information fault leaves the counter and the device's id at 5. The
    // serial number fault leaves the counter at 4 and the id at 0.
    const int drawn = c.bound ? 1 : 0;
    EXPECT_EQ(QZDevice::instance_id_counter_, before + drawn);
    EXPECT_EQ(device.instance_id_, c.bound ? before + 1 : 0);  // 0: the unbound device never had one
    EXPECT_EQ(device.initialized_, c.bound);
    EXPECT_EQ(device.device_ == handle, c.bound);
    EXPECT_EQ(device.serial_number_, c.bound ? kSerial : "");
    // Slam was selected, but the exception leaves init before any stream is asked for, in both
    // cases.
    EXPECT_EQ(log(Kind::SLAM).accessor_calls, 0);
    if (!c.bound) continue;
    Output output;
    // The empty handle is no obstacle, because the device is already bound and init skips binding.
    // Only slam starts, the information block is not printed a second time, and the id stays the
    // same.
    EXPECT_EQ(device.init(std::shared_ptr<qz::Device>(), true, false, false, false), 0);
    EXPECT_EQ(output.out_lines(), StrVec{"Slam initialized."});
    EXPECT_EQ(device.instance_id_, before + 1);
  }
}

// ---- init ----------------------------------------------------------------------------

TEST_F(Device, InitOnUnboundDeviceBindsWithANewIdAndStartsOnlyWhatIsSelected) {
  // The failed lookup in unbound() drew no id, so the first id this device ever gets is the one
  // drawn by init below.
  QZDevice& device = unbound();
  const int before = QZDevice::instance_id_counter_;
  {
    Output output;
    // An empty selection is not an error: binding alone is enough for init to return 0.
    EXPECT_EQ(device.init(sdk_device(), false, false, false, false), 0);
    EXPECT_EQ(output.out_lines(), info_block(kSerial, {"* model : QZ-SIM"}));
  }
  EXPECT_TRUE(device.initialized_);
  EXPECT_EQ(device.instance_id_, before + 1);
  EXPECT_EQ(qzsim::running_streams(), 0);
}

// With no SDK handle, or no instance id left, nothing is bound: init says
// so once, fails, and asks no stream of anything.
TEST_F(Device, InitThatCannotBindFailsAndStartsNothing) {
  struct Case {
    const char* what;
    bool handle;          // a real SDK handle, or an empty one
    int counter;          // the id counter before the call (-1: as it is)
    bool slam, color;     // the selection
    const char* line;
  };
  const Case cases[] = {
      {"empty handle, nothing selected", false, -1, false, false, "Device not initialized."},
      {"empty handle, streams selected", false, -1, true, true, "Device not initialized."},
      {"no id left, streams selected", true, INT_MAX, true, true,
       "No instance id left: no further device can be opened."},
  };
  // The counter is shared by every test in the process, so its value is saved here and put back in
  // each round.
  const int saved = QZDevice::instance_id_counter_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QZDevice& device = unbound();
    const auto handle = c.handle ? sdk_device() : std::shared_ptr<qz::Device>();
    // INT_MAX is the last value an int can hold, so drawing one more id would overflow. The device
    // has to refuse before it increments.
    if (c.counter >= 0) QZDevice::instance_id_counter_ = c.counter;
    const int before = QZDevice::instance_id_counter_;
    int result;
    {
      Output output;
      result = device.init(handle, c.slam, false, c.color, false);
      EXPECT_EQ(output.err_lines(), StrVec{c.line});
      EXPECT_EQ(output.out(), "");
    }
    const int after = QZDevice::instance_id_counter_;
    // Restored before any check on the result. The statements since the counter was changed hold
    // no ASSERT, which would return early and leave later tests with INT_MAX as their counter.
    QZDevice::instance_id_counter_ = saved;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(after, before);  // no id drawn
    EXPECT_FALSE(device.initialized_);
    EXPECT_FALSE(device.device_);
    EXPECT_EQ(log(Kind::SLAM).accessor_calls, 0);
    EXPECT_EQ(log(Kind::COLOR_CAMERA).accessor_calls, 0);
    // In the third case the handle is real, so a zero here shows that the id is checked before the
    // SDK is asked for its information.
    EXPECT_EQ(qzsim::device_log(kSerial).info_calls, 0);
  }
  EXPECT_EQ(QZDevice::instance_id_counter_, saved);
}

TEST_F(Device, InitStartsTheSelectionInFixedOrder) {
  QZDevice& device = bound();
  Output output;
  EXPECT_EQ(device.init(std::shared_ptr<qz::Device>(), true, true, true, true), 0);  // bound: the handle is not used
  // The lines follow the order of init's parameters: slam, clamp stream, colour camera, fisheye
  // cameras.
  EXPECT_EQ(output.out_lines(), (StrVec{"Slam initialized.", "Clamp Stream initialized.", "Color Camera initialized.",
                                        "Fisheye Cameras initialized."}));
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(qzsim::running_streams(), 4);
}

TEST_F(Device, InitRollsTheWholeSelectionBackWhenOneStreamIsMissing) {
  // The device from SetUp offers every stream, so it is replaced by one with the same serial
  // number but no clamp stream. This must come before bound(), which looks the device up.
  qzsim::reset();
  attach(kSerial, all_but(Kind::CLAMP_STREAM));
  QZDevice& device = bound();
  {
    Output quiet;
    ASSERT_TRUE(device.imu_sensor_init());  // not selected: must keep running
    ASSERT_TRUE(device.slam_init());        // selected and already running: stopped as well
  }
  Output output;
  EXPECT_EQ(device.init(sdk_device(), true, true, true, false), -1);
  // The colour camera is still attempted after the clamp stream failed.
  EXPECT_EQ(output.out_lines(), (StrVec{"Clamp Stream not available.", "Color Camera initialized.",
                                        "Slam uninitialized.", "Color Camera uninitialized."}));
  EXPECT_EQ(output.err(), "");
  EXPECT_FALSE(device.slam_.started_);
  EXPECT_FALSE(device.color_camera_.started_);
  EXPECT_TRUE(device.imu_sensor_.started_);
  // A rollback undoes streams, not the binding: the device keeps its SDK handle and can be
  // initialized again.
  EXPECT_TRUE(device.initialized_);
  EXPECT_FALSE(log(Kind::SLAM).running);
  EXPECT_FALSE(log(Kind::COLOR_CAMERA).running);
  EXPECT_TRUE(log(Kind::IMU_SENSOR).running);
  // The one callback left belongs to the IMU sensor, which was not in the selection.
  EXPECT_EQ(qzsim::registered_callbacks(), 1);
}

TEST_F(Device, InitWithTheSelectionAlreadyRunningAsksTheSdkNothing) {
  QZDevice& device = bound();
  {
    Output quiet;
    ASSERT_TRUE(device.slam_init());
  }
  // A copy taken once slam is running. If init asked for the stream again, the counters compared
  // below would have moved on.
  const qzsim::StreamLog before = log(Kind::SLAM);
  Output output;
  EXPECT_EQ(device.init(sdk_device(), true, false, false, false), 0);
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(log(Kind::SLAM).requests, before.requests);
  EXPECT_EQ(log(Kind::SLAM).accessor_calls, before.accessor_calls);
}

TEST_F(Device, InitBySerialOnBoundDeviceDoesNothing) {
  QZDevice& device = bound();
  // Read after bound(), which makes a discovery of its own.
  const int discoveries = qzsim::discovery_calls();
  const int before = QZDevice::instance_id_counter_;
  Output output;
  // With a serial number, a bound device returns 0 straight away: no lookup, no output, and the
  // selection is ignored. The overload that takes a handle behaves differently and starts the
  // selected streams on a bound device.
  EXPECT_EQ(device.init(std::string(kSerial), true, true, true, true), 0);
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(qzsim::discovery_calls(), discoveries);
  EXPECT_EQ(qzsim::running_streams(), 0);
  EXPECT_EQ(QZDevice::instance_id_counter_, before);
}

TEST_F(Device, InitBySerialUsesTheFixedDiscoveryTimeout) {
  QZDevice& device = unbound();
  Output quiet;
  ASSERT_EQ(device.init(std::string(kSerial), false, false, false, false), 0);
  EXPECT_EQ(qzsim::last_discovery_timeout(), 5.0);
}

TEST_F(Device, InitBySerialThatIsNotAttachedFails) {
  QZDevice& device = unbound();
  const int before = QZDevice::instance_id_counter_;
  Output output;
  // Differs from the attached serial number only in case, which shows that the lookup does not
  // fold case.
  EXPECT_EQ(device.init(std::string("qz-dev-1"), true, false, false, false), -1);
  EXPECT_EQ(output.err_lines(), StrVec{"Device with serial number qz-dev-1 not found."});
  EXPECT_EQ(output.out(), "");
  EXPECT_FALSE(device.initialized_);
  EXPECT_EQ(QZDevice::instance_id_counter_, before);
}

// ---- start and stop members --------------------------------------------------------

TEST_F(Device, StartAndStopWithoutSdkDeviceFailAndLeaveTheSlotUntouched) {
  QZDevice& device = bound();
  // After uninit the object still exists but has lost its SDK device, which is the state every
  // start and stop member must refuse.
  ASSERT_EQ(device.uninit(), 0);
  Output output;
  EXPECT_FALSE(device.slam_init());
  EXPECT_FALSE(device.sgbm_camera_init("cfg"));
  EXPECT_FALSE(device.slam_uninit());
  EXPECT_EQ(output.err_lines(),
            (StrVec{"Device not initialized.", "Device not initialized.", "Device not initialized."}));
  EXPECT_EQ(output.out(), "");
  // The check for the SDK device comes before the slot is touched, so no stream object is stored
  // and the SDK's accessors are not called.
  EXPECT_FALSE(device.slam_.stream_);
  EXPECT_EQ(log(Kind::SLAM).accessor_calls, 0);
  EXPECT_EQ(log(Kind::SGBM_CAMERA).accessor_calls, 0);
}

// ---- teardown ------------------------------------------------------------------------

TEST_F(Device, UninitStopsEveryRunningSlotInSlotOrder) {
  QZDevice& device = bound();
  {
    Output quiet;
    // Started back to front: the stop order must not follow the start order.
    for (auto it = std::rbegin(kSlots); it != std::rend(kSlots); ++it) ASSERT_TRUE(it->start(device)) << it->name;
  }
  // Every kind must have a callback registered here; otherwise a slot that never started could go
  // unnoticed in the teardown below.
  ASSERT_EQ(qzsim::registered_callbacks(), qzsim::kKindCount);
  const int id = device.instance_id_;
  StrVec expected;
  // The expected lines come from the same table as the starts, so a slot added to the table is
  // checked here without an edit.
  for (const SlotStart& slot : kSlots) expected.push_back(std::string(slot.name) + " uninitialized.");
  {
    Output output;
    EXPECT_EQ(device.uninit(), 0);
    EXPECT_EQ(output.out_lines(), expected);
    EXPECT_EQ(output.err(), "");
  }
  EXPECT_FALSE(device.initialized_);
  EXPECT_FALSE(device.device_);
  // The id and the serial number outlive uninit, while initialized_ and device_ are cleared. Code
  // that still holds the object can tell which device it was.
  EXPECT_EQ(device.instance_id_, id);
  EXPECT_EQ(device.serial_number_, kSerial);
  EXPECT_EQ(qzsim::running_streams(), 0);
  EXPECT_EQ(qzsim::registered_callbacks(), 0);
  {
    Output output;
    EXPECT_EQ(device.uninit(), 0);  // again: nothing left to do
    EXPECT_EQ(output.out(), "");
    EXPECT_EQ(output.err(), "");
  }
}

TEST_F(Device, UninitSkipsSlotsThatAreNotRunning) {
  QZDevice& device = bound();
  {
    Output quiet;
    ASSERT_TRUE(device.slam_init());
    ASSERT_TRUE(device.color_camera_init());
    ASSERT_TRUE(device.imu_sensor_init());
    // Started and stopped again, so the slot has been used but is not running. uninit must go by
    // the running state and not by whether the slot was ever started.
    ASSERT_TRUE(device.imu_sensor_uninit());
  }
  Output output;
  EXPECT_EQ(device.uninit(), 0);
  EXPECT_EQ(output.out_lines(), (StrVec{"Slam uninitialized.", "Color Camera uninitialized."}));
  EXPECT_EQ(output.err(), "");
  // The single stop is the explicit one above; a second would mean that uninit stopped an idle
  // stream.
  EXPECT_EQ(log(Kind::IMU_SENSOR).stops, 1);
}

TEST_F(Device, DestroyingADeviceStopsItsRunningStreams) {
  // Held in a local pointer instead of going through adopt(), because the destruction itself has
  // to happen inside the test while output is captured.
  std::unique_ptr<QZDevice> device;
  {
    Output quiet;
    device = std::make_unique<QZDevice>(sdk_device(), false, false, false, false);
    ASSERT_TRUE(device->imu_sensor_init());
  }
  Output output;
  device.reset();
  EXPECT_EQ(output.out_lines(), StrVec{"Imu Sensor uninitialized."});
  EXPECT_EQ(qzsim::registered_callbacks(), 0);
  EXPECT_FALSE(log(Kind::IMU_SENSOR).running);
}

TEST_F(Device, UninitStopsAStartedSlotEvenWhenTheSdkDeviceIsGone) {
  QZDevice& device = bound();
  {
    Output quiet;
    ASSERT_TRUE(device.imu_sensor_init());
  }
  // Only the handle is dropped; the slot still holds its running stream and its callback. uninit
  // must stop the slot through what the slot holds, since a missing SDK device must not leave a
  // callback registered.
  device.device_.reset();  // as after a start that raced a close
  Output output;
  EXPECT_EQ(device.uninit(), 0);
  EXPECT_EQ(output.out_lines(), StrVec{"Imu Sensor uninitialized."});
  EXPECT_EQ(output.err(), "");
  EXPECT_FALSE(device.imu_sensor_.started_);
  EXPECT_EQ(qzsim::registered_callbacks(), 0);
}

TEST_F(Device, RollbackStopsAStartedSlotEvenWhenTheSdkDeviceIsGone) {
  QZDevice& device = bound();
  {
    Output quiet;
    ASSERT_TRUE(device.slam_init());
  }
  device.device_.reset();
  Output output;
  // Slam is already running and is not started again. The clamp stream cannot start without an SDK
  // device, so init fails and rolls back the selection, slam included. The device still counts as
  // bound, so the empty handle adds no error line of its own.
  EXPECT_EQ(device.init(std::shared_ptr<qz::Device>(), true, true, false, false), -1);
  EXPECT_EQ(output.err_lines(), StrVec{"Device not initialized."});  // the clamp stream's start
  EXPECT_EQ(output.out_lines(), StrVec{"Slam uninitialized."});
  EXPECT_FALSE(device.slam_.started_);
  EXPECT_EQ(qzsim::registered_callbacks(), 0);
}

TEST_F(Device, ImageBytesHandedOutByReferenceSurviveUninit) {
  QZDevice& device = bound();
  {
    Output quiet;
    ASSERT_TRUE(device.color_camera_init());
  }
  {
    // The image lives in this inner scope only, so after it the test itself no longer holds the
    // buffer and cannot be what keeps the bytes alive.
    qz::ColorImage image;
    image.width = 8;
    image.height = 8;
    image.dataSize = 64;
    image.data = qzsim::make_buffer(64, 0xAB);
    ASSERT_EQ(qzsim::deliver(kSerial, Kind::COLOR_CAMERA, image), 1);
  }
  jb_qz::ColorImageDataRef ref{};
  // For a single image the return value is the size in bytes; the image sets tested below return
  // the number of images instead.
  ASSERT_EQ(device.get_color_camera_data_ref(&ref), 64);
  {
    Output quiet;
    ASSERT_EQ(device.uninit(), 0);
  }
  ASSERT_NE(ref.data, nullptr);
  int intact = 0;
  // Each comparison adds 1 when the byte still has the delivered value, so 64 means that not one
  // byte changed.
  for (int k = 0; k < 64; ++k) intact += ref.data[k] == 0xAB;
  EXPECT_EQ(intact, 64);
  // ref.data still points into the delivered buffer, so at least that one must not have been freed
  // by uninit.
  EXPECT_GE(qzsim::live_buffers(), 1);
}

// The same for every other kind of reference: depth, both image sets, the
// SGBM depth and the microphone.
constexpr std::size_t kBytes = 64;  // of each image the reference tests deliver

TEST_F(Device, EveryKindOfReferenceSurvivesUninit) {
  using Bytes = std::vector<std::pair<const uint8_t*, std::size_t>>;
  // One row per stream, as three plain function pointers: start the slot, push a sample through
  // the simulator, then collect pointer and size of every image or block referred to. The test
  // body is the same for all rows.
  struct Case {
    const char* what;
    bool (*start)(QZDevice&);
    int (*deliver)();  // one sample whose bytes are all 0xC3
    Bytes (*refer)(QZDevice&);
  };
  // Static, so that the lambdas in the table can use it without a capture; with a capture they
  // would not convert to function pointers. The auto parameter serves both set types. It adds two
  // 8 by 8 images, each with its own 64-byte buffer.
  static auto image_set = [](auto& set) {
    for (int k = 0; k < 2; ++k) set.images.push_back({8, 8, qzsim::make_buffer(kBytes, 0xC3)});
  };
  const Case cases[] = {
      {"tof camera", [](QZDevice& d) { return d.tof_camera_init(); },
       [] {
         qz::DepthImage image;
         image.width = image.height = 8;
         image.dataSize = kBytes;
         image.data = qzsim::make_buffer(kBytes, 0xC3);
         return qzsim::deliver(kSerial, Kind::TOF_CAMERA, image);
       },
       [](QZDevice& d) {
         jb_qz::DepthImageDataRef ref{};
         EXPECT_EQ(d.get_tof_camera_data_ref(&ref), static_cast<int>(kBytes));
         return Bytes{{ref.data, ref.size}};
       }},
      {"fisheye cameras", [](QZDevice& d) { return d.fisheye_cameras_init(); },
       [] {
         qz::FisheyeImages set;
         image_set(set);
         return qzsim::deliver(kSerial, Kind::FISHEYE_CAMERAS, set);
       },
       [](QZDevice& d) {
         jb_qz::FisheyeImagesDataRef ref{};
         // Here 2 is the number of images in the set, not a byte count.
         EXPECT_EQ(d.get_fisheye_cameras_data_ref(&ref), 2);
         return Bytes{{ref.images[0].data, kBytes}, {ref.images[1].data, kBytes}};
       }},
      {"eye-tracking camera", [](QZDevice& d) { return d.eyetracking_camera_init(); },
       [] {
         qz::EyetrackingImage set;
         image_set(set);
         return qzsim::deliver(kSerial, Kind::EYETRACKING_CAMERA, set);
       },
       [](QZDevice& d) {
         jb_qz::EyetrackingImageDataRef ref{};
         EXPECT_EQ(d.get_eyetracking_camera_data_ref(&ref), 2);
         return Bytes{{ref.images[0].data, kBytes}, {ref.images[1].data, kBytes}};
       }},
      {"sgbm camera", [](QZDevice& d) { return d.sgbm_camera_init("cfg"); },
       [] {
         qz::SgbmImage image;
         image.width = image.height = 8;
         image.dataSize = kBytes;
         image.data = qzsim::make_buffer(kBytes, 0xC3);
         return qzsim::deliver(kSerial, Kind::SGBM_CAMERA, image);
       },
       [](QZDevice& d) {
         jb_qz::SgbmImageDataRef ref{};
         EXPECT_EQ(d.get_sgbm_camera_data_ref(&ref), static_cast<int>(kBytes));
         return Bytes{{ref.data, ref.size}};
       }},
      {"microphone", [](QZDevice& d) { return d.mic_stream_init(); },
       [] {
         qz::MicData mic;
         mic.dataSize = kBytes;
         mic.data = qzsim::make_buffer(kBytes, 0xC3);
         return qzsim::deliver(kSerial, Kind::MIC_STREAM, mic);
       },
       [](QZDevice& d) {
         jb_qz::MicDataRef ref{};
         EXPECT_GT(d.get_mic_stream_data_ref(&ref), 0);
         return Bytes{{ref.data, ref.size}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier rounds leave their devices in devices_, but those have been through uninit and have
    // no callback left. Only this round's device receives the sample, which is why deliver must
    // return exactly 1.
    QZDevice& device = bound();
    {
      Output quiet;
      ASSERT_TRUE(c.start(device));
    }
    ASSERT_EQ(c.deliver(), 1);
    // Only bare pointers and sizes come back, and the reference struct inside refer is gone by
    // now. Whatever keeps the bytes valid through uninit has to be held somewhere else.
    const Bytes refs = c.refer(device);
    {
      Output quiet;
      ASSERT_EQ(device.uninit(), 0);
    }
    for (const auto& ref : refs) {
      ASSERT_NE(ref.first, nullptr);
      // Checked before the loop below reads kBytes bytes from the pointer.
      ASSERT_EQ(ref.second, kBytes);
      std::size_t intact = 0;
      for (std::size_t k = 0; k < kBytes; ++k) intact += ref.first[k] == 0xC3;
      EXPECT_EQ(intact, kBytes);
    }
  }
}

// ---- power ---------------------------------------------------------------------------

TEST_F(Device, SleepAndWakeupPassTheSdkAnswerOn) {
  QZDevice& device = bound();
  {
    Output quiet;
    ASSERT_TRUE(device.imu_sensor_init());
  }
  Output output;
  // Refusals come first and consents second, so neither a constant answer nor one remembered from
  // the first call would pass.
  qzsim::set_sleep_answer(kSerial, false);
  qzsim::set_wakeup_answer(kSerial, false);
  EXPECT_FALSE(device.sleep(1));
  EXPECT_FALSE(device.wakeup());
  qzsim::set_sleep_answer(kSerial, true);
  qzsim::set_wakeup_answer(kSerial, true);
  // A negative level reaches the SDK unchanged: the device neither checks nor clamps it, as the
  // recorded levels 1 and -7 show.
  EXPECT_TRUE(device.sleep(-7));
  EXPECT_TRUE(device.wakeup());
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
  const qzsim::DeviceLog sdk = qzsim::device_log(kSerial);
  EXPECT_EQ(sdk.sleep_levels, (std::vector<int>{1, -7}));
  // Both calls count, including the one the SDK answered with false. A refusal is passed on to the
  // caller without a retry or an error line.
  EXPECT_EQ(sdk.wakeups, 2);
  EXPECT_TRUE(device.imu_sensor_.started_);  // power requests leave the streams alone
  EXPECT_TRUE(log(Kind::IMU_SENSOR).running);
}

TEST_F(Device, SleepAndWakeupAfterUninitFail) {
  QZDevice& device = bound();
  ASSERT_EQ(device.uninit(), 0);
  Output output;
  // Without an SDK device each call prints one line and returns false, the same value as a refusal
  // by the SDK; only the error line tells the two apart.
  EXPECT_FALSE(device.sleep(1));
  EXPECT_FALSE(device.wakeup());
  EXPECT_EQ(output.err_lines(), (StrVec{"Device not initialized.", "Device not initialized."}));
  EXPECT_EQ(output.out(), "");
  // Nothing recorded means that the calls stopped before reaching the SDK.
  EXPECT_TRUE(qzsim::device_log(kSerial).sleep_levels.empty());
  EXPECT_EQ(qzsim::device_log(kSerial).wakeups, 0);
}

}  // namespace
