// Internals of the simulator's playback of recordings; not installed.
#ifndef QZSIM_PLAYBACK_H
#define QZSIM_PLAYBACK_H

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qzsim.h"
#include "sim_internal.h"

namespace qzrec {
struct Sample;
}

namespace qzsim {
namespace detail {

// Where the streams of one attached recording are, shared by its feeds.
struct Progress {
  std::string name;          // file name without its folder
  int64_t duration_ns = 0;   // first to last sample
  // Per stream: recorded time of its newest sample played, counted over every
  // pass (pass * span_ns + offset), -1 before the first; and whether it runs.
  std::array<std::atomic<int64_t>, kKindCount> played_ns;
  std::array<std::atomic<bool>, kKindCount> playing;
  // Per stream: played its last sample and does not loop (until a seek or a
  // restart).
  std::array<std::atomic<bool>, kKindCount> finished;
  // The playback control, shared by every stream of the recording: paused,
  // and the latest seek (a count that changes with each, and its target in
  // recorded time from the first sample).
  std::atomic<bool> paused{false};
  std::atomic<uint64_t> seeks{0};
  std::atomic<int64_t> seek_ns{0};
  Progress() {
    for (auto& p : played_ns) p = -1;
    for (auto& p : playing) p = false;
    for (auto& p : finished) p = false;
  }
};

// One recorded stream an attached recording plays when started.
struct Feed {
  std::string path;
  int stream_id = 0;  // the stream's id in the file
  Kind kind{};
  int row = -1;  // the reader (table row) whose records the file holds
  PlaybackOptions options;
  int64_t origin_ns = 0;  // store time of the recording's first sample
  int64_t span_ns = 0;    // from the first to one mean period past the last sample
  std::shared_ptr<Progress> progress;
};

using Feeds = std::array<std::shared_ptr<const Feed>, kKindCount>;

// Waits until `due` or until the stream is stopped; false when stopped.
// Clock::time_point::max() waits for the stop alone.
using Waiter = std::function<bool(Clock::time_point due)>;
template <typename T>
using Sink = std::function<void(const T&)>;

// Plays the feed's samples into `deliver` until the waiter says stop.
template <typename T>
void play(const Feed& feed, const Waiter& wait_until, const Sink<T>& deliver);

// The sample types the streams deliver (each once, though several streams
// share some): play<T> is instantiated for each, by whichever playback source
// is built.
#define QZSIM_PLAYED_SAMPLES(X)                                                                       \
  X(qz::Pose) X(qz::Imu) X(qz::Event) X(qz::Orientation) X(qz::FisheyeImages) X(qz::ColorImage)     \
  X(qz::DepthImage) X(qz::SgbmImage) X(qz::EyetrackingImage) X(qz::QZ_ET_EYE_DATA_EX)              \
  X(qz::QZ_IRIS_DATA) X(qz::GestureData) X(std::vector<unsigned char>) X(qz::GPSDistanceData)      \
  X(qz::TerrestrialMagnetismData) X(qz::MicData) X(std::vector<qz::Object>)                         \
  X(std::vector<qz::Det2dObject>) X(qz::ClampData)
#define QZSIM_INSTANTIATE_PLAY(T) template void play(const Feed&, const Waiter&, const Sink<T>&);

// The one table that turns a stored record (and its payload) of reader row
// `row` back into the SDK sample its stream delivers. False when the record
// does not fit.
template <typename T>
bool decode(int row, const qzrec::Sample& stored, T& sample);

// Whether records of reader row `row` can be played as stream `kind`.
bool playable(int row, Kind kind);

// Opens and checks the recording at `path`: the device it presents and the
// feeds of its streams. Throws std::runtime_error("<path>: <problem>").
void open_recording(const std::string& path, const PlaybackOptions& options, DeviceSpec& spec, Feeds& feeds);

// The recordings QZSIM_PLAYBACK names, with the options of
// QZSIM_PLAYBACK_SPEED / _LOOP; empty when it is not set.
std::vector<std::string> playback_from_environment(PlaybackOptions& options);

// World side: attaches a device whose streams play the given feeds.
void attach_playing(const DeviceSpec& spec, const Feeds& feeds);

}  // namespace detail
}  // namespace qzsim

#endif  // QZSIM_PLAYBACK_H
