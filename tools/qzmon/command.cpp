#include "command.h"

#include <algorithm>
#include <cstring>

namespace qzmon {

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
