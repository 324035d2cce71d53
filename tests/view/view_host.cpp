// The viewer on the default simulated device, for the browser test: the same
// feed, server and page as `qzmon view`, plus read-only routes under /test/
// that answer from the simulator's own logs, so the test can see what reached
// the device. Prints the address, serves until stdin closes or SIGTERM.
// With --replay FILE it writes a short recording there (3 s of poses on a
// circle, IMU) and shows it as the simulator replays it, once, at 1x.
// With --sets colour+tof it shows matched sets of those two cameras.
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "feed.h"
#include "output.h"
#include "qzlib.h"
#include "qzsim.h"
#include "server.h"
#ifdef VIEW_HOST_REPLAY
#include <cmath>

#include "qzrec.h"
#include "qzrec_records.h"
#endif

namespace {

// A signal handler may safely write only a type like this one; main's loop polls it, so the
// shutdown work itself stays outside the handler.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Compares `stem` with the simulator's name for each kind. When nothing matches, `kind` is left
// unwritten, so callers must check the result before they read it.
bool find_kind(const std::string& stem, qzsim::Kind& kind) {
  for (const qzsim::Kind k : qzsim::all_kinds())
    if (stem == qzsim::kind_name(k)) {
      kind = k;
      return true;
    }
  return false;
}

// The handlers capture nothing and ask about `kDefaultSerial`, whichever device main opened. An
// unknown `stream` parameter gets a 404.
void add_test_routes(httplib::Server& http) {
  http.Get("/test/setting_log", [](const httplib::Request& req, httplib::Response& res) {
    qzsim::Kind kind;
    if (!find_kind(req.get_param_value("stream"), kind)) {
      res.status = 404;
      return;
    }
    // An exception from the lookup becomes a 400 with its message as the body, so the test can
    // tell a refused query from an unknown stream.
    try {
      const qzsim::SettingLog log =
          qzsim::setting_log(qzsim::kDefaultSerial, kind, req.get_param_value("setting"));
      res.set_content("{\"count\":" + std::to_string(log.count) + ",\"int_value\":" + std::to_string(log.int_value) +
                          ",\"float_value\":" + qzmon::json_number(log.float_value) + "}",
                      "application/json");
    } catch (const std::exception& error) {
      res.status = 400;
      res.set_content(error.what(), "text/plain");
    }
  });
  http.Get("/test/stream_log", [](const httplib::Request& req, httplib::Response& res) {
    qzsim::Kind kind;
    if (!find_kind(req.get_param_value("stream"), kind)) {
      res.status = 404;
      return;
    }
    const qzsim::StreamLog log = qzsim::stream_log(qzsim::kDefaultSerial, kind);
    std::string configs = "[";
    // The text starts as "[", so a size above 1 means an entry is already there and a comma is
    // due. The closing bracket is added with the response.
    for (const std::string& c : log.configs) configs += (configs.size() > 1 ? "," : "") + qzmon::json_string(c);
    res.set_content(std::string("{\"running\":") + (log.running ? "true" : "false") +
                        ",\"starts\":" + std::to_string(log.starts) + ",\"stops\":" + std::to_string(log.stops) +
                        ",\"configs\":" + configs + "]}",
                    "application/json");
  });
}

#ifdef VIEW_HOST_REPLAY
// 3 s of a pose going once round a 1 m circle at 50 Hz, and IMU at 100 Hz.
std::string write_replay(const std::string& path) {
  // Returns the serial that `attach_recording` reports, which main then opens like that of any
  // other device.
  const std::string serial = "QZVIEW-REPLAY";
  qzrec::Writer w(path);
  w.set_meta("serial", serial);
  const int slam = w.add_stream(qzrec::describe<jb_qz::PoseData>("slam", "Slam", "PoseData"));
  const int imu = w.add_stream(qzrec::describe<jb_qz::ImuData>("imu_sensor", "Imu Sensor", "ImuData"));
  // 300 steps of 10 ms: the last one, i = 299, lies at 2.99 s.
  for (int i = 0; i < 300; ++i) {
    const int64_t ns = int64_t{i} * 10000000;
    qzrec::SampleIn in;
    in.sequence = static_cast<uint64_t>(i + 1);
    in.has_device_time = true;
    in.device_time = double(ns) * 1e-9;
    in.device_ns = ns;
    in.stored_ns = ns + 1000000;
    jb_qz::ImuData r{};
    const double acc[3] = {0.1 * std::sin(i * 0.1), 0.1 * std::cos(i * 0.1), 9.81};
    std::memcpy(r.vector1, acc, sizeof acc);
    std::memcpy(&r.timestamp, &in.device_time, sizeof in.device_time);
    std::memcpy(&r.timestamp_ticks, &ns, sizeof ns);
    in.record = &r;
    in.record_size = sizeof r;
    w.add(imu, in);
    // Odd steps carry IMU only. Even steps go on to add a pose, which gives 150 poses 20 ms apart.
    if (i % 2) continue;
    jb_qz::PoseData p{};
    // i = 150 gives half a turn, position (-1, 0); the last pose, i = 298, stops just short of the
    // starting point.
    const double angle = 2 * 3.14159265358979 * i / 300.0;
    p.position[0] = std::cos(angle);
    p.position[1] = std::sin(angle);
    p.quaternion[0] = 1;
    p.timestamp = in.device_time;
    p.timestamp_ticks = ns;
    p.scalar = 0.9;
    // `in` still holds this step's times from the IMU sample; only the sequence and the record
    // change. Poses count on their own without gaps: i = 0, 2, 4 become 1, 2, 3.
    in.sequence = static_cast<uint64_t>(i / 2 + 1);
    in.record = &p;
    in.record_size = sizeof p;
    w.add(slam, in);
  }
  // The file has to be finished before the simulator opens it by path below.
  w.close();
  qzsim::PlaybackOptions options;
  return qzsim::attach_recording(path, options);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  qzview::ServerOptions server_options;
  server_options.port = 0;
  std::string replay;
  bool sets = false;
  // Options come in name and value pairs: a last name without a value is ignored, and an unknown
  // name is skipped together with its value.
  for (int k = 1; k + 1 < argc; k += 2) {
    if (std::strcmp(argv[k], "--sets") == 0) sets = std::strcmp(argv[k + 1], "colour+tof") == 0;
    if (std::strcmp(argv[k], "--port") == 0) server_options.port = std::atoi(argv[k + 1]);
    if (std::strcmp(argv[k], "--bind") == 0) server_options.bind = argv[k + 1];
    if (std::strcmp(argv[k], "--replay") == 0) replay = argv[k + 1];
  }
  server_options.extra_routes = add_test_routes;
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  // Without this, writing to a connection the browser has already closed could end the process.
  signal(SIGPIPE, SIG_IGN);

  std::string serial = qzsim::kDefaultSerial;
  if (!replay.empty()) {
#ifdef VIEW_HOST_REPLAY
    try {
      serial = write_replay(replay);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "view_host: %s\n", e.what());
      return 1;
    }
#else
    std::fprintf(stderr, "view_host: --replay needs the recording file (built without it)\n");
    return 77;
#endif
  }
  // The last two flags are on only for the default device; a replayed recording holds just poses
  // and IMU.
  const int id = qz_init(serial.c_str(), true, false, replay.empty(), replay.empty());
  if (id <= 0) return 1;
  qz_imu_sensor_init(id);
  if (replay.empty()) {
    qz_tof_camera_init(id);
    qz_eyetracking_camera_init(id);
    qz_orientation_stream_init(id);
  }

  qzview::FeedOptions feed_options;
  feed_options.instance_id = id;
  feed_options.serial = serial;
  if (sets) {
    feed_options.set_streams = {jb_qz::QZ_STREAM_COLOR_CAMERA, jb_qz::QZ_STREAM_TOF_CAMERA};
    qz_color_camera_init(id);
  }
  // The server uses the feed, so the feed is made first and, as a local, destroyed last.
  qzview::Feed feed(feed_options);
  feed.start();
  qzview::Server server(feed, server_options);
  std::string error;
  if (!server.start(error)) {
    std::fprintf(stderr, "view_host: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening %s\n", server.address("127.0.0.1").c_str());
  // Into a pipe stdout is block buffered; unflushed, the address would not reach a waiting test.
  std::fflush(stdout);
  while (!g_stop) {
    // The 200 ms timeout bounds how long a signal that lands just before `poll` goes unnoticed.
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 200) > 0) {
      char byte;
      // Input bytes are discarded; a result of 0 means stdin was closed, and an error ends the
      // loop too.
      if (read(STDIN_FILENO, &byte, 1) <= 0) break;
    }
  }
  // Users stop before what they use: the server, then its feed, then the device.
  server.stop();
  feed.stop();
  qz_uninit(id);
  return 0;
}
