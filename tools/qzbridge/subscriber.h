// The bridge's subscriber: finds the topics of a namespace as their writers
// appear (DDS discovery), reads each with the IDL-generated type of its
// message (so Cyclone DDS itself checks that every sample is a well-formed
// message of that type), and measures per topic the samples, their rate,
// their latency (host wall clock at receipt minus the header stamp) and the
// samples DDS reports lost.
#ifndef QZBRIDGE_SUBSCRIBER_H
#define QZBRIDGE_SUBSCRIBER_H

#include <dds/dds.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "domain.h"

namespace qzbridge {

struct SubscribeOptions {
  int domain = 0;
  NetworkOptions network;
  std::string ns = "/";      // topics under this ROS namespace ("/": every topic)
  bool best_effort = false;  // read every topic best effort; otherwise as its writer writes
  std::string log_path;      // one line per sample received, when set
};

// One topic's figures; `window_*` over the time since the last figures()
// call, the rest since the start.
struct TopicFigures {
  std::string topic;  // the ROS 2 topic, "/qz/QZSIM0001/imu"
  std::string type;   // "sensor_msgs/msg/Imu"
  std::string qos;    // how this subscriber reads it
  uint64_t received = 0;
  // Samples lost: DDS's sample-lost count, or on an info topic the gaps in
  // the library's sample numbers, whichever is larger.
  uint64_t lost = 0;
  uint64_t rejected = 0;  // samples DDS could not keep (a malformed sample counts here)
  int writers = 0;        // alive writers
  double window_rate = 0;
  double window_p50_ms = 0, window_p99_ms = 0;  // NAN without samples
  double p50_ms = 0, p99_ms = 0;
  uint64_t window_received = 0;
};

class Subscriber {
 public:
  Subscriber();
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Progress lines (a topic found, a writer gone) go to `on_line`.
  bool open(const SubscribeOptions& options, std::function<void(const std::string&)> on_line, std::string& error);
  // Waits up to `timeout` for samples or discovery and handles what came.
  void step(dds_duration_t timeout);
  std::vector<TopicFigures> figures();
  // Whether writers were seen and every one of them has gone.
  bool all_writers_gone() const;
  void close();

  struct Topic;

 private:
  void discover();
  void take(Topic& topic);
  void add_topic(const std::string& dds_topic, const std::string& dds_type, bool reliable);

  SubscribeOptions options_;
  std::function<void(const std::string&)> on_line_;
  Participant participant_;
  dds_entity_t publications_ = 0;  // the built-in topic of writers
  dds_entity_t waitset_ = 0;
  std::map<std::string, std::unique_ptr<Topic>> topics_;  // by DDS topic name
  std::map<std::string, std::string> writers_;            // writer GUID -> DDS topic name
  int64_t window_start_ns_ = 0;
  bool seen_writer_ = false;
  FILE* log_ = nullptr;
};

// Host clocks in nanoseconds.
int64_t wall_ns();
int64_t steady_ns();

// The digest the logs of publisher and subscriber give of a message's bytes
// and of an image's pixels: 64 bits, eight bytes a step (the logs digest
// every camera frame, on the receiving thread).
uint64_t digest(const void* data, size_t size);

}  // namespace qzbridge

#endif  // QZBRIDGE_SUBSCRIBER_H
