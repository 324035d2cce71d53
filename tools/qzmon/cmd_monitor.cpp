// qzmon monitor: starts streams and shows, per stream, the samples per second
// this poller saw and the library stored, the latest stamp, age and value.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "args.h"
#include "command.h"
#include "device.h"
#include "output.h"
#include "qzlib.h"
#include "signals.h"
#include "streams.h"

namespace qzmon {
namespace {

using Clock = std::chrono::steady_clock;

// Pose/IMU poll period: 1 kHz, so that the observed rate of a stream up to
// about that fast counts every sample.
constexpr auto kTick = std::chrono::milliseconds(1);
constexpr auto kRateWindow = std::chrono::seconds(1);

const char* const kDefaultMonitorStreams[] = {"slam",         "imu_sensor", "orientation_stream", "color_camera",
                                              "tof_camera",   "fisheye_cameras", "eyetracking_camera"};

struct Row {
  const StreamEntry* entry = nullptr;
  bool started = false;
  std::unique_ptr<Reader> reader;
  bool have = false;
  int64_t stamp = 0;
  Clock::time_point seen;                // when the latest sample was first observed
  std::deque<Clock::time_point> recent;  // observations within the rate window
  long total = 0;
  // The library's own count of stored samples, sampled at each redraw.
  std::deque<std::pair<Clock::time_point, uint64_t>> stored;
  uint64_t stored_total = 0;  // samples stored since the start, at the last redraw
};

void observe(Row& row, int id, Clock::time_point now) {
  int64_t stamp = 0;
  if (!row.reader->poll(id, stamp)) return;
  if (row.have && stamp == row.stamp) return;
  row.have = true;
  row.stamp = stamp;
  row.seen = now;
  row.recent.push_back(now);
  ++row.total;
}

double rate_of(Row& row, Clock::time_point now, Clock::time_point began) {
  while (!row.recent.empty() && now - row.recent.front() > kRateWindow) row.recent.pop_front();
  const double window = std::chrono::duration<double>(std::min<Clock::duration>(now - began, kRateWindow)).count();
  return window > 0 ? static_cast<double>(row.recent.size()) / window : 0.0;
}

// Samples per second the library stored, over about the last second; NAN
// when the counters cannot be read.
double stored_rate(Row& row, int id, Clock::time_point now) {
  jb_qz::QZStreamStats stats{};
  if (qz_get_stream_stats(id, stream_number(*row.entry), &stats) != 0) return NAN;
  row.stored.emplace_back(now, stats.samples_since_start);
  row.stored_total = stats.samples_since_start;
  while (row.stored.size() > 2 && now - row.stored[1].first >= kRateWindow) row.stored.pop_front();
  const auto& first = row.stored.front();
  const double span = std::chrono::duration<double>(now - first.first).count();
  return span > 0 ? static_cast<double>(stats.samples_since_start - first.second) / span : 0.0;
}

std::string render(int id, const std::string& serial, std::vector<Row>& rows, Clock::time_point now,
                   Clock::time_point began, bool in_place) {
  // In place, every line clears its rest so that shorter values leave nothing behind.
  const char* eol = in_place ? "\x1b[K\n" : "\n";
  std::string text;
  text += format("qzmon %s  %.1f s", serial.c_str(), std::chrono::duration<double>(now - began).count());
  text += eol;
  text += format("%-28s %8s %9s %8s %18s %9s  %s", "stream", "rate/s", "stored/s", "missed", "latest stamp s",
                 "age ms", "value");
  text += eol;
  for (Row& row : rows) {
    const char* stem = row.entry->stem;
    const double stored = row.started ? stored_rate(row, id, now) : NAN;
    const std::string stored_text = std::isfinite(stored) ? format("%.1f", stored) : std::string("-");
    if (!row.started) {
      text += format("%-28s %8s %9s %8s  failed to start", stem, "-", "-", "-");
    } else if (!row.reader) {
      text += format("%-28s %8s %9s %8s %18s %9s  started (no reader)", stem, "-", stored_text.c_str(), "-", "-", "-");
    } else if (!row.have) {
      text += format("%-28s %8.1f %9s %8s %18s %9s  waiting for data", stem, 0.0, stored_text.c_str(), "-", "-", "-");
    } else {
      const double rate = rate_of(row, now, began);
      const double age_ms = std::chrono::duration<double, std::milli>(now - row.seen).count();
      const double seconds = row.reader->seconds();
      const std::string stamp = std::isfinite(seconds) ? format("%.6f", seconds) : std::string("-");
      // Stored by the library but replaced before this poller saw them.
      const uint64_t missed = row.stored_total > static_cast<uint64_t>(row.total)
                                  ? row.stored_total - static_cast<uint64_t>(row.total)
                                  : 0;
      text += format("%-28s %8.1f %9s %8llu %18s %9.0f  %s", stem, rate, stored_text.c_str(),
                     static_cast<unsigned long long>(missed), stamp.c_str(), age_ms, row.reader->describe().c_str());
    }
    text += eol;
  }
  return text;
}

int run_monitor(const Command& self, int argc, char** argv) {
  std::string serial;
  std::vector<const StreamEntry*> chosen;
  double seconds = 0;  // 0: until a stop signal
  const std::vector<Option> options = {
      text_option("--serial", "S", "the device to open (default: the first attached)", serial),
      streams_option("--streams", "LIST", "comma-separated stream stems", chosen),
      seconds_option("--seconds", "N", "run N seconds (default: until Ctrl-C)", seconds, false)};
  if (!parse_options(self, options, argc, argv)) return kExitUsage;
  if (chosen.empty())
    for (const char* stem : kDefaultMonitorStreams) chosen.push_back(find_stream(stem));

  Session session;
  if (!session.open(serial)) return kExitFailure;
  std::vector<Row> rows(chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    rows[i].entry = chosen[i];
    rows[i].started = session.start(*chosen[i]);
    if (rows[i].started) rows[i].reader = make_reader(chosen[i]->stem);
  }

  const bool in_place = ::isatty(STDOUT_FILENO) == 1;
  const auto refresh = in_place ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
  const Clock::time_point began = Clock::now();
  for (Row& row : rows) row.stored.emplace_back(began, 0);  // counted from the start just made
  const Clock::time_point deadline =
      seconds > 0 ? began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))
                  : Clock::time_point::max();
  Clock::time_point next_refresh = began + refresh;
  Clock::time_point last_block = began;
  bool drawn = false;
  std::size_t drawn_lines = 0;
  auto draw = [&](Clock::time_point now) {
    std::string text = render(session.id(), session.serial(), rows, now, began, in_place);
    if (in_place && drawn) text = format("\x1b[%zuA", drawn_lines) + text;
    if (!in_place) text += "\n";
    out_text(text);
    drawn = true;
    drawn_lines = rows.size() + 2;
    last_block = now;
  };

  {
    StderrFilter filter;
    for (long tick = 0; !g_stop; ++tick) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) break;
      for (Row& row : rows)
        if (row.reader && tick % row.reader->ticks_per_poll() == 0) observe(row, session.id(), now);
      filter.drain();
      if (now >= next_refresh) {
        draw(now);
        next_refresh += refresh;
        if (next_refresh < now) next_refresh = now + refresh;
      }
      std::this_thread::sleep_for(kTick);  // a signal ends the wait early, a tick bounds it anyway
    }
  }
  const Clock::time_point end = Clock::now();
  if (!drawn || end - last_block >= refresh / 4) draw(end);
  session.close();
  return kExitOk;
}

const RegisterCommand registered{
    {"monitor", "[--serial S] [--streams LIST] [--seconds N]",
     "start the streams (comma-separated stems, default\n"
     "slam,imu_sensor,orientation_stream,color_camera,tof_camera,\n"
     "fisheye_cameras,eyetracking_camera) and show samples per second,\n"
     "latest time stamp, age and value of each; runs N seconds or until\n"
     "Ctrl-C",
     run_monitor}};

}  // namespace
}  // namespace qzmon
