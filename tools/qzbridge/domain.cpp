#include "domain.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qzbridge {

namespace {

std::string xml_escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Cyclone's own lines while a domain is made: kept, so that a failure is
// one line with Cyclone's reason in it.
void keep_line(void* user, const dds_log_data_t* data) {
  if (!(data->priority & (DDS_LC_FATAL | DDS_LC_ERROR | DDS_LC_WARNING))) return;
  std::string text(data->message, data->size);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return;
  std::string& kept = *static_cast<std::string*>(user);
  kept += (kept.empty() ? "" : "; ") + text;
}

}  // namespace

bool is_loopback(const std::string& name) {
  return name == "lo" || name.rfind("127.", 0) == 0 || name == "::1" || name == "localhost";
}

std::string domain_config(const NetworkOptions& options, const char* user_uri) {
  std::string xml = "<CycloneDDS><Domain id=\"any\"><General>";
  if (!options.interface.empty()) {
    const std::string attribute =
        options.interface.find_first_of(".:") != std::string::npos ? "address" : "name";
    xml += "<Interfaces><NetworkInterface " + attribute + "=\"" + xml_escaped(options.interface) +
           "\"/></Interfaces>";
  }
  if (!options.peers.empty()) xml += "<AllowMulticast>false</AllowMulticast>";
  if (is_loopback(options.interface)) {
    xml += std::string("<MaxMessageSize>") + kLoopbackMessageSize + "</MaxMessageSize>";
    xml += std::string("<FragmentSize>") + kLoopbackFragmentSize + "</FragmentSize>";
  }
  xml += "</General>";
  if (!options.peers.empty()) {
    // Unicast discovery reaches participants by their index: every process
    // on a host takes the next free one.
    xml += "<Discovery><ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>30</MaxAutoParticipantIndex><Peers>";
    for (const std::string& peer : options.peers) xml += "<Peer address=\"" + xml_escaped(peer) + "\"/>";
    xml += "</Peers></Discovery>";
  }
  xml += std::string("<Internal><SocketReceiveBufferSize min=\"default\" max=\"") + kSocketBufferSize +
         "\"/><SocketSendBufferSize min=\"default\" max=\"" + kSocketBufferSize + "\"/><Watermarks><WhcHigh>" +
         kWriterHighWatermark + "</WhcHigh></Watermarks></Internal>";
  xml += "</Domain></CycloneDDS>";
  if (user_uri && *user_uri) return std::string(user_uri) + "," + xml;
  return xml;
}

Participant::~Participant() { close(); }

bool Participant::create(int domain, const NetworkOptions& options, std::string& error) {
  const std::string config = domain_config(options, std::getenv("CYCLONEDDS_URI"));
  std::string said;
  dds_set_log_sink(keep_line, &said);
  domain_ = dds_create_domain(static_cast<dds_domainid_t>(domain), config.c_str());
  dds_set_log_sink(nullptr, nullptr);
  if (domain_ < 0) {
    error = "cannot create DDS domain " + std::to_string(domain) + ": " + (said.empty() ? dds_error(domain_) : said);
    domain_ = 0;
    return false;
  }
  if (!said.empty()) {
    const std::string line = "Cyclone DDS: " + said + "\n";
    if (::write(2, line.data(), line.size()) < 0) {
      // Nothing more to do about a closed stderr.
    }
  }
  // ROS 2's participants carry their security enclave in their user data;
  // the root enclave, as a ROS 2 node without security has.
  dds_qos_t* qos = dds_create_qos();
  static const char kEnclave[] = "enclave=/;";
  dds_qset_userdata(qos, kEnclave, sizeof kEnclave - 1);
  participant_ = dds_create_participant(static_cast<dds_domainid_t>(domain), qos, nullptr);
  dds_delete_qos(qos);
  if (participant_ < 0) {
    error = "cannot create a DDS participant in domain " + std::to_string(domain) + ": " + dds_error(participant_);
    participant_ = 0;
    close();
    return false;
  }
  return true;
}

void Participant::close() {
  if (participant_ > 0) dds_delete(participant_);
  participant_ = 0;
  if (domain_ > 0) dds_delete(domain_);
  domain_ = 0;
}

dds_qos_t* make_qos(bool reliable, int depth) {
  dds_qos_t* qos = dds_create_qos();
  if (reliable)
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
  else
    dds_qset_reliability(qos, DDS_RELIABILITY_BEST_EFFORT, 0);
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, depth);
  dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
  // ROS 2 writes XCDR1; so does the message layer.
  const dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
  dds_qset_data_representation(qos, 1, &xcdr1);
  return qos;
}

std::string describe_qos(bool reliable, int depth) {
  return std::string(reliable ? "reliable" : "best effort") + ", keep last " + std::to_string(depth);
}

std::string dds_error(dds_return_t code) { return dds_strretcode(code); }

}  // namespace qzbridge

#if defined(__SANITIZE_THREAD__)
// Cyclone DDS (Debian's libddsc) is not built with ThreadSanitizer: its
// locks and reference counts are invisible to it, so every sample it hands
// between its threads looks unsynchronised. Reports with libddsc on a stack
// are about that; the bridge's own code stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libddsc.so\n"
         "race:libddsc.so\n";
}
#endif
