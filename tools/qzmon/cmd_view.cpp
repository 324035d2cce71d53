// qzmon view: one device live in a web browser (images, pose, IMU plots, the
// streams with start/stop, camera settings), served by qzmon itself.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "command.h"
#include "device.h"
#include "output.h"
#include "signals.h"
#include "streams.h"

#ifdef QZMON_HAVE_VIEW
#include "feed.h"
#include "server.h"
#endif

namespace qzmon {
namespace {

// In the form a typed --streams takes, since run_view hands it to that option's setter. The help
// text of --streams describes this list in words and has to change with it. sgbm_camera is left
// out, so it runs from the start only when --streams or --sets names it.
const char kDefaultStreams[] = "slam,imu_sensor,orientation_stream,color_camera,tof_camera,fisheye_cameras,"
                               "eyetracking_camera";

// The setter keeps a reference to `target`, so that variable must outlive the Option. It is
// written only once the whole text has passed, so a refused value leaves the default in place.
Option port_option(int& target) {
  return Option{"--port", "N", "TCP port, 0 for any free one (default 8080)",
                [&target](const std::string& option, const char* text) {
                  // strtol sets errno on overflow but does not clear it on success, so an ERANGE
                  // left by an earlier call would refuse a good number.
                  errno = 0;
                  char* end = nullptr;
                  const long value = std::strtol(text, &end, 10);
                  // `end == text` catches text with no number, such as "" or "abc"; `*end` catches
                  // a tail, as in "80x". In base 10 "0x50" stops at the x and is refused too.
                  // 65535 passes and 65536 does not.
                  if (end == text || *end != '\0' || errno == ERANGE || value < 0 || value > 65535) {
                    fail_line(format("%s needs a port number from 0 to 65535, got '%s'", option.c_str(), text));
                    return false;
                  }
                  target = static_cast<int>(value);
                  return true;
                }};
}

Option fps_option(double& target) {
  return Option{"--fps", "N", "most camera frames a second sent to a page (default 15)",
                [&target](const std::string& option, const char* text) {
                  errno = 0;
                  char* end = nullptr;
                  const double value = std::strtod(text, &end);
                  // strtod also reads "nan" and "inf". NaN compares false with both bounds and
                  // would pass them, hence the isfinite test. The lowest rate, 0.5, is one frame
                  // every two seconds.
                  if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(value) || value < 0.5 ||
                      value > 120) {
                    fail_line(format("%s needs a number of frames a second from 0.5 to 120, got '%s'",
                                     option.c_str(), text));
                    return false;
                  }
                  target = value;
                  return true;
                }};
}

// The set's tolerance: whole milliseconds, 1 to 1000.
Option tolerance_option(int& target) {
  return Option{"--set-tolerance-ms", "N",
                "with --sets: most milliseconds between the capture times of a set's frames (default 5)",
                [&target](const std::string& option, const char* text) {
                  errno = 0;
                  char* end = nullptr;
                  const long value = std::strtol(text, &end, 10);
                  // Whole numbers only: "2.5" stops at the dot and is refused. 0 is refused as
                  // well, so a set has at least 1 ms of tolerance.
                  if (end == text || *end != '\0' || errno == ERANGE || value < 1 || value > 1000) {
                    fail_line(format("%s needs a number of milliseconds from 1 to 1000, got '%s'", option.c_str(), text));
                    return false;
                  }
                  target = static_cast<int>(value);
                  return true;
                }};
}

// Streams with frames, as matched sets take them.
bool is_frame_stream(int stream) {
  // The help of --sets lists these same five streams, so a stream added here belongs there too.
  return stream == jb_qz::QZ_STREAM_COLOR_CAMERA || stream == jb_qz::QZ_STREAM_TOF_CAMERA ||
         stream == jb_qz::QZ_STREAM_SGBM_CAMERA || stream == jb_qz::QZ_STREAM_FISHEYE_CAMERAS ||
         stream == jb_qz::QZ_STREAM_EYETRACKING_CAMERA;
}

#ifdef QZMON_HAVE_VIEW
std::string host_name() {
  char name[256] = "";
  // The buffer starts zeroed and gethostname is told of one byte less, so the name stays
  // terminated even when it is cut to fit.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}
#endif

// Checks the command line before it touches the device, so a usage error returns kExitUsage with
// nothing opened. After that it builds up in layers: session, feed on the session's id, server on
// the feed. They are taken down in the opposite order.
int run_view(const Command& self, int argc, char** argv) {
  std::string serial;
  std::string bind = "127.0.0.1";
  int port = 8080;
  double fps = 15;
  std::vector<const StreamEntry*> streams;
  std::vector<const StreamEntry*> set_streams;
  int tolerance_ms = 5;
  bool tolerance_given = false;
  std::vector<Option> options = {
      text_option("--serial", "S", "the device to show (default: the first attached)", serial),
      port_option(port),
      text_option("--bind", "A", "address to listen on (default 127.0.0.1; beyond loopback a token is needed)",
                  bind),
      fps_option(fps),
      streams_option("--streams", "LIST",
                     "streams started at once (default: slam, imu_sensor, orientation_stream and the colour, "
                     "ToF, fisheye and eye-tracking cameras)",
                     streams),
      streams_option("--sets", "LIST",
                     "show matched sets of these camera streams side by side (2 to 5 of color_camera, "
                     "tof_camera, sgbm_camera, fisheye_cameras, eyetracking_camera; started too)",
                     set_streams),
      tolerance_option(tolerance_ms),
  };
  int status;
  // False means the run ends here with the status that was set. The help texts and the manual page
  // are made by calling this function with --help, so nothing above this line may open a device or
  // print.
  if (!parse_options(self, options, argc, argv, status)) return status;
  for (const char* const* a = argv; a < argv + argc; ++a)
    if (std::string(*a) == "--set-tolerance-ms") tolerance_given = true;
  if (tolerance_given && set_streams.empty()) {
    fail_line("--set-tolerance-ms needs --sets");
    return kExitUsage;
  }
  std::vector<int> set_numbers;
  for (const StreamEntry* entry : set_streams) {
    const int number = stream_number(*entry);
    if (!is_frame_stream(number)) {
      fail_line(format("--sets takes camera streams; %s has no frames", entry->stem));
      return kExitUsage;
    }
    // Runs before the count is checked, so "color_camera,color_camera" is reported as a repeat and
    // not accepted as a set of two.
    for (const int seen : set_numbers)
      if (seen == number) {
        fail_line(format("--sets names %s twice", entry->stem));
        return kExitUsage;
      }
    set_numbers.push_back(number);
  }
  // An empty list passes: it means --sets was not given and the feed gets no set streams. A single
  // stream is refused because there is nothing to match it with.
  if (set_numbers.size() == 1 || set_numbers.size() > QZ_SET_MAX_STREAMS) {
    fail_line(format("--sets takes 2 to %d camera streams", QZ_SET_MAX_STREAMS));
    return kExitUsage;
  }
#ifndef QZMON_HAVE_VIEW
  (void)fps;
  (void)set_numbers;
  fail_line("this qzmon was built without the viewer (it needs libcpp-httplib-dev and libturbojpeg0-dev)");
  return kExitFailure;
#else
  // The default list goes through the same setter as a typed one, on a temporary option bound to
  // `streams`. The device is not open yet, so a failure here leaves nothing to close.
  if (streams.empty() && !streams_option("--streams", "LIST", "", streams).set("--streams", kDefaultStreams))
    return kExitFailure;
  // Getters racing a stop write "no data yet" lines; those are expected here.
  StderrFilter filter;
  // Declared before the feed and the server, so on an early return it is destroyed after them: the
  // device closes only once its users are gone.
  Session session;
  if (!session.open(serial)) return kExitFailure;
  // Streams of a set are started too, but one that --streams already lists must not be started
  // twice. The entries are compared by address.
  for (const StreamEntry* entry : set_streams)
    if (std::find(streams.begin(), streams.end(), entry) == streams.end()) streams.push_back(entry);
  // A stream that does not start costs one line and not the whole run; the others go on and the
  // page is still served.
  for (const StreamEntry* entry : streams) {
    std::string reason;
    if (!session.start(*entry, &reason)) fail_line(reason + "; the page can try again");
  }

  qzview::FeedOptions feed_options;
  feed_options.instance_id = session.id();
  feed_options.serial = session.serial();
  feed_options.display_fps = fps;
  feed_options.on_error = [](const std::string& error) { fail_line("view: " + error); };
  feed_options.set_streams = set_numbers;
  // Milliseconds to nanoseconds: the default 5 becomes 5000000.
  feed_options.set_tolerance_ns = int64_t{tolerance_ms} * 1000000;
  qzview::Feed feed(feed_options);
  feed.start();
  qzview::ServerOptions server_options;
  server_options.bind = bind;
  server_options.port = port;
  qzview::Server server(feed, server_options);
  std::string error;
  if (!server.start(error)) {
    fail_line(error);
    return kExitFailure;
  }
  out_text(format("qzmon view: %s at %s (Ctrl-C stops)\n", session.serial().c_str(),
                  server.address(host_name()).c_str()));
  if (server.token_required())
    out_text("qzmon view: listening beyond loopback; every request needs the token in that address\n");
  // The signal handlers are installed by main() before this function runs. Each round empties the
  // filter and then sleeps, so a stop is noticed after about 100 ms at most.
  while (!g_stop) {
    filter.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The order matters: first no more requests reach the feed, then the feed stops using the
  // device, and only then is the device closed.
  server.stop();
  feed.stop();
  session.close();  // qz_uninit also stops what the page started
  return kExitOk;
#endif
}

// Constructed during static initialisation, so the command is in the registry before main() looks
// it up. It is registered without the viewer as well: help still lists it, and a run with a good
// command line ends in kExitFailure with the reason.
const RegisterCommand registered{{"view",
                                  "[--serial S] [--port N] [--bind A] [--fps N] [--streams LIST] "
                                  "[--sets LIST [--set-tolerance-ms N]]",
                                  "serve a live view of the device to a web browser: camera images,\n"
                                  "pose, IMU plots, every stream with start/stop, camera settings;\n"
                                  "with --sets, the frames of the newest matched set side by side\n"
                                  "with the set's time and the spread of their capture times;\n"
                                  "prints the address to open, runs until Ctrl-C",
                                  run_view}};

}  // namespace
}  // namespace qzmon
