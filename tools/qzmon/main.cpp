// qzmon: lists the attached devices, shows live per-stream rates, and saves
// snapshots of a device's images and poses. A client of the C interface only.
// Each command lives in its own cmd_<name>.cpp and registers itself.
#include <string>

#include "command.h"
#include "output.h"
#include "signals.h"
#include "streams.h"

namespace qzmon {
namespace {

std::string indented(const char* text, const char* indent) {
  std::string out = indent;
  for (const char* p = text; *p; ++p) {
    out += *p;
    if (*p == '\n') out += indent;
  }
  return out + "\n";
}

std::string usage_text() {
  std::string text = "usage: qzmon <command> [options]\n\ncommands:\n";
  for (const Command& command : commands()) {
    text += format("  %s %s\n", command.name, command.synopsis);
    text += indented(command.description, "      ");
  }
  text += "  --help\n      this text\n\nstreams: " + stream_stems() + "\n\n" + kSgbmConfigHelp;
  return text;
}

}  // namespace
}  // namespace qzmon

int main(int argc, char** argv) {
  using namespace qzmon;
  if (argc < 2) {
    fail_line("no command given (see qzmon --help)");
    return kExitUsage;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    out_text(usage_text());
    return kExitOk;
  }
  const Command* command = find_command(name);
  if (!command) {
    fail_line(format("unknown command '%s' (see qzmon --help)", name.c_str()));
    return kExitUsage;
  }
  install_stop_handlers();
  return command->run(*command, argc - 2, argv + 2);
}
