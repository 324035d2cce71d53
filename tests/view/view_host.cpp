// The viewer on the default simulated device, for the browser test: the same
// feed, server and page as `qzmon view`, plus read-only routes under /test/
// that answer from the simulator's own logs, so the test can see what reached
// the device. Prints the address, serves until stdin closes or SIGTERM.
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

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

bool find_kind(const std::string& stem, qzsim::Kind& kind) {
  for (const qzsim::Kind k : qzsim::all_kinds())
    if (stem == qzsim::kind_name(k)) {
      kind = k;
      return true;
    }
  return false;
}

void add_test_routes(httplib::Server& http) {
  http.Get("/test/setting_log", [](const httplib::Request& req, httplib::Response& res) {
    qzsim::Kind kind;
    if (!find_kind(req.get_param_value("stream"), kind)) {
      res.status = 404;
      return;
    }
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
    for (const std::string& c : log.configs) configs += (configs.size() > 1 ? "," : "") + qzmon::json_string(c);
    res.set_content(std::string("{\"running\":") + (log.running ? "true" : "false") +
                        ",\"starts\":" + std::to_string(log.starts) + ",\"stops\":" + std::to_string(log.stops) +
                        ",\"configs\":" + configs + "]}",
                    "application/json");
  });
}

}  // namespace

int main(int argc, char** argv) {
  qzview::ServerOptions server_options;
  server_options.port = 0;
  for (int k = 1; k + 1 < argc; k += 2) {
    if (std::strcmp(argv[k], "--port") == 0) server_options.port = std::atoi(argv[k + 1]);
    if (std::strcmp(argv[k], "--bind") == 0) server_options.bind = argv[k + 1];
  }
  server_options.extra_routes = add_test_routes;
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);

  const int id = qz_init(qzsim::kDefaultSerial, true, false, true, true);
  if (id <= 0) return 1;
  qz_imu_sensor_init(id);
  qz_tof_camera_init(id);
  qz_eyetracking_camera_init(id);
  qz_orientation_stream_init(id);

  qzview::FeedOptions feed_options;
  feed_options.instance_id = id;
  feed_options.serial = qzsim::kDefaultSerial;
  qzview::Feed feed(feed_options);
  feed.start();
  qzview::Server server(feed, server_options);
  std::string error;
  if (!server.start(error)) {
    std::fprintf(stderr, "view_host: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening %s\n", server.address("127.0.0.1").c_str());
  std::fflush(stdout);
  while (!g_stop) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 200) > 0) {
      char byte;
      if (read(STDIN_FILENO, &byte, 1) <= 0) break;
    }
  }
  server.stop();
  feed.stop();
  qz_uninit(id);
  return 0;
}
