// The ROS 2 message layer: one mapping per stream, taking the record the
// recording keeps; CDR bytes laid out as ROS 2 serializes them (read back
// here by a small reader that knows the alignment rules); schema texts that
// carry every definition they use; damaged samples refused whole.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cdr.h"
#include "clock.h"
#include "qzlib.h"
#include "qzrec_records.h"
#include "qzros.h"

namespace {

// Reads CDR as the encapsulation header and alignment rules say.
class Reader {
 public:
  // Holds a reference to the bytes, not a copy, so the vector must outlive the reader. Reading
  // begins after the four header bytes, and offset 4 is also where alignment is counted from.
  explicit Reader(const std::vector<uint8_t>& bytes) : b_(bytes) {
    EXPECT_GE(b_.size(), 4u);
    EXPECT_EQ(0x00, b_[0]);
    EXPECT_EQ(0x01, b_[1]);  // little-endian plain CDR
    at_ = 4;
  }
  template <typename T>
  T get() {
    // Pads to the next multiple of the value's size, counted from the end of the header. With at_
    // at 5 and a double, (5 - 4) % 8 is 1, so 7 bytes are skipped and the read starts at 12. The
    // outer modulo turns a full 8 into 0 when the position is already aligned.
    at_ += (sizeof(T) - (at_ - 4) % sizeof(T)) % sizeof(T);
    T v{};
    // A read past the end records a failure and returns zero without moving on, so the calling
    // test keeps running and reports its other mismatches too.
    if (at_ + sizeof(T) > b_.size()) {
      ADD_FAILURE() << "read past the end at " << at_;
      return v;
    }
    std::memcpy(&v, b_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return v;
  }
  std::string string() {
    const uint32_t n = get<uint32_t>();
    // The length counts the terminating NUL, so even an empty string has length 1 and a zero here
    // is malformed. "ab" is stored as length 3 followed by three bytes.
    if (n == 0 || at_ + n > b_.size()) {
      ADD_FAILURE() << "bad string length " << n;
      return "";
    }
    std::string s(reinterpret_cast<const char*>(b_.data() + at_), n - 1);
    EXPECT_EQ(0, b_[at_ + n - 1]);
    at_ += n;
    return s;
  }
  // A byte sequence has no terminator, so unlike a string it may have length zero. Its bytes
  // follow the count directly, without padding.
  std::vector<uint8_t> octets() {
    const uint32_t n = get<uint32_t>();
    if (at_ + n > b_.size()) {
      ADD_FAILURE() << "bad sequence length " << n;
      return {};
    }
    std::vector<uint8_t> v(b_.begin() + static_cast<long>(at_), b_.begin() + static_cast<long>(at_ + n));
    at_ += n;
    return v;
  }
  // Header: stamp (sec, nanosec) and frame_id.
  int64_t header(std::string& frame) {
    const int32_t sec = get<int32_t>();
    const uint32_t nsec = get<uint32_t>();
    frame = string();
    // The seconds are widened to 64 bits before the multiplication, since a present-day time in
    // nanoseconds is far beyond 32 bits.
    return int64_t{sec} * 1000000000 + nsec;
  }
  // Tests end with this to show that the message has no bytes beyond the fields they read.
  bool done() const { return at_ == b_.size(); }

 private:
  const std::vector<uint8_t>& b_;
  std::size_t at_ = 0;
};

// One emitted message; output is an index into the mapping's outputs(), which gives its topic and
// schema.
struct Message {
  std::size_t output;
  std::vector<uint8_t> bytes;
};

// Runs one sample through a mapping and returns its messages in the order they were emitted. The
// record and pieces are filled in over a copy of base, so callers set just the stamps and sequence
// there. pieces is taken by value, which keeps the array that s points into alive for the whole
// call.
std::vector<Message> encode(qzros::StreamMapping& m, const void* record, std::size_t size,
                            std::vector<qzros::Bytes> pieces, const qzros::Sample& base, bool expect_ok = true) {
  qzros::Sample s = base;
  s.record = record;
  s.record_size = size;
  s.pieces = pieces.data();
  s.piece_count = pieces.size();
  std::vector<Message> out;
  std::string error;
  const bool ok = m.encode(
      s,
      [&](std::size_t output, const uint8_t* cdr, std::size_t n) {
        // The bytes are copied out because the callback receives a bare pointer, and the tests
        // read the messages after encode has returned.
        out.push_back({output, {cdr, cdr + n}});
      },
      error);
  EXPECT_EQ(expect_ok, ok) << error;
  if (!ok) {
    // A refusal has to name the stream it came from, so the error text is checked for the
    // mapping's stem.
    EXPECT_NE(std::string::npos, error.find(m.stem())) << error;
  }
  return out;
}

// The fixed values come back in the SampleInfo checks of the slam test, so change both together.
// device_ns is device_time in nanoseconds: 1.5 s is 1500000000.
qzros::Sample sample_at(int64_t stamp_ns) {
  qzros::Sample s;
  s.sequence = 7;
  s.stored_ns = 123456789;
  s.has_device_time = true;
  s.device_time = 1.5;
  s.device_ns = 1500000000;
  s.stamp_ns = stamp_ns;
  return s;
}

// The default serial is where the /qz/QZSIM0001/ topics and QZSIM0001/ frames expected throughout
// these tests come from.
qzros::Context context(const std::string& serial = "QZSIM0001") {
  qzros::Context c;
  c.serial = serial;
  return c;
}

// Ties three lists together: the library's stream table, the mappings, and the rows the recording
// keeps. A stream added to the table without a mapping fails here, as does a mapping whose record
// name or size differs from the kept row.
TEST(RosMessages, EveryStreamHasAMappingForTheRecordTheRecordingKeeps) {
  std::vector<std::string> stems;
// Expands to one push_back per table row, so stems follows the table's order, and the vector
// comparison below checks the order as well as the names.
#define STEM(stem, ENUM, name, start) stems.push_back(#stem);
  QZ_STREAM_TABLE(STEM)
#undef STEM
  EXPECT_EQ(stems, qzros::mapped_stems());
  const auto& rows = qzrec::reader_rows();
  for (const std::string& stem : stems) {
    auto m = qzros::StreamMapping::make(stem, context());
    ASSERT_TRUE(m) << stem;
    const int row = qzrec::kept_row(stem);
    // This has to be a fatal check, because a negative row cast to size_t below would index far
    // outside rows.
    ASSERT_GE(row, 0) << stem;
    EXPECT_STREQ(rows[static_cast<std::size_t>(row)].record, m->record_name()) << stem;
    EXPECT_EQ(rows[static_cast<std::size_t>(row)].record_size, m->record_size()) << stem;
    // At least two outputs: one or more for the stream's data, then the SampleInfo that each
    // mapping lists last.
    ASSERT_GE(m->outputs().size(), 2u) << stem;
    std::set<std::string> topics;
    for (const auto& out : m->outputs()) {
      ASSERT_NE(nullptr, out.schema) << out.topic;
      // insert reports false for a topic already in the set, so two outputs of one stream cannot
      // share a topic.
      EXPECT_TRUE(topics.insert(out.topic).second) << out.topic;
      // rfind with position 0 tests for a prefix. The shared /tf topic is the one name allowed
      // outside the device's namespace.
      EXPECT_TRUE(out.topic == "/tf" || out.topic.rfind("/qz/QZSIM0001/", 0) == 0) << out.topic;
      EXPECT_EQ(0u, out.frame_id.rfind("QZSIM0001/", 0)) << out.frame_id;
    }
    EXPECT_EQ("qz_msgs/msg/SampleInfo", m->outputs().back().schema->name);
  }
  EXPECT_EQ(nullptr, qzros::StreamMapping::make("no_such_stream", context()));
}

// Each character outside letters, digits and underscore becomes an underscore, so "ab-c.d/e" gives
// ab_c_d_e. A leading digit gets an underscore in front, and an empty serial becomes a lone
// underscore, so the name never has an empty part.
TEST(RosMessages, NamesAreReducedToWhatRosAccepts) {
  const struct {
    const char* serial;
    const char* ns;
    const char* prefix;
  } cases[] = {{"QZSIM0001", "/qz/QZSIM0001", "QZSIM0001/"},
               {"ab-c.d/e", "/qz/ab_c_d_e", "ab_c_d_e/"},
               {"0042", "/qz/_0042", "_0042/"},
               {"", "/qz/_", "_/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.ns, qzros::topic_namespace(c.serial));
    EXPECT_EQ(c.prefix, qzros::frame_prefix(c.serial));
  }
}

// Every type a schema's fields name is defined in it, once, as "MSG: pkg/Name".
TEST(RosMessages, SchemasCarryEveryDefinitionTheyUse) {
  ASSERT_FALSE(qzros::schemas().empty());
  for (const auto& s : qzros::schemas()) {
    // Uses and definitions are gathered over the whole text and compared afterwards, because a
    // type's definition comes after the field that names it.
    std::set<std::string> defined, used;
    std::size_t at = 0;
    while (at < s.text.size()) {
      const std::size_t end = s.text.find('\n', at);
      const std::string line = s.text.substr(at, end - at);
      at = end + 1;
      if (line.rfind("MSG: ", 0) == 0) {
        EXPECT_TRUE(defined.insert(line.substr(5)).second) << s.name << ": " << line;
      } else if (!line.empty() && line[0] != '#' && line[0] != '=') {
        // The type is the text before the first space, cut at any array bracket: a line
        // "pkg/Name[] items" counts as a use of pkg/Name. Types without a slash are built in and
        // need no definition.
        std::string type = line.substr(0, line.find(' '));
        type = type.substr(0, type.find('['));
        if (type.find('/') != std::string::npos) used.insert(type);
      } else if (!line.empty() && line[0] == '=') {
        EXPECT_EQ(std::string(80, '='), line) << s.name;
      }
    }
    for (const auto& type : used) EXPECT_TRUE(defined.count(type)) << s.name << " uses " << type;
    EXPECT_EQ(s.text.back(), '\n');
    // Compares addresses: looking a schema up by name must give the very entry held in schemas(),
    // which also shows that no earlier entry has the same name.
    EXPECT_EQ(&s, qzros::schema(s.name));
  }
  const qzros::Schema* pose = qzros::schema("geometry_msgs/msg/PoseStamped");
  ASSERT_NE(nullptr, pose);
  // The message's own fields come first, without a MSG line, and the separator follows them
  // directly.
  EXPECT_EQ(0u, pose->text.find("std_msgs/Header header\ngeometry_msgs/Pose pose\n=====")) << pose->text;
}

TEST(RosMessages, CdrAlignsEachValueFromTheEndOfTheHeader) {
  std::vector<uint8_t> out;
  qzros::Cdr c(out);
  c.u8(1);
  c.f64(2.0);
  c.string("ab");
  c.u16(3);
  c.octets("xyz", 3);
  c.i64(-4);
  // The four header bytes, the u8 and its seven padding bytes, which must be zero. The double
  // therefore starts at byte 12 of the buffer, which is offset 8 after the header; aligning from
  // the start of the buffer would have put it at byte 8.
  const std::vector<uint8_t> head = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  // u8, 7 pad, f64, u32 + "ab\0", 1 pad, u16, 2 pad, u32 + 3 bytes, 5 pad, i64
  ASSERT_EQ(4u + 1 + 7 + 8 + 7 + 1 + 2 + 2 + 7 + 5 + 8, out.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
  Reader r(out);
  EXPECT_EQ(1, r.get<uint8_t>());
  EXPECT_EQ(2.0, r.get<double>());
  EXPECT_EQ("ab", r.string());
  EXPECT_EQ(3, r.get<uint16_t>());
  EXPECT_EQ((std::vector<uint8_t>{'x', 'y', 'z'}), r.octets());
  EXPECT_EQ(-4, r.get<int64_t>());
  EXPECT_TRUE(r.done());
}

TEST(RosMessages, SlamGivesThePoseAndItsTransformWithTheWallClockStamp) {
  auto m = qzros::StreamMapping::make("slam", context());
  jb_qz::PoseData p{};
  // The record stores w first while the messages store x, y, z, w, so the loops below expect 0.1,
  // 0.2, 0.3 and then 0.5.
  const double position[3] = {1, 2, 3}, q[4] = {0.5, 0.1, 0.2, 0.3};  // w, x, y, z
  std::memcpy(p.position, position, sizeof position);
  std::memcpy(p.quaternion, q, sizeof q);
  p.scalar = 0.75;
  const int64_t stamp = int64_t{1766300000} * 1000000000 + 42;
  const auto msgs = encode(*m, &p, sizeof p, {}, sample_at(stamp));
  ASSERT_EQ(3u, msgs.size());
  {
    Reader r(msgs[0].bytes);
    std::string frame;
    EXPECT_EQ(stamp, r.header(frame));
    EXPECT_EQ("QZSIM0001/map", frame);
    for (double v : {1.0, 2.0, 3.0, 0.1, 0.2, 0.3, 0.5}) EXPECT_EQ(v, r.get<double>());
    EXPECT_TRUE(r.done());
  }
  {
    EXPECT_EQ("/tf", m->outputs()[msgs[1].output].topic);
    Reader r(msgs[1].bytes);
    // The transform message is a list, so a count of one comes before the header.
    EXPECT_EQ(1u, r.get<uint32_t>());
    std::string frame;
    EXPECT_EQ(stamp, r.header(frame));
    EXPECT_EQ("QZSIM0001/map", frame);
    EXPECT_EQ("QZSIM0001/base_link", r.string());
    for (double v : {1.0, 2.0, 3.0, 0.1, 0.2, 0.3, 0.5}) EXPECT_EQ(v, r.get<double>());
    EXPECT_TRUE(r.done());
  }
  {
    Reader r(msgs[2].bytes);
    std::string frame;
    r.header(frame);
    EXPECT_EQ("slam", r.string());
    EXPECT_EQ(7u, r.get<uint64_t>());
    EXPECT_EQ(123456789, r.get<int64_t>());
    EXPECT_EQ(1, r.get<uint8_t>());
    EXPECT_EQ(1.5, r.get<double>());
    EXPECT_EQ(1500000000, r.get<int64_t>());
    // The extra values are a sequence: a count, then that many doubles. Slam puts one there.
    EXPECT_EQ(1u, r.get<uint32_t>());
    EXPECT_EQ(0.75, r.get<double>());  // the confidence
    EXPECT_TRUE(r.done());
  }
}

// An absent or invalid quantity is marked by -1 in the first element of its 3x3 covariance, while
// an all-zero covariance means that the value is valid but its accuracy is unknown. The reads
// follow the message's order: orientation, angular velocity, linear acceleration, each followed by
// nine covariance values.
TEST(RosMessages, ImuMarksWhatItDoesNotMeasure) {
  auto m = qzros::StreamMapping::make("imu_sensor", context());
  jb_qz::ImuData imu{};
  imu.vector1[2] = 9.81;  // accelerometer
  imu.vector2[2] = 0.5;   // gyroscope
  imu.flags[0] = 1;       // accelerometer valid, gyroscope not
  const auto msgs = encode(*m, &imu, sizeof imu, {}, sample_at(0));
  ASSERT_EQ(2u, msgs.size());
  Reader r(msgs[0].bytes);
  std::string frame;
  r.header(frame);
  EXPECT_EQ("QZSIM0001/imu", frame);
  for (int i = 0; i < 4; ++i) r.get<double>();
  EXPECT_EQ(-1.0, r.get<double>());  // orientation: not given
  for (int i = 1; i < 9; ++i) r.get<double>();
  // A braced list is evaluated from left to right, so the three reads are taken in x, y, z order.
  // The value is still written although its flag is off; the -1 that follows is what tells a
  // consumer to ignore it.
  const double gyro[3] = {r.get<double>(), r.get<double>(), r.get<double>()};
  EXPECT_EQ(0.5, gyro[2]);
  EXPECT_EQ(-1.0, r.get<double>());  // gyroscope flagged invalid
  for (int i = 1; i < 9; ++i) r.get<double>();
  const double accel[3] = {r.get<double>(), r.get<double>(), r.get<double>()};
  EXPECT_EQ(9.81, accel[2]);
  EXPECT_EQ(0.0, r.get<double>());  // accelerometer: valid, covariance unknown
  for (int i = 1; i < 9; ++i) r.get<double>();
  EXPECT_TRUE(r.done());
}

// The image's bytes arrive in pieces (as a live record's are); the message
// holds them in order. A sample whose payload is short emits nothing.
TEST(RosMessages, ImagesTakeTheirBytesFromThePayloadAndRefuseShortOnes) {
  jb_qz::ColorImageDataRef c{};
  c.format = QZ_COLOR_FORMAT_BGR;
  c.width = 4;
  c.height = 2;
  c.size = 24;
  // A non-null mark, not a readable address: the image bytes have to come from the pieces, and a
  // mapping that followed this pointer would crash.
  c.data = reinterpret_cast<const uint8_t*>(1);
  std::vector<uint8_t> bytes(24);
  // The values run from 0 to 69 without repeating, so a swapped or dropped piece shows up in the
  // comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 3);
  auto m = qzros::StreamMapping::make("color_camera", context());
  EXPECT_EQ("/qz/QZSIM0001/color/image_raw", m->outputs()[0].topic);
  // The cut at 10 falls inside the first 12-byte row, so pieces need not match rows.
  const auto msgs = encode(*m, &c, sizeof c, {{bytes.data(), 10}, {bytes.data() + 10, 14}}, sample_at(5));
  ASSERT_EQ(2u, msgs.size());
  Reader r(msgs[0].bytes);
  std::string frame;
  r.header(frame);
  EXPECT_EQ("QZSIM0001/color", frame);
  // Height comes before width in the message; the row step further down is 4 pixels of 3 bytes,
  // 12.
  EXPECT_EQ(2u, r.get<uint32_t>());
  EXPECT_EQ(4u, r.get<uint32_t>());
  EXPECT_EQ("bgr8", r.string());
  EXPECT_EQ(0, r.get<uint8_t>());
  EXPECT_EQ(12u, r.get<uint32_t>());
  EXPECT_EQ(bytes, r.octets());
  EXPECT_TRUE(r.done());

  // Twenty-three bytes for a 24-byte image, then a record one byte too small. In both cases the
  // result must be completely empty, so not even the SampleInfo message may go out for a refused
  // sample.
  EXPECT_TRUE(encode(*m, &c, sizeof c, {{bytes.data(), 23}}, sample_at(5), false).empty());
  EXPECT_TRUE(encode(*m, &c, sizeof c - 1, {{bytes.data(), 24}}, sample_at(5), false).empty());
}

// Depth in millimetres passes unchanged as 16UC1; any other unit becomes
// 32FC1 metres.
TEST(RosMessages, DepthKeepsMillimetresAndConvertsOtherUnitsToMetres) {
  const uint16_t units[4] = {0, 1000, 2500, 65535};
  const struct {
    double scalar;
    const char* encoding;
    // The metres are the units times the scalar, so 65535 at 0.0005 gives 32.7675. They stay empty
    // in the millimetre case, which is compared byte for byte with the input instead.
    float metres[4];
  } cases[] = {{0.001, "16UC1", {}}, {0.0005, "32FC1", {0.0f, 0.5f, 1.25f, 32.7675f}}};
  for (const auto& k : cases) {
    jb_qz::DepthImageDataRef d{};
    d.format = QZ_DEPTH_FORMAT_DEPTH16;
    d.width = 2;
    d.height = 2;
    d.size = 8;
    d.scalar = k.scalar;
    d.data = reinterpret_cast<const uint8_t*>(1);
    auto m = qzros::StreamMapping::make("tof_camera", context());
    const auto msgs = encode(*m, &d, sizeof d, {{reinterpret_cast<const uint8_t*>(units), 8}}, sample_at(0));
    ASSERT_EQ(2u, msgs.size());
    Reader r(msgs[0].bytes);
    std::string frame;
    r.header(frame);
    EXPECT_EQ(2u, r.get<uint32_t>());
    EXPECT_EQ(2u, r.get<uint32_t>());
    EXPECT_EQ(k.encoding, r.string());
    r.get<uint8_t>();
    const uint32_t step = r.get<uint32_t>();
    const std::vector<uint8_t> data = r.octets();
    if (std::string(k.encoding) == "16UC1") {
      EXPECT_EQ(4u, step);
      EXPECT_EQ(0, std::memcmp(units, data.data(), 8));
    } else {
      // Converted pixels are four-byte floats, so a row of two takes 8 bytes rather than 4 and the
      // four pixels take 16.
      EXPECT_EQ(8u, step);
      ASSERT_EQ(16u, data.size());
      for (int i = 0; i < 4; ++i) {
        float v;
        std::memcpy(&v, data.data() + 4 * i, 4);
        EXPECT_FLOAT_EQ(k.metres[i], v);
      }
    }
  }
}

// One message per image of a set that had bytes, on that entry's topic.
TEST(RosMessages, ImageSetsGiveOneImagePerEntryWithBytes) {
  jb_qz::FisheyeImagesDataRef f{};
  f.image_count = 3;
  for (int k = 0; k < 3; ++k) {
    f.images[k].width = 3;
    f.images[k].height = 2;
    // The middle image has a null pointer and so no bytes in the payload. The 12 bytes are images
    // 0 and 2 at 6 bytes each, which is why image 2 is expected to start at byte 6.
    f.images[k].data = reinterpret_cast<const uint8_t*>(k == 1 ? 0 : 1);
  }
  f.trailing_value = 99;
  std::vector<uint8_t> bytes(12);
  for (std::size_t i = 0; i < 12; ++i) bytes[i] = static_cast<uint8_t>(i);
  auto m = qzros::StreamMapping::make("fisheye_cameras", context());
  const auto msgs = encode(*m, &f, sizeof f, {{bytes.data(), bytes.size()}}, sample_at(0));
  // Two images and the SampleInfo. The skipped image does not shift the numbering: image 2 still
  // goes to output 2 and keeps its own topic and frame.
  ASSERT_EQ(3u, msgs.size());
  EXPECT_EQ(0u, msgs[0].output);
  EXPECT_EQ(2u, msgs[1].output);
  EXPECT_EQ("/qz/QZSIM0001/fisheye/2/image_raw", m->outputs()[2].topic);
  Reader r(msgs[1].bytes);
  std::string frame;
  r.header(frame);
  EXPECT_EQ("QZSIM0001/fisheye_2", frame);
  r.get<uint32_t>();
  r.get<uint32_t>();
  EXPECT_EQ("mono8", r.string());
  r.get<uint8_t>();
  EXPECT_EQ(3u, r.get<uint32_t>());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 6, bytes.end()), r.octets());
}

// GGA sentences with a good checksum give a fix; every sentence is kept as bytes.
TEST(RosMessages, GpsGivesAFixWhenTheSentenceHoldsOne) {
  // Angles are degrees and minutes run together: 4807.038 is 48 + 7.038 / 60 = 48.1173, and S or W
  // makes the result negative. Altitude is the sum of the two heights, 545.4 + 46.9 = 592.3.
  // Quality 0 still gives a fix message, with status -1 and zeros. The fourth sentence is the
  // first with its checksum off by one, and the fifth is well formed but of another kind.
  const struct {
    const char* sentence;
    bool fix;
    int8_t status;
    double latitude, longitude, altitude;
  } cases[] = {
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n", true, 0, 48.1173, 11.516667, 592.3},
      {"$GNGGA,000000,3351.000,S,15112.000,W,2,08,0.9,10.0,M,-5.0,M,,*7A\r\n", true, 2, -33.85, -151.2, 5.0},
      {"$GPGGA,000000,,,,,0,00,,,M,,M,,*66\r\n", true, -1, 0, 0, 0},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*48\r\n", false, 0, 0, 0, 0},
      {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n", false, 0, 0, 0, 0},
      {"not nmea", false, 0, 0, 0, 0},
  };
  auto m = qzros::StreamMapping::make("gps_stream", context());
  for (const auto& k : cases) {
    const std::string text = k.sentence;
    jb_qz::ByteListData b{};
    b.size = static_cast<uint32_t>(text.size());
    b.data = reinterpret_cast<uint8_t*>(1);
    const auto msgs =
        encode(*m, &b, sizeof b, {{reinterpret_cast<const uint8_t*>(text.data()), text.size()}}, sample_at(0));
    ASSERT_EQ(k.fix ? 3u : 2u, msgs.size()) << text;
    // The fix, when there is one, is emitted before the raw sentence, which moves the sentence to
    // index 1.
    const Message& nmea = msgs[k.fix ? 1 : 0];
    EXPECT_EQ("/qz/QZSIM0001/gps/nmea", m->outputs()[nmea.output].topic);
    {
      Reader r(nmea.bytes);
      std::string frame;
      r.header(frame);
      const auto data = r.octets();
      EXPECT_EQ(text, std::string(data.begin(), data.end()));
    }
    if (!k.fix) continue;
    EXPECT_EQ("/qz/QZSIM0001/gps/fix", m->outputs()[msgs[0].output].topic);
    Reader r(msgs[0].bytes);
    std::string frame;
    r.header(frame);
    EXPECT_EQ("QZSIM0001/gps", frame);
    EXPECT_EQ(k.status, r.get<int8_t>()) << text;
    EXPECT_EQ(1, r.get<uint16_t>());
    EXPECT_NEAR(k.latitude, r.get<double>(), 1e-6) << text;
    EXPECT_NEAR(k.longitude, r.get<double>(), 1e-6) << text;
    EXPECT_NEAR(k.altitude, r.get<double>(), 1e-9) << text;
  }
}

// Lists: every object with its keypoints and label, in the payload's order.
TEST(RosMessages, ObjectListsCarryEveryObjectAndKeypoint) {
  jb_qz::ObjectData objects[2]{};
  objects[0].class_id = 3;
  objects[0].track_id = 11;
  objects[0].confidence = 0.9;
  objects[0].keypoint_count = 2;
  std::strcpy(objects[0].label, "person");
  objects[1].class_id = 4;
  objects[1].track_id = 12;
  std::strcpy(objects[1].label, "cup");
  // Keypoints form one flat array in object order. Both belong to the first object and the second
  // has none, so indexing points by k alone is enough in the loop below.
  const jb_qz::KeypointData points[2] = {{1, 2, 0.5}, {3, 4, 0.25}};
  jb_qz::ObjectListData list{};
  list.object_count = 2;
  list.objects = reinterpret_cast<jb_qz::ObjectData*>(1);
  list.keypoints = reinterpret_cast<jb_qz::KeypointData*>(1);
  auto m = qzros::StreamMapping::make("object_detector", context());
  const auto msgs = encode(*m, &list, sizeof list,
                           {{reinterpret_cast<const uint8_t*>(objects), sizeof objects},
                            {reinterpret_cast<const uint8_t*>(points), sizeof points}},
                           sample_at(0));
  ASSERT_EQ(2u, msgs.size());
  Reader r(msgs[0].bytes);
  std::string frame;
  r.header(frame);
  ASSERT_EQ(2u, r.get<uint32_t>());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(objects[i].class_id, r.get<int32_t>());
    EXPECT_EQ(objects[i].track_id, r.get<int32_t>());
    EXPECT_EQ(objects[i].confidence, r.get<double>());
    // Four doubles between the confidence and the label are read past, not checked.
    for (int k = 0; k < 4; ++k) r.get<double>();
    EXPECT_EQ(objects[i].label, r.string());
    const uint32_t n = r.get<uint32_t>();
    ASSERT_EQ(objects[i].keypoint_count, n);
    for (uint32_t k = 0; k < n; ++k) {
      EXPECT_EQ(points[k].x, r.get<double>());
      EXPECT_EQ(points[k].y, r.get<double>());
      EXPECT_EQ(points[k].score, r.get<double>());
    }
  }
  EXPECT_TRUE(r.done());
  // Claiming a third object the payload does not hold: nothing emitted.
  list.object_count = 3;
  // Both pieces are unchanged, so the count in the record is the sole reason for the refusal.
  EXPECT_TRUE(encode(*m, &list, sizeof list,
                     {{reinterpret_cast<const uint8_t*>(objects), sizeof objects},
                      {reinterpret_cast<const uint8_t*>(points), sizeof points}},
                     sample_at(0), false)
                  .empty());
}

}  // namespace

namespace {

// A recording's stamps: the clocks' distance from its meta (to the
// nanosecond, or to the second for recordings that kept only started_utc),
// the store time while the estimator has too little to go on.
TEST(RosStamps, OfflineStampsTakeTheRecordingsClockDistance) {
  // The distance is wall start minus steady start. In the first case 1766300000000001000 - 1000
  // leaves 1766300000000000000; in the second the UTC text is 1766302400 s, less one second of
  // steady time. Without any wall time the distance is 0, and stamps stay on the steady clock.
  const struct {
    std::map<std::string, std::string> meta;
    int64_t distance;
  } cases[] = {
      {{{"started_ns", "1000"}, {"started_wall_ns", "1766300000000001000"}}, 1766300000000000000},
      {{{"started_ns", "1000000000"}, {"started_utc", "2025-12-21T07:33:20Z"}}, 1766302400000000000 - 1000000000},
      {{{"started_ns", "5"}}, 0},
  };
  for (const auto& c : cases) {
    qzros::Stamps stamps = qzros::Stamps::offline(c.meta);
    EXPECT_EQ(c.distance, stamps.wall_minus_steady_ns());
    // One sample noted: far too few for the model, so the store time.
    stamps.note(jb_qz::QZ_STREAM_IMU_SENSOR, 123456789, 2000000000);
    EXPECT_EQ(2000000000 + c.distance, stamps.stamp_ns(true, 123456789, 2000000000));
    // A sample without a device time gets its store time plus the distance, however many samples
    // have been noted.
    EXPECT_EQ(3000000000 + c.distance, stamps.stamp_ns(false, 0, 3000000000));
    EXPECT_FALSE(stamps.source().empty());
  }
}

}  // namespace
