// qzmcap::RosSink: a device's samples as an MCAP file of ROS 2 messages
// (profile ros2, message encoding cdr, schemas ros2msg), through the stream
// table of qzros. The recorder's second sink (`qzmon record --format mcap`)
// and what `qzmon export` feeds from a recording: both make the same file.
//
// Each stream's outputs become channels when their first message comes (a
// schema once per type). Metadata records: "qzlib" (library version, writer,
// serial, recording start, how stamps were made) and "device" (the device's
// information) at the first commit; "camera_setting" for each setting the
// recorder applied; "recording_end" (end time, samples, drops per stream) at
// close. Payloads arrive raw; compression happens in the MCAP writer, on the
// calling (writer) thread.
#ifndef QZMCAP_ROS_SINK_H
#define QZMCAP_ROS_SINK_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "mcap.h"
#include "qzrec.h"
#include "qzros.h"
#include "sink.h"

namespace qzmcap {

class RosSink final : public qzrec::Sink {
 public:
  // Throws Error (file) or qzrec::Error. `background`: chunks compressed on
  // the file's own thread (an exporter); a recorder compresses on its
  // writer thread, the caller's.
  RosSink(const std::string& path, const qzros::Context& context, const qzros::Stamps& stamps,
          const std::string& writer_name, bool background = false);
  ~RosSink() override;  // closes; never throws

  const std::string& path() const override { return file_.path(); }
  void set_meta(const std::string& key, const std::string& value) override;
  void set_meta(const std::string& key, int64_t value) override;
  void set_device_info(const std::map<std::string, std::string>& info) override;
  // Throws qzrec::Error for a stream without a mapping or a record of another size.
  int add_stream(const qzrec::StreamDesc& desc) override;
  bool takes_encoded_payloads() const override { return false; }
  // The recorder's pumps encode the messages (in parallel, one per stream);
  // the writer thread only puts them into chunks and compresses those.
  std::unique_ptr<qzrec::PumpStage> pump_stage(int stream) override;
  // A sample whose record or payload does not hold what it says is left
  // out and counted (refused(), the first reason in first_refusal()).
  void add_encoded(int stream, const qzrec::SampleIn& sample, const void* payload, std::size_t size) override;
  void add_setting(int64_t stored_ns, const std::string& stream, const std::string& name,
                   const std::string& value) override;
  void set_dropped(int stream, uint64_t dropped) override;
  void commit() override;  // ends the open chunk
  void close() override;

  uint64_t samples() const { return samples_; }
  uint64_t refused() const { return refused_; }
  const std::string& first_refusal() const { return first_refusal_; }
  const Writer& file() const { return file_; }

 private:
  struct Stream {
    std::string stem;
    std::unique_ptr<qzros::StreamMapping> mapping;
    std::vector<uint16_t> channels;  // per output; 0 until its first message
    uint64_t dropped = 0;
    uint64_t samples = 0;
    bool staged = false;  // its pump encodes: add_encoded gets what it prepared
    int number = -1;      // QZ_STREAM_*
  };
  class Stage;
  void add_frames(Stream& s, const qzrec::SampleIn& in, uint64_t log_time, uint64_t publish_time, const uint8_t* frames,
                  std::size_t size);
  void refuse(const std::string& error);
  uint16_t channel(Stream& s, std::size_t output);
  void write_start();

  Writer file_;
  qzros::Context context_;
  qzros::Stamps stamps_;
  std::string writer_name_;
  std::map<std::string, std::string> meta_, device_info_;
  std::map<std::string, uint16_t> schema_ids_;
  std::vector<Stream> streams_;
  bool started_ = false;
  bool closed_ = false;
  uint64_t samples_ = 0, refused_ = 0;
  std::string first_refusal_;
  std::vector<uint8_t> frames_;
};

// The channel metadata of the ros2 profile: the QoS a ROS 2 player offers
// the topic with (reliable, volatile, keep last 10), as rosbag2 writes it.
const std::string& offered_qos();

}  // namespace qzmcap

#endif  // QZMCAP_ROS_SINK_H
