// The device's streams and camera settings as qzmon and its viewer see them:
// the tables of start/stop entry points and of setters, and a reader per
// stream that has a getter.
#ifndef QZMON_STREAMS_H
#define QZMON_STREAMS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "qzlib.h"

namespace qzmon {

struct StreamEntry {
  const char* stem;
  const char* name;
  bool takes_config;  // its start takes a configuration text (SGBM)
  // qz_start_stream / qz_stop_stream of this stream; a stream whose start
  // takes a configuration text (SGBM) is started with the empty one.
  int start(int id) const;
  int start(int id, const char* config) const;
  int stop(int id) const;
};

// Every stream, in slot order: kStreams[QZ_STREAM_x] is stream x.
extern const StreamEntry kStreams[jb_qz::QZ_STREAM_COUNT];

// The stream's QZ_STREAM_* number.
inline int stream_number(const StreamEntry& entry) { return static_cast<int>(&entry - kStreams); }
inline int StreamEntry::start(int id) const { return qz_start_stream(id, stream_number(*this), nullptr); }
inline int StreamEntry::start(int id, const char* config) const {
  return qz_start_stream(id, stream_number(*this), config);
}
inline int StreamEntry::stop(int id) const { return qz_stop_stream(id, stream_number(*this)); }

// How qzmon starts the SGBM camera, for the help texts.
extern const char* const kSgbmConfigHelp;

// The stream of that stem, or null.
const StreamEntry* find_stream(const std::string& stem);
// A stream as users name it, the same way the Python binding takes it: its
// stem ("imu_sensor"), or the stem without its kind suffix when that names
// one stream ("imu", "color", "fisheye", "tof", "gps"); nullptr otherwise.
const StreamEntry* find_stream_by_name(const std::string& name);

// "stem stem ..." of every stream, for help texts.
std::string stream_stems();

// Every camera setting, in the settings table's order (QZ_SETTING_*),
// set through qz_set_camera_setting.
struct Setting {
  const char* name;    // e.g. "color_camera_brightness"
  const char* camera;  // the camera's stem
  const char* value;   // what the value is, e.g. "brightness"
  bool is_float;       // a frame rate; the others take an int
};
#define QZMON_COUNT_SETTING(name, ENUM, camera, type, value) +1
constexpr std::size_t kSettingCount = 0 QZ_SETTING_TABLE(QZMON_COUNT_SETTING);
#undef QZMON_COUNT_SETTING
extern const Setting kSettings[kSettingCount];

// The setting of that name, or null.
const Setting* find_setting(const std::string& name);

const char* color_format_name(int32_t format);
const char* depth_format_name(int32_t format);

// Polls one stream's latest sample; `stamp` identifies the sample (its
// nanosecond time stamp), so a change between polls is one new sample.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual bool poll(int id, int64_t& stamp) = 0;
  virtual std::string describe() const = 0;  // the latest sample, briefly
  // Its main fields as a JSON object.
  virtual std::string json() const;
  virtual double seconds() const = 0;        // its time stamp in seconds
  virtual int ticks_per_poll() const { return 1; }
};

// Streams read by reference (the cameras, audio) are polled at 100 Hz, above
// any camera's frame rate: no copy of the pixels at the poll rate.
constexpr int kReferenceTicks = 10;

// A stream read by reference: the record points at the library's copy of
// the sample, and a result of 0 or more (its size) is a sample.
template <typename Ref>
class RefReader : public Reader {
 public:
  explicit RefReader(int (*get)(int, Ref*)) : get_(get) {}
  bool poll(int id, int64_t& stamp) override {
    Ref ref{};
    if (get_(id, &ref) < 0) return false;
    data_ = ref;
    stamp = data_.timestamp_ticks;
    return true;
  }
  double seconds() const override { return data_.timestamp; }
  int ticks_per_poll() const override { return kReferenceTicks; }

 protected:
  Ref data_{};

 private:
  int (*get_)(int, Ref*);
};

// A colour-format image: the colour camera's, and the SGBM camera's, whose
// records are the colour ones.
class ColorRefReader : public RefReader<jb_qz::ColorImageDataRef> {
 public:
  using RefReader::RefReader;
  std::string describe() const override;
  std::string json() const override { return "{" + json_fields() + "}"; }

 protected:
  std::string json_fields() const;  // width, height and format
};

// The reader of the stream `stem`, or null for a stream without a getter.
std::unique_ptr<Reader> make_reader(const std::string& stem);
// The readers of other_readers.cpp (SGBM, audio, gaze, ..., device status).
std::unique_ptr<Reader> make_other_reader(const std::string& stem);

}  // namespace qzmon

#endif  // QZMON_STREAMS_H
