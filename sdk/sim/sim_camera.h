// What the simulated cameras make of their settings: the values each accepts
// and the frames those values give. Shared by the simulator's translation
// units; not installed. The ranges are documented in qzsim.h.
#ifndef QZSIM_CAMERA_H
#define QZSIM_CAMERA_H

#include <cstdint>
#include <string>
#include <vector>

#include "qzsim.h"

namespace qzsim {
namespace detail {

// One setting of one camera: the range it accepts and where it starts.
struct SettingRange {
  const char* name;  // the simulator's name ("framerate", "rgb_mode", ...)
  bool is_float;
  double minimum;
  double maximum;
  double initial;
};

// The settings `kind` has, with their ranges; empty for a stream that is no
// camera.
const std::vector<SettingRange>& setting_ranges(Kind kind);

// What a camera's frames look like under its settings. Only the fields a
// kind has matter; the rest stay at their initial values.
struct CameraConfig {
  int resolution = 0;
  int brightness = 50;
  int rgb_mode = 0;       // qz::ColorFormat: 0 RGB, 1 BGR, 2 YUYV
  int tof_mode = 0;
  int stream_mode = 1;    // qz::DepthFormat: 0 RAW, 1 DEPTH16
  int distance_mode = 0;  // 0 long range, 1 short range
  double framerate = 0;   // Hz
  bool same_frames(const CameraConfig& o) const {
    return resolution == o.resolution && brightness == o.brightness && rgb_mode == o.rgb_mode &&
           stream_mode == o.stream_mode && distance_mode == o.distance_mode;
  }
};

// The configuration a new stream of `kind` starts with.
CameraConfig initial_config(Kind kind);

// Whether `kind` accepts this value for `setting` (NaN, infinities and
// anything outside the range are refused); when it does, `config` takes it.
bool accept_setting(Kind kind, const std::string& setting, double value, CameraConfig& config);

// The value `setting` has in `config`.
double setting_value(const CameraConfig& config, const std::string& setting);

// Frame size of a resolution code of `kind` (a code accept_setting took).
void frame_size(Kind kind, int resolution, int64_t& width, int64_t& height);

}  // namespace detail
}  // namespace qzsim

#endif  // QZSIM_CAMERA_H
