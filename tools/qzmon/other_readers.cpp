// Readers of the streams beyond poses, motion and the four cameras: SGBM
// depth, audio, gaze, iris, gesture, GPS, GPS distance, magnetometer, both
// object detectors and device status. Samples without a device time stamp
// are told apart by their sequence number.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "output.h"
#include "streams.h"

namespace qzmon {
namespace {

using jb_qz::ByteListData;
using jb_qz::Det2dObjectData;
using jb_qz::Det2dObjectListData;
using jb_qz::GazeData;
using jb_qz::GestureData;
using jb_qz::GPSDistanceData;
using jb_qz::IrisData;
using jb_qz::KeypointData;
using jb_qz::MicDataRef;
using jb_qz::ObjectData;
using jb_qz::ObjectListData;
using jb_qz::TerrestrialMagnetismData;

// Shared by two describe() paths that use it differently: shown_line() stops copying at exactly 40
// characters, while ObjectReader tests the length before adding each label, so its last label may
// run past 40.
constexpr std::size_t kShownText = 40;

// The number and store time of a stamp-less sample, as JSON members.
std::string stored_json(uint64_t sequence, int64_t stored_at_ns) {
  // These are bare members without braces or a trailing comma, so each caller closes the object
  // itself.
  return format("\"sequence\": %llu, \"stored_at_ns\": %lld", static_cast<unsigned long long>(sequence),
                static_cast<long long>(stored_at_ns));
}

// The tick count is printed as a full 64-bit integer because a JSON number made from the double
// could lose its low digits. A timestamp that is not finite becomes null.
std::string stamps_json(double timestamp, int64_t ticks) {
  return "\"timestamp\": " + json_number(timestamp) + format(", \"timestamp_ticks\": %lld", static_cast<long long>(ticks));
}

// Two digits per byte, leading zero kept, so the text is exactly 2 * n long: the bytes 10 and 255
// give "0aff".
std::string hex(const uint8_t* bytes, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += format("%02x", bytes[i]);
  return text;
}

// A line of text as sent, without its line end, cut for the table.
std::string shown_line(const uint8_t* bytes, std::size_t n) {
  while (n > 0 && (bytes[n - 1] == '\n' || bytes[n - 1] == '\r')) --n;
  // Each byte yields one character, with '.' for anything outside printable ASCII, so the column
  // layout cannot be disturbed by control bytes. With 45 bytes left after the line end is
  // stripped, 40 are copied and "..." follows, 43 characters in all.
  std::string text;
  for (std::size_t i = 0; i < n && text.size() < kShownText; ++i)
    text += bytes[i] >= 0x20 && bytes[i] < 0x7f ? static_cast<char>(bytes[i]) : '.';
  if (n > kShownText) text += "...";
  return text;
}

// The colour camera's reader, with the size and both stamps in its JSON.
class SgbmReader : public ColorRefReader {
 public:
  SgbmReader() : ColorRefReader(qz_get_sgbm_camera_data_ref) {}
  // The base's members come first and continue with a comma, so json_fields() has to end without
  // one.
  std::string json() const override {
    return "{" + json_fields() + format(", \"size\": %u, ", data_.size) +
           stamps_json(data_.timestamp, data_.timestamp_ticks) + "}";
  }
};

// Audio: the level of the latest sample, over all its 16-bit values.
class MicReader : public Reader {
 public:
  // Works on a local reference and copies it to data_ only on success, so a failed poll leaves the
  // last sample and its level in place. After this call only the size and the stamps in data_ are
  // used; the audio bytes are read here and not again.
  bool poll(int id, int64_t& stamp) override {
    MicDataRef ref{};
    const int size = qz_get_mic_stream_data_ref(id, &ref);
    if (size < 0) return false;
    data_ = ref;
    double sum = 0;
    // A result of 0 counts as a successful poll with no audio to measure, which gives a level of
    // 0. An odd last byte is left out by the division.
    const uint32_t values = size > 0 ? ref.size / 2 : 0;
    for (uint32_t i = 0; i < values; ++i) {
      // Copied out byte by byte, so the audio data need not be aligned for int16_t.
      int16_t v;
      std::memcpy(&v, ref.data + 2 * i, sizeof v);
      // Summed as double because squares outgrow an int at once: two samples of -32768 already add
      // up to 2^31.
      sum += double(v) * double(v);
    }
    // For the two values 3 and -4 this is sqrt(25 / 2), about 3.54, which describe() rounds to 4.
    // The test avoids dividing by zero when there are no values.
    rms_ = values ? std::sqrt(sum / values) : 0.0;
    stamp = data_.timestamp_ticks;
    return true;
  }
  std::string describe() const override { return format("%u B rms %.0f", data_.size, rms_); }
  std::string json() const override {
    return format("{\"size\": %u, \"rms\": %s, ", data_.size, json_number(rms_).c_str()) +
           stamps_json(data_.timestamp, data_.timestamp_ticks) + "}";
  }
  double seconds() const override { return data_.timestamp; }
  int ticks_per_poll() const override { return kReferenceTicks; }

 private:
  MicDataRef data_{};
  double rms_ = 0;
};

class GazeReader : public Reader {
 public:
  bool poll(int id, int64_t& stamp) override {
    if (qz_get_gaze_stream_data(id, &data_) != 0) return false;
    stamp = data_.timestamp_ticks;
    return true;
  }
  // Only the first pupil diameter is put in the table; json() writes the whole array.
  std::string describe() const override {
    return format("dir %+.2f %+.2f %+.2f pupil %.2f", data_.gaze_direction[0], data_.gaze_direction[1],
                  data_.gaze_direction[2], data_.pupil_diameter[0]);
  }
  std::string json() const override {
    return "{\"gaze_origin\": " + json_array(data_.gaze_origin) + ", \"gaze_direction\": " +
           json_array(data_.gaze_direction) + ", \"pupil_diameter\": " + json_array(data_.pupil_diameter) +
           ", \"openness\": " + json_array(data_.openness) + ", " +
           stamps_json(data_.timestamp, data_.timestamp_ticks) + "}";
  }
  double seconds() const override { return data_.timestamp; }

 private:
  GazeData data_{};
};

class MagnetismReader : public Reader {
 public:
  bool poll(int id, int64_t& stamp) override {
    if (qz_get_terrestrial_magnetism_stream_data(id, &data_) != 0) return false;
    // The stamp is derived from seconds, so 12.5 becomes 12500000000. Rounding keeps a product
    // that falls just below a whole nanosecond from being cut down by one. Near 1.7e9 seconds a
    // double moves in steps of about 0.24 microseconds, so the last digits are not exact there.
    stamp = std::llround(data_.timestamp * 1e9);
    return true;
  }
  // |B| is the length of the three-component field vector: components 3, 4 and 12 give 13.0.
  std::string describe() const override {
    const double* f = data_.field;
    return format("heading %+6.1f |B| %.1f", data_.heading, std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]));
  }
  std::string json() const override {
    return "{\"field\": " + json_array(data_.field) + ", \"heading\": " + json_number(data_.heading) +
           ", \"timestamp\": " + json_number(data_.timestamp) + "}";
  }
  double seconds() const override { return data_.timestamp; }

 private:
  TerrestrialMagnetismData data_{};
};

class GestureReader : public Reader {
 public:
  bool poll(int id, int64_t& stamp) override {
    if (qz_get_gesture_stream_data(id, &data_) != 0) return false;
    // The sequence number stands in for a time, so this stamp can be compared with others of the
    // same stream but not read as a clock.
    stamp = static_cast<int64_t>(data_.sequence);
    return true;
  }
  std::string describe() const override {
    return format("%.4g %.4g %.4g ...", data_.values[0], data_.values[1], data_.values[2]);
  }
  std::string json() const override {
    return "{\"values\": " + json_array(data_.values) + ", " + stored_json(data_.sequence, data_.stored_at_ns) + "}";
  }
  // There is no device time to return. The store time is a different clock reading and appears
  // only in json(), under its own name.
  double seconds() const override { return NAN; }

 private:
  GestureData data_{};
};

class DistanceReader : public Reader {
 public:
  bool poll(int id, int64_t& stamp) override {
    if (qz_get_gps_distance_stream_data(id, &data_) != 0) return false;
    stamp = static_cast<int64_t>(data_.sequence);
    return true;
  }
  std::string describe() const override {
    // The number is shown even when the sample is flagged as not valid, with the flag spelled out
    // after it.
    return format("%.3f%s", data_.distance, data_.valid ? "" : " (not valid)");
  }
  std::string json() const override {
    // The flag is written as the integer it holds, not as JSON true or false.
    return "{\"distance\": " + json_number(data_.distance) + format(", \"valid\": %d, ", data_.valid) +
           stored_json(data_.sequence, data_.stored_at_ns) + "}";
  }
  double seconds() const override { return NAN; }

 private:
  GPSDistanceData data_{};
};

// GPS sentences and device status lines.
class ByteListReader : public Reader {
 public:
  // The getter is the one thing that differs between the two streams served here;
  // make_other_reader() picks it.
  explicit ByteListReader(int (*get)(int, ByteListData*)) : get_(get) {}
  bool poll(int id, int64_t& stamp) override {
    // The getter is handed this object's own buffer and its capacity, and data_ receives the
    // filled-in sizes and numbers only after the result has been accepted.
    ByteListData list{bytes_, sizeof bytes_, 0, 0, 0};
    const int result = get_(id, &list);
    // A result of -3 is kept as a sample whose bytes are not used: size, sequence and store time
    // are still reported, but fits_ turns false. Other negative results mean no sample, and data_
    // and fits_ stay as they were.
    if (result < 0 && result != -3) return false;
    fits_ = result >= 0;
    data_ = list;
    stamp = static_cast<int64_t>(data_.sequence);
    return true;
  }
  std::string describe() const override {
    // When fits_ is false, data_.size may be larger than the buffer, so it is printed but must not
    // be used to index bytes_.
    if (!fits_) return format("%u bytes", data_.size);
    return shown_line(bytes_, data_.size);
  }
  // The bytes as text when they are a line of printable text, else in hex.
  std::string json() const override {
    std::string text;
    if (fits_) {
      // One byte outside printable ASCII, CR and LF turns the whole list into hex, so a tab or a
      // UTF-8 letter is enough. An empty list counts as printable and gives "text": "".
      bool printable = true;
      for (uint32_t i = 0; i < data_.size; ++i)
        printable = printable && ((bytes_[i] >= 0x20 && bytes_[i] < 0x7f) || bytes_[i] == '\r' || bytes_[i] == '\n');
      text = printable ? "\"text\": " + json_string(std::string(bytes_, bytes_ + data_.size))
                       : "\"hex\": \"" + hex(bytes_, data_.size) + "\"";
    } else {
      text = "\"text\": null";
    }
    return format("{\"size\": %u, ", data_.size) + text + ", " + stored_json(data_.sequence, data_.stored_at_ns) + "}";
  }
  double seconds() const override { return NAN; }

 private:
  int (*get_)(int, ByteListData*);
  // Not initialised, which is fine because data_.size starts at 0 and so nothing is read from it
  // before the first accepted poll.
  uint8_t bytes_[512];
  ByteListData data_{};
  bool fits_ = true;
};

class IrisReader : public Reader {
 public:
  bool poll(int id, int64_t& stamp) override {
    IrisData iris{left_, right_, sizeof left_, sizeof right_, 0, 0, 0, 0, 0};
    const int result = qz_get_iris_stream_data(id, &iris);
    // As in ByteListReader, -3 still counts as a sample, so its user and sizes are reported. No
    // flag is kept for it; json() decides from the sizes instead.
    if (result < 0 && result != -3) return false;
    data_ = iris;
    stamp = static_cast<int64_t>(data_.sequence);
    return true;
  }
  std::string describe() const override {
    return format("user %lld, %u+%u B", static_cast<long long>(data_.user_id), data_.left_size, data_.right_size);
  }
  std::string json() const override {
    // Both sizes must fit before either buffer is read. With 1500 bytes on the left and 900 on the
    // right, both hex members are left out and only the sizes show why.
    const bool fits = data_.left_size <= sizeof left_ && data_.right_size <= sizeof right_;
    return format("{\"user_id\": %lld, \"left_size\": %u, \"right_size\": %u, ",
                  static_cast<long long>(data_.user_id), data_.left_size, data_.right_size) +
           (fits ? "\"left_iris\": \"" + hex(left_, data_.left_size) + "\", \"right_iris\": \"" +
                       hex(right_, data_.right_size) + "\", "
                 : std::string()) +
           stored_json(data_.sequence, data_.stored_at_ns) + "}";
  }
  double seconds() const override { return NAN; }

 private:
  uint8_t left_[1024], right_[1024];
  IrisData data_{};
};

// Both detectors: the count and the labels that fit the column.
template <typename List, typename Object, int (*Get)(int, List*)>
class ObjectReader : public Reader {
 public:
  bool poll(int id, int64_t& stamp) override {
    // The two capacities are objects in the list and keypoints per object, not the total number of
    // keypoints, which is their product.
    List list{objects_, keypoints_, kObjects, kKeypoints, 0, 0, 0, 0};
    const int result = Get(id, &list);
    // A result of -3 is accepted too, so object_count can be larger than the array; the readers
    // below cap it before indexing.
    if (result < 0 && result != -3) return false;
    data_ = list;
    stamp = static_cast<int64_t>(data_.sequence);
    return true;
  }
  std::string describe() const override {
    std::string text = format("%u:", data_.object_count);
    // For 20 detected objects the text starts with "20:", but at most 16 labels are looked at.
    const uint32_t shown = data_.object_count < kObjects ? data_.object_count : kObjects;
    for (uint32_t i = 0; i < shown && text.size() < kShownText; ++i) text += std::string(" ") + objects_[i].label;
    // The dots mark objects beyond the array or a text that has reached the column limit.
    if (shown < data_.object_count || text.size() >= kShownText) text += " ...";
    return text;
  }
  // The objects that fit, each with the keypoints that fit.
  std::string json() const override {
    std::string text = format("{\"object_count\": %u, \"objects\": [", data_.object_count);
    const uint32_t shown = data_.object_count < kObjects ? data_.object_count : kObjects;
    for (uint32_t i = 0; i < shown; ++i) {
      const Object& o = objects_[i];
      text += i ? ", {" : "{";
      text += format("\"class_id\": %d, ", o.class_id);
      // Decided at compile time, so the Det2dObjectData version is built without needing a
      // track_id member.
      if constexpr (std::is_same_v<Object, ObjectData>) text += format("\"track_id\": %d, ", o.track_id);
      text += "\"label\": " + json_string(o.label) + ", \"confidence\": " + json_number(o.confidence) +
              ", \"box\": [" + json_number(o.x) + ", " + json_number(o.y) + ", " + json_number(o.width) + ", " +
              json_number(o.height) + "], \"keypoints\": [";
      // An object may report more keypoints than its share of the array; reading past 16 would run
      // into the next object's points.
      const uint32_t points = o.keypoint_count < kKeypoints ? o.keypoint_count : kKeypoints;
      for (uint32_t k = 0; k < points; ++k) {
        // Each object owns a fixed block of 16 entries, however few it uses: point 3 of object 2
        // is at index 2 * 16 + 3 = 35.
        const KeypointData& p = keypoints_[i * kKeypoints + k];
        text += (k ? ", [" : "[") + json_number(p.x) + ", " + json_number(p.y) + ", " + json_number(p.score) + "]";
      }
      text += "]}";
    }
    return text + "], " + stored_json(data_.sequence, data_.stored_at_ns) + "}";
  }
  double seconds() const override { return NAN; }

 private:
  // These size the arrays, tell the getter its limits and set the block stride in json(), so the
  // three stay in step when a value changes.
  static constexpr uint32_t kObjects = 16, kKeypoints = 16;
  Object objects_[kObjects];
  KeypointData keypoints_[kObjects * kKeypoints];
  List data_{};
};

}  // namespace

// Names are matched exactly, including case. An unknown name gives a null pointer, which the
// caller has to check for.
std::unique_ptr<Reader> make_other_reader(const std::string& stem) {
  if (stem == "sgbm_camera") return std::make_unique<SgbmReader>();
  if (stem == "mic_stream") return std::make_unique<MicReader>();
  if (stem == "gaze_stream") return std::make_unique<GazeReader>();
  if (stem == "terrestrial_magnetism_stream") return std::make_unique<MagnetismReader>();
  if (stem == "gesture_stream") return std::make_unique<GestureReader>();
  if (stem == "gps_distance_stream") return std::make_unique<DistanceReader>();
  if (stem == "gps_stream") return std::make_unique<ByteListReader>(qz_get_gps_stream_data);
  if (stem == "device_status_stream") return std::make_unique<ByteListReader>(qz_get_device_status_stream_data);
  if (stem == "iris_stream") return std::make_unique<IrisReader>();
  if (stem == "object_detector")
    return std::make_unique<ObjectReader<ObjectListData, ObjectData, qz_get_object_detector_data>>();
  if (stem == "object_detector_RKNN3588")
    return std::make_unique<ObjectReader<Det2dObjectListData, Det2dObjectData, qz_get_object_detector_RKNN3588_data>>();
  return nullptr;
}

}  // namespace qzmon
