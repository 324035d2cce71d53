/*
 * Captures process output, gives tests an empty simulated world and expands the library's macro
 * tables into rows that tests can loop over. Output wraps gtest's stdout and stderr capture, which
 * is process-wide, so one Output must finish before the next begins; the SimTest helpers therefore
 * hold theirs just around the library calls they hush.
 */
#include "qztest.h"

#include <sstream>
#include <type_traits>

namespace qztest {

Output::Output() {
  // Text buffered before this point would otherwise be flushed into the capture.
  std::fflush(stdout);
  std::fflush(stderr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
}

Output::~Output() { finish(); }

void Output::finish() {
  if (!capturing_) return;
  // Cleared first, so a later finish() from out(), err() or the destructor does not ask gtest for
  // a capture that has ended.
  capturing_ = false;
  std::fflush(stdout);
  std::fflush(stderr);
  out_ = ::testing::internal::GetCapturedStdout();
  err_ = ::testing::internal::GetCapturedStderr();
}

const std::string& Output::out() {
  finish();
  return out_;
}
const std::string& Output::err() {
  finish();
  return err_;
}
std::vector<std::string> Output::out_lines() { return split_lines(out()); }
std::vector<std::string> Output::err_lines() { return split_lines(err()); }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void SimTest::SetUp() { qzsim::reset(); }

void SimTest::TearDown() {
  Output quiet;
  // Ids are copied out so that no map iterator is held across a qz_uninit call.
  std::vector<int> ids;
  for (const auto& entry : jb_qz::QZDeviceTool::id_qzdevice_map_) ids.push_back(entry.first);
  for (int id : ids) qz_uninit(id);
  quiet.finish();
  qzsim::reset();
}

void SimTest::attach(const std::string& serial, std::vector<qzsim::Kind> streams,
                     std::map<std::string, std::string> info) {
  qzsim::DeviceSpec spec;
  spec.serial = serial;
  spec.info = std::move(info);
  spec.streams = std::move(streams);
  qzsim::attach(spec);
}

int SimTest::open(const std::string& serial, bool slam, bool clamp, bool color, bool fisheye) {
  Output quiet;
  const int id = qz_init(serial.c_str(), slam, clamp, color, fisheye);
  quiet.finish();
  // The capture has ended, so this failure message is seen; the test continues with the bad id.
  EXPECT_GT(id, 0) << "qz_init(" << serial << ") failed";
  return id;
}

void SimTest::close(int id) {
  Output quiet;
  qz_uninit(id);
}

std::vector<StreamRow> stream_rows(const char* sgbm_config) {
  static_assert(static_cast<int>(qzsim::Kind::SPHERETRACK_STREAM) == jb_qz::QZ_STREAM_SPHERETRACK_STREAM,
                "the simulator's kinds are numbered as the streams");
#define QZTEST_NO_CONFIG(stem) nullptr
#define QZTEST_CONFIG(stem) sgbm_config
#define QZTEST_ROW(stem, ENUM, name, start) \
  StreamRow{#stem, qzsim::Kind::ENUM, QZ_START_FORM(start, QZTEST_NO_CONFIG, QZTEST_CONFIG)(stem)},
  return {QZ_STREAM_TABLE(QZTEST_ROW)};
#undef QZTEST_ROW
#undef QZTEST_CONFIG
#undef QZTEST_NO_CONFIG
}

std::vector<SetterRow> setter_rows() {
#define QZTEST_SETTER(name, ENUM, camera, type, value)                    \
  SetterRow{#name, #camera, QZ_SETTING_REQUEST_TEXT(name), std::is_same_v<type, float>,                 \
            [](int id, double v) { return qz_set_##name(id, static_cast<type>(v)); }},
  return {QZ_SETTING_TABLE(QZTEST_SETTER)};
#undef QZTEST_SETTER
}

}  // namespace qztest
