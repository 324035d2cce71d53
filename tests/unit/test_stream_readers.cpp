// Readers of the gaze, gesture, GPS distance, terrestrial magnetism, GPS,
// device status, iris and both object detector streams, through the C
// interface against the simulator: records filled field for field from a
// delivered SDK sample, caller buffers at, below and above their capacity,
// and the common failure rules. (The SGBM camera and the microphone follow
// the colour camera's rules and are covered with it in test_images.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "qztest.h"

namespace {

using namespace jb_qz;  // the records
using qzsim::Kind;
using qztest::quietly;

// The simulator is addressed by this serial, both when the fixture attaches the device and when a
// test delivers a sample. The C interface under test takes the instance id that open returns for
// it.
constexpr const char* kSerial = "T2-READERS-1";
// Fill byte for records and buffers before a call. It is not zero, so a byte the getter wrongly
// cleared shows up just like one it wrongly overwrote.
constexpr unsigned char kPattern = 0xC7;

// Fills the whole object representation, padding included, so T has to be trivially copyable.
// Pointers inside such a record hold nonsense until the test sets them, which must happen before
// the record goes to a getter.
template <typename T>
T patterned() {
  T value;
  std::memset(static_cast<void*>(&value), kPattern, sizeof value);
  return value;
}

// Copies the raw representation so that EXPECT_EQ can compare records bytewise, padding included.
// Pointer members compare as addresses; what they point to needs its own check.
template <typename T>
std::vector<unsigned char> bytes_of(const T& value) {
  std::vector<unsigned char> out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// Tests compare these numbers with a record read just before, so no sample may be stored between
// the getter and this call. If the query fails, the test is marked failed and the zeroed
// statistics are returned.
QZStreamStats stats_of(int id, Kind kind) {
  QZStreamStats stats{};
  EXPECT_EQ(0, qz_get_stream_stats(id, static_cast<int>(kind), &stats));
  return stats;
}

class ReaderTest : public qztest::SimTest {
 protected:
  // The device must be attached before it can be opened. Derived fixtures call this first because
  // starting their stream needs id_.
  void SetUp() override {
    SimTest::SetUp();
    attach(kSerial);
    id_ = open(kSerial);
  }
  int id_ = 0;
};

// Proves that the counter moves at all. If it stood still, the GetterAllocatesNothing tests below
// would pass whatever the getters did.
TEST(AllocationCounter, CountsThisThreadsAllocations) {
  const long before = qztest::thread_allocations();
  auto probe = std::make_unique<int>(1);
  EXPECT_EQ(before + 1, qztest::thread_allocations());
  EXPECT_EQ(1, *probe);
}

// ---- fixed records: gaze, gesture, GPS distance, terrestrial magnetism ----------------

qz::QZ_ET_EYE_DATA_EX known_gaze(double base) {
  // Each number gets its own offset from base, so a swapped or skipped field cannot go unnoticed.
  // With base 5 the time stamp is 5.5, the origin 6 to 8, the direction 9 to 11, the pupils 12 and
  // 13 and the openness 14 and 15.
  qz::QZ_ET_EYE_DATA_EX s;
  s.timestamp = base + 0.5;
  // All eight bytes differ, so a copy cut to 32 bits or with its halves swapped would not match.
  // The value does not depend on base.
  s.hostTimestamp = 0x0102030405060708LL;
  for (int i = 0; i < 3; ++i) {
    s.gazeOrigin[i] = base + 1 + i;
    s.gazeDirection[i] = base + 4 + i;
  }
  for (int i = 0; i < 2; ++i) {
    s.pupilDiameter[i] = base + 7 + i;
    s.openness[i] = base + 9 + i;
  }
  // The factor 7 is odd, so the byte values repeat only after 256 positions and a shifted copy is
  // caught. Index 0 gives 3, index 1 gives 10, and index 37 gives 262, stored as 6.
  for (std::size_t i = 0; i < sizeof s.reserved; ++i) s.reserved[i] = static_cast<uint8_t>(i * 7 + 3);
  return s;
}

// Samples with different whole-number bases share no value: base 2 gives 20.25 to 29.25, base 5
// gives 50.25 to 59.25. The quarter is exact in binary, so bytewise comparison is sound.
qz::GestureData known_gesture(double base) {
  qz::GestureData s;
  for (int k = 0; k < 10; ++k) s.values[k] = base * 10 + k + 0.25;
  return s;
}

// The flag is neither 0 nor 1, so a reader that reduced it to a plain yes or no would fail the
// comparison.
qz::GPSDistanceData known_distance(double base) { return qz::GPSDistanceData{base + 123.5, 0xA1}; }

// The heading deliberately does not follow from the field vector: with base 2 it is 273, while the
// first two components are 22.5 and -1.25. The reader therefore has to copy it and cannot pass by
// computing it.
qz::TerrestrialMagnetismData known_field(double base) {
  return qz::TerrestrialMagnetismData{{base + 20.5, base - 3.25, -40.125}, base + 271.0, base + 0.875};
}

// The records those samples must become, written independently of the
// library over a patterned record (gaps keep the pattern).
std::vector<unsigned char> expected_gaze(double base, const QZStreamStats&) {
  // The statistics go unused because this record has neither sequence nor store time. The
  // parameter is there to fit the function pointer in FixedReader.
  const auto s = known_gaze(base);
  GazeData r = patterned<GazeData>();
  r.timestamp = s.timestamp;
  r.timestamp_ticks = s.hostTimestamp;
  for (int i = 0; i < 3; ++i) {
    r.gaze_origin[i] = s.gazeOrigin[i];
    r.gaze_direction[i] = s.gazeDirection[i];
  }
  for (int i = 0; i < 2; ++i) {
    r.pupil_diameter[i] = s.pupilDiameter[i];
    r.openness[i] = s.openness[i];
  }
  for (std::size_t i = 0; i < sizeof r.reserved; ++i) r.reserved[i] = s.reserved[i];
  // The record is the SDK's 728 bytes, byte for byte.
  EXPECT_EQ(0, std::memcmp(&r, &s, sizeof r));
  return bytes_of(r);
}

// Sequence and store time cannot be predicted from the sample, so they come from the stream
// statistics. The comparison thus also demands that getter and statistics agree on the same stored
// sample.
std::vector<unsigned char> expected_gesture(double base, const QZStreamStats& stats) {
  const auto s = known_gesture(base);
  GestureData r = patterned<GestureData>();
  for (int k = 0; k < 10; ++k) r.values[k] = s.values[k];
  r.sequence = stats.sequence;
  r.stored_at_ns = stats.stored_at_ns;
  return bytes_of(r);
}

// Any gap between the valid flag and the sequence keeps the pattern here, so the getter must
// assign fields one by one and not clear or overwrite the whole record.
std::vector<unsigned char> expected_distance(double base, const QZStreamStats& stats) {
  const auto s = known_distance(base);
  GPSDistanceData r = patterned<GPSDistanceData>();
  r.distance = s.distance;
  r.valid = s.valid;
  r.sequence = stats.sequence;
  r.stored_at_ns = stats.stored_at_ns;
  return bytes_of(r);
}

// As with gaze, the record carries the device's own time stamp, so nothing is taken from the
// statistics.
std::vector<unsigned char> expected_field(double base, const QZStreamStats&) {
  const auto s = known_field(base);
  TerrestrialMagnetismData r = patterned<TerrestrialMagnetismData>();
  for (int i = 0; i < 3; ++i) r.field[i] = s.field[i];
  r.heading = s.heading;
  r.timestamp = s.timestamp;
  return bytes_of(r);
}

// One row per stream, with the record type erased: getters take void pointers and expected records
// come back as bytes. That lets one set of test bodies serve four different record types.
struct FixedReader {
  const char* label;
  Kind kind;
  int (*start)(int);
  int (*stop)(int);
  std::size_t record_size;
  // The pointer must lead to at least record_size bytes, because the lambda behind it casts
  // straight to the stream's own record type. Success is 0 here, while the start and stop
  // functions answer 1.
  int (*get)(int, void*);
  int (*deliver)(const std::string& serial, double base);
  // Takes the same base as deliver, and the statistics read after the getter call, and returns the
  // complete record bytes including untouched gaps.
  std::vector<unsigned char> (*expected)(double base, const QZStreamStats& stats);
  bool carries_store_time;  // no device time stamp: sequence and store time instead
  // Compared as a whole line of the error output, so a change of wording in the library has to be
  // repeated here.
  const char* no_data_line;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it,
// failure messages would show the struct as raw bytes.
void PrintTo(const FixedReader& r, std::ostream* os) { *os << r.label; }

// The table is built on first call, so the instantiation below does not depend on the order in
// which static objects are set up. The lambdas capture nothing, which is what allows them to
// convert to plain function pointers.
const std::vector<FixedReader>& fixed_readers() {
  static const std::vector<FixedReader> table = {
      {"gaze", Kind::GAZE_STREAM, qz_gaze_stream_init, qz_gaze_stream_uninit, sizeof(GazeData),
       [](int id, void* r) { return qz_get_gaze_stream_data(id, static_cast<GazeData*>(r)); },
       [](const std::string& s, double b) { return qzsim::deliver(s, Kind::GAZE_STREAM, known_gaze(b)); },
       expected_gaze, false, "Gaze Stream not started or no data received yet."},
      {"gesture", Kind::GESTURE_STREAM, qz_gesture_stream_init, qz_gesture_stream_uninit, sizeof(GestureData),
       [](int id, void* r) { return qz_get_gesture_stream_data(id, static_cast<GestureData*>(r)); },
       [](const std::string& s, double b) { return qzsim::deliver(s, Kind::GESTURE_STREAM, known_gesture(b)); },
       expected_gesture, true, "Gesture Stream not started or no data received yet."},
      {"gps_distance", Kind::GPS_DISTANCE_STREAM, qz_gps_distance_stream_init, qz_gps_distance_stream_uninit,
       sizeof(GPSDistanceData),
       [](int id, void* r) { return qz_get_gps_distance_stream_data(id, static_cast<GPSDistanceData*>(r)); },
       [](const std::string& s, double b) {
         return qzsim::deliver(s, Kind::GPS_DISTANCE_STREAM, known_distance(b));
       },
       expected_distance, true, "GPS Distance Stream not started or no data received yet."},
      {"terrestrial_magnetism", Kind::TERRESTRIAL_MAGNETISM_STREAM, qz_terrestrial_magnetism_stream_init,
       qz_terrestrial_magnetism_stream_uninit, sizeof(TerrestrialMagnetismData),
       [](int id, void* r) {
         return qz_get_terrestrial_magnetism_stream_data(id, static_cast<TerrestrialMagnetismData*>(r));
       },
       [](const std::string& s, double b) {
         return qzsim::deliver(s, Kind::TERRESTRIAL_MAGNETISM_STREAM, known_field(b));
       },
       expected_field, false, "Terrestrial Magnetism Stream not started or no data received yet."},
  };
  return table;
}

class FixedReaderTest : public ReaderTest, public ::testing::WithParamInterface<FixedReader> {
 protected:
  // A byte vector stands in for the typed record. Its storage comes from the default allocator and
  // is aligned well enough for the getter to write an ordinary struct into it.
  std::vector<unsigned char> record() const { return std::vector<unsigned char>(GetParam().record_size, kPattern); }
  // A failed ASSERT leaves only this helper, not the test that called it, so the test body runs on
  // and reports further failures.
  void start() { ASSERT_EQ(1, quietly([&] { return GetParam().start(id_); })); }
};

// The getter is called before the statistics ever were: the store time
// of a stream without device stamps is there all the same.
TEST_P(FixedReaderTest, RecordTakesEveryFieldOfTheDeliveredSample) {
  // Two samples are delivered and none is read in between. The getter has to return the latest: a
  // gesture record must start at 50.25, not at 20.25.
  start();
  ASSERT_EQ(1, GetParam().deliver(kSerial, 2.0));
  ASSERT_EQ(1, GetParam().deliver(kSerial, 5.0));
  auto rec = record();
  qztest::Output out;
  EXPECT_EQ(0, GetParam().get(id_, rec.data()));
  out.finish();
  EXPECT_TRUE(out.err().empty());
  EXPECT_TRUE(out.out().empty());
  // Read only after the getter, so the getter cannot profit from anything this query might
  // prepare. No delivery follows the getter, which keeps both views on the same sample.
  const QZStreamStats stats = stats_of(id_, GetParam().kind);
  EXPECT_EQ(GetParam().expected(5.0, stats), rec);
  if (GetParam().carries_store_time) {
    // The sequence counts stored samples, including the first one, which was overwritten unread.
    EXPECT_EQ(2u, stats.sequence);
    EXPECT_GT(stats.stored_at_ns, 0);
  }
}

TEST_P(FixedReaderTest, SequenceFollowsTheStoredSamples) {
  // Records without a sequence would come out identical for two equal samples, so the inequality
  // at the end could not hold for them.
  if (!GetParam().carries_store_time) GTEST_SKIP() << "the record carries the device's time stamps";
  start();
  ASSERT_EQ(1, GetParam().deliver(kSerial, 1.0));
  auto first = record();
  ASSERT_EQ(0, GetParam().get(id_, first.data()));
  // The same base again gives identical content, leaving only sequence 1 against 2 and the store
  // time to differ. The expected record is built from the statistics after this delivery, so it
  // can be matched with the second reading alone.
  ASSERT_EQ(1, GetParam().deliver(kSerial, 1.0));
  auto second = record();
  ASSERT_EQ(0, GetParam().get(id_, second.data()));
  const QZStreamStats stats = stats_of(id_, GetParam().kind);
  EXPECT_EQ(GetParam().expected(1.0, stats), second);
  EXPECT_NE(first, second);  // same content, told apart by number and store time
}

TEST_P(FixedReaderTest, StartedWithoutSampleAnswersMinusOneAndLeavesRecord) {
  start();
  auto rec = record();
  qztest::Output out;
  // A running stream without a sample gives the same code and the same line as a stream that was
  // never started, so a caller cannot tell the two apart from the result.
  EXPECT_EQ(-1, GetParam().get(id_, rec.data()));
  EXPECT_EQ(std::vector<std::string>{GetParam().no_data_line}, out.err_lines());
  EXPECT_EQ(record(), rec);
}

TEST_P(FixedReaderTest, NeverStartedOrStoppedAnswersMinusOne) {
  auto rec = record();
  {
    // The block ends this capture before the stream is started, so that its lines stay separate
    // from those of the second capture below.
    qztest::Output out;
    EXPECT_EQ(-1, GetParam().get(id_, rec.data()));
    EXPECT_EQ(std::vector<std::string>{GetParam().no_data_line}, out.err_lines());
  }
  start();
  ASSERT_EQ(1, GetParam().deliver(kSerial, 3.0));
  ASSERT_EQ(0, GetParam().get(id_, rec.data()));
  ASSERT_EQ(1, quietly([&] { return GetParam().stop(id_); }));
  // The successful read filled the record, so it needs a fresh pattern before the next check. That
  // read also shows that stopping discards the stored sample: it was readable a moment ago and now
  // the answer is -1.
  rec = record();
  qztest::Output out;
  EXPECT_EQ(-1, GetParam().get(id_, rec.data()));
  EXPECT_EQ(std::vector<std::string>{GetParam().no_data_line}, out.err_lines());
  EXPECT_EQ(record(), rec);
}

TEST_P(FixedReaderTest, NullRecordIsMinusTwoAndSilentUnknownIdMinusNine) {
  auto rec = record();
  {
    qztest::Output out;
    // An unknown id together with a null record must give -2, which fixes the order of the checks:
    // argument first, id second. The valid id shows that -2 does not depend on the id.
    EXPECT_EQ(-2, GetParam().get(9999, nullptr));
    EXPECT_EQ(-2, GetParam().get(id_, nullptr));
    EXPECT_TRUE(out.err().empty());
    EXPECT_TRUE(out.out().empty());
  }
  qztest::Output out;
  EXPECT_EQ(-9, GetParam().get(9999, rec.data()));
  EXPECT_EQ(std::vector<std::string>{"Invalid instance_id: 9999"}, out.err_lines());
  EXPECT_EQ(record(), rec);
}

TEST_P(FixedReaderTest, GetterAllocatesNothing) {
  start();
  ASSERT_EQ(1, GetParam().deliver(kSerial, 4.0));
  auto rec = record();
  // Reading once before the count starts keeps any one-time allocation of the first call out of
  // the measurement.
  ASSERT_EQ(0, GetParam().get(id_, rec.data()));  // warm-up
  const long before = qztest::thread_allocations();
  // The checks sit inside the measured stretch. This works because a passing EXPECT_EQ allocates
  // nothing itself; a failing one builds a message and would upset the count as well.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(0, GetParam().get(id_, rec.data()));
  EXPECT_EQ(before, qztest::thread_allocations());
}

// The labels become part of the test names, so they must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Streams, FixedReaderTest, ::testing::ValuesIn(fixed_readers()),
                         [](const ::testing::TestParamInfo<FixedReader>& info) { return info.param.label; });

// ---- byte lists: GPS and device status -------------------------------------------------

struct ByteStream {
  const char* label;
  Kind kind;
  int (*start)(int);
  int (*stop)(int);
  // Unlike the fixed getters, success is the number of bytes copied. Zero is therefore a valid
  // answer for an empty sample, and only negative results are failures.
  int (*get)(int, ByteListData*);
  const char* no_data_line;
};
void PrintTo(const ByteStream& b, std::ostream* os) { *os << b.label; }

class ByteListTest : public ReaderTest, public ::testing::WithParamInterface<ByteStream> {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    // The stream runs before each test body but holds no sample yet. A fatal failure here makes
    // GoogleTest skip the body.
    ASSERT_EQ(1, quietly([&] { return GetParam().start(id_); }));
  }
  void deliver(const std::vector<unsigned char>& bytes) { ASSERT_EQ(1, qzsim::deliver(kSerial, GetParam().kind, bytes)); }
};

// Letters that cycle with period 26, so 16 bytes run from A to P. The contents are no real
// sentence, and no terminator is added; the getter is expected to treat them as plain bytes.
std::vector<unsigned char> sentence(std::size_t n) {
  std::vector<unsigned char> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>('A' + i % 26);
  return out;
}

TEST_P(ByteListTest, SizesAtBelowAndAboveTheCapacity) {
  struct Case {
    std::size_t length;
    uint32_t capacity;
    int result;
  };
  // Capacity 15 for 16 bytes gives -3 with nothing copied, while capacity 17 returns 16. An empty
  // sample is a success even with capacity 0, whereas 16 bytes with capacity 0 give -3 and so only
  // report the size.
  const Case cases[] = {{16, 16, 16}, {16, 15, -3}, {16, 17, 16}, {16, 0, -3}, {0, 0, 0}, {0, 8, 0}, {1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << " bytes into " << c.capacity);
    const auto bytes = sentence(c.length);
    deliver(bytes);
    // Four bytes beyond the stated capacity stay patterned and reveal a write past the end.
    std::vector<unsigned char> buffer(c.capacity + 4, kPattern);
    ByteListData rec = patterned<ByteListData>();
    // A null buffer is legal exactly when the capacity is 0; the next test covers the opposite
    // case.
    rec.data = c.capacity ? buffer.data() : nullptr;
    rec.capacity = c.capacity;
    qztest::Output out;
    EXPECT_EQ(c.result, GetParam().get(id_, &rec));
    out.finish();
    EXPECT_TRUE(out.err().empty());  // a size question is no failure worth a line
    const QZStreamStats stats = stats_of(id_, GetParam().kind);
    // The full length is reported on -3 as well, along with sequence and store time, so the caller
    // can size a buffer and try again.
    EXPECT_EQ(c.length, rec.size);
    EXPECT_EQ(stats.sequence, rec.sequence);
    EXPECT_EQ(stats.stored_at_ns, rec.stored_at_ns);
    EXPECT_GT(rec.stored_at_ns, 0);
    EXPECT_EQ(c.capacity, rec.capacity);
    std::vector<unsigned char> expected(c.capacity + 4, kPattern);
    // With 16 bytes into capacity 17, the expected buffer is 16 letters followed by five pattern
    // bytes. The getter may neither append a terminator nor clear the unused rest.
    if (c.result >= 0) std::copy(bytes.begin(), bytes.end(), expected.begin());
    EXPECT_EQ(expected, buffer);
  }
}

TEST_P(ByteListTest, NullBufferWithACapacityIsMinusTwoBeforeTheId) {
  // A sample that would fit exactly is in place, so the null buffer is the only thing wrong when
  // the valid id is used.
  deliver(sentence(4));
  ByteListData rec = patterned<ByteListData>();
  rec.data = nullptr;
  rec.capacity = 4;
  const auto before = bytes_of(rec);
  qztest::Output out;
  EXPECT_EQ(-2, GetParam().get(9999, &rec));
  EXPECT_EQ(-2, GetParam().get(id_, &rec));
  out.finish();
  EXPECT_TRUE(out.err().empty());
  EXPECT_EQ(before, bytes_of(rec));
}

TEST_P(ByteListTest, FailuresLeaveRecordAndBufferUntouched) {
  std::vector<unsigned char> buffer(32, kPattern);
  ByteListData rec = patterned<ByteListData>();
  rec.data = buffer.data();
  rec.capacity = 32;
  // The snapshot includes the caller's own pointer and capacity, which a failing call must not
  // alter either.
  const auto before = bytes_of(rec);
  {
    qztest::Output out;
    // Nothing has been delivered yet, so the known id gives -1. The two messages are expected in
    // the order of the two calls.
    EXPECT_EQ(-1, GetParam().get(id_, &rec));
    EXPECT_EQ(-9, GetParam().get(9999, &rec));
    EXPECT_EQ((std::vector<std::string>{GetParam().no_data_line, "Invalid instance_id: 9999"}), out.err_lines());
  }
  // These 8 bytes would fit easily into the 32, so if the sample outlived the stop, the getter
  // would copy it and the buffer check below would fail.
  deliver(sentence(8));
  ASSERT_EQ(1, quietly([&] { return GetParam().stop(id_); }));
  EXPECT_EQ(-1, quietly([&] { return GetParam().get(id_, &rec); }));
  EXPECT_EQ(before, bytes_of(rec));
  EXPECT_EQ(std::vector<unsigned char>(32, kPattern), buffer);
}

TEST_P(ByteListTest, GetterAllocatesNothing) {
  deliver(sentence(70));
  std::vector<unsigned char> buffer(128);
  ByteListData rec{};
  rec.data = buffer.data();
  rec.capacity = 128;
  // Checks the result once and serves as warm-up before the allocations are counted.
  ASSERT_EQ(70, GetParam().get(id_, &rec));
  const long before = qztest::thread_allocations();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(70, GetParam().get(id_, &rec));
  EXPECT_EQ(before, qztest::thread_allocations());
}

// The line for device status lacks the word Stream that the GPS line has. The comparison is exact,
// so the two cannot be built from one template.
INSTANTIATE_TEST_SUITE_P(
    Streams, ByteListTest,
    ::testing::Values(ByteStream{"gps", Kind::GPS_STREAM, qz_gps_stream_init, qz_gps_stream_uninit,
                                 qz_get_gps_stream_data, "GPS Stream not started or no data received yet."},
                      ByteStream{"device_status", Kind::DEVICE_STATUS_STREAM, qz_device_status_stream_init,
                                 qz_device_status_stream_uninit, qz_get_device_status_stream_data,
                                 "Device Status not started or no data received yet."}),
    [](const ::testing::TestParamInfo<ByteStream>& info) { return info.param.label; });

// ---- iris --------------------------------------------------------------------------------

class IrisTest : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    // Starting the stream needs the id from the base fixture, hence the order of these two steps.
    ASSERT_EQ(1, quietly([&] { return qz_iris_stream_init(id_); }));
  }
};

TEST_F(IrisTest, BothListsAtBelowAndAboveTheirCapacities) {
  struct Case {
    std::size_t left, right;
    uint32_t left_capacity, right_capacity;
    int result;
  };
  // The result is the sum of both sizes: 64 and 32 bytes into 65 and 40 give 96. One list that
  // does not fit is enough for -3, as with 3 and 0 bytes into no capacity at all, where the empty
  // right list would fit.
  const Case cases[] = {{64, 64, 64, 64, 128}, {64, 64, 63, 64, -3}, {64, 64, 64, 63, -3}, {64, 32, 65, 40, 96},
                        {0, 0, 0, 0, 0},       {0, 5, 0, 5, 5},      {3, 0, 0, 0, -3}};
  // Each case gets its own user id, from 41 upwards, so a record left from an earlier case would
  // be noticed.
  int64_t user = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.left << "+" << c.right << " bytes into " << c.left_capacity << "+"
                                      << c.right_capacity);
    qz::QZ_IRIS_DATA sample;
    sample.leftIris = sentence(c.left);
    // A constant byte outside the letter range makes the right list differ from the left, so
    // exchanged lists show up even when both are 64 bytes long.
    sample.rightIris.assign(c.right, 0x9E);
    sample.userId = ++user;
    ASSERT_EQ(1, qzsim::deliver(kSerial, Kind::IRIS_STREAM, sample));
    std::vector<uint8_t> left(c.left_capacity + 2, kPattern), right(c.right_capacity + 2, kPattern);
    IrisData rec = patterned<IrisData>();
    rec.left_iris = c.left_capacity ? left.data() : nullptr;
    rec.right_iris = c.right_capacity ? right.data() : nullptr;
    rec.left_capacity = c.left_capacity;
    rec.right_capacity = c.right_capacity;
    EXPECT_EQ(c.result, qz_get_iris_stream_data(id_, &rec));
    const QZStreamStats stats = stats_of(id_, Kind::IRIS_STREAM);
    // Both sizes, the user id and the stamps are filled in on -3 too; only the two buffers are
    // held back.
    EXPECT_EQ(c.left, rec.left_size);
    EXPECT_EQ(c.right, rec.right_size);
    EXPECT_EQ(user, rec.user_id);
    EXPECT_EQ(stats.sequence, rec.sequence);
    EXPECT_EQ(stats.stored_at_ns, rec.stored_at_ns);
    std::vector<uint8_t> left_expected(c.left_capacity + 2, kPattern), right_expected(c.right_capacity + 2, kPattern);
    if (c.result >= 0) {
      std::copy(sample.leftIris.begin(), sample.leftIris.end(), left_expected.begin());
      std::copy(sample.rightIris.begin(), sample.rightIris.end(), right_expected.begin());
    }
    EXPECT_EQ(left_expected, left);  // on -3 neither list is written, not even the one that fits
    EXPECT_EQ(right_expected, right);
  }
}

TEST_F(IrisTest, NullBufferWithACapacityIsMinusTwoBeforeTheId) {
  // Each pass nulls one side while the other has a valid one-byte buffer, so both pointers are
  // shown to be checked separately, and before the unknown id.
  for (int side = 0; side < 2; ++side) {
    uint8_t byte = 0;
    IrisData rec{};
    rec.left_iris = side == 0 ? nullptr : &byte;
    rec.right_iris = side == 1 ? nullptr : &byte;
    rec.left_capacity = rec.right_capacity = 1;
    qztest::Output out;
    EXPECT_EQ(-2, qz_get_iris_stream_data(9999, &rec));
    EXPECT_TRUE(out.err().empty());
  }
}

TEST_F(IrisTest, FailuresLeaveRecordAndBuffersUntouched) {
  std::vector<uint8_t> left(8, kPattern), right(8, kPattern);
  IrisData rec = patterned<IrisData>();
  rec.left_iris = left.data();
  rec.right_iris = right.data();
  rec.left_capacity = rec.right_capacity = 8;
  const auto before = bytes_of(rec);
  qztest::Output out;
  EXPECT_EQ(-1, qz_get_iris_stream_data(id_, &rec));
  EXPECT_EQ(-9, qz_get_iris_stream_data(9999, &rec));
  EXPECT_EQ(-2, qz_get_iris_stream_data(id_, nullptr));
  // Three calls but two lines: the null record in the last call answers -2 without printing.
  EXPECT_EQ((std::vector<std::string>{"Iris Stream not started or no data received yet.", "Invalid instance_id: 9999"}),
            out.err_lines());
  EXPECT_EQ(before, bytes_of(rec));
  EXPECT_EQ(std::vector<uint8_t>(8, kPattern), left);
  EXPECT_EQ(std::vector<uint8_t>(8, kPattern), right);
}

TEST_F(IrisTest, GetterAllocatesNothing) {
  qz::QZ_IRIS_DATA sample;
  sample.leftIris.assign(64, 1);
  sample.rightIris.assign(64, 129);
  sample.userId = 1;
  ASSERT_EQ(1, qzsim::deliver(kSerial, Kind::IRIS_STREAM, sample));
  std::vector<uint8_t> left(64), right(64);
  IrisData rec{};
  rec.left_iris = left.data();
  rec.right_iris = right.data();
  rec.left_capacity = rec.right_capacity = 64;
  ASSERT_EQ(128, qz_get_iris_stream_data(id_, &rec));
  const long before = qztest::thread_allocations();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(128, qz_get_iris_stream_data(id_, &rec));
  EXPECT_EQ(before, qztest::thread_allocations());
}

// ---- object detectors ------------------------------------------------------------------

struct ObjectDetector {
  using Sample = qz::Object;
  using Entry = ObjectData;
  using List = ObjectListData;
  // This type bundles what differs between the detectors, so ObjectListTest can run one set of
  // bodies over both. Any further detector must offer the same names and signatures.
  static constexpr Kind kKind = Kind::OBJECT_DETECTOR;
  static constexpr const char* kNoData = "Object Detector not started or no data received yet.";
  static int start(int id) { return qz_object_detector_init(id); }
  static int stop(int id) { return qz_object_detector_uninit(id); }
  static int get(int id, List* list) { return qz_get_object_detector_data(id, list); }
  // Keypoints start at 100 times the object index, so those of different objects cannot be
  // confused as long as an object has at most 100. Object 1 with two keypoints gets (100, 100.5)
  // with score 0 and (101, 101.5) with score 0.125.
  static Sample make(int i, std::size_t keypoints, std::string label) {
    Sample o;
    o.classId = 10 + i;
    o.trackId = 100 + i;
    o.label = std::move(label);
    o.confidence = 0.5 + 0.01 * i;
    o.x = 1.5 + i;
    o.y = 2.5 + i;
    o.width = 30.25 + i;
    o.height = 40.75 + i;
    for (std::size_t k = 0; k < keypoints; ++k) o.keypoints.push_back({i * 100.0 + k, i * 100.0 + k + 0.5, 0.125 * k});
    return o;
  }
  // Exact comparison is right because the reader copies these numbers and computes nothing. Label
  // and keypoints are left to expect_written, which knows the capacities.
  static void expect_fields(const Entry& e, const Sample& o) {
    EXPECT_EQ(o.classId, e.class_id);
    EXPECT_EQ(o.trackId, e.track_id);
    EXPECT_EQ(o.confidence, e.confidence);
    EXPECT_EQ(o.x, e.x);
    EXPECT_EQ(o.y, e.y);
    EXPECT_EQ(o.width, e.width);
    EXPECT_EQ(o.height, e.height);
  }
};

struct Rknn3588Detector {
  using Sample = qz::Det2dObject;
  using Entry = Det2dObjectData;
  using List = Det2dObjectListData;
  static constexpr Kind kKind = Kind::OBJECT_DETECTOR_RKNN3588;
  static constexpr const char* kNoData = "Object Detector RKNN3588 not started or no data received yet.";
  static int start(int id) { return qz_object_detector_RKNN3588_init(id); }
  static int stop(int id) { return qz_object_detector_RKNN3588_uninit(id); }
  static int get(int id, List* list) { return qz_get_object_detector_RKNN3588_data(id, list); }
  // This sample sets no track id, unlike the other detector. Object 2 has confidence 0.5 and x
  // 0.125, and from the second keypoint of object 0 on y can be negative (-0.5), so signs are
  // tested too.
  static Sample make(int i, std::size_t keypoints, std::string label) {
    Sample o;
    o.classId = 20 + i;
    o.label = std::move(label);
    o.confidence = 0.25f + 0.125f * static_cast<float>(i);
    o.x = 0.0625f * static_cast<float>(i);
    o.y = 0.5f;
    o.width = 0.1f;
    o.height = 0.2f + 0.03125f * static_cast<float>(i);
    for (std::size_t k = 0; k < keypoints; ++k) o.keypoints.push_back({i + 0.25 * k, i - 0.5 * k, 1.0 / (k + 1)});
    return o;
  }
  static void expect_fields(const Entry& e, const Sample& o) {
    EXPECT_EQ(o.classId, e.class_id);
    EXPECT_EQ(o.confidence, e.confidence);
    EXPECT_EQ(o.x, e.x);
    EXPECT_EQ(o.y, e.y);
    EXPECT_EQ(o.width, e.width);
    EXPECT_EQ(o.height, e.height);
  }
};

// Runs once per detector type. The fixture is a dependent base class there, which is why the test
// bodies reach its members through this.
template <typename Detector>
class ObjectListTest : public ReaderTest {
 protected:
  using Entry = typename Detector::Entry;
  using List = typename Detector::List;
  using Sample = typename Detector::Sample;

  void SetUp() override {
    ReaderTest::SetUp();
    ASSERT_EQ(1, quietly([&] { return Detector::start(id_); }));
  }
  // Delivers objects with the given keypoint counts; returns them.
  std::vector<Sample> deliver(const std::vector<std::size_t>& keypoints) {
    // The labels are label0, label1 and so on, and the returned objects are the reference for
    // expect_written. An empty argument still delivers a sample, one with an empty list.
    std::vector<Sample> objects;
    for (std::size_t i = 0; i < keypoints.size(); ++i)
      objects.push_back(Detector::make(static_cast<int>(i), keypoints[i], "label" + std::to_string(i)));
    EXPECT_EQ(1, qzsim::deliver(kSerial, Detector::kKind, objects));
    return objects;
  }
  // Caller arrays, patterned, with one spare entry after each.
  struct Buffers {
    std::vector<Entry> objects;
    std::vector<KeypointData> keypoints;
    // Its pointers lead into the two vectors above. Moving a Buffers keeps them valid because the
    // vectors hand over their storage, but a copy would still point into the original.
    List list;
  };
  Buffers buffers(uint32_t object_capacity, uint32_t keypoint_capacity) {
    Buffers b;
    b.objects.assign(object_capacity + 1, patterned<Entry>());
    // The keypoint array is one flat block with a row per object: 3 objects of 4 keypoints need 12
    // entries, plus the spare. The product is widened to size_t first so that it cannot wrap in 32
    // bits.
    b.keypoints.assign(std::size_t{object_capacity} * keypoint_capacity + 1, patterned<KeypointData>());
    // The counts and stamps also start as pattern, so expect_written can tell that the getter
    // really set them.
    b.list = patterned<List>();
    b.list.objects = object_capacity ? b.objects.data() : nullptr;
    // Without object capacity or keypoint capacity there is no room for any keypoint, and the
    // getter must then accept a null array.
    b.list.keypoints = object_capacity && keypoint_capacity ? b.keypoints.data() : nullptr;
    b.list.object_capacity = object_capacity;
    b.list.keypoint_capacity = keypoint_capacity;
    return b;
  }
  // Everything a successful or -3 call writes, checked against the sample:
  // the fitting objects whole with their fitting keypoints, nothing else.
  void expect_written(const Buffers& b, const std::vector<Sample>& sent) {
    const uint32_t ocap = b.list.object_capacity, kcap = b.list.keypoint_capacity;
    // The reported maximum covers the whole sample, not just what fits: counts 4, 2 and 5 must
    // give 5 even with room for 4. For an empty list it stays 0.
    std::size_t most = 0;
    for (const Sample& o : sent) most = std::max(most, o.keypoints.size());
    EXPECT_EQ(sent.size(), b.list.object_count);
    EXPECT_EQ(most, b.list.max_keypoint_count);
    const QZStreamStats stats = stats_of(id_, Detector::kKind);
    EXPECT_EQ(stats.sequence, b.list.sequence);
    EXPECT_EQ(stats.stored_at_ns, b.list.stored_at_ns);
    std::vector<unsigned char> untouched_entry = bytes_of(patterned<Entry>());
    // The loop runs one past the capacity so that the spare entry, which must be untouched, is
    // checked as well.
    for (std::size_t i = 0; i <= ocap; ++i) {
      SCOPED_TRACE(::testing::Message() << "object " << i);
      if (i < sent.size() && i < ocap) {
        Detector::expect_fields(b.objects[i], sent[i]);
        // The full number of keypoints is expected here even if fewer were written, so a caller
        // can see which object was cut short.
        EXPECT_EQ(sent[i].keypoints.size(), b.objects[i].keypoint_count);
        EXPECT_EQ(sent[i].label.size(), b.objects[i].label_length);
        EXPECT_EQ(sent[i].label, std::string(b.objects[i].label));
      } else {
        EXPECT_EQ(untouched_entry, bytes_of(b.objects[i]));
      }
      // Rows are spaced by the caller's capacity, not by the actual counts: with capacity 4,
      // object 2 starts at entry 8. For counts 4, 2 and 5, entries 6 and 7 belong to object 1 and
      // must keep the pattern.
      for (std::size_t k = 0; i < ocap && k < kcap; ++k) {
        const KeypointData& got = b.keypoints[i * kcap + k];
        if (i < sent.size() && k < sent[i].keypoints.size()) {
          EXPECT_EQ(sent[i].keypoints[k].x, got.x);
          EXPECT_EQ(sent[i].keypoints[k].y, got.y);
          EXPECT_EQ(sent[i].keypoints[k].score, got.score);
        } else {
          EXPECT_EQ(bytes_of(patterned<KeypointData>()), bytes_of(got));
        }
      }
    }
    // The last element is the spare one after all rows, and the only one when either capacity is
    // 0.
    EXPECT_EQ(bytes_of(patterned<KeypointData>()), bytes_of(b.keypoints.back()));
  }
};

using Detectors = ::testing::Types<ObjectDetector, Rknn3588Detector>;
// Gives the typed suites readable names where GoogleTest would otherwise number the types.
// Whatever is not ObjectDetector is called RKNN3588, so a third type needs a branch of its own.
class DetectorNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, ObjectDetector> ? "ObjectDetector" : "RKNN3588";
  }
};
TYPED_TEST_SUITE(ObjectListTest, Detectors, DetectorNames);

TYPED_TEST(ObjectListTest, ObjectsAndKeypointsAtBelowAndAboveTheirCapacities) {
  struct Case {
    std::vector<std::size_t> keypoints;  // per object
    uint32_t object_capacity, keypoint_capacity;
    int result;
  };
  // Here -3 differs from the byte lists and the iris: whatever fits is written. Three objects into
  // capacity 2 give -3 with the first two complete, and the counts still describe the entire
  // sample.
  const Case cases[] = {
      {{4, 4, 4}, 3, 4, 3},   // exactly
      {{4, 4, 4}, 4, 5, 3},   // room to spare
      {{4, 4, 4}, 2, 4, -3},  // one object too many: the first two written
      {{4, 2, 5}, 3, 4, -3},  // one object with a keypoint too many: all objects, four of its keypoints
      {{4, 4, 4}, 2, 3, -3},  // both
      {{0, 0}, 2, 0, 2},      // objects without keypoints need no keypoint buffer
      {{}, 0, 0, 0},          // an empty list
      {{}, 3, 2, 0},
      {{3}, 0, 0, -3},        // capacity 0: the sizes alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.keypoints.size() << " objects into " << c.object_capacity << " x "
                                      << c.keypoint_capacity);
    const auto sent = this->deliver(c.keypoints);
    // Fresh arrays for each case, since entries written by an earlier case would break the check
    // for untouched ones.
    auto b = this->buffers(c.object_capacity, c.keypoint_capacity);
    qztest::Output out;
    EXPECT_EQ(c.result, TypeParam::get(this->id_, &b.list));
    out.finish();
    EXPECT_TRUE(out.err().empty());
    this->expect_written(b, sent);
  }
}

TYPED_TEST(ObjectListTest, RetryWithTheReportedCountsReadsTheSampleWhole) {
  // The 1 by 1 attempt must report 5 objects and at most 7 keypoints, so the second attempt uses 5
  // rows of 7. The counts fit because no other sample is delivered between the two calls.
  const auto sent = this->deliver({2, 7, 3, 1, 0});
  auto small = this->buffers(1, 1);
  ASSERT_EQ(-3, TypeParam::get(this->id_, &small.list));
  auto whole = this->buffers(small.list.object_count, small.list.max_keypoint_count);
  EXPECT_EQ(5, TypeParam::get(this->id_, &whole.list));
  this->expect_written(whole, sent);
}

TYPED_TEST(ObjectListTest, LabelIsCutTo63BytesWithItsFullLength) {
  std::vector<typename TypeParam::Sample> sent = {TypeParam::make(0, 1, std::string(70, 'x')),
                                                  TypeParam::make(1, 1, "cup")};
  ASSERT_EQ(1, qzsim::deliver(kSerial, TypeParam::kKind, sent));
  auto b = this->buffers(2, 1);
  ASSERT_EQ(2, TypeParam::get(this->id_, &b.list));
  // The stored length is that of the original label, so a caller recognises a cut label by a
  // length above 63. The text itself still ends in a terminator, which the string construction
  // below relies on.
  EXPECT_EQ(70u, b.objects[0].label_length);
  EXPECT_EQ(std::string(63, 'x'), std::string(b.objects[0].label));
  EXPECT_EQ(3u, b.objects[1].label_length);
  EXPECT_EQ("cup", std::string(b.objects[1].label));
  // No leftovers of the pattern after a short label.
  for (std::size_t i = 3; i < sizeof b.objects[1].label; ++i) EXPECT_EQ('\0', b.objects[1].label[i]) << i;
}

TYPED_TEST(ObjectListTest, NullArraysWithCapacitiesAreMinusTwoBeforeTheId) {
  auto b = this->buffers(2, 2);
  b.list.keypoints = nullptr;
  // With keypoint capacity 0 the null keypoint array is allowed, which leaves the null object
  // array as the only error in this list.
  auto c = this->buffers(2, 0);
  c.list.objects = nullptr;
  qztest::Output out;
  EXPECT_EQ(-2, TypeParam::get(9999, &b.list));
  EXPECT_EQ(-2, TypeParam::get(9999, &c.list));
  EXPECT_EQ(-2, TypeParam::get(9999, nullptr));
  EXPECT_TRUE(out.err().empty());
}

TYPED_TEST(ObjectListTest, FailuresLeaveRecordAndArraysUntouched) {
  auto b = this->buffers(3, 4);
  const auto before = bytes_of(b.list);
  {
    qztest::Output out;
    EXPECT_EQ(-1, TypeParam::get(this->id_, &b.list));
    EXPECT_EQ(-9, TypeParam::get(9999, &b.list));
    EXPECT_EQ((std::vector<std::string>{TypeParam::kNoData, "Invalid instance_id: 9999"}), out.err_lines());
  }
  // One and two keypoints would fit into the 3 by 4 arrays, so untouched arrays after the stop
  // show that the sample is really gone.
  this->deliver({1, 2});
  ASSERT_EQ(1, quietly([&] { return TypeParam::stop(this->id_); }));
  EXPECT_EQ(-1, quietly([&] { return TypeParam::get(this->id_, &b.list); }));
  EXPECT_EQ(before, bytes_of(b.list));
  for (const auto& entry : b.objects) EXPECT_EQ(bytes_of(patterned<typename TypeParam::Entry>()), bytes_of(entry));
  for (const auto& point : b.keypoints) EXPECT_EQ(bytes_of(patterned<KeypointData>()), bytes_of(point));
}

TYPED_TEST(ObjectListTest, GetterAllocatesNothing) {
  // Uses the arrays to the full, labels and keypoints included, so the count covers each copying
  // step of the getter.
  this->deliver({4, 4, 4});
  auto b = this->buffers(3, 4);
  ASSERT_EQ(3, TypeParam::get(this->id_, &b.list));
  const long before = qztest::thread_allocations();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(3, TypeParam::get(this->id_, &b.list));
  EXPECT_EQ(before, qztest::thread_allocations());
}

// ---- the generated samples, as the simulator stamps them --------------------------------

TEST_F(ReaderTest, GeneratedSamplesKeepTheSimulatorsStamps) {
  // From here on the simulator produces samples by itself, so a newer one may arrive at any
  // moment. The checks below therefore compare values within a single record and never with the
  // stream statistics.
  qzsim::set_generation(true, 20.0);
  for (auto start : {qz_gaze_stream_init, qz_iris_stream_init, qz_gesture_stream_init, qz_gps_stream_init,
                     qz_gps_distance_stream_init, qz_terrestrial_magnetism_stream_init, qz_object_detector_init,
                     qz_device_status_stream_init})
    ASSERT_EQ(1, quietly([&] { return start(id_); }));
  // Each stream needs its first sample before it is read; otherwise its getter would answer -1.
  for (Kind kind : {Kind::GAZE_STREAM, Kind::IRIS_STREAM, Kind::GESTURE_STREAM, Kind::GPS_STREAM,
                    Kind::GPS_DISTANCE_STREAM, Kind::TERRESTRIAL_MAGNETISM_STREAM, Kind::OBJECT_DETECTOR,
                    Kind::DEVICE_STATUS_STREAM})
    ASSERT_EQ(1, qz_wait_for_sample(id_, static_cast<int>(kind), 0, 60000)) << qzsim::kind_name(kind);

  GazeData gaze{};
  ASSERT_EQ(0, qz_get_gaze_stream_data(id_, &gaze));
  // The ticks are the same instant in nanoseconds: 1.5 seconds would be 1500000000. Rounding is
  // needed because the floating-point product can land just beside the whole number.
  EXPECT_EQ(std::llround(gaze.timestamp * 1e9), gaze.timestamp_ticks);
  // Each reserved byte repeats the lowest byte of the ticks, which ties the block to its time
  // stamp, so a record mixed from two samples would very likely fail. ASSERT stops at the first
  // wrong byte.
  for (uint8_t byte : gaze.reserved) ASSERT_EQ(static_cast<uint8_t>(gaze.timestamp_ticks & 0xff), byte);

  std::vector<uint8_t> left(64), right(64);
  IrisData iris{};
  iris.left_iris = left.data();
  iris.right_iris = right.data();
  iris.left_capacity = iris.right_capacity = 64;
  ASSERT_EQ(128, qz_get_iris_stream_data(id_, &iris));
  // The user id ties both lists to the record: user 2 must come with a left list of 2s and a right
  // list of 130s.
  EXPECT_GE(iris.user_id, 1);
  EXPECT_LE(iris.user_id, 3);
  EXPECT_EQ(std::vector<uint8_t>(64, static_cast<uint8_t>(iris.user_id)), left);
  EXPECT_EQ(std::vector<uint8_t>(64, static_cast<uint8_t>(iris.user_id + 128)), right);

  GestureData gesture{};
  ASSERT_EQ(0, qz_get_gesture_stream_data(id_, &gesture));
  // The first value is unknown, so the others are checked relative to it, each one higher than the
  // last.
  for (int k = 0; k < 10; ++k) EXPECT_EQ(gesture.values[0] + k, gesture.values[k]);
  EXPECT_GT(gesture.sequence, 0u);

  for (auto get : {qz_get_gps_stream_data, qz_get_device_status_stream_data}) {
    std::vector<uint8_t> bytes(160);
    ByteListData list{};
    list.data = bytes.data();
    list.capacity = 160;
    const int n = get(id_, &list);
    // The dollar sign, the asterisk, two checksum digits and the line end already take six
    // characters. A longer line also keeps the index and substr calls below in range.
    ASSERT_GT(n, 6);
    const std::string line(bytes.begin(), bytes.begin() + n);
    ASSERT_EQ('$', line[0]);
    ASSERT_EQ("\r\n", line.substr(line.size() - 2));
    const std::size_t star = line.rfind('*');
    ASSERT_NE(std::string::npos, star);
    // This is the NMEA checksum, the exclusive or of the characters between the dollar sign and
    // the asterisk. For the body AB it would be 0x41 ^ 0x42 = 0x03, written as 03.
    unsigned sum = 0;
    for (std::size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(line[i]);
    EXPECT_EQ(std::strtoul(line.substr(star + 1, 2).c_str(), nullptr, 16), sum) << line;
  }

  GPSDistanceData distance{};
  ASSERT_EQ(0, qz_get_gps_distance_stream_data(id_, &distance));
  EXPECT_EQ(1, distance.valid);
  EXPECT_GE(distance.distance, 0.0);

  TerrestrialMagnetismData field{};
  ASSERT_EQ(0, qz_get_terrestrial_magnetism_stream_data(id_, &field));
  // The heading is the angle of the horizontal components in degrees, so a field of (0, 1) means
  // 90. atan2 yields -180 to 180, and the heading is expected in that same range; the tolerance
  // only absorbs rounding.
  EXPECT_NEAR(std::atan2(field.field[1], field.field[0]) * 180.0 / std::acos(-1.0), field.heading, 1e-9);

  std::vector<ObjectData> objects(3);
  std::vector<KeypointData> keypoints(12);
  ObjectListData list{};
  list.objects = objects.data();
  list.keypoints = keypoints.data();
  list.object_capacity = 3;
  list.keypoint_capacity = 4;
  ASSERT_EQ(3, qz_get_object_detector_data(id_, &list));
  for (int i = 0; i < 3; ++i) {
    const ObjectData& o = objects[i];
    // Rows are four entries wide, as set in keypoint_capacity, so object 2 starts at entry 8.
    const KeypointData* k = &keypoints[i * 4];
    EXPECT_EQ(4u, o.keypoint_count);
    EXPECT_EQ(o.x, k[0].x);
    EXPECT_EQ(o.y, k[0].y);
    // Keypoints 0 and 2 are opposite corners of the object's box, and keypoint 3 repeats its
    // confidence as the score. Keypoints written into the wrong row would not match their object.
    EXPECT_EQ(o.x + o.width, k[2].x);
    EXPECT_EQ(o.y + o.height, k[2].y);
    EXPECT_EQ(o.confidence, k[3].score);
  }
}

}  // namespace
