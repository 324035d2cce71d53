#include "ros_sink.h"

#include <chrono>

namespace qzmcap {
namespace {

Options options_for(const std::string& writer_name) {
  Options o;
  o.profile = "ros2";
  o.library = writer_name;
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

RosSink::RosSink(const std::string& path, const qzros::Context& context, const qzros::Stamps& stamps,
                 const std::string& writer_name)
    : file_(path, options_for(writer_name)), context_(context), stamps_(stamps), writer_name_(writer_name) {}

RosSink::~RosSink() {
  try {
    close();
  } catch (...) {
  }
}

void RosSink::set_meta(const std::string& key, const std::string& value) { meta_[key] = value; }
void RosSink::set_meta(const std::string& key, int64_t value) { meta_[key] = std::to_string(value); }
void RosSink::set_device_info(const std::map<std::string, std::string>& info) { device_info_ = info; }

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
  streams_.push_back(std::move(s));
  return static_cast<int>(streams_.size() - 1);
}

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

void RosSink::add_encoded(int stream, const qzrec::SampleIn& in, const void* payload, std::size_t size) {
  if (!started_) write_start();
  Stream& s = streams_.at(static_cast<std::size_t>(stream));
  const qzros::Bytes piece{static_cast<const uint8_t*>(payload), size};
  qzros::Sample sample;
  sample.record = in.record;
  sample.record_size = in.record_size;
  sample.pieces = &piece;
  sample.piece_count = size ? 1 : 0;
  sample.sequence = in.sequence;
  sample.stored_ns = in.stored_ns;
  sample.has_device_time = in.has_device_time;
  sample.device_time = in.device_time;
  sample.device_ns = in.device_ns;
  sample.stamp_ns = stamps_.stamp_ns(in.has_device_time, in.device_ns, in.stored_ns);
  const uint64_t log_time = static_cast<uint64_t>(sample.stamp_ns < 0 ? 0 : sample.stamp_ns);
  const int64_t published = stamps_.wall_of_stored(in.stored_ns);
  const uint64_t publish_time = static_cast<uint64_t>(published < 0 ? 0 : published);
  std::string error;
  const bool ok = s.mapping->encode(
      sample,
      [&](std::size_t output, const uint8_t* cdr, std::size_t n) {
        file_.add_message(channel(s, output), static_cast<uint32_t>(in.sequence), log_time, publish_time, cdr, n);
      },
      error);
  if (!ok) {
    if (refused_++ == 0) first_refusal_ = error;
    return;
  }
  ++s.samples;
  ++samples_;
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
  if (!started_) write_start();
  file_.flush();
}

void RosSink::close() {
  if (closed_) return;
  closed_ = true;
  if (!started_) write_start();
  Map end;
  for (const auto& kv : meta_)
    if (kv.first.rfind("ended", 0) == 0) end[kv.first] = kv.second;
  const auto ended = meta_.find("ended_ns");
  if (ended != meta_.end())
    end["ended_wall_ns"] = wall_text(stamps_.wall_of_stored(std::strtoll(ended->second.c_str(), nullptr, 10)));
  end["samples"] = std::to_string(samples_);
  end["refused"] = std::to_string(refused_);
  for (const Stream& s : streams_) {
    end["samples." + s.stem] = std::to_string(s.samples);
    end["dropped." + s.stem] = std::to_string(s.dropped);
  }
  file_.add_metadata("recording_end", end);
  file_.close();
}

}  // namespace qzmcap
