// QZStream on its own: reset, the start and stop protocols, the plain sample
// callback, and what a failing SDK request leaves behind. The slots here are
// bound straight to a simulated SDK device; no QZDevice is involved. The
// slot's members (has_data_, the locks) are the class interface under test,
// so the tests read them directly.
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qztest.h"

namespace {

using jb_qz::QZStream;
using qztest::Output;
using StrVec = std::vector<std::string>;
using qzsim::Kind;

// The fixture attaches its simulated device under this serial, and stream_log, deliver and
// inject_fault find the device by the same string.
constexpr const char* kSerial = "QZ-SLOT-1";

using ImuSlot = QZStream<qz::ImuSensor, qz::Imu>;
using SlamSlot = QZStream<qz::Slam, qz::Pose>;
using SgbmSlot = QZStream<qz::SgbmCamera, qz::SgbmImage>;
using TofSlot = QZStream<qz::TofCamera, qz::DepthImage>;

// Stops a slot that a test leaves started, so no registration outlives it.
template <typename Slot>
class StopAtEnd {
 public:
  // The guard keeps a reference, so it has to be declared after the slot: locals are destroyed in
  // reverse order, and the guard then runs while the slot still exists.
  explicit StopAtEnd(Slot& slot) : slot_(slot) {}
  ~StopAtEnd() {
    Output quiet;
    // uninit can throw and leave started_ true, as it does after a failed unregister, so the stop
    // is tried up to three times. Exceptions are swallowed because one that leaves a destructor
    // ends the program. A slot the test has already stopped gets no further request.
    for (int attempt = 0; attempt < 3 && slot_.started_; ++attempt) {
      try {
        slot_.uninit();
      } catch (...) {
      }
    }
  }

 private:
  Slot& slot_;
};

// The host time is the same instant in nanoseconds: a timestamp of 2.0 gives 2000000000. Fields
// not set here keep their value-initialised content.
qz::Imu imu_sample(double timestamp) {
  qz::Imu imu{};
  imu.timestamp = timestamp;
  imu.hostTimestamp = static_cast<int64_t>(timestamp * 1e9);
  imu.temperature = 21.5;
  return imu;
}

template <typename Slot>
bool has_data(Slot& slot) {
  // The flag is read under the slot's mutex because the race test calls this while other threads
  // deliver samples.
  std::lock_guard<std::mutex> lock(slot.mutex_);
  return slot.has_data_;
}

// Fixture with one simulated device that offers each stream kind except the ToF camera, so one
// test can ask for a stream the device lacks. Tests that need another device reset the simulation,
// attach again and replace device_.
class StreamSlot : public qztest::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    attach(kSerial, all_but(Kind::TOF_CAMERA));
    // The lookup goes by serial, so the device has to be attached first.
    device_ = jb_qz::QZDeviceTool::get_device(kSerial, 1.0);
    ASSERT_TRUE(device_);
  }
  void TearDown() override {
    // The handle is given up before the base class cleans up, so the fixture holds no device past
    // that point.
    device_.reset();
    SimTest::TearDown();
  }

  static std::vector<Kind> all_but(Kind missing) {
    std::vector<Kind> kinds;
    for (Kind kind : qzsim::all_kinds())
      if (kind != missing) kinds.push_back(kind);
    return kinds;
  }

  // A getter bound to one accessor of the SDK device that counts its calls.
  template <typename Stream>
  std::function<std::shared_ptr<Stream>()> getter(std::shared_ptr<Stream> (qz::Device::*accessor)()) {
    // The lambda reads device_ when it is called, not when it is made, and it must not outlive the
    // fixture. The count goes up before the accessor runs, so a call that throws is counted too.
    return [this, accessor] {
      ++getter_calls_;
      return ((*device_).*accessor)();
    };
  }

  std::shared_ptr<qz::Device> device_;
  int getter_calls_ = 0;
};

TEST_F(StreamSlot, ResetClearsTheStateNamesTheSlotAndKeepsTheSample) {
  ImuSlot slot;
  slot.stream_ = device_->getImuSensor();
  // The flag and the id get values that differ from the ones expected after the reset (true
  // against false, 42 against -1), so a field that reset skipped would show.
  slot.has_data_ = true;
  slot.callback_id_ = 42;
  slot.data_ = imu_sample(7.0);
  slot.reset("Imu Sensor");
  EXPECT_FALSE(slot.started_);
  EXPECT_FALSE(slot.stream_);
  EXPECT_FALSE(slot.has_data_);
  EXPECT_EQ(slot.callback_id_, -1);
  EXPECT_EQ(slot.name_, "Imu Sensor");
  // The old sample survives a reset. Whether data_ may be used is told by has_data_, not by its
  // content.
  EXPECT_EQ(slot.data_.timestamp, 7.0);
  EXPECT_TRUE(qzsim::stream_log(kSerial, Kind::IMU_SENSOR).requests.empty());
}

TEST_F(StreamSlot, StartFetchesStartsRegistersAndAnnounces) {
  ImuSlot slot;
  slot.reset("Imu Sensor");
  StopAtEnd<ImuSlot> stop(slot);
  {
    // The capture ends with this block, before the guard's destructor opens a capture of its own.
    Output output;
    EXPECT_TRUE(slot.init(getter(&qz::Device::getImuSensor)));
    EXPECT_EQ(output.out_lines(), StrVec{"Imu Sensor initialized."});
    EXPECT_EQ(output.err(), "");
  }
  const qzsim::StreamLog sdk = qzsim::stream_log(kSerial, Kind::IMU_SENSOR);
  // The log keeps the order of requests: the stream runs before the callback is registered. The
  // stop undoes this in reverse.
  EXPECT_EQ(sdk.requests, (StrVec{"start", "register"}));
  ASSERT_EQ(sdk.issued_ids.size(), 1u);
  EXPECT_EQ(slot.callback_id_, sdk.issued_ids[0]);
  EXPECT_TRUE(slot.started_);
  EXPECT_FALSE(has_data(slot));
  EXPECT_EQ(getter_calls_, 1);
}

TEST_F(StreamSlot, SlamSlotUsesTheSlamStart) {
  SlamSlot slot;
  slot.reset("Slam");
  StopAtEnd<SlamSlot> stop(slot);
  Output quiet;
  ASSERT_TRUE(slot.init(getter(&qz::Device::getSlam)));
  // The slot for SLAM issues a start request of its own; the registration step is the same as for
  // the IMU.
  EXPECT_EQ(qzsim::stream_log(kSerial, Kind::SLAM).requests, (StrVec{"startSlam", "register"}));
}

TEST_F(StreamSlot, SgbmSlotHandsItsConfigTextOverUnchanged) {
  // An empty text, one with separators and a line break, and one of 300 characters: a config that
  // was skipped, split or cut short would show in the log.
  for (const std::string& text : {std::string(), std::string("depth=on;\nrange=4"), std::string(300, 'x')}) {
    SCOPED_TRACE("config of " + std::to_string(text.size()) + " bytes");
    // Each pass gets a fresh simulation, so the log holds the requests of this pass alone. The
    // device is then looked up again, since the old handle belongs to the device attached earlier.
    qzsim::reset();
    attach(kSerial);
    device_ = jb_qz::QZDeviceTool::get_device(kSerial, 1.0);
    ASSERT_TRUE(device_);
    SgbmSlot slot;
    slot.reset("Sgbm Camera");
    StopAtEnd<SgbmSlot> stop(slot);
    Output quiet;
    ASSERT_TRUE(slot.init(getter(&qz::Device::getSgbmCamera), text));
    quiet.finish();
    const qzsim::StreamLog sdk = qzsim::stream_log(kSerial, Kind::SGBM_CAMERA);
    EXPECT_EQ(sdk.configs, StrVec{text});
    EXPECT_EQ(sdk.requests, (StrVec{"startWithConfig", "register"}));
  }
}

TEST_F(StreamSlot, MissingStreamIsNotAvailableAndAskedForAgainNextTime) {
  TofSlot slot;
  slot.reset("Tof Camera");
  // A missing stream is not remembered: the getter count goes to 1 and then 2. The message goes to
  // stdout although init returns false.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Output output;
    EXPECT_FALSE(slot.init(getter(&qz::Device::getTofCamera)));
    EXPECT_EQ(output.out_lines(), StrVec{"Tof Camera not available."});
    EXPECT_EQ(output.err(), "");
    EXPECT_EQ(getter_calls_, attempt);
  }
  EXPECT_FALSE(slot.stream_);
  EXPECT_FALSE(slot.started_);
  EXPECT_EQ(slot.callback_id_, -1);
}

TEST_F(StreamSlot, SecondStartIsSilentAndAsksTheSdkNothing) {
  ImuSlot slot;
  slot.reset("Imu Sensor");
  StopAtEnd<ImuSlot> stop(slot);
  {
    Output quiet;
    ASSERT_TRUE(slot.init(getter(&qz::Device::getImuSensor)));
  }
  const int id = slot.callback_id_;
  {
    Output output;
    // A second registration would overwrite the one id the slot keeps, and the first could no
    // longer be undone. The start therefore returns true before it reaches the getter or the SDK.
    EXPECT_TRUE(slot.init(getter(&qz::Device::getImuSensor)));
    EXPECT_EQ(output.out(), "");
    EXPECT_EQ(output.err(), "");
  }
  const qzsim::StreamLog sdk = qzsim::stream_log(kSerial, Kind::IMU_SENSOR);
  EXPECT_EQ(sdk.starts, 1);
  EXPECT_EQ(sdk.registers, 1);
  EXPECT_EQ(getter_calls_, 1);
  EXPECT_EQ(slot.callback_id_, id);
}

TEST_F(StreamSlot, StopOfNeverStartedSlotFailsOnStderr) {
  SlamSlot slot;
  slot.reset("Slam");
  Output output;
  // A slot that was never started answers false here, while a repeated stop after a start answers
  // true and stays silent, as the next test shows.
  EXPECT_FALSE(slot.uninit());
  EXPECT_EQ(output.err_lines(), StrVec{"Slam not initialized."});
  EXPECT_EQ(output.out(), "");
  EXPECT_TRUE(qzsim::stream_log(kSerial, Kind::SLAM).requests.empty());
}

TEST_F(StreamSlot, StartStopStopAnnouncesEachChangeOnce) {
  ImuSlot slot;
  slot.reset("Imu Sensor");
  Output output;
  EXPECT_TRUE(slot.init(getter(&qz::Device::getImuSensor)));
  EXPECT_TRUE(slot.uninit());
  EXPECT_TRUE(slot.uninit());
  EXPECT_EQ(output.out_lines(), (StrVec{"Imu Sensor initialized.", "Imu Sensor uninitialized."}));
  EXPECT_EQ(output.err(), "");
  const qzsim::StreamLog sdk = qzsim::stream_log(kSerial, Kind::IMU_SENSOR);
  // The callback is unregistered before the stream stops, so an unregister that fails leaves a
  // running stream with its callback still in place.
  EXPECT_EQ(sdk.requests, (StrVec{"start", "register", "unregister", "stop"}));
  EXPECT_EQ(sdk.unregistered_ids, sdk.issued_ids);
  EXPECT_FALSE(slot.started_);
  EXPECT_EQ(slot.callback_id_, -1);
  EXPECT_TRUE(slot.stream_);  // kept for the next start
}

TEST_F(StreamSlot, RestartReusesTheStreamObjectAndStoresTheNewId) {
  ImuSlot slot;
  slot.reset("Imu Sensor");
  StopAtEnd<ImuSlot> stop(slot);
  Output quiet;
  ASSERT_TRUE(slot.init(getter(&qz::Device::getImuSensor)));
  // This copy also keeps the first stream object alive, so a new object could not sit at the same
  // address and pass for it in the comparison below.
  const std::shared_ptr<qz::ImuSensor> first = slot.stream_;
  ASSERT_EQ(qzsim::deliver(kSerial, Kind::IMU_SENSOR, imu_sample(1.0)), 1);
  ASSERT_TRUE(slot.uninit());
  ASSERT_TRUE(slot.init(getter(&qz::Device::getImuSensor)));
  quiet.finish();
  EXPECT_EQ(getter_calls_, 1);
  EXPECT_EQ(slot.stream_, first);
  const qzsim::StreamLog sdk = qzsim::stream_log(kSerial, Kind::IMU_SENSOR);
  ASSERT_EQ(sdk.issued_ids.size(), 2u);
  EXPECT_EQ(slot.callback_id_, sdk.issued_ids[1]);
  // One id is left, the second: the stop removed the first registration, and the restart did not
  // add to it.
  EXPECT_EQ(sdk.registered_ids, std::vector<int>{sdk.issued_ids[1]});
  EXPECT_FALSE(has_data(slot));  // the sample from the first run does not count
  ASSERT_EQ(qzsim::deliver(kSerial, Kind::IMU_SENSOR, imu_sample(2.0)), 1);
  EXPECT_TRUE(has_data(slot));
  EXPECT_EQ(slot.data_.timestamp, 2.0);
}

TEST_F(StreamSlot, CallbackStoresTheWholeSampleOnlyWhileStarted) {
  ImuSlot slot;
  slot.reset("Imu Sensor");
  StopAtEnd<ImuSlot> stop(slot);

  // The callback is called directly because nothing is registered with the SDK yet; the slot
  // itself has to drop the sample.
  slot.callback(imu_sample(1.0));  // unbound
  EXPECT_FALSE(has_data(slot));
  // reset leaves data_ alone, so the check rules out the new value instead of expecting a
  // particular initial one.
  EXPECT_NE(slot.data_.timestamp, 1.0);

  Output quiet;
  ASSERT_TRUE(slot.init(getter(&qz::Device::getImuSensor)));
  qz::Imu sample = imu_sample(2.0);
  // One array element and one flag differ from the helper's sample, so a callback that copied just
  // the times would fail below.
  sample.accelerometer[2] = 9.81;
  sample.magnetometerValid = 1;
  ASSERT_EQ(qzsim::deliver(kSerial, Kind::IMU_SENSOR, sample), 1);
  EXPECT_TRUE(has_data(slot));
  EXPECT_EQ(slot.data_.timestamp, 2.0);
  EXPECT_EQ(slot.data_.hostTimestamp, sample.hostTimestamp);
  EXPECT_EQ(slot.data_.accelerometer[2], 9.81);
  EXPECT_EQ(slot.data_.magnetometerValid, 1);
  EXPECT_EQ(slot.data_.temperature, 21.5);

  ASSERT_TRUE(slot.uninit());
  slot.callback(imu_sample(3.0));  // stopped: a callback still in flight
  EXPECT_FALSE(has_data(slot));
  EXPECT_EQ(slot.data_.timestamp, 2.0);  // hidden, but kept
}

TEST_F(StreamSlot, StartWithoutSdkDeviceAnswerLeavesNothingStarted) {
  ImuSlot slot;
  slot.reset("Imu Sensor");
  Output output;
  // The getter answers with an empty pointer of its own, whatever streams the attached device has.
  EXPECT_FALSE(slot.init([] { return std::shared_ptr<qz::ImuSensor>(); }));
  EXPECT_EQ(output.out_lines(), StrVec{"Imu Sensor not available."});
  EXPECT_FALSE(slot.started_);
}

// ---- failing SDK requests ----------------------------------------------------------

TEST_F(StreamSlot, FailedUnregisterKeepsTheSlotStartedSoALaterStopRetries) {
  ImuSlot slot;
  slot.reset("Imu Sensor");
  StopAtEnd<ImuSlot> stop(slot);
  {
    Output quiet;
    ASSERT_TRUE(slot.init(getter(&qz::Device::getImuSensor)));
  }
  const int id = slot.callback_id_;
  // The fault hits one request: the first uninit below throws, and the second goes through.
  qzsim::inject_fault(kSerial, Kind::IMU_SENSOR, "unregister");
  {
    Output output;
    EXPECT_THROW(slot.uninit(), std::runtime_error);
    EXPECT_EQ(output.out(), "");  // not announced as stopped
  }
  EXPECT_TRUE(slot.started_);
  EXPECT_EQ(slot.callback_id_, id);
  // The exception leaves uninit before the stream is asked to stop. The stream still runs with its
  // callback registered, which is what started_ and the kept id say.
  EXPECT_EQ(qzsim::stream_log(kSerial, Kind::IMU_SENSOR).stops, 0);
  {
    Output output;
    EXPECT_TRUE(slot.uninit());
    EXPECT_EQ(output.out_lines(), StrVec{"Imu Sensor uninitialized."});
  }
  const qzsim::StreamLog sdk = qzsim::stream_log(kSerial, Kind::IMU_SENSOR);
  EXPECT_TRUE(sdk.registered_ids.empty());
  EXPECT_FALSE(sdk.running);
  ASSERT_FALSE(sdk.unregistered_ids.empty());
  EXPECT_EQ(sdk.unregistered_ids.back(), id);  // the retry names the same registration
}

TEST_F(StreamSlot, FailedStartLeavesTheSlotNotStartedAndUnlocked) {
  // These are the three points at which a start can fail, in the order init reaches them. In the
  // last one the stream has already been started, and the retry must work all the same.
  for (const char* op : {"accessor", "start", "register"}) {
    SCOPED_TRACE(op);
    qzsim::reset();
    attach(kSerial);
    device_ = jb_qz::QZDeviceTool::get_device(kSerial, 1.0);
    ASSERT_TRUE(device_);
    ImuSlot slot;
    slot.reset("Imu Sensor");
    StopAtEnd<ImuSlot> stop(slot);
    qzsim::inject_fault(kSerial, Kind::IMU_SENSOR, op);
    {
      Output output;
      EXPECT_THROW(slot.init(getter(&qz::Device::getImuSensor)), std::runtime_error);
      EXPECT_EQ(output.out(), "");
    }
    EXPECT_FALSE(slot.started_);
    EXPECT_EQ(slot.callback_id_, -1);
    EXPECT_EQ(qzsim::stream_log(kSerial, Kind::IMU_SENSOR).registered_ids.size(), 0u);
    // The lock was released on the way out: the next start goes through.
    Output output;
    EXPECT_TRUE(slot.init(getter(&qz::Device::getImuSensor)));
    EXPECT_EQ(output.out_lines(), StrVec{"Imu Sensor initialized."});
    // One registration after the retry shows that the failed attempt left none behind.
    EXPECT_EQ(qzsim::stream_log(kSerial, Kind::IMU_SENSOR).registered_ids.size(), 1u);
  }
}

TEST_F(StreamSlot, FailedStopAfterUnregisterLeavesTheSlotStopped) {
  ImuSlot slot;
  slot.reset("Imu Sensor");
  StopAtEnd<ImuSlot> stop(slot);
  {
    Output quiet;
    ASSERT_TRUE(slot.init(getter(&qz::Device::getImuSensor)));
    ASSERT_EQ(qzsim::deliver(kSerial, Kind::IMU_SENSOR, imu_sample(1.0)), 1);
  }
  // The fault comes in the second half of uninit, when the callback is already unregistered. The
  // slot then counts as stopped although the exception reaches the caller, unlike after a failed
  // unregister, where the id is still needed.
  qzsim::inject_fault(kSerial, Kind::IMU_SENSOR, "stop");
  {
    Output output;
    EXPECT_THROW(slot.uninit(), std::runtime_error);
    EXPECT_EQ(output.out(), "");
  }
  EXPECT_FALSE(slot.started_);
  EXPECT_EQ(slot.callback_id_, -1);
  EXPECT_TRUE(qzsim::stream_log(kSerial, Kind::IMU_SENSOR).registered_ids.empty());
}

// ---- samples racing a stop ---------------------------------------------------------

// Several SDK threads deliver while the slot is stopped: once uninit has
// returned, no sample is cached any more, whatever the threads still deliver.
TEST_F(StreamSlot, NoSampleCountsAfterTheStopReturns) {
  ImuSlot slot;
  slot.reset("Imu Sensor");
  StopAtEnd<ImuSlot> stop(slot);
  Output quiet;
  ASSERT_TRUE(slot.init(getter(&qz::Device::getImuSensor)));

  constexpr int kThreads = 4;
  constexpr int kSamples = 3000;
  // The stop waits until each sender has counted itself in, so that it runs against live threads
  // and not before them.
  std::atomic<int> ready{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // The thread takes t by value because the loop goes on changing it. Timestamps do not repeat
    // across threads: thread 0 sends 0 to 2999, thread 1 starts at 3000.
    senders.emplace_back([&ready, t] {
      ++ready;
      for (int k = 0; k < kSamples; ++k) qzsim::deliver(kSerial, Kind::IMU_SENSOR, imu_sample(t * kSamples + k));
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();

  ASSERT_TRUE(slot.uninit());
  bool cached_after_stop = false;
  // The flag is polled while senders may still be delivering, and one true reading is kept. The
  // check after the joins covers samples that arrive later than the polling.
  for (int k = 0; k < 1000; ++k) cached_after_stop = cached_after_stop || has_data(slot);
  for (std::thread& sender : senders) sender.join();
  EXPECT_FALSE(cached_after_stop);
  EXPECT_FALSE(has_data(slot));
}

}  // namespace
