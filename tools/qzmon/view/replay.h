// What only the simulated SDK can tell the page: where a replayed recording
// is, and the current values and ranges of the simulated cameras' settings.
// The library knows nothing of recordings or of setting ranges, and a vendor
// SDK has neither: the simulated SDK offers optional C entry points, looked
// up at run time so qzmon links against any SDK.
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

// A simulated camera's setting: its value now and the range it accepts.
struct CameraSetting {
  double value = 0;
  double minimum = 0;
  double maximum = 0;
  double initial = 0;
};

// True and `out` filled for a setting (the library's name, such as
// "color_camera_framerate") of a simulated device; false otherwise.
bool camera_setting(const std::string& serial, const char* name, CameraSetting& out);

}  // namespace qzview

#endif  // QZVIEW_REPLAY_H
