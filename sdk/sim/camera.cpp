// The simulated cameras' settings: ranges, and what each accepted value does
// to the frames (qzsim.h documents both for the simulator's users).
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "qz_streams.h"
#include "sim_camera.h"
#include "sim_stream.h"
#include "sim_world.h"

namespace qzsim {
namespace detail {

namespace {

struct Size {
  int64_t width, height;
};

// Resolution codes, in code order; code 0 is the one a camera starts with.
// Every size fits the library's copy records.
const std::vector<Size>& sizes(Kind kind) {
  static const std::vector<Size> colour = {{1280, 720}, {640, 480}, {320, 240}};
  static const std::vector<Size> tof = {{224, 172}, {112, 86}};
  static const std::vector<Size> fisheye = {{640, 400}, {320, 200}};
  static const std::vector<Size> eye = {{400, 400}, {200, 200}};
  // Kinds the switch does not list get this empty table, and frame_size() then reports 0 by 0 for
  // them.
  static const std::vector<Size> none;
  switch (kind) {
    case Kind::COLOR_CAMERA: return colour;
    case Kind::TOF_CAMERA: return tof;
    case Kind::FISHEYE_CAMERAS: return fisheye;
    case Kind::EYETRACKING_CAMERA: return eye;
    default: return none;
  }
}

// The count becomes a double before the subtraction, so an empty table gives -1 instead of an
// unsigned wrap. The three colour sizes give 2.
double last_code(Kind kind) { return static_cast<double>(sizes(kind).size()) - 1; }

}  // namespace

// A new setting takes a row here plus a branch in both accept_setting() and setting_value().
// Without the first its value would be accepted but not stored; without the second it would read
// back as 0.
const std::vector<SettingRange>& setting_ranges(Kind kind) {
  static const std::vector<SettingRange> colour = {
      {"resolution", false, 0, last_code(Kind::COLOR_CAMERA), 0},
      {"framerate", true, 1, 60, 30},
      {"brightness", false, 0, 100, 50},
      {"color_resolution", false, 0, last_code(Kind::COLOR_CAMERA), 0},
      {"rgb_mode", false, 0, 2, 0},
  };
  static const std::vector<SettingRange> tof = {
      {"resolution", false, 0, last_code(Kind::TOF_CAMERA), 0},
      {"framerate", true, 1, 30, 15},
      {"brightness", false, 0, 100, 50},
      {"tof_mode", false, 0, 1, 0},
      {"stream_mode", false, 0, 1, 1},
      {"distance_mode", false, 0, 1, 0},
  };
  static const std::vector<SettingRange> fisheye = {
      {"resolution", false, 0, last_code(Kind::FISHEYE_CAMERAS), 0},
      {"framerate", true, 1, 60, 30},
      {"brightness", false, 0, 100, 50},
  };
  static const std::vector<SettingRange> eye = {
      {"resolution", false, 0, last_code(Kind::EYETRACKING_CAMERA), 0},
      {"framerate", true, 1, 120, 60},
      {"brightness", false, 0, 100, 50},
  };
  static const std::vector<SettingRange> none;
  switch (kind) {
    case Kind::COLOR_CAMERA: return colour;
    case Kind::TOF_CAMERA: return tof;
    case Kind::FISHEYE_CAMERAS: return fisheye;
    case Kind::EYETRACKING_CAMERA: return eye;
    default: return none;
  }
}

// Passes each row's initial value through accept_setting(), so it gets the same conversion as a
// request. The result is not looked at, so an initial value has to lie within its own row's range.
CameraConfig initial_config(Kind kind) {
  CameraConfig config;
  for (const SettingRange& r : setting_ranges(kind)) accept_setting(kind, r.name, r.initial, config);
  return config;
}

// Returns true once the value is stored. An unknown name or a value out of range returns false and
// leaves `config` as it was.
bool accept_setting(Kind kind, const std::string& setting, double value, CameraConfig& config) {
  for (const SettingRange& r : setting_ranges(kind)) {
    if (setting != r.name) continue;
    // Written so that NaN fails too.
    if (!(value >= r.minimum && value <= r.maximum)) return false;
    // Converted after the range check, so the value is known to fit an int. The fraction is cut
    // off: a brightness of 50.9 is stored as 50, while a framerate of 29.97 is kept whole.
    const int code = static_cast<int>(value);
    if (setting == "framerate")
      config.framerate = value;
    else if (setting == "resolution" || setting == "color_resolution")
      config.resolution = code;  // the colour camera's two requests set the same size
    else if (setting == "brightness")
      config.brightness = code;
    else if (setting == "rgb_mode")
      config.rgb_mode = code;
    else if (setting == "tof_mode")
      config.tof_mode = code;
    else if (setting == "stream_mode")
      config.stream_mode = code;
    else if (setting == "distance_mode")
      config.distance_mode = code;
    return true;
  }
  return false;
}

// The inverse of accept_setting(); a name it does not know reads as 0, which a caller cannot tell
// from a stored 0.
double setting_value(const CameraConfig& c, const std::string& setting) {
  if (setting == "framerate") return c.framerate;
  if (setting == "resolution" || setting == "color_resolution") return c.resolution;
  if (setting == "brightness") return c.brightness;
  if (setting == "rgb_mode") return c.rgb_mode;
  if (setting == "tof_mode") return c.tof_mode;
  if (setting == "stream_mode") return c.stream_mode;
  if (setting == "distance_mode") return c.distance_mode;
  return 0;
}

void frame_size(Kind kind, int resolution, int64_t& width, int64_t& height) {
  const std::vector<Size>& s = sizes(kind);
  // A code outside the table yields 0 by 0 instead of an access past its end: colour code 1 is 640
  // by 480, code 3 is 0 by 0.
  const Size size = resolution >= 0 && static_cast<size_t>(resolution) < s.size() ? s[resolution] : Size{0, 0};
  width = size.width;
  height = size.height;
}

}  // namespace detail
}  // namespace qzsim

// ---- the control API's view of the settings ------------------------------------

namespace qzsim {

CameraSetting camera_setting(const std::string& serial, Kind kind, const std::string& setting) {
  detail::check_setting(kind, setting);
  const auto device = detail::find(serial);
  CameraSetting out;
  for (const detail::SettingRange& r : detail::setting_ranges(kind)) {
    if (setting != r.name) continue;
    out.is_float = r.is_float;
    out.minimum = r.minimum;
    out.maximum = r.maximum;
    out.initial = r.initial;
    // Without a stream of this kind the value comes from initial_config(), the same settings a
    // camera starts with.
    detail::StreamBase* s = device->stream(kind);
    out.value = detail::setting_value(s ? s->core().config() : detail::initial_config(kind), setting);
  }
  return out;
}

}  // namespace qzsim

namespace {

// The simulator's name of each SDK setting request.
const char* sim_name_of(const char* request) {
  // Every request named in QZ_SETTING_TABLE needs a pair here: qzsim_camera_setting() hands the
  // result to a std::string parameter, which must not be built from null.
  static const char* const names[][2] = {
      {"setResolution", "resolution"},   {"setFramerate", "framerate"},     {"setBrightness", "brightness"},
      {"setColorResolution", "color_resolution"}, {"setRgbMode", "rgb_mode"}, {"setTofMode", "tof_mode"},
      {"setStreamMode", "stream_mode"}, {"setDistanceMode", "distance_mode"}};
  for (const auto& n : names)
    if (std::strcmp(n[0], request) == 0) return n[1];
  return nullptr;
}

}  // namespace

// Returns 1 with `out` filled, 0 when the setting or the device is unknown, and -2 when a pointer
// is null. Exceptions derived from std::exception are turned into 0 so they do not cross the C
// interface.
extern "C" int qzsim_camera_setting(const char* serial, const char* setting, QzsimCameraSetting* out, size_t size) {
  using qzsim::Kind;
  if (!serial || !setting || !out) return -2;
  struct Row {
    const char* name;
    Kind kind;
    const char* request;
  };
  // One row per entry of QZ_SETTING_TABLE. The QZSIM_KIND_OF_ macros turn the table's lower-case
  // camera token into the Kind enumerator, so a camera new to the table needs a macro too.
  static const Row rows[] = {
#define QZSIM_SETTING_ROW(name, ENUM, camera, type, value) \
  {#name, Kind::QZSIM_KIND_OF_##camera, QZ_SETTING_REQUEST_TEXT(name)},
#define QZSIM_KIND_OF_color_camera COLOR_CAMERA
#define QZSIM_KIND_OF_tof_camera TOF_CAMERA
#define QZSIM_KIND_OF_fisheye_cameras FISHEYE_CAMERAS
#define QZSIM_KIND_OF_eyetracking_camera EYETRACKING_CAMERA
      QZ_SETTING_TABLE(QZSIM_SETTING_ROW)
#undef QZSIM_SETTING_ROW
  };
  for (const Row& row : rows) {
    if (std::strcmp(row.name, setting) != 0) continue;
    qzsim::CameraSetting found;
    try {
      found = qzsim::camera_setting(serial, row.kind, sim_name_of(row.request));
    } catch (const std::exception&) {
      return 0;  // no such device
    }
    QzsimCameraSetting c{};
    c.value = found.value;
    c.minimum = found.minimum;
    c.maximum = found.maximum;
    c.initial = found.initial;
    c.is_float = found.is_float ? 1 : 0;
    // `size` is the caller's idea of the struct's size. A smaller one receives just the leading
    // fields, and a larger one keeps its tail unwritten, so new fields belong at the end.
    std::memcpy(out, &c, std::min(size, sizeof c));
    return 1;
  }
  return 0;
}
