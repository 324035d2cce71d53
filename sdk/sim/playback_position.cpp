// The position of a replayed device, for tools that look it up at run time.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "playback.h"
#include "sim_world.h"

// Reports and steers a replay through the Progress object that a device's stream feeds point to.
// The position query scans the streams for the newest played time and splits it into completed
// passes and an offset, while the control call and its throwing C++ wrappers only store a pause
// flag or a seek target there. Both entry points answer 0 when the serial is unknown or no stream
// carries a Progress.
extern "C" int qzsim_playback_position(const char* serial, QzsimPlaybackPosition* out, size_t size) {
  using namespace qzsim::detail;
  if (!serial || !out) return -2;
  std::shared_ptr<SimDevice> device;
  try {
    device = find(serial);
  } catch (const std::out_of_range&) {
    return 0;
  }
  const Progress* progress = nullptr;
  int64_t span = 0;
  double speed = 0;
  bool loop = false;
  // -1 means no stream has been counted yet; the later max with 0 turns it into the start of the
  // recording.
  int64_t newest_playing = -1, newest = -1;
  int playing = 0, finished = 0;
  for (const auto& stream : device->streams()) {
    if (!stream || !stream->core().feed || !stream->core().feed->progress) continue;
    const Feed& feed = *stream->core().feed;
    progress = feed.progress.get();
    span = feed.span_ns;
    speed = feed.options.speed;
    loop = feed.options.loop;
    const int slot = index_of(feed.kind);
    const int64_t played = progress->played_ns[slot].load();
    newest = std::max(newest, played);
    if (progress->playing[slot].load()) {
      ++playing;
      // Counted only for streams that are playing, so finished == playing below means that none of
      // them has samples left.
      finished += progress->finished[slot].load();
      newest_playing = std::max(newest_playing, played);
    }
  }
  if (!progress) return 0;
  // The streams that run now say where the replay is; once all are stopped
  // it stays where they left it.
  const int64_t played = std::max<int64_t>(playing ? newest_playing : newest, 0);
  // With a span of 10 s and 23 s played, loops is 2 and within is 3 s. The min keeps the offset
  // from passing the duration where the span is the longer of the two.
  const uint64_t loops = span > 0 ? static_cast<uint64_t>(played / span) : 0;
  const int64_t within = std::min(played - static_cast<int64_t>(loops) * span, progress->duration_ns);

  QzsimPlaybackPosition position{};
  position.duration_s = double(progress->duration_ns) * 1e-9;
  position.position_s = double(within) * 1e-9;
  position.speed = std::isfinite(speed) ? speed : 0;
  position.loops = loops;
  position.loop = loop ? 1 : 0;
  position.playing = playing;
  position.ended = !loop && playing > 0 && finished == playing ? 1 : 0;
  position.paused = progress->paused.load() ? 1 : 0;
  // The struct starts zeroed and the copy stops one byte short, so a name that is cut still ends
  // in a null.
  std::strncpy(position.name, progress->name.c_str(), sizeof position.name - 1);
  std::memcpy(out, &position, std::min(size, sizeof position));
  return 1;
}

namespace {

// The recording the device under `serial` plays, or null.
std::shared_ptr<qzsim::detail::Progress> progress_of(const std::string& serial, int64_t& duration_ns) {
  using namespace qzsim::detail;
  std::shared_ptr<SimDevice> device;
  try {
    device = find(serial);
  } catch (const std::out_of_range&) {
    return nullptr;
  }
  for (const auto& stream : device->streams())
    if (stream && stream->core().feed && stream->core().feed->progress) {
      // The returned shared pointer keeps the Progress alive after the local device handle is
      // gone.
      duration_ns = stream->core().feed->progress->duration_ns;
      return stream->core().feed->progress;
    }
  return nullptr;
}

}  // namespace

extern "C" int qzsim_playback_control(const char* serial, int command, double value) {
  if (!serial) return -2;
  if (command != QZSIM_PLAYBACK_PAUSE && command != QZSIM_PLAYBACK_RESUME && command != QZSIM_PLAYBACK_SEEK)
    return -1;
  if (command == QZSIM_PLAYBACK_SEEK && !std::isfinite(value)) return -1;
  int64_t duration_ns = 0;
  const auto progress = progress_of(serial, duration_ns);
  if (!progress) return 0;
  if (command == QZSIM_PLAYBACK_SEEK) {
    // In a 60 s recording, -5 becomes 0 and 90 becomes 60.
    const double clamped = std::min(std::max(value, 0.0), double(duration_ns) * 1e-9);
    // The target is stored before the counter rises, so whoever sees the new count finds this
    // target or a later one. The counter also makes a second seek to the same position noticeable.
    progress->seek_ns.store(std::llround(clamped * 1e9));
    progress->seeks.fetch_add(1);
  } else {
    progress->paused.store(command == QZSIM_PLAYBACK_PAUSE);
  }
  return 1;
}

namespace qzsim {

void pause_playback(const std::string& serial, bool paused) {
  if (qzsim_playback_control(serial.c_str(), paused ? QZSIM_PLAYBACK_PAUSE : QZSIM_PLAYBACK_RESUME, 0) != 1)
    throw std::invalid_argument("qzsim: " + serial + " plays no recording");
}

void seek_playback(const std::string& serial, double position_s) {
  if (std::isnan(position_s)) throw std::invalid_argument("qzsim: a seek needs a position in seconds");
  if (qzsim_playback_control(serial.c_str(), QZSIM_PLAYBACK_SEEK, position_s) != 1)
    throw std::invalid_argument("qzsim: " + serial + " plays no recording");
}

}  // namespace qzsim
