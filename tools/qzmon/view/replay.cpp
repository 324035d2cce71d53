#include "replay.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstring>

#include "output.h"

namespace qzview {

namespace {

// The simulator's QzsimPlaybackPosition, as it documents it: the layout only
// grows at the end, and the call writes at most the size we pass.
struct PlaybackPosition {
  double duration_s;
  double position_s;
  double speed;
  uint64_t loops;
  int32_t loop;
  int32_t playing;
  char name[256];
};
using Query = int (*)(const char*, PlaybackPosition*, size_t);

Query query() {
  // Looked up once: an SDK loaded at start-up does not change.
  static const Query found = reinterpret_cast<Query>(::dlsym(RTLD_DEFAULT, "qzsim_playback_position"));
  return found;
}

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

SettingQuery setting_query() {
  static const SettingQuery found = reinterpret_cast<SettingQuery>(::dlsym(RTLD_DEFAULT, "qzsim_camera_setting"));
  return found;
}

}  // namespace

bool camera_setting(const std::string& serial, const char* name, CameraSetting& out) {
  const SettingQuery ask = setting_query();
  if (!ask) return false;
  SimCameraSetting s{};
  if (ask(serial.c_str(), name, &s, sizeof s) != 1) return false;
  out.value = s.value;
  out.minimum = s.minimum;
  out.maximum = s.maximum;
  out.initial = s.initial;
  return true;
}

bool replay_position(const std::string& serial, ReplayPosition& out) {
  const Query ask = query();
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
  return true;
}

std::string replay_json(bool replayed, const ReplayPosition& p) {
  if (!replayed) return "null";
  return "{\"name\":" + qzmon::json_string(p.name) + ",\"duration\":" + qzmon::json_number(p.duration) +
         ",\"position\":" + qzmon::json_number(p.position) + ",\"speed\":" + qzmon::json_number(p.speed) +
         ",\"loop\":" + (p.loop ? "true" : "false") + ",\"loops\":" + std::to_string(p.loops) +
         ",\"playing\":" + std::to_string(p.playing) + "}";
}

}  // namespace qzview
