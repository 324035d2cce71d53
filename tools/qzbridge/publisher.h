// The bridge's publisher: every sample of the chosen streams of an open
// device, popped from the library's sample queues, encoded by the ROS 2
// message layer (qzros, the same encoders the MCAP writer uses) and written
// as CDR bytes to DDS topics named as ROS 2 names them.
//
// Threads: one pump per stream pops its queue, encodes and writes; nothing
// runs on the library's callback threads. A pump that falls behind leaves
// the samples in the library's queue; a full queue drops its oldest sample
// and counts it (reported by totals()).
#ifndef QZBRIDGE_PUBLISHER_H
#define QZBRIDGE_PUBLISHER_H

#include <dds/dds.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain.h"
#include "clock.h"
#include "qzros.h"
#include "raw_topic.h"

namespace qzbridge {

enum class QosChoice { kDefault, kReliable, kBestEffort };

struct PublishOptions {
  int domain = 0;
  NetworkOptions network;
  std::string ns;  // ROS namespace of the topics; empty: /qz/<serial>
  QosChoice qos = QosChoice::kDefault;
  qzros::Images images = qzros::Images::kRaw;
  // For jpeg/png images: makes each pump its own compressor (one per thread).
  std::function<std::unique_ptr<qzros::ImageCompressor>()> make_compressor;
  bool info = true;      // also each stream's <topic>/info (qz_msgs/msg/SampleInfo)
  std::string log_path;  // one line per message written, when set
};

// Depths: best effort keeps what ROS 2's sensor-data profile keeps; reliable
// keeps a second of a 1 kHz stream, so that a subscriber's acknowledgements
// may lag that long before a sample is given up.
constexpr int kBestEffortDepth = 5;
constexpr int kReliableDepth = 1000;

// One topic as the start lines and the logs name it.
struct TopicInfo {
  std::string stem;
  std::string topic;  // ROS 2 name
  std::string type;   // ROS 2 type
  bool reliable = false;
  int depth = 0;
  uint64_t written = 0;
  uint64_t failed = 0;  // writes DDS refused
};

class Publisher {
 public:
  Publisher(int instance_id, const std::string& serial, const std::vector<std::string>& stems,
            const PublishOptions& options);
  ~Publisher();  // finish(), never throws
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // The participant, every topic and writer, and a queue on each stream; call
  // before the streams start, so that no sample is missed. False with
  // `error` set.
  bool open(std::string& error);
  // The pumps; once, after open().
  void start();
  // After the caller stopped the streams: the pumps write what their queues
  // still hold and end; then the participant is deleted (remote readers see
  // the writers go). Idempotent.
  void finish();

  std::vector<TopicInfo> topics() const;
  // How many of the writers have no reader matched yet.
  int unmatched() const;
  // Samples the library's queues dropped, per stem, since open().
  std::vector<std::pair<std::string, uint64_t>> dropped() const;
  // The first error a pump met (an encoding that failed), or "".
  std::string failure() const;

  class Pump;
  struct Writer {
    RawTopic topic;
    dds_entity_t writer = 0;
    std::size_t info = 0;  // index in topics_
  };

 private:
  friend class Pump;
  void log_line(const std::string& line);
  void fail(const std::string& error);

  const int id_;
  const std::string serial_;
  const std::vector<std::string> stems_;
  PublishOptions options_;
  // Header stamps, as the MCAP writer makes them (qzros::Stamps: the one
  // place that maps a sample's times onto the host's wall clock).
  qzros::Stamps stamps_;
  Participant participant_;
  std::vector<std::unique_ptr<Pump>> pumps_;
  std::vector<std::thread> threads_;
  std::vector<TopicInfo> topics_;
  mutable std::mutex mu_;  // topics_' counts, failure_, the log
  std::string failure_;
  FILE* log_ = nullptr;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace qzbridge

#endif  // QZBRIDGE_PUBLISHER_H
