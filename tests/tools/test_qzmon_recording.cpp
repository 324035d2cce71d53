// qzmon's recording commands run as subprocesses: record (also killed with
// SIGKILL halfway), info on good and damaged files, and unmodified qzmon
// commands reading a recording through QZSIM_PLAYBACK.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qzlib.h"
#include "qzmon_run.h"
#include "qzrec.h"
#include "qzrec_records.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qzmontest::lines_of;
using qzmontest::read_file;
using qzmontest::ToolRun;
using qztest::TempDir;

// Runs qzmon with `args` and extra environment entries, none of the test's
// own playback settings; `while_running` is polled with the child's pid
// until it answers true.
ToolRun run_qzmon(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  const std::function<bool(pid_t)>& while_running = nullptr) {
  qzmontest::RunOptions options;
  options.env = env;
  options.env_dropped = {"QZSIM_PLAYBACK"};
  options.give_up = std::chrono::seconds(90);
  std::function<bool(const fs::path&, pid_t)> poll;
  if (while_running) poll = [&](const fs::path&, pid_t pid) { return while_running(pid); };
  return qzmontest::run_qzmon(args, poll, options);
}

// Runs `qzmon record --out path` with `args` until what it committed to
// `path` is `enough`, then sends `signal`: the run lasts as long as the
// samples take to come, with no window they must come within.
ToolRun record_until(const std::string& path, const std::vector<std::string>& args, int signal,
                     const std::function<bool(const qzrec::Reader&)>& enough) {
  std::vector<std::string> all = {"record", "--out", path};
  all.insert(all.end(), args.begin(), args.end());
  return run_qzmon(all, {}, [&](pid_t pid) {
    try {
      const qzrec::Reader reader(path);
      if (!enough(reader)) return false;
    } catch (const qzrec::Error&) {
      return false;  // not created yet
    }
    ::kill(pid, signal);
    return true;
  });
}

uint64_t samples_of(const qzrec::Reader& reader, const std::string& stem) {
  const qzrec::StreamInfo* info = reader.stream(stem);
  return info ? info->samples : 0;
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

// What a file says reaches the terminal with its control characters
// escaped: one line per entry, no escape sequence, no carriage return.
TEST(QzmonInfo, ShowsControlCharactersOfTheFileEscaped) {
  TempDir dir;
  const std::string path = dir.file("hostile.qzrec");
  {
    qzrec::Writer w(path);
    w.set_meta("serial", std::string("QZ\x1b[2J"));
    w.set_device_info({{"model", "\x1b]0;owned\x07"}, {"note", "one\nline\r"}});
    w.add_setting(1, "color_camera", "brightness", "7\x1b[31m");
  }
  const ToolRun run = run_qzmon({"info", path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("serial    QZ\\x1b[2J\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("info      model : \\x1b]0;owned\\x07\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("info      note : one\\x0aline\\x0d\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("setting   color_camera brightness = 7\\x1b[31m\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find_first_of("\x1b\r\x07"), std::string::npos) << run.out;
}

TEST(QzmonInfo, RefusesWhatIsNoRecordingInOneLine) {
  TempDir dir;
  const std::string text = dir.file("notes.txt");
  std::ofstream(text) << "hello\n";
  // Store times at the two ends of the clock: once "duration -0.000 s".
  const std::string extremes = dir.file("extremes.qzrec");
  {
    qzrec::Writer w(extremes);
    const int imu = w.add_stream(qzrec::describe<jb_qz::ImuData>("imu_sensor", "Imu Sensor", "ImuData"));
    jb_qz::ImuData r{};
    qzrec::SampleIn s;
    s.record = &r;
    s.record_size = sizeof r;
    for (const int64_t at : {INT64_MIN, INT64_MAX}) {
      ++s.sequence;
      s.stored_ns = at;
      w.add(imu, s);
    }
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"info", text}, 1, "qzmon: " + text + ": not a recording (not an SQLite database)\n"},
      {{"info", extremes}, 1,
       "qzmon: " + extremes +
           ": damaged (stream imu_sensor: a sample stored at -9223372036854775808 ns, outside the recording's time)\n"},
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

  // Two recordings of one device: the first named plays, the clash is told.
  const std::string copy = dir.file("copy.qzrec");
  fs::copy_file(path, copy);
  const ToolRun both = run_qzmon({"list"}, {"QZSIM_PLAYBACK=" + path + ":" + copy});
  EXPECT_EQ(both.out, "QZREC-TOOL\n");
  EXPECT_EQ(both.err, "qzsim: " + copy + ": plays device QZREC-TOOL, which " + path + " plays already; not attached\n");
}

// ---- qzmon record ---------------------------------------------------------------------

// Records the default simulated device's IMU and colour camera until the
// file holds more than 100 IMU samples and 3 colour frames.
// The commands that wait for samples end at the end of a replay that does
// not loop, saying so, instead of waiting for ever.
TEST(QzmonPlayback, CommandsEndAtTheEndOfARecording) {
  TempDir dir;
  const std::string path = dir.file("short.qzrec");
  write_fixture(path);
  const std::vector<std::string> env = {"QZSIM_PLAYBACK=" + path, "QZSIM_PLAYBACK_SPEED=max"};

  const ToolRun monitor = run_qzmon({"monitor", "--streams", "imu_sensor"}, env);
  ASSERT_TRUE(monitor.exited);
  EXPECT_EQ(monitor.status, 0) << monitor.err;
  // After the last table, which counts every sample stored.
  const std::size_t end = monitor.out.find("\nend of recording\n");
  ASSERT_NE(end, std::string::npos) << monitor.out;
  EXPECT_NE(monitor.out.rfind(" 20 ", end), std::string::npos) << monitor.out;

  const ToolRun json = run_qzmon({"monitor", "--streams", "imu_sensor", "--json"}, env);
  ASSERT_TRUE(json.exited);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.err.find("\nqzmon: end of recording\n"), std::string::npos) << json.err;  // stdout: JSON lines only
  for (const std::string& line : lines_of(json.out)) EXPECT_EQ(line.front(), '{') << line;

  const std::string copy = dir.file("copy.qzrec");
  const ToolRun record = run_qzmon({"record", "--out", copy, "--streams", "imu_sensor"}, env);
  ASSERT_TRUE(record.exited);
  EXPECT_EQ(record.status, 0) << record.err;
  EXPECT_NE(record.out.find("\nend of recording\n"), std::string::npos) << record.out;
  EXPECT_EQ(samples_of(qzrec::Reader(copy), "imu_sensor"), 20u);

  // A snapshot waits for a sample of every stream; the recorded cameras have
  // none, so the end of the recording ends the wait and the snapshot says
  // what is missing.
  const std::string partial = dir.file("partial.qzrec");
  {
    qzrec::Writer w(partial);
    w.set_meta("serial", std::string("QZREC-PART"));
    for (const char* stem : {"color_camera", "tof_camera", "sgbm_camera", "fisheye_cameras", "eyetracking_camera",
                             "slam", "imu_sensor", "orientation_stream", "gaze_stream", "iris_stream",
                             "gesture_stream", "gps_stream", "gps_distance_stream", "terrestrial_magnetism_stream",
                             "mic_stream", "object_detector", "object_detector_RKNN3588", "device_status_stream"}) {
      const qzrec::ReaderRow& row = qzrec::reader_rows()[static_cast<std::size_t>(qzrec::kept_row(stem))];
      qzrec::StreamDesc desc;
      desc.stem = stem;
      desc.name = stem;
      desc.record = row.record;
      desc.record_size = row.record_size;
      desc.payload = row.reference ? qzrec::Payload::kZstd : qzrec::Payload::kNone;
      w.add_stream(desc);
    }
  }
  const ToolRun snap = run_qzmon({"snapshot", "--out", dir.file("snap"), "--wait", "60"},
                                 {"QZSIM_PLAYBACK=" + partial, "QZSIM_PLAYBACK_SPEED=max"});
  ASSERT_TRUE(snap.exited);
  EXPECT_EQ(snap.status, 1);
  EXPECT_NE(snap.out.find("\nend of recording\n"), std::string::npos) << snap.out;
}

TEST(QzmonRecord, RecordsEverySampleAndReportsNoDrops) {
  TempDir dir;
  const std::string path = dir.file("run.qzrec");
  const ToolRun run = record_until(path, {"--streams", "imu_sensor,color_camera"}, SIGINT, [](const qzrec::Reader& r) {
    return samples_of(r, "imu_sensor") > 100 && samples_of(r, "color_camera") > 3;
  });
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\n0 samples dropped\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Imu Sensor uninitialized."), std::string::npos) << run.out;
  qzrec::Reader reader(path);
  EXPECT_EQ(reader.meta_text("serial"), "QZSIM0001");
  EXPECT_EQ(reader.device_info().at("model"), "QZ Tracker (simulated)");
  EXPECT_EQ(reader.meta_text("library_version"), qz_get_version_string());
  const qzrec::StreamInfo* imu = reader.stream("imu_sensor");
  ASSERT_NE(imu, nullptr);
  EXPECT_GT(imu->samples, 100u);
  EXPECT_EQ(imu->first_sequence, 1u);  // the queue was there before the first sample
  EXPECT_EQ(imu->gaps(), 0u);
  EXPECT_EQ(imu->dropped, 0u);
  const qzrec::StreamInfo* color = reader.stream("color_camera");
  ASSERT_NE(color, nullptr);
  EXPECT_GT(color->samples, 3u);
  EXPECT_EQ(color->raw_payload_bytes, color->samples * 1280 * 720 * 3);
  // The size and the span the recorder ends with are the ones qzmon info shows.
  const ToolRun info = run_qzmon({"info", path});
  ASSERT_EQ(info.status, 0) << info.err;
  char megabytes[32] = {}, seconds[32] = {};
  const std::size_t at = run.out.find("\nfile ");
  ASSERT_NE(at, std::string::npos) << run.out;
  ASSERT_EQ(std::sscanf(run.out.c_str() + at, "\nfile %31s MB, %31s s from the first sample to the last", megabytes,
                        seconds),
            2)
      << run.out;
  EXPECT_NE(info.out.find(std::string("\nsize      ") + megabytes + " MB,"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(std::string("\nduration  ") + seconds + " s,"), std::string::npos) << info.out;
  EXPECT_EQ(reader.stream("slam"), nullptr);  // not asked for
  // Every sample is the simulator's: stamps as documented in qzsim.h.
  qzrec::Reader::Cursor cursor(reader, color->id);
  qzrec::Sample s;
  while (cursor.next(s)) {
    ASSERT_TRUE(s.has_device_time);
    EXPECT_EQ(s.payload[0], s.device_ns % 8);
  }
}

// SIGINT ends a recording cleanly; SIGKILL leaves a file holding every
// sample up to the last commit, which opens and reads whole.
TEST(QzmonRecord, StopsCleanlyAtCtrlCAndSurvivesKill) {
  for (int signal : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    const std::string path = dir.file("run.qzrec");
    // Once committed samples can be read, the signal comes.
    const ToolRun run = record_until(path, {"--streams", "imu_sensor,color_camera,slam"}, signal,
                                     [](const qzrec::Reader& r) { return samples_of(r, "imu_sensor") >= 50; });
    if (signal == SIGINT) {
      ASSERT_TRUE(run.exited);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.out.find("samples dropped"), std::string::npos);
    } else {
      EXPECT_EQ(run.signal, SIGKILL);
    }
    uint64_t read = 0;
    qzrec::Reader reader(path);
    for (const auto& stream : reader.streams()) {
      qzrec::Reader::Cursor cursor(reader, stream.id);
      qzrec::Sample s;
      while (cursor.next(s)) ++read;
      EXPECT_EQ(stream.gaps(), 0u) << stream.desc.stem;
    }
    EXPECT_GE(read, 50u);
    // Reading changes nothing, neither the file nor a log a killed recorder left.
    const std::string file = read_file(path), log = read_file(path + "-wal");
    const ToolRun info = run_qzmon({"info", path});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(read_file(path) == file && read_file(path + "-wal") == log) << "qzmon info changed the recording";
  }
}

// A log of commits a recorder never merged (a copy taken while it records):
// info reads those samples, names them, says how to keep and merge them, and
// leaves both files as they were.
TEST(QzmonInfo, ReportsSamplesOnlyInTheLogAndLeavesItAlone) {
  TempDir dir;
  const std::string live = dir.file("live.qzrec"), copy = dir.file("copy.qzrec");
  {
    qzrec::Writer w(live);
    const int imu = w.add_stream(qzrec::describe<jb_qz::ImuData>("imu_sensor", "Imu Sensor", "ImuData"));
    w.commit();
    fs::copy_file(live, copy);  // the streams table merged, no sample yet
    jb_qz::ImuData r{};
    qzrec::SampleIn s;
    s.record = &r;
    s.record_size = sizeof r;
    for (s.sequence = 1; s.sequence <= 7; ++s.sequence) {
      s.stored_ns = static_cast<int64_t>(s.sequence) * 1000000;
      w.add(imu, s);
    }
    w.commit();
    fs::copy_file(live + "-wal", copy + "-wal");
  }
  const std::string file = read_file(copy), log = read_file(copy + "-wal");
  ASSERT_FALSE(log.empty());
  const ToolRun info = run_qzmon({"info", copy});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("duration  0.006 s, 7 samples\nunmerged  7 samples are only in " + copy + "-wal"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("sqlite3 " + copy + " 'PRAGMA wal_checkpoint(TRUNCATE)' merges it\n"), std::string::npos);
  const ToolRun json = run_qzmon({"info", copy, "--json"});
  EXPECT_NE(json.out.find("\"unmerged_samples\": 7,"), std::string::npos) << json.out;
  EXPECT_EQ(read_file(copy), file);
  EXPECT_EQ(read_file(copy + "-wal"), log);
}

// A file that cannot grow (a size limit, as a full disk would): the
// recording ends at the failed write with exit 1, one line saying why, and a
// summary of how many samples reached the file (the file holds exactly those)
// and how many were lost.
TEST(QzmonRecord, AFailedWriteEndsTheRecordingAndSaysWhatTheFileHolds) {
  TempDir dir;
  const std::string path = dir.file("full.qzrec");
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit limit = before;
  limit.rlim_cur = 2 << 20;
  // Inherited by qzmon: writes past 2 MB fail (EFBIG) instead of ending it.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const ToolRun run = run_qzmon({"record", "--out", path, "--streams", "color_camera,imu_sensor", "--seconds", "60"});
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 1) << run.out;
  const std::vector<std::string> errors = run.err_lines();
  ASSERT_EQ(errors.size(), 1u) << run.err;
  EXPECT_EQ(errors[0].rfind("qzmon: " + path + ": ", 0), 0u) << errors[0];
  const std::size_t at = run.out.find(" until writing failed: ");
  ASSERT_NE(at, std::string::npos) << run.out;
  const unsigned long long kept = std::strtoull(run.out.c_str() + at + 23, nullptr, 10);
  const std::size_t reached = run.out.find(" samples reached the file, ", at);
  ASSERT_NE(reached, std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" were lost\n", at), std::string::npos) << run.out;
  // At least the sample whose write failed was taken and never stored.
  EXPECT_GT(std::strtoull(run.out.c_str() + reached + 27, nullptr, 10), 0u) << run.out;
  uint64_t held = 0;
  const qzrec::Reader reader(path);
  for (const auto& stream : reader.streams()) held += stream.samples;
  EXPECT_EQ(held, kept) << run.out;
}

TEST(QzmonRecord, RefusesBadRequestsInOneLine) {
  TempDir dir;
  const std::string existing = dir.file("old.qzrec");
  std::ofstream(existing) << "keep me\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"record"}, {}, 2, "qzmon: record needs --out FILE\n"},
      {{"record", "--out", existing, "--seconds", "1"}, {}, 1,
       "qzmon: " + existing + ": already exists; not overwritten\n"},
      {{"record", "--out", dir.file("a.qzrec"), "--streams", "warp_drive"}, {}, 2,
       "qzmon: unknown stream 'warp_drive' (see qzmon --help for the stream names)\n"},
      // Short names as the Python binding takes them pass; a name that fits
      // no stream or several does not.
      {{"record", "--out", dir.file("a.qzrec"), "--streams", "imu,color,imu_sensor,camera"}, {}, 2,
       "qzmon: unknown stream 'camera' (see qzmon --help for the stream names)\n"},
      {{"record", "--out", dir.file("b.qzrec"), "--seconds", "1"}, {"QZSIM_PLAYBACK=" + dir.file("none.qzrec")}, 1,
       "qzmon: no device attached: qzsim: " + dir.file("none.qzrec") + ": no such file\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = run_qzmon(c.args, c.env);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.status) << c.args.back();
    EXPECT_EQ(run.err, c.err);
  }
  const ToolRun bad_set = run_qzmon({"record", "--out", dir.file("c.qzrec"), "--set", "warp=9"});
  EXPECT_EQ(bad_set.status, 2);
  EXPECT_EQ(bad_set.err, "qzmon: --set needs N=V, N a camera setting such as color_camera_brightness, got 'warp=9'\n");
  const ToolRun bad_value = run_qzmon({"record", "--out", dir.file("c.qzrec"), "--set", "color_camera_brightness=x"});
  EXPECT_EQ(bad_value.err, "qzmon: --set color_camera_brightness needs a whole number, got 'x'\n");
  EXPECT_EQ(read_file(existing), "keep me\n");
  EXPECT_FALSE(fs::exists(dir.file("b.qzrec")));
}

// Settings made at the start are kept with their outcome, and shown by info.
TEST(QzmonRecord, KeepsTheSettingsItMade) {
  TempDir dir;
  const std::string path = dir.file("set.qzrec");
  const ToolRun run = run_qzmon({"record", "--out", path, "--seconds", "0.3", "--streams", "color_camera", "--set",
                                 "color_camera_brightness=7", "--set=tof_camera_framerate=12.5"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("qzmon: tof_camera_framerate=12.5 not applied, code -1\n"), std::string::npos) << run.err;
  qzrec::Reader reader(path);
  const auto settings = reader.settings();
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings[0].stream, "color_camera");
  EXPECT_EQ(settings[0].name, "brightness");
  EXPECT_EQ(settings[0].value, "7 (accepted)");
  EXPECT_EQ(settings[1].stream, "tof_camera");
  EXPECT_EQ(settings[1].value, "12.5 (not applied, code -1)");
  EXPECT_GE(settings[1].stored_ns, settings[0].stored_ns);
  const ToolRun info = run_qzmon({"info", path});
  EXPECT_NE(info.out.find("setting   color_camera brightness = 7 (accepted)\n"), std::string::npos) << info.out;
}

// Record, then let unmodified commands read the recording as the device.
TEST(QzmonRecord, UnmodifiedCommandsReadTheRecording) {
  TempDir dir;
  const std::string path = dir.file("run.qzrec");
  // Every stream, until each has a sample in the file: the snapshot needs one
  // of each, and a once-a-second stream's first comes a second after its start.
  const ToolRun record = record_until(path, {}, SIGINT, [](const qzrec::Reader& r) {
    for (const qzrec::StreamInfo& s : r.streams())
      if (s.samples == 0) return false;
    return !r.streams().empty();
  });
  ASSERT_TRUE(record.exited);
  ASSERT_EQ(record.status, 0) << record.err;
  const std::string env = "QZSIM_PLAYBACK=" + path;
  const ToolRun list = run_qzmon({"list"}, {env});
  EXPECT_EQ(list.out, "QZSIM0001\n");
  const std::string snapshot = dir.file("snap");
  // A stream plays its first sample as late as it came while recording, and
  // a loaded run may have started a camera seconds after the first stream.
  const ToolRun snap = run_qzmon({"snapshot", "--out", snapshot, "--wait", "60"}, {env, "QZSIM_PLAYBACK_LOOP=1"});
  EXPECT_EQ(snap.status, 0) << snap.err;
  for (const char* name : {"color.png", "depth.png", "fisheye_0.png", "eyetracking_0.png", "snapshot.json"})
    EXPECT_TRUE(fs::exists(fs::path(snapshot) / name)) << name;
}

}  // namespace
