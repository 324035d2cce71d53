// qzmon snapshot: the latest colour, depth, fisheye and eye-tracking images as
// PNG files and the latest SLAM, IMU and orientation samples as JSON.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "device.h"
#include "image.h"
#include "output.h"
#include "sim_control.h"
#include "png_writer.h"
#include "qzlib.h"
#include "signals.h"
#include "streams.h"

namespace qzmon {
namespace {

using Clock = std::chrono::steady_clock;
using jb_qz::ColorImageDataRef;
using jb_qz::DepthImageDataRef;
using jb_qz::SgbmImageDataRef;
using jb_qz::ImuData;
using jb_qz::OrientationData;
using jb_qz::PoseData;

// Default for --wait in seconds. The option text and the command help spell out the 3 as plain
// text, so a change here needs the same change in both.
constexpr double kDefaultSnapshotWait = 3.0;

// run_snapshot starts these streams in this order and wait_for_samples waits for them in the same
// order. Both dereference the result of find_stream directly, so a name added here must be one
// that find_stream knows. The first eight have their own code in Snapshot; the other ten are the
// names in kJsonStreams, and a stream added to one list alone would be started but not saved, or
// read without being started.
const char* const kSnapshotStreams[] = {"color_camera",
                                        "tof_camera",
                                        "sgbm_camera",
                                        "fisheye_cameras",
                                        "eyetracking_camera",
                                        "slam",
                                        "imu_sensor",
                                        "orientation_stream",
                                        "gaze_stream",
                                        "iris_stream",
                                        "gesture_stream",
                                        "gps_stream",
                                        "gps_distance_stream",
                                        "terrestrial_magnetism_stream",
                                        "mic_stream",
                                        "object_detector",
                                        "object_detector_RKNN3588",
                                        "device_status_stream"};
// Written into the JSON by their monitor readers.
const char* const kJsonStreams[] = {"gaze_stream",         "iris_stream",
                                    "gesture_stream",      "gps_stream",
                                    "gps_distance_stream", "terrestrial_magnetism_stream",
                                    "mic_stream",          "object_detector",
                                    "object_detector_RKNN3588", "device_status_stream"};

// Creates path and its missing parents from left to right, one mkdir per prefix. For /tmp/a/b the
// prefixes are an empty one, which is skipped, then /tmp, /tmp/a and /tmp/a/b. Directories made
// before a failure stay behind.
bool make_directories(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    partial = path.substr(0, slash);
    // Without a further slash, pos goes one past the size, which ends the loop after the last
    // component. A path such as a/ gets one extra round with a/ itself, where EEXIST is accepted.
    pos = slash == std::string::npos ? path.size() + 1 : slash + 1;
    if (partial.empty()) continue;
    // EEXIST is accepted because parents usually exist already, but mkdir also gives it for a
    // plain file of that name; the stat below tells the two apart for the full path.
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
      fail_line(format("cannot create directory %s: %s", partial.c_str(), std::strerror(errno)));
      return false;
    }
  }
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    fail_line(format("%s is not a directory", path.c_str()));
    return false;
  }
  return true;
}

// A new folder `snapshot-YYYYMMDD-HHMMSS` (local time) in the current one,
// with -2, -3, ... appended when that exists: mkdir either makes it or
// fails, so an earlier snapshot is never written over. Empty after one line
// on stderr.
std::string fresh_directory() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The name takes 24 characters and a terminating zero, so 32 bytes hold it.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "snapshot-%Y%m%d-%H%M%S", &local);
  // A second run in the same second gets the name with -2, and the tries end at -999. An error
  // other than EEXIST has nothing to do with the name being taken, so it ends the loop at once.
  for (int n = 1; n < 1000; ++n) {
    const std::string path = n == 1 ? std::string(stamp) : format("%s-%d", stamp, n);
    if (::mkdir(path.c_str(), 0777) == 0) return path;
    if (errno != EEXIST) {
      fail_line(format("cannot create directory %s: %s", path.c_str(), std::strerror(errno)));
      return "";
    }
  }
  fail_line(format("cannot create directory %s-N: all names taken", stamp));
  return "";
}

// Height in pixels of the legend bar; its width is that of the depth image it belongs to.
constexpr int kLegendHeight = 30;

// Writes the samples of one open session into one directory. The image methods write PNG files and
// add an entry to images_; save_json puts that text into snapshot.json, so it has to come after
// them. A file that was written is noted in written_ even when the method that wrote it fails
// later on another file. The session behind id must stay open until the last save_* has returned.
class Snapshot {
 public:
  Snapshot(int id, std::string dir) : id_(id), dir_(std::move(dir)) {}

  // Each save_* returns false after one line on stderr; the JSON text of what
  // was saved accumulates in images_.
  bool save_color() {
    ColorImageDataRef ref{};
    const int result = qz_get_color_camera_data_ref(id_, &ref);
    if (result < 0) return missing("Color Camera", result);
    const int w = ref.width, h = ref.height;
    // Negative sizes count as zero: cast to size_t directly, they would turn into huge values and
    // make the product meaningless.
    const std::size_t pixels = static_cast<std::size_t>(w > 0 ? w : 0) * static_cast<std::size_t>(h > 0 ? h : 0);
    // Formats 2 and 3 take two bytes per pixel, the others three: 640x480 needs 614400 or 921600
    // bytes. The check has to precede the conversion below, which reads ref.data without looking
    // at ref.size again.
    const std::size_t need = pixels * (ref.format == 2 || ref.format == 3 ? 2 : 3);
    if (pixels == 0 || ref.size < need) {
      fail_line(format("colour image of %u bytes does not hold %dx%d %s", ref.size, w, h,
                       color_format_name(ref.format)));
      return false;
    }
    const std::string file = "color.png";
    bool ok;
    if (ref.format == 3) {
      // The vector returned by copy_u16 is a temporary that lives until the end of this full
      // expression, so its data() stays valid throughout the write_png call.
      ok = write_png(file, w, h, 1, 16, copy_u16(ref.data, pixels).data(), nullptr, nullptr);
    } else {
      std::vector<uint8_t> rgb(pixels * 3);
      for (std::size_t i = 0; i < pixels; ++i) {
        if (ref.format == 0) {
          std::memcpy(&rgb[i * 3], &ref.data[i * 3], 3);
        } else if (ref.format == 1) {
          // Format 1 holds the three channels in the reverse order of format 0, so the first and
          // third bytes trade places and the PNG gets the same order in both cases.
          rgb[i * 3] = ref.data[i * 3 + 2];
          rgb[i * 3 + 1] = ref.data[i * 3 + 1];
          rgb[i * 3 + 2] = ref.data[i * 3];
        } else {
          // Takes the whole buffer and the pixel index rather than an address, because in YUYV two
          // neighbouring pixels share their colour values: pixels 0 and 1 both draw on bytes 0 to
          // 3.
          yuyv_pixel(ref.data, i, &rgb[i * 3]);
        }
      }
      ok = write_png(file, w, h, 3, 8, rgb.data(), nullptr, nullptr);
    }
    if (!ok) return false;
    // Added after the file was written, so the JSON does not name a colour image that failed.
    add_image("color_camera", format("{\"file\": %s, \"width\": %d, \"height\": %d, \"format\": %s, "
                                     "\"timestamp\": %s, \"timestamp_ticks\": %" PRId64 "}",
                                     json_string(file).c_str(), w, h, json_string(color_format_name(ref.format)).c_str(),
                                     json_number(ref.timestamp).c_str(), ref.timestamp_ticks));
    return true;
  }

  // ref.scalar serves as metres per depth unit. The legend is copied once the whole picture is
  // saved; on failure depth_legend_ stays empty and run_snapshot prints no legend line.
  bool save_depth() {
    DepthImageDataRef ref{};
    const int result = qz_get_tof_camera_data_ref(id_, &ref);
    if (result < 0) return missing("Tof Camera", result);
    DepthPicture picture{"tof_camera", "depth", depth_format_name(ref.format), ref.scalar, {}};
    if (!save_depth_picture(picture, ref)) return false;
    depth_legend_ = picture.legend;
    return true;
  }

  // The SGBM depths carry no scale: the picture is drawn in raw units (the
  // simulator's are millimetres).
  bool save_sgbm() {
    SgbmImageDataRef ref{};
    const int result = qz_get_sgbm_camera_data_ref(id_, &ref);
    if (result < 0) return missing("Sgbm Camera", result);
    // The shared depth code reads two bytes per pixel as one depth, which fits format 3. Format 2
    // has two bytes per pixel as well, so the size check there could not tell them apart.
    if (ref.format != 3) {
      fail_line(format("SGBM image of format %s is no 16-bit depth image", color_format_name(ref.format)));
      return false;
    }
    DepthPicture picture{"sgbm_camera", "sgbm_depth", color_format_name(ref.format), NAN, {}};
    if (!save_depth_picture(picture, ref)) return false;
    sgbm_legend_ = picture.legend;
    return true;
  }

  // Saves a sample made of several 8-bit grey images as prefix_0.png, prefix_1.png and so on. It
  // is a template because the getters fill different record types with the same field names; Ref
  // is deduced from the getter passed in. The first image that is empty or cannot be written ends
  // the method: earlier files stay on disk and in written_, but images_ gets no entry for the
  // stream. An image count of zero gives an empty list and counts as success.
  template <typename Ref>
  bool save_set(const char* stem, const char* name, const char* prefix, int (*get)(int, Ref*)) {
    Ref ref{};
    const int result = get(id_, &ref);
    if (result < 0) return missing(name, result);
    std::string files = "[";
    for (int k = 0; k < ref.image_count; ++k) {
      const auto& image = ref.images[k];
      if (image.width <= 0 || image.height <= 0 || image.data == nullptr) {
        fail_line(format("%s image %d is empty (%dx%d)", name, k, image.width, image.height));
        return false;
      }
      const std::string file = format("%s_%d.png", prefix, k);
      if (!write_png(file, image.width, image.height, 1, 8, image.data, nullptr, nullptr)) return false;
      files += format("%s{\"file\": %s, \"width\": %d, \"height\": %d}", k ? ", " : "", json_string(file).c_str(),
                      image.width, image.height);
    }
    files += "]";
    add_image(stem, format("{\"images\": %s, \"timestamp\": %s, \"timestamp_ticks\": %" PRId64 "}", files.c_str(),
                           json_number(ref.timestamp).c_str(), ref.timestamp_ticks));
    return true;
  }

  // Builds the whole text in memory, then writes it in one go. An absent sample becomes null and
  // makes the result false, but the file is still written with the rest, so false does not mean
  // that snapshot.json is missing.
  bool save_json(const std::string& serial) {
    PoseData pose{};
    ImuData imu{};
    OrientationData orientation{};
    std::string text = "{\n  \"serial\": " + json_string(serial) + ",\n";
    bool ok = true;
    // Here any nonzero result counts as missing, while the image getters fail on a negative one.
    // The code reported is a fixed -1, since the actual result is not kept.
    if (qz_get_slam_data(id_, &pose) == 0) {
      text += format("  \"slam\": {\"position\": %s, \"quaternion\": %s, \"confidence\": %s, \"timestamp\": %s, "
                     "\"timestamp_ticks\": %" PRId64 "},\n",
                     json_array(pose.position).c_str(), json_array(pose.quaternion).c_str(),
                     json_number(pose.scalar).c_str(), json_number(pose.timestamp).c_str(), pose.timestamp_ticks);
    } else {
      ok = missing("Slam", -1);
      text += "  \"slam\": null,\n";
    }
    if (qz_get_imu_sensor_data(id_, &imu) == 0) {
      // The JSON helpers get these aligned copies, because a reference or pointer to a field
      // inside a packed record could be misaligned for its type.
      double acc[3], gyro[3], mag[3], temperature, seconds;
      int64_t ticks;
      uint8_t flags[3];
      std::memcpy(acc, imu.vector1, sizeof acc);  // packed record: copy the fields out
      std::memcpy(gyro, imu.vector2, sizeof gyro);
      std::memcpy(mag, imu.vector3, sizeof mag);
      std::memcpy(flags, imu.flags, sizeof flags);
      std::memcpy(&temperature, &imu.scalar, sizeof temperature);
      std::memcpy(&seconds, &imu.timestamp, sizeof seconds);
      std::memcpy(&ticks, &imu.timestamp_ticks, sizeof ticks);
      text += format("  \"imu_sensor\": {\"accelerometer\": %s, \"gyroscope\": %s, \"magnetometer\": %s, "
                     "\"valid\": [%d, %d, %d], \"temperature\": %s, \"timestamp\": %s, \"timestamp_ticks\": %" PRId64
                     "},\n",
                     json_array(acc).c_str(), json_array(gyro).c_str(), json_array(mag).c_str(), flags[0], flags[1],
                     flags[2], json_number(temperature).c_str(), json_number(seconds).c_str(), ticks);
    } else {
      // missing stands left of && so that its line is printed even when ok is already false; the
      // other way round it would be skipped.
      ok = missing("Imu Sensor", -1) && ok;
      text += "  \"imu_sensor\": null,\n";
    }
    if (qz_get_orientation_stream_data(id_, &orientation) == 0) {
      text += format("  \"orientation_stream\": {\"quaternion\": %s, \"rotation\": %s, \"timestamp\": %s, "
                     "\"timestamp_ticks\": %" PRId64 "},\n",
                     json_array(orientation.quaternion).c_str(), json_array(orientation.rotation).c_str(),
                     json_number(orientation.timestamp).c_str(), orientation.timestamp_ticks);
    } else {
      ok = missing("Orientation Stream", -1) && ok;
      text += "  \"orientation_stream\": null,\n";
    }
    // Each stream gets a new reader, polled a single time with a zero stamp. A null reader and a
    // poll without a sample both end in a null entry.
    for (const char* stem : kJsonStreams) {
      const std::unique_ptr<Reader> reader = make_reader(stem);
      int64_t stamp = 0;
      if (reader && reader->poll(id_, stamp)) {
        text += "  " + json_string(stem) + ": " + reader->json() + ",\n";
      } else {
        ok = missing(find_stream(stem)->name, -1) && ok;
        text += "  " + json_string(stem) + ": null,\n";
      }
    }
    // The entries above all end in a comma, which is valid because images follows them as the
    // closing member. With no image saved this gives an empty object on one line.
    text += "  \"images\": {" + images_ + (images_.empty() ? "" : "\n  ") + "}\n}\n";
    const std::string file = "snapshot.json";
    const std::string path = dir_ + "/" + file;
    FILE* out = std::fopen(path.c_str(), "w");
    if (!out) {
      fail_line(format("cannot create %s: %s", path.c_str(), std::strerror(errno)));
      return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // fclose stands first so that the file is closed after a short write too. Its result matters
    // because buffered data may go out only here, so a full disk can show up at this point.
    if (std::fclose(out) != 0 || !written) {
      fail_line(format("cannot write %s", path.c_str()));
      return false;
    }
    written_.push_back(path);
    return ok;
  }

  const std::vector<std::string>& written() const { return written_; }
  const std::string& depth_legend() const { return depth_legend_; }
  const std::string& sgbm_legend() const { return sgbm_legend_; }

 private:
  // Input and output of save_depth_picture: the caller fills in all but legend and reads legend
  // afterwards. The pointers are not copied, so their strings must outlive the call.
  struct DepthPicture {
    const char* stem;
    const char* prefix;       // files <prefix>.png, <prefix>_raw.png, <prefix>_legend.png
    const char* format_name;
    double metres_per_unit;   // NAN: the depths are in the device's own units
    std::string legend;       // out
  };

  // A 16-bit depth image as false colour (blue near to red far, black for no
  // return), its raw depths, and the colour ramp with its range.
  template <typename Ref>
  bool save_depth_picture(DepthPicture& p, const Ref& ref) {
    const int w = ref.width, h = ref.height;
    const std::size_t pixels = static_cast<std::size_t>(w > 0 ? w : 0) * static_cast<std::size_t>(h > 0 ? h : 0);
    // Two bytes per pixel: 240x180 has 43200 pixels and needs 86400 bytes. Past this check w and h
    // are positive, which the legend bar needs for its width.
    if (pixels == 0 || ref.size < pixels * 2) {
      fail_line(format("%s image of %u bytes does not hold %dx%d 16-bit depths", p.prefix, ref.size, w, h));
      return false;
    }
    const std::vector<uint16_t> depth = copy_u16(ref.data, pixels);
    // Depth 0 means no return and is left out of the range, otherwise one such pixel would pull lo
    // down to 0. hi stays 0 exactly when no pixel has a depth, which is what any tests.
    uint16_t lo = UINT16_MAX, hi = 0;
    for (const uint16_t d : depth)
      if (d != 0) {
        lo = std::min(lo, d);
        hi = std::max(hi, d);
      }
    const bool any = hi != 0;
    std::vector<uint8_t> rgb(pixels * 3, 0);  // no return: black
    // Position between nearest and farthest: with lo 500 and hi 2500, a depth of 1000 gives 500 /
    // 2000 = 0.25. When all depths are equal the quotient would be 0 / 0, so they take the near
    // end. The range comes from this image alone, so one colour may stand for different distances
    // in two snapshots.
    for (std::size_t i = 0; i < pixels; ++i)
      if (depth[i] != 0) ramp(hi > lo ? double(depth[i] - lo) / double(hi - lo) : 0.0, &rgb[i * 3]);
    const bool metric = std::isfinite(p.metres_per_unit);
    // NAN without a scale or without any depth. At 0.001 m per unit, 500 and 2500 become 0.5 m and
    // 2.5 m.
    const double near_m = any && metric ? lo * p.metres_per_unit : NAN;
    const double far_m = any && metric ? hi * p.metres_per_unit : NAN;
    if (!any)
      p.legend = "black: no return (no valid depth in this image)";
    else if (metric)
      p.legend = format("black: no return; blue %.3f m (%u) .. green .. red %.3f m (%u); %.6g m per unit", near_m,
                        lo, far_m, hi, p.metres_per_unit);
    else
      p.legend = format("black: no return; blue %u .. green .. red %u (depth units)", lo, hi);
    const std::string colour_file = format("%s.png", p.prefix), raw_file = format("%s_raw.png", p.prefix);
    if (!write_png(colour_file, w, h, 3, 8, rgb.data(), "Comment", p.legend.c_str())) return false;
    // The raw file keeps the depths as they came, and this comment carries the scale needed to
    // turn them into metres.
    const std::string raw_comment =
        metric ? format("raw depth units, %.6g m per unit", p.metres_per_unit) : std::string("raw depth units");
    if (!write_png(raw_file, w, h, 1, 16, depth.data(), "Comment", raw_comment.c_str())) return false;
    const std::string legend_file = format("%s_legend.png", p.prefix);
    // Without a depth there is no range to label, so no bar is drawn, and legend_file, near and
    // far become null in the JSON.
    if (any) {
      // Without a scale the bar is labelled in depth units.
      const std::vector<uint8_t> bar = metric ? legend_image(w, kLegendHeight, near_m, far_m)
                                              : legend_image(w, kLegendHeight, format("%u", lo), format("%u", hi));
      if (!write_png(legend_file, w, kLegendHeight, 3, 8, bar.data(), "Comment", p.legend.c_str())) return false;
    }
    // near and far are in raw units, near_m and far_m in metres. The entry is added last, so it
    // stands for a complete set of files.
    add_image(p.stem, format("{\"file\": %s, \"raw_file\": %s, \"legend_file\": %s, \"width\": %d, "
                             "\"height\": %d, \"format\": %s, "
                             "\"metres_per_unit\": %s, \"near_m\": %s, \"far_m\": %s, \"near\": %s, \"far\": %s, "
                             "\"legend\": %s, \"timestamp\": %s, \"timestamp_ticks\": %" PRId64 "}",
                             json_string(colour_file).c_str(), json_string(raw_file).c_str(),
                             any ? json_string(legend_file).c_str() : "null", w, h,
                             json_string(p.format_name).c_str(), json_number(p.metres_per_unit).c_str(),
                             json_number(near_m).c_str(), json_number(far_m).c_str(),
                             any ? format("%u", lo).c_str() : "null", any ? format("%u", hi).c_str() : "null",
                             json_string(p.legend).c_str(), json_number(ref.timestamp).c_str(),
                             ref.timestamp_ticks));
    return true;
  }

  // The result is false in every case, so that a caller can report and fail in one return
  // statement.
  bool missing(const char* name, int result) {
    fail_line(format("no %s sample to save (code %d)", name, result));
    return false;
  }

  // Puts the directory in front of the file name and records the path on success, for run_snapshot
  // to list later. bits counts per channel; key and text go into the PNG as a text entry, and
  // callers without one pass null for both.
  bool write_png(const std::string& file, int w, int h, int channels, int bits, const void* pixels, const char* key,
                 const char* text) {
    const std::string path = dir_ + "/" + file;
    char err[512];
    if (qzmon_write_png(path.c_str(), w, h, channels, bits, pixels, key, text, err, sizeof err) != 0) {
      fail_line(err);
      return false;
    }
    written_.push_back(path);
    return true;
  }

  // json must be a complete JSON value. The first entry starts with a line break alone, later ones
  // with a comma before it, so images_ can be put between braces at any time.
  void add_image(const char* stem, const std::string& json) {
    images_ += (images_.empty() ? "\n    " : ",\n    ") + json_string(stem) + ": " + json;
  }

  int id_;
  std::string dir_;
  std::string images_;
  std::string depth_legend_;
  std::string sgbm_legend_;
  std::vector<std::string> written_;
};

// Waits until every stream of the snapshot has a sample cached, in short
// slices so that a stop signal ends the wait at once. False on a stop signal
// or a stream that stopped; a stream still silent at the deadline is reported
// when its sample is found missing. A replay that ends meanwhile ends the
// wait: no sample follows, so the snapshot takes what there is.
bool wait_for_samples(int id, const std::string& serial, double seconds) {
  // One deadline for all streams together: with 3 seconds the whole loop waits about 3 seconds,
  // not 3 per stream. The steady clock keeps it independent of changes to the system time.
  const Clock::time_point give_up =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (const char* stem : kSnapshotStreams) {
    const StreamEntry& entry = *find_stream(stem);
    for (;;) {
      if (g_stop) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
      // Leaves the inner loop and goes on to the next stream, which ends here as well, so no
      // further wait takes place after the deadline. The count is truncated, so less than 1 ms
      // left counts as over.
      if (left <= 0) break;
      // With 120 ms left the calls wait up to 50, 50 and about 20 ms. The result is 1 for a
      // sample, 0 for a slice that ran out and negative for a stream that stopped.
      const int result = qz_wait_for_sample(id, stream_number(entry), 0, static_cast<int>(std::min<long long>(left, 50)));
      if (result == 1) break;
      if (result == 0 && replay_ended(serial)) {
        out_text(std::string(kEndOfRecording) + "\n");
        return true;
      }
      if (result < 0) {
        fail_line(format("%s stopped while waiting for its first sample (code %d)", entry.name, result));
        return false;
      }
    }
  }
  // Catches a signal that came during the wait for the last stream, after which the loop does not
  // return to its own check.
  return !g_stop;
}

int run_snapshot(const Command& self, int argc, char** argv) {
  std::string serial;
  std::string out;  // empty: a fresh folder
  double wait = kDefaultSnapshotWait;
  const std::vector<Option> options = {
      text_option("--serial", "S", "the device to open (default: the first attached)", serial),
      text_option("--out", "DIR",
                  "write into DIR, created with its parents if missing; files of an earlier snapshot there are "
                  "replaced (default: a new snapshot-YYYYMMDD-HHMMSS folder)",
                  out),
      seconds_option("--wait", "S", "wait up to S seconds for the first samples (default 3)", wait, false)};
  int status;
  if (!parse_options(self, options, argc, argv, status)) return status;

  // Done before the device is opened, so that an unusable DIR fails early.
  if (!out.empty() && !make_directories(out)) return kExitFailure;
  Session session;
  if (!session.open(serial)) return kExitFailure;
  // All streams are started before the first wait, so they come up side by side within the one
  // deadline.
  for (const char* stem : kSnapshotStreams) {
    std::string reason;
    if (!session.start(*find_stream(stem), &reason)) {
      fail_line(reason);
      return kExitFailure;
    }
  }
  if (!wait_for_samples(session.id(), session.serial(), wait)) {
    // The other causes of a false result have already printed their own line in wait_for_samples.
    if (g_stop) fail_line("interrupted before the snapshot was taken");
    return kExitFailure;
  }
  // Made only now, so that a run that fails before leaves no empty folder.
  if (out.empty() && (out = fresh_directory()).empty()) return kExitFailure;
  out_text("snapshot in " + out + "\n");
  Snapshot snapshot(session.id(), out);
  bool ok;
  {
    // A missing sample is reported in qzmon's own line, not also by the getter.
    StderrFilter filter;
    ok = snapshot.save_color();
    // The call stands left of && so that it runs after an earlier failure too; with ok first, one
    // missing stream would skip all the rest.
    ok = snapshot.save_depth() && ok;
    ok = snapshot.save_sgbm() && ok;
    ok = snapshot.save_set("fisheye_cameras", "Fisheye Cameras", "fisheye", qz_get_fisheye_cameras_data_ref) && ok;
    ok = snapshot.save_set("eyetracking_camera", "EyeTracking Camera", "eyetracking",
                           qz_get_eyetracking_camera_data_ref) &&
         ok;
    // The last of the saves, as it embeds the entries the others have added.
    ok = snapshot.save_json(session.serial()) && ok;
  }
  session.close();
  // Listed also when ok is false, so the user sees what was saved. The paths are the snapshot's
  // own strings and do not depend on the closed session.
  for (const std::string& path : snapshot.written()) out_text("wrote " + path + "\n");
  if (!snapshot.depth_legend().empty()) out_text("depth legend: " + snapshot.depth_legend() + "\n");
  if (!snapshot.sgbm_legend().empty()) out_text("sgbm depth legend: " + snapshot.sgbm_legend() + "\n");
  return ok ? kExitOk : kExitFailure;
}

const RegisterCommand registered{
    {"snapshot", "[--serial S] [--out DIR] [--wait S]",
     "save the latest colour, ToF and SGBM depth, fisheye and eye-tracking\n"
     "images as PNG and the latest samples of every other stream as JSON\n"
     "in a new folder snapshot-YYYYMMDD-HHMMSS (or DIR), waiting up to S\n"
     "seconds (default 3) for them; prints the folder and every file",
     run_snapshot,
     "files: color.png; depth.png (false colour, blue near to red far,\n"
     "black: no return), depth_legend.png, depth_raw.png (16-bit depth\n"
     "units); sgbm_depth.png, sgbm_depth_legend.png, sgbm_depth_raw.png\n"
     "(the same for the SGBM depth); fisheye_<k>.png, eyetracking_<k>.png;\n"
     "snapshot.json.\n"
     "A stream that delivers nothing within S seconds is reported and the\n"
     "exit status is 1; whatever was available is still written."}};

}  // namespace
}  // namespace qzmon
