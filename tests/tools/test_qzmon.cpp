// qzmon driven as a subprocess against the simulator's default world: its
// arguments and exit codes, the monitor table, stopping on a signal, and the
// snapshot's files.
#include <algorithm>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qz_streams.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Only to stop a hung child; nothing is asserted about how long a run takes.
constexpr auto kGiveUp = std::chrono::seconds(60);

const std::vector<std::string> kAllStems = {
#define QZMON_TEST_STEM(stem, ...) #stem,
    QZ_STREAM_TABLE(QZMON_TEST_STEM)
#undef QZMON_TEST_STEM
};

const std::vector<std::string> kDefaultStems = {"slam",         "imu_sensor",      "orientation_stream",
                                                "color_camera", "tof_camera",      "fisheye_cameras",
                                                "eyetracking_camera"};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qzmon-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct ToolRun {
  bool exited = false;  // false: killed by a signal or given up on
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> err_lines() const { return lines_of(err); }
};

// The master side of a pseudo-terminal for the child's stdout.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name) slave_ = name;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Terminal() {
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  bool ok() const { return !slave_.empty(); }
  const std::string& slave() const { return slave_; }
  // Reads what is there; the terminal's CR LF line ends come back as LF.
  void drain() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(master_, buffer, sizeof buffer)) > 0)
      for (ssize_t i = 0; i < n; ++i)
        if (buffer[i] != '\r') text_ += buffer[i];
  }
  const std::string& text() const { return text_; }

 private:
  int master_ = -1;
  std::string slave_;
  std::string text_;
};

// Runs qzmon with `args`, stdout and stderr to files (stdout to a terminal
// with `on_terminal`). `while_running`, if given, is called with the stdout
// file's path and the child's pid until it returns true, then the child is
// waited for.
ToolRun run_qzmon(const std::vector<std::string>& args,
                  const std::function<bool(const fs::path&, pid_t)>& while_running = nullptr,
                  bool on_terminal = false) {
  TempDir dir;
  Terminal terminal;
  if (on_terminal && !terminal.ok()) {
    ADD_FAILURE() << "no pseudo-terminal";
    return ToolRun{};
  }
  const fs::path out = dir.path() / "stdout", err = dir.path() / "stderr";
  std::vector<std::string> argv_text = {QZMON_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (on_terminal)
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, terminal.slave().c_str(), O_WRONLY | O_NOCTTY, 0);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, QZMON_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ToolRun run;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << QZMON_PATH << ": " << spawned;
    return run;
  }
  const Clock::time_point give_up = Clock::now() + kGiveUp;
  bool done_early = !while_running;
  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0) {
    if (Clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "qzmon did not finish; killed";
      waited = pid;
      break;
    }
    if (!done_early) done_early = while_running(out, pid);
    if (on_terminal) terminal.drain();  // a full terminal would stall the child
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (on_terminal) terminal.drain();
  run.out = on_terminal ? terminal.text() : read_file(out);
  run.err = read_file(err);
  if (waited == pid && WIFEXITED(status)) {
    run.exited = true;
    run.status = WEXITSTATUS(status);
  }
  return run;
}

// Every device the run opened it also closed.
void expect_nothing_left_open(const ToolRun& run) {
  EXPECT_EQ(count_of(run.out, "Initializing device with serial number: "), count_of(run.out, "qzdevice destroy with id "))
      << run.out;
  for (const std::string& line : lines_of(run.out)) {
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
  std::size_t header = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind("stream ", 0) == 0) header = i;
  std::map<std::string, std::vector<std::string>> rows;
  for (std::size_t i = header + 1; i < lines.size() && !lines[i].empty(); ++i) {
    std::istringstream in(lines[i]);
    std::vector<std::string> columns;
    for (std::string column; in >> column;) columns.push_back(column);
    if (!columns.empty()) rows[columns[0]] = columns;
  }
  return rows;
}

// ---- arguments ---------------------------------------------------------------

TEST(QzmonArguments, HelpNamesEveryCommandAndStream) {
  const ToolRun run = run_qzmon({"--help"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind("usage: qzmon", 0), 0u) << run.out;
  for (const char* command : {"list", "monitor", "snapshot"}) EXPECT_NE(run.out.find(command), std::string::npos);
  EXPECT_NE(run.out.find("sgbm_camera is started with an empty configuration text"), std::string::npos) << run.out;
  for (const std::string& stem : kAllStems) EXPECT_NE(run.out.find(" " + stem), std::string::npos) << stem;
  EXPECT_EQ(run.err, "");
}

struct BadArguments {
  std::vector<std::string> args;
  std::string mentioned;  // what the error line must name
};

class QzmonBadArguments : public ::testing::TestWithParam<BadArguments> {};

TEST_P(QzmonBadArguments, FailWithOneLineAndLeaveNothingOpen) {
  const ToolRun run = run_qzmon(GetParam().args);
  ASSERT_TRUE(run.exited);
  EXPECT_NE(run.status, 0);
  const std::vector<std::string> err = run.err_lines();
  ASSERT_EQ(err.size(), 1u) << run.err;
  EXPECT_EQ(err[0].rfind("qzmon: ", 0), 0u) << err[0];
  EXPECT_NE(err[0].find(GetParam().mentioned), std::string::npos) << err[0];
  expect_nothing_left_open(run);
}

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
                      BadArguments{{"snapshot", "--out", "/dev/null"}, "/dev/null"}));

// ---- list ----------------------------------------------------------------------

TEST(QzmonList, PrintsTheDefaultDevice) {
  const ToolRun run = run_qzmon({"list", "--timeout", "0.5"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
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
  EXPECT_EQ(count_of(run.out, "\n" + std::string(43, '*') + "\n"), 1) << run.out;
  EXPECT_EQ(count_of(run.out, "Initializing device with serial number: QZSIM0001\n"), 1) << run.out;
  expect_nothing_left_open(run);
}

// ---- monitor ---------------------------------------------------------------------

TEST(QzmonMonitor, ShowsEveryDefaultStreamReceivingSamples) {
  const ToolRun run = run_qzmon({"monitor", "--seconds", "2"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  const auto rows = last_block(run.out);
  EXPECT_EQ(rows.size(), kDefaultStems.size()) << run.out;
  for (const std::string& stem : kDefaultStems) {
    const auto row = rows.find(stem);
    ASSERT_NE(row, rows.end()) << stem << " missing\n" << run.out;
    ASSERT_GE(row->second.size(), 2u);
    EXPECT_GT(std::atof(row->second[1].c_str()), 0.0) << stem << " saw no samples\n" << run.out;
    ASSERT_GT(row->second.size(), 3u) << run.out;
    EXPECT_GE(std::atof(row->second[2].c_str()), std::atof(row->second[1].c_str()) * 0.5)
        << stem << ": the library stored far fewer samples than the poller saw\n" << run.out;
    EXPECT_TRUE(std::all_of(row->second[3].begin(), row->second[3].end(), ::isdigit))
        << stem << ": missed count '" << row->second[3] << "'";
  }
  expect_nothing_left_open(run);
}

// Columns: stream, rate/s, stored/s, missed, latest stamp, age, then the value.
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
  // GPS and GPS distance deliver once a second: the last table comes after the second sample.
  const ToolRun run = run_qzmon({"monitor", "--streams", streams, "--seconds", "2.5"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  const auto rows = last_block(run.out);
  EXPECT_EQ(rows.size(), std::size(expected)) << run.out;
  for (const Expected& e : expected) {
    const auto row = rows.find(e.stem);
    ASSERT_NE(row, rows.end()) << e.stem << " missing\n" << run.out;
    ASSERT_GE(row->second.size(), 7u) << e.stem << ": no value\n" << run.out;
    EXPECT_GT(std::atof(row->second[1].c_str()), 0.0) << e.stem << " saw no samples\n" << run.out;
    std::string value;
    for (std::size_t k = 6; k < row->second.size(); ++k) value += (k > 6 ? " " : "") + row->second[k];
    EXPECT_EQ(value.rfind(e.value, 0), 0u) << e.stem << ": '" << value << "'";
    EXPECT_EQ(value.find("no reader"), std::string::npos) << e.stem;
  }
  expect_nothing_left_open(run);
}

TEST(QzmonMonitor, RedrawsInPlaceOnATerminal) {
  const ToolRun run = run_qzmon({"monitor", "--streams", "slam,imu_sensor", "--seconds", "1"}, nullptr, true);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  // Each redraw moves up over the previous table (heading, column names and
  // two rows) and clears the rest of every line it writes.
  EXPECT_GE(count_of(run.out, "\x1b[4Aqzmon "), 1) << run.out;
  EXPECT_GE(count_of(run.out, "\x1b[K\nslam "), 2) << run.out;
  EXPECT_EQ(count_of(run.out, "\n\nqzmon "), 0) << "a block per second instead of in place\n" << run.out;
  const auto rows = last_block(run.out);
  EXPECT_EQ(rows.count("slam"), 1u);
  EXPECT_EQ(rows.count("imu_sensor"), 1u);
  expect_nothing_left_open(run);
}

class QzmonStopSignal : public ::testing::TestWithParam<int> {};

TEST_P(QzmonStopSignal, StopsEveryStreamAndClosesTheDevice) {
  const int signal_number = GetParam();
  bool sent = false;
  const ToolRun run = run_qzmon({"monitor", "--streams", "slam,imu_sensor,color_camera"},
                            [&](const fs::path& out, pid_t pid) {
                              // Once the first table is out the monitor loop is running.
                              if (read_file(out).find("rate/s") == std::string::npos) return false;
                              ::kill(pid, signal_number);
                              sent = true;
                              return true;
                            });
  ASSERT_TRUE(sent) << run.out;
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
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  PngSize result;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    result.error = image.message;
    return result;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    result.error = image.message;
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
  const ToolRun run = run_qzmon({"snapshot", "--out", out.string()});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;

  struct Expected {
    const char* file;
    unsigned width, height;
  };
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
  const ToolRun run = run_qzmon({"snapshot", "--out", dir.path().string()});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string check = "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' '" +
                            (dir.path() / "snapshot.json").string() + "'";
  EXPECT_EQ(std::system(check.c_str()), 0) << read_file(dir.path() / "snapshot.json");
}

}  // namespace
