// qzmon: lists the attached devices, shows live per-stream rates, and saves
// snapshots of a device's images and poses. A client of the C interface only.
// Each command lives in its own cmd_<name>.cpp and registers itself.
#include <string>

#include "args.h"
#include "command.h"
#include "output.h"
#include "qzlib.h"
#include "signals.h"
#include "streams.h"

namespace qzmon {
namespace {

// The command part comes from the registry, so a newly registered command appears here with no
// change to this function.
std::string usage_text() {
  std::string text =
      "usage: qzmon <command> [options]\n"
      "       qzmon <command> --help | qzmon --help | qzmon --version\n\ncommands:\n";
  for (const Command& command : commands()) {
    text += format("  %s %s\n", command.name, command.synopsis);
    text += indented(command.description, "      ");
  }
  text +=
      "  --help\n      this text; `qzmon <command> --help` tells more about each command\n"
      "  --version\n      the versions of qzmon and of the loaded libqzlib\n"
      "  --man\n      the manual page, as roff (man -l <(qzmon --man))\n"
      "\noptions take their value as --opt VALUE or --opt=VALUE\n"
      "\nexit status:\n";
  text += exit_status_text(nullptr);
  text += "\nstreams: " + stream_stems() +
          "\n(a stem without its _sensor, _stream, _camera or _cameras names its stream too where it names only "
          "one: imu, color, tof, fisheye, gps, ...)\n\n" +
          kSgbmConfigHelp;
  return text;
}

std::string version_text() {
  // The first version is fixed when qzmon is compiled, the second is asked of the library at run
  // time, so the two can differ.
  return format("qzmon %s (libqzlib %s)\n", QZLIB_VERSION_STRING, qz_get_version_string());
}

// The command's own help, as `qzmon <name> --help` prints it.
std::string help_of(const Command& command) {
  // Output is diverted into `text` while the command runs with --help as its only argument. It
  // must be switched back before returning, because `text` is a local. This relies on each command
  // handling --help before it does any work.
  std::string text;
  out_to_string(&text);
  // A writable array, since run() takes char** and a string literal is const.
  char help[] = "--help";
  char* argv[] = {help, nullptr};
  command.run(command, 1, argv);
  out_to_string(nullptr);
  return text;
}

// Text for roff: no line may start with a control character, and a
// backslash or hyphen must be escaped.
std::string roff(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (const char c : text) {
    // For example ".5" at the start of a line becomes "\&.5", which roff prints as text and does
    // not read as a request.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    line_start = c == '\n';
  }
  return out;
}

std::string man_page() {
  // The literals in this function are roff already, with their hyphens escaped by hand. Only text
  // from elsewhere goes through roff(); passing the literals too would escape them twice.
  std::string page = format(".TH QZMON 1 \"\" \"qzlib %s\" \"User Commands\"\n", QZLIB_VERSION_STRING);
  page += ".SH NAME\nqzmon \\- list, monitor and take snapshots of qzlib tracking devices\n";
  page += ".SH SYNOPSIS\n.B qzmon\n.I command\n[\\fIoptions\\fR]\n.br\n.B qzmon\n.I command\n\\-\\-help\n.br\n"
          ".B qzmon\n\\-\\-help | \\-\\-version\n";
  page +=
      ".SH DESCRIPTION\n"
      "qzmon is a client of the qzlib C interface. It finds the attached devices, shows what each stream\n"
      "delivers, and saves a device's images and poses. Options take their value as \\fB\\-\\-opt VALUE\\fR or\n"
      "\\fB\\-\\-opt=VALUE\\fR. Errors are one line starting with \\(lqqzmon:\\(rq on standard error.\n";
  page += ".SH COMMANDS\n";
  for (const Command& command : commands()) {
    // .nf keeps the line breaks and columns of the help as they are. The help has to end with a
    // newline, or .fi would not start a line and would be printed as text.
    page += ".SS " + roff(command.name) + "\n.nf\n" + roff(help_of(command)) + ".fi\n";
  }
  page += ".SH EXIT STATUS\n.nf\n" + roff(exit_status_text(nullptr)) + ".fi\n";
  page += ".SH STREAMS\n" + roff(stream_stems()) + "\n";
  page += ".SH SEE ALSO\nThe qzlib README and qzlib.h.\n";
  return page;
}

}  // namespace
}  // namespace qzmon

int main(int argc, char** argv) {
  using namespace qzmon;
  init_output();
  if (argc < 2) {
    fail_line("no command given (see qzmon --help)");
    return kExitUsage;
  }
  const std::string name = argv[1];
  // Looks at the first argument only; `qzmon view --help` goes on to the command itself. `qzmon
  // help view` prints the same text through help_of.
  if (name == "--help" || name == "-h" || name == "help") {
    if (name == "help" && argc > 2) {
      const Command* command = find_command(argv[2]);
      if (!command) {
        fail_line(format("unknown command '%s' (see qzmon --help)", argv[2]));
        return kExitUsage;
      }
      out_text(help_of(*command));
      return kExitOk;
    }
    out_text(usage_text());
    return kExitOk;
  }
  if (name == "--version" || name == "-V") {
    out_text(version_text());
    return kExitOk;
  }
  if (name == "--man") {
    out_text(man_page());
    return kExitOk;
  }
  const Command* command = find_command(name);
  if (!command) {
    fail_line(format("unknown command '%s' (see qzmon --help)", name.c_str()));
    return kExitUsage;
  }
  // Done only when a command is about to run, and before it does, so that one which polls g_stop
  // can end in order on Ctrl-C.
  install_stop_handlers();
  // Skips the program and command names; the command sees only its own arguments.
  return command->run(*command, argc - 2, argv + 2);
}
