// qzmon run as a subprocess for the tool tests: its exit, stdout and stderr.
#ifndef QZMON_TEST_RUN_H
#define QZMON_TEST_RUN_H

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qzmontest {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path);
std::vector<std::string> lines_of(const std::string& text);

struct ToolRun {
  bool exited = false;  // false: killed by a signal or given up on
  int status = -1;
  int signal = 0;  // the signal that ended it, if one did
  std::string out;
  std::string err;
  std::vector<std::string> err_lines() const { return lines_of(err); }
};

struct RunOptions {
  int terminal_columns = 0;              // > 0: stdout is a terminal this wide
  fs::path cwd;                          // empty: the test's own
  std::vector<std::string> env;          // NAME=value over the test's environment
  std::vector<std::string> env_dropped;  // name prefixes of the test's environment the child does not get
  // Only to stop a hung child; nothing is asserted about how long a run takes.
  std::chrono::seconds give_up{60};
};

// Runs qzmon with `args`, stdout and stderr to files (stdout to a terminal
// when asked). `while_running`, if given, is called with the stdout file's
// path (on a terminal, a file of what the terminal showed so far) and the
// child's pid until it returns true, then the child is waited for.
ToolRun run_qzmon(const std::vector<std::string>& args,
                  const std::function<bool(const fs::path&, pid_t)>& while_running, const RunOptions& options);

}  // namespace qzmontest

#endif  // QZMON_TEST_RUN_H
