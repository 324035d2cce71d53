// qzrec::Sink: where a Recorder puts what it records. The recording file
// (qzrec::Writer) is one; the MCAP file (qzmcap::Sink) another. The writer
// thread of the Recorder is the only caller once recording runs.
#ifndef QZREC_SINK_H
#define QZREC_SINK_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qzrec {

struct StreamDesc;
struct SampleIn;
struct Piece;

// Work a sink has done per sample on the recorder's pump of the stream (one
// thread per stream, in parallel), instead of on its writer thread.
class PumpStage {
 public:
  virtual ~PumpStage() = default;
  // Replaces `out` with what add_encoded gets as the sample's payload;
  // `pieces` are the sample's bytes (valid during the call only).
  virtual void prepare(const SampleIn& sample, const Piece* pieces, std::size_t count, std::vector<uint8_t>& out) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual const std::string& path() const = 0;
  virtual void set_meta(const std::string& key, const std::string& value) = 0;
  virtual void set_meta(const std::string& key, int64_t value) = 0;
  virtual void set_device_info(const std::map<std::string, std::string>& info) = 0;
  virtual int add_stream(const StreamDesc& desc) = 0;  // the stream's id
  // True: add_encoded takes payloads as the stream stores them (zstd frames
  // for "zstd" streams, compressed by the recorder's pumps, in parallel);
  // false: always the raw bytes (the sink compresses on its own thread).
  virtual bool takes_encoded_payloads() const = 0;
  // `sample.payload_size` is the raw size whatever `encoded` holds.
  virtual void add_encoded(int stream, const SampleIn& sample, const void* encoded, std::size_t encoded_size) = 0;
  // The stage to run on the pump of `stream` (an id add_stream gave), or
  // nullptr. With a stage, add_encoded gets what it prepared.
  virtual std::unique_ptr<PumpStage> pump_stage(int stream) {
    (void)stream;
    return nullptr;
  }
  virtual void add_setting(int64_t stored_ns, const std::string& stream, const std::string& name,
                           const std::string& value) = 0;
  virtual void set_dropped(int stream, uint64_t dropped) = 0;
  // Makes everything added so far durable: a recorder killed after it leaves
  // a file holding all of it.
  virtual void commit() = 0;
  virtual void close() = 0;
};

}  // namespace qzrec

#endif  // QZREC_SINK_H
