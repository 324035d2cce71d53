// Log control: the program's handler receives every line with its level, NULL
// gives the standard streams back byte for byte, the minimum level filters
// both, and lines stay whole from many threads and at any length.
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qz_log.h"
#include "qztest.h"

namespace {

using qztest::Output;

struct Collector {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> lines;
  std::atomic<int> running{0};

  static void handle(int level, const char* line, void* user) {
    auto* self = static_cast<Collector*>(user);
    self->running.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->lines.emplace_back(level, line);
    }
    self->running.fetch_sub(1);
  }
  std::vector<std::string> texts(int level) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& entry : lines)
      if (entry.first == level) out.push_back(entry.second);
    return out;
  }
};

class LogTest : public qztest::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    attach("QZLOG1", qzsim::all_kinds(), {{"model", "QZ-SIM"}, {"firmware", "7.1"}});
  }
  void TearDown() override {
    qz_set_log_handler(nullptr, nullptr);
    qz_set_log_level(QZ_LOG_INFO);
    SimTest::TearDown();
  }

  // Progress and failure lines of one open, read, stop and close; returns
  // the id it opened.
  static int produce_lines() {
    const int id = qz_init("QZLOG1", true, false, false, false);
    jb_qz::ImuData imu;
    qz_get_imu_sensor_data(id, &imu);
    qz_get_slam_data(987654, nullptr);  // -2 is silent
    jb_qz::PoseData pose;
    qz_get_slam_data(987654, &pose);
    qz_uninit(id);
    return id;
  }
  static std::vector<std::string> expected_info(int id) {
    return {"Initializing device with serial number: QZLOG1",
            "*************** Device Info ***************",
            "* firmware : 7.1",
            "* model : QZ-SIM",
            "*******************************************",
            "Slam initialized.",
            "Slam uninitialized.",
            "qzdevice destroy with id " + std::to_string(id)};
  }
  static std::vector<std::string> expected_error() {
    return {"Imu Sensor not started or no data received yet.", "Invalid instance_id: 987654"};
  }
  static std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }
};

TEST_F(LogTest, WithoutHandlerTheStandardStreamsCarryTheLinesAsBefore) {
  Output output;
  const int id = produce_lines();
  EXPECT_EQ(output.out(), joined(expected_info(id)));
  EXPECT_EQ(output.err(), joined(expected_error()));
}

TEST_F(LogTest, HandlerReceivesEveryLineWithItsLevelAndNothingReachesTheStreams) {
  Collector collector;
  ASSERT_EQ(qz_set_log_handler(&Collector::handle, &collector), 0);
  Output output;
  const int id = produce_lines();
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(collector.texts(QZ_LOG_INFO), expected_info(id));
  EXPECT_EQ(collector.texts(QZ_LOG_ERROR), expected_error());
  EXPECT_EQ(collector.lines.size(), expected_info(id).size() + expected_error().size());
}

TEST_F(LogTest, NullRestoresTheStandardStreamsByteForByte) {
  Collector collector;
  qz_set_log_handler(&Collector::handle, &collector);
  produce_lines();
  ASSERT_EQ(qz_set_log_handler(nullptr, &collector), 0);
  const std::size_t seen = collector.lines.size();
  Output output;
  const int id = produce_lines();
  EXPECT_EQ(output.out(), joined(expected_info(id)));
  EXPECT_EQ(output.err(), joined(expected_error()));
  EXPECT_EQ(collector.lines.size(), seen) << "the old handler must not be called again";
}

TEST_F(LogTest, MinimumLevelFiltersHandlerAndStreamsAlike) {
  struct Case {
    int min_level;
    bool info;
    bool error;
  };
  const Case cases[] = {
      {0, true, true},
      {QZ_LOG_INFO, true, true},
      {QZ_LOG_INFO + 1, false, true},
      {QZ_LOG_ERROR, false, true},
      {QZ_LOG_ERROR + 1, false, false},
      {QZ_LOG_OFF, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("min_level " + std::to_string(c.min_level));
    ASSERT_EQ(qz_set_log_level(c.min_level), 0);
    {
      Output output;
      const int id = produce_lines();
      EXPECT_EQ(output.out(), c.info ? joined(expected_info(id)) : "");
      EXPECT_EQ(output.err(), c.error ? joined(expected_error()) : "");
    }
    Collector collector;
    qz_set_log_handler(&Collector::handle, &collector);
    const int id = produce_lines();
    qz_set_log_handler(nullptr, nullptr);
    EXPECT_EQ(collector.texts(QZ_LOG_INFO), c.info ? expected_info(id) : std::vector<std::string>{});
    EXPECT_EQ(collector.texts(QZ_LOG_ERROR), c.error ? expected_error() : std::vector<std::string>{});
  }
}

// A handler that calls back into the library: setting a handler from inside
// is refused, and the lines its calls write take the standard streams
// instead of recursing into it.
struct Reentrant {
  int set_result = 1;
  std::vector<std::string> lines;
  static void handle(int, const char* line, void* user) {
    auto* self = static_cast<Reentrant*>(user);
    self->lines.emplace_back(line);
    if (self->lines.size() == 1) {
      self->set_result = qz_set_log_handler(nullptr, nullptr);
      qz_uninit(424242);
    }
  }
};

TEST_F(LogTest, AHandlerCallingTheLibraryNeitherDeadlocksNorRecurses) {
  Reentrant reentrant;
  qz_set_log_handler(&Reentrant::handle, &reentrant);
  Output output;
  qz_uninit(515151);
  qz_uninit(616161);
  output.finish();
  qz_set_log_handler(nullptr, nullptr);
  EXPECT_EQ(reentrant.set_result, -1);
  EXPECT_EQ(reentrant.lines, (std::vector<std::string>{"Invalid instance_id: 515151", "Invalid instance_id: 616161"}))
      << "still the handler after its refused call";
  EXPECT_EQ(output.err(), "Invalid instance_id: 424242\n");
}

// Readers on several threads write distinct failure lines while streams
// start and stop (progress lines) and the simulator's generators deliver at
// ten times the nominal rates; another thread switches between two handlers
// and the standard streams. Every line arrives exactly once, whole, at one of
// the three, and a handler never runs after the call that replaced it
// returned.
TEST_F(LogTest, LinesFromManyThreadsArriveWholeAndOnceWhileTheHandlerChanges) {
  const int id = open("QZLOG1");
  qzsim::set_generation(true, 10.0);
  Collector a, b;
  std::atomic<int> late_calls{0};
  constexpr int kReaders = 4;
  constexpr int kLinesPerReader = 1500;
  std::atomic<int> readers_done{0};
  Output output;
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t)
    threads.emplace_back([t, &readers_done] {
      jb_qz::PoseData pose;
      for (int i = 0; i < kLinesPerReader; ++i) qz_get_slam_data(1000000 + t * 100000 + i, &pose);
      readers_done.fetch_add(1);
    });
  // Both go on while the readers run, and for a number of rounds in any case:
  // on a small machine the readers may be done before these were scheduled.
  threads.emplace_back([id, &readers_done] {
    for (int round = 0; round < 20 || readers_done.load() < kReaders; ++round) {
      qz_imu_sensor_init(id);
      qz_color_camera_init(id);
      qz_imu_sensor_uninit(id);
      qz_color_camera_uninit(id);
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < 60 || readers_done.load() < kReaders; ++round) {
      Collector* next = round % 3 == 0 ? &a : round % 3 == 1 ? &b : nullptr;
      Collector* previous = round % 3 == 0 ? nullptr : round % 3 == 1 ? &a : &b;
      qz_set_log_handler(next ? &Collector::handle : nullptr, next);
      if (previous && previous->running.load() != 0) late_calls.fetch_add(1);
      std::this_thread::yield();
    }
  });
  for (auto& thread : threads) thread.join();
  qz_set_log_handler(nullptr, nullptr);
  qzsim::set_generation(false);
  output.finish();

  std::multiset<std::string> seen;
  for (const auto& line : output.err_lines()) seen.insert(line);
  for (Collector* c : {&a, &b})
    for (const auto& line : c->texts(QZ_LOG_ERROR)) seen.insert(line);
  for (int t = 0; t < kReaders; ++t)
    for (int i = 0; i < kLinesPerReader; ++i) {
      const std::string line = "Invalid instance_id: " + std::to_string(1000000 + t * 100000 + i);
      ASSERT_EQ(seen.count(line), 1u) << line;
    }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kReaders * kLinesPerReader)) << "no torn or extra failure line";

  const std::set<std::string> progress = {"Imu Sensor initialized.", "Imu Sensor uninitialized.",
                                          "Color Camera initialized.", "Color Camera uninitialized."};
  std::vector<std::string> info = output.out_lines();
  for (Collector* c : {&a, &b})
    for (const auto& line : c->texts(QZ_LOG_INFO)) info.push_back(line);
  EXPECT_FALSE(info.empty());
  for (const auto& line : info) EXPECT_EQ(progress.count(line), 1u) << "torn progress line: " << line;
  EXPECT_EQ(late_calls.load(), 0);
}

// Device information values and serial numbers longer than any fixed buffer
// are written whole, also while other threads write short lines.
TEST_F(LogTest, LongLinesAreWrittenWholeUnderConcurrency) {
  const std::string long_serial = "QZLONG-" + std::string(5000, 'S');
  const std::string long_value(20000, 'v');
  attach(long_serial, {qzsim::Kind::SLAM}, {{"calibration", long_value}});
  const std::string open_line = "Initializing device with serial number: " + long_serial;
  const std::string info_line = "* calibration : " + long_value;

  std::atomic<bool> stop{false};
  Output output;
  std::thread chatter([&stop] {
    jb_qz::PoseData pose;
    while (!stop.load()) qz_get_slam_data(777777, &pose);
  });
  for (int round = 0; round < 20; ++round) {
    const int id = qz_init(long_serial.c_str(), false, false, false, false);
    ASSERT_GT(id, 0);
    qz_uninit(id);
  }
  stop = true;
  chatter.join();
  output.finish();

  int opens = 0, infos = 0;
  for (const auto& line : output.out_lines()) {
    if (line == open_line) ++opens;
    else if (line == info_line) ++infos;
    else
      EXPECT_TRUE(line.size() < 200) << "a long line was torn or cut: " << line.substr(0, 80) << "... ("
                                     << line.size() << " bytes)";
  }
  EXPECT_EQ(opens, 20);
  EXPECT_EQ(infos, 20);
  for (const auto& line : output.err_lines()) EXPECT_EQ(line, "Invalid instance_id: 777777");

  // Through a handler too.
  Collector collector;
  qz_set_log_handler(&Collector::handle, &collector);
  const int id = qz_init(long_serial.c_str(), false, false, false, false);
  qz_uninit(id);
  qz_set_log_handler(nullptr, nullptr);
  const auto lines = collector.texts(QZ_LOG_INFO);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], open_line);
  EXPECT_EQ(lines[2], info_line);
}

// A line over 4 KiB built from many pieces keeps every piece in order.
// Text from the device reaches the lines with the bytes that could drive a
// terminal or end a line escaped: each entry of the information block stays
// one line (a handler gets it once, whole), and no escape sequence or
// carriage return gets through; UTF-8 text stays as it is.
TEST_F(LogTest, ControlCharactersFromTheDeviceAreShownEscaped) {
  attach("QZ\x1b[2JLOG", {qzsim::Kind::SLAM},
         {{"model", "\x1b]0;owned\x07"}, {"note", "one\nline\r"}, {"name", "caf\xc3\xa9 \xc2\x9b \xff"}});
  Collector collector;
  ASSERT_EQ(qz_set_log_handler(&Collector::handle, &collector), 0);
  const int id = qz_init("QZ\x1b[2JLOG", false, false, false, false);
  ASSERT_GT(id, 0);
  qz_uninit(id);
  qz_set_log_handler(nullptr, nullptr);
  const std::vector<std::string> lines = collector.texts(QZ_LOG_INFO);
  const std::vector<std::string> expected = {
      "Initializing device with serial number: QZ\\x1b[2JLOG",
      "*************** Device Info ***************",
      "* model : \\x1b]0;owned\\x07",
      "* name : caf\xc3\xa9 \\xc2\\x9b \\xff",
      "* note : one\\x0aline\\x0d",
      "*******************************************",
      "qzdevice destroy with id " + std::to_string(id)};
  EXPECT_EQ(lines, expected);
}

TEST(LineBuffer, EscapesWhatIsNotPrintableText) {
  const struct {
    std::string in, shown;
  } cases[] = {{"plain text 1.0", "plain text 1.0"}, {"tab\tand\x7f", "tab\\x09and\\x7f"},
               {"\xe2\x82\xac euro", "\xe2\x82\xac euro"}, {"cut \xe2\x82", "cut \\xe2\\x82"},
               {"overlong \xc0\xaf", "overlong \\xc0\\xaf"}, {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
               {std::string("nul\0byte", 8), "nul\\x00byte"}};
  for (const auto& c : cases) {
    jb_qz::detail::LineBuffer buffer;
    buffer.add(c.in);
    EXPECT_EQ(std::string(buffer.line()), c.shown + "\n") << c.shown;
  }
}

TEST(LineBuffer, GrowsPastItsStackBufferAndEndsWithTheNewline) {
  jb_qz::detail::LineBuffer buffer;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    buffer.add("piece ");
    buffer.add(i);
    expected += "piece " + std::to_string(i);
  }
  const char* text = buffer.line();
  ASSERT_EQ(buffer.size(), expected.size() + 1);
  EXPECT_EQ(std::string(text, buffer.size()), expected + "\n");
  EXPECT_EQ(text[buffer.size()], '\0');
}

}  // namespace
