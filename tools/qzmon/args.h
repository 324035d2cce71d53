// Command-line options: each command lists the options it takes, and one
// parser handles them all, reporting the first problem in one line.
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
  std::string help;
  // Takes the value (null for a flag); false after one line on stderr.
  std::function<bool(const std::string& name, const char* value)> set;
};

Option flag_option(const std::string& name, const std::string& help, bool& target);
// A value that must not be empty.
Option text_option(const std::string& name, const std::string& value, const std::string& help, std::string& target);
// A finite, non-negative number of seconds; zero only when `zero_allowed`.
Option seconds_option(const std::string& name, const std::string& value, const std::string& help, double& target,
                      bool zero_allowed);
// Comma-separated stream stems, duplicates dropped.
Option streams_option(const std::string& name, const std::string& value, const std::string& help,
                      std::vector<const StreamEntry*>& target);

// Applies argv[0..argc) to `options`; false after one line on stderr.
bool parse_options(const Command& command, const std::vector<Option>& options, int argc, char** argv);

}  // namespace qzmon

#endif  // QZMON_ARGS_H
