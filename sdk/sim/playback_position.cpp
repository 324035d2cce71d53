// The position of a replayed device, for tools that look it up at run time.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "playback.h"
#include "sim_world.h"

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
  int64_t newest_playing = -1, newest = -1;
  int playing = 0;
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
      newest_playing = std::max(newest_playing, played);
    }
  }
  if (!progress) return 0;
  // The streams that run now say where the replay is; once all are stopped
  // it stays where they left it.
  const int64_t played = std::max<int64_t>(playing ? newest_playing : newest, 0);
  const uint64_t loops = span > 0 ? static_cast<uint64_t>(played / span) : 0;
  const int64_t within = std::min(played - static_cast<int64_t>(loops) * span, progress->duration_ns);

  QzsimPlaybackPosition position{};
  position.duration_s = double(progress->duration_ns) * 1e-9;
  position.position_s = double(within) * 1e-9;
  position.speed = std::isfinite(speed) ? speed : 0;
  position.loops = loops;
  position.loop = loop ? 1 : 0;
  position.playing = playing;
  std::strncpy(position.name, progress->name.c_str(), sizeof position.name - 1);
  std::memcpy(out, &position, std::min(size, sizeof position));
  return 1;
}
