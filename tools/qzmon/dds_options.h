// The command-line options publish and subscribe share: the DDS domain, the
// ROS namespace and where the traffic may go.
#ifndef QZMON_DDS_OPTIONS_H
#define QZMON_DDS_OPTIONS_H

#include <string>
#include <vector>

#include "args.h"
#include "domain.h"

namespace qzmon {

struct DdsOptions {
  int domain = 0;  // ROS_DOMAIN_ID when set, else 0
  std::string ns;  // empty: the command's default
  qzbridge::NetworkOptions network;
};

// --domain, --namespace, --interface, --peers, appended to `options`.
// `namespace_help` tells what the command does with the namespace.
void add_dds_options(std::vector<Option>& options, DdsOptions& target, const std::string& namespace_help);

// The help paragraph about the network options, for the commands' details.
extern const char kDdsNetworkHelp[];

}  // namespace qzmon

#endif  // QZMON_DDS_OPTIONS_H
