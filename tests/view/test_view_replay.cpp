// The viewer on a replayed recording: the playback device looks like any
// other, so the page gets its images and IMU samples the same way.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "feed.h"
#include "qzlib.h"
#include "qzrec.h"
#include "qzrec_records.h"
#include "qzsim.h"
#include "server.h"
#include "temp_dir.h"

namespace {

constexpr const char* kSerial = "QZREC-VIEW";

using Clock = std::chrono::steady_clock;
// Bounds the waits for what a healthy run sees within milliseconds or a
// second; only a broken run reaches it.
constexpr auto kGiveUp = std::chrono::seconds(60);

// 100 ms of IMU at 1 kHz and ten 64x48 colour images, stored 10 ms apart.
void write_recording(const std::string& path) {
  qzrec::Writer w(path);
  w.set_meta("serial", std::string(kSerial));
  const int imu = w.add_stream(qzrec::describe<jb_qz::ImuData>("imu_sensor", "Imu Sensor", "ImuData"));
  const int colour =
      w.add_stream(qzrec::describe<jb_qz::ColorImageDataRef>("color_camera", "Color Camera", "ColorImageDataRef"));
  for (int i = 1; i <= 100; ++i) {
    jb_qz::ImuData record{};
    const double acceleration[3] = {0.1 * i, 0, 9.81}, seconds = i * 0.001;
    const int64_t ticks = i * 1000000LL;
    std::memcpy(record.vector1, acceleration, sizeof acceleration);
    std::memcpy(&record.timestamp, &seconds, sizeof seconds);
    std::memcpy(&record.timestamp_ticks, &ticks, sizeof ticks);
    qzrec::SampleIn in;
    in.sequence = static_cast<uint64_t>(i);
    in.has_device_time = true;
    in.device_time = seconds;
    in.device_ns = ticks;
    in.stored_ns = ticks;
    in.record = &record;
    in.record_size = sizeof record;
    w.add(imu, in);
  }
  std::vector<uint8_t> pixels(64 * 48 * 3);
  for (int i = 1; i <= 10; ++i) {
    for (std::size_t p = 0; p < pixels.size(); ++p) pixels[p] = static_cast<uint8_t>(p * i);
    jb_qz::ColorImageDataRef record{};
    record.data = pixels.data();  // had bytes: they go in the payload
    record.size = static_cast<uint32_t>(pixels.size());
    record.width = 64;
    record.height = 48;
    record.timestamp = i * 0.01;
    record.timestamp_ticks = i * 10000000LL;
    qzrec::SampleIn in;
    in.sequence = static_cast<uint64_t>(i);
    in.has_device_time = true;
    in.device_time = record.timestamp;
    in.device_ns = record.timestamp_ticks;
    in.stored_ns = record.timestamp_ticks;
    in.record = &record;
    in.record_size = sizeof record;
    in.payload = pixels.data();
    in.payload_size = pixels.size();
    w.add(colour, in);
  }
  w.close();
}

// The text after `"key":` inside the state's playback object ("" without one).
std::string playback_field(const std::string& body, const std::string& key) {
  const std::size_t at = body.find("\"playback\":{");
  if (at == std::string::npos) return "";
  const std::size_t end = body.find('}', at);
  const std::size_t k = body.find("\"" + key + "\":", at);
  if (k == std::string::npos || k > end) return "";
  const std::size_t from = k + key.size() + 3;
  return body.substr(from, body.find_first_of(",}", from) - from);
}

// Each test's recording in a fresh folder, attached as the simulator's
// device; the world is emptied again after the test.
class ViewReplay : public ::testing::Test {
 protected:
  void TearDown() override { qzsim::reset(); }
  void attach(const std::string& name, const qzsim::PlaybackOptions& options) {
    const std::string path = dir_.file(name);
    write_recording(path);
    qzsim::reset();
    ASSERT_EQ(qzsim::attach_recording(path, options), kSerial);
  }
  qztest::TempDir dir_;
};

// The viewer's feed and server on one open device; the server binds a free
// port. Both stop when it goes, the server first.
class Viewer {
 public:
  explicit Viewer(int id) : feed_(feed_options(id)) {
    feed_.start();
    qzview::ServerOptions options;
    options.port = 0;
    server_ = std::make_unique<qzview::Server>(feed_, options);
  }
  bool start(std::string& error) { return server_->start(error); }
  int port() const { return server_->port(); }
  std::string token() const { return server_->token(); }
  qzview::Feed& feed() { return feed_; }

 private:
  static qzview::FeedOptions feed_options(int id) {
    qzview::FeedOptions options;
    options.instance_id = id;
    options.serial = kSerial;
    return options;
  }
  qzview::Feed feed_;
  std::unique_ptr<qzview::Server> server_;
};

// A looping replay at 1x: the state names the recording, its length, speed
// and a position inside it, and counts the passes as they go by.
TEST_F(ViewReplay, StateShowsWhereTheRecordingIs) {
  qzsim::PlaybackOptions options;
  options.loop = true;
  attach("walk.qzrec", options);
  const int id = qz_init(kSerial, false, false, false, false);
  ASSERT_GT(id, 0);
  {
    Viewer viewer(id);
    std::string error;
    ASSERT_TRUE(viewer.start(error)) << error;
    httplib::Client client("127.0.0.1", viewer.port());
    client.set_read_timeout(10, 0);

    // Before any stream runs: the recording at its start, nothing playing.
    httplib::Result state = client.Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(playback_field(state->body, "name"), "\"walk.qzrec\"") << state->body;
    EXPECT_NEAR(std::atof(playback_field(state->body, "duration").c_str()), 0.099, 1e-9);
    EXPECT_EQ(playback_field(state->body, "position"), "0");
    EXPECT_EQ(playback_field(state->body, "speed"), "1");
    EXPECT_EQ(playback_field(state->body, "loop"), "true");
    EXPECT_EQ(playback_field(state->body, "playing"), "0");

    ASSERT_EQ(qz_imu_sensor_init(id), 1);
    // A pass lasts about 0.11 s: the third one comes within seconds.
    long loops = 0;
    for (const auto give_up = Clock::now() + kGiveUp; loops < 2 && Clock::now() < give_up;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      state = client.Get("/api/state");
      ASSERT_TRUE(state);
      loops = std::atol(playback_field(state->body, "loops").c_str());
    }
    EXPECT_GE(loops, 2) << state->body;
    EXPECT_EQ(playback_field(state->body, "playing"), "1");
    const double position = std::atof(playback_field(state->body, "position").c_str());
    EXPECT_GE(position, 0);
    EXPECT_LE(position, 0.099);

    // The event stream carries the same object.
    std::string event;
    client.Get("/api/events", [&](const char* data, size_t size) {
      event.append(data, size);
      return event.find("\n\n") == std::string::npos;
    });
    EXPECT_EQ(playback_field(event, "name"), "\"walk.qzrec\"") << event;

    // Stopped, it stays where it was.
    ASSERT_EQ(qz_imu_sensor_uninit(id), 1);
    state = client.Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(playback_field(state->body, "playing"), "0");
    const std::string held = playback_field(state->body, "position");
    state = client.Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(playback_field(state->body, "position"), held);
  }
  EXPECT_EQ(qz_uninit(id), 0);
}

// The simulator's entry point as a tool finds it: only playing devices
// answer, and never more than the caller's size is written.
TEST_F(ViewReplay, PositionEntryPointAnswersOnlyForRecordings) {
  qzsim::PlaybackOptions options;
  options.speed = 0;
  attach("once.qzrec", options);
  const std::string live = "QZLIVE-1";
  qzsim::DeviceSpec spec;
  spec.serial = live;
  qzsim::attach(spec);

  QzsimPlaybackPosition p{};
  EXPECT_EQ(qzsim_playback_position(live.c_str(), &p, sizeof p), 0);
  EXPECT_EQ(qzsim_playback_position("NO-SUCH-DEVICE", &p, sizeof p), 0);
  EXPECT_EQ(qzsim_playback_position(nullptr, &p, sizeof p), -2);
  EXPECT_EQ(qzsim_playback_position(kSerial, nullptr, sizeof p), -2);

  // A played-out recording without loop ends at its last sample.
  const int id = qz_init(kSerial, false, false, false, false);
  ASSERT_GT(id, 0);
  ASSERT_EQ(qz_imu_sensor_init(id), 1);
  for (const auto give_up = Clock::now() + kGiveUp; p.position_s < 0.099 - 1e-9 && Clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(qzsim_playback_position(kSerial, &p, sizeof p), 1);
  }
  EXPECT_NEAR(p.position_s, 0.099, 1e-9);
  EXPECT_EQ(p.loops, 0u);
  EXPECT_EQ(p.loop, 0);
  EXPECT_EQ(p.speed, 0);
  EXPECT_EQ(p.playing, 1);
  EXPECT_STREQ(p.name, "once.qzrec");

  // A caller that knows only the first field gets only that.
  unsigned char bytes[sizeof(QzsimPlaybackPosition)];
  std::memset(bytes, 0xA5, sizeof bytes);
  ASSERT_EQ(qzsim_playback_position(kSerial, reinterpret_cast<QzsimPlaybackPosition*>(bytes), sizeof(double)), 1);
  double duration = 0;
  std::memcpy(&duration, bytes, sizeof duration);
  EXPECT_NEAR(duration, 0.099, 1e-9);
  for (std::size_t b = sizeof(double); b < sizeof bytes; ++b) ASSERT_EQ(bytes[b], 0xA5) << b;

  EXPECT_EQ(qz_uninit(id), 0);
}

// The page's playback control: a replay played out says it ended; paused,
// a seek moves it without playing; resumed, it plays to the end again.
TEST_F(ViewReplay, PauseSeekAndTheEndGoThroughTheControl) {
  qzsim::PlaybackOptions options;
  options.speed = 0;
  attach("control.qzrec", options);
  const int id = qz_init(kSerial, false, false, false, false);
  ASSERT_GT(id, 0);
  {
    Viewer viewer(id);
    std::string error;
    ASSERT_TRUE(viewer.start(error)) << error;
    httplib::Client client("127.0.0.1", viewer.port());
    client.set_read_timeout(10, 0);
    auto state_until = [&](const std::string& key, const std::string& value) {
      std::string body;
      for (const auto give_up = Clock::now() + kGiveUp; Clock::now() < give_up;) {
        const httplib::Result state = client.Get("/api/state");
        if (!state) break;
        body = state->body;
        if (playback_field(body, key) == value) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return body;
    };
    auto post = [&](const std::string& command) {
      const httplib::Result r =
          client.Post("/api/playback", httplib::Headers{{"X-QZ-Token", viewer.token()}}, command, "text/plain");
      return r ? r->status : -1;
    };

    EXPECT_EQ(playback_field(state_until("ended", "false"), "ended"), "false");
    ASSERT_EQ(qz_imu_sensor_init(id), 1);
    EXPECT_EQ(playback_field(state_until("ended", "true"), "ended"), "true");

    EXPECT_EQ(post("pause"), 200);
    EXPECT_EQ(post("seek 0.05"), 200);
    std::string body = state_until("position", "0.05");
    EXPECT_EQ(playback_field(body, "position"), "0.05") << body;
    EXPECT_EQ(playback_field(body, "paused"), "true");
    EXPECT_EQ(playback_field(body, "ended"), "false");
    EXPECT_EQ(post("resume"), 200);
    body = state_until("ended", "true");
    EXPECT_EQ(playback_field(body, "ended"), "true") << body;
    EXPECT_EQ(playback_field(body, "paused"), "false");

    const struct {
      const char* command;
      int status;
    } refused[] = {{"", 400}, {"stop", 400}, {"seek", 400}, {"seek x", 400}, {"seek nan", 400}, {"seek 1e999", 400}};
    for (const auto& c : refused) EXPECT_EQ(post(c.command), c.status) << c.command;
    const httplib::Result get = client.Get("/api/playback");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    ASSERT_EQ(qz_imu_sensor_uninit(id), 1);
  }
  EXPECT_EQ(qz_uninit(id), 0);
}

TEST_F(ViewReplay, ARecordingIsShownLikeALiveDevice) {
  qzsim::PlaybackOptions options;
  options.loop = true;
  attach("replay.qzrec", options);
  const int id = qz_init(kSerial, false, false, true, false);
  ASSERT_GT(id, 0);
  ASSERT_EQ(qz_imu_sensor_init(id), 1);
  {
    Viewer viewer(id);
    std::string error;
    ASSERT_TRUE(viewer.start(error)) << error;
    httplib::Client client("127.0.0.1", viewer.port());
    client.set_read_timeout(10, 0);

    httplib::Result frame = client.Get("/api/frames/color");  // waits up to a second for one
    for (int attempt = 0; attempt < 20 && frame && frame->status == 204; ++attempt)
      frame = client.Get("/api/frames/color");
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->status, 200);
    EXPECT_EQ(frame->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(frame->get_header_value("X-Frame-Width"), "64");
    EXPECT_EQ(frame->get_header_value("X-Frame-Height"), "48");
    // The recorded device time, not the host's: at most the recording's 0.1 s.
    EXPECT_LE(std::atof(frame->get_header_value("X-Frame-Timestamp").c_str()), 0.1);

    for (const auto give_up = Clock::now() + kGiveUp; viewer.feed().imu_samples() == 0 && Clock::now() < give_up;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(viewer.feed().imu_samples(), 0u);
    const httplib::Result state = client.Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_NE(state->body.find("{\"stem\":\"imu_sensor\",\"started\":true,\"has_data\":true"), std::string::npos)
        << state->body;
  }
  EXPECT_EQ(qz_uninit(id), 0);
}

}  // namespace
