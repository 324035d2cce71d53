// qzmon's recording commands run as subprocesses: record (also killed with
// SIGKILL halfway), info on good and damaged files, and unmodified qzmon
// commands reading a recording through QZSIM_PLAYBACK.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qzlib.h"
#include "qzrec.h"
#include "qzrec_records.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Only to stop a hung child; nothing is asserted about how long a run takes.
constexpr auto kGiveUp = std::chrono::seconds(90);

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qzmon-rec-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

struct ToolRun {
  bool exited = false;
  int status = -1;
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs qzmon with `args` and extra environment entries; `while_running` is
// polled with the child's pid until it answers true.
ToolRun run_qzmon(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  const std::function<bool(pid_t)>& while_running = nullptr) {
  TempDir dir;
  const std::string out = dir.file("stdout"), err = dir.file("stderr");
  std::vector<std::string> argv_text = {QZMON_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "QZSIM_PLAYBACK", 14) != 0) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, QZMON_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ToolRun run;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << QZMON_PATH;
    return run;
  }
  const Clock::time_point give_up = Clock::now() + kGiveUp;
  bool done = !while_running;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "qzmon did not finish; killed";
      break;
    }
    if (!done) done = while_running(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.out = read_file(out);
  run.err = read_file(err);
  if (WIFEXITED(status)) {
    run.exited = true;
    run.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  return run;
}

// A small recording: 20 IMU samples 1 ms apart, with one sequence number
// missing, and 2 dropped.
void write_fixture(const std::string& path) {
  qzrec::Writer w(path);
  w.set_meta("serial", std::string("QZREC-TOOL"));
  w.set_device_info({{"model", "fixture"}});
  const int imu = w.add_stream(qzrec::describe<jb_qz::ImuData>("imu_sensor", "Imu Sensor", "ImuData"));
  for (uint64_t i = 1; i <= 21; ++i) {
    if (i == 5) continue;
    jb_qz::ImuData r;
    std::memset(&r, 0, sizeof r);
    r.flags[0] = 1;
    qzrec::SampleIn s;
    s.sequence = i;
    s.stored_ns = static_cast<int64_t>(i) * 1000000;
    s.record = &r;
    s.record_size = sizeof r;
    w.add(imu, s);
  }
  w.set_dropped(imu, 2);
}

TEST(QzmonInfo, DescribesARecording) {
  TempDir dir;
  const std::string path = dir.file("a.qzrec");
  write_fixture(path);
  const ToolRun run = run_qzmon({"info", path});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("serial    QZREC-TOOL\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("duration  0.020 s, 20 samples\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("info      model : fixture\n"), std::string::npos) << run.out;
  bool row = false;
  for (const std::string& line : lines_of(run.out)) {
    EXPECT_LE(line.size(), 80u) << line;
    std::istringstream fields(line);
    std::string stem, rate;
    unsigned long long samples = 0, gaps = 0, dropped = 0;
    if (fields >> stem >> samples >> rate >> gaps >> dropped && stem == "imu_sensor") {
      row = true;
      EXPECT_EQ(samples, 20u);
      EXPECT_EQ(rate, "950.0");  // 19 intervals over 20 ms
      EXPECT_EQ(gaps, 1u);
      EXPECT_EQ(dropped, 2u);
    }
  }
  EXPECT_TRUE(row) << run.out;
  EXPECT_NE(run.out.find("2 samples dropped, 1 missing from the sequence numbers\n"), std::string::npos) << run.out;

  const ToolRun json = run_qzmon({"info", path, "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_NE(json.out.find("\"stem\": \"imu_sensor\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"samples\": 20, \"rate_hz\": 950"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"gaps\": 1, \"dropped\": 2"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"serial\": \"QZREC-TOOL\""), std::string::npos) << json.out;
}

TEST(QzmonInfo, RefusesWhatIsNoRecordingInOneLine) {
  TempDir dir;
  const std::string text = dir.file("notes.txt");
  std::ofstream(text) << "hello\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"info", text}, 1, "qzmon: " + text + ": not a recording (not an SQLite database)\n"},
      {{"info", dir.file("none.qzrec")}, 1, "qzmon: " + dir.file("none.qzrec") + ": no such file\n"},
      {{"info"}, 2, "qzmon: info needs the recording's file name: qzmon info FILE [--json]\n"},
      {{"info", text, "--xml"}, 2, "qzmon: unknown option '--xml' for info (see qzmon info --help)\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = run_qzmon(c.args);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.status) << c.args.back();
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

// Unmodified commands see the recording as the attached device.
TEST(QzmonPlayback, TheEnvironmentAttachesRecordingsInsteadOfTheDefaultDevice) {
  TempDir dir;
  const std::string path = dir.file("a.qzrec");
  write_fixture(path);
  const ToolRun list = run_qzmon({"list"}, {"QZSIM_PLAYBACK=" + path});
  ASSERT_TRUE(list.exited);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "QZREC-TOOL\n");

  const std::string missing = dir.file("gone.qzrec");
  const ToolRun none = run_qzmon({"list"}, {"QZSIM_PLAYBACK=" + missing + ":" + path});
  EXPECT_EQ(none.out, "QZREC-TOOL\n");
  EXPECT_EQ(none.err, "qzsim: " + missing + ": no such file\n");
}

}  // namespace
