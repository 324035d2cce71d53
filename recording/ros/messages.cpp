// The stream table of qzros: each stream's outputs and the encoder that
// turns its record and payload into their messages.
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "cdr.h"
#include "qzlib.h"
#include "qzros.h"

namespace qzros {

// ---- the payload, read in order across its pieces ------------------------------

class Cursor {
 public:
  // Only borrows the pieces: the array and the bytes it points to must outlive the cursor. The
  // total is summed once here, so the length checks below need not walk the pieces.
  Cursor(const Bytes* pieces, std::size_t count) : pieces_(pieces), count_(count) {
    for (std::size_t i = 0; i < count; ++i) left_ += pieces[i].size;
  }
  std::size_t remaining() const { return left_; }
  // Copies the next `size` bytes; false (nothing consumed) when fewer remain.
  bool copy(uint8_t* out, std::size_t size) {
    // Checking the total first is what keeps the loop below from running past the last piece.
    if (size > left_) return false;
    while (size > 0) {
      const Bytes& p = pieces_[index_];
      // An empty piece gives n = 0; advance(0) then steps over it, so the loop still makes
      // progress. The memcpy is skipped in that case because such a piece may have no data
      // pointer.
      const std::size_t n = std::min(size, p.size - at_);
      if (n) std::memcpy(out, p.data + at_, n);
      out += n;
      size -= n;
      advance(n);
    }
    return true;
  }
  // The next `size` bytes in one run: in place when one piece holds them,
  // else gathered into `scratch`. nullptr when fewer remain.
  const uint8_t* view(std::size_t size, std::vector<uint8_t>& scratch) {
    if (size > left_) return nullptr;
    skip_empty();
    // A non-null pointer for an empty run, so that callers can take nullptr to mean a short
    // payload and nothing else.
    if (size == 0) return reinterpret_cast<const uint8_t*>("");
    const Bytes& p = pieces_[index_];
    // In-place bytes belong to the piece and gathered ones to the caller's scratch, so the result
    // is good only as long as both, and only until scratch is used again.
    if (p.size - at_ >= size) {
      const uint8_t* here = p.data + at_;
      advance(size);
      return here;
    }
    scratch.resize(size);
    copy(scratch.data(), size);
    return scratch.data();
  }

 private:
  // Leaves the cursor on a piece with unread bytes, or at count_ when everything is consumed.
  // view() relies on this before it looks at pieces_[index_].
  void skip_empty() {
    while (index_ < count_ && at_ == pieces_[index_].size) {
      ++index_;
      at_ = 0;
    }
  }
  void advance(std::size_t n) {
    at_ += n;
    left_ -= n;
    skip_empty();
  }
  const Bytes* pieces_;
  std::size_t count_;
  std::size_t index_ = 0;
  std::size_t at_ = 0;
  std::size_t left_ = 0;
};

namespace {

using jb_qz::ByteListData;
using jb_qz::ClampData;
using jb_qz::ColorImageDataRef;
using jb_qz::DepthImageDataRef;
using jb_qz::Det2dObjectData;
using jb_qz::Det2dObjectListData;
using jb_qz::EventData;
using jb_qz::EyetrackingImageDataRef;
using jb_qz::FisheyeImagesDataRef;
using jb_qz::GazeData;
using jb_qz::GestureData;
using jb_qz::GPSDistanceData;
using jb_qz::ImuData;
using jb_qz::IrisData;
using jb_qz::KeypointData;
using jb_qz::MicDataRef;
using jb_qz::ObjectData;
using jb_qz::ObjectListData;
using jb_qz::OrientationData;
using jb_qz::PoseData;
using jb_qz::TerrestrialMagnetismData;

// ---- the table's columns ------------------------------------------------------------

// One output of a stream: topic under the stream's own topic ("" is that
// topic itself, "/..." absolute), type, frame under the device's prefix.
// An `image` output becomes "<topic>/compressed" of CompressedImage when
// images are compressed.
struct Out {
  const char* topic;
  const char* type;
  const char* frame;
  bool image;
};

class Writer;
// An encoder writes its messages through the Writer, in payload order through the Cursor.
// Returning false discards whatever it has written for this sample, so it may fail halfway through
// a message.
template <typename R>
using Encode = bool (*)(Writer&, const R&, Cursor&);

struct Row {
  const char* stem;
  const char* topic;   // the stream's topic under the namespace
  const char* record;  // the record of qzlib.h the stream keeps
  // The factory hides the record type and the encoder behind one signature, so rows of different
  // records fit in one table.
  std::unique_ptr<StreamMapping> (*make)();
  // The position in this list is the output number the encoder passes to header() and stage().
  // Reordering the entries without changing the encoder sends messages to the wrong topic.
  std::vector<Out> outs;
};

// ---- what every encoder writes with -----------------------------------------------

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The buffers a mapping keeps from sample to sample (capacity kept: no
// allocation in steady state).
struct Buffers {
  // scratch gathers image payloads that are split across pieces; packed receives the compressor's
  // result.
  std::vector<uint8_t> frames, scratch, packed;
};

// What encoders write through: the sample, the mapping's outputs and the
// frames buffer its messages go to, one after the other.
class Writer {
 public:
  // Keeps references only, so a Writer lives no longer than the one encode_sample() call that
  // supplies them.
  Writer(const Sample& sample, const std::vector<Output>& outputs, const std::vector<bool>& compressed,
         const Context& context, Buffers& buffers, std::vector<uint8_t>& frames, const std::string& stem,
         std::string& error)
      : sample_(sample), outputs_(outputs), compressed_(compressed), context_(context), b_(buffers), frames_(frames),
        stem_(stem), error_(error) {}

  const Context& context() const { return context_; }
  const std::string& frame(std::size_t output) const { return outputs_[output].frame_id; }

  // A new message: its frame (output and size, filled by stage()), then the CDR.
  Cdr begin() {
    // start_ remembers a single open message, so each begin() needs its stage() before the next
    // begin(). It is an offset and not a pointer, because the buffer may move as the message
    // grows.
    start_ = frames_.size();
    frames_.resize(start_ + kFrameHead);
    // The CDR base lies behind the frame head, so its alignment counts from this message's own
    // start, wherever the message sits in the buffer.
    return Cdr(frames_, start_ + kFrameHead);
  }
  void header(Cdr& c, std::size_t output) {
    const int64_t ns = sample_.stamp_ns;
    // Rounding down keeps the nanoseconds within 0 to 999999999 for times before the epoch too: -1
    // ns becomes second -1 and nanosecond 999999999, where plain division would give second 0 and
    // a negative rest.
    const int64_t sec = floor_div(ns, 1000000000);
    c.i32(static_cast<int32_t>(sec));
    c.u32(static_cast<uint32_t>(ns - sec * 1000000000));
    c.string(outputs_[output].frame_id);
  }
  // Ends the message begun last, for `output`.
  void stage(std::size_t output) {
    // The size can be known only now that the message is complete; it leaves out the head itself.
    // A message begun at 100 in a buffer that now ends at 148 gets 148 - 100 - 8 = 40.
    const uint32_t head[2] = {static_cast<uint32_t>(output),
                              static_cast<uint32_t>(frames_.size() - start_ - kFrameHead)};
    std::memcpy(frames_.data() + start_, head, sizeof head);
  }

  // The stream's SampleInfo (always its last output). `device_time` for a
  // record whose time stamp the recording does not know as one.
  void info(std::initializer_list<double> values, const double* device_time = nullptr) {
    // Relies on StreamMapping::make() appending the SampleInfo output after the row's own, so
    // encoders need not know its number.
    const std::size_t output = outputs_.size() - 1;
    Cdr c = begin();
    header(c, output);
    c.string(stem_);
    c.u64(sample_.sequence);
    c.i64(sample_.stored_ns);
    c.boolean(device_time != nullptr || sample_.has_device_time);
    c.f64(device_time ? *device_time : sample_.device_time);
    // The record's time is in seconds and goes out in nanoseconds, rounded and not cut: 1.5
    // becomes 1500000000. The header stamp above still comes from the sample and not from this
    // value.
    c.i64(device_time ? static_cast<int64_t>(std::llround(*device_time * 1e9)) : sample_.device_ns);
    // The count is written even when there are no values; CDR needs the 0 to mark an empty
    // sequence.
    c.count(values.size());
    for (double v : values) c.f64(v);
    stage(output);
  }

  // The next `size` payload bytes as one image message on `output`: raw
  // Image, or CompressedImage through the context's compressor.
  bool image(std::size_t output, Cursor& payload, std::size_t size, const std::string& encoding, uint32_t width,
             uint32_t height, uint32_t step) {
    // The pixels are fetched before the message is begun, so a short payload is reported with
    // nothing written. A compressor failure comes after begin() and leaves a partial message,
    // which encode_sample() cuts off.
    const uint8_t* pixels = payload.view(size, b_.scratch);
    if (!pixels) return short_payload(size, payload);
    Cdr c = begin();
    header(c, output);
    if (compressed_[output]) {
      if (!context_.compressor->compress(context_.images, pixels, size, encoding, width, height, step, b_.packed,
                                         error_))
        return false;
      // CompressedImage carries no width, height or step of its own: the format string and the
      // packed bytes are the whole body.
      c.string(context_.images == Images::kJpeg ? "jpeg" : "png");
      c.octets(b_.packed.data(), b_.packed.size());
    } else {
      // CDR has no field names, so the order of these calls is the format: Image declares height
      // before width, then encoding, is_bigendian, step and data.
      c.u32(height);
      c.u32(width);
      c.string(encoding);
      c.u8(0);
      c.u32(step);
      c.octets(pixels, size);
    }
    stage(output);
    return true;
  }

  // Always returns false, so that a caller can report and leave in one statement.
  bool short_payload(std::size_t need, const Cursor& payload) {
    error_ =
        "payload of " + std::to_string(payload.remaining()) + " bytes left where " + std::to_string(need) + " are due";
    return false;
  }

 private:
  const Sample& sample_;
  const std::vector<Output>& outputs_;
  const std::vector<bool>& compressed_;
  const Context& context_;
  // Two uint32: output number and message size. for_each_frame() steps over the same 8 bytes with
  // a literal, so the two must change together.
  static constexpr std::size_t kFrameHead = 8;
  Buffers& b_;
  std::vector<uint8_t>& frames_;
  std::size_t start_ = 0;
  const std::string& stem_;
  std::string& error_;
};

// ---- encoders ---------------------------------------------------------------------------

void quaternion_wxyz(Cdr& c, const double* q) {
  // The record keeps w in q[0], while a ROS Quaternion is x, y, z, w; hence the first element goes
  // last.
  c.f64(q[1]);
  c.f64(q[2]);
  c.f64(q[3]);
  c.f64(q[0]);
}
void vector3(Cdr& c, const double* v) { c.f64s(v, 3); }
void covariance(Cdr& c, bool known) {
  // All zeros: covariance unknown; -1 first: the quantity itself is not given.
  c.f64(known ? 0.0 : -1.0);
  // Eight more values complete the 3x3 matrix. It is a fixed array, so no count goes before it.
  for (int i = 1; i < 9; ++i) c.f64(0);
}

void pose_message(Writer& w, const PoseData& r) {
  Cdr c = w.begin();
  w.header(c, 0);
  vector3(c, r.position);
  quaternion_wxyz(c, r.quaternion);
  w.stage(0);
}

bool pose(Writer& w, const PoseData& r, Cursor&) {
  pose_message(w, r);
  // PoseStamped has no field for the record's scalar, so it travels in the info message.
  w.info({r.scalar});
  return true;
}

// SLAM: the pose, and the same as the transform map -> base_link on /tf.
bool slam(Writer& w, const PoseData& r, Cursor&) {
  pose_message(w, r);
  Cdr c = w.begin();
  // TFMessage is a sequence of transforms; this one always holds exactly one.
  c.count(1);
  w.header(c, 1);
  // Swaps the three letters of "map" at the end of output 0's frame for the child frame: "SN1/map"
  // becomes "SN1/base_link". It therefore depends on the table giving that output the frame "map".
  c.string(w.frame(0).substr(0, w.frame(0).size() - 3) + "base_link");
  // Transform is translation then rotation, laid out just like the position and orientation of a
  // pose, so the same helpers serve both.
  vector3(c, r.position);
  quaternion_wxyz(c, r.quaternion);
  w.stage(1);
  w.info({r.scalar});
  return true;
}

bool imu(Writer& w, const ImuData& r, Cursor&) {
  // The record is packed: its vectors are copied out, never pointed into.
  double accel[3], gyro[3], mag[3];
  std::memcpy(accel, reinterpret_cast<const unsigned char*>(&r) + offsetof(ImuData, vector1), sizeof accel);
  std::memcpy(gyro, reinterpret_cast<const unsigned char*>(&r) + offsetof(ImuData, vector2), sizeof gyro);
  std::memcpy(mag, reinterpret_cast<const unsigned char*>(&r) + offsetof(ImuData, vector3), sizeof mag);
  const double temperature = r.scalar;
  Cdr c = w.begin();
  w.header(c, 0);
  const double none[4] = {0, 0, 0, 0};
  c.f64s(none, 4);  // orientation: not measured (its covariance says so)
  covariance(c, false);
  vector3(c, gyro);
  // Imu wants angular velocity before linear acceleration, the reverse of the record's vectors.
  // The flags follow suit: flags[1] tells whether the gyro is known, flags[0] the accelerometer.
  // An unknown one is still written, with -1 leading its covariance.
  covariance(c, r.flags[1] != 0);
  vector3(c, accel);
  covariance(c, r.flags[0] != 0);
  w.stage(0);
  // What Imu has no field for goes into the info values in this order; readers find the values by
  // position alone.
  w.info({mag[0], mag[1], mag[2], temperature, double(r.flags[0]), double(r.flags[1]), double(r.flags[2])});
  return true;
}

bool event(Writer& w, const EventData& r, Cursor&) {
  Cdr c = w.begin();
  w.header(c, 0);
  c.i64(r.code);
  w.stage(0);
  w.info({});
  return true;
}

bool orientation(Writer& w, const OrientationData& r, Cursor&) {
  Cdr c = w.begin();
  w.header(c, 0);
  quaternion_wxyz(c, r.quaternion);
  w.stage(0);
  // The rotation matrix goes along in the record's own element order, since the message carries
  // just the quaternion.
  w.info({r.rotation[0], r.rotation[1], r.rotation[2], r.rotation[3], r.rotation[4], r.rotation[5], r.rotation[6],
          r.rotation[7], r.rotation[8]});
  return true;
}

bool clamp(Writer& w, const ClampData& r, Cursor&) {
  Cdr c = w.begin();
  w.header(c, 0);
  c.f64(r.value0);
  c.f64(r.value1);
  w.stage(0);
  w.info({});
  return true;
}

uint32_t bytes_per_pixel(const std::string& encoding) {
  if (encoding == "rgb8" || encoding == "bgr8") return 3;
  if (encoding == "yuv422_yuy2" || encoding == "16UC1") return 2;
  return 1;
}

// A negative dimension becomes 0; a plain cast would turn -1 into 4294967295 and upset every size
// computed from it.
uint32_t dim(int32_t v) { return v < 0 ? 0 : static_cast<uint32_t>(v); }

bool colour(Writer& w, const ColorImageDataRef& r, Cursor& payload) {
  std::string encoding = colour_encoding(r.format);
  if (encoding.empty()) encoding = "8UC1";  // an unknown layout: its bytes, a row per line
  const uint32_t width = dim(r.width), height = dim(r.height);
  // An unknown layout is shown as one-byte pixels with the row length taken from the size: 3000
  // bytes in 10 rows give step and width 300. A known one is computed from the width: 640 pixels
  // of rgb8 give 1920. Height 0 is tested so that nothing divides by zero.
  const uint32_t step = encoding == "8UC1" ? (height ? r.size / height : 0) : width * bytes_per_pixel(encoding);
  if (!w.image(0, payload, r.data ? r.size : 0, encoding, encoding == "8UC1" ? step : width, height, step))
    return false;
  w.info({});
  return true;
}

// SGBM: the colour record holding 16-bit depths in millimetres (16UC1).
bool sgbm(Writer& w, const ColorImageDataRef& r, Cursor& payload) { return colour(w, r, payload); }

// ToF depth. 16UC1 (ROS's unit for it: millimetres) when the device's unit
// is a millimetre, the device's bytes unchanged; any other unit as 32FC1
// metres, so that every reader sees true distances.
bool depth(Writer& w, const DepthImageDataRef& r, Cursor& payload) {
  const uint32_t width = dim(r.width), height = dim(r.height);
  const std::size_t size = r.data ? r.size : 0;
  // Only DEPTH16 is known to be 16-bit depths; for anything else neither the unit nor the pixel
  // size can be applied.
  if (r.format != QZ_DEPTH_FORMAT_DEPTH16) {
    // The sensor's own layout: its bytes, a row per line.
    const uint32_t step = height ? static_cast<uint32_t>(size / height) : 0;
    if (!w.image(0, payload, size, "8UC1", step, height, step)) return false;
  } else if (std::fabs(r.scalar - 0.001) < 1e-12) {
    if (!w.image(0, payload, size, "16UC1", width, height, width * 2)) return false;
  } else {
    std::vector<uint8_t> scratch;
    // This view consumes the device's bytes, so the converted pixels need a cursor of their own
    // further down.
    const uint8_t* units = payload.view(size, scratch);
    if (!units) return w.short_payload(size, payload);
    const std::size_t n = size / 2;
    std::vector<uint8_t> metres(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
      uint16_t u;
      // Copied out two bytes at a time because the payload may start at an odd address.
      std::memcpy(&u, units + 2 * i, 2);
      // With a unit of 0.0001 a raw 500 becomes 0.05 m. Raw 0 is kept at exactly 0 without
      // multiplying, so it stays 0 even if the unit is not finite.
      const float m = u == 0 ? 0.0f : static_cast<float>(u * r.scalar);
      std::memcpy(metres.data() + 4 * i, &m, 4);
    }
    // Wrapping the metres as a one-piece payload lets w.image() write them like any other image.
    // It reads them in place, so the vector must live until that call returns.
    Bytes piece{metres.data(), metres.size()};
    Cursor converted(&piece, 1);
    if (!w.image(0, converted, metres.size(), "32FC1", width, height, width * 4)) return false;
  }
  // The unit is sent along in every case, so a reader can relate the pixels to the device's raw
  // values.
  w.info({r.scalar});
  return true;
}

template <typename R>
bool image_set(Writer& w, const R& r, Cursor& payload) {
  // The count comes from the record, so it is held within 0 to QZ_MAX_IMAGES before it indexes the
  // images array.
  const int count = r.image_count < 0 ? 0 : r.image_count > QZ_MAX_IMAGES ? QZ_MAX_IMAGES : r.image_count;
  for (int k = 0; k < count; ++k) {
    const auto& e = r.images[k];
    // An image without data has no bytes in the payload, so nothing is consumed for it. The others
    // keep their own output: with images 0 and 2 present, the second run of bytes goes to output
    // 2.
    if (!e.data) continue;
    const uint32_t width = dim(e.width), height = dim(e.height);
    // One byte per pixel, so the size is width times height. It is multiplied as size_t, so that
    // two large 32-bit dimensions do not wrap.
    if (!w.image(static_cast<std::size_t>(k), payload, std::size_t{width} * height, "mono8", width, height, width))
      return false;
  }
  return true;
}
bool fisheye(Writer& w, const FisheyeImagesDataRef& r, Cursor& payload) {
  if (!image_set(w, r, payload)) return false;
  w.info({static_cast<double>(r.trailing_value)});
  return true;
}
bool eyetracking(Writer& w, const EyetrackingImageDataRef& r, Cursor& payload) {
  if (!image_set(w, r, payload)) return false;
  w.info({});
  return true;
}

bool mic(Writer& w, const MicDataRef& r, Cursor& payload) {
  const std::size_t size = r.data ? r.size : 0;
  std::vector<uint8_t> scratch;
  const uint8_t* audio = payload.view(size, scratch);
  if (!audio) return w.short_payload(size, payload);
  Cdr c = w.begin();
  w.header(c, 0);
  // The sample rate and the channel count come from the mapping's context, not from the record.
  c.u32(w.context().mic_rate);
  c.u8(w.context().mic_channels);
  c.string("S16LE");
  c.octets(audio, size);
  w.stage(0);
  w.info({});
  return true;
}

bool gaze(Writer& w, const GazeData& r, Cursor&) {
  Cdr c = w.begin();
  w.header(c, 0);
  vector3(c, r.gaze_origin);
  vector3(c, r.gaze_direction);
  c.f64s(r.pupil_diameter, 2);
  c.f64s(r.openness, 2);
  // Written as a fixed array: the elements alone, with no count in front.
  for (uint8_t b : r.reserved) c.u8(b);
  w.stage(0);
  w.info({});
  return true;
}

bool octets_from(Cdr& c, Cursor& payload, std::size_t size) {
  // Tested before octets_room(), which writes the count and grows the message at once; a copy that
  // failed afterwards would leave a message with undefined content.
  if (size > payload.remaining()) return false;
  return payload.copy(c.octets_room(size), size);
}

bool iris(Writer& w, const IrisData& r, Cursor& payload) {
  const std::size_t left = r.left_iris ? r.left_size : 0, right = r.right_iris ? r.right_size : 0;
  // Both eyes are checked together before the message begins. The two octets_from() calls below
  // therefore cannot run short, which is why their results are not looked at. The payload holds
  // the left eye's bytes first.
  if (left + right > payload.remaining()) return w.short_payload(left + right, payload);
  Cdr c = w.begin();
  w.header(c, 0);
  c.i64(r.user_id);
  octets_from(c, payload, left);
  octets_from(c, payload, right);
  w.stage(0);
  w.info({});
  return true;
}

bool gesture(Writer& w, const GestureData& r, Cursor&) {
  Cdr c = w.begin();
  w.header(c, 0);
  c.f64s(r.values, 10);
  w.stage(0);
  w.info({});
  return true;
}

bool byte_list(Writer& w, std::size_t output, const uint8_t* bytes, std::size_t size) {
  Cdr c = w.begin();
  w.header(c, output);
  c.octets(bytes, size);
  w.stage(output);
  return true;
}

// Returns the whole list and sets size, or returns nullptr with the error already filled in. The
// bytes may lie in the caller's scratch, so that has to outlive their use.
const uint8_t* list_bytes(Writer& w, const ByteListData& r, Cursor& payload, std::vector<uint8_t>& scratch,
                          std::size_t& size) {
  size = r.data ? r.size : 0;
  const uint8_t* bytes = payload.view(size, scratch);
  if (!bytes) w.short_payload(size, payload);
  return bytes;
}

bool status(Writer& w, const ByteListData& r, Cursor& payload) {
  std::vector<uint8_t> scratch;
  std::size_t size;
  const uint8_t* bytes = list_bytes(w, r, payload, scratch, size);
  if (!bytes) return false;
  byte_list(w, 0, bytes, size);
  w.info({});
  return true;
}

// ---- NMEA GGA -> NavSatFix ----------------------------------------------------------

struct Fix {
  // The zeros are what goes out when the sentence reports no fix, since parse_gga() then leaves
  // the coordinates alone.
  double latitude = 0, longitude = 0, altitude = 0;
  int quality = 0;
};

// Degrees from NMEA's (d)ddmm.mmmm and a hemisphere letter.
bool nmea_angle(const std::string& value, const std::string& side, int degree_digits, char negative, double& out) {
  if (value.size() < static_cast<std::size_t>(degree_digits) + 2 || side.size() != 1) return false;
  char* end = nullptr;
  const double raw = std::strtod(value.c_str(), &end);
  // The whole field must be a number, so trailing characters are refused. The negated comparison
  // turns away NaN along with negative values.
  if (end != value.c_str() + value.size() || !(raw >= 0)) return false;
  // The last two digits before the point are whole minutes: 4807.038 splits into 48 degrees and
  // 7.038 minutes, which makes 48.1173 degrees.
  const double degrees = std::floor(raw / 100), minutes = raw - degrees * 100;
  if (minutes >= 60) return false;
  out = degrees + minutes / 60;
  if (side[0] == negative) out = -out;
  return true;
}

// A GGA sentence of any talker ("$GPGGA", "$GNGGA", ...) with a good checksum.
bool parse_gga(const std::string& sentence, Fix& fix) {
  std::string s = sentence;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  const std::size_t star = s.rfind('*');
  // The star must be followed by exactly two characters, the checksum, and then the end. Line
  // endings are stripped beforehand for this reason.
  if (s.size() < 7 || s[0] != '$' || star == std::string::npos || star + 3 != s.size()) return false;
  unsigned sum = 0;
  // The checksum is the XOR of everything between the dollar sign and the star, both left out.
  for (std::size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(s[i]);
  if (std::strtoul(s.substr(star + 1).c_str(), nullptr, 16) != sum) return false;
  std::vector<std::string> f;
  std::size_t at = 1;
  for (;;) {
    const std::size_t comma = s.find(',', at);
    if (comma == std::string::npos || comma > star) {
      // The last field ends at the star, not at the end of the text. Empty fields are kept as
      // empty strings, so that the fixed positions used below stay right.
      f.push_back(s.substr(at, star - at));
      break;
    }
    f.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  // Field 11 is the highest one read, hence at least 12. The first field is two letters of talker
  // followed by GGA.
  if (f.size() < 12 || f[0].size() != 5 || f[0].compare(2, 3, "GGA") != 0) return false;
  fix.quality = std::atoi(f[6].c_str());
  // Leaves before the coordinates are parsed, because a receiver without a fix commonly sends them
  // empty and that is no error.
  if (fix.quality == 0) return true;  // no fix: the status says so
  // Latitude has two degree digits and longitude three. South and west turn negative.
  if (!nmea_angle(f[2], f[3], 2, 'S', fix.latitude) || !nmea_angle(f[4], f[5], 3, 'W', fix.longitude)) return false;
  // NavSatFix wants the height above the ellipsoid: GGA's height above the
  // geoid plus the geoid's separation.
  fix.altitude = std::atof(f[9].c_str()) + std::atof(f[11].c_str());
  return true;
}

bool gps_sentence(Writer& w, const ByteListData& r, Cursor& payload) {
  std::vector<uint8_t> scratch;
  std::size_t size;
  const uint8_t* bytes = list_bytes(w, r, payload, scratch, size);
  if (!bytes) return false;
  Fix fix;
  // Any other sentence, or one that fails its checks, is not an error: it gives no fix message,
  // while its raw bytes still go out on output 1 below.
  if (parse_gga(std::string(reinterpret_cast<const char*>(bytes), size), fix)) {
    Cdr c = w.begin();
    w.header(c, 0);
    // GGA's quality: 1 plain fix, 2 differential, 4/5 RTK (ground based).
    c.i8(fix.quality == 0 ? -1 : fix.quality == 1 ? 0 : 2);
    c.u16(1);  // GPS
    c.f64(fix.latitude);
    c.f64(fix.longitude);
    c.f64(fix.altitude);
    for (int i = 0; i < 9; ++i) c.f64(0);
    c.u8(0);  // covariance unknown
    w.stage(0);
  }
  byte_list(w, 1, bytes, size);
  w.info({});
  return true;
}

bool gps_distance(Writer& w, const GPSDistanceData& r, Cursor&) {
  Cdr c = w.begin();
  w.header(c, 0);
  c.f64(r.distance);
  c.u8(r.valid);
  w.stage(0);
  w.info({});
  return true;
}

// The field in tesla (the device reports microtesla).
bool magnetism(Writer& w, const TerrestrialMagnetismData& r, Cursor&) {
  Cdr c = w.begin();
  w.header(c, 0);
  for (double v : r.field) c.f64(v * 1e-6);
  // A fixed 3x3 covariance, all zeros for unknown.
  for (int i = 0; i < 9; ++i) c.f64(0);
  w.stage(0);
  // Hands over the record's own time stamp, so the info message shows a device time even where the
  // sample is not marked as having one.
  w.info({r.heading}, &r.timestamp);
  return true;
}

template <typename List, typename Object>
bool objects(Writer& w, const List& r, Cursor& payload) {
  const std::size_t n = r.objects ? r.object_count : 0;
  // Dividing the bytes left avoids the overflow that multiplying a damaged count could cause, and
  // it bounds the allocation below by what the payload really holds.
  if (n > payload.remaining() / sizeof(Object)) return w.short_payload(n * sizeof(Object), payload);
  std::vector<Object> list(n);
  // The payload holds all the objects first and then the keypoints, grouped in the same object
  // order. Reading the objects into a list leaves the cursor at the first keypoint.
  payload.copy(reinterpret_cast<uint8_t*>(list.data()), n * sizeof(Object));
  Cdr c = w.begin();
  w.header(c, 0);
  c.count(n);
  for (const Object& o : list) {
    c.i32(o.class_id);
    if constexpr (std::is_same<Object, ObjectData>::value)
      c.i32(o.track_id);
    else
      c.i32(-1);  // this detector does not track
    c.f64(o.confidence);
    c.f64(o.x);
    c.f64(o.y);
    c.f64(o.width);
    c.f64(o.height);
    // A label that fills its array has no NUL, so the length is bounded by the array.
    c.string(o.label, strnlen(o.label, sizeof o.label));
    const std::size_t k = r.keypoints ? o.keypoint_count : 0;
    // Fails with the message half written; encode_sample() drops it, along with anything else from
    // this sample.
    if (k > payload.remaining() / sizeof(KeypointData)) return w.short_payload(k * sizeof(KeypointData), payload);
    c.count(k);
    for (std::size_t i = 0; i < k; ++i) {
      KeypointData p;
      payload.copy(reinterpret_cast<uint8_t*>(&p), sizeof p);
      c.f64(p.x);
      c.f64(p.y);
      c.f64(p.score);
    }
  }
  w.stage(0);
  w.info({});
  return true;
}

// ---- the mapping of one stream --------------------------------------------------------

template <typename R, Encode<R> F>
class MappingOf final : public StreamMapping {
 public:
  // encode_frames() compares this with the sample's record size, which is what makes the
  // fixed-size copy in encode_sample() stay within the record.
  MappingOf() { record_size_ = sizeof(R); }

 private:
  bool encode_sample(const Sample& sample, std::vector<uint8_t>& frames, std::string& error) override {
    R record;
    // Copied because the sample's bytes need not be aligned for R. Pointers inside the record
    // serve the encoders only as a sign that there is data; they are never followed, and the bytes
    // themselves come from the pieces.
    std::memcpy(static_cast<void*>(&record), sample.record, sizeof record);
    Cursor payload(sample.pieces, sample.piece_count);
    const std::size_t before = frames.size();
    Writer w(sample, outputs_, compressed_, context_, buffers_, frames, stem_, error);
    if (F(w, record, payload)) return true;
    // Cuts back to the length on entry and not to zero, since the caller's buffer may already hold
    // messages of earlier samples.
    frames.resize(before);  // a damaged sample gives nothing
    return false;
  }
  // Reused by each call, so one mapping must not encode on two threads at the same time.
  Buffers buffers_;
};

// The encoder is a template argument, so each record and encoder pair becomes a class of its own
// with a plain function to create it.
template <typename R, Encode<R> F>
std::unique_ptr<StreamMapping> make_of() {
  return std::make_unique<MappingOf<R, F>>();
}

const char* const kImage = "sensor_msgs/msg/Image";
const char* const kPose = "geometry_msgs/msg/PoseStamped";

// The record name as the recording's stream table spells it (SgbmImageDataRef
// is ColorImageDataRef under its own name), the type, and the encoder.
#define QZROS_MAKE(Record, Type, fn) #Record, &make_of<Type, &fn>

// clang-format off
// {stem, topic under the namespace, QZROS_MAKE(record, type, encoder),
//  outputs: {topic under the stream's ("" itself, "/..." absolute), type, frame, image}}
const std::vector<Row>& rows() {
  // Built once, at the first call, and constant from then on.
  static const std::vector<Row> table = {
    {"slam", "slam", QZROS_MAKE(PoseData, PoseData, slam),
     {{"", kPose, "map", false}, {"/tf", "tf2_msgs/msg/TFMessage", "map", false}}},
    {"imu_sensor", "imu", QZROS_MAKE(ImuData, ImuData, imu),
     {{"", "sensor_msgs/msg/Imu", "imu", false}}},
    {"event_stream", "events", QZROS_MAKE(EventData, EventData, event),
     {{"", "qz_msgs/msg/Event", "base_link", false}}},
    {"orientation_stream", "orientation", QZROS_MAKE(OrientationData, OrientationData, orientation),
     {{"", "geometry_msgs/msg/QuaternionStamped", "map", false}}},
    {"fisheye_cameras", "fisheye", QZROS_MAKE(FisheyeImagesDataRef, FisheyeImagesDataRef, fisheye),
     {{"0/image_raw", kImage, "fisheye_0", true}, {"1/image_raw", kImage, "fisheye_1", true},
      {"2/image_raw", kImage, "fisheye_2", true}, {"3/image_raw", kImage, "fisheye_3", true}}},
    {"color_camera", "color", QZROS_MAKE(ColorImageDataRef, ColorImageDataRef, colour),
     {{"image_raw", kImage, "color", true}}},
    {"tof_camera", "tof", QZROS_MAKE(DepthImageDataRef, DepthImageDataRef, depth),
     {{"depth", kImage, "tof", false}}},
    {"sgbm_camera", "sgbm", QZROS_MAKE(SgbmImageDataRef, ColorImageDataRef, sgbm),
     {{"depth", kImage, "sgbm", false}}},
    {"eyetracking_camera", "eyetracking", QZROS_MAKE(EyetrackingImageDataRef, EyetrackingImageDataRef, eyetracking),
     {{"0/image_raw", kImage, "eyetracking_0", true}, {"1/image_raw", kImage, "eyetracking_1", true},
      {"2/image_raw", kImage, "eyetracking_2", true}, {"3/image_raw", kImage, "eyetracking_3", true}}},
    {"gaze_stream", "gaze", QZROS_MAKE(GazeData, GazeData, gaze),
     {{"", "qz_msgs/msg/Gaze", "eyetracking", false}}},
    {"iris_stream", "iris", QZROS_MAKE(IrisData, IrisData, iris),
     {{"", "qz_msgs/msg/Iris", "eyetracking", false}}},
    {"gesture_stream", "gesture", QZROS_MAKE(GestureData, GestureData, gesture),
     {{"", "qz_msgs/msg/Gesture", "base_link", false}}},
    {"gps_stream", "gps", QZROS_MAKE(ByteListData, ByteListData, gps_sentence),
     {{"fix", "sensor_msgs/msg/NavSatFix", "gps", false}, {"nmea", "qz_msgs/msg/ByteList", "gps", false}}},
    {"gps_distance_stream", "gps/distance", QZROS_MAKE(GPSDistanceData, GPSDistanceData, gps_distance),
     {{"", "qz_msgs/msg/Distance", "gps", false}}},
    {"terrestrial_magnetism_stream", "magnetic_field",
     QZROS_MAKE(TerrestrialMagnetismData, TerrestrialMagnetismData, magnetism),
     {{"", "sensor_msgs/msg/MagneticField", "mag", false}}},
    {"external_stream", "external", QZROS_MAKE(PoseData, PoseData, pose),
     {{"pose", kPose, "external", false}}},
    {"mic_stream", "audio", QZROS_MAKE(MicDataRef, MicDataRef, mic),
     {{"", "qz_msgs/msg/Audio", "mic", false}}},
    {"object_detector", "objects", QZROS_MAKE(ObjectListData, ObjectListData, (objects<ObjectListData, ObjectData>)),
     {{"", "qz_msgs/msg/ObjectList", "base_link", false}}},
    {"object_detector_RKNN3588", "objects_rknn3588",
     QZROS_MAKE(Det2dObjectListData, Det2dObjectListData, (objects<Det2dObjectListData, Det2dObjectData>)),
     {{"", "qz_msgs/msg/ObjectList", "base_link", false}}},
    {"device_status_stream", "status", QZROS_MAKE(ByteListData, ByteListData, status),
     {{"", "qz_msgs/msg/ByteList", "base_link", false}}},
    {"clamp_stream", "clamp", QZROS_MAKE(ClampData, ClampData, clamp),
     {{"", "qz_msgs/msg/Clamp", "base_link", false}}},
    {"spheretrack_stream", "spheretrack", QZROS_MAKE(PoseData, PoseData, pose),
     {{"pose", kPose, "spheretrack", false}}},
  };
  return table;
}
// clang-format on

std::string clean(const std::string& serial) {
  std::string out;
  for (char ch : serial) {
    // Spelled out as ASCII ranges so that the locale has no say in which letters pass.
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    out += ok ? ch : '_';
  }
  // A ROS name part may not begin with a digit: "12-AB" becomes "_12_AB". An empty serial becomes
  // "_", so the topic never has an empty part.
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out = "_" + out;
  return out;
}

}  // namespace

std::string topic_namespace(const std::string& serial) { return "/qz/" + clean(serial); }
std::string frame_prefix(const std::string& serial) { return clean(serial) + "/"; }

// The empty string stands for a format without a ROS name; colour() then sends the bytes as 8UC1.
const char* colour_encoding(int32_t format) {
  switch (format) {
    case QZ_COLOR_FORMAT_RGB:
      return "rgb8";
    case QZ_COLOR_FORMAT_BGR:
      return "bgr8";
    case QZ_COLOR_FORMAT_YUYV:
      return "yuv422_yuy2";
    case QZ_COLOR_FORMAT_DEPTH16:
      return "16UC1";
    default:
      return "";
  }
}

std::vector<std::string> mapped_stems() {
  std::vector<std::string> out;
  for (const Row& row : rows()) out.push_back(row.stem);
  return out;
}

// Returns nullptr for a stem the table does not have, so callers must test the result. The output
// order fixed here is the numbering used by the encoders, the frame heads and emit.
std::unique_ptr<StreamMapping> StreamMapping::make(const std::string& stem, const Context& context) {
  for (const Row& row : rows()) {
    if (stem != row.stem) continue;
    // Checked for every stream, even one without image outputs, so a wrong context shows up here
    // and not at the first image.
    if (context.images != Images::kRaw && !context.compressor)
      throw std::invalid_argument("qzros: compressed images need a compressor");
    std::unique_ptr<StreamMapping> m = row.make();
    m->stem_ = stem;
    m->record_name_ = row.record;
    m->context_ = context;
    const std::string ns = topic_namespace(context.serial), prefix = frame_prefix(context.serial);
    const std::string base = ns + "/" + row.topic;
    std::vector<bool> compressed;
    for (const Out& o : row.outs) {
      Output out;
      // Only outputs marked as images are packed. The depth outputs are not marked, so they stay
      // raw and keep their exact values.
      const bool pack = o.image && context.images != Images::kRaw;
      // For serial SN1, "image_raw" of color becomes /qz/SN1/color/image_raw, an empty topic is
      // /qz/SN1/slam itself, and "/tf" stays as it is. All devices thus share /tf, where the frame
      // prefix tells them apart.
      out.topic = o.topic[0] == '/' ? std::string(o.topic) : o.topic[0] ? base + "/" + o.topic : base;
      if (pack) out.topic += "/compressed";
      out.schema = schema(pack ? "sensor_msgs/msg/CompressedImage" : o.type);
      out.frame_id = prefix + o.frame;
      m->outputs_.push_back(out);
      compressed.push_back(pack);
    }
    Output info;
    info.topic = base + "/info";
    info.schema = schema("qz_msgs/msg/SampleInfo");
    info.frame_id = m->outputs_.front().frame_id;
    // Has to be the last output, because Writer::info() finds it by that position. The flag pushed
    // next keeps the compressed list the same length as the outputs.
    m->outputs_.push_back(info);
    compressed.push_back(false);
    m->compressed_ = std::move(compressed);
    return m;
  }
  return nullptr;
}

bool StreamMapping::encode_frames(const Sample& sample, std::vector<uint8_t>& frames, std::string& error) {
  // Must come before encode_sample(), which copies a full record without looking at the size
  // again.
  if (!sample.record || sample.record_size != record_size_) {
    error = stem_ + ": a record of " + std::to_string(sample.record_size) + " bytes where " + record_name_ +
            " has " + std::to_string(record_size_);
    return false;
  }
  if (!encode_sample(sample, frames, error)) {
    // The encoder's own text is kept at the end, behind the stream and the sequence number that
    // locate the sample.
    error = stem_ + " sample " + std::to_string(sample.sequence) + ": " + error;
    return false;
  }
  return true;
}

// Nothing is emitted until the whole sample is encoded, so a damaged one never gives part of its
// messages. The bytes passed to emit lie in frames_, which the next call overwrites; emit has to
// copy what it wants to keep.
bool StreamMapping::encode(const Sample& sample, const Emit& emit, std::string& error) {
  frames_.clear();
  if (!encode_frames(sample, frames_, error)) return false;
  for_each_frame(frames_.data(), frames_.size(), emit);
  return true;
}

void for_each_frame(const uint8_t* frames, std::size_t size, const Emit& emit) {
  std::size_t at = 0;
  while (at + 8 <= size) {
    uint32_t head[2];
    std::memcpy(head, frames + at, sizeof head);
    // A frame that claims more bytes than are left ends the walk. The loop condition guarantees at
    // + 8 <= size, so the subtraction cannot wrap.
    if (head[1] > size - at - 8) return;
    emit(head[0], frames + at + 8, head[1]);
    at += 8 + std::size_t{head[1]};
  }
}

}  // namespace qzros
