// The registry of qzmon's commands. A command is one cmd_<name>.cpp file that
// registers itself at start-up:
//
//   namespace qzmon { namespace {
//   int run_name(const Command& self, int argc, char** argv) {
//     ... std::vector<Option> options = {...};
//     int status;
//     if (!parse_options(self, options, argc, argv, status)) return status;
//     ...
//   }
//   const RegisterCommand registered{{"name", "[--opt V]", "what it does", run_name, "more for --help"}};
//   } }
//
// main() finds it by name; qzmon --help, qzmon name --help and the manual
// page list it. Nothing else changes.
#ifndef QZMON_COMMAND_H
#define QZMON_COMMAND_H

#include <string>
#include <vector>

namespace qzmon {

// Exit status of every command.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the device, a stream or a file let the command down
constexpr int kExitUsage = 2;    // bad command line: nothing was opened

// The exit statuses, for the help of `command` (null: qzmon's overview).
std::string exit_status_text(const char* command);

struct Command {
  const char* name;
  const char* synopsis;     // the options after the name, e.g. "[--timeout S] [--info]"
  const char* description;  // what it does, a few lines separated by '\n'
  // Runs with the arguments after the command name; returns the exit status.
  int (*run)(const Command& self, int argc, char** argv);
  const char* details = nullptr;  // more for `qzmon name --help` and the manual page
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
