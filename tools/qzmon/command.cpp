#include "command.h"

#include <algorithm>
#include <cstring>

namespace qzmon {

std::string exit_status_text(const char* command) {
  // What also ends a command that runs until it is stopped, which is still
  // "done": each command's help names its own ways only.
  static const struct {
    const char* command;
    const char* also;
  } kEndings[] = {
      {"monitor", " (also when ended by Ctrl-C, SIGTERM, --seconds or the end of a replayed recording)"},
      {"record", " (also when ended by Ctrl-C, SIGTERM, --seconds or the end of a replayed recording)"},
      {"view", " (also when ended by Ctrl-C or SIGTERM)"},
  };
  std::string done = command ? "" : " (monitor, record, view: also when ended by Ctrl-C or SIGTERM)";
  for (const auto& e : kEndings)
    if (command && std::strcmp(command, e.command) == 0) done = e.also;
  return "  0  done" + done + "\n"
         "  1  the command failed: no device, a device or stream refused, a sample\n"
         "     did not arrive in time, a file could not be written\n"
         "  2  bad command line: unknown command or option, missing, malformed or\n"
         "     out-of-range value; nothing was opened\n";
}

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
