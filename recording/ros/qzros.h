// qzros: the device's streams as ROS 2 messages, serialized as CDR.
//
// One table maps each stream (by its stem in qz_streams.h) to its outputs:
// a topic, a message type and a frame_id each. A StreamMapping encodes one
// sample of its stream (the record the recording keeps for it, plus the
// payload bytes) into the CDR bytes of every message it gives. Writers of
// any transport use the same bytes: the MCAP writer stores them, a DDS
// publisher can hand them to dds_writecdr unchanged.
//
// No transport, no clock and no I/O here: the caller decides the header
// stamp (host wall-clock time, see stamp_ns) and what to do with each
// message. Not thread-safe per StreamMapping (it reuses its buffer); use one
// per thread, or one per stream on the thread that pops it.
//
// Topics live under the device's namespace, /qz/<serial>/<stream topic>
// (serial reduced to [A-Za-z0-9_]); frame_ids are "<serial>/<frame>". The
// table with every topic, type and frame is in docs/recording.md. Every
// stream also gives `<stream topic>/info` (qz_msgs/msg/SampleInfo): the
// sample's number, store time, device time stamp and the record's values
// that its standard message has no field for, so nothing recorded is lost.
#ifndef QZROS_H
#define QZROS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qzros {

// A message type: its ROS 2 name ("sensor_msgs/msg/Imu") and its schema as
// rosbag2 stores it (ros2msg: the type's own .msg text, then each type it
// depends on after a line of 80 '=' and "MSG: <package>/<Name>").
struct Schema {
  std::string name;
  std::string text;
};
// nullptr for a type this layer does not write.
const Schema* schema(const std::string& name);
// Every type this layer writes, in a fixed order.
const std::vector<Schema>& schemas();

// How images are written: raw sensor_msgs/msg/Image, or
// sensor_msgs/msg/CompressedImage through the caller's compressor. Depth
// images are always raw (their bytes are the measurement).
enum class Images { kRaw, kJpeg, kPng };

// Compresses one image of the given ROS encoding ("rgb8", "bgr8", "mono8",
// "yuv422_yuy2") into `out`; false with `error` when it cannot.
class ImageCompressor {
 public:
  virtual ~ImageCompressor() = default;
  virtual bool compress(Images kind, const uint8_t* pixels, std::size_t size, const std::string& encoding,
                        uint32_t width, uint32_t height, uint32_t step, std::vector<uint8_t>& out,
                        std::string& error) = 0;
};

struct Context {
  std::string serial;  // the device's serial number: names topics and frames
  Images images = Images::kRaw;
  ImageCompressor* compressor = nullptr;  // required unless images is kRaw
  // The microphone's format (the device does not report it; the simulator's).
  uint32_t mic_rate = 48000;
  uint8_t mic_channels = 2;
};

// "/qz/<serial>" and "<serial>/", the serial reduced to [A-Za-z0-9_] (a
// leading digit gets a '_' before it: ROS names may not begin with one).
std::string topic_namespace(const std::string& serial);
std::string frame_prefix(const std::string& serial);

// One message channel of a stream.
struct Output {
  std::string topic;  // absolute, e.g. "/qz/QZSIM0001/imu" ("/tf" for the SLAM transform)
  const Schema* schema = nullptr;
  std::string frame_id;
};

// A run of payload bytes in memory the caller owns.
struct Bytes {
  const uint8_t* data = nullptr;
  std::size_t size = 0;
};

// One sample as a recording holds it. `record` is the stream's kept record
// (record_name()): the reference record where the stream has one
// (ColorImageDataRef, FisheyeImagesDataRef, MicDataRef, ...), else its copy
// record; its pointer fields are not read. The payload is the sample's bytes
// in the recording's order (one image; each image of a set that had bytes,
// in entry order; a list's buffers, see qzrec_records.h), in any number of
// pieces: a recording's one payload vector, or for a live record the pieces
// qzrec::flatten_all gives.
struct Sample {
  const void* record = nullptr;
  std::size_t record_size = 0;
  const Bytes* pieces = nullptr;
  std::size_t piece_count = 0;
  uint64_t sequence = 0;         // the library's sample number
  int64_t stored_ns = 0;         // host steady clock when the library stored it
  bool has_device_time = false;  // false for records without time stamps
  double device_time = 0;        // seconds, device clock
  int64_t device_ns = 0;         // nanoseconds, device clock
  int64_t stamp_ns = 0;          // header stamp: host wall clock, ns since the Unix epoch
};

// Called once per message a sample gives: the output's index in outputs()
// and the CDR bytes (valid during the call).
using Emit = std::function<void(std::size_t output, const uint8_t* cdr, std::size_t size)>;

class StreamMapping {
 public:
  // The mapping of a stream by stem; nullptr for a stem that is no stream.
  // Throws std::invalid_argument when images are compressed without a compressor.
  static std::unique_ptr<StreamMapping> make(const std::string& stem, const Context& context);
  virtual ~StreamMapping() = default;

  const std::string& stem() const { return stem_; }
  // The record of qzlib.h a Sample must hold, e.g. "ColorImageDataRef", and its size.
  const char* record_name() const { return record_name_; }
  std::size_t record_size() const { return record_size_; }
  // Every output the stream can give, in a fixed order (the last is the
  // stream's SampleInfo). A sample gives a message on some or all of them
  // (an image set: one per image it holds; GPS: a fix only for a sentence
  // that holds one).
  const std::vector<Output>& outputs() const { return outputs_; }

  // Encodes one sample. False, with `error` saying why and nothing emitted,
  // when the record or payload does not hold what the record says.
  bool encode(const Sample& sample, const Emit& emit, std::string& error);
  // The same appended to `frames` (left as it was when false): each message
  // as a frame, uint32 output index, uint32 size, the CDR bytes;
  // for_each_frame() walks them. For a writer that hands the encoded sample
  // to another thread whole.
  bool encode_frames(const Sample& sample, std::vector<uint8_t>& frames, std::string& error);

 protected:
  StreamMapping() = default;
  virtual bool encode_sample(const Sample& sample, std::vector<uint8_t>& frames, std::string& error) = 0;

  std::string stem_;
  const char* record_name_ = "";
  std::size_t record_size_ = 0;
  std::vector<Output> outputs_;
  std::vector<bool> compressed_;  // per output: CompressedImage instead of Image
  Context context_;
  std::vector<uint8_t> frames_;  // encode()'s
};

// Calls `emit` for each frame of encode_frames' output, in order.
void for_each_frame(const uint8_t* frames, std::size_t size, const Emit& emit);

// The stems that have a mapping, in stream-table order (every stream).
std::vector<std::string> mapped_stems();

// The ROS image encoding of a colour/SGBM format code (QZ_COLOR_FORMAT_*):
// "rgb8", "bgr8", "yuv422_yuy2", "16UC1"; "" for an unknown code.
const char* colour_encoding(int32_t format);

}  // namespace qzros

#endif  // QZROS_H
