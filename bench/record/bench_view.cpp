// qzmon's viewer at real rates: one page fetching the colour camera's frames
// from a 30 Hz simulated camera with the viewer capped at 30 fps. The frames
// the page gets per second against min(cap, the camera's rate), and the CPU
// time the viewer's frame thread spends per encoded frame (a mean over the
// measured seconds) against the mean CPU time of a bare libjpeg-turbo encode
// of copies of the same camera's frames with the same settings, at the
// camera's pace on another thread during the same seconds.
#include <benchmark/benchmark.h>

#include <httplib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "feed.h"
#include "qzlib.h"
#include "qzsim.h"
#include "record_support.h"
#include "server.h"
#include "thread_cpu.h"

namespace qzbench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kCapFps = 30;
constexpr int kQuality = 80;  // the viewer's default

// The bare encode's own copies of the camera's frames: as many distinct
// frames as the simulator's camera rotates through, so that the bytes are as
// far from the cache as the viewer finds the camera's, yet never the very
// bytes the viewer is reading at that moment (whichever of the two read a
// frame second would find it in the cache).
struct Frames {
  int width = 0, height = 0;
  std::vector<std::vector<uint8_t>> rgb;
};
constexpr int kBareFrames = 8;

bool copy_frames(int id, Frames& frames) {
  jb_qz::QZStreamStats stats{};
  qz_get_stream_stats(id, jb_qz::QZ_STREAM_COLOR_CAMERA, &stats);
  uint64_t seen = stats.sequence;
  while (frames.rgb.size() < kBareFrames) {
    if (qz_wait_for_sample(id, jb_qz::QZ_STREAM_COLOR_CAMERA, seen, 1000) != 1) return false;
    qz_get_stream_stats(id, jb_qz::QZ_STREAM_COLOR_CAMERA, &stats);
    seen = stats.sequence;
    jb_qz::ColorImageDataRef ref{};
    if (qz_get_color_camera_data_ref(id, &ref) <= 0 || ref.format != 0 || !ref.data) return false;
    frames.width = ref.width;
    frames.height = ref.height;
    frames.rgb.emplace_back(ref.data, ref.data + ref.size);
  }
  return true;
}

// CPU seconds of tjCompress2 as the viewer calls it (RGB, 4:2:0, fast DCT,
// into a buffer kept between frames, the bytes then copied out), one of the
// copied frames each time the camera delivers one (the viewer's pace and its
// thread's sleeps between frames), until `until`; appended to `times`.
void bare_encodes(int id, const Frames& frames, Clock::time_point until, std::vector<double>& times) {
  tjhandle handle = tjInitCompress();
  const unsigned long bound = tjBufSize(frames.width, frames.height, TJSAMP_420);
  unsigned char* buffer = tjAlloc(static_cast<int>(bound));
  jb_qz::QZStreamStats stats{};
  qz_get_stream_stats(id, jb_qz::QZ_STREAM_COLOR_CAMERA, &stats);
  uint64_t seen = stats.sequence;
  for (std::size_t k = 0; Clock::now() < until; ++k) {
    if (qz_wait_for_sample(id, jb_qz::QZ_STREAM_COLOR_CAMERA, seen, 1000) != 1) break;
    qz_get_stream_stats(id, jb_qz::QZ_STREAM_COLOR_CAMERA, &stats);
    seen = stats.sequence;
    const std::vector<uint8_t>& rgb = frames.rgb[k % frames.rgb.size()];
    unsigned char* out = buffer;
    unsigned long size = bound;
    const double t0 = thread_cpu_seconds();
    tjCompress2(handle, rgb.data(), frames.width, 0, frames.height, TJPF_RGB, &out, &size, TJSAMP_420, kQuality,
                TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
    std::string copy(reinterpret_cast<const char*>(out), size);  // a frame keeps its bytes too
    benchmark::DoNotOptimize(copy);
    times.push_back(thread_cpu_seconds() - t0);
  }
  tjFree(buffer);
  tjDestroy(handle);
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

void viewer_colour_page(benchmark::State& state) {
  const double seconds = figure_seconds(5.0);
  for (auto _ : state) {
    qzsim::reset();
    qzsim::DeviceSpec spec;
    spec.serial = "QZBENCH-VIEW";
    spec.info = {{"model", "bench"}};
    spec.streams = {qzsim::Kind::COLOR_CAMERA, qzsim::Kind::IMU_SENSOR};
    qzsim::attach(spec);
    qzsim::set_generation(true, 1.0);
    qz_set_log_level(QZ_LOG_ERROR);
    const int id = qz_init("QZBENCH-VIEW", false, false, true, false);
    if (id <= 0 || qz_imu_sensor_init(id) != 1) {
      state.SkipWithError("the viewer's device did not open");
      break;
    }
    qzview::FeedOptions feed_options;
    feed_options.instance_id = id;
    feed_options.serial = spec.serial;
    feed_options.display_fps = kCapFps;
    feed_options.jpeg_quality = kQuality;
    qzview::Feed feed(feed_options);
    feed.start();
    qzview::ServerOptions server_options;
    server_options.port = 0;
    qzview::Server server(feed, server_options);
    std::string error;
    if (!server.start(error)) {
      feed.stop();
      qz_uninit(id);
      state.SkipWithError(("the viewer did not start: " + error).c_str());
      break;
    }
    // The page: fetches the next frame as soon as it has the last one.
    std::atomic<bool> stop{false};
    std::atomic<long> received{0};
    std::thread page([&] {
      httplib::Client client("127.0.0.1", server.port());
      std::string after = "0";
      while (!stop.load()) {
        const httplib::Result frame = client.Get("/api/frames/color?after=" + after);
        if (!frame) break;
        if (frame->status != 200) continue;
        after = frame->get_header_value("X-Frame-Number");
        received.fetch_add(1);
      }
    });
    // A second to settle (the first frames, the encoder's buffers; the bare
    // encode's frames are copied meanwhile), then the measured interval.
    const Clock::time_point settled = Clock::now() + std::chrono::seconds(1);
    Frames frames;
    const bool copied = copy_frames(id, frames);
    std::this_thread::sleep_until(settled);
    jb_qz::QZStreamStats before{}, after{};
    qz_get_stream_stats(id, jb_qz::QZ_STREAM_COLOR_CAMERA, &before);
    const long received_before = received.load();
    const uint64_t encoded_before = feed.frames_encoded(qzview::Camera::Color);
    const double cpu_before = feed.frame_thread_cpu_seconds();
    const Clock::time_point t0 = Clock::now();
    // Meanwhile, on this thread, the bare encodes of the camera's frames:
    // both sides see the machine of the same moment (another's load on a
    // shared machine changes either by a fifth from one second to the next).
    const Clock::time_point until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<double> bare;
    if (copied)
      bare_encodes(id, frames, until, bare);
    else
      std::this_thread::sleep_until(until);
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = feed.frame_thread_cpu_seconds() - cpu_before;
    const uint64_t encoded = feed.frames_encoded(qzview::Camera::Color) - encoded_before;
    const long got = received.load() - received_before;
    qz_get_stream_stats(id, jb_qz::QZ_STREAM_COLOR_CAMERA, &after);
    stop.store(true);
    server.stop();
    page.join();
    feed.stop();
    qz_uninit(id);
    qzsim::reset();
    qz_set_log_level(QZ_LOG_INFO);

    const double camera_fps = static_cast<double>(after.sequence - before.sequence) / elapsed;
    state.counters["client_fps"] = static_cast<double>(got) / elapsed;
    state.counters["camera_fps"] = camera_fps;
    state.counters["expected_fps"] = std::min(kCapFps, camera_fps);
    state.counters["encoded_fps"] = static_cast<double>(encoded) / elapsed;
    state.counters["cpu_ms_per_frame"] = encoded ? cpu * 1e3 / static_cast<double>(encoded) : 0;
    // The viewer's figure is its thread's CPU over the frames, a mean, slow
    // frames included: the bare encode's mean is its like. Its median is
    // reported beside it.
    state.counters["bare_encode_cpu_ms"] = mean(bare) * 1e3;
    state.counters["bare_encode_median_cpu_ms"] = median(bare) * 1e3;
  }
}
BENCHMARK(viewer_colour_page)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qzbench
