// A DDS domain and participant of the bridge, with the Cyclone DDS settings
// that carry large images whole, and the QoS profiles of ROS 2.
#ifndef QZBRIDGE_DOMAIN_H
#define QZBRIDGE_DOMAIN_H

#include <dds/dds.h>

#include <string>
#include <vector>

namespace qzbridge {

// Where DDS traffic goes.
struct NetworkOptions {
  // The one network interface to use (by name, "lo", or address); empty:
  // Cyclone's own choice, or what CYCLONEDDS_URI says.
  std::string interface;
  // Unicast discovery peers (addresses or host names). When given,
  // multicast is off and discovery goes to these only.
  std::vector<std::string> peers;
};

// Socket buffers: a 1280 x 720 RGB frame is 2.7 MB, sent as one burst of
// datagrams; the kernel clamps the request to net.core.rmem_max / wmem_max.
constexpr const char* kSocketBufferSize = "16MiB";
// Datagrams on the loopback interface: its MTU (64 KiB) holds these whole,
// so an image is 45 datagrams instead of 190.
constexpr const char* kLoopbackMessageSize = "65000B";
constexpr const char* kLoopbackFragmentSize = "63000B";
// Unacknowledged bytes a reliable writer may hold before it waits for
// acknowledgements: several large frames.
constexpr const char* kWriterHighWatermark = "32MiB";

// The configuration text the bridge gives Cyclone DDS for `options`: the
// user's CYCLONEDDS_URI (if set) first, then the bridge's own settings,
// which take precedence over it.
std::string domain_config(const NetworkOptions& options, const char* user_uri);

// Whether `name` is the loopback interface or a loopback address.
bool is_loopback(const std::string& name);

// The domain and its one participant; deleting it deletes every reader,
// writer and topic made on it, so that remote readers see the writers go.
class Participant {
 public:
  Participant() = default;
  ~Participant();
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;

  // False with `error` set when Cyclone refuses the configuration or the
  // domain id.
  bool create(int domain, const NetworkOptions& options, std::string& error);
  void close();
  dds_entity_t handle() const { return participant_; }

 private:
  dds_entity_t domain_ = 0;
  dds_entity_t participant_ = 0;
};

// QoS: reliable (ROS 2's default profile, but keeping `depth` samples) or
// best effort (ROS 2's sensor-data profile); keep last `depth`, volatile.
// The caller deletes it (dds_delete_qos).
dds_qos_t* make_qos(bool reliable, int depth);

// "reliable, keep last 5" / "best effort, keep last 5".
std::string describe_qos(bool reliable, int depth);

// The text of a DDS return code.
std::string dds_error(dds_return_t code);

}  // namespace qzbridge

#endif  // QZBRIDGE_DOMAIN_H
