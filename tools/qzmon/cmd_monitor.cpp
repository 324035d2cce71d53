// qzmon monitor: starts streams and shows, per stream, the samples per second
// this poller saw and the library stored, the latest stamp, age and value.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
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
#include "sim_control.h"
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

// Below this many columns the table leaves out the counts and the stamp.
constexpr int kWideColumns = 110;

const char kHeading[] = "(stored: by the library, seen: by this poll)";

enum class State { kFailed, kNoReader, kWaiting, kReceiving };

State state_of(const Row& row) {
  if (!row.started) return State::kFailed;
  if (!row.reader) return State::kNoReader;
  return row.have ? State::kReceiving : State::kWaiting;
}

const char* state_name(State state) {
  switch (state) {
    case State::kFailed: return "failed";
    case State::kNoReader: return "no_reader";
    case State::kWaiting: return "waiting";
    case State::kReceiving: return "receiving";
  }
  return "?";
}

// One redraw's figures of a row.
struct Figures {
  State state;
  double stored_rate;  // NAN: not known
  double seen_rate;
  uint64_t stored;
  uint64_t seen;
  double seen_share;  // seen / stored, NAN before the first stored sample
  double stamp;       // NAN: none
  double age_ms;
};

Figures figures_of(Row& row, int id, Clock::time_point now, Clock::time_point began) {
  Figures f{state_of(row), NAN, NAN, 0, 0, NAN, NAN, NAN};
  if (f.state == State::kFailed) return f;
  f.stored_rate = stored_rate(row, id, now);
  f.stored = row.stored_total;
  if (f.state == State::kNoReader) return f;
  f.seen = static_cast<uint64_t>(row.total);
  f.seen_rate = f.state == State::kReceiving ? rate_of(row, now, began) : 0.0;
  // Both count from the start: seen can pass stored only by a sample stored
  // between the poll and this redraw.
  if (f.stored > 0) f.seen_share = std::min(1.0, static_cast<double>(f.seen) / static_cast<double>(f.stored));
  if (f.state == State::kReceiving) {
    f.stamp = row.reader->seconds();
    f.age_ms = std::chrono::duration<double, std::milli>(now - row.seen).count();
  }
  return f;
}

std::string number_or_dash(const char* fmt, double value) {
  return std::isfinite(value) ? format(fmt, value) : std::string("-");
}

std::string rounded_json(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return json_number(std::isfinite(value) ? std::round(value * scale) / scale : value);
}

// The device's clock model in one line: the offset from device to host
// time, the drift and the error, or how far it is from usable.
std::string clock_line(int id) {
  jb_qz::QZClockModel m{};
  if (qz_get_clock_model(id, &m) != 0) return "clock  -";
  const std::string resets = m.resets ? format("  resets %.0f", static_cast<double>(m.resets)) : std::string();
  if (!m.usable)
    return format("clock  estimating (%.0f samples)", static_cast<double>(m.samples)) + resets;
  return format("clock  host - device %+.6f s  drift %+.2f ppm", static_cast<double>(m.offset_ns) / 1e9, m.drift_ppm) +
         format("  error %.0f us", static_cast<double>(m.error_ns) / 1e3) +
         (m.latency_set ? format("  latency %.3f ms", static_cast<double>(m.latency_ns) / 1e6) : std::string()) +
         resets;
}

std::string clock_json(int id) {
  jb_qz::QZClockModel m{};
  if (qz_get_clock_model(id, &m) != 0) return "null";
  return "{\"usable\": " + std::string(m.usable ? "true" : "false") + ", \"offset_ns\": " + std::to_string(m.offset_ns) +
         ", \"drift_ppm\": " + rounded_json(m.drift_ppm, 3) + ", \"error_ns\": " + std::to_string(m.error_ns) +
         ", \"samples\": " + std::to_string(m.samples) + ", \"resets\": " + std::to_string(m.resets) + "}";
}

std::vector<std::string> render_table(int id, const std::string& serial, std::vector<Row>& rows, Clock::time_point now,
                                      Clock::time_point began, bool wide) {
  int stem_width = 6;
  for (const Row& row : rows) stem_width = std::max(stem_width, static_cast<int>(std::strlen(row.entry->stem)));
  std::vector<std::string> lines;
  lines.push_back(format("qzmon %s  %.1f s  %s", serial.c_str(), std::chrono::duration<double>(now - began).count(),
                         kHeading));
  lines.push_back(clock_line(id));
  if (wide)
    lines.push_back(format("%-*s %8s %7s %5s %8s %8s %15s %7s  %s", stem_width, "stream", "stored/s", "seen/s", "seen%",
                           "stored", "seen", "stamp s", "age ms", "value"));
  else
    lines.push_back(
        format("%-*s %8s %7s %5s %6s  %s", stem_width, "stream", "stored/s", "seen/s", "seen%", "age ms", "value"));
  for (Row& row : rows) {
    const Figures f = figures_of(row, id, now, began);
    const bool counted = f.state == State::kWaiting || f.state == State::kReceiving;
    std::string value;
    switch (f.state) {
      case State::kFailed: value = "failed to start"; break;
      case State::kNoReader: value = "started (no reader)"; break;
      case State::kWaiting: value = "waiting for data"; break;
      case State::kReceiving: value = row.reader->describe(); break;
    }
    const std::string stored_rate = number_or_dash("%.1f", f.stored_rate);
    const std::string seen_rate = counted ? format("%.1f", f.seen_rate) : "-";
    const std::string share = counted && std::isfinite(f.seen_share)
                                  ? format("%ld%%", std::lround(f.seen_share * 100.0))
                                  : std::string("-");
    const std::string age = number_or_dash("%.0f", f.age_ms);
    if (wide) {
      const std::string stored = f.state == State::kFailed ? "-" : format("%llu", (unsigned long long)f.stored);
      const std::string seen = counted ? format("%llu", (unsigned long long)f.seen) : "-";
      lines.push_back(format("%-*s %8s %7s %5s %8s %8s %15s %7s  %s", stem_width, row.entry->stem,
                             stored_rate.c_str(), seen_rate.c_str(), share.c_str(), stored.c_str(), seen.c_str(),
                             number_or_dash("%.6f", f.stamp).c_str(), age.c_str(), value.c_str()));
    } else {
      lines.push_back(format("%-*s %8s %7s %5s %6s  %s", stem_width, row.entry->stem, stored_rate.c_str(),
                             seen_rate.c_str(), share.c_str(), age.c_str(), value.c_str()));
    }
  }
  return lines;
}

// A JSON figure rounded to `decimals` places, as the table shows it: the
// division gives the nearest double, which prints without float noise.
std::string rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return json_number(std::isfinite(value) ? std::round(value * scale) / scale : value);
}

std::string render_json(int id, const std::string& serial, std::vector<Row>& rows, Clock::time_point now,
                        Clock::time_point began) {
  std::string line = "{\"serial\": " + json_string(serial) +
                     ", \"elapsed_s\": " + rounded(std::chrono::duration<double>(now - began).count(), 3) +
                     ", \"clock\": " + clock_json(id) + ", \"streams\": [";
  bool first = true;
  for (Row& row : rows) {
    const Figures f = figures_of(row, id, now, began);
    const bool counted = f.state == State::kWaiting || f.state == State::kReceiving;
    line += first ? "{" : ", {";
    first = false;
    line += "\"stream\": " + json_string(row.entry->stem) + ", \"state\": " + json_string(state_name(f.state));
    line += ", \"stored_per_s\": " + rounded(f.stored_rate, 1);
    line += ", \"stored\": " + (f.state == State::kFailed ? std::string("null") : std::to_string(f.stored));
    line += ", \"seen_per_s\": " + (counted ? rounded(f.seen_rate, 1) : "null");
    line += ", \"seen\": " + (counted ? std::to_string(f.seen) : "null");
    line += ", \"stamp_s\": " + json_number(f.stamp) + ", \"age_ms\": " + rounded(f.age_ms, 1);
    line += ", \"sample\": " + (f.state == State::kReceiving ? row.reader->json() : "null") + "}";
  }
  return line + "]}\n";
}

// The lines as one block: on a terminal each is cut to the width (a wrapped
// line would break the redraw) and clears what the last draw left behind.
std::string block(const std::vector<std::string>& lines, bool in_place, int columns) {
  std::string text;
  for (const std::string& line : lines) {
    if (in_place && columns > 1 && static_cast<int>(line.size()) >= columns)
      text += line.substr(0, static_cast<std::size_t>(columns - 1));
    else
      text += line;
    text += in_place ? "\x1b[K\n" : "\n";
  }
  return text;
}

int run_monitor(const Command& self, int argc, char** argv) {
  std::string serial;
  std::vector<const StreamEntry*> chosen;
  double seconds = 0;  // 0: until a stop signal
  bool json = false;
  const std::vector<Option> options = {
      text_option("--serial", "S", "the device to open (default: the first attached)", serial),
      streams_option("--streams", "LIST", "comma-separated stream stems (default: see below)", chosen),
      seconds_option("--seconds", "N", "stop after N seconds (default: at Ctrl-C or SIGTERM)", seconds, false),
      flag_option("--json", "one JSON object per second and line instead of the table", json)};
  int status;
  if (!parse_options(self, options, argc, argv, status)) return status;
  if (json) keep_stdout_for_data();
  if (chosen.empty())
    for (const char* stem : kDefaultMonitorStreams) chosen.push_back(find_stream(stem));

  Session session;
  if (!session.open(serial)) return kExitFailure;
  jb_qz::QZClockModel model;
  qz_get_clock_model(session.id(), &model);  // the clock model begins with the streams
  std::vector<Row> rows(chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    rows[i].entry = chosen[i];
    rows[i].started = session.start(*chosen[i]);
    if (rows[i].started) rows[i].reader = make_reader(chosen[i]->stem);
  }

  const bool in_place = !json && stdout_is_terminal();
  const auto refresh = in_place ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
  const Clock::time_point began = Clock::now();
  for (Row& row : rows) row.stored.emplace_back(began, 0);  // counted from the start just made
  // At most kMaxSeconds, so the sum cannot overflow the clock.
  const Clock::time_point deadline =
      seconds > 0 ? began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))
                  : Clock::time_point::max();
  Clock::time_point next_refresh = began + refresh;
  Clock::time_point last_block = began;
  bool drawn = false;
  std::size_t drawn_lines = 0;
  auto draw = [&](Clock::time_point now) {
    if (json) {
      out_text(render_json(session.id(), session.serial(), rows, now, began));
    } else {
      const int columns = terminal_columns();
      const bool wide = columns == 0 || columns >= kWideColumns;
      const std::vector<std::string> lines = render_table(session.id(), session.serial(), rows, now, began, wide);
      std::string text = block(lines, in_place, columns);
      if (in_place && drawn) text = format("\x1b[%zuA", drawn_lines) + text;
      if (!in_place) text += "\n";
      out_text(text);
      drawn_lines = lines.size();
    }
    drawn = true;
    last_block = now;
  };

  // A replay that has played its last sample ends the run: after it, the
  // ages would only grow.
  constexpr long kEndTicks = 50;
  bool ended = false;
  {
    StderrFilter filter;
    for (long tick = 0; !g_stop; ++tick) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) break;
      if (tick % kEndTicks == 0 && replay_ended(session.serial())) {
        // Every sample was delivered before the end was said: one last look.
        for (Row& row : rows)
          if (row.reader) observe(row, session.id(), now);
        ended = true;
        break;
      }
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
  if (!drawn || end - last_block >= refresh / 4 || ended) draw(end);
  if (ended) {
    // Beside JSON lines on stdout it goes to stderr, as the library's lines do.
    if (json)
      fail_line(kEndOfRecording);
    else
      out_text(std::string(kEndOfRecording) + "\n");
  }
  session.close();
  return kExitOk;
}

const char kDetails[] =
    "default streams: slam,imu_sensor,orientation_stream,color_camera,\n"
    "tof_camera,fisheye_cameras,eyetracking_camera\n"
    "\n"
    "The line under the heading is the device's clock model\n"
    "(qz_get_clock_model): host minus device time, the device clock's drift\n"
    "and the mapping's error; \"estimating\" for its first two seconds.\n"
    "\n"
    "columns:\n"
    "  stored/s  samples per second the library received and stored\n"
    "            (qz_get_stream_stats), for every started stream\n"
    "  seen/s    distinct samples per second this poll of the getter saw\n"
    "  seen%     share of the stored samples the poll saw. A getter returns\n"
    "            the latest sample only, and fast streams arrive in bursts\n"
    "            (the simulator: every 10 ms), so a poller misses samples\n"
    "            the library did store: 10% on a 1 kHz IMU is the poll, not\n"
    "            a loss. The library dropped nothing that stored/s counts.\n"
    "  stored    samples stored since the start (wide terminals and files)\n"
    "  seen      of those, how many this poll saw (wide terminals and files)\n"
    "  stamp s   device time stamp of the latest sample (wide only)\n"
    "  age ms    time since this poll first saw the latest sample\n"
    "  value     the latest sample, briefly\n"
    "On a terminal the table is redrawn in place five times a second and cut\n"
    "to its width; below 110 columns it leaves out stored, seen and stamp.\n"
    "Otherwise a block is printed every second. --json prints one line per\n"
    "second: {\"serial\", \"elapsed_s\", \"streams\": [{\"stream\", \"state\"\n"
    "(receiving, waiting, no_reader, failed), \"stored_per_s\", \"stored\",\n"
    "\"seen_per_s\", \"seen\", \"stamp_s\", \"age_ms\", \"sample\"}]}; the library's\n"
    "own lines then go to stderr.";

const RegisterCommand registered{
    {"monitor", "[--serial S] [--streams LIST] [--seconds N] [--json]",
     "start the streams and show, per stream, the samples per second the\n"
     "library stored and this poll saw, the latest time stamp, its age and\n"
     "value; runs N seconds or until Ctrl-C, or until a replayed\n"
     "recording ends (\"end of recording\")",
     run_monitor, kDetails}};

}  // namespace
}  // namespace qzmon
