#include "command.h"

#include <algorithm>
#include <cstring>

namespace qzmon {

const char kExitStatusText[] =
    "  0  done (monitor: also when ended by Ctrl-C, SIGTERM or --seconds)\n"
    "  1  the command failed: no device, a device or stream refused, a sample\n"
    "     did not arrive in time, a file could not be written\n"
    "  2  bad command line: unknown command or option, missing, malformed or\n"
    "     out-of-range value; nothing was opened\n";

namespace {
// Function-local so that registrars in other files can run in any order.
std::vector<Command>& registry() {
  static std::vector<Command> all;
  return all;
}
}  // namespace

RegisterCommand::RegisterCommand(const Command& command) {
  std::vector<Command>& all = registry();
  const auto at = std::lower_bound(all.begin(), all.end(), command,
                                   [](const Command& a, const Command& b) { return std::strcmp(a.name, b.name) < 0; });
  all.insert(at, command);
}

const std::vector<Command>& commands() { return registry(); }

const Command* find_command(const std::string& name) {
  for (const Command& command : registry())
    if (name == command.name) return &command;
  return nullptr;
}

}  // namespace qzmon
