// Command-line options: each command lists the options it takes, and one
// parser handles them all (--opt VALUE and --opt=VALUE, --help), reporting
// the first problem in one line.
#ifndef QZMON_ARGS_H
#define QZMON_ARGS_H

#include <functional>
#include <string>
#include <vector>

#include "command.h"
#include "streams.h"

namespace qzmon {

struct Option {
  std::string name;   // "--seconds"
  std::string value;  // what its value is called, e.g. "N"; empty: a flag without a value
  std::string help;   // one line
  // Takes the value (null for a flag); false after one line on stderr.
  std::function<bool(const std::string& name, const char* value)> set;
};

// Every number of seconds an option accepts is at most this: larger values
// (1e10) would overflow the clock's durations, and none is useful.
constexpr double kMaxSeconds = 1e6;

Option flag_option(const std::string& name, const std::string& help, bool& target);
// A value that must not be empty.
Option text_option(const std::string& name, const std::string& value, const std::string& help, std::string& target);
// A finite number of seconds, 0 (only when `zero_allowed`) to kMaxSeconds.
Option seconds_option(const std::string& name, const std::string& value, const std::string& help, double& target,
                      bool zero_allowed);
// Comma-separated stream stems, duplicates dropped.
Option streams_option(const std::string& name, const std::string& value, const std::string& help,
                      std::vector<const StreamEntry*>& target);

// Parses a number of seconds as seconds_option does; false after one line on
// stderr naming `option`.
bool parse_seconds(const std::string& option, const char* text, bool zero_allowed, double& value);

// Applies argv[0..argc) to `options`. True: go on. False: the command returns
// `status` at once: kExitOk after printing its help (--help, -h),
// kExitUsage after one line on stderr.
bool parse_options(const Command& command, const std::vector<Option>& options, int argc, char** argv, int& status);
// The same for a command that parses before it opens anything: after its
// help it exits with kExitOk (returns false while the manual page is being
// made); otherwise false means a bad command line (kExitUsage).
bool parse_options(const Command& command, const std::vector<Option>& options, int argc, char** argv);

// `qzmon <command> --help`.
std::string command_help(const Command& command, const std::vector<Option>& options);

// Lines of `text` each prefixed with `indent`, ending with a newline.
std::string indented(const std::string& text, const std::string& indent);

}  // namespace qzmon

#endif  // QZMON_ARGS_H
