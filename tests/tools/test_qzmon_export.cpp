// qzmon export and record --format mcap as subprocesses: what they refuse,
// in one line and without leaving a file behind. (What the files hold is
// checked by the reference MCAP reader: tests/mcap.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qzlib.h"
#include "qzmon_run.h"
#include "qzrec.h"
#include "qzrec_records.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qzmontest::read_file;
using qzmontest::ToolRun;
using qztest::TempDir;

// Drops QZSIM_PLAYBACK from the child's environment so that a value set in the shell running the
// tests cannot reach qzmon. Callers assert run.exited before they look at the status, since a run
// that did not exit has no status to compare.
ToolRun run_qzmon(const std::vector<std::string>& args) {
  qzmontest::RunOptions options;
  options.env_dropped = {"QZSIM_PLAYBACK"};
  options.give_up = std::chrono::seconds(90);
  return qzmontest::run_qzmon(args, nullptr, options);
}

// 200 IMU samples 1 ms apart and a few colour frames.
void write_fixture(const std::string& path) {
  qzrec::Writer w(path);
  w.set_meta("serial", std::string("QZEXPORT1"));
  const int imu = w.add_stream(qzrec::describe<jb_qz::ImuData>("imu_sensor", "Imu Sensor", "ImuData"));
  const int color =
      w.add_stream(qzrec::describe<jb_qz::ColorImageDataRef>("color_camera", "Color Camera", "ColorImageDataRef"));
  std::vector<uint8_t> pixels(64 * 48 * 3);
  // Counting from 1 keeps i % 40 from being zero on the first pass, so frames fall at 40, 80, 120,
  // 160 and 200: five of them. The export test's totals depend on this: 200 + 5 = 205 samples,
  // doubled to 410 messages.
  for (uint64_t i = 1; i <= 200; ++i) {
    jb_qz::ImuData r;
    // The record is handed over as raw bytes of sizeof r, so padding and unset fields must be
    // zeroed too.
    std::memset(&r, 0, sizeof r);
    r.vector1[2] = 9.81;
    qzrec::SampleIn s;
    s.sequence = i;
    s.stored_ns = static_cast<int64_t>(i) * 1000000;
    s.record = &r;
    s.record_size = sizeof r;
    w.add(imu, s);
    if (i % 40) continue;
    jb_qz::ColorImageDataRef c{};
    c.width = 64;
    c.height = 48;
    c.size = static_cast<uint32_t>(pixels.size());
    // A non-null placeholder, not an address to read from; the pixels travel through s.payload.
    c.data = reinterpret_cast<const uint8_t*>(1);
    // The cast keeps the low byte, so each frame gets its own pattern: pixel byte 1 is 40 in the
    // first frame and 80 in the second.
    for (std::size_t k = 0; k < pixels.size(); ++k) pixels[k] = static_cast<uint8_t>(k * i);
    // The same SampleIn is reused, so a frame carries the sequence and time of the IMU sample just
    // added.
    s.record = &c;
    s.record_size = sizeof c;
    s.payload = pixels.data();
    s.payload_size = pixels.size();
    w.add(color, s);
  }
  w.close();
}

TEST(QzmonExport, WritesTheRecordingAndSaysHowMuch) {
  TempDir dir;
  const std::string rec = dir.file("a.qzrec"), out = dir.file("a.mcap");
  write_fixture(rec);
  const ToolRun run = run_qzmon({"export", rec, out});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // 200 IMU samples and 5 frames, each with its SampleInfo.
  EXPECT_EQ(run.out.rfind("exported 205 samples of " + rec + " into " + out + ": 410 messages, ", 0), 0u) << run.out;
  const std::string bytes = read_file(out);
  // Stops here on a short file, because the substr below subtracts 8 from the size and the two
  // magics must not overlap.
  ASSERT_GT(bytes.size(), 16u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89MCAP0\r\n", 8));
  EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string("\x89MCAP0\r\n", 8));
}

// Damaged or foreign input, and outputs that would overwrite: one line,
// a non-zero exit, no output file (and an existing one untouched).
TEST(QzmonExport, RefusesDamagedInputAndExistingOutputInOneLine) {
  TempDir dir;
  const std::string good = dir.file("good.qzrec"), text = dir.file("notes.txt");
  write_fixture(good);
  std::ofstream(text) << "hello\n";
  const std::string truncated = dir.file("cut.qzrec");
  fs::copy_file(good, truncated);
  // Half the file keeps its beginning, so this case gets past a check of the leading bytes that
  // notes.txt fails. Only the start of its message is compared.
  fs::resize_file(truncated, fs::file_size(good) / 2);
  const std::string existing = dir.file("old.mcap");
  std::ofstream(existing) << "keep me\n";
  struct Case {
    std::vector<std::string> args;
    // 1 when a file or its contents are refused, 2 when the command line itself is wrong.
    int status;
    std::string err_start;  // the line, or how it begins
  };
  const std::string out = dir.file("out.mcap");
  const std::vector<Case> cases = {
      {{"export", text, out}, 1, "qzmon: " + text + ": not a recording (not an SQLite database)\n"},
      {{"export", truncated, out}, 1, "qzmon: " + truncated + ": "},
      {{"export", dir.file("none.qzrec"), out}, 1, "qzmon: " + dir.file("none.qzrec") + ": no such file\n"},
      {{"export", good, existing}, 1, "qzmon: " + existing + ": already exists; not overwritten\n"},
      {{"export", good, out, "--streams", "slam"}, 1, "qzmon: " + good + ": no stream slam was recorded\n"},
      {{"export", good}, 2, "qzmon: export needs the recording and the MCAP file to write: qzmon export REC OUT"},
      {{"export", good, out, "--images", "gif"}, 2, "qzmon: --images is raw, jpeg or png, got 'gif'\n"},
      {{"record", "--format", "bag", "--out", out}, 2, "qzmon: --format is sqlite or mcap, got 'bag'\n"},
      {{"record", "--format", "mcap", "--out", existing, "--seconds", "1"},
       1,
       "qzmon: " + existing + ": already exists; not overwritten\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const ToolRun run = run_qzmon(c.args);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err.rfind(c.err_start, 0), 0u) << run.err;
    EXPECT_EQ(qzmontest::lines_of(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.out, "");
    // All cases share this path, so a file left by one would also fail those after it.
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_EQ(read_file(existing), "keep me\n");
}

}  // namespace
