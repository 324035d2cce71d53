// qzmon driven as a subprocess against the simulator's default world: its
// arguments and exit codes, the monitor table, stopping on a signal, and the
// snapshot's files.
#include <algorithm>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qz_streams.h"
#include "qzlib.h"
#include "qzmon_run.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qzmontest::lines_of;
using qzmontest::read_file;
using qzmontest::RunOptions;
using qzmontest::ToolRun;
using qztest::TempDir;

// A snapshot's wait for first samples ends when they arrive; a loaded
// sanitizer run may take seconds to start every camera.
constexpr const char* kSnapshotWait = "30";

// The macro keeps the stem of each table row and drops the other columns, so a stream added to
// QZ_STREAM_TABLE is checked in the help test without an edit here.
const std::vector<std::string> kAllStems = {
#define QZMON_TEST_STEM(stem, ...) #stem,
    QZ_STREAM_TABLE(QZMON_TEST_STEM)
#undef QZMON_TEST_STEM
};

// What monitor is expected to show when no --streams is given. The monitor test compares the
// table's row count with this list's size, so a change of the tool's defaults has to be made here
// too.
const std::vector<std::string> kDefaultStems = {"slam",         "imu_sensor",      "orientation_stream",
                                                "color_camera", "tof_camera",      "fisheye_cameras",
                                                "eyetracking_camera"};

// Counts matches that do not overlap, since the search resumes behind the last one: "aa" is found
// twice in "aaaa". The text searched for must not be empty, or the search would stay at one place
// for good.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A run watched by a callback, or a plain one when the callback is null. The 200 terminal columns
// lie above the 110 at which QzmonTerminalWidth expects the wide layout.
ToolRun run_qzmon(const std::vector<std::string>& args,
                  const std::function<bool(const fs::path&, pid_t)>& while_running = nullptr,
                  bool on_terminal = false) {
  RunOptions options;
  if (on_terminal) options.terminal_columns = 200;
  return qzmontest::run_qzmon(args, while_running, options);
}

ToolRun run_qzmon(const std::vector<std::string>& args, const RunOptions& options) {
  return qzmontest::run_qzmon(args, nullptr, options);
}

// Runs the Python `script` with sys.argv[1] = `input`; its exit status, and
// what it printed (an assertion's message) for the failure report.
struct PythonRun {
  int status = -1;
  std::string output;
};

PythonRun run_python(const std::string& script, const std::string& input) {
  TempDir dir;
  const fs::path script_file = dir.path() / "check.py", input_file = dir.path() / "input", out = dir.path() / "out";
  // Both streams are temporaries that close at the end of their statement, so the files are
  // complete before Python opens them.
  std::ofstream(script_file) << script;
  std::ofstream(input_file, std::ios::binary) << input;
  const std::string command = "python3 '" + script_file.string() + "' '" + input_file.string() + "' > '" +
                              out.string() + "' 2>&1";
  PythonRun run;
  // system() returns a wait status, not an exit code. A failed Python assertion comes out as 1 and
  // a missing python3 as the shell's 127, with the message in the output file because 2>&1 follows
  // the redirect.
  const int status = std::system(command.c_str());
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.output = read_file(out);
  return run;
}

// json.loads with a check of every fractional number: its digits must be
// those of the shortest text that reads back as the same double, so
// 0.8 passes and 0.80000000000000004 does not.
const char kPythonJson[] = R"(import json, sys

def digits(text):
    mantissa = text.lower().lstrip('-').split('e')[0]
    return mantissa.replace('.', '').strip('0')

def shortest(text):
    value = float(text)
    if digits(text) != digits(repr(value)):
        raise SystemExit('float noise: %s (shortest: %r)' % (text, value))
    return value

def load(line):
    return json.loads(line, parse_float=shortest)
)";

bool have_python() { return std::system("python3 -c '' >/dev/null 2>&1") == 0; }

// Every device the run opened it also closed.
void expect_nothing_left_open(const ToolRun& run) {
  // Equal counts also hold for a run that opened nothing, 0 against 0. The counts come from
  // stdout, so with --json, which moves these lines to stderr, this check would see none of them.
  EXPECT_EQ(count_of(run.out, "Initializing device with serial number: "), count_of(run.out, "qzdevice destroy with id "))
      << run.out;
  for (const std::string& line : lines_of(run.out)) {
    // The leading blank keeps the closing lines out: "Slam initialized." ends with this suffix and
    // yields the name "Slam", while "Slam uninitialized." does not end with it.
    const std::string suffix = " initialized.";
    if (line.size() > suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
      const std::string name = line.substr(0, line.size() - suffix.size());
      EXPECT_NE(run.out.find(name + " uninitialized."), std::string::npos) << name << " left running\n" << run.out;
    }
  }
}

// The rows of the last table block: stem -> its columns.
std::map<std::string, std::vector<std::string>> last_block(const std::string& out) {
  const std::vector<std::string> lines = lines_of(out);
  // Starts past the end, so an output without a table gives an empty map. Each later header
  // overwrites the index, which leaves the last table.
  std::size_t header = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind("stream ", 0) == 0) header = i;
  std::map<std::string, std::vector<std::string>> rows;
  for (std::size_t i = header + 1; i < lines.size() && !lines[i].empty(); ++i) {
    std::istringstream in(lines[i]);
    std::vector<std::string> columns;
    // Splitting at blanks breaks a value such as "3: person chair cup" into several columns, so in
    // a wide table the value is everything from index 8 on.
    for (std::string column; in >> column;) columns.push_back(column);
    if (!columns.empty()) rows[columns[0]] = columns;
  }
  return rows;
}

// The rows of the last table written whole (a blank line ends each), for an
// output still being written.
std::map<std::string, std::vector<std::string>> last_whole_block(const std::string& out) {
  // end + 1 keeps the newline that closes the last row and cuts off whatever follows the blank
  // line, so a table whose rows are still being written is ignored and the one before it is read.
  const std::size_t end = out.rfind("\n\n");
  return end == std::string::npos ? std::map<std::string, std::vector<std::string>>{} : last_block(out.substr(0, end + 1));
}

// ---- arguments ---------------------------------------------------------------

TEST(QzmonArguments, HelpNamesEveryCommandAndStream) {
  const ToolRun run = run_qzmon({"--help"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  // rfind with position 0 can match at the start alone, so it serves as a prefix test here and
  // below.
  EXPECT_EQ(run.out.rfind("usage: qzmon", 0), 0u) << run.out;
  for (const char* command : {"list", "monitor", "snapshot"}) EXPECT_NE(run.out.find(command), std::string::npos);
  EXPECT_NE(run.out.find("sgbm_camera is started with an empty configuration text"), std::string::npos) << run.out;
  for (const std::string& stem : kAllStems) EXPECT_NE(run.out.find(" " + stem), std::string::npos) << stem;
  // The line breaks and indents are part of the check: each status must head its own line.
  for (const char* part : {"--version", "--opt=VALUE", "exit status:\n  0  ", "\n  1  ", "\n  2  "})
    EXPECT_NE(run.out.find(part), std::string::npos) << part;
  EXPECT_EQ(run.err, "");
}

TEST(QzmonArguments, VersionNamesTheToolAndTheLoadedLibrary) {
  const ToolRun run = run_qzmon({"--version"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  // The first version is fixed when this test is compiled, the second is asked of the library at
  // run time. The whole output is compared, so an extra line fails.
  EXPECT_EQ(run.out, std::string("qzmon ") + QZLIB_VERSION_STRING + " (libqzlib " + qz_get_version_string() + ")\n");
  EXPECT_EQ(run.err, "");
}

struct HelpCase {
  std::vector<std::string> args;
  std::string command;
};

// Every option of the synopsis is explained, with the exit statuses, and
// nothing is opened.
void expect_command_help(const ToolRun& run, const std::string& command) {
  // An ASSERT in a helper ends just the helper; a caller looping over commands goes on to the next
  // one.
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> out = lines_of(run.out);
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(out[0].rfind("usage: qzmon " + command + " ", 0), 0u) << run.out;
  std::istringstream synopsis(out[0]);
  // Takes the options out of the synopsis word by word. "[--serial" gives "--serial" by starting
  // at the dashes, "[--json]" loses its closing bracket at the cut, and a word without dashes,
  // such as "S]", is skipped.
  for (std::string word; synopsis >> word;) {
    const std::size_t at = word.find("--");
    if (at == std::string::npos) continue;
    std::string name = word.substr(at);
    name = name.substr(0, name.find_first_of(" ]"));
    // The option has to start a line indented by two blanks and be followed by a blank, so a
    // mention inside running text does not count as its explanation.
    EXPECT_NE(run.out.find("\n  " + name + " "), std::string::npos) << name << " not explained\n" << run.out;
  }
  for (const char* part : {"\n  --help ", "exit status:\n  0  ", "\n  2  bad command line"})
    EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << run.out;
  EXPECT_EQ(run.out.find("Initializing device"), std::string::npos) << run.out;
}

class QzmonCommandHelp : public ::testing::TestWithParam<HelpCase> {};

// Wherever --help stands, and as `qzmon help <command>`.
TEST_P(QzmonCommandHelp, ExplainsEveryOptionAndOpensNothing) {
  expect_command_help(run_qzmon(GetParam().args), GetParam().command);
}

// The commands `qzmon --help` lists.
std::vector<std::string> listed_commands() {
  const ToolRun overview = run_qzmon({"--help"});
  const std::string& text = overview.out;
  // Marks the part between the two headings. The first marker is 11 characters long, hence begin +
  // 11 below. If either marker is missing the list comes back empty, so the callers check its
  // contents or size as well as looping over it.
  const std::size_t begin = text.find("\ncommands:\n"), end = text.find("\n  --help\n");
  std::vector<std::string> commands;
  if (begin == std::string::npos || end == std::string::npos) return commands;
  // Command lines are indented by exactly two blanks; deeper ones are passed over. In "  list
  // ..." the next blank is at index 6, so 6 - 2 = 4 characters are taken.
  for (const std::string& line : lines_of(text.substr(begin + 11, end - begin - 11)))
    if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ')
      commands.push_back(line.substr(2, line.find(' ', 2) - 2));
  return commands;
}

// Every command that qzmon --help lists, whoever added it.
TEST(QzmonArguments, EveryListedCommandHasItsHelp) {
  const std::vector<std::string> commands = listed_commands();
  for (const char* expected : {"list", "monitor", "snapshot"})
    EXPECT_NE(std::find(commands.begin(), commands.end(), expected), commands.end()) << expected;
  for (const std::string& command : commands) {
    // Names the command in failures raised inside expect_command_help, which is shared by the
    // whole loop.
    SCOPED_TRACE(command);
    const ToolRun help = run_qzmon({command, "--help"});
    expect_command_help(help, command);
    // Its exit statuses are its own: none speaks of another command.
    const std::string statuses = help.out.substr(std::min(help.out.find("\nexit status:\n"), help.out.size()));
    // statuses is empty when the heading is missing, because min turns npos into the text's length
    // and substr accepts that position. The missing heading itself is reported by
    // expect_command_help.
    for (const std::string& other : commands)
      if (other != command) {
        EXPECT_EQ(statuses.find(other + ":"), std::string::npos) << other << "\n" << statuses;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QzmonCommandHelp,
    ::testing::Values(HelpCase{{"list", "--help"}, "list"}, HelpCase{{"monitor", "--help"}, "monitor"},
                      HelpCase{{"snapshot", "--help"}, "snapshot"}, HelpCase{{"snapshot", "-h"}, "snapshot"},
                      HelpCase{{"help", "list"}, "list"}, HelpCase{{"help", "monitor"}, "monitor"},
                      HelpCase{{"monitor", "--seconds", "5", "--help"}, "monitor"},
                      HelpCase{{"list", "--timeout=0", "-h"}, "list"}));

TEST(QzmonArguments, ManualPageHasEveryCommandAndTheExitStatus) {
  const std::vector<std::string> commands = listed_commands();
  // Backs up the loop below, which would check nothing if the command list came back empty.
  EXPECT_GE(commands.size(), 3u);
  const ToolRun run = run_qzmon({"--man"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind(".TH QZMON 1 ", 0), 0u) << run.out.substr(0, 200);
  // The page writes option dashes as \-, the roff form of a plain minus sign, so the usage line is
  // searched for in its escaped form.
  for (const char* part : {"\n.SH NAME\n", "\n.SH SYNOPSIS\n", "\n.SS list\n", "\n.SS monitor\n", "\n.SS snapshot\n",
                           "\n.SH EXIT STATUS\n", "usage: qzmon monitor [\\-\\-serial S]"})
    EXPECT_NE(run.out.find(part), std::string::npos) << part;
  // Each command's whole help, up to its exit statuses.
  for (const std::string& command : commands) {
    const std::size_t at = run.out.find("\n.SS " + command + "\n");
    // Must stop the test: npos as the start of the substr below would throw. The .fi searched for
    // next is the first after this heading, so it closes this command's block.
    ASSERT_NE(at, std::string::npos) << command;
    const std::size_t end = run.out.find("\n.fi\n", at);
    ASSERT_NE(end, std::string::npos) << command;
    EXPECT_NE(run.out.substr(at, end - at).find("exit status:"), std::string::npos) << command << " cut short";
  }
  // No text line may pass for a roff request.
  for (const std::string& line : lines_of(run.out))
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) {
      // roff takes a line that begins with a dot or an apostrophe as a request, so a help line
      // starting that way would be lost from the page unless escaped. These are the requests the
      // page itself may use.
      EXPECT_TRUE(line.rfind(".TH ", 0) == 0 || line.rfind(".SH ", 0) == 0 || line.rfind(".SS ", 0) == 0 ||
                  line == ".nf" || line == ".fi" || line == ".br" || line.rfind(".B ", 0) == 0 ||
                  line.rfind(".I ", 0) == 0)
          << line;
    }
}

struct BadArguments {
  std::vector<std::string> args;
  std::string mentioned;  // what the error line must name
};

class QzmonBadArguments : public ::testing::TestWithParam<BadArguments> {};

TEST_P(QzmonBadArguments, FailWithOneLineAndLeaveNothingOpen) {
  const ToolRun run = run_qzmon(GetParam().args);
  ASSERT_TRUE(run.exited);
  // Not pinned to 2, because the cases mix usage errors with runtime failures, such as an unknown
  // serial, which ends with 1.
  EXPECT_NE(run.status, 0);
  const std::vector<std::string> err = run.err_lines();
  ASSERT_EQ(err.size(), 1u) << run.err;
  EXPECT_EQ(err[0].rfind("qzmon: ", 0), 0u) << err[0];
  EXPECT_NE(err[0].find(GetParam().mentioned), std::string::npos) << err[0];
  expect_nothing_left_open(run);
}

// Bad values are expected in quotes, so an empty one shows as '': "slam,,imu_sensor" has an empty
// item between the commas. The joined form --option=value is covered beside the separate one.
INSTANTIATE_TEST_SUITE_P(
    Cases, QzmonBadArguments,
    ::testing::Values(BadArguments{{}, "no command"}, BadArguments{{"frobnicate"}, "'frobnicate'"},
                      BadArguments{{"monitor", "--seconds", "abc"}, "'abc'"},
                      BadArguments{{"monitor", "--seconds", "2s"}, "'2s'"},
                      BadArguments{{"monitor", "--seconds", "0"}, "'0'"},
                      BadArguments{{"monitor", "--seconds", "-1"}, "'-1'"},
                      BadArguments{{"monitor", "--seconds", "nan"}, "'nan'"},
                      BadArguments{{"monitor", "--seconds"}, "--seconds"},
                      BadArguments{{"list", "--timeout", "x1"}, "'x1'"},
                      BadArguments{{"snapshot", "--wait", "1e999"}, "'1e999'"},
                      BadArguments{{"monitor", "--streams", "slam,warp_drive"}, "'warp_drive'"},
                      BadArguments{{"monitor", "--streams", "slam,,imu_sensor"}, "''"},
                      BadArguments{{"monitor", "--serial", "NOSUCH42"}, "NOSUCH42"},
                      BadArguments{{"snapshot", "--serial", "NOSUCH42"}, "NOSUCH42"},
                      BadArguments{{"snapshot", "--colour"}, "'--colour'"},
                      BadArguments{{"list", "--seconds", "1"}, "'--seconds'"},
                      BadArguments{{"monitor", "--out", "dir"}, "'--out'"},
                      BadArguments{{"snapshot", "--out", "/dev/null"}, "/dev/null"},
                      BadArguments{{"monitor", "--seconds", "1e10"}, "'1e10'"},
                      BadArguments{{"list", "--info=yes"}, "--info takes no value"},
                      BadArguments{{"monitor", "--seconds="}, "''"},
                      BadArguments{{"monitor", "--streams=slam,nope"}, "'nope'"},
                      BadArguments{{"monitor", "--colour=red"}, "'--colour'"},
                      BadArguments{{"snapshot", "--out="}, "--out needs a non-empty value"},
                      BadArguments{{"help", "frobnicate"}, "'frobnicate'"}));

// ---- numbers ---------------------------------------------------------------------

struct NumberOption {
  std::string command;
  std::string option;
  // Picks "non-negative" or "positive" in the expected message. Options with false here are also
  // run with 0 in the Zero cases.
  bool zero_allowed;
};

// Every numeric option refuses what is not a number of seconds from 0 (or
// just above) to 1000000, in either form, with one line naming it and the
// value and the usage status, before anything is opened.
class QzmonNumberRange : public ::testing::TestWithParam<std::tuple<NumberOption, std::string, bool>> {};

TEST_P(QzmonNumberRange, RefusesOutOfRangeValues) {
  const NumberOption& number = std::get<0>(GetParam());
  const std::string& value = std::get<1>(GetParam());
  const bool joined = std::get<2>(GetParam());
  // Joined gives two arguments, as in {"list", "--timeout=abc"}; separate gives three. With an
  // empty value the joined form is "--timeout=".
  const std::vector<std::string> args = joined ? std::vector<std::string>{number.command, number.option + "=" + value}
                                               : std::vector<std::string>{number.command, number.option, value};
  const ToolRun run = run_qzmon(args);
  // A value wrongly taken, such as inf, could keep monitor running until run_qzmon gives up after
  // 60 seconds and kills it, and exited would be false.
  ASSERT_TRUE(run.exited) << "killed: the value was taken";
  EXPECT_EQ(run.status, 2) << run.out;
  const std::vector<std::string> err = run.err_lines();
  ASSERT_EQ(err.size(), 1u) << run.err;
  // The full line is compared; for snapshot --wait abc it reads: qzmon: --wait needs a positive
  // number of seconds up to 1000000, got 'abc'.
  EXPECT_EQ(err[0], "qzmon: " + number.option + " needs a " + (number.zero_allowed ? "non-negative" : "positive") +
                        " number of seconds up to 1000000, got '" + value + "'");
  EXPECT_EQ(run.out.find("Initializing device"), std::string::npos) << run.out;
}

// 3 options, 17 values and 2 forms make 102 runs. 1e-999 is too small for a double and must be
// refused even by list --timeout, where a plain 0 is fine; 1e, 0x and "5 s" start like numbers but
// leave characters over.
INSTANTIATE_TEST_SUITE_P(
    Cases, QzmonNumberRange,
    ::testing::Combine(::testing::Values(NumberOption{"list", "--timeout", true},
                                         NumberOption{"monitor", "--seconds", false},
                                         NumberOption{"snapshot", "--wait", false}),
                       ::testing::Values("nan", "-nan", "inf", "-inf", "infinity", "-1", "-0.001", "1e10",
                                         "1000000.5", "1e999", "-1e999", "1e-999", "", "abc", "1e", "0x", "5 s"),
                       ::testing::Bool()));

// Zero seconds, where it means nothing.
INSTANTIATE_TEST_SUITE_P(Zero, QzmonNumberRange,
                         ::testing::Combine(::testing::Values(NumberOption{"monitor", "--seconds", false},
                                                              NumberOption{"snapshot", "--wait", false}),
                                            ::testing::Values("0", "-0", "0e5"), ::testing::Bool()));

// The ends of the range are taken: 0 where it is allowed, the largest
// value, and a tiny positive one.
TEST(QzmonNumbers, AcceptTheEndsOfTheRange) {
  TempDir dir;
  // With the large values, list and snapshot have to return once they have what they wait for:
  // run_qzmon would kill a child that waited out 1000000 seconds.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", "--timeout", "0"}, std::vector<std::string>{"list", "--timeout=1e6"},
        std::vector<std::string>{"monitor", "--streams=slam", "--seconds=1e-9"},
        std::vector<std::string>{"snapshot", "--out", dir.path().string(), "--wait", "1000000"}}) {
    const ToolRun run = run_qzmon(args);
    ASSERT_TRUE(run.exited) << args[1];
    EXPECT_EQ(run.status, 0) << args[0] << " " << args[1] << "\n" << run.err;
    EXPECT_EQ(run.err.find("qzmon: "), std::string::npos) << run.err;
    expect_nothing_left_open(run);
  }
}

// ---- failures ------------------------------------------------------------------

// The environment that preloads the world shim into qzmon with `world`.
std::vector<std::string> shaped_world(const std::string& world) {
  // The sanitizer runtime then no longer comes first, which ASan checks.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The caller's own ASAN_OPTIONS are kept in front and the added setting comes last; when the
  // variable is unset the value just begins with a colon. As these entries go into
  // RunOptions::env, they replace the same names in the inherited environment.
  return {"LD_PRELOAD=" QZMON_WORLD_SHIM, "QZMON_TEST_WORLD=" + world,
          "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"};
}

struct FailureCase {
  std::string world;
  std::vector<std::string> args;
  int status;
  std::string line;  // the one line on stderr, or its start when it ends with "..."
};

class QzmonFailure : public ::testing::TestWithParam<FailureCase> {};

// What went wrong is said once: qzmon's line carries the library's reason
// instead of the library saying it too.
TEST_P(QzmonFailure, IsReportedInOneLine) {
  TempDir dir;
  RunOptions options;
  options.env = shaped_world(GetParam().world);
  // snapshot without --out makes its folder in the working directory, so running in an empty one
  // lets the last check see anything left behind.
  options.cwd = dir.path();
  const ToolRun run = run_qzmon(GetParam().args, options);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, GetParam().status) << run.err;
  const std::vector<std::string> err = run.err_lines();
  ASSERT_EQ(err.size(), 1u) << run.err;
  const std::string& line = GetParam().line;
  // "qzmon: cannot start Color Camera: ..." loses its three dots and is compared as a prefix; the
  // rest of the line is the library's reason and is not pinned. Lines without dots must match
  // whole.
  if (line.size() > 3 && line.compare(line.size() - 3, 3, "...") == 0)
    EXPECT_EQ(err[0].rfind(line.substr(0, line.size() - 3), 0), 0u) << err[0];
  else
    EXPECT_EQ(err[0], line);
  expect_nothing_left_open(run);
  EXPECT_TRUE(fs::is_empty(dir.path())) << "a failed run left files";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QzmonFailure,
    ::testing::Values(FailureCase{"empty", {"list"}, 1, "qzmon: no device attached"},
                      FailureCase{"empty", {"list", "--json"}, 1, "qzmon: no device attached"},
                      FailureCase{"empty", {"monitor", "--seconds", "1"}, 1, "qzmon: no device attached"},
                      FailureCase{"empty", {"snapshot"}, 1, "qzmon: no device attached"},
                      FailureCase{"colour_refuses", {"snapshot"}, 1, "qzmon: cannot start Color Camera: ..."}));

// A stream the device refuses is a row of the table; the library's line
// says why, once.
TEST(QzmonFailures, ARefusedStreamIsARowAndOneLine) {
  RunOptions options;
  options.env = shaped_world("colour_refuses");
  const ToolRun run = run_qzmon({"monitor", "--streams", "color_camera,slam", "--seconds", "1"}, options);
  ASSERT_TRUE(run.exited);
  // One refused stream does not fail monitor, while snapshot ends with 1 in the same world.
  EXPECT_EQ(run.status, 0) << run.err;
  const auto rows = last_block(run.out);
  ASSERT_EQ(rows.count("color_camera"), 1u) << run.out;
  EXPECT_NE(run.out.find("failed to start"), std::string::npos) << run.out;
  EXPECT_EQ(run.err_lines().size(), 1u) << run.err;
  EXPECT_NE(run.err.find("qz_color_camera_init failed: "), std::string::npos) << run.err;
  expect_nothing_left_open(run);
}

// ---- list ----------------------------------------------------------------------

TEST(QzmonList, PrintsTheDefaultDevice) {
  const ToolRun run = run_qzmon({"list", "--timeout", "0.5"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  // Compares the complete output, so a line from the library, such as the one it prints on opening
  // a device, would fail this test.
  EXPECT_EQ(lines_of(run.out), std::vector<std::string>{"QZSIM0001"});
}

TEST(QzmonList, InfoPrintsEachDevicesInformationBlockAndClosesIt) {
  const ToolRun run = run_qzmon({"list", "--info"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> out = lines_of(run.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], "QZSIM0001");
  EXPECT_EQ(count_of(run.out, "\n*************** Device Info ***************\n"), 1) << run.out;
  // The closing rule is as wide as the title line: 15 stars, a blank, the 11 characters of "Device
  // Info", a blank and 15 stars make 43. The newlines around it keep the title's own stars from
  // matching.
  EXPECT_EQ(count_of(run.out, "\n" + std::string(43, '*') + "\n"), 1) << run.out;
  EXPECT_EQ(count_of(run.out, "Initializing device with serial number: QZSIM0001\n"), 1) << run.out;
  expect_nothing_left_open(run);
}

TEST(QzmonList, JsonIsOneObjectPerDeviceAndNothingElseOnStdout) {
  ASSERT_TRUE(have_python()) << "python3 is in the test packages";
  struct Case {
    std::vector<std::string> args;
    std::string check;  // Python, with `o` the device's object
  };
  for (const Case& c :
       {Case{{"list", "--json"}, "assert o == {'serial': 'QZSIM0001'}, o"},
        Case{{"list", "--info", "--json"},
             "assert sorted(o) == ['info', 'serial'], o\n"
             "assert o['serial'] == 'QZSIM0001'\n"
             "assert o['info']['serial'] == 'QZSIM0001' and o['info']['vendor'] == 'qzsim', o"}}) {
    const ToolRun run = run_qzmon(c.args);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.err;
    // The script is the loader, then statements that demand exactly one line of output and load it
    // into o, then the case's own check. A library line on stdout would make it two lines and
    // fail.
    const PythonRun check = run_python(std::string(kPythonJson) +
                                           "lines = open(sys.argv[1]).read().splitlines()\n"
                                           "assert len(lines) == 1, lines\n"
                                           "o = load(lines[0])\n" +
                                           c.check + "\n",
                                       run.out);
    EXPECT_EQ(check.status, 0) << c.args.back() << ": " << check.output << "\n" << run.out;
  }
}

TEST(QzmonList, JsonInfoMovesTheLibrarysLinesToStderr) {
  const ToolRun run = run_qzmon({"list", "--json", "--info"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("Initializing device"), std::string::npos) << run.out;
  // expect_nothing_left_open reads stdout, so opening and closing are counted in stderr here: one
  // of each.
  EXPECT_EQ(count_of(run.err, "Initializing device with serial number: QZSIM0001\n"), 1) << run.err;
  EXPECT_EQ(count_of(run.err, "qzdevice destroy with id "), 1) << run.err;
  EXPECT_EQ(run.err.find("Device Info"), std::string::npos) << "the block belongs in the JSON\n" << run.err;
}

TEST(QzmonList, TakesOptionValuesAfterAnEqualsSign) {
  const ToolRun run = run_qzmon({"list", "--timeout=0.5"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lines_of(run.out), std::vector<std::string>{"QZSIM0001"});
}

// ---- monitor ---------------------------------------------------------------------

// Off a terminal the table has every column: stream, stored/s, seen/s,
// seen%, stored, seen, stamp s, age ms, value.
TEST(QzmonMonitor, ShowsEveryDefaultStreamReceivingSamples) {
  // Until a table shows every default stream stored and seen within its last
  // second, then Ctrl-C: a starved poll may see nothing in some second.
  std::map<std::string, std::vector<std::string>> rows;
  const ToolRun run = run_qzmon({"monitor"}, [&](const fs::path& out, pid_t pid) {
    // The file is read while qzmon writes it, so a table counts from its closing blank line on.
    const auto table = last_whole_block(read_file(out));
    if (table.size() != kDefaultStems.size()) return false;
    // The size test guards the indexing that follows it. atof gives 0 for text that is no number,
    // so a placeholder in a rate column counts as no samples yet and the poll goes on.
    for (const auto& row : table)
      if (row.second.size() <= 5 || !(std::atof(row.second[1].c_str()) > 0.0) ||
          !(std::atof(row.second[2].c_str()) > 0.0))
        return false;
    // Kept from this poll, so the checks below judge the table that met the condition and not a
    // later one printed before the signal took effect.
    rows = table;
    ::kill(pid, SIGINT);
    return true;
  });
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(rows.size(), kDefaultStems.size()) << "no table showed every stream's samples\n" << run.out;
  for (const std::string& stem : kDefaultStems) {
    const auto row = rows.find(stem);
    ASSERT_NE(row, rows.end()) << stem << " missing\n" << run.out;
    ASSERT_GT(row->second.size(), 5u) << run.out;
    const std::vector<std::string>& c = row->second;
    EXPECT_GT(std::atof(c[1].c_str()), 0.0) << stem << ": the library stored nothing\n" << run.out;
    EXPECT_GT(std::atof(c[2].c_str()), 0.0) << stem << ": the poll saw nothing\n" << run.out;
    // atol would quietly read "12x" as 12, so the counts must be digits throughout before they are
    // compared.
    for (const std::string* count : {&c[4], &c[5]})
      EXPECT_TRUE(!count->empty() && std::all_of(count->begin(), count->end(), ::isdigit)) << stem << ": " << *count;
    const long stored = std::atol(c[4].c_str()), seen = std::atol(c[5].c_str());
    EXPECT_GT(seen, 0) << stem;
    EXPECT_LE(seen, stored) << stem << ": the poll saw samples the library never stored\n" << run.out;
    // back() needs a non-empty string, hence the ASSERT. The share must then agree with the totals
    // to within half a percent: 199 seen of 200 stored is 99.5, so both 99% and 100% pass. The
    // extra 1e-9 absorbs rounding in the arithmetic.
    ASSERT_FALSE(c[3].empty());
    EXPECT_EQ(c[3].back(), '%') << c[3];
    // Rounded from the same counts; an exact half may round either way.
    EXPECT_LE(std::fabs(std::atof(c[3].c_str()) - 100.0 * seen / stored), 0.5 + 1e-9) << stem << "\n" << run.out;
  }
  expect_nothing_left_open(run);
}

// Columns: stream, stored/s, seen/s, seen%, stored, seen, stamp s, age ms, then the value.
TEST(QzmonMonitor, EveryOtherStreamShowsItsValue) {
  struct Expected {
    const char* stem;
    const char* value;  // how the value column of the simulator's samples starts
  };
  const Expected expected[] = {
      {"sgbm_camera", "640x400 DEPTH16"}, {"gaze_stream", "dir "},         {"iris_stream", "user "},
      {"gesture_stream", ""},             {"gps_stream", "$GPGGA,"},      {"gps_distance_stream", ""},
      {"terrestrial_magnetism_stream", "heading "},                       {"mic_stream", "3840 B rms "},
      {"object_detector", "3: person chair cup"},                         {"object_detector_RKNN3588", "3: person"},
      {"device_status_stream", "$QZSTS,"}};
  std::string streams;
  for (const Expected& e : expected) streams += (streams.empty() ? "" : ",") + std::string(e.stem);
  // Until a table shows every stream seen within its last second, then
  // Ctrl-C: GPS, GPS distance and device status deliver once a second, the
  // first a second after the start and later on a loaded machine.
  bool all_seen = false;
  const ToolRun run = run_qzmon({"monitor", "--streams", streams}, [&](const fs::path& out, pid_t pid) {
    const auto rows = last_block(read_file(out));
    // A table caught halfway has too few rows, and the poll is repeated about 10 milliseconds
    // later.
    if (rows.size() != std::size(expected)) return false;
    // Nine columns are the stem, seven figures and at least the first word of a value.
    for (const auto& row : rows)
      if (row.second.size() < 9 || !(std::atof(row.second[2].c_str()) > 0.0)) return false;
    all_seen = true;
    ::kill(pid, SIGINT);
    return true;
  });
  ASSERT_TRUE(run.exited);
  EXPECT_TRUE(all_seen) << "no table showed every stream's samples\n" << run.out;
  EXPECT_EQ(run.status, 0) << run.err;
  const auto rows = last_block(run.out);
  EXPECT_EQ(rows.size(), std::size(expected)) << run.out;
  for (const Expected& e : expected) {
    const auto row = rows.find(e.stem);
    ASSERT_NE(row, rows.end()) << e.stem << " missing\n" << run.out;
    ASSERT_GE(row->second.size(), 9u) << e.stem << ": no value\n" << run.out;
    // This table is the last one printed and may be later than the one the poll accepted, so the
    // running total in column 5 is checked, not the rate of the last second.
    EXPECT_GT(std::atol(row->second[5].c_str()), 0) << e.stem << " saw no samples\n" << run.out;
    std::string value;
    // Puts the words split by last_block together again with single blanks: "3:" and "person"
    // become "3: person".
    for (std::size_t k = 8; k < row->second.size(); ++k) value += (k > 8 ? " " : "") + row->second[k];
    EXPECT_EQ(value.rfind(e.value, 0), 0u) << e.stem << ": '" << value << "'";
    EXPECT_EQ(value.find("no reader"), std::string::npos) << e.stem;
  }
  expect_nothing_left_open(run);
}

TEST(QzmonMonitor, RedrawsInPlaceOnATerminal) {
  // Until the first redraw is out, then Ctrl-C (a table a second).
  const ToolRun run = run_qzmon({"monitor", "--streams", "slam,imu_sensor"}, [](const fs::path& out, pid_t pid) {
    // The number in the cursor code follows the stream count: three lines above the rows plus two
    // rows give 5, and the width test with three streams looks for 6.
    if (read_file(out).find("\x1b[5Aqzmon ") == std::string::npos) return false;
    ::kill(pid, SIGINT);
    return true;
  }, true);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  // Each redraw moves up over the previous table (heading, clock, column
  // names and two rows) and clears the rest of every line it writes.
  EXPECT_GE(count_of(run.out, "\x1b[5Aqzmon "), 1) << run.out;
  EXPECT_GE(count_of(run.out, "\x1b[K\nclock  "), 2) << run.out;
  EXPECT_GE(count_of(run.out, "\x1b[K\nslam "), 2) << run.out;
  EXPECT_EQ(count_of(run.out, "\n\nqzmon "), 0) << "a block per second instead of in place\n" << run.out;
  // The cursor code stands before the heading alone, so column names and rows still begin with
  // their words and last_block can read them.
  const auto rows = last_block(run.out);
  EXPECT_EQ(rows.count("slam"), 1u);
  EXPECT_EQ(rows.count("imu_sensor"), 1u);
  expect_nothing_left_open(run);
}

TEST(QzmonMonitor, JsonLinesCarryEveryStreamsFiguresWithoutFloatNoise) {
  ASSERT_TRUE(have_python()) << "python3 is in the test packages";
  // At a table a second, 2.1 seconds leave time for the two lines that the script demands at
  // least.
  const ToolRun run = run_qzmon({"monitor", "--json", "--streams=slam,imu_sensor,gps_stream", "--seconds=2.1"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  // Each line is parsed by itself through load, so a figure with float noise stops the script too.
  // The shape is checked on all lines, but samples are demanded of the last one alone, since early
  // lines may still be waiting; comparing a rate with round(x, 1) asks for one decimal at most.
  const PythonRun check = run_python(std::string(kPythonJson) + R"(
lines = open(sys.argv[1]).read().splitlines()
assert len(lines) >= 2, lines
for line in lines:
    o = load(line)
    assert sorted(o) == ['clock', 'elapsed_s', 'serial', 'streams'], o
    assert sorted(o['clock']) == ['drift_ppm', 'error_ns', 'offset_ns', 'resets', 'samples', 'usable'], o
    assert o['serial'] == 'QZSIM0001'
    assert [s['stream'] for s in o['streams']] == ['slam', 'imu_sensor', 'gps_stream'], o
    for s in o['streams']:
        assert sorted(s) == sorted(['stream', 'state', 'stored_per_s', 'stored', 'seen_per_s', 'seen',
                                    'stamp_s', 'age_ms', 'sample']), s
        assert s['state'] in ('receiving', 'waiting', 'no_reader', 'failed'), s
        if s['seen'] is not None:
            assert 0 <= s['seen'] <= s['stored'], s
        for key in ('stored_per_s', 'seen_per_s'):
            if s[key] is not None:
                assert s[key] == round(s[key], 1), s
slam, imu, gps = load(lines[-1])['streams']
for s in (slam, imu):
    assert s['state'] == 'receiving', s
    assert s['seen'] > 0 and s['stored_per_s'] > 0 and s['stamp_s'] > 0, s
assert len(slam['sample']['position']) == 3 and len(slam['sample']['quaternion']) == 4, slam
assert len(imu['sample']['accelerometer']) == 3, imu
# Once a second: maybe not there yet.
assert gps['state'] in ('receiving', 'waiting'), gps
assert (gps['sample'] is None) == (gps['state'] == 'waiting'), gps
assert gps['stored'] >= gps['seen'] >= 0, gps
)",
                                     run.out);
  EXPECT_EQ(check.status, 0) << check.output << "\n" << run.out;
  // The library's own lines go to stderr, so stdout parses line by line.
  for (const char* line : {"Slam initialized.\n", "Slam uninitialized.\n", "qzdevice destroy with id "})
    EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
}

struct Width {
  int columns;
  bool wide;  // with the stored, seen and stamp columns
};

class QzmonTerminalWidth : public ::testing::TestWithParam<Width> {};

// Every line of the table fits the terminal (one column spare, so no line
// wraps and the redraw stays in place), and narrow terminals get the narrow
// layout.
TEST_P(QzmonTerminalWidth, TableFitsAndRedrawsInPlace) {
  RunOptions options;
  options.terminal_columns = GetParam().columns;
  // Until the first redraw (heading, clock, column names, three rows) is
  // out, then Ctrl-C (a table a second).
  const ToolRun run = qzmontest::run_qzmon(
      {"monitor", "--streams", "slam,terrestrial_magnetism_stream,tof_camera"},
      [](const fs::path& out, pid_t pid) {
        if (read_file(out).find("\x1b[6Aqzmon ") == std::string::npos) return false;
        ::kill(pid, SIGINT);
        return true;
      },
      options);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_GE(count_of(run.out, "\x1b[6Aqzmon "), 1) << run.out;
  int table_lines = 0;
  std::string header;
  for (std::string line : lines_of(run.out)) {
    const std::string clear = "\x1b[K";
    // The table's own lines end with the clear code; lines without it, such as the library's, are
    // left unmeasured.
    if (line.size() < clear.size() || line.compare(line.size() - clear.size(), clear.size(), clear) != 0) continue;
    line.erase(line.size() - clear.size());
    // The first line of a redraw starts with the cursor code, which takes no room on screen: in
    // ESC[6Aqzmon the A is at index 3, so 4 characters go.
    if (line.rfind("\x1b[", 0) == 0) line.erase(0, line.find('A') + 1);
    // Strictly less: at 80 columns the longest line may have 79 characters.
    EXPECT_LT(static_cast<int>(line.size()), GetParam().columns) << "'" << line << "'";
    if (line.rfind("stream ", 0) == 0) header = line;
    ++table_lines;
  }
  // One drawing has 6 lines and two have 12, so ten cannot be reached without a good part of a
  // redraw.
  EXPECT_GE(table_lines, 10) << run.out;
  ASSERT_FALSE(header.empty()) << run.out;
  for (const char* column : {"stored/s", "seen/s", "seen%"})
    EXPECT_NE(header.find(column), std::string::npos) << column << ": " << header;
  // Tested both ways: the column has to be there when wide and absent when not.
  EXPECT_EQ(header.find("stamp s") != std::string::npos, GetParam().wide) << header;
  expect_nothing_left_open(run);
}

INSTANTIATE_TEST_SUITE_P(Widths, QzmonTerminalWidth,
                         ::testing::Values(Width{60, false}, Width{80, false}, Width{109, false}, Width{110, true}));

class QzmonStopSignal : public ::testing::TestWithParam<int> {};

TEST_P(QzmonStopSignal, StopsEveryStreamAndClosesTheDevice) {
  const int signal_number = GetParam();
  // Tells a run that ended before its first table from one that was really signalled.
  bool sent = false;
  const ToolRun run = run_qzmon({"monitor", "--streams", "slam,imu_sensor,color_camera"},
                            [&](const fs::path& out, pid_t pid) {
                              // Once the first table is out the monitor loop is running.
                              if (read_file(out).find("stored/s") == std::string::npos) return false;
                              ::kill(pid, signal_number);
                              sent = true;
                              return true;
                            });
  ASSERT_TRUE(sent) << run.out;
  // A child that died of the signal would have exited false; true means qzmon caught it and left
  // through its normal end.
  ASSERT_TRUE(run.exited) << run.out;
  EXPECT_EQ(run.status, 0) << run.err;
  for (const char* line : {"Slam uninitialized.", "Imu Sensor uninitialized.", "Color Camera uninitialized."})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  EXPECT_EQ(count_of(run.out, "qzdevice destroy with id "), 1) << run.out;
  expect_nothing_left_open(run);
}

INSTANTIATE_TEST_SUITE_P(Signals, QzmonStopSignal, ::testing::Values(SIGINT, SIGTERM));

// ---- snapshot -----------------------------------------------------------------------

struct PngSize {
  bool ok = false;
  unsigned width = 0;
  unsigned height = 0;
  std::string error;
};

// Decodes the whole file, so a truncated or corrupt image fails here.
PngSize decode_png(const fs::path& path) {
  png_image image;
  // libpng's simplified reader expects a zeroed structure with version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  PngSize result;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    result.error = image.message;
    return result;
  }
  // The format must be chosen before the buffer is sized, as PNG_IMAGE_SIZE depends on it: RGBA
  // takes 4 bytes a pixel, so 1280x720 needs 3686400 bytes.
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    result.error = image.message;
    // Releases what the reader may still hold, since the decode did not run to its end.
    png_image_free(&image);
    return result;
  }
  result.ok = true;
  result.width = image.width;
  result.height = image.height;
  return result;
}

TEST(QzmonSnapshot, WritesDecodableImagesOfTheCameraSizesAndTheSamples) {
  TempDir dir;
  const fs::path out = dir.path() / "new" / "snap";  // missing parents are created
  const ToolRun run = run_qzmon({"snapshot", "--out", out.string(), "--wait", kSnapshotWait});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;

  struct Expected {
    const char* file;
    unsigned width, height;
  };
  // Legends are expected as wide as their picture and 30 high: 224x30 beside depth.png, 640x30
  // beside sgbm_depth.png. The raw images have the same size as those two pictures.
  for (const Expected& e : {Expected{"color.png", 1280, 720}, Expected{"depth.png", 224, 172},
                            Expected{"depth_raw.png", 224, 172}, Expected{"depth_legend.png", 224, 30},
                            Expected{"sgbm_depth.png", 640, 400}, Expected{"sgbm_depth_raw.png", 640, 400},
                            Expected{"sgbm_depth_legend.png", 640, 30}, Expected{"fisheye_0.png", 640, 400},
                            Expected{"eyetracking_0.png", 400, 400}}) {
    const fs::path path = out / e.file;
    const PngSize png = decode_png(path);
    ASSERT_TRUE(png.ok) << e.file << ": " << png.error;
    EXPECT_EQ(png.width, e.width) << e.file;
    EXPECT_EQ(png.height, e.height) << e.file;
    EXPECT_NE(run.out.find("wrote " + path.string() + "\n"), std::string::npos) << run.out;
  }
  const std::string json = read_file(out / "snapshot.json");
  // Plain text search, so the layout counts as well: one blank after each colon and, for some
  // keys, which field comes first in its object.
  for (const char* key : {"\"serial\": \"QZSIM0001\"", "\"slam\": {", "\"imu_sensor\": {", "\"orientation_stream\": {",
                          "\"color_camera\": {", "\"tof_camera\": {", "\"near_m\": ",
                          "\"legend_file\": \"depth_legend.png\"", "\"sgbm_camera\": {",
                          "\"legend_file\": \"sgbm_depth_legend.png\"", "\"metres_per_unit\": null",
                          "\"gaze_stream\": {\"gaze_origin\": ", "\"iris_stream\": {\"user_id\": ",
                          "\"gesture_stream\": {\"values\": ", "\"gps_stream\": {\"size\": ",
                          "\"text\": \"$GPGGA,", "\"gps_distance_stream\": {\"distance\": ",
                          "\"terrestrial_magnetism_stream\": {\"field\": ", "\"mic_stream\": {\"size\": 3840",
                          "\"object_detector\": {\"object_count\": 3", "\"label\": \"person\"",
                          "\"object_detector_RKNN3588\": {\"object_count\": 3",
                          "\"device_status_stream\": {\"size\": ", "\"text\": \"$QZSTS,"})
    EXPECT_NE(json.find(key), std::string::npos) << key << "\n" << json;
  expect_nothing_left_open(run);
}

TEST(QzmonSnapshot, JsonFileParses) {
  if (std::system("python3 -c '' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
  TempDir dir;
  const ToolRun run = run_qzmon({"snapshot", "--out", dir.path().string(), "--wait", kSnapshotWait});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string json = read_file(dir.path() / "snapshot.json");
  const PythonRun check = run_python(std::string(kPythonJson) + R"(
o = load(open(sys.argv[1]).read())
assert o['serial'] == 'QZSIM0001', o
assert len(o['slam']['position']) == 3 and o['images']['tof_camera']['near_m'] > 0, o
)",
                                     json);
  EXPECT_EQ(check.status, 0) << check.output << "\n" << json;
}

// Names of the fresh folders: snapshot-YYYYMMDD-HHMMSS, maybe -N.
bool fresh_folder_name(const std::string& name) {
  const std::string head = "snapshot-";
  // The head is 9 characters and the stamp 15, so names shorter than 24 are refused before the
  // stamp is cut out.
  if (name.rfind(head, 0) != 0 || name.size() < head.size() + 15) return false;
  const std::string stamp = name.substr(head.size(), 15);
  // Index 8 is the dash between the 8 date digits and the 6 time digits; the other 14 places must
  // be digits.
  for (std::size_t i = 0; i < stamp.size(); ++i)
    if (i == 8 ? stamp[i] != '-' : !std::isdigit(static_cast<unsigned char>(stamp[i]))) return false;
  const std::string rest = name.substr(head.size() + 15);
  // "-2" passes as a suffix, a bare "-" does not.
  return rest.empty() || (rest.size() >= 2 && rest[0] == '-' &&
                          std::all_of(rest.begin() + 1, rest.end(), [](char c) { return std::isdigit(c) != 0; }));
}

std::string folder_of(const ToolRun& run) {
  const std::vector<std::string> out = lines_of(run.out);
  for (const std::string& line : out)
    if (line.rfind("snapshot in ", 0) == 0) return line.substr(12);
  return "";
}

// Without --out every run writes into a new folder and says which; a name
// already taken (an earlier snapshot in the same second) is never reused.
TEST(QzmonSnapshot, WritesEachRunIntoAFreshFolder) {
  TempDir cwd;
  // The names of the next few seconds are taken already, each holding a file.
  std::vector<std::string> taken;
  const std::time_t now = std::time(nullptr);
  // Five names, from this second to four seconds ahead, so qzmon meets a taken one if it picks its
  // name within that span. They are built from local time in the pattern that fresh_folder_name
  // checks.
  for (int s = 0; s < 5; ++s) {
    const std::time_t t = now + s;
    std::tm local{};
    localtime_r(&t, &local);
    char name[32];
    std::strftime(name, sizeof name, "snapshot-%Y%m%d-%H%M%S", &local);
    fs::create_directory(cwd.path() / name);
    // This text is compared at the end to show that no earlier file was overwritten.
    std::ofstream(cwd.path() / name / "snapshot.json") << "earlier";
    taken.push_back(name);
  }
  RunOptions options;
  options.cwd = cwd.path();
  std::vector<std::string> folders;
  for (int run_number = 0; run_number < 2; ++run_number) {
    const ToolRun run = run_qzmon({"snapshot", "--wait", kSnapshotWait}, options);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string folder = folder_of(run);
    EXPECT_TRUE(fresh_folder_name(folder)) << "'" << folder << "'\n" << run.out;
    EXPECT_EQ(std::find(taken.begin(), taken.end(), folder), taken.end()) << folder << " was taken";
    EXPECT_EQ(std::find(folders.begin(), folders.end(), folder), folders.end()) << folder << " written twice";
    // qzmon names the folder relative to its own working directory, so it is joined to cwd here.
    EXPECT_TRUE(fs::is_regular_file(cwd.path() / folder / "snapshot.json")) << folder;
    EXPECT_NE(run.out.find("wrote " + folder + "/color.png\n"), std::string::npos) << run.out;
    folders.push_back(folder);
    expect_nothing_left_open(run);
  }
  for (const std::string& name : taken) EXPECT_EQ(read_file(cwd.path() / name / "snapshot.json"), "earlier") << name;
}

TEST(QzmonSnapshot, AFailedRunLeavesNoFolder) {
  TempDir cwd;
  RunOptions options;
  options.cwd = cwd.path();
  const ToolRun run = run_qzmon({"snapshot", "--serial", "NOSUCH42"}, options);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 1);
  // The message is evaluated just on failure, when the folder has an entry; on an empty folder the
  // iterator could not be dereferenced.
  EXPECT_TRUE(fs::is_empty(cwd.path())) << fs::directory_iterator(cwd.path())->path();
}

// A snapshot taken before the cameras delivered reports each missing sample
// once, in qzmon's line, not again in the library's "no data" line.
TEST(QzmonSnapshot, AMissingSampleIsReportedOnce) {
  TempDir dir;
  // A microsecond is very short for starting cameras, but the outcome still depends on timing, so
  // the checks below hold either way: an empty stderr goes with status 0, and reported missing
  // samples with status 1.
  const ToolRun run = run_qzmon({"snapshot", "--out", dir.path().string(), "--wait", "1e-6"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.err.find("no data received yet"), std::string::npos) << run.err;
  for (const std::string& line : run.err_lines()) EXPECT_EQ(line.rfind("qzmon: no ", 0), 0u) << line;
  EXPECT_EQ(run.status, run.err.empty() ? 0 : 1) << run.err;
  expect_nothing_left_open(run);
}

}  // namespace
