// Discovery: qz_get_devices (argument checks, the 100-byte slots, the cut at
// 99 characters, slots it must leave alone) and QZDeviceTool::get_devices /
// get_device.
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "qztest.h"

namespace {

using jb_qz::QZDevice;
using jb_qz::QZDeviceTool;
using qztest::Output;
using StrVec = std::vector<std::string>;

// One slot holds up to 99 characters and the terminating zero.
constexpr int kSlot = QZ_SERIAL_SLOT_SIZE;
// Not zero, so that a written terminator or zero padding shows up. It is the letter Z in ASCII,
// which also occurs in the serial numbers, so a filled slot is counted only from behind its
// terminator.
constexpr char kUntouched = 0x5A;
// Negative, so it cannot be mistaken for a real number of devices.
constexpr int kCountUntouched = -77;

// A caller's slot buffer, every byte preset so that writes can be seen.
struct Slots {
  // Allocates exactly count slots with nothing spare behind them: two slots are 200 bytes.
  explicit Slots(int count) : bytes(static_cast<std::size_t>(count) * kSlot, kUntouched) {}
  char* data() { return bytes.data(); }
  // Reads up to the first zero byte, so it may be used only on a slot that has been filled. A
  // preset slot contains no zero, and the read would run on past it.
  std::string text(int slot) const { return std::string(bytes.data() + slot * kSlot); }
  // Bytes of `slot` from `from` on that still hold the preset value.
  int untouched(int slot, int from = 0) const {
    int n = 0;
    // Each matching byte adds 1. untouched(1, 6) looks at bytes 106 to 199 and gives 94 when none
    // of them was written.
    for (int k = from; k < kSlot; ++k) n += bytes[static_cast<std::size_t>(slot * kSlot + k)] == kUntouched;
    return n;
  }
  bool all_untouched() const {
    for (char byte : bytes)
      if (byte != kUntouched) return false;
    return true;
  }
  std::vector<char> bytes;
};

// Attaches nothing by itself; each test sets up the devices it needs, and several rely on starting
// with none.
class Discovery : public qztest::SimTest {};

TEST_F(Discovery, RejectsAMaxCountBelowOneWithoutDiscovering) {
  for (int max_count : {0, -1, INT_MIN}) {
    SCOPED_TRACE(max_count);
    Slots slots(1);
    int count = kCountUntouched;
    Output output;
    // A rejected call returns -2 and writes neither the count nor the buffer, so a caller must not
    // read either after it.
    EXPECT_EQ(qz_get_devices(slots.data(), &count, max_count, 1.0), -2);
    EXPECT_EQ(count, kCountUntouched);
    EXPECT_TRUE(slots.all_untouched());
    EXPECT_EQ(output.out(), "");
    EXPECT_EQ(output.err(), "");
  }
  EXPECT_EQ(qzsim::discovery_calls(), 0);
}

TEST_F(Discovery, RejectsNullPointersWithoutDiscovering) {
  // A device is present, so a call that got past the checks would have something to write and
  // would be noticed.
  attach("QZ-A1");
  Slots slots(1);
  int count = kCountUntouched;
  Output output;
  EXPECT_EQ(qz_get_devices(slots.data(), nullptr, 1, 1.0), -2);
  EXPECT_EQ(qz_get_devices(nullptr, &count, 1, 1.0), -2);
  // Two null pointers and a bad count together still give the same -2.
  EXPECT_EQ(qz_get_devices(nullptr, nullptr, 0, 1.0), -2);
  EXPECT_EQ(count, kCountUntouched);
  EXPECT_TRUE(slots.all_untouched());
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(qzsim::discovery_calls(), 0);
}

TEST_F(Discovery, NoDeviceGivesZeroCountAndOneErrorLine) {
  Slots slots(2);
  int count = kCountUntouched;
  Output output;
  // Finding nothing is not a failure: the result is 0 and the count is set to 0. Callers have to
  // look at the count.
  EXPECT_EQ(qz_get_devices(slots.data(), &count, 2, 1.0), 0);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(slots.all_untouched());
  EXPECT_EQ(output.err_lines(), StrVec{"No devices detected."});
  EXPECT_EQ(output.out(), "");
}

TEST_F(Discovery, FillsSlotsInAscendingSerialOrderAndLeavesTheRestAlone) {
  attach("QZ-B2");
  attach("QZ-C3");
  attach("QZ-A1");
  Slots slots(5);
  int count = kCountUntouched;
  Output output;
  EXPECT_EQ(qz_get_devices(slots.data(), &count, 5, 1.0), 0);
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
  ASSERT_EQ(count, 3);
  EXPECT_EQ(slots.text(0), "QZ-A1");
  EXPECT_EQ(slots.text(1), "QZ-B2");
  EXPECT_EQ(slots.text(2), "QZ-C3");
  // "QZ-A1" takes five characters and a terminator, so 94 bytes of each filled slot must keep the
  // preset value. The rest of a slot is not padded with zeros.
  for (int slot = 0; slot < 3; ++slot) EXPECT_EQ(slots.untouched(slot, 6), kSlot - 6) << "slot " << slot;
  EXPECT_EQ(slots.untouched(3), kSlot);
  EXPECT_EQ(slots.untouched(4), kSlot);
}

TEST_F(Discovery, MoreDevicesThanSlotsGivesTheSmallestSerials) {
  attach("B2");
  attach("A1");
  attach("C3");
  // B2 is attached first, so a single slot holding A1 shows that the cut is made after sorting.
  for (int max_count : {1, 2}) {
    SCOPED_TRACE(max_count);
    Slots slots(max_count);  // exactly max_count slots: a write past them is a fault
    int count = kCountUntouched;
    EXPECT_EQ(qz_get_devices(slots.data(), &count, max_count, 1.0), 0);
    ASSERT_EQ(count, max_count);
    EXPECT_EQ(slots.text(0), "A1");
    if (max_count == 2) {
      EXPECT_EQ(slots.text(1), "B2");
    }
  }
}

TEST_F(Discovery, LongSerialsAreCutAfterTheir99thCharacter) {
  for (int length : {98, 99, 100, 120}) {
    SCOPED_TRACE(length);
    // Removes the previous round's device, so that exactly one serial number is listed.
    qzsim::reset();
    const std::string serial = std::string("S") + std::string(static_cast<std::size_t>(length - 1), 'x');
    attach(serial);
    Slots slots(2);
    int count = kCountUntouched;
    ASSERT_EQ(qz_get_devices(slots.data(), &count, 2, 1.0), 0);
    ASSERT_EQ(count, 1);
    // Lengths 98 and 99 are kept whole; 100 and 120 are both cut to 99, which leaves the last byte
    // of the slot for the terminator.
    const int kept = length < kSlot ? length : kSlot - 1;
    EXPECT_EQ(slots.text(0), serial.substr(0, static_cast<std::size_t>(kept)));
    EXPECT_EQ(slots.bytes[static_cast<std::size_t>(kept)], '\0');
    // Length 98 leaves one byte untouched behind the terminator; the longer ones fill the slot and
    // leave none.
    EXPECT_EQ(slots.untouched(0, kept + 1), kSlot - kept - 1);
    EXPECT_EQ(slots.untouched(1), kSlot);
  }
}

TEST_F(Discovery, PassesTheTimeoutThroughAndDiscoversOncePerCall) {
  attach("QZ-A1");
  Slots slots(1);
  int count = 0;
  // 0.0 is included because it must reach the SDK as it is and not be replaced by a default.
  for (double timeout : {0.25, 0.0, 12.5}) {
    ASSERT_EQ(qz_get_devices(slots.data(), &count, 1, timeout), 0);
    EXPECT_EQ(qzsim::last_discovery_timeout(), timeout);
  }
  EXPECT_EQ(qzsim::discovery_calls(), 3);
}

// Whoever discovers (the listing, the registry's open, a device looked up by
// serial number, the tool's two functions), the SDK gets one call with the
// caller's time-out (5.0 where the library chooses), an empty description,
// no flag pointer and the first enumerator of both enumerations.
TEST_F(Discovery, EveryDiscoveryPassesTheFixedArguments) {
  struct Case {
    const char* what;
    double timeout;
    std::function<void()> discover;
  };
  const Case cases[] = {
      {"qz_get_devices", 0.75,
       [] {
         Slots slots(1);
         int count = 0;
         EXPECT_EQ(qz_get_devices(slots.data(), &count, 1, 0.75), 0);
       }},
      {"qz_init", 5.0, [] { EXPECT_GT(qz_init("QZ-A1", false, false, false, false), 0); }},
      {"qz_init of a serial not attached", 5.0, [] { EXPECT_EQ(qz_init("QZ-A9", true, false, false, false), -9); }},
      {"QZDevice by serial number", 5.0,
       [] { EXPECT_TRUE(QZDevice(std::string("QZ-A1"), false, false, false, false).initialized_); }},
      {"QZDeviceTool::get_devices", 2.5, [] { EXPECT_EQ(QZDeviceTool::get_devices(2.5).size(), 1u); }},
      {"QZDeviceTool::get_device", 0.0, [] { EXPECT_TRUE(QZDeviceTool::get_device("QZ-A1", 0.0)); }},
  };
  attach("QZ-A1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A call of the SDK's own with other arguments first, so that each one
    // the library passes must be written by it.
    bool flag = false;
    qz::getDevices(99.0, "other", &flag, qz::SLAM_START_MODE_RELOCALIZE, qz::DEVICE_SUPPORT_USB_ONLY);
    const int before = qzsim::discovery_calls();
    {
      Output quiet;
      c.discover();
    }
    // Copied before get_instance and close run below, so the record is that of the case under
    // test.
    const qzsim::DiscoveryCall call = qzsim::last_discovery();
    EXPECT_EQ(qzsim::discovery_calls(), before + 1);
    EXPECT_EQ(call.timeout, c.timeout);
    EXPECT_EQ(call.description, "");
    EXPECT_FALSE(call.found_pointer);
    EXPECT_EQ(call.slam_start_mode, 0);
    EXPECT_EQ(call.device_support, 0);
    // Only the successful qz_init leaves a device in the registry. It is closed here so that the
    // next case starts with nothing open; for the other cases the lookup finds nothing.
    if (auto opened = QZDeviceTool::get_instance(std::string("QZ-A1"))) close(opened->instance_id_);
  }
}

TEST_F(Discovery, ListingOpensNothing) {
  attach("QZ-A1");
  const int ids = QZDevice::instance_id_counter_;
  Slots slots(1);
  int count = 0;
  ASSERT_EQ(qz_get_devices(slots.data(), &count, 1, 1.0), 0);
  EXPECT_EQ(count, 1);
  // Listing must not register a device, draw an id or start a stream; it only reads serial
  // numbers.
  EXPECT_TRUE(QZDeviceTool::id_qzdevice_map_.empty());
  EXPECT_EQ(QZDevice::instance_id_counter_, ids);
  EXPECT_EQ(qzsim::running_streams(), 0);
}

TEST_F(Discovery, ListsDevicesThatAreOpen) {
  attach("QZ-A1");
  attach("QZ-B2");
  const int id = open("QZ-B2");
  Slots slots(2);
  int count = 0;
  ASSERT_EQ(qz_get_devices(slots.data(), &count, 2, 1.0), 0);
  ASSERT_EQ(count, 2);
  // The open device appears in its sorted place, second after QZ-A1, and stays registered after
  // the listing.
  EXPECT_EQ(slots.text(1), "QZ-B2");
  EXPECT_TRUE(QZDeviceTool::get_instance(id));
}

// ---- QZDeviceTool ----------------------------------------------------------------------

TEST_F(Discovery, GetDevicesReturnsTheMapInSerialOrder) {
  attach("QZ-B2");
  // Attached in reverse, so the order checked below comes from the map's keys.
  attach("QZ-A1");
  const auto devices = QZDeviceTool::get_devices(2.0);
  ASSERT_EQ(devices.size(), 2u);
  auto it = devices.begin();
  EXPECT_EQ(it->first, "QZ-A1");
  ASSERT_TRUE(it->second);
  EXPECT_EQ(it->second->getSerialNumber(), "QZ-A1");
  ++it;
  EXPECT_EQ(it->first, "QZ-B2");
  ASSERT_TRUE(it->second);
  EXPECT_EQ(it->second->getSerialNumber(), "QZ-B2");
  EXPECT_EQ(qzsim::last_discovery_timeout(), 2.0);
}

TEST_F(Discovery, GetDevicesWithNothingAttachedIsEmptyAndSilent) {
  Output output;
  // Unlike qz_get_devices, which prints "No devices detected.", the tool's functions report a miss
  // through their result alone.
  EXPECT_TRUE(QZDeviceTool::get_devices(1.0).empty());
  EXPECT_FALSE(QZDeviceTool::get_device("QZ-A1", 1.0));
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
}

TEST_F(Discovery, GetDeviceMatchesTheSerialExactly) {
  attach("QZ-A1");
  attach("QZ-B2");
  auto found = QZDeviceTool::get_device("QZ-A1", 3.0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->getSerialNumber(), "QZ-A1");
  EXPECT_EQ(qzsim::last_discovery_timeout(), 3.0);
  Output output;
  // Covers different case, a space behind and in front, a prefix, a longer serial number and the
  // empty string. None may match, so the lookup neither trims nor compares prefixes.
  for (const char* near_miss : {"qz-a1", "QZ-A1 ", " QZ-A1", "QZ-A", "QZ-A12", ""}) {
    EXPECT_FALSE(QZDeviceTool::get_device(near_miss, 1.0)) << '"' << near_miss << '"';
  }
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
}

TEST_F(Discovery, DroppingTheMapLeavesADeviceBuiltFromItWorking) {
  attach("QZ-A1");
  attach("QZ-B2");
  std::unique_ptr<QZDevice> device;
  {
    // The map is destroyed at the end of this scope. The device must therefore share ownership of
    // its SDK handle, or the calls below would use a device that is gone.
    auto devices = QZDeviceTool::get_devices(1.0);
    Output quiet;
    device = std::make_unique<QZDevice>(devices.at("QZ-A1"), false, false, false, false);
  }
  Output output;
  EXPECT_TRUE(device->imu_sensor_init());
  EXPECT_TRUE(device->sleep(2));
  EXPECT_EQ(device->serial_number_, "QZ-A1");
  device.reset();
  EXPECT_EQ(output.out_lines(), (StrVec{"Imu Sensor initialized.", "Imu Sensor uninitialized."}));
  EXPECT_EQ(qzsim::device_log("QZ-A1").sleep_levels, std::vector<int>{2});
}

}  // namespace
