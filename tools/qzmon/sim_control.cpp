#include "sim_control.h"

#include <dlfcn.h>

#include <cstddef>

namespace qzmon {

namespace {

// The simulator's QzsimPlaybackPosition, as it documents it: the layout only
// grows at the end, and the call writes at most the size we pass (a
// simulator older than `ended` leaves it 0).
struct PlaybackPosition {
  double duration_s;
  double position_s;
  double speed;
  uint64_t loops;
  int32_t loop;
  int32_t playing;
  char name[256];
  int32_t ended;
  int32_t paused;
};
using PositionQuery = int (*)(const char*, PlaybackPosition*, size_t);
using Control = int (*)(const char*, int, double);

// The simulator's QzsimCameraSetting, by the same rule.
struct SimCameraSetting {
  double value;
  double minimum;
  double maximum;
  double initial;
  int32_t is_float;
  int32_t reserved;
};
using SettingQuery = int (*)(const char*, const char*, SimCameraSetting*, size_t);

// Looked up once: an SDK loaded at start-up does not change.
template <typename F>
F lookup(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
}

}  // namespace

bool replay_position(const std::string& serial, ReplayPosition& out) {
  static const PositionQuery ask = lookup<PositionQuery>("qzsim_playback_position");
  if (!ask) return false;
  PlaybackPosition p{};
  if (ask(serial.c_str(), &p, sizeof p) != 1) return false;
  p.name[sizeof p.name - 1] = '\0';
  out.name = p.name;
  out.duration = p.duration_s;
  out.position = p.position_s;
  out.speed = p.speed;
  out.loops = p.loops;
  out.loop = p.loop != 0;
  out.playing = p.playing;
  out.ended = p.ended != 0;
  out.paused = p.paused != 0;
  return true;
}

bool replay_ended(const std::string& serial) {
  ReplayPosition p;
  return replay_position(serial, p) && p.ended;
}

int playback_control(const std::string& serial, int command, double value) {
  static const Control control = lookup<Control>("qzsim_playback_control");
  if (!control) return 0;
  return control(serial.c_str(), command, value);
}

bool camera_setting(const std::string& serial, const char* name, CameraSetting& out) {
  static const SettingQuery ask = lookup<SettingQuery>("qzsim_camera_setting");
  if (!ask) return false;
  SimCameraSetting s{};
  if (ask(serial.c_str(), name, &s, sizeof s) != 1) return false;
  out.value = s.value;
  out.minimum = s.minimum;
  out.maximum = s.maximum;
  out.initial = s.initial;
  return true;
}

}  // namespace qzmon
