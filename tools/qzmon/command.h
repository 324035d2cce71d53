// The registry of qzmon's commands. A command is one cmd_<name>.cpp file that
// registers itself at start-up:
//
//   namespace { int run(const qzmon::Command& self, int argc, char** argv) { ... } }
//   static const qzmon::RegisterCommand registered{{"name", "[--opt V]", "what it does", run}};
//
// main() finds it by name, and qzmon --help lists it; nothing else changes.
#ifndef QZMON_COMMAND_H
#define QZMON_COMMAND_H

#include <string>
#include <vector>

namespace qzmon {

// Exit status of every command.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the device or a file let the command down
constexpr int kExitUsage = 2;    // bad command line: nothing was opened

struct Command {
  const char* name;
  const char* synopsis;     // the options after the name, e.g. "[--timeout S] [--info]"
  const char* description;  // what it does; lines separated by '\n', no indent
  // Runs with the arguments after the command name; returns the exit status.
  int (*run)(const Command& self, int argc, char** argv);
};

class RegisterCommand {
 public:
  explicit RegisterCommand(const Command& command);
};

// Every registered command, by name.
const std::vector<Command>& commands();
const Command* find_command(const std::string& name);

}  // namespace qzmon

#endif  // QZMON_COMMAND_H
