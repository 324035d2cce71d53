// Stream statistics, waiting for the next sample, result texts and version.
// The tests that drive a slot's callback directly or hold its sample lock do
// so because the slot's members (QZStream, the class interface) are what they
// check: that a sample stored there shows in what the C interface reports.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <thread>

#include "qztest.h"

using namespace jb_qz;

namespace {

using qztest::Output;

constexpr const char* kSerial = "STATS-1";
constexpr int kImu = QZ_STREAM_IMU_SENSOR;

qz::Imu imu_sample(double t) {
  qz::Imu imu{};
  imu.timestamp = t;
  imu.hostTimestamp = static_cast<int64_t>(t * 1e9);
  return imu;
}

class StatsTest : public qztest::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    attach(kSerial);
    id_ = open(kSerial);
    Output quiet;
    ASSERT_EQ(qz_imu_sensor_init(id_), 1);
  }

  QZStreamStats stats() {
    QZStreamStats s{};
    EXPECT_EQ(qz_get_stream_stats(id_, kImu, &s), 0);
    return s;
  }

  void deliver(double t) { qzsim::deliver(kSerial, qzsim::Kind::IMU_SENSOR, imu_sample(t)); }

  // Blocks until `waiters` threads wait on the IMU slot, so a test can wake
  // them knowingly. Bounded: gives up after a generous deadline.
  void await_waiters(int waiters) {
    auto device = jb_qz::QZDeviceTool::get_instance(id_);
    ASSERT_TRUE(device);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(device->imu_sensor_.mutex_);
        if (device->imu_sensor_.waiters_ == waiters) return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiter never started waiting";
      std::this_thread::yield();
    }
  }

  int id_ = 0;
};

TEST_F(StatsTest, SequenceCountsEveryStoredSampleAndSurvivesRestart) {
  QZStreamStats s = stats();
  EXPECT_EQ(s.started, 1);
  EXPECT_EQ(s.has_data, 0);
  EXPECT_EQ(s.sequence, 0u);
  EXPECT_EQ(s.samples_since_start, 0u);

  for (int i = 1; i <= 3; ++i) {
    deliver(i);
    s = stats();
    EXPECT_EQ(s.sequence, static_cast<uint64_t>(i));
    EXPECT_EQ(s.samples_since_start, static_cast<uint64_t>(i));
  }

  Output quiet;
  ASSERT_EQ(qz_imu_sensor_uninit(id_), 1);
  s = stats();
  EXPECT_EQ(s.started, 0);
  EXPECT_EQ(s.has_data, 0);
  EXPECT_EQ(s.sequence, 3u);

  ASSERT_EQ(qz_imu_sensor_init(id_), 1);
  quiet.finish();
  deliver(4);
  s = stats();
  EXPECT_EQ(s.sequence, 4u) << "the sequence is never reset";
  EXPECT_EQ(s.samples_since_start, 1u) << "the per-start count is";
}

TEST_F(StatsTest, SamplesDeliveredWhileStoppedAreCountedNotStored) {
  deliver(1);
  Output quiet;
  ASSERT_EQ(qz_imu_sensor_uninit(id_), 1);
  quiet.finish();
  // The SDK may still be inside a delivery when the stop clears the flag:
  // feed the slot's callback directly, as such a late delivery would.
  auto device = jb_qz::QZDeviceTool::get_instance(id_);
  device->imu_sensor_.callback(imu_sample(2));
  device->imu_sensor_.callback(imu_sample(3));
  const QZStreamStats s = stats();
  EXPECT_EQ(s.dropped_while_stopped, 2u);
  EXPECT_EQ(s.sequence, 1u);
  EXPECT_EQ(s.has_data, 0);
}

// The SDK may call a callback as soon as it is registered (a replay plays
// from its first registered callback): what it delivers while the start is
// still finishing is stored, not counted as delivered while stopped.
TEST_F(StatsTest, SamplesDeliveredWhileAStartFinishesAreStored) {
  // The library's lines go to a handler that drops them, so gtest's own
  // output stays visible.
  ASSERT_EQ(qz_set_log_handler([](int, const char*, void*) {}, nullptr), 0);
  ASSERT_EQ(qz_imu_sensor_uninit(id_), 1);
  std::atomic<bool> done{false};
  std::thread sdk([&] {
    for (double t = 1; !done.load(); ++t) deliver(t);
  });
  for (int round = 0; round < 10000 && !::testing::Test::HasFailure(); ++round) {
    const uint64_t before = stats().dropped_while_stopped;
    ASSERT_EQ(qz_imu_sensor_init(id_), 1);
    EXPECT_EQ(stats().dropped_while_stopped, before) << "dropped during start " << round;
    ASSERT_EQ(qz_imu_sensor_uninit(id_), 1);
  }
  done = true;
  sdk.join();
  qz_set_log_handler(nullptr, nullptr);
}

TEST_F(StatsTest, StoreTimeIsTheHostSteadyClockOnceStatisticsWereAsked) {
  stats();  // from here on samples are stamped
  const int64_t before = jb_qz::QZStream<qz::ImuSensor, qz::Imu>::steady_now_ns();
  deliver(1);
  const int64_t after = jb_qz::QZStream<qz::ImuSensor, qz::Imu>::steady_now_ns();
  const QZStreamStats s = stats();
  EXPECT_GE(s.stored_at_ns, before);
  EXPECT_LE(s.stored_at_ns, after);
}

TEST_F(StatsTest, WaitReturnsAtOnceWhenANewerSampleIsCached) {
  deliver(1);
  EXPECT_EQ(qz_wait_for_sample(id_, kImu, 0, 0), 1);
  EXPECT_EQ(qz_wait_for_sample(id_, kImu, 0, -1), 1);
}

TEST_F(StatsTest, WaitTimesOutWithZero) {
  EXPECT_EQ(qz_wait_for_sample(id_, kImu, 0, 0), 0) << "poll, nothing cached";
  deliver(1);
  EXPECT_EQ(qz_wait_for_sample(id_, kImu, 1, 0), 0) << "poll, nothing newer";
  EXPECT_EQ(qz_wait_for_sample(id_, kImu, 1, 5), 0) << "a few milliseconds, nothing newer";
}

TEST_F(StatsTest, WaiterIsWokenByADeliveryFromAnotherThread) {
  deliver(1);
  std::atomic<int> result{-100};
  std::thread waiter([&] { result = qz_wait_for_sample(id_, kImu, 1, 10000); });
  await_waiters(1);
  deliver(2);
  waiter.join();
  EXPECT_EQ(result, 1);
  ImuData imu;
  ASSERT_EQ(qz_get_imu_sensor_data(id_, &imu), 0);
  const double timestamp = imu.timestamp;  // the record is packed: no reference into it
  EXPECT_EQ(timestamp, 2.0);
}

// What a wait or the statistics report, a getter called next shows: the
// sample the wait returned for, or a newer one, never an older one (a store
// publishes its record for lock-free readers after the slot's lock).
TEST_F(StatsTest, AGetterAfterAWaitOrTheStatisticsSeesThatSampleOrANewerOne) {
  constexpr int kSamples = 2000;
  std::atomic<bool> stop{false};
  std::thread sdk([&] {
    for (int k = 1; k <= kSamples && !stop.load(); ++k) deliver(k);
  });
  int older = 0, checked = 0;
  for (uint64_t seen = 0; seen < kSamples;) {
    if (qz_wait_for_sample(id_, kImu, seen, 10000) != 1) break;
    const QZStreamStats s = stats();
    ImuData record;
    ASSERT_EQ(qz_get_imu_sensor_data(id_, &record), 0);
    double t;
    std::memcpy(&t, reinterpret_cast<const char*>(&record) + offsetof(ImuData, timestamp), sizeof t);
    // Sample k carries time stamp k and is the k-th stored: its sequence.
    older += t < static_cast<double>(s.sequence);
    ++checked;
    seen = s.sequence;
  }
  stop.store(true);
  sdk.join();
  EXPECT_EQ(older, 0) << "of " << checked << " reads";
  EXPECT_GT(checked, 0);
}

TEST_F(StatsTest, WaitersAreWokenByAStopAndByClosingTheDevice) {
  struct Case {
    const char* what;
    int (*end)(int);
  };
  const Case cases[] = {{"stop", &qz_imu_sensor_uninit}, {"close", &qz_uninit}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!jb_qz::QZDeviceTool::get_instance(id_)) id_ = open(kSerial);
    {
      Output quiet;
      ASSERT_EQ(qz_imu_sensor_init(id_), 1);
    }
    std::atomic<int> first{-100}, second{-100};
    std::thread a([&] { first = qz_wait_for_sample(id_, kImu, 0, -1); });
    std::thread b([&] { second = qz_wait_for_sample(id_, kImu, 0, 10000); });
    await_waiters(2);  // on failure the waiters are still woken below
    Output quiet;
    c.end(id_);
    quiet.finish();
    a.join();
    b.join();
    EXPECT_EQ(first, -1);
    EXPECT_EQ(second, -1);
  }
}

TEST_F(StatsTest, WaitOnAStreamThatIsNotRunningFailsAtOnce) {
  EXPECT_EQ(qz_wait_for_sample(id_, QZ_STREAM_TOF_CAMERA, 0, -1), -1);
}

TEST_F(StatsTest, ArgumentErrors) {
  QZStreamStats s{};
  Output out;
  EXPECT_EQ(qz_get_stream_stats(id_, kImu, nullptr), -2);
  EXPECT_EQ(qz_get_stream_stats(id_, -1, &s), -4);
  EXPECT_EQ(qz_get_stream_stats(id_, QZ_STREAM_COUNT, &s), -4);
  EXPECT_EQ(qz_wait_for_sample(id_, QZ_STREAM_COUNT, 0, 0), -4);
  EXPECT_EQ(qz_get_stream_stats(9999, -1, &s), -4) << "the stream number is checked before the id";
  EXPECT_TRUE(out.err().empty()) << out.err();
  Output invalid;
  EXPECT_EQ(qz_get_stream_stats(9999, kImu, &s), -9);
  EXPECT_EQ(qz_wait_for_sample(9999, kImu, 0, 0), -9);
  EXPECT_EQ(invalid.err(), "Invalid instance_id: 9999\nInvalid instance_id: 9999\n");
}

TEST_F(StatsTest, StreamNumbersFollowSlotOrder) {
  EXPECT_EQ(QZ_STREAM_SLAM, 0);
  EXPECT_EQ(QZ_STREAM_SPHERETRACK_STREAM, 21);
  EXPECT_EQ(QZ_STREAM_COUNT, 22);
  // Each number reaches its own slot: a sample on the ToF camera shows in
  // the ToF statistics only.
  Output quiet;
  ASSERT_EQ(qz_tof_camera_init(id_), 1);
  quiet.finish();
  qz::DepthImage depth;
  qzsim::deliver(kSerial, qzsim::Kind::TOF_CAMERA, depth);
  for (int stream = 0; stream < QZ_STREAM_COUNT; ++stream) {
    QZStreamStats s{};
    ASSERT_EQ(qz_get_stream_stats(id_, stream, &s), 0);
    EXPECT_EQ(s.sequence, stream == QZ_STREAM_TOF_CAMERA ? 1u : 0u) << "stream " << stream;
  }
}

TEST(ResultText, EveryCodeTheLibraryReturnsHasAText) {
  for (int code : {0, -1, -2, -3, -4, -5, -6, -9, 1, 7, 4915200}) {
    const char* text = qz_result_to_string(code);
    ASSERT_NE(text, nullptr);
    EXPECT_STRNE(text, "unknown result code") << code;
    EXPECT_GT(std::strlen(text), 0u);
  }
  for (int code : {-7, -8, -10, -1000}) EXPECT_STREQ(qz_result_to_string(code), "unknown result code") << code;
  EXPECT_STRNE(qz_result_to_string(-2), qz_result_to_string(-9));
}

// The names keep the values callers compared against before they had names,
// and qz_result_to_string answers each name's text from the table.
TEST(ResultText, NamedCodesKeepTheirValuesAndTexts) {
  struct Named {
    int code;
    int value;
    const char* text;
  };
  const Named named[] = {
      {QZ_OK, 0, "success"},
      {QZ_ERR_FAILED, -1, "failed on the device: no sample yet, stream or camera not running, or the SDK refused"},
      {QZ_ERR_NULL, -2, "a required pointer is NULL or a count is out of range"},
      {QZ_ERR_TOO_LARGE, -3, "the image does not fit the caller's record"},
      {QZ_ERR_STREAM_RANGE, -4, "stream number out of range"},
      {QZ_ERR_NO_QUEUE, -5, "no sample queue enabled for this stream"},
      {QZ_ERR_NOT_READY, -6, "the device's clock model is not usable yet"},
      {QZ_ERR_INVALID_ID, -9, "no open device has this instance id"},
  };
  int listed = 0;
#define QZ_COUNT_RESULT(name, value, text) ++listed;
  QZ_RESULT_TABLE(QZ_COUNT_RESULT)
#undef QZ_COUNT_RESULT
  EXPECT_EQ(listed, static_cast<int>(std::size(named)));
  for (const Named& n : named) {
    EXPECT_EQ(n.code, n.value);
    EXPECT_STREQ(qz_result_to_string(n.code), n.text) << n.value;
  }
}

TEST(Version, LibraryMatchesHeader) {
  EXPECT_EQ(qz_get_version(), QZLIB_VERSION);
  EXPECT_EQ(QZLIB_VERSION_MAJOR_OF(qz_get_version()), QZLIB_VERSION_MAJOR);
  EXPECT_EQ(QZLIB_VERSION_MINOR_OF(qz_get_version()), QZLIB_VERSION_MINOR);
  EXPECT_EQ(QZLIB_VERSION_PATCH_OF(qz_get_version()), QZLIB_VERSION_PATCH);
}

TEST(Version, TextSpellsThePackedNumber) {
  const char* text = qz_get_version_string();
  ASSERT_NE(text, nullptr);
  const int v = qz_get_version();
  const std::string expected = std::to_string(QZLIB_VERSION_MAJOR_OF(v)) + "." +
                               std::to_string(QZLIB_VERSION_MINOR_OF(v)) + "." +
                               std::to_string(QZLIB_VERSION_PATCH_OF(v));
  EXPECT_EQ(text, expected);
  EXPECT_STREQ(text, QZLIB_VERSION_STRING);
  EXPECT_EQ(text, qz_get_version_string()) << "one constant, not a new buffer per call";
}

TEST(Version, DecodingMacrosTakeAPackedNumberApart) {
  EXPECT_EQ(QZLIB_VERSION_MAJOR_OF(0x020304), 2);
  EXPECT_EQ(QZLIB_VERSION_MINOR_OF(0x020304), 3);
  EXPECT_EQ(QZLIB_VERSION_PATCH_OF(0x020304), 4);
  EXPECT_EQ(QZLIB_VERSION_MAJOR_OF(0x0A0B0C), 10);
}

}  // namespace
