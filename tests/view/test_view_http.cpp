// The viewer's web server without a browser: routes, content types, the
// access rules, bounds on requests and clients, and that a client that never
// reads holds up neither the device's callbacks nor other clients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "feed.h"
#include "qzlib.h"
#include "qzsim.h"
#include "server.h"

namespace {

// Serial of the device the fixture attaches. The program test at the end runs a separate process
// with a device of its own.
constexpr const char* kSerial = "VIEW0001";

using Clock = std::chrono::steady_clock;
// Bounds the waits for what a healthy run sees within milliseconds or a
// second; only a broken run reaches it.
constexpr auto kGiveUp = std::chrono::seconds(60);

// A plain TCP connection to the server, for requests no HTTP client would send.
class Raw {
 public:
  // Connects to the loopback address and records the outcome in connected() instead of failing, so
  // each test decides whether to assert it. A receive_buffer of 0 keeps the system's default size.
  explicit Raw(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The size is set before connect because the TCP window is negotiated in the handshake. A
    // small buffer fills soon when the test does not read, and the server's writes then stall.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval limit{10, 0};  // bounds every read: a test never hangs on a silent server
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Raw() { close(); }
  // A copy would close the same descriptor a second time.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  // Sends all the bytes, going on after a partial write. False means that the connection is gone,
  // which Drip takes as the sign that the server closed it. An empty string returns true without
  // touching the socket.
  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the whole test process.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Everything until the server closes the connection (or the read limit;
  // closed() tells which).
  std::string read_all() {
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        // Zero bytes is an orderly end. A reset counts as closed too, because a server that closes
        // with unread input makes the system send one. A read that runs into the time limit gives
        // another error, and closed() stays false.
        closed_ = n == 0 || errno == ECONNRESET;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  bool closed() const { return closed_; }
  // What one read returns (up to the read limit).
  std::string read_some() {
    // One read is enough where a test needs just the status line, and it works on connections that
    // stay open. The end, an error and the time limit all give an empty string.
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  // True when a byte (or the end) arrives within `ms` milliseconds.
  bool readable_within(int ms) {
    // poll also wakes for a hang-up or an error, so a closed connection counts as readable. With 0
    // milliseconds this is a look without waiting.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as given up, so the destructor does not close a number that the system
    // may have handed out again after an explicit close().
    fd_ = -1;
  }
  bool connected() const { return connected_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Set by read_all alone, so closed() means something only after a read_all.
  bool closed_ = false;
};

// Sends `line` on each connection every `period` until the server has closed
// them all (or the give-up), from a thread of its own: clients that drip a
// request head.
class Drip {
 public:
  // The vector is taken by reference and read from the thread: it must outlive the Drip and keep
  // its size meanwhile. The test may read from the same connections, since sending and receiving
  // on a socket do not disturb each other.
  Drip(std::vector<std::unique_ptr<Raw>>& clients, std::string line, std::chrono::milliseconds period)
      : thread_([&clients, line, period, this] {
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          // Marks the clients still being sent to. A failed send clears the mark and counts the
          // client off once, and the thread ends when none is left.
          std::vector<bool> open(clients.size(), true);
          for (std::size_t left = clients.size(); left > 0 && !done_ && std::chrono::steady_clock::now() < give_up;) {
            for (std::size_t k = 0; k < clients.size(); ++k)
              if (open[k] && !clients[k]->send(line)) {
                open[k] = false;
                --left;
              }
            std::this_thread::sleep_for(period);
          }
        }) {}
  ~Drip() {
    // The flag has to be set before the join, which would otherwise wait until the server had
    // closed each client or a minute had passed. The thread sees it after at most one more round
    // and its pause.
    done_ = true;
    thread_.join();
  }

 private:
  // Declared before the thread, so it is initialised by the time the thread first reads it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The prefix is nine characters long, so the number starts at index 9, and atoi stops at the space
// after it: "HTTP/1.1 404 Not Found" gives 404. A connection dropped without an answer gives -1,
// which equals no status.
int status_of(const std::string& response) {
  if (response.compare(0, 9, "HTTP/1.1 ") != 0) return -1;
  return std::atoi(response.c_str() + 9);
}

// Fixture for a simulated device opened through the library, with the feed, the server and an HTTP
// client on top. SetUp stops at the opened device; each test calls serve() itself, so it can first
// start streams or choose options.
class ViewServer : public ::testing::Test {
 protected:
  void SetUp() override {
    qzsim::reset();
    qzsim::attach({kSerial, {{"model", "test"}}, qzsim::all_kinds()});
    id_ = qz_init(kSerial, false, false, false, false);
    ASSERT_GT(id_, 0);
  }
  void TearDown() override {
    // Taken down from the top: the server reads from the feed, and the feed from the device
    // instance, so each must stop before what it uses goes away. Both pointers are null when a
    // test has not called serve().
    if (server_) server_->stop();
    if (feed_) feed_->stop();
    server_.reset();
    feed_.reset();
    qz_uninit(id_);
    qzsim::reset();
  }

  // Starts the feed and then the server, and points the client at the port the server got. A test
  // that wants other set streams stops both and calls this again.
  void serve(qzview::ServerOptions options = {}, std::vector<int> set_streams = {}) {
    qzview::FeedOptions feed_options;
    feed_options.set_streams = std::move(set_streams);
    feed_options.instance_id = id_;
    feed_options.serial = kSerial;
    feed_ = std::make_unique<qzview::Feed>(feed_options);
    feed_->start();
    // Port 0 lets the system pick a free one, so test runs side by side do not collide;
    // server_->port() tells which it was.
    options.port = 0;
    // A known token unless the test brings its own.
    if (options.token.empty()) options.token = "0123456789abcdef0123456789abcdef";
    server_ = std::make_unique<qzview::Server>(*feed_, options);
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // A request without an answer fails after ten seconds instead of hanging the test.
    client_->set_read_timeout(10, 0);
  }

  // Asks the library instead of the web server, so a test can compare what an HTTP answer claims
  // with what happened to the stream.
  bool started(int stream) {
    jb_qz::QZStreamStats stats{};
    EXPECT_EQ(qz_get_stream_stats(id_, stream, &stats), 0);
    return stats.started != 0;
  }

  httplib::Headers with_token() const { return {{"X-QZ-Token", server_->token()}}; }

  int id_ = 0;
  std::unique_ptr<qzview::Feed> feed_;
  std::unique_ptr<qzview::Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ViewServer, RoutesAnswerWithTheirStatusAndContentType) {
  serve();
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* type;  // prefix of Content-Type; "" for none expected
  };
  const Case cases[] = {
      {"GET", "/", nullptr, 200, "text/html"},
      {"GET", "/assets/app.js", nullptr, 200, "text/javascript"},
      {"GET", "/assets/style.css", nullptr, 200, "text/css"},
      {"GET", "/api/info", nullptr, 200, "application/json"},
      {"GET", "/api/state", nullptr, 200, "application/json"},
      {"GET", "/api/depth-ramp.png", nullptr, 200, "image/png"},
      {"GET", "/nothing", nullptr, 404, "text/plain"},
      {"GET", "/assets/nothing.js", nullptr, 404, "text/plain"},
      {"GET", "/assets/index.html", nullptr, 404, "text/plain"},
      {"GET", "/api/frames/nocamera", nullptr, 404, "text/plain"},
      {"GET", "/api/frames/color?after=x", nullptr, 400, "text/plain"},
      {"POST", "/api/state", "", 405, "text/plain"},
      {"POST", "/", "", 405, "text/plain"},
      {"GET", "/api/streams/slam/start", nullptr, 405, "text/plain"},
      {"GET", "/api/settings/color_camera_brightness", nullptr, 405, "text/plain"},
      {"POST", "/api/streams/nostream/start", "", 404, "application/json"},
      {"POST", "/api/settings/nosetting", "1", 404, "application/json"},
      {"POST", "/api/settings/color_camera_brightness", "bright", 400, "application/json"},
      {"POST", "/api/settings/color_camera_brightness", "99999999999", 400, "application/json"},
      {"POST", "/api/settings/color_camera_framerate", "nan", 400, "application/json"},
  };
  // The POST requests carry the token, so their 4xx answers come from the route or the value and
  // not from the access check.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const httplib::Result result = std::string(c.method) == "GET"
                                       ? client_->Get(c.path)
                                       : client_->Post(c.path, with_token(), c.body, "text/plain");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    // rfind with position 0 tests for a prefix, so a type followed by a charset passes as well.
    EXPECT_EQ(result->get_header_value("Content-Type").rfind(c.type, 0), 0u) << result->get_header_value("Content-Type");
    EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
    // HTTP requires a 405 answer to name the allowed methods.
    if (c.status == 405) {
      EXPECT_FALSE(result->get_header_value("Allow").empty());
    }
    // An answer never repeats what the request carried.
    const std::string last = std::string(c.path).substr(std::string(c.path).rfind('/') + 1);
    // The text checked is what follows the last slash, such as "color?after=x". For "/" it is
    // empty, and a search for an empty string succeeds at once, so that case is skipped.
    if (c.status >= 400 && !last.empty()) {
      EXPECT_EQ(result->body.find(last), std::string::npos) << result->body;
    }
    // GET rows have a null body and some POST rows an empty one; both are passed over for the same
    // reason.
    if (c.status >= 400 && c.body && *c.body) {
      EXPECT_EQ(result->body.find(c.body), std::string::npos) << result->body;
    }
  }
}

TEST_F(ViewServer, ThePageCarriesTheTokenAndALockedDownPolicy) {
  serve();
  const httplib::Result page = client_->Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("content=\"" + server_->token() + "\""), std::string::npos);
  // No placeholder may be left, which shows that the token was put in at each place where the page
  // asks for it.
  EXPECT_EQ(page->body.find("@QZ_TOKEN@"), std::string::npos);
  const std::string policy = page->get_header_value("Content-Security-Policy");
  // 'none' as the default blocks each kind of content that no other directive allows, and scripts
  // may come from this server alone.
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
}

TEST_F(ViewServer, NoRequestPathReachesTheFileSystem) {
  serve();
  // The same few targets in several spellings: plain dots, percent-encoded dots and slashes,
  // doubled dots and slashes, a zero byte, and paths from the source tree.
  const char* const paths[] = {
      "/../../../../etc/passwd",
      "/assets/../../../../etc/passwd",
      "/assets/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "/assets/..%2f..%2f..%2fetc%2fpasswd",
      "/assets/....//....//etc/passwd",
      "//etc/passwd",
      "/assets//etc/passwd",
      "/assets/app.js/../../../../etc/passwd",
      "/%2e%2e%2f%2e%2e%2fetc%2fpasswd",
      "/assets/%00app.js",
      "/CMakeLists.txt",
      "/tools/qzmon/view/page/app.js",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    // A raw connection, because an HTTP client might tidy up or encode the path before sending it.
    Raw raw(server_->port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const std::string response = raw.read_all();
    const int status = status_of(response);
    // Either answer will do: the path matches no route, or the server rejects the address as
    // malformed.
    EXPECT_TRUE(status == 404 || status == 400) << response.substr(0, 200);
    // These two markers would appear if the password file or the build file had been sent.
    EXPECT_EQ(response.find("root:"), std::string::npos);
    EXPECT_EQ(response.find("cmake_minimum_required"), std::string::npos);
  }
}

TEST_F(ViewServer, OnLoopbackARebindingHostIsRefused) {
  serve();
  const struct {
    const char* host;
    int status;
  } cases[] = {{"127.0.0.1", 200},          {"localhost:8080", 200}, {"[::1]:8080", 200},
               {"127.1.2.3", 200},          {"evil.example", 403},   {"evil.example:8080", 403},
               {"127.0.0.1.evil.example", 403}, {"", 403},
               // Case and the trailing dot of a name change nothing.
               {"LOCALHOST", 200},          {"LocalHost:8080", 200}, {"localhost.", 200},
               {"localhost.:8080", 200},    {"localhost..", 403},    {"localhost.evil.", 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Raw raw(server_->port());
    std::string request = "GET /api/state HTTP/1.1\r\n";
    // The row with the empty host sends no Host line at all.
    if (*c.host) request += std::string("Host: ") + c.host + "\r\n";
    ASSERT_TRUE(raw.send(request + "Connection: close\r\n\r\n"));
    EXPECT_EQ(status_of(raw.read_all()), c.status);
  }
}

TEST_F(ViewServer, ControlNeedsPostWithTheTokenAndNoForeignOrigin) {
  serve();
  // The stream runs from the start, so a refused request that took effect anyway would be noticed.
  ASSERT_EQ(qz_imu_sensor_init(id_), 1);
  // Each row fails in one way: no token, a wrong one, the right one with a character added, the
  // right one from a foreign origin, and the token in a cookie. The added character would get past
  // a comparison that ends at the token's length.
  const struct {
    httplib::Headers headers;
    int status;
  } refused[] = {
      {{}, 403},
      {{{"X-QZ-Token", "wrong"}}, 403},
      {{{"X-QZ-Token", server_->token() + "0"}}, 403},
      {{{"X-QZ-Token", server_->token()}, {"Origin", "http://evil.example"}}, 403},
      {{{"Cookie", "qzview_token=" + server_->token()}}, 403},  // a cookie alone is not the page
  };
  for (const auto& c : refused) {
    const httplib::Result result = client_->Post("/api/streams/imu_sensor/stop", c.headers, "", "text/plain");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_TRUE(started(jb_qz::QZ_STREAM_IMU_SENSOR)) << "a refused request stopped the stream";
  }
  // Through GET, nothing changes either.
  ASSERT_TRUE(client_->Get("/api/streams/imu_sensor/stop?token=" + server_->token()));
  EXPECT_TRUE(started(jb_qz::QZ_STREAM_IMU_SENSOR));

  httplib::Headers same_origin = with_token();
  // The origin has to name this server's own port, which is known only after the start.
  same_origin.emplace("Origin", "http://127.0.0.1:" + std::to_string(server_->port()));
  const httplib::Result stop = client_->Post("/api/streams/imu_sensor/stop", same_origin, "", "text/plain");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  EXPECT_NE(stop->body.find("\"ok\":true"), std::string::npos) << stop->body;
  EXPECT_FALSE(started(jb_qz::QZ_STREAM_IMU_SENSOR));
}

TEST_F(ViewServer, StreamsStartAndStopAsTheLibraryAnswers) {
  serve();
  // For this stream the request body is the configuration text, and the simulated camera's log
  // shows that it arrives unchanged.
  const httplib::Result start = client_->Post("/api/streams/sgbm_camera/start", with_token(), "mode=2", "text/plain");
  ASSERT_TRUE(start);
  // The answer gives the library's return value as a number next to its meaning: 1 is ok, and the
  // 0 of the refused stop below is not.
  EXPECT_NE(start->body.find("\"result\":1,\"ok\":true,\"started\":true"), std::string::npos) << start->body;
  EXPECT_EQ(qzsim::stream_log(kSerial, qzsim::Kind::SGBM_CAMERA).configs, std::vector<std::string>{"mode=2"});
  // The library refuses a stop of a stream never started: its answer is shown.
  const httplib::Result stop = client_->Post("/api/streams/gps_stream/stop", with_token(), "", "text/plain");
  ASSERT_TRUE(stop);
  EXPECT_NE(stop->body.find("\"result\":0,\"ok\":false,\"started\":false"), std::string::npos) << stop->body;
}

// Matched sets only when asked: without them no set route, state or
// information; with them each member's frame is served in its camera's
// encoding, and the state gives the set's time and its members' spread.
TEST_F(ViewServer, MatchedSetFramesAreServedOnlyWhenAsked) {
  // Both cameras run before the first serve(), so the missing set is due to the options and not to
  // a lack of streams.
  ASSERT_EQ(qz_color_camera_init(id_), 1);
  ASSERT_EQ(qz_tof_camera_init(id_), 1);
  serve();
  const httplib::Result none = client_->Get("/api/set-frames/0");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  for (const char* path : {"/api/state", "/api/info"}) {
    const httplib::Result plain = client_->Get(path);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body.find("\"set\":"), std::string::npos) << plain->body;
    EXPECT_EQ(plain->body.find("\"sets\":"), std::string::npos) << plain->body;
  }
  // The set's streams are given to the feed when it is built, so the feed and its server are
  // stopped and made anew.
  server_->stop();
  feed_->stop();

  serve({}, {jb_qz::QZ_STREAM_COLOR_CAMERA, jb_qz::QZ_STREAM_TOF_CAMERA});
  const httplib::Result info = client_->Get("/api/info");
  ASSERT_TRUE(info);
  // Members are listed in the order the streams were given. That position is also the number in
  // the frame's path: colour is 0 and depth is 1.
  EXPECT_NE(info->body.find("\"sets\":{\"tolerance_ns\":5000000,\"members\":[{\"camera\":\"color\",\"stream\":"
                            "\"color_camera\"},{\"camera\":\"depth\",\"stream\":\"tof_camera\"}]}"),
            std::string::npos)
      << info->body;
  // A colour frame at 100 ms and a ToF frame at 101 ms: one set.
  qz::ColorImage colour;
  // The sizes have to agree with the pixels: 4 x 2 pixels of 3 bytes make 24, and the depth image
  // below has 2 x 2 pixels of 2 bytes, which makes 8.
  colour.width = 4, colour.height = 2, colour.dataSize = 24;
  colour.data = qzsim::make_buffer(colour.dataSize, 200);
  colour.timestamp = 0.1;
  colour.hostTimestamp = 100000000;
  ASSERT_EQ(qzsim::deliver(kSerial, qzsim::Kind::COLOR_CAMERA, colour), 1);
  qz::DepthImage depth;
  depth.width = 2, depth.height = 2, depth.dataSize = 8, depth.scale = 0.001;
  depth.data = qzsim::make_buffer(depth.dataSize, 7);
  // One millisecond after the colour frame, well inside the tolerance of 5000000 ns shown above,
  // so the two frames form a set.
  depth.hostTimestamp = 101000000;
  ASSERT_EQ(qzsim::deliver(kSerial, qzsim::Kind::TOF_CAMERA, depth), 1);

  const char* const types[] = {"image/jpeg", "image/png"};
  const char* const sizes[] = {"4", "2"};
  for (int member = 0; member < 2; ++member) {
    SCOPED_TRACE(member);
    const std::string path = "/api/set-frames/" + std::to_string(member) + "?after=0";
    httplib::Result frame = client_->Get(path);  // waits up to a second for one
    // Status 204 means that no frame was ready within the server's wait. The feed works on its own
    // threads, so the request is repeated until a frame comes or the give-up is reached.
    for (const Clock::time_point until = Clock::now() + kGiveUp; frame && frame->status == 204 && Clock::now() < until;)
      frame = client_->Get(path);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->status, 200);
    EXPECT_EQ(frame->get_header_value("Content-Type"), types[member]);
    EXPECT_FALSE(frame->body.empty());
    EXPECT_EQ(frame->get_header_value("X-Frame-Number"), "1");
    EXPECT_EQ(frame->get_header_value("X-Frame-Width"), sizes[member]);
    // A header that is absent reads as an empty string, so this one line also checks that the
    // colour frame has no depth unit.
    EXPECT_EQ(frame->get_header_value("X-Depth-Unit"), member == 1 ? "m" : "");
  }
  // With members 0 and 1, this is the first number out of range.
  const httplib::Result beyond = client_->Get("/api/set-frames/2");
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 404);
  const httplib::Result state = client_->Get("/api/state");
  ASSERT_TRUE(state);
  // The set takes the time of the colour frame, 100000000 ns. Its spread is the distance between
  // the two frames: 101000000 - 100000000 = 1000000 ns.
  EXPECT_NE(state->body.find("\"set\":{\"number\":1,\"set\":1,\"device_ns\":100000000,"), std::string::npos)
      << state->body;
  EXPECT_NE(state->body.find("\"spread_ns\":1000000,"), std::string::npos) << state->body;
  EXPECT_NE(state->body.find("\"frames\":[{\"camera\":\"color\",\"stream\":\"color_camera\""), std::string::npos)
      << state->body;
}

// A live device plays no recording: state and events say so, and nothing more.
TEST_F(ViewServer, ALiveDeviceHasNoRecordingPosition) {
  serve();
  ASSERT_EQ(qz_imu_sensor_init(id_), 1);
  const httplib::Result state = client_->Get("/api/state");
  ASSERT_TRUE(state);
  EXPECT_NE(state->body.find("\"playback\":null"), std::string::npos) << state->body;
  std::string event;
  // The event stream has no end of its own. Returning false once a blank line has closed the first
  // event makes the client break off, and such a request reports an error, so its result is not
  // checked.
  client_->Get("/api/events", [&](const char* data, size_t size) {
    event.append(data, size);
    return event.find("\n\n") == std::string::npos;
  });
  EXPECT_NE(event.find("\"playback\":null"), std::string::npos) << event;
  EXPECT_EQ(qz_imu_sensor_uninit(id_), 1);
}

TEST_F(ViewServer, SettingsReachTheCameraAndReportItsAnswer) {
  serve();
  ASSERT_EQ(qz_color_camera_init(id_), 1);
  ASSERT_EQ(qz_tof_camera_init(id_), 1);
  // The simulated camera is told to say no to this setting, so a value that would otherwise do is
  // refused as well.
  qzsim::set_setting_answer(kSerial, qzsim::Kind::TOF_CAMERA, "tof_mode", false);
  struct Case {
    const char* setting;
    const char* value;
    const char* answer;
    qzsim::Kind kind;
    const char* log;
    int count;
  };
  // The rows run in order and share the camera's log: the two brightness rows expect counts of 1
  // and 2. The count separates the two kinds of no: "refused" means that the camera was asked,
  // "failed" that it was not.
  const Case cases[] = {
      {"color_camera_brightness", "-7", "refused", qzsim::Kind::COLOR_CAMERA, "brightness", 1},
      {"color_camera_brightness", "80", "accepted", qzsim::Kind::COLOR_CAMERA, "brightness", 2},
      {"color_camera_framerate", "12.5", "accepted", qzsim::Kind::COLOR_CAMERA, "framerate", 1},
      {"tof_camera_mode", "3", "refused", qzsim::Kind::TOF_CAMERA, "tof_mode", 1},
      // Not running: the library refuses without asking the camera.
      {"fisheye_cameras_brightness", "5", "failed", qzsim::Kind::FISHEYE_CAMERAS, "brightness", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    const httplib::Result result =
        client_->Post(std::string("/api/settings/") + c.setting, with_token(), c.value, "text/plain");
    ASSERT_TRUE(result);
    // The status is 200 even when the value was not taken; the outcome stands in the body.
    EXPECT_EQ(result->status, 200);
    EXPECT_NE(result->body.find(std::string("\"answer\":\"") + c.answer + "\""), std::string::npos) << result->body;
    EXPECT_EQ(qzsim::setting_log(kSerial, c.kind, c.log).count, c.count);
  }
  EXPECT_EQ(qzsim::setting_log(kSerial, qzsim::Kind::COLOR_CAMERA, "brightness").int_value, 80);
  // 12.5 has an exact binary form, so comparing floats for equality works here.
  EXPECT_EQ(qzsim::setting_log(kSerial, qzsim::Kind::COLOR_CAMERA, "framerate").float_value, 12.5f);

  // The page's hints: each setting's value now and its range, in the device
  // information and in the answer to a change.
  const httplib::Result info = client_->Get("/api/info", with_token());
  ASSERT_TRUE(info);
  // The current value is the accepted 80; the refused -7 left no trace.
  EXPECT_NE(info->body.find("{\"name\":\"color_camera_brightness\",\"camera\":\"color_camera\",\"type\":\"int\","
                            "\"current\":80,\"min\":0,\"max\":100,\"initial\":50}"),
            std::string::npos)
      << info->body;
  EXPECT_NE(info->body.find("\"name\":\"color_camera_framerate\",\"camera\":\"color_camera\",\"type\":\"float\","
                            "\"current\":12.5,\"min\":1,\"max\":60,\"initial\":30}"),
            std::string::npos)
      << info->body;
  // 99 lies above the maximum of 30. The answer still carries the value in force and the range, so
  // the page can show both after a refusal.
  const httplib::Result refused =
      client_->Post("/api/settings/tof_camera_framerate", with_token(), "99", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->body.find("\"answer\":\"refused\""), std::string::npos) << refused->body;
  EXPECT_NE(refused->body.find("\"current\":15,\"min\":1,\"max\":30"), std::string::npos) << refused->body;
}

TEST_F(ViewServer, BeyondLoopbackEveryRequestNeedsTheToken) {
  qzview::ServerOptions options;
  // Listening on all interfaces makes the token necessary even for this client, which connects
  // over loopback.
  options.bind = "0.0.0.0";
  serve(options);
  ASSERT_TRUE(server_->token_required());
  const std::string token = server_->token();
  // The list includes an unknown path: it gets 403 and not 404, so the access check comes before
  // the routing.
  for (const char* path : {"/", "/api/state", "/api/events", "/assets/app.js", "/api/frames/color", "/nothing"}) {
    SCOPED_TRACE(path);
    const httplib::Result bare = client_->Get(path);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 403);
    // The wrong token has the right length, so the refusal cannot rest on the length alone.
    const httplib::Result wrong = client_->Get(std::string(path) + "?token=" + std::string(token.size(), '0'));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403);
  }
  // The token once in the address: a cookie, and the page without it in the address.
  const httplib::Result first = client_->Get("/?token=" + token);
  ASSERT_TRUE(first);
  // The client does not follow redirects by default, so the 303 and its headers can be inspected.
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->get_header_value("Location"), "/");
  // HttpOnly keeps the cookie from scripts, and SameSite=Strict keeps the browser from sending it
  // with requests that other sites start.
  EXPECT_EQ(first->get_header_value("Set-Cookie"),
            "qzview_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  // The cookie comes second in the header, so the server has to search the list by name.
  const httplib::Headers cookie = {{"Cookie", "other=1; qzview_token=" + token}};
  const httplib::Result state = client_->Get("/api/state", cookie);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  const httplib::Result wrong_cookie = client_->Get("/api/state", {{"Cookie", "qzview_token=" + token + "x"}});
  ASSERT_TRUE(wrong_cookie);
  EXPECT_EQ(wrong_cookie->status, 403);
  // Control: the cookie admits the request, the header authorises the action.
  ASSERT_EQ(qz_clamp_stream_init(id_), 1);
  const httplib::Result cookie_only = client_->Post("/api/streams/clamp_stream/stop", cookie, "", "text/plain");
  ASSERT_TRUE(cookie_only);
  EXPECT_EQ(cookie_only->status, 403);
  EXPECT_TRUE(started(jb_qz::QZ_STREAM_CLAMP_STREAM));
  httplib::Headers both = cookie;
  both.emplace("X-QZ-Token", token);
  const httplib::Result stop = client_->Post("/api/streams/clamp_stream/stop", both, "", "text/plain");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  EXPECT_FALSE(started(jb_qz::QZ_STREAM_CLAMP_STREAM));
  // A server bound to all interfaces has no single address to print, so it uses the host name it
  // is given and adds the token.
  EXPECT_EQ(server_->address("host").rfind("http://host:", 0), 0u);
  EXPECT_NE(server_->address("host").find("/?token=" + token), std::string::npos);
}

// What the socket is bound to decides whether the token is needed, not how
// the address was written; the address printed is the bound one.
TEST_F(ViewServer, ABindAddressIsJudgedByWhereItListens) {
  serve();
  const struct {
    const char* bind;
    bool token;
    const char* shown;
  } cases[] = {{"127.1", false, "http://127.0.0.1:"}, {"127.0.0.2", false, "http://127.0.0.2:"},
               {"localhost", false, "http://"}, {"0.0.0.0", true, "http://host:"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    qzview::ServerOptions options;
    options.bind = c.bind;
    options.port = 0;
    // Each case has its own server beside the fixture's. All of them share the fixture's feed, so
    // each is stopped before the next one starts.
    qzview::Server server(*feed_, options);
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    EXPECT_EQ(server.token_required(), c.token);
    EXPECT_EQ(server.address("host").rfind(c.shown, 0), 0u) << server.address("host");
    server.stop();
  }
}

TEST(ViewAddress, LoopbackHostsAreRecognised) {
  // The whole 127.x.x.x range counts, as do the name in any case, one trailing dot, and an IPv4
  // loopback address written as IPv6.
  for (const char* host : {"127.0.0.1", "127.255.0.9", "::1", "localhost", "LocalHost", "localhost.", "::ffff:127.0.0.1"})
    EXPECT_TRUE(qzview::is_loopback_host(host)) << host;
  for (const char* host : {"0.0.0.0", "::", "10.0.0.1", "192.168.1.2", "128.0.0.1", "localhost.evil", "", "::2"})
    EXPECT_FALSE(qzview::is_loopback_host(host)) << host;
}

TEST_F(ViewServer, OversizedRequestsAreRefused) {
  serve();
  // 17 x 1024 = 17408 bytes, above the bound of 16384.
  const std::string big(17 * 1024, 'x');
  const httplib::Result body = client_->Post("/api/streams/sgbm_camera/start", with_token(), big, "text/plain");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->status, 413);
  EXPECT_TRUE(qzsim::stream_log(kSerial, qzsim::Kind::SGBM_CAMERA).configs.empty());
  Raw long_address(server_->port());
  ASSERT_TRUE(long_address.send("GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // These requests do not ask for the connection to be closed, so a single read fetches the status
  // line without waiting for an end.
  EXPECT_EQ(status_of(long_address.read_some()), 414);
  Raw long_header(server_->port());
  ASSERT_TRUE(long_header.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n"));
  EXPECT_EQ(status_of(long_header.read_some()), 400);
  Raw garbage(server_->port());
  ASSERT_TRUE(garbage.send("NOT HTTP AT ALL\r\n\r\n"));
  EXPECT_EQ(status_of(garbage.read_some()), 400);
}

TEST_F(ViewServer, EventClientsAreBounded) {
  qzview::ServerOptions options;
  options.max_event_clients = 2;
  serve(options);
  const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> clients;
  for (int k = 0; k < 2; ++k) {
    clients.push_back(std::make_unique<Raw>(server_->port()));
    ASSERT_TRUE(clients.back()->send(request));
    // The first bytes show that the server has admitted this client. Without the wait, the third
    // one could be counted before it and take its place.
    ASSERT_TRUE(clients.back()->readable_within(30000));
  }
  Raw third(server_->port());
  ASSERT_TRUE(third.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(status_of(third.read_all()), 503);
  // A client that leaves makes room (the server notices at its next write).
  clients.front()->close();
  bool admitted = false;
  // Room appears only when a write to the closed connection has failed, at a moment the test
  // cannot know, so it keeps trying.
  for (const auto give_up = Clock::now() + kGiveUp; !admitted && Clock::now() < give_up;) {
    Raw again(server_->port());
    ASSERT_TRUE(again.send(request));
    // An admitted event stream does not end, so read_all would go on collecting events here; one
    // read shows the status.
    admitted = status_of(again.read_some()) == 200;
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(admitted);
}

// Every bound on a request is kept while the request is read: the answer
// comes before the client has sent it all, the handler never runs, and the
// answer repeats nothing of the request.
TEST_F(ViewServer, RequestsBeyondTheBoundsAreRefusedWhileTheyAreRead) {
  serve();
  const std::string control = "POST /api/streams/sgbm_camera/start HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QZ-Token: " +
                              server_->token() + "\r\n";
  std::string many_lines, kilobyte_chunks;
  // 101 lines and the Host line, each of them short: this goes over the bound on the number of
  // lines, not on their size.
  for (int k = 0; k < 101; ++k) many_lines += "X-Line: " + std::to_string(k) + "\r\n";
  // Each chunk is 0x400 = 1024 bytes and fits by itself; 17 of them make 17408, so the bound must
  // hold for the sum.
  for (int k = 0; k < 17; ++k) kilobyte_chunks += "400\r\n" + std::string(1024, 'z') + "\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::string more;  // sent again and again after the head, up to 8 MiB, until the answer comes
    int status;
  };
  // The control rows carry a valid token, so they are refused for their form and not for access.
  // Two rows sit close to a limit: 16385 is one byte over 16384, and the 32 KiB filler exceeds the
  // head's bound once the other lines are added.
  const Case cases[] = {
      {"a head that never ends", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-Fill: " + std::string(100, 'f') + "\r\n",
       431},
      {"one header line too many", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + many_lines + "\r\n", "", 431},
      {"a head just over its size", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + std::string(32 * 1024, 'f') + "\r\n\r\n",
       "", 431},
      {"a chunked body that never ends", control + "Transfer-Encoding: chunked\r\n\r\n",
       "400\r\n" + std::string(1024, 'z') + "\r\n", 413},
      {"a chunked body over the bound", control + "Transfer-Encoding: chunked\r\n\r\n" + kilobyte_chunks + "0\r\n\r\n",
       "", 413},
      {"a length over the bound, body unsent", control + "Content-Length: 1073741824\r\n\r\n", "", 413},
      {"a length just over the bound", control + "Content-Length: 16385\r\n\r\n" + std::string(16385, 'z'), "", 413},
      {"a body with no end of length", control + "Content-Length: 99999999999999999999999\r\n\r\n", "", 413},
      {"two framings", control + "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nmode=2\r\n0\r\n\r\n", "",
       400},
      {"two lengths", control + "Content-Length: 6\r\nContent-Length: 6\r\n\r\nmode=2", "", 400},
      {"another transfer coding", control + "Transfer-Encoding: gzip, chunked\r\n\r\n", "", 501},
      {"a compressed body", control + "Content-Encoding: gzip\r\nContent-Length: 6\r\n\r\nmode=2", "", 415},
      {"a line without CR", "GET / HTTP/1.1\nHost: 127.0.0.1\n\n", "", 400},
      {"a folded header line", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n zz\r\n\r\n", "", 400},
      {"a chunk longer than its size", control + "Transfer-Encoding: chunked\r\n\r\n2\r\nzzz\r\n0\r\n\r\n", "", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Raw raw(server_->port());
    ASSERT_TRUE(raw.send(c.head));
    std::size_t sent = c.head.size();
    // Keeps sending until an answer can be read, the server closes the connection, or 8 MiB have
    // gone out. Rows with nothing more to send skip the loop.
    while (!c.more.empty() && sent < 8u * 1024 * 1024 && !raw.readable_within(0) && raw.send(c.more))
      sent += c.more.size();
    // Reaching the full 8 MiB means that the server went on reading without answering.
    EXPECT_LT(sent, 8u * 1024 * 1024) << "no answer while the request was sent";
    const std::string response = raw.read_all();
    EXPECT_EQ(status_of(response), c.status) << response.substr(0, 300);
    // The connection has to end after a refusal, because what is left of the request could be
    // taken for the next one.
    EXPECT_TRUE(raw.closed());
    // The bodies are filled with 'z' and the long headers with 'f', so these two searches find any
    // piece of the filler that came back.
    EXPECT_EQ(response.find("zz"), std::string::npos) << "the answer repeats the request";
    EXPECT_EQ(response.find("fff"), std::string::npos) << "the answer repeats the request";
  }
  EXPECT_TRUE(qzsim::stream_log(kSerial, qzsim::Kind::SGBM_CAMERA).configs.empty());
}

// Within the bounds, every framing reaches the handler with the same body.
TEST_F(ViewServer, BodiesOfEveryFramingWithinTheBoundsArrive) {
  serve();
  const std::string control = "POST /api/streams/sgbm_camera/start HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QZ-Token: " +
                              server_->token() + "\r\nConnection: close\r\n";
  // The chunked row carries the same six bytes in two parts, "mo" and "de=2", with an extension
  // after the first size and a capital letter in the coding's name.
  const struct {
    const char* what;
    std::string request;
    const char* interim;  // an answer before the final one, or ""
  } cases[] = {
      {"by length", control + "Content-Length: 6\r\n\r\nmode=2", ""},
      {"chunked, with an extension", control + "Transfer-Encoding: Chunked\r\n\r\n2;x=1\r\nmo\r\n4\r\nde=2\r\n0\r\n\r\n",
       ""},
      {"after 100 Continue", control + "Expect: 100-continue\r\nContent-Length: 6\r\n\r\n", "HTTP/1.1 100 Continue"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A stream that is still running would not be started again and would log no new config, so it
    // is stopped first. In the first pass it was never started and the library answers 0, hence
    // the comparison with >= 0.
    ASSERT_EQ(qz_sgbm_camera_uninit(id_) >= 0, true);
    Raw raw(server_->port());
    ASSERT_TRUE(raw.send(c.request));
    // The body is held back until the interim answer has arrived, as a client that sends Expect
    // does.
    if (*c.interim) {
      EXPECT_EQ(raw.read_some().rfind(c.interim, 0), 0u);
      ASSERT_TRUE(raw.send("mode=2"));
    }
    const std::string response = raw.read_all();
    EXPECT_EQ(status_of(response), 200) << response;
    // The log is not cleared between passes, so the expected list grows by one entry each time.
    expected.push_back("mode=2");
    EXPECT_EQ(qzsim::stream_log(kSerial, qzsim::Kind::SGBM_CAMERA).configs, expected);
  }
}

// Clients that send their request slowly, or nothing at all, hold no worker:
// with every worker's worth of them (and more) connected, others are served
// at once; the slow ones are dropped at the request time-out (408), the
// silent ones at the idle time-out.
TEST_F(ViewServer, SlowAndSilentClientsAreDroppedAndHoldNoWorker) {
  qzview::ServerOptions options;
  // Two workers face twelve connections that will not finish a request.
  options.max_connections = 2;
  options.request_timeout = std::chrono::milliseconds(1500);
  options.idle_timeout = std::chrono::milliseconds(1500);
  serve(options);
  std::vector<std::unique_ptr<Raw>> slow, silent;
  for (int k = 0; k < 6; ++k) {
    slow.push_back(std::make_unique<Raw>(server_->port()));
    // The blank line that ends a head is missing, so the request stays unfinished.
    ASSERT_TRUE(slow.back()->send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    silent.push_back(std::make_unique<Raw>(server_->port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  {
    // A line every 100 ms keeps these connections from ever being idle. They must go by the time
    // since the request began: about 15 lines fit into 1500 ms, far too few to reach the bound on
    // header lines.
    Drip drip(slow, "X-Drip: 1\r\n", std::chrono::milliseconds(100));
    for (int k = 0; k < 3; ++k) {
      Raw other(server_->port());
      ASSERT_TRUE(other.send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
      EXPECT_EQ(status_of(other.read_all()), 200);
    }
    for (auto& client : slow) {
      EXPECT_EQ(status_of(client->read_all()), 408);
      EXPECT_TRUE(client->closed());
    }
  }
  for (auto& client : silent) {
    // No request was begun here, so there is nothing to answer with a 408: the connection just
    // closes.
    EXPECT_EQ(client->read_all(), "");
    EXPECT_TRUE(client->closed()) << "an idle connection was kept";
  }
}

// Beyond the bound of waiting connections the longest waiting goes, so a
// crowd of connections that send nothing never keeps a new client out.
TEST_F(ViewServer, WaitingConnectionsBeyondTheBoundMakeRoomForNewOnes) {
  qzview::ServerOptions options;
  // Ten unfinished heads against room for four: 10 - 4 = 6 have to go, the oldest first, which are
  // crowd[0] to crowd[5] below.
  options.max_waiting = 4;
  serve(options);
  std::vector<std::unique_ptr<Raw>> crowd;
  for (int k = 0; k < 10; ++k) {
    crowd.push_back(std::make_unique<Raw>(server_->port()));
    ASSERT_TRUE(crowd.back()->send("GET / HTTP/1.1\r\n"));
  }
  Raw other(server_->port());
  ASSERT_TRUE(other.send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(status_of(other.read_all()), 200);
  // The six oldest were dropped, without an answer.
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(crowd[k]->read_all(), "") << k;
    EXPECT_TRUE(crowd[k]->closed()) << k;
  }
}

// A stop ends every connection, whatever its client does: dripping a head,
// holding an event stream, waiting for a frame that does not come, or
// nothing. The time-outs here are far longer than the stop may take.
TEST_F(ViewServer, AStopEndsEveryConnectionWhateverItsClientDoes) {
  qzview::ServerOptions options;
  // Each time-out is four times the 30 seconds allowed below, so a stop that waited for one of
  // them to run out would fail the test.
  options.request_timeout = std::chrono::seconds(120);
  options.idle_timeout = std::chrono::seconds(120);
  options.frame_wait = std::chrono::seconds(120);
  serve(options);
  ASSERT_EQ(qz_imu_sensor_init(id_), 1);
  std::vector<std::unique_ptr<Raw>> dripping, others;
  for (int k = 0; k < 4; ++k) {
    dripping.push_back(std::make_unique<Raw>(server_->port()));
    ASSERT_TRUE(dripping.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  for (const char* request : {"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                              "GET /api/frames/color?after=99 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ""}) {
    others.push_back(std::make_unique<Raw>(server_->port()));
    // The second request asks for a frame newer than number 99 from a camera that is not running,
    // so it stays waiting. The last one is empty and leaves the connection silent.
    ASSERT_TRUE(others.back()->send(request));
  }
  ASSERT_TRUE(others[0]->readable_within(30000));  // the event stream is being served
  Drip drip(dripping, "X-Drip: 1\r\n", std::chrono::milliseconds(100));
  const auto begin = Clock::now();
  // TearDown stops the server once more, so stop() has to bear being called twice.
  server_->stop();
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(30)) << "the stop waited for a client";
  for (auto* group : {&dripping, &others})
    for (auto& client : *group) {
      // What had been sent before the stop is read first; the end of the connection shows after
      // it.
      client->read_all();
      EXPECT_TRUE(client->closed());
    }
}

// The viewer reads the device on its own threads; a browser that stops
// reading blocks only its own connection. Samples are delivered here on the
// test's thread, as the SDK's threads would, while stalled clients hold
// events and frames: every store still happens, and another client still
// gets the newest frame.
TEST_F(ViewServer, AClientThatNeverReadsHoldsUpNeitherTheDeviceNorOtherClients) {
  ASSERT_EQ(qz_color_camera_init(id_), 1);
  ASSERT_EQ(qz_imu_sensor_init(id_), 1);
  serve();
  std::vector<std::unique_ptr<Raw>> stalled;
  for (int k = 0; k < 4; ++k) {
    // The small receive buffer lets the unread answers back up into the server quickly.
    stalled.push_back(std::make_unique<Raw>(server_->port(), 1024));
    std::string requests = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(stalled.back()->send(requests));
    stalled.push_back(std::make_unique<Raw>(server_->port(), 1024));
    requests.clear();
    // Forty requests are queued on one connection, and none of the images is read, so the server's
    // writes on it come to a halt.
    for (int r = 0; r < 40; ++r) requests += "GET /api/frames/color HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(stalled.back()->send(requests));
  }
  constexpr int kSamples = 300;
  for (int n = 1; n <= kSamples; ++n) {
    qz::ColorImage image;
    image.width = 320;
    image.height = 240;
    image.dataSize = 320 * 240 * 3;
    // The fill byte wraps after 255, so images 256 apart look alike, but neighbouring ones differ.
    image.data = qzsim::make_buffer(image.dataSize, static_cast<uint8_t>(n));
    image.timestamp = n * 0.01;
    // The LL suffix matters: at n = 300 the product is 3000000000, more than a 32-bit int holds.
    image.hostTimestamp = n * 10000000LL;
    // deliver runs the callbacks on this thread, so a callback that waited for a stalled client
    // would hold up this loop.
    EXPECT_EQ(qzsim::deliver(kSerial, qzsim::Kind::COLOR_CAMERA, image), 1);
    qz::Imu imu{};
    imu.accelerometer[2] = 9.81;
    imu.timestamp = n * 0.001;
    imu.hostTimestamp = n * 1000000LL;
    EXPECT_EQ(qzsim::deliver(kSerial, qzsim::Kind::IMU_SENSOR, imu), 1);
    if (n % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // time to encode some
  }
  jb_qz::QZStreamStats colour{}, imu{};
  ASSERT_EQ(qz_get_stream_stats(id_, jb_qz::QZ_STREAM_COLOR_CAMERA, &colour), 0);
  ASSERT_EQ(qz_get_stream_stats(id_, jb_qz::QZ_STREAM_IMU_SENSOR, &imu), 0);
  EXPECT_EQ(colour.samples_since_start, static_cast<uint64_t>(kSamples));
  EXPECT_EQ(imu.samples_since_start, static_cast<uint64_t>(kSamples));
  // Through the library's sample queue every IMU sample reaches the plots.
  for (const auto give_up = Clock::now() + kGiveUp;
       feed_->imu_samples() < static_cast<uint64_t>(kSamples) && Clock::now() < give_up;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(feed_->imu_samples(), static_cast<uint64_t>(kSamples));
  // A client that reads gets the last image, whatever the stalled ones do.
  std::string sequence, number = "0";
  // The server may skip images while new ones come in, so the loop asks for a newer frame each
  // time until the sequence equals that of the last stored sample. A 204 counts as an attempt and
  // leaves the number as it was.
  for (int attempt = 0; attempt < 20 && sequence != std::to_string(colour.sequence); ++attempt) {
    const httplib::Result frame = client_->Get("/api/frames/color?after=" + number);  // waits for a newer one
    ASSERT_TRUE(frame);
    if (frame->status != 200) continue;
    sequence = frame->get_header_value("X-Frame-Sequence");
    number = frame->get_header_value("X-Frame-Number");
  }
  EXPECT_EQ(sequence, std::to_string(colour.sequence));
  const httplib::Result state = client_->Get("/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
}

// The ASSERT macros return from the function they stand in, which therefore has to be void; the
// program's output comes back through the parameter.
void run_view_until(int signal_number, std::string& text);

// The program: prints the address, serves the page and the device's
// information, and ends cleanly on SIGTERM with the device closed.
TEST(QzmonView, ServesUntilStoppedAndClosesTheDevice) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    std::string text;
    run_view_until(signal_number, text);
    // The library prints this line when the stream is stopped, so it shows that the program closed
    // the device before it ended.
    EXPECT_NE(text.find("Imu Sensor uninitialized."), std::string::npos) << text;
  }
}

void run_view_until(int signal_number, std::string& text) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // After the fork the child makes only plain system calls before it becomes the program. If that
  // fails, _exit ends it without running the exit handlers or flushing the buffers copied from the
  // test.
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(QZMON_PATH, "qzmon", "view", "--port", "0", "--streams", "slam,imu_sensor", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its own write end, so reading here meets the end of the file as soon as
  // the child's end closes.
  FILE* output = ::fdopen(out[0], "r");
  std::string address;
  char line[512];
  // Also ends when the program exits without printing an address; the assertion below then shows
  // what it did print.
  while (address.empty() && std::fgets(line, sizeof line, output)) {
    text += line;
    const char* at = std::strstr(line, " at http://");
    // The prefix "qzmon view: " has 12 characters. at + 4 steps over " at " to the start of the
    // address, which runs to the next space or line end.
    if (std::strncmp(line, "qzmon view: ", 12) == 0 && at) address = std::string(at + 4).substr(0, std::strcspn(at + 4, " \n"));
  }
  ASSERT_FALSE(address.empty()) << text;
  EXPECT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
  EXPECT_EQ(address.find("token="), std::string::npos) << "a loopback address needs no token";
  // The address ends in a slash, which is cut off because the client takes just scheme, host and
  // port.
  httplib::Client client(address.substr(0, address.size() - 1));
  const httplib::Result info = client.Get("/api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_NE(info->body.find("\"serial\":\"QZSIM0001\""), std::string::npos) << info->body;
  const httplib::Result state = client.Get("/api/state");
  ASSERT_TRUE(state);
  EXPECT_NE(state->body.find("{\"stem\":\"imu_sensor\",\"started\":true"), std::string::npos) << state->body;
  // Clients dripping request heads do not keep it from stopping.
  const int port = std::atoi(address.c_str() + address.rfind(':') + 1);
  std::vector<std::unique_ptr<Raw>> dripping;
  for (int k = 0; k < 4; ++k) {
    dripping.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(dripping.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  Drip drip(dripping, "X-Drip: 1\r\n", std::chrono::milliseconds(100));
  ASSERT_EQ(::kill(child, signal_number), 0);
  while (std::fgets(line, sizeof line, output)) text += line;
  // The output is read to its end before the wait, since a child blocked on a full pipe would not
  // exit.
  std::fclose(output);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A process killed by the signal itself would fail WIFEXITED, so this asks for a handled signal
  // and a normal return of 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
}

}  // namespace
