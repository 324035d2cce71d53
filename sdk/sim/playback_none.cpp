// Playback when the simulator is built without the recording file (no
// SQLite or zstd): every recording is refused with one line.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "playback.h"

namespace qzsim {
namespace detail {

void open_recording(const std::string& path, const PlaybackOptions&, DeviceSpec&, Feeds&) {
  throw std::runtime_error(path + ": this simulator was built without recordings (libsqlite3-dev, libzstd-dev)");
}

std::vector<std::string> playback_from_environment(PlaybackOptions& options) {
  options = PlaybackOptions{};
  std::vector<std::string> files;
  const char* list = std::getenv("QZSIM_PLAYBACK");
  if (list && *list) files.emplace_back(list);
  return files;
}

// Never reached: no stream has a feed.
template <typename T>
void play(const Feed&, const Waiter& wait_until, const Sink<T>&) {
  wait_until(Clock::time_point::max());
}

QZSIM_PLAYED_SAMPLES(QZSIM_INSTANTIATE_PLAY)

}  // namespace detail
}  // namespace qzsim
