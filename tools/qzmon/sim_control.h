// What only the simulated SDK can tell qzmon: where a replayed recording is
// (and that it ended), the playback control, and the current values and
// ranges of the simulated cameras' settings. The library knows nothing of
// recordings or setting ranges, and a vendor SDK has neither: the simulator
// offers optional C entry points (qzsim.h), looked up at run time so that
// qzmon runs against any SDK.
#ifndef QZMON_SIM_CONTROL_H
#define QZMON_SIM_CONTROL_H

#include <cstdint>
#include <string>

namespace qzmon {

struct ReplayPosition {
  std::string name;     // the recording's file name
  double duration = 0;  // seconds, first to last sample
  double position = 0;  // seconds into the current pass
  double speed = 0;     // 0: as fast as possible
  uint64_t loops = 0;   // passes completed
  bool loop = false;
  int playing = 0;      // streams started now
  bool ended = false;   // a replay that does not loop has played every sample
  bool paused = false;
};

// True and `out` filled when the SDK plays a recording as `serial`; false for
// a live device or an SDK without playback.
bool replay_position(const std::string& serial, ReplayPosition& out);

// True when `serial` is a replay that has played its last sample.
bool replay_ended(const std::string& serial);

// What the commands that wait for samples say when a replay has ended.
constexpr const char* kEndOfRecording = "end of recording";

// The simulator's playback control, by its command numbers (pause 1,
// resume 2, seek 3 to `value` seconds): 1 done, 0 no replay or no simulator,
// -1 a command or value it refused.
int playback_control(const std::string& serial, int command, double value);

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

}  // namespace qzmon

#endif  // QZMON_SIM_CONTROL_H
