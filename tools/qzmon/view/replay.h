// Where a replayed recording is, for the page. The library knows nothing of
// recordings, and a vendor SDK has no playback: the simulated SDK offers an
// optional C entry point, looked up at run time so qzmon links against any SDK.
#ifndef QZVIEW_REPLAY_H
#define QZVIEW_REPLAY_H

#include <cstdint>
#include <string>

namespace qzview {

struct ReplayPosition {
  std::string name;  // the recording's file name
  double duration = 0;  // seconds, first to last sample
  double position = 0;  // seconds into the current pass
  double speed = 0;     // 0: as fast as possible
  uint64_t loops = 0;   // passes completed
  bool loop = false;
  int playing = 0;  // streams started now
};

// True and `out` filled when the SDK plays a recording as `serial`; false for
// a live device or an SDK without playback.
bool replay_position(const std::string& serial, ReplayPosition& out);

// `null`, or the position as a JSON object.
std::string replay_json(bool replayed, const ReplayPosition& position);

}  // namespace qzview

#endif  // QZVIEW_REPLAY_H
