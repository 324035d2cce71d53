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

template void play(const Feed&, const Waiter&, const Sink<qz::Pose>&);
template void play(const Feed&, const Waiter&, const Sink<qz::Imu>&);
template void play(const Feed&, const Waiter&, const Sink<qz::Event>&);
template void play(const Feed&, const Waiter&, const Sink<qz::Orientation>&);
template void play(const Feed&, const Waiter&, const Sink<qz::FisheyeImages>&);
template void play(const Feed&, const Waiter&, const Sink<qz::ColorImage>&);
template void play(const Feed&, const Waiter&, const Sink<qz::DepthImage>&);
template void play(const Feed&, const Waiter&, const Sink<qz::SgbmImage>&);
template void play(const Feed&, const Waiter&, const Sink<qz::EyetrackingImage>&);
template void play(const Feed&, const Waiter&, const Sink<qz::QZ_ET_EYE_DATA_EX>&);
template void play(const Feed&, const Waiter&, const Sink<qz::QZ_IRIS_DATA>&);
template void play(const Feed&, const Waiter&, const Sink<qz::GestureData>&);
template void play(const Feed&, const Waiter&, const Sink<std::vector<unsigned char>>&);
template void play(const Feed&, const Waiter&, const Sink<qz::GPSDistanceData>&);
template void play(const Feed&, const Waiter&, const Sink<qz::TerrestrialMagnetismData>&);
template void play(const Feed&, const Waiter&, const Sink<qz::MicData>&);
template void play(const Feed&, const Waiter&, const Sink<std::vector<qz::Object>>&);
template void play(const Feed&, const Waiter&, const Sink<std::vector<qz::Det2dObject>>&);
template void play(const Feed&, const Waiter&, const Sink<qz::ClampData>&);

}  // namespace detail

std::string attach_recording(const std::string& path, const PlaybackOptions& options) {
  DeviceSpec spec;
  detail::Feeds feeds;
  detail::open_recording(path, options, spec, feeds);
  return spec.serial;
}

}  // namespace qzsim
