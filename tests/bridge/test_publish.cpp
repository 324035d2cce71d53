// qzmon publish and qzmon subscribe as two processes, the way a ROS 2 node on
// another machine would see the device: on loopback (a Cyclone configuration
// that names only `lo`, multicast off, the peer listed), and across two
// network namespaces joined by a veth pair that the test makes and removes
// (as root only). Nothing goes to any other interface.
//
// The publisher's log says, per message, what qzlib handed out (sequence
// numbers, pixel digests, pose values) and a digest of the CDR it wrote;
// the subscriber's log says what it decoded from what arrived. The checks
// compare the two.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qzmon_run.h"
#include "temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using qzmontest::lines_of;
using qzmontest::read_file;

// A child process with stdout and stderr in files, ended by the test or by
// itself, killed only when it outlives the give-up.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& dir, const std::string& name) {
    out_ = dir / (name + ".out");
    err_ = dir / (name + ".err");
    std::vector<std::string> text = args;
    std::vector<char*> argv;
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The test's own DDS settings only: no configuration or domain of the
    // environment, no recording played back.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("CYCLONEDDS_", 0) == 0 || entry.rfind("ROS_", 0) == 0 || entry.rfind("QZSIM_PLAYBACK", 0) == 0)
        continue;
      env.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << args[0] << ": " << rc;
      pid_ = -1;
    }
  }
  ~Child() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() {
    if (pid_ <= 0 || done_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
    return !done_;
  }
  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }
  // The exit status; -1 when it had to be killed or died of a signal.
  int wait(std::chrono::seconds give_up) {
    const Clock::time_point end = Clock::now() + give_up;
    while (running()) {
      if (Clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        done_ = true;
        ADD_FAILURE() << "a child did not end; killed";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pid_ > 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool done_ = false;
  fs::path out_, err_;
};

// A log line: the topic, then key=value words.
struct Entry {
  std::string topic;
  std::map<std::string, std::string> values;
  const std::string& operator[](const std::string& key) const {
    static const std::string none;
    auto it = values.find(key);
    return it == values.end() ? none : it->second;
  }
};

std::map<std::string, std::vector<Entry>> read_log(const fs::path& path) {
  std::map<std::string, std::vector<Entry>> topics;
  for (const std::string& line : lines_of(read_file(path))) {
    std::istringstream words(line);
    Entry e;
    words >> e.topic;
    for (std::string w; words >> w;) {
      const std::size_t eq = w.find('=');
      if (eq != std::string::npos) e.values[w.substr(0, eq)] = w.substr(eq + 1);
    }
    topics[e.topic].push_back(e);
  }
  return topics;
}

using Logs = std::map<std::string, std::vector<Entry>>;
using Enough = std::function<bool(const Logs& published, const Logs& received)>;

// Where the two sides run and how they reach each other.
struct Link {
  std::vector<std::string> publisher_prefix, subscriber_prefix;  // e.g. ip netns exec A
  std::string publisher_interface, subscriber_interface;
  std::string publisher_peer, subscriber_peer;  // the address of the other side
};

int test_domain() { return 1 + static_cast<int>(getpid() % 200); }

struct Exchange {
  int publisher_status = -1, subscriber_status = -1;
  std::string publisher_out, publisher_err, subscriber_out, subscriber_err;
  std::map<std::string, std::vector<Entry>> published, received;
};

// At least `n` of each topic received.
Enough at_least(const std::map<std::string, std::size_t>& wanted) {
  return [wanted](const Logs&, const Logs& received) {
    for (const auto& w : wanted) {
      auto it = received.find(w.first);
      if (it == received.end() || it->second.size() < w.second) return false;
    }
    return true;
  };
}

Enough basic_streams(const std::string& ns) {
  return at_least({{ns + "/imu", 300}, {ns + "/imu/info", 300}, {ns + "/slam", 60}, {ns + "/color/image_raw", 5}});
}
const char kBasicStreams[] = "imu_sensor,slam,color_camera";


// Publishes the simulated device's `streams` until `enough` says the logs
// hold enough, then stops the publisher with SIGINT; the subscriber ends
// when it sees the writers go.
Exchange publish_and_subscribe(const Link& link, const std::string& ns, const std::string& streams,
                               const Enough& enough, const std::vector<std::string>& publisher_extra = {}) {
  qztest::TempDir dir;
  const std::string domain = std::to_string(test_domain());
  const fs::path plog = dir.path() / "publisher.log", slog = dir.path() / "subscriber.log";
  std::vector<std::string> sub = link.subscriber_prefix;
  for (const char* a : {QZMON_PATH, "subscribe", "--until-gone", "--seconds", "120"}) sub.push_back(a);
  for (const std::string& a : {std::string("--domain"), domain, std::string("--namespace"), ns,
                               std::string("--interface"), link.subscriber_interface, std::string("--peers"),
                               link.subscriber_peer, std::string("--log"), slog.string()})
    sub.push_back(a);
  Child subscriber(sub, dir.path(), "subscriber");
  std::vector<std::string> pub = link.publisher_prefix;
  for (const char* a : {QZMON_PATH, "publish", "--streams"}) pub.push_back(a);
  pub.push_back(streams);
  for (const std::string& a : {std::string("--domain"), domain, std::string("--namespace"), ns,
                               std::string("--interface"), link.publisher_interface, std::string("--peers"),
                               link.publisher_peer, std::string("--log"), plog.string()})
    pub.push_back(a);
  pub.insert(pub.end(), publisher_extra.begin(), publisher_extra.end());
  Child publisher(pub, dir.path(), "publisher");

  // A generous give-up: the run lasts as long as the samples take to come.
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (enough(read_log(plog), read_log(slog)) || Clock::now() > give_up || !publisher.running() ||
        !subscriber.running())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  publisher.signal(SIGINT);
  Exchange run;
  run.publisher_status = publisher.wait(std::chrono::seconds(60));
  run.subscriber_status = subscriber.wait(std::chrono::seconds(60));
  run.publisher_out = publisher.out();
  run.publisher_err = publisher.err();
  run.subscriber_out = subscriber.out();
  run.subscriber_err = subscriber.err();
  run.published = read_log(plog);
  run.received = read_log(slog);
  return run;
}

// A reliable topic: from the first sample the subscriber got (samples
// written before the two matched are not kept for it: volatile), every
// sample arrived, in order, byte for byte.
void expect_every_sample_from_the_first(const Exchange& run, const std::string& topic) {
  SCOPED_TRACE(topic);
  const auto pub = run.published.find(topic);
  const auto sub = run.received.find(topic);
  ASSERT_NE(pub, run.published.end());
  ASSERT_NE(sub, run.received.end());
  const std::vector<Entry>& sent = pub->second;
  const std::vector<Entry>& got = sub->second;
  ASSERT_FALSE(got.empty());
  std::size_t first = 0;
  while (first < sent.size() && sent[first]["stamp"] != got[0]["stamp"]) ++first;
  ASSERT_LT(first, sent.size()) << "the first sample received was never published";
  ASSERT_EQ(got.size(), sent.size() - first) << "samples lost or added after the first";
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i]["stamp"], sent[first + i]["stamp"]) << i;
    ASSERT_EQ(got[i]["cdr"], sent[first + i]["cdr"]) << i;
    ASSERT_EQ(got[i]["bytes"], sent[first + i]["bytes"]) << i;
  }
}

void expect_published_and_received(const Exchange& run, const std::string& ns) {
  EXPECT_EQ(run.publisher_status, 0) << run.publisher_err;
  EXPECT_EQ(run.subscriber_status, 0) << run.subscriber_err;
  // One line per topic on start: name, type, QoS.
  for (const char* line : {"/imu  sensor_msgs/msg/Imu  reliable, keep last 1000",
                           "/slam  geometry_msgs/msg/PoseStamped  reliable, keep last 1000",
                           "/color/image_raw  sensor_msgs/msg/Image  best effort, keep last 5"})
    EXPECT_NE(run.publisher_out.find("publishing " + ns + line + "\n"), std::string::npos)
        << line << "\n" << run.publisher_out;
  // The subscriber saw each writer go when the publisher ended.
  for (const char* topic : {"/imu", "/slam", "/color/image_raw"})
    EXPECT_NE(run.subscriber_err.find("writer of " + ns + topic + " gone"), std::string::npos) << run.subscriber_err;

  // IMU and pose: reliable, every sample; the sequence numbers qzlib gave
  // them come through the info topic one after another.
  expect_every_sample_from_the_first(run, ns + "/imu");
  expect_every_sample_from_the_first(run, ns + "/imu/info");
  expect_every_sample_from_the_first(run, ns + "/slam");
  const auto info = run.received.find(ns + "/imu/info");
  ASSERT_NE(info, run.received.end());
  EXPECT_GE(info->second.size(), 300u);
  EXPECT_GE(run.received.at(ns + "/slam").size(), 60u);
  for (std::size_t i = 1; i < info->second.size(); ++i)
    ASSERT_EQ(std::stoull(info->second[i]["sequence"]), std::stoull(info->second[i - 1]["sequence"]) + 1) << i;

  // Pose values as qzlib held them (the publisher logs the record's own).
  std::map<std::string, const Entry*> poses;
  for (const Entry& e : run.published.at(ns + "/slam")) poses[e["stamp"]] = &e;
  for (const Entry& e : run.received.at(ns + "/slam")) {
    const Entry& sent = *poses.at(e["stamp"]);
    EXPECT_EQ(e["position"], sent["position"]);
    EXPECT_EQ(e["orientation"], sent["orientation"]);
  }

  // Images: best effort, so some may be missing, but each that came is
  // whole: its size, encoding and pixels are what qzlib's getter held.
  std::map<std::string, const Entry*> frames;
  for (const Entry& e : run.published.at(ns + "/color/image_raw")) frames[e["stamp"]] = &e;
  const auto& images = run.received.at(ns + "/color/image_raw");
  EXPECT_GE(images.size(), 5u);
  for (const Entry& e : images) {
    ASSERT_TRUE(frames.count(e["stamp"])) << e["stamp"];
    const Entry& sent = *frames.at(e["stamp"]);
    EXPECT_EQ(e["width"], "1280");
    EXPECT_EQ(e["height"], "720");
    EXPECT_EQ(e["encoding"], "rgb8");
    EXPECT_EQ(e["step"], "3840");
    EXPECT_EQ(e["pixels"], sent["pixels"]);
    EXPECT_EQ(e["pixels"], "2764800");
    EXPECT_EQ(e["digest"], sent["digest"]);
    EXPECT_EQ(e["cdr"], sent["cdr"]);
  }
}

const char* const kEveryStreamButCameras[] = {
    "slam",           "imu_sensor",        "event_stream",        "orientation_stream",
    "gaze_stream",    "iris_stream",       "gesture_stream",      "gps_stream",
    "gps_distance_stream",                 "terrestrial_magnetism_stream",
    "external_stream", "mic_stream",       "object_detector",     "object_detector_RKNN3588",
    "device_status_stream",                "clamp_stream",        "spheretrack_stream"};

std::string test_namespace() { return "/qz/test" + std::to_string(getpid()); }

TEST(Publish, TwoProcessesOnLoopback) {
  Link link;
  link.publisher_interface = link.subscriber_interface = "lo";
  link.publisher_peer = link.subscriber_peer = "127.0.0.1";
  const std::string ns = test_namespace();
  const Exchange run = publish_and_subscribe(link, ns, kBasicStreams, basic_streams(ns));
  expect_published_and_received(run, ns);
}

// Compressed images (where qzmon has the viewer's encoders): the colour
// camera as sensor_msgs/CompressedImage on image_raw/compressed, each a whole
// JPEG, byte for byte what was written.
TEST(Publish, JpegImagesArriveWhole) {
  Link link;
  link.publisher_interface = link.subscriber_interface = "lo";
  link.publisher_peer = link.subscriber_peer = "127.0.0.1";
  const std::string ns = test_namespace();
  const std::string topic = ns + "/color/image_raw/compressed";
  const Exchange run = publish_and_subscribe(link, ns, "color_camera", at_least({{topic, 5}}), {"--images", "jpeg"});
  if (run.publisher_status == 2 && run.publisher_err.find("was not built") != std::string::npos)
    GTEST_SKIP() << run.publisher_err;
  EXPECT_EQ(run.publisher_status, 0) << run.publisher_err;
  EXPECT_EQ(run.subscriber_status, 0) << run.subscriber_err;
  EXPECT_NE(run.publisher_out.find("publishing " + topic + "  sensor_msgs/msg/CompressedImage  best effort, keep last 5\n"),
            std::string::npos)
      << run.publisher_out;
  std::map<std::string, const Entry*> sent;
  ASSERT_TRUE(run.published.count(topic));
  for (const Entry& e : run.published.at(topic)) sent[e["stamp"]] = &e;
  ASSERT_TRUE(run.received.count(topic));
  EXPECT_GE(run.received.at(topic).size(), 5u);
  for (const Entry& e : run.received.at(topic)) {
    ASSERT_TRUE(sent.count(e["stamp"])) << e["stamp"];
    EXPECT_EQ(e["format"], "jpeg");
    EXPECT_EQ(e["first"], "ffd8");
    EXPECT_EQ(e["last"], "ffd9");
    EXPECT_EQ(e["cdr"], sent.at(e["stamp"])->values.at("cdr"));
  }
}

// Every message type: each stream but the cameras (their type, Image, is
// the colour camera's of the tests above, and their frames would only load
// the machine) on its topics, with its info: each arrives, and a subscriber
// reading with the IDL-generated type decodes every sample of it, byte for
// byte what was written. A sample the type did not fit would be dropped by
// Cyclone, not logged.
TEST(Publish, EveryMessageTypeArrivesDecoded) {
  Link link;
  link.publisher_interface = link.subscriber_interface = "lo";
  link.publisher_peer = link.subscriber_peer = "127.0.0.1";
  const std::string ns = test_namespace();
  std::string all;
  for (const char* stem : kEveryStreamButCameras) all += std::string(all.empty() ? "" : ",") + stem;
  // Until every topic the publisher wrote (under the namespace) has arrived
  // at least three times, so that each has samples after the first.
  const Enough every = [&](const Logs& published, const Logs& received) {
    if (published.size() < 34) return false;
    for (const auto& p : published) {
      if (p.first.rfind(ns + "/", 0) != 0) continue;
      auto it = received.find(p.first);
      if (it == received.end() || it->second.size() < 3) return false;
    }
    return true;
  };
  const Exchange run = publish_and_subscribe(link, ns, all, every);
  EXPECT_EQ(run.publisher_status, 0) << run.publisher_err;
  EXPECT_EQ(run.subscriber_status, 0) << run.subscriber_err;
  std::size_t topics = 0;
  for (const auto& p : run.published) {
    if (p.first.rfind(ns + "/", 0) != 0) continue;  // /tf is outside the namespace
    ++topics;
    expect_every_sample_from_the_first(run, p.first);
  }
  // 17 streams, each with its info topic; GPS gives a fix and the sentence.
  EXPECT_EQ(topics, 35u);
}

// Two hosts: network namespaces joined by a veth pair, addresses of the
// test's own (a /30 of 10.231.0.0/16), removed at the end whatever happens.
class TwoHosts {
 public:
  TwoHosts() {
    const std::string id = std::to_string(getpid() % 100000);
    a_ = "qzpubA" + id;
    b_ = "qzpubB" + id;
    va_ = "qza" + id;
    vb_ = "qzb" + id;
    const unsigned n = static_cast<unsigned>(getpid()) % 16000;
    const std::string base = "10.231." + std::to_string(n / 64) + ".";
    address_a_ = base + std::to_string((n % 64) * 4 + 1);
    address_b_ = base + std::to_string((n % 64) * 4 + 2);
    made_ = sh("ip netns add " + a_) && sh("ip netns add " + b_) &&
            sh("ip link add " + va_ + " netns " + a_ + " type veth peer name " + vb_ + " netns " + b_) &&
            sh(in_a() + "ip addr add " + address_a_ + "/30 dev " + va_) &&
            sh(in_b() + "ip addr add " + address_b_ + "/30 dev " + vb_) && sh(in_a() + "ip link set " + va_ + " up") &&
            sh(in_b() + "ip link set " + vb_ + " up") && sh(in_a() + "ip link set lo up") &&
            sh(in_b() + "ip link set lo up");
  }
  ~TwoHosts() {
    // Deleting a namespace deletes its end of the pair, and the pair with it.
    sh("ip netns del " + a_ + " 2>/dev/null");
    sh("ip netns del " + b_ + " 2>/dev/null");
  }
  bool made() const { return made_; }
  Link link() const {
    Link l;
    l.publisher_prefix = {"ip", "netns", "exec", a_};
    l.subscriber_prefix = {"ip", "netns", "exec", b_};
    l.publisher_interface = va_;
    l.subscriber_interface = vb_;
    l.publisher_peer = address_b_;
    l.subscriber_peer = address_a_;
    return l;
  }
  std::string in_a() const { return "ip netns exec " + a_ + " "; }
  std::string in_b() const { return "ip netns exec " + b_ + " "; }
  static bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

 private:
  std::string a_, b_, va_, vb_, address_a_, address_b_;
  bool made_ = false;
};

TEST(Publish, TwoHostsJoinedByAVethPair) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  if (!TwoHosts::sh("ip -V")) GTEST_SKIP() << "needs ip (iproute2)";
  TwoHosts hosts;
  if (!hosts.made()) GTEST_SKIP() << "cannot make network namespaces and a veth pair here";
  const std::string ns = test_namespace();
  const Exchange run = publish_and_subscribe(hosts.link(), ns, kBasicStreams, basic_streams(ns));
  expect_published_and_received(run, ns);
}

// The subscriber's final figure `column` (received, lost) of `topic`.
long final_figure(const std::string& out, const std::string& topic, const std::string& column) {
  const auto lines = lines_of(out);
  std::size_t at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(" in all ") != std::string::npos) at = i;
  for (std::size_t i = at; i < lines.size(); ++i) {
    std::istringstream words(lines[i]);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty() || w[0] != topic) continue;
    // topic type qos... writers received lost p50 p99: from the end.
    if (w.size() < 6) return -1;
    const std::size_t received = w.size() - 4, lost = w.size() - 3;
    return std::stol(w[column == "lost" ? lost : received]);
  }
  return -1;
}

// The link between the two namespaces drops a tenth of the UDP packets
// arriving at the subscriber's side (nftables, in its namespace): reliable
// topics still deliver every sample, repaired; best effort loses samples and
// the subscriber counts them.
TEST(Publish, ReliableRepairsALossyLinkAndBestEffortCountsTheLosses) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  if (!TwoHosts::sh("ip -V") || !TwoHosts::sh("nft --version")) GTEST_SKIP() << "needs ip (iproute2) and nft (nftables)";
  TwoHosts hosts;
  if (!hosts.made()) GTEST_SKIP() << "cannot make network namespaces and a veth pair here";
  ASSERT_TRUE(TwoHosts::sh(hosts.in_b() + "nft add table inet qzloss"));
  ASSERT_TRUE(TwoHosts::sh(hosts.in_b() + "nft add chain inet qzloss input '{ type filter hook input priority 0; }'"));
  ASSERT_TRUE(TwoHosts::sh(hosts.in_b() + "nft add rule inet qzloss input meta l4proto udp numgen random mod 10 == 0 drop"));
  const std::string ns = test_namespace();
  {
    const Exchange run = publish_and_subscribe(
        hosts.link(), ns, "imu_sensor,slam",
        at_least({{ns + "/imu", 300}, {ns + "/imu/info", 300}, {ns + "/slam", 60}}));
    EXPECT_EQ(run.publisher_status, 0) << run.publisher_err;
    EXPECT_EQ(run.subscriber_status, 0) << run.subscriber_err;
    expect_every_sample_from_the_first(run, ns + "/imu");
    expect_every_sample_from_the_first(run, ns + "/imu/info");
    expect_every_sample_from_the_first(run, ns + "/slam");
  }
  {
    const Exchange run = publish_and_subscribe(hosts.link(), ns, "imu_sensor",
                                               at_least({{ns + "/imu", 300}, {ns + "/imu/info", 300}}),
                                               {"--best-effort"});
    EXPECT_EQ(run.publisher_status, 0) << run.publisher_err;
    EXPECT_EQ(run.subscriber_status, 0) << run.subscriber_err;
    // The info topic's row counts the gaps in the sample numbers.
    const std::string info = ns + "/imu/info";
    const long received = final_figure(run.subscriber_out, info, "received");
    const long lost = final_figure(run.subscriber_out, info, "lost");
    ASSERT_TRUE(run.received.count(info));
    const auto& got = run.received.at(info);
    EXPECT_EQ(static_cast<long>(got.size()), received) << run.subscriber_out;
    EXPECT_GT(lost, 0) << run.subscriber_out;
    // Exactly the numbers missing between the first and the last received.
    const long span = static_cast<long>(std::stoull(got.back()["sequence"]) - std::stoull(got.front()["sequence"]) + 1);
    EXPECT_EQ(lost, span - received) << run.subscriber_out;
  }
}

// Bad command lines: one line on stderr, exit 2, nothing opened.
TEST(Publish, BadInputIsOneLineAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  const Case cases[] = {
      {{"publish", "--streams", "imu_sensor,nosuch"}, "qzmon: unknown stream 'nosuch' (see qzmon --help for the stream names)"},
      {{"publish", "--domain", "233"}, "qzmon: --domain needs a domain id from 0 to 232, got '233'"},
      {{"subscribe", "--domain", "-1"}, "qzmon: --domain needs a domain id from 0 to 232, got '-1'"},
      {{"publish", "--namespace", "/qz/bad-name"},
       "qzmon: --namespace '/qz/bad-name' is not a valid ROS namespace: it may hold only letters, digits, '_' and '/'"},
      {{"subscribe", "--namespace", "qz"}, "qzmon: --namespace 'qz' is not a valid ROS namespace: it must start with '/'"},
      {{"publish", "--reliable", "--best-effort"}, "qzmon: --reliable and --best-effort exclude each other"},
      {{"publish", "--images", "tiff"}, "qzmon: --images takes raw, jpeg or png, got 'tiff'"},
      {{"subscribe", "--peers", "a,,b"}, "qzmon: --peers needs host names or addresses separated by commas, got 'a,,b'"},
  };
  qztest::TempDir dir;
  for (const Case& c : cases) {
    std::vector<std::string> args = {QZMON_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child(args, dir.path(), "bad");
    EXPECT_EQ(child.wait(std::chrono::seconds(60)), 2) << c.args[1];
    const auto err = lines_of(child.err());
    ASSERT_EQ(err.size(), 1u) << child.err();
    EXPECT_EQ(err[0], c.line);
    EXPECT_EQ(child.out(), "") << c.args[1];
  }
}

// A configuration Cyclone refuses (an interface that does not exist): one
// line with Cyclone's reason, exit 1.
TEST(Publish, AnInterfaceThatIsNotThereIsOneLine) {
  qztest::TempDir dir;
  Child child({QZMON_PATH, "subscribe", "--interface", "qznosuch0", "--peers", "127.0.0.1", "--seconds", "1"},
              dir.path(), "subscribe");
  EXPECT_EQ(child.wait(std::chrono::seconds(60)), 1);
  EXPECT_EQ(lines_of(child.err()),
            std::vector<std::string>{
                "qzmon: cannot create DDS domain 0: qznosuch0: does not match an available interface."});
}

}  // namespace
