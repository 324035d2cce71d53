/*
 * Builds the options that place a command on a DDS network and binds them to the fields of one
 * DdsOptions. The domain from the environment is stored while the list is being built, so a
 * --domain parsed later replaces it. The setters defined here check their text, and on bad input
 * write one line and return false. They hold a reference to the target, which must therefore
 * outlive the option list.
 */
#include "dds_options.h"

#include <cstdlib>

#include "names.h"
#include "output.h"

namespace qzmon {

const char kDdsNetworkHelp[] =
    "network: DDS finds its peers by multicast on the interface Cyclone DDS\n"
    "picks (or as CYCLONEDDS_URI configures it). --interface keeps the\n"
    "traffic to one interface; --peers turns multicast off and sends\n"
    "discovery to the listed hosts only (list this host too when the other\n"
    "side runs here). `--interface lo --peers 127.0.0.1` never leaves the\n"
    "machine. Both sides must use the same domain.";

void add_dds_options(std::vector<Option>& options, DdsOptions& target, const std::string& namespace_help) {
  if (const char* env = std::getenv("ROS_DOMAIN_ID")) {
    // Parsed into a local so that a ROS_DOMAIN_ID that is not a valid domain leaves target.domain
    // as it was. Such a value is passed over without a message, unlike a bad --domain.
    int domain = 0;
    if (qzbridge::parse_domain_id(env, domain)) target.domain = domain;
  }
  options.push_back(Option{"--domain", "N",
                           "DDS domain id, 0 to 232 (default: ROS_DOMAIN_ID, else 0)",
                           [&target](const std::string& name, const char* text) {
                             if (!qzbridge::parse_domain_id(text, target.domain)) {
                               fail_line(format("%s needs a domain id from 0 to %d, got '%s'", name.c_str(),
                                                qzbridge::kMaxDomainId, text));
                               return false;
                             }
                             return true;
                           }});
  options.push_back(Option{"--namespace", "NS", namespace_help, [&target](const std::string& name, const char* text) {
                             std::string why;
                             if (!qzbridge::valid_namespace(text, why)) {
                               fail_line(format("%s '%s' is not a valid ROS namespace: %s", name.c_str(), text,
                                                why.c_str()));
                               return false;
                             }
                             target.ns = text;
                             return true;
                           }});
  options.push_back(text_option("--interface", "IF", "the one network interface to use, by name or address (lo)",
                                target.network.interface));
  options.push_back(Option{"--peers", "LIST",
                           "comma-separated hosts to discover by unicast; turns multicast off",
                           [&target](const std::string& name, const char* text) {
                             // A repeated --peers replaces the earlier list and does not add to
                             // it.
                             target.network.peers.clear();
                             std::string list = text;
                             std::size_t begin = 0;
                             for (;;) {
                               const std::size_t comma = list.find(',', begin);
                               const std::string peer = list.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
                               // An empty piece is refused, so "a,,b", "a," and an empty list all
                               // fail. For "a," the last round starts at the end of the text,
                               // where substr still gives an empty string and does not throw.
                               if (peer.empty() || peer.find_first_of("<>\"'& ") != std::string::npos) {
                                 fail_line(format("%s needs host names or addresses separated by commas, got '%s'",
                                                  name.c_str(), text));
                                 return false;
                               }
                               target.network.peers.push_back(peer);
                               // No comma after this piece means it was the last one. This is the
                               // loop's only successful way out.
                               if (comma == std::string::npos) return true;
                               begin = comma + 1;
                             }
                           }});
}

}  // namespace qzmon
