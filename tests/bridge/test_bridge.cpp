// The bridge's pieces in one process: ROS names, the Cyclone configuration,
// and the raw CDR topic read back by a reader of the IDL-generated type.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "domain.h"
#include "names.h"
#include "raw_topic.h"
#include "sensor_msgs.h"

namespace {

using namespace qzbridge;

// Validity is reported twice, by the result and by `why`, and the two must agree: `why` stays
// empty exactly when the name is accepted. Each case gets a fresh string, so a reason left by one
// cannot satisfy the next.
TEST(Bridge, RosNamespaces) {
  struct Case {
    const char* ns;
    bool valid;
  };
  // The root "/" is the one accepted name that ends in a slash. The refused ones cover a missing
  // leading slash, an empty segment, a segment starting with a digit, and characters such as '-',
  // space, '~' and braces.
  const Case cases[] = {{"/", true},          {"/qz/QZSIM0001", true}, {"/a_b/c9", true}, {"", false},
                        {"qz", false},        {"/qz/", false},         {"/qz//x", false}, {"/qz/9a", false},
                        {"/qz/a-b", false},   {"/qz/a b", false},      {"/~/x", false},   {"/qz/{ns}", false}};
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(valid_namespace(c.ns, why), c.valid) << c.ns;
    EXPECT_EQ(why.empty(), c.valid) << c.ns;
  }
  // A serial that is already a legal segment passes unchanged. In "12-ab" the '-' becomes '_' and
  // a leading '_' covers the initial digit, giving "_12_ab".
  EXPECT_EQ(device_namespace("QZSIM0001"), "/qz/QZSIM0001");
  EXPECT_EQ(device_namespace("12-ab"), "/qz/_12_ab");
  std::string why;
  EXPECT_TRUE(valid_namespace(device_namespace("9 x/y"), why)) << why;
}

TEST(Bridge, TopicAndTypeNames) {
  EXPECT_EQ(dds_topic_name(ros_topic_name("/qz/S1", "imu")), "rt/qz/S1/imu");
  // The root namespace must not produce a doubled slash, and in the next check a name that is
  // already absolute ignores the namespace.
  EXPECT_EQ(ros_topic_name("/", "imu"), "/imu");
  EXPECT_EQ(ros_topic_name("/qz/S1", "/tf"), "/tf");
  EXPECT_EQ(dds_type_name("sensor_msgs/msg/Imu"), "sensor_msgs::msg::dds_::Imu_");
  EXPECT_EQ(ros_type_name("sensor_msgs::msg::dds_::Imu_"), "sensor_msgs/msg/Imu");
  // A type name needs exactly three non-empty parts with "msg" in the middle; anything else gives
  // an empty string, not a partly converted name.
  for (const char* bad : {"Imu", "sensor_msgs/Imu", "/msg/Imu", "a/msg/", "a/b/c/d"})
    EXPECT_EQ(dds_type_name(bad), "") << bad;
  EXPECT_EQ(ros_type_name("sensor_msgs::msg::Imu"), "");
}

TEST(Bridge, DomainIds) {
  struct Case {
    const char* text;
    bool valid;
    int value;
  };
  // 232 is the highest id accepted. The whole text must be the number, so a sign, leading space,
  // trailing letter or overflowing value is refused.
  const Case cases[] = {{"0", true, 0},   {"42", true, 42}, {"232", true, 232}, {"233", false, 0}, {"-1", false, 0},
                        {"", false, 0},   {"1x", false, 0}, {" 1", false, 0},   {"99999999999999999999", false, 0}};
  for (const Case& c : cases) {
    // -7 is outside the valid range, so finding it afterwards shows that a refused text leaves the
    // output untouched.
    int domain = -7;
    EXPECT_EQ(parse_domain_id(c.text, domain), c.valid) << c.text;
    EXPECT_EQ(domain, c.valid ? c.value : -7) << c.text;
  }
}

TEST(Bridge, ConfigurationKeepsToTheNamedInterfaceAndPeers) {
  NetworkOptions net;
  net.interface = "lo";
  net.peers = {"127.0.0.1"};
  const std::string xml = domain_config(net, nullptr);
  EXPECT_NE(xml.find("<NetworkInterface name=\"lo\"/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<AllowMulticast>false</AllowMulticast>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Peer address=\"127.0.0.1\"/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find(kLoopbackFragmentSize), std::string::npos) << xml;
  // A user's own configuration comes first, so the bridge's settings win.
  EXPECT_EQ(domain_config(net, "file:///etc/cyclone.xml").rfind("file:///etc/cyclone.xml,<CycloneDDS>", 0), 0u);
  // Another interface: by address, datagrams of Cyclone's default size.
  net.interface = "10.1.2.3";
  const std::string other = domain_config(net, nullptr);
  EXPECT_NE(other.find("<NetworkInterface address=\"10.1.2.3\"/>"), std::string::npos) << other;
  EXPECT_EQ(other.find(kLoopbackFragmentSize), std::string::npos) << other;
}

TEST(Bridge, RawBytesReadBackAsTheGeneratedType) {
  NetworkOptions net;
  net.interface = "lo";
  net.peers = {"127.0.0.1"};
  // The process id spreads concurrent runs over domains 100 to 199, all within the accepted range;
  // the topic name carries it too, for runs that share a domain.
  const int domain = 100 + static_cast<int>(getpid() % 100);
  Participant pub, sub;
  std::string error;
  ASSERT_TRUE(pub.create(domain, net, error)) << error;
  dds_qos_t* qos = make_qos(true, 10);
  const std::string topic_name = "rt/qz/test" + std::to_string(getpid()) + "/mag";
  RawTopic raw = create_raw_topic(pub.handle(), topic_name, "sensor_msgs::msg::dds_::MagneticField_", qos);
  ASSERT_GT(raw.topic, 0) << dds_error(raw.topic);
  dds_entity_t writer = dds_create_writer(pub.handle(), raw.topic, qos, nullptr);
  ASSERT_GT(writer, 0) << dds_error(writer);

  // Same topic name as the raw topic, but described by the generated type. The reader can only
  // match the writer if the type names agree as well.
  dds_entity_t topic = dds_create_topic(pub.handle(), &sensor_msgs_msg_dds__MagneticField__desc, topic_name.c_str(), qos, nullptr);
  ASSERT_GT(topic, 0) << dds_error(topic);
  dds_entity_t reader = dds_create_reader(pub.handle(), topic, qos, nullptr);
  ASSERT_GT(reader, 0) << dds_error(reader);

  // header {stamp {sec, nanosec}, frame_id}, Vector3, double[9]
  std::vector<uint8_t> cdr = {0, 1, 0, 0};
  // Alignment is counted after the 4-byte encapsulation header, hence the `- 4`. The frame id ends
  // at body offset 12 + 7 = 19, so the first double is padded to 24.
  auto put = [&](const void* p, size_t n, size_t align) {
    while ((cdr.size() - 4) % align) cdr.push_back(0);
    const std::size_t at = cdr.size();
    cdr.resize(at + n);
    std::memcpy(cdr.data() + at, p, n);
  };
  const int32_t sec = 12;
  const uint32_t nsec = 345;
  const char frame[] = "qz_mag";
  // CDR string lengths count the terminating NUL, so this is 7 for "qz_mag".
  const uint32_t len = sizeof frame;
  put(&sec, 4, 4);
  put(&nsec, 4, 4);
  put(&len, 4, 4);
  put(frame, sizeof frame, 1);
  const double field[3] = {1.5, -2.25, 3.125};
  for (double v : field) put(&v, 8, 8);
  for (int i = 0; i < 9; ++i) {
    const double v = i;
    put(&v, 8, 8);
  }
  // Wait for the match, then write.
  for (int i = 0; i < 500; ++i) {
    dds_publication_matched_status_t st;
    dds_get_publication_matched_status(writer, &st);
    // Polls for up to about five seconds, since a sample written before discovery completes may
    // never reach the reader.
    if (st.current_count > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(write_raw(writer, raw, std::move(cdr)), DDS_RETCODE_OK);
  // A null first pointer makes dds_take lend its own memory, which must be handed back with
  // dds_return_loan.
  void* samples[1] = {nullptr};
  dds_sample_info_t info;
  int n = 0;
  for (int i = 0; i < 500 && n <= 0; ++i) {
    n = dds_take(reader, samples, &info, 1, 1);
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(n, 1);
  const auto* m = static_cast<const sensor_msgs_msg_dds__MagneticField_*>(samples[0]);
  EXPECT_EQ(m->header.stamp.sec, 12);
  EXPECT_EQ(m->header.stamp.nanosec, 345u);
  EXPECT_STREQ(m->header.frame_id, "qz_mag");
  EXPECT_EQ(m->magnetic_field.y, -2.25);
  // The last double of the message: a padding or length error anywhere earlier would shift it.
  EXPECT_EQ(m->magnetic_field_covariance[8], 8.0);
  // Ends the loan, so `m` and its frame_id string must not be read after this.
  dds_return_loan(reader, samples, n);
  dds_delete_qos(qos);
}

}  // namespace
