/*
 * Turns device samples into ROS 2 messages and writes them to one MCAP file, opening a channel
 * when a topic gets its first message. A sample reaches add_frames by one of two paths: a stream
 * with a pump stage arrives already encoded behind a small head of flag and times, other streams
 * are encoded inside add_encoded. Metadata from the setters stays in memory until the first
 * sample, setting, commit or close writes it, so all but the "ended" keys must be set before then.
 * Samples the mapping refuses are counted rather than thrown, and closing writes the totals.
 */
#include "ros_sink.h"

#include <chrono>
#include <cstring>

#include "qzlib.h"
#include "qzrec_records.h"

namespace qzmcap {
namespace {

Options options_for(const std::string& writer_name, bool background) {
  Options o;
  o.profile = "ros2";
  o.library = writer_name;
  o.background = background;
  return o;
}

std::string wall_text(int64_t ns) { return std::to_string(ns); }

}  // namespace

const std::string& offered_qos() {
  static const std::string qos =
      "- history: 1\n"
      "  depth: 10\n"
      "  reliability: 1\n"
      "  durability: 2\n"
      "  deadline:\n    sec: 2147483647\n    nsec: 4294967295\n"
      "  lifespan:\n    sec: 2147483647\n    nsec: 4294967295\n"
      "  liveliness: 1\n"
      "  liveliness_lease_duration:\n    sec: 2147483647\n    nsec: 4294967295\n"
      "  avoid_ros_namespace_conventions: false\n";
  return qos;
}

// The file is created here, so an existing path throws before anything else is set up. The sink
// keeps its own copy of the stamps, which add_encoded goes on feeding.
RosSink::RosSink(const std::string& path, const qzros::Context& context, const qzros::Stamps& stamps,
                 const std::string& writer_name, bool background)
    : file_(path, options_for(writer_name, background)),
      context_(context),
      stamps_(stamps),
      writer_name_(writer_name) {}

RosSink::~RosSink() {
  try {
    close();
  } catch (...) {
  }
}

// A key set again replaces its earlier value. After write_start has run, a new value reaches the
// file only if its key begins with "ended", which close() picks up.
void RosSink::set_meta(const std::string& key, const std::string& value) { meta_[key] = value; }
void RosSink::set_meta(const std::string& key, int64_t value) { meta_[key] = std::to_string(value); }
void RosSink::set_device_info(const std::map<std::string, std::string>& info) { device_info_ = info; }

// Both checks throw before the stream is stored, so a rejected stream takes no index. The returned
// index is the position in streams_, which the other calls look up with a bounds check.
int RosSink::add_stream(const qzrec::StreamDesc& desc) {
  Stream s;
  s.stem = desc.stem;
  s.mapping = qzros::StreamMapping::make(desc.stem, context_);
  if (!s.mapping) throw qzrec::Error(path() + ": stream " + desc.stem + " has no ROS 2 message");
  if (desc.record_size != s.mapping->record_size())
    throw qzrec::Error(path() + ": stream " + desc.stem + " holds " + desc.record + " of " +
                       std::to_string(desc.record_size) + " bytes, its messages are made from " +
                       s.mapping->record_name());
  s.channels.assign(s.mapping->outputs().size(), 0);
// Expands to one comparison per row of the stream table. A stem that matches no row leaves the
// number at -1.
#define QZMCAP_NUMBER(stem_, ENUM, name, start) \
  if (desc.stem == #stem_) s.number = jb_qz::QZ_STREAM_##ENUM;
  QZ_STREAM_TABLE(QZMCAP_NUMBER)
#undef QZMCAP_NUMBER
  streams_.push_back(std::move(s));
  return static_cast<int>(streams_.size() - 1);
}

// Channel ids start at 1, so 0 can mean "not opened yet". The reference lets both exits below
// store the id, and later messages of this output then return at once.
uint16_t RosSink::channel(Stream& s, std::size_t output) {
  uint16_t& id = s.channels[output];
  if (id) return id;
  const qzros::Output& out = s.mapping->outputs()[output];
  // Several streams may share a topic (/tf); one channel serves them all.
  for (Stream& other : streams_)
    for (std::size_t k = 0; k < other.channels.size(); ++k)
      if (other.channels[k] && other.mapping->outputs()[k].topic == out.topic) return id = other.channels[k];
  auto schema = schema_ids_.find(out.schema->name);
  if (schema == schema_ids_.end())
    schema =
        schema_ids_.emplace(out.schema->name, file_.add_schema(out.schema->name, "ros2msg", out.schema->text)).first;
  id = file_.add_channel(schema->second, out.topic, "cdr", {{"offered_qos_profiles", offered_qos()}});
  return id;
}

namespace {

// The sample as qzros takes it, stamped.
qzros::Sample sample_of(const qzrec::SampleIn& in, const qzros::Bytes* pieces, std::size_t count,
                        const qzros::Stamps& stamps) {
  // The record and the pieces are borrowed, so they must stay alive until the sample has been
  // encoded.
  qzros::Sample sample;
  sample.record = in.record;
  sample.record_size = in.record_size;
  sample.pieces = pieces;
  sample.piece_count = count;
  sample.sequence = in.sequence;
  sample.stored_ns = in.stored_ns;
  sample.has_device_time = in.has_device_time;
  sample.device_time = in.device_time;
  sample.device_ns = in.device_ns;
  sample.stamp_ns = stamps.stamp_ns(in.has_device_time, in.device_ns, in.stored_ns);
  return sample;
}

// Times before zero become 0: a plain cast would turn -1 into 18446744073709551615 and put the
// message at the far end of the file.
uint64_t time_of(int64_t ns) { return static_cast<uint64_t>(ns < 0 ? 0 : ns); }

// What a pump prepares: 1 (encoded) or 0 (refused), log time, publish
// time, then the frames (or the refusal's text).
constexpr std::size_t kPreparedHead = 1 + 8 + 8;

}  // namespace

// Encodes one stream's samples ahead of add_encoded, which must parse the same layout: byte 0 the
// flag, bytes 1 to 8 the log time, 9 to 16 the publish time, frames or refusal text from byte 17.
class RosSink::Stage final : public qzrec::PumpStage {
 public:
  Stage(qzros::StreamMapping& mapping, const qzros::Stamps& stamps) : mapping_(mapping), stamps_(stamps) {}
  void prepare(const qzrec::SampleIn& in, const qzrec::Piece* pieces, std::size_t count,
               std::vector<uint8_t>& out) override {
    bytes_.resize(count);
    for (std::size_t i = 0; i < count; ++i) bytes_[i] = qzros::Bytes{pieces[i].bytes, pieces[i].size};
    const qzros::Sample sample = sample_of(in, bytes_.data(), count, stamps_);
    std::string error;
    const uint64_t times[2] = {time_of(sample.stamp_ns), time_of(stamps_.wall_of_stored(in.stored_ns))};
    out.resize(kPreparedHead);
    // The times start at an odd offset, hence memcpy on both sides instead of a uint64_t pointer.
    std::memcpy(out.data() + 1, times, sizeof times);
    const bool ok = mapping_.encode_frames(sample, out, error);  // straight after the head
    out[0] = ok ? 1 : 0;
    if (!ok) out.insert(out.end(), error.begin(), error.end());
  }

 private:
  // Refers to the mapping the sink's stream owns on the heap, so it survives growth of streams_
  // but not the sink itself.
  qzros::StreamMapping& mapping_;
  // A copy taken when the stage is made: what the sink's stamps learn later does not reach it.
  const qzros::Stamps stamps_;
  std::vector<qzros::Bytes> bytes_;
};

std::unique_ptr<qzrec::PumpStage> RosSink::pump_stage(int stream) {
  Stream& s = streams_.at(static_cast<std::size_t>(stream));
  // From here on add_encoded reads this stream's payloads as prepared bytes, so raw ones must no
  // longer be passed for it.
  s.staged = true;
  return std::make_unique<Stage>(*s.mapping, stamps_);
}

void RosSink::refuse(const std::string& error) {
  if (refused_++ == 0) first_refusal_ = error;
}

void RosSink::add_frames(Stream& s, const qzrec::SampleIn& in, uint64_t log_time, uint64_t publish_time,
                         const uint8_t* frames, std::size_t size) {
  qzros::for_each_frame(frames, size, [&](std::size_t output, const uint8_t* cdr, std::size_t n) {
    // One sample may give several messages, all with the same times and sequence. The sequence
    // keeps its low 32 bits, so 4294967296 is written as 0.
    file_.add_message(channel(s, output), static_cast<uint32_t>(in.sequence), log_time, publish_time, cdr, n);
  });
  ++s.samples;
  ++samples_;
}

void RosSink::add_encoded(int stream, const qzrec::SampleIn& in, const void* payload, std::size_t size) {
  if (!started_) write_start();
  Stream& s = streams_.at(static_cast<std::size_t>(stream));
  const auto* bytes = static_cast<const uint8_t*>(payload);
  if (s.staged) {
    uint64_t times[2] = {0, 0};
    // Checked before the times are copied, since a shorter payload would be read past its end.
    if (size < kPreparedHead) return refuse(s.stem + ": a sample its pump did not prepare");
    std::memcpy(times, bytes + 1, sizeof times);
    if (bytes[0] != 1)
      return refuse(std::string(reinterpret_cast<const char*>(bytes) + kPreparedHead, size - kPreparedHead));
    return add_frames(s, in, times[0], times[1], bytes + kPreparedHead, size - kPreparedHead);
  }
  // A recording's samples come in store order: they feed the clock
  // estimator as the library's stores fed it while recording.
  if (in.has_device_time) stamps_.note(s.number, in.device_ns, in.stored_ns);
  const qzros::Bytes piece{bytes, size};
  const qzros::Sample sample = sample_of(in, &piece, size ? 1 : 0, stamps_);
  std::string error;
  // Cleared but not freed, so the buffer's room serves the next sample.
  frames_.clear();
  if (!s.mapping->encode_frames(sample, frames_, error)) return refuse(error);
  add_frames(s, in, time_of(sample.stamp_ns), time_of(stamps_.wall_of_stored(in.stored_ns)), frames_.data(),
             frames_.size());
}

void RosSink::add_setting(int64_t stored_ns, const std::string& stream, const std::string& name,
                          const std::string& value) {
  if (!started_) write_start();
  file_.add_metadata("camera_setting", {{"stream", stream},
                                        {"name", name},
                                        {"value", value},
                                        {"stored_ns", std::to_string(stored_ns)},
                                        {"wall_ns", wall_text(stamps_.wall_of_stored(stored_ns))}});
}

void RosSink::set_dropped(int stream, uint64_t dropped) {
  streams_.at(static_cast<std::size_t>(stream)).dropped = dropped;
}

// Runs once, before the first message or setting, and takes a snapshot of meta_. A "writer" set by
// the caller wins over the name given to the constructor.
void RosSink::write_start() {
  started_ = true;
  Map qz = meta_;
  qz["writer"] = meta_.count("writer") ? meta_["writer"] : writer_name_;
  qz["stamps"] = stamps_.source();
  qz["wall_minus_steady_ns"] = std::to_string(stamps_.wall_minus_steady_ns());
  qz["topic_namespace"] = qzros::topic_namespace(context_.serial);
  file_.add_metadata("qzlib", qz);
  file_.add_metadata("device", device_info_);
}

void RosSink::commit() {
  // A commit with no samples yet still puts the opening metadata in the file.
  if (!started_) write_start();
  file_.flush();
}

void RosSink::close() {
  if (closed_) return;
  // Set before the work, so if a write below throws, the destructor's close() returns at once
  // instead of trying again.
  closed_ = true;
  if (!started_) write_start();
  Map end;
  // A prefix test: "ended_ns" is taken, "has_ended" is not.
  for (const auto& kv : meta_)
    if (kv.first.rfind("ended", 0) == 0) end[kv.first] = kv.second;
  const auto ended = meta_.find("ended_ns");
  if (ended != meta_.end())
    end["ended_wall_ns"] = wall_text(stamps_.wall_of_stored(std::strtoll(ended->second.c_str(), nullptr, 10)));
  end["samples"] = std::to_string(samples_);
  end["refused"] = std::to_string(refused_);
  // Streams without samples are listed too, with a count of 0.
  for (const Stream& s : streams_) {
    end["samples." + s.stem] = std::to_string(s.samples);
    end["dropped." + s.stem] = std::to_string(s.dropped);
  }
  file_.add_metadata("recording_end", end);
  // Must come last, as the file takes no records after it.
  file_.close();
}

}  // namespace qzmcap
