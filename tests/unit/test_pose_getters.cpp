// Pose and motion getters: the cached-sample getters of SLAM, external,
// sphere tracking, IMU, orientation, event and clamp, and the two SLAM pose
// queries, through the C interface against the simulator.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "qztest.h"

namespace {

using jb_qz::ClampData;
using jb_qz::EventData;
using jb_qz::ImuData;
using jb_qz::OrientationData;
using jb_qz::PoseData;
using qzsim::Kind;

// Simulator calls find the device by this serial, while the C interface finds it by the id from
// open(). Both must mean the same device.
constexpr const char* kSerial = "T2-POSE-1";
// Filler for records before a call. A record that is still all 0xA5 afterwards was not written,
// which zeroed memory could not show for fields that are legitimately zero.
constexpr unsigned char kPattern = 0xA5;

// Bytes of a record, to prove a getter left it alone.
template <typename T>
std::vector<unsigned char> bytes_of(const T& value) {
  // The copy takes the whole object, padding included, so T must be trivially copyable.
  std::vector<unsigned char> out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

template <typename T>
T patterned() {
  // Left uninitialised on purpose, as memset fills the whole object next. T must be trivially
  // copyable, and the cast to void* keeps compilers from warning about memset on a class type.
  T value;
  std::memset(static_cast<void*>(&value), kPattern, sizeof value);
  return value;
}

// The Output object lives until call() has returned, so what the call prints stays out of the test
// log and out of an Output the test opens later.
template <typename F>
int quietly(F&& call) {
  qztest::Output quiet;
  return call();
}

// A pose whose every field differs from every other and from the defaults.
qz::Pose known_pose(double base) {
  qz::Pose p;
  // With base 5.0 the position is 5.1, 5.2, 5.3, the rotation 15 to 23, the quaternion 5.01 to
  // 5.04 and the velocities start at 25 and 35, so a field copied from the wrong place shows.
  for (int i = 0; i < 3; ++i) p.position[i] = base + 0.1 * (i + 1);
  for (int i = 0; i < 9; ++i) p.rotation[i] = base + 10.0 + i;
  p.timestamp = base + 0.5;
  // The cast comes before the multiplication, so the large product is exact integer arithmetic:
  // base 5.0 gives 5000 * 1000000 + 123 = 5000000123.
  p.hostTimestamp = static_cast<int64_t>(base * 1000) * 1000000 + 123;
  for (int i = 0; i < 4; ++i) p.quaternion[i] = base + 0.01 * (i + 1);
  // The same for every base, so two known poses cannot be told apart by confidence.
  p.confidence = 0.625;
  for (int i = 0; i < 3; ++i) p.linearVelocity[i] = base + 20.0 + i;
  for (int i = 0; i < 3; ++i) p.angularVelocity[i] = base + 30.0 + i;
  return p;
}

// The record a pose must become, written independently of the library.
PoseData expected_pose_record(const qz::Pose& p) {
  // Starting from the filler means that a byte of the record not assigned below stays 0xA5 and
  // shows up in the byte comparison. The pose's rotation and velocities have no place in the
  // record.
  PoseData d = patterned<PoseData>();
  // The sizes come from the destination arrays, so the pose's arrays must be at least as large and
  // hold the same element type.
  std::memcpy(d.position, p.position, sizeof d.position);
  std::memcpy(d.quaternion, p.quaternion, sizeof d.quaternion);
  d.timestamp = p.timestamp;
  d.timestamp_ticks = p.hostTimestamp;
  d.scalar = p.confidence;
  return d;
}

// Compares bits, not values: 0.0 and -0.0 differ here. Both pointers must have size readable
// bytes. They are untyped so that a caller can compare part of a record, such as a stamp at an
// offset.
void expect_same_bytes(const void* actual, const void* expected, std::size_t size) {
  EXPECT_EQ(0, std::memcmp(actual, expected, size));
}

// GoogleTest builds a new fixture for each test, so a test begins with one attached, opened device
// and no stream started by an earlier test.
class PoseGetterTest : public qztest::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The device is attached before it is opened, so that its serial is already known to the
    // simulator when open() asks for it.
    attach(kSerial);
    id_ = open(kSerial);
  }
  int id_ = 0;
};

// ---- the seven cached-sample getters, as one table ----------------------------------

struct CachedGetter {
  // One row describes one stream, so that a single test body covers them all. The getters take
  // different record types, hence the void* and the captureless lambdas that cast it back and
  // convert to plain function pointers.
  const char* label;
  Kind kind;
  int (*start)(int);
  int (*stop)(int);
  // Size of the buffer the tests allocate. It must be the size of the type that get casts to, or
  // the getter writes past the end of the buffer.
  std::size_t record_size;
  int (*get)(int, void*);
  // The tests expect 1 from this when the stream has been started.
  int (*deliver)(const std::string& serial, double base);  // a known sample
  // Compared with the complete captured error output as a single line, so wording and punctuation
  // must match exactly.
  const char* no_data_line;
};
// GoogleTest finds this by argument lookup and prints the label in failure messages instead of a
// byte dump of the struct.
void PrintTo(const CachedGetter& g, std::ostream* os) { *os << g.label; }

int deliver_pose(const std::string& serial, Kind kind, double base) {
  return qzsim::deliver(serial, kind, known_pose(base));
}

qz::Imu known_imu(double base) {
  qz::Imu s{};
  for (int i = 0; i < 3; ++i) {
    // The three vectors run on from one another: base 3.0 gives 4, 5, 6, then 7, 8, 9, then 10,
    // 11, 12. Swapped sensors or axes therefore show.
    s.accelerometer[i] = base + 1 + i;
    s.gyroscope[i] = base + 4 + i;
    s.magnetometer[i] = base + 7 + i;
  }
  s.accelerometerValid = 1;
  s.gyroscopeValid = 0;
  // Neither 0 nor 1, so a copy that turned the flag into a bool would store 1 and fail. The three
  // flags also differ from each other, which exposes a changed order.
  s.magnetometerValid = 0xC3;
  s.temperature = base + 36.5;
  s.timestamp = base + 0.25;
  // Eight different bytes, so the position of each one in the packed record can be checked.
  s.hostTimestamp = 0x0102030405060708LL;
  return s;
}

qz::Orientation known_orientation(double base) {
  qz::Orientation s;
  // A turn of 90 degrees about z followed by nothing else: a rotation whose
  // quaternion is not the identity's, so a copied or invented one shows.
  const double r[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  std::memcpy(s.rotation, r, sizeof r);
  // Only this field depends on base. Two orientation samples with different bases share rotation
  // and quaternion and differ in this stamp alone.
  s.timestamp = base + 0.75;
  // A negative stamp shows that the sign survives the copy.
  s.hostTimestamp = -42;
  return s;
}

qz::Event known_event(double base) {
  qz::Event s{};
  s.timestamp = base + 0.125;
  s.hostTimestamp = 777000000111LL;
  // The top bit is set and the upper half is not zero, so a code narrowed to 32 bits would lose
  // 0x88776655 and be noticed.
  s.code = static_cast<int64_t>(0x8877665544332211ULL);
  return s;
}

qz::ClampData known_clamp(double base) { return qz::ClampData{base + 0.5, -base - 0.25}; }

const std::vector<CachedGetter>& cached_getters() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  // Labels become part of the test names and must be unique and made of letters, digits and
  // underscores.
  static const std::vector<CachedGetter> table = {
      {"slam", Kind::SLAM, qz_slam_init, qz_slam_uninit, sizeof(PoseData),
       [](int id, void* r) { return qz_get_slam_data(id, static_cast<PoseData*>(r)); },
       [](const std::string& s, double b) { return deliver_pose(s, Kind::SLAM, b); },
       "SLAM not started or no data received yet."},
      {"external", Kind::EXTERNAL_STREAM, qz_external_stream_init, qz_external_stream_uninit, sizeof(PoseData),
       [](int id, void* r) { return qz_get_external_stream_data(id, static_cast<PoseData*>(r)); },
       [](const std::string& s, double b) { return deliver_pose(s, Kind::EXTERNAL_STREAM, b); },
       "External Stream not started or no data received yet."},
      {"spheretrack", Kind::SPHERETRACK_STREAM, qz_spheretrack_stream_init, qz_spheretrack_stream_uninit,
       sizeof(PoseData),
       [](int id, void* r) { return qz_get_spheretrack_stream_data(id, static_cast<PoseData*>(r)); },
       [](const std::string& s, double b) { return deliver_pose(s, Kind::SPHERETRACK_STREAM, b); },
       "SphereTrack Stream not started or no data received yet."},
      {"imu", Kind::IMU_SENSOR, qz_imu_sensor_init, qz_imu_sensor_uninit, sizeof(ImuData),
       [](int id, void* r) { return qz_get_imu_sensor_data(id, static_cast<ImuData*>(r)); },
       [](const std::string& s, double b) { return qzsim::deliver(s, Kind::IMU_SENSOR, known_imu(b)); },
       "Imu Sensor not started or no data received yet."},
      {"orientation", Kind::ORIENTATION_STREAM, qz_orientation_stream_init, qz_orientation_stream_uninit,
       sizeof(OrientationData),
       [](int id, void* r) { return qz_get_orientation_stream_data(id, static_cast<OrientationData*>(r)); },
       [](const std::string& s, double b) {
         return qzsim::deliver(s, Kind::ORIENTATION_STREAM, known_orientation(b));
       },
       "Orientation Stream not started or no data received yet."},
      {"event", Kind::EVENT_STREAM, qz_event_stream_init, qz_event_stream_uninit, sizeof(EventData),
       [](int id, void* r) { return qz_get_event_stream_data(id, static_cast<EventData*>(r)); },
       [](const std::string& s, double b) { return qzsim::deliver(s, Kind::EVENT_STREAM, known_event(b)); },
       "Event Stream not started or no data received yet."},
      {"clamp", Kind::CLAMP_STREAM, qz_clamp_stream_init, qz_clamp_stream_uninit, sizeof(ClampData),
       [](int id, void* r) { return qz_get_clamp_stream_data(id, static_cast<ClampData*>(r)); },
       [](const std::string& s, double b) { return qzsim::deliver(s, Kind::CLAMP_STREAM, known_clamp(b)); },
       "Clamp Stream not started or no data received yet."},
  };
  return table;
}

class CachedGetterTest : public PoseGetterTest, public ::testing::WithParamInterface<CachedGetter> {
 protected:
  // Returns a new filler buffer on each call, so comparing a used buffer with record() tells
  // whether the getter wrote anything.
  std::vector<unsigned char> record() const { return std::vector<unsigned char>(GetParam().record_size, kPattern); }
  // ASSERT_EQ needs a function returning void and leaves only this helper when it fails. The
  // calling test records the failure but runs on.
  void start() { ASSERT_EQ(1, quietly([&] { return GetParam().start(id_); })); }
  void stop() { ASSERT_EQ(1, quietly([&] { return GetParam().stop(id_); })); }
};

TEST_P(CachedGetterTest, StartedWithoutSampleAnswersMinusOneAndLeavesRecord) {
  start();
  auto rec = record();
  const auto before = rec;
  // Opened after start(), so that the captured lines come from the getter alone.
  qztest::Output out;
  EXPECT_EQ(-1, GetParam().get(id_, rec.data()));
  EXPECT_EQ(std::vector<std::string>{GetParam().no_data_line}, out.err_lines());
  EXPECT_TRUE(out.out().empty());
  EXPECT_EQ(before, rec);
}

// Same code and same line as for a started stream without a sample, so a caller cannot tell the
// two states apart.
TEST_P(CachedGetterTest, NeverStartedAnswersMinusOne) {
  auto rec = record();
  const auto before = rec;
  qztest::Output out;
  EXPECT_EQ(-1, GetParam().get(id_, rec.data()));
  EXPECT_EQ(std::vector<std::string>{GetParam().no_data_line}, out.err_lines());
  EXPECT_EQ(before, rec);
}

TEST_P(CachedGetterTest, SampleIsReadSilentlyOnceDelivered) {
  start();
  EXPECT_EQ(1, GetParam().deliver(kSerial, 3.0));
  auto rec = record();
  qztest::Output out;
  EXPECT_EQ(0, GetParam().get(id_, rec.data()));
  EXPECT_TRUE(out.err().empty());
  EXPECT_TRUE(out.out().empty());
  // Shows only that some byte changed. The record tests further down check the contents.
  EXPECT_NE(record(), rec);
}

TEST_P(CachedGetterTest, StoppedStreamAnswersMinusOneThoughASampleWasRead) {
  start();
  EXPECT_EQ(1, GetParam().deliver(kSerial, 3.0));
  auto rec = record();
  // This successful read proves that a sample was cached, so the -1 after stop() cannot come from
  // a sample that never arrived.
  ASSERT_EQ(0, GetParam().get(id_, rec.data()));
  stop();
  // Refilled, because the read above has overwritten the filler and the check below needs an
  // untouched record.
  rec = record();
  const auto before = rec;
  qztest::Output out;
  EXPECT_EQ(-1, GetParam().get(id_, rec.data()));
  EXPECT_EQ(std::vector<std::string>{GetParam().no_data_line}, out.err_lines());
  EXPECT_EQ(before, rec);
}

TEST_P(CachedGetterTest, RestartedStreamWaitsForAFreshSample) {
  start();
  EXPECT_EQ(1, GetParam().deliver(kSerial, 3.0));
  stop();
  // Restarting must not bring back the sample delivered before the stop: the getter answers -1
  // until the 4.0 sample arrives.
  start();
  auto rec = record();
  {
    qztest::Output quiet;
    EXPECT_EQ(-1, GetParam().get(id_, rec.data()));
  }
  EXPECT_EQ(1, GetParam().deliver(kSerial, 4.0));
  EXPECT_EQ(0, GetParam().get(id_, rec.data()));
}

TEST_P(CachedGetterTest, LatestSampleWins) {
  start();
  EXPECT_EQ(1, GetParam().deliver(kSerial, 3.0));
  EXPECT_EQ(1, GetParam().deliver(kSerial, 8.0));
  auto latest = record();
  ASSERT_EQ(0, GetParam().get(id_, latest.data()));
  // The same sample delivered alone on a fresh start gives the same bytes.
  stop();
  start();
  EXPECT_EQ(1, GetParam().deliver(kSerial, 8.0));
  auto alone = record();
  ASSERT_EQ(0, GetParam().get(id_, alone.data()));
  EXPECT_EQ(alone, latest);
  // A third run with the older sample guards the comparison above. A getter that gave the same
  // bytes for every sample would pass there and fail here.
  stop();
  start();
  EXPECT_EQ(1, GetParam().deliver(kSerial, 3.0));
  auto older = record();
  ASSERT_EQ(0, GetParam().get(id_, older.data()));
  EXPECT_NE(older, latest);
}

// The null check precedes the other two: id 9999 would otherwise give -9, and the known id, whose
// stream is not started, would give -1.
TEST_P(CachedGetterTest, NullRecordWithUnknownIdIsMinusTwoAndSilent) {
  qztest::Output out;
  EXPECT_EQ(-2, GetParam().get(9999, nullptr));
  EXPECT_EQ(-2, GetParam().get(id_, nullptr));
  EXPECT_TRUE(out.err().empty());
  EXPECT_TRUE(out.out().empty());
}

TEST_P(CachedGetterTest, UnknownIdIsMinusNineWithOneLine) {
  auto rec = record();
  const auto before = rec;
  qztest::Output out;
  EXPECT_EQ(-9, GetParam().get(9999, rec.data()));
  EXPECT_EQ(std::vector<std::string>{"Invalid instance_id: 9999"}, out.err_lines());
  EXPECT_EQ(before, rec);
}

// The label ends the test name, as in Streams/CachedGetterTest.LatestSampleWins/slam, which lets a
// filter pick one stream.
INSTANTIATE_TEST_SUITE_P(Streams, CachedGetterTest, ::testing::ValuesIn(cached_getters()),
                         [](const ::testing::TestParamInfo<CachedGetter>& info) { return info.param.label; });

// ---- record contents ------------------------------------------------------------------

struct PoseStream {
  // Covers the three streams that deliver a pose. They share one record type, so the getter
  // pointer is typed and needs no cast.
  const char* label;
  Kind kind;
  int (*start)(int);
  int (*get)(int, PoseData*);
};
void PrintTo(const PoseStream& p, std::ostream* os) { *os << p.label; }

class PoseRecordTest : public PoseGetterTest, public ::testing::WithParamInterface<PoseStream> {};

TEST_P(PoseRecordTest, RecordTakesPositionQuaternionStampsAndConfidence) {
  ASSERT_EQ(1, quietly([&] { return GetParam().start(id_); }));
  const qz::Pose pose = known_pose(5.0);
  ASSERT_EQ(1, qzsim::deliver(kSerial, GetParam().kind, pose));
  PoseData rec = patterned<PoseData>();
  ASSERT_EQ(0, GetParam().get(id_, &rec));
  const PoseData expected = expected_pose_record(pose);
  expect_same_bytes(&rec, &expected, sizeof rec);
  // For base 5.0 the quaternion begins with 5.01 and the rotation with 15.0, so a mix-up of the
  // two is caught by name as well as by bytes.
  EXPECT_EQ(pose.quaternion[0], rec.quaternion[0]);  // not the rotation matrix
  EXPECT_EQ(pose.confidence, rec.scalar);
}

INSTANTIATE_TEST_SUITE_P(
    Poses, PoseRecordTest,
    ::testing::Values(PoseStream{"slam", Kind::SLAM, qz_slam_init, qz_get_slam_data},
                      PoseStream{"external", Kind::EXTERNAL_STREAM, qz_external_stream_init,
                                 qz_get_external_stream_data},
                      PoseStream{"spheretrack", Kind::SPHERETRACK_STREAM, qz_spheretrack_stream_init,
                                 qz_get_spheretrack_stream_data}),
    [](const ::testing::TestParamInfo<PoseStream>& info) { return info.param.label; });

TEST_F(PoseGetterTest, ImuRecordIsPackedAtTheFixedOffsets) {
  ASSERT_EQ(1, quietly([&] { return qz_imu_sensor_init(id_); }));
  qz::Imu imu = known_imu(0.0);
  imu.accelerometer[0] = 1;
  imu.accelerometer[1] = 2;
  imu.accelerometer[2] = 3;
  ASSERT_EQ(1, qzsim::deliver(kSerial, Kind::IMU_SENSOR, imu));
  ImuData rec = patterned<ImuData>();
  ASSERT_EQ(0, qz_get_imu_sensor_data(id_, &rec));

  // The layout without padding: three 24-byte vectors, 3 flag bytes and three 8-byte values, 72 +
  // 3 + 24 = 99. With natural alignment the magnetometer would move from 51 to 56 and the record
  // would grow to 104.
  unsigned char expected[99];
  auto put = [&expected](std::size_t at, const void* from, std::size_t n) { std::memcpy(expected + at, from, n); };
  put(0, imu.accelerometer, 24);
  put(24, imu.gyroscope, 24);
  const unsigned char flags[3] = {imu.accelerometerValid, imu.gyroscopeValid, imu.magnetometerValid};
  put(48, flags, 3);
  put(51, imu.magnetometer, 24);
  put(75, &imu.temperature, 8);
  put(83, &imu.timestamp, 8);
  put(91, &imu.hostTimestamp, 8);
  // Checked first and fatally, since the comparison after it reads 99 bytes from the record.
  ASSERT_EQ(sizeof expected, sizeof rec);
  expect_same_bytes(&rec, expected, sizeof expected);

  const double first[3] = {1, 2, 3};
  expect_same_bytes(&rec, first, sizeof first);
  // The last eight bytes are the integer stamp, little-endian.
  const unsigned char ticks[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  expect_same_bytes(reinterpret_cast<const unsigned char*>(&rec) + 91, ticks, sizeof ticks);
}

TEST_F(PoseGetterTest, OrientationStartsWithTheSdkQuaternionThenTheRotation) {
  ASSERT_EQ(1, quietly([&] { return qz_orientation_stream_init(id_); }));
  const qz::Orientation sample = known_orientation(2.0);
  ASSERT_EQ(1, qzsim::deliver(kSerial, Kind::ORIENTATION_STREAM, sample));
  OrientationData rec = patterned<OrientationData>();
  ASSERT_EQ(0, qz_get_orientation_stream_data(id_, &rec));
  // The sample's own quaternion() is the reference and the comparison is bitwise, so a getter
  // using another formula, element order or sign would fail even if it described the same
  // rotation.
  const std::array<double, 4> q = sample.quaternion();
  expect_same_bytes(rec.quaternion, q.data(), sizeof rec.quaternion);
  expect_same_bytes(rec.rotation, sample.rotation, sizeof rec.rotation);
  EXPECT_EQ(sample.timestamp, rec.timestamp);
  EXPECT_EQ(sample.hostTimestamp, rec.timestamp_ticks);
  // Sanity of the sample itself: a quarter turn is not the identity.
  EXPECT_NE(1.0, rec.quaternion[0]);
}

TEST_F(PoseGetterTest, EventCodeIsCopiedAsEightBytes) {
  ASSERT_EQ(1, quietly([&] { return qz_event_stream_init(id_); }));
  const qz::Event sample = known_event(1.0);
  ASSERT_EQ(1, qzsim::deliver(kSerial, Kind::EVENT_STREAM, sample));
  EventData rec = patterned<EventData>();
  ASSERT_EQ(0, qz_get_event_stream_data(id_, &rec));
  EXPECT_EQ(sample.timestamp, rec.timestamp);
  EXPECT_EQ(sample.hostTimestamp, rec.timestamp_ticks);
  // Compares raw bytes, so the check does not depend on how the record declares the type of the
  // code.
  expect_same_bytes(&rec.code, &sample.code, 8);
}

TEST_F(PoseGetterTest, ClampRecordHoldsBothValues) {
  ASSERT_EQ(1, quietly([&] { return qz_clamp_stream_init(id_); }));
  ASSERT_EQ(1, qzsim::deliver(kSerial, Kind::CLAMP_STREAM, qz::ClampData{1.5, -2.75}));
  ClampData rec = patterned<ClampData>();
  ASSERT_EQ(0, qz_get_clamp_stream_data(id_, &rec));
  EXPECT_EQ(1.5, rec.value0);
  EXPECT_EQ(-2.75, rec.value1);
}

// ---- SLAM pose queries ---------------------------------------------------------------

struct PoseQueryCase {
  const char* label;
  // The flag the simulator is expected to log for this entry point. It tells whether the call
  // reached the intended one of the two queries.
  bool at;
  int (*query)(int, PoseData*, double);
};
void PrintTo(const PoseQueryCase& q, std::ostream* os) { *os << q.label; }

class SlamPoseQueryTest : public PoseGetterTest, public ::testing::WithParamInterface<PoseQueryCase> {
 protected:
  void start_slam() { ASSERT_EQ(1, quietly([&] { return qz_slam_init(id_); })); }
  // For tests on the opened device. Tests of an unknown id call GetParam().query directly.
  int query(PoseData* rec, double argument) { return GetParam().query(id_, rec, argument); }
};

TEST_P(SlamPoseQueryTest, BeforeTheFirstStartSaysSlamNotInitialized) {
  PoseData rec = patterned<PoseData>();
  const auto before = bytes_of(rec);
  qztest::Output out;
  EXPECT_EQ(-1, query(&rec, 0.5));
  EXPECT_EQ(std::vector<std::string>{"SLAM not initialized."}, out.err_lines());
  out.finish();
  EXPECT_EQ(before, bytes_of(rec));
  // The refusal comes before the SDK is asked, so the simulator has logged no query.
  EXPECT_TRUE(qzsim::pose_queries(kSerial).empty());
}

TEST_P(SlamPoseQueryTest, AnsweredQueryWritesTheConvertedPose) {
  start_slam();
  const qz::Pose answer = known_pose(7.0);
  qzsim::set_pose_answer(kSerial, true, answer);
  PoseData rec = patterned<PoseData>();
  qztest::Output out;
  EXPECT_EQ(0, query(&rec, 0.375));
  // The captured text stays readable after finish(), as the next check relies on.
  out.finish();
  EXPECT_TRUE(out.err().empty());
  const PoseData expected = expected_pose_record(answer);
  expect_same_bytes(&rec, &expected, sizeof rec);
  const auto queries = qzsim::pose_queries(kSerial);
  ASSERT_EQ(1u, queries.size());
  EXPECT_EQ(GetParam().at, queries[0].at);
  // 0.375 is exact in binary, so plain equality is the right comparison.
  EXPECT_EQ(0.375, queries[0].argument);
}

TEST_P(SlamPoseQueryTest, ArgumentReachesTheSdkUnchanged) {
  start_slam();
  PoseData rec{};
  // Negative, and with a fraction that a float would round away at this magnitude, so narrowing or
  // clamping the argument on its way would show.
  const double argument = -1234.000000001;
  EXPECT_EQ(0, query(&rec, argument));
  // The unscripted simulator echoes the argument as the pose's stamp.
  EXPECT_EQ(argument, rec.timestamp);
  ASSERT_EQ(1u, qzsim::pose_queries(kSerial).size());
  EXPECT_EQ(argument, qzsim::pose_queries(kSerial)[0].argument);
}

// Unlike the cached getters, which leave the record alone on -1, a refused query overwrites it.
// Callers must go by the return code and not by whether the record changed.
TEST_P(SlamPoseQueryTest, RefusedQueryStillWritesThePoseAndAnswersMinusOne) {
  start_slam();
  const qz::Pose answer = known_pose(9.0);
  qzsim::set_pose_answer(kSerial, false, answer);
  PoseData rec = patterned<PoseData>();
  qztest::Output out;
  EXPECT_EQ(-1, query(&rec, 1.0));
  out.finish();
  EXPECT_TRUE(out.err().empty());
  const PoseData expected = expected_pose_record(answer);
  expect_same_bytes(&rec, &expected, sizeof rec);
}

TEST_P(SlamPoseQueryTest, RefusedQueryThatWroteNothingGivesTheDefaultPose) {
  start_slam();
  qzsim::set_pose_answer(kSerial, false, known_pose(9.0), /*write=*/false);
  PoseData rec = patterned<PoseData>();
  EXPECT_EQ(-1, query(&rec, 1.0));
  // The record holds a default-constructed pose rather than the filler, so the conversion runs
  // even when the SDK wrote nothing.
  const PoseData expected = expected_pose_record(qz::Pose());
  expect_same_bytes(&rec, &expected, sizeof rec);
}

TEST_P(SlamPoseQueryTest, KeepsWorkingAfterTheSlamStreamStopped) {
  start_slam();
  // Stopping the stream makes the cached getter answer -1, but the queries need only that SLAM was
  // started once.
  ASSERT_EQ(1, quietly([&] { return qz_slam_uninit(id_); }));
  const qz::Pose answer = known_pose(4.0);
  qzsim::set_pose_answer(kSerial, true, answer);
  PoseData rec = patterned<PoseData>();
  qztest::Output out;
  EXPECT_EQ(0, query(&rec, 2.0));
  out.finish();
  EXPECT_TRUE(out.err().empty());
  const PoseData expected = expected_pose_record(answer);
  expect_same_bytes(&rec, &expected, sizeof rec);
  EXPECT_EQ(1u, qzsim::pose_queries(kSerial).size());
}

TEST_P(SlamPoseQueryTest, DoesNotTouchTheCachedSlamSample) {
  start_slam();
  // The cached sample and the query answer use different bases, so a query that replaced the cache
  // would turn position[0] from 1.1 into 6.1.
  ASSERT_EQ(1, qzsim::deliver(kSerial, Kind::SLAM, known_pose(1.0)));
  qzsim::set_pose_answer(kSerial, true, known_pose(6.0));
  PoseData rec{};
  ASSERT_EQ(0, query(&rec, 0.0));
  PoseData cached = patterned<PoseData>();
  ASSERT_EQ(0, qz_get_slam_data(id_, &cached));
  const PoseData expected = expected_pose_record(known_pose(1.0));
  expect_same_bytes(&cached, &expected, sizeof cached);
}

// As with the cached getters, the null check comes before the id lookup; otherwise this would be
// -9 with a printed line.
TEST_P(SlamPoseQueryTest, NullRecordWithUnknownIdIsMinusTwoAndSilent) {
  qztest::Output out;
  EXPECT_EQ(-2, GetParam().query(9999, nullptr, 0.0));
  EXPECT_TRUE(out.err().empty());
}

TEST_P(SlamPoseQueryTest, UnknownIdIsMinusNine) {
  PoseData rec = patterned<PoseData>();
  const auto before = bytes_of(rec);
  qztest::Output out;
  EXPECT_EQ(-9, GetParam().query(9999, &rec, 0.0));
  EXPECT_EQ(std::vector<std::string>{"Invalid instance_id: 9999"}, out.err_lines());
  out.finish();
  EXPECT_EQ(before, bytes_of(rec));
}

// Each row's flag must match its function: false for qz_get_slam_pose, true for
// qz_get_slam_pose_at.
INSTANTIATE_TEST_SUITE_P(Queries, SlamPoseQueryTest,
                         ::testing::Values(PoseQueryCase{"pose", false, qz_get_slam_pose},
                                           PoseQueryCase{"pose_at", true, qz_get_slam_pose_at}),
                         [](const ::testing::TestParamInfo<PoseQueryCase>& info) { return info.param.label; });

}  // namespace
