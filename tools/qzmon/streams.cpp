/*
 * Turns the library's stream and setting tables into searchable arrays, and turns one stream's
 * latest sample into a short text or JSON. A caller finds an entry by name, gets a reader from
 * make_reader by the entry's stem, and calls poll; describe, json and seconds then format the
 * record that poll left in data_, so they mean something once a poll has returned true. Readers
 * for small records copy the sample, while the image readers store a record that points at the
 * library's bytes. Nothing here locks, so a reader must not be shared between threads without a
 * lock.
 */
#include "streams.h"

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "output.h"

namespace qzmon {

// The SGBM camera's start takes a configuration text; qzmon passes the empty one.
const char* const kSgbmConfigHelp =
    "sgbm_camera is started with an empty configuration text. The text goes to\n"
    "the SDK's SGBM start unchanged (qz_sgbm_camera_init); its form is the device\n"
    "SDK's own, the SDK view defines only that it is one text. The simulator\n"
    "accepts any text, the empty one too, and its frames do not depend on it.\n";
// The start column of the stream table selects which of these two macros is applied to the stem,
// so takes_config is fixed at compile time.
#define QZMON_PLAIN_(stem) false
#define QZMON_CONFIG_(stem) true
#define QZMON_STREAM_ENTRY(stem, ENUM, name, start) {#stem, name, QZ_START_FORM(start, QZMON_PLAIN_, QZMON_CONFIG_)(stem)},
// An entry's position is its stream number: stream_number subtracts the array's address, so it
// needs a pointer into this array and gives a wrong number for a copied entry.
const StreamEntry kStreams[jb_qz::QZ_STREAM_COUNT] = {QZ_STREAM_TABLE(QZMON_STREAM_ENTRY)};
#undef QZMON_STREAM_ENTRY
#undef QZMON_CONFIG_
#undef QZMON_PLAIN_

// Compares the text exactly, case included, and returns a pointer into kStreams, as stream_number
// needs.
const StreamEntry* find_stream(const std::string& stem) {
  for (const StreamEntry& entry : kStreams)
    if (stem == entry.stem) return &entry;
  return nullptr;
}

// A full stem wins before suffixes are tried. Otherwise each suffix is appended to the name and
// compared: "imu" becomes "imu_sensor" and "fisheye" becomes "fisheye_cameras".
const StreamEntry* find_stream_by_name(const std::string& name) {
  if (const StreamEntry* exact = find_stream(name)) return exact;
  const StreamEntry* found = nullptr;
  for (const StreamEntry& entry : kStreams)
    for (const char* suffix : {"_sensor", "_stream", "_camera", "_cameras"})
      if (entry.stem == name + suffix) {
        if (found) return nullptr;  // more than one: ambiguous
        found = &entry;
      }
  return found;
}

std::string stream_stems() {
  std::string text;
  for (const StreamEntry& entry : kStreams) {
    if (!text.empty()) text += ' ';
    text += entry.stem;
  }
  return text;
}

// is_float comes from the type column itself, so a setting declared float in the table needs no
// second entry elsewhere.
#define QZMON_SETTER(name, ENUM, camera, type, value) {#name, #camera, #value, std::is_same_v<type, float>},
// The order matters: Feed::apply_setting passes an entry's index here as the setting number.
const Setting kSettings[kSettingCount] = {QZ_SETTING_TABLE(QZMON_SETTER)};
#undef QZMON_SETTER

const Setting* find_setting(const std::string& name) {
  for (const Setting& setting : kSettings)
    if (name == setting.name) return &setting;
  return nullptr;
}

// An unknown number gives a printable text instead of null, so the result can go straight to a %s.
const char* color_format_name(int32_t format) {
  switch (format) {
    case 0: return "RGB";
    case 1: return "BGR";
    case 2: return "YUYV";
    case 3: return "DEPTH16";
    default: return "format?";
  }
}

// Depth records number their formats differently from colour ones: DEPTH16 is 1 here and 3 in
// color_format_name, so the two functions are not interchangeable.
const char* depth_format_name(int32_t format) {
  switch (format) {
    case 0: return "RAW";
    case 1: return "DEPTH16";
    default: return "format?";
  }
}

// The fallback for a reader that does not override json: its describe text, quoted, as a single
// field.
std::string Reader::json() const { return "{\"text\": " + json_string(describe()) + "}"; }

std::string ColorRefReader::describe() const {
  return format("%dx%d %s", data_.width, data_.height, color_format_name(data_.format));
}

// Leaves out the braces so that a derived reader can put more fields into the same object.
std::string ColorRefReader::json_fields() const {
  return format("\"width\": %d, \"height\": %d, \"format\": %s", data_.width, data_.height,
                json_string(color_format_name(data_.format)).c_str());
}

namespace {

using jb_qz::ClampData;
using jb_qz::DepthImageDataRef;
using jb_qz::EventData;
using jb_qz::EyetrackingImageDataRef;
using jb_qz::FisheyeImagesDataRef;
using jb_qz::ImuData;
using jb_qz::OrientationData;
using jb_qz::PoseData;

constexpr double kPi = 3.14159265358979323846;

// Rotation about the z axis in degrees, from -180 to 180, for a unit quaternion. For q = (0.7071,
// 0, 0, 0.7071) it is atan2(1, 0), which is 90 degrees.
double yaw_degrees(const double q[4]) {  // q = (w, x, y, z)
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  return std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z)) * 180.0 / kPi;
}

// Serves the three streams that share the PoseData record; the getter given to the constructor is
// the sole difference between them.
class PoseReader : public Reader {
 public:
  explicit PoseReader(int (*get)(int, PoseData*)) : get_(get) {}
  // The getter fills data_ directly; when it fails, `stamp` keeps the caller's value.
  bool poll(int id, int64_t& stamp) override {
    if (get_(id, &data_) != 0) return false;
    stamp = data_.timestamp_ticks;
    return true;
  }
  std::string describe() const override {
    // Short enough for an 80-column table; --json has every digit.
    return format("%+.2f %+.2f %+.2f m yaw %+4.0f", data_.position[0], data_.position[1], data_.position[2],
                  yaw_degrees(data_.quaternion));
  }
  std::string json() const override {
    return "{\"position\": " + json_array(data_.position) + ", \"quaternion\": " + json_array(data_.quaternion) +
           ", \"confidence\": " + json_number(data_.scalar) + "}";
  }
  double seconds() const override { return data_.timestamp; }

 private:
  int (*get_)(int, PoseData*);
  PoseData data_{};
};

// Fields of the packed record may lie at unaligned addresses, so they are copied to locals with
// memcpy before use. The text shows the accelerometer alone; the JSON adds the gyroscope.
class ImuReader : public Reader {
 public:
  bool poll(int id, int64_t& stamp) override {
    if (qz_get_imu_sensor_data(id, &data_) != 0) return false;
    int64_t ticks;
    std::memcpy(&ticks, &data_.timestamp_ticks, sizeof ticks);  // packed record
    stamp = ticks;
    return true;
  }
  std::string describe() const override {
    double acc[3];
    std::memcpy(acc, data_.vector1, sizeof acc);
    return format("acc %+.2f %+.2f %+.2f m/s2", acc[0], acc[1], acc[2]);
  }
  std::string json() const override {
    double acc[3], gyro[3];
    std::memcpy(acc, data_.vector1, sizeof acc);  // packed record: copy the fields out
    std::memcpy(gyro, data_.vector2, sizeof gyro);
    return "{\"accelerometer\": " + json_array(acc) + ", \"gyroscope\": " + json_array(gyro) + "}";
  }
  double seconds() const override {
    double s;
    std::memcpy(&s, &data_.timestamp, sizeof s);
    return s;
  }

 private:
  ImuData data_{};
};

// The text reduces the orientation to its yaw; the JSON keeps the whole quaternion.
class OrientationReader : public Reader {
 public:
  bool poll(int id, int64_t& stamp) override {
    if (qz_get_orientation_stream_data(id, &data_) != 0) return false;
    stamp = data_.timestamp_ticks;
    return true;
  }
  std::string describe() const override { return format("yaw %+6.1f", yaw_degrees(data_.quaternion)); }
  std::string json() const override { return "{\"quaternion\": " + json_array(data_.quaternion) + "}"; }
  double seconds() const override { return data_.timestamp; }

 private:
  OrientationData data_{};
};

class EventReader : public Reader {
 public:
  bool poll(int id, int64_t& stamp) override {
    if (qz_get_event_stream_data(id, &data_) != 0) return false;
    stamp = data_.timestamp_ticks;
    return true;
  }
  std::string describe() const override { return format("code %" PRId64, data_.code); }
  std::string json() const override { return format("{\"code\": %" PRId64 "}", data_.code); }
  double seconds() const override { return data_.timestamp; }

 private:
  EventData data_{};
};

// Clamp samples carry no time stamp: a change of either value is a new sample.
class ClampReader : public Reader {
 public:
  bool poll(int id, int64_t& stamp) override {
    if (qz_get_clamp_stream_data(id, &data_) != 0) return false;
    uint64_t a, b;
    std::memcpy(&a, &data_.value0, sizeof a);
    std::memcpy(&b, &data_.value1, sizeof b);
    stamp = static_cast<int64_t>(a ^ (b * 0x9e3779b97f4a7c15ull));
    return true;
  }
  std::string describe() const override { return format("%+.3f %+.3f", data_.value0, data_.value1); }
  std::string json() const override {
    return "{\"value0\": " + json_number(data_.value0) + ", \"value1\": " + json_number(data_.value1) + "}";
  }
  // There is no time to report, and NaN cannot be mistaken for second zero; a caller has to test
  // for it before doing arithmetic.
  double seconds() const override { return NAN; }

 private:
  ClampData data_{};
};

class DepthReader : public RefReader<DepthImageDataRef> {
 public:
  DepthReader() : RefReader(qz_get_tof_camera_data_ref) {}
  std::string describe() const override {
    return format("%dx%d %s %.4g m/unit", data_.width, data_.height, depth_format_name(data_.format), data_.scalar);
  }
  std::string json() const override {
    // The temporary strings behind the c_str() calls live until format has returned.
    return format("{\"width\": %d, \"height\": %d, \"format\": %s, \"metres_per_unit\": %s}", data_.width,
                  data_.height, json_string(depth_format_name(data_.format)).c_str(),
                  json_number(data_.scalar).c_str());
  }
};

// One template for both image-set records. The size shown is that of the first image, and the
// image_count test keeps images[0] from being read for an empty set. data_ is named again below
// because a dependent base class is not searched for it.
template <typename Ref>
class ImageSetReader : public RefReader<Ref> {
 public:
  using RefReader<Ref>::RefReader;
  std::string describe() const override {
    if (data_.image_count <= 0) return "no images";
    return format("%dx %dx%d grey", data_.image_count, data_.images[0].width, data_.images[0].height);
  }
  std::string json() const override {
    if (data_.image_count <= 0) return "{\"images\": 0}";
    return format("{\"images\": %d, \"width\": %d, \"height\": %d}", data_.image_count, data_.images[0].width,
                  data_.images[0].height);
  }

 private:
  using RefReader<Ref>::data_;
};

}  // namespace

// Each call makes a new reader with its own last sample. Readers of copied records keep
// ticks_per_poll at 1 and those derived from RefReader return kReferenceTicks, which is how
// Feed::update_rates tells them apart. Stems not listed here are passed on to make_other_reader.
std::unique_ptr<Reader> make_reader(const std::string& stem) {
  if (stem == "slam") return std::make_unique<PoseReader>(qz_get_slam_data);
  if (stem == "external_stream") return std::make_unique<PoseReader>(qz_get_external_stream_data);
  if (stem == "spheretrack_stream") return std::make_unique<PoseReader>(qz_get_spheretrack_stream_data);
  if (stem == "imu_sensor") return std::make_unique<ImuReader>();
  if (stem == "orientation_stream") return std::make_unique<OrientationReader>();
  if (stem == "event_stream") return std::make_unique<EventReader>();
  if (stem == "clamp_stream") return std::make_unique<ClampReader>();
  if (stem == "color_camera") return std::make_unique<ColorRefReader>(qz_get_color_camera_data_ref);
  if (stem == "tof_camera") return std::make_unique<DepthReader>();
  if (stem == "fisheye_cameras")
    return std::make_unique<ImageSetReader<FisheyeImagesDataRef>>(qz_get_fisheye_cameras_data_ref);
  if (stem == "eyetracking_camera")
    return std::make_unique<ImageSetReader<EyetrackingImageDataRef>>(qz_get_eyetracking_camera_data_ref);
  return make_other_reader(stem);
}

}  // namespace qzmon
