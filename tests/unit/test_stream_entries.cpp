// The forty-four stream start/stop entry points qz_<stem>_init/_uninit: truth
// values, the exact progress and failure lines, and what the SDK is asked.
// One table generated from the stream table drives every stream through the
// same cases, by name and by number (qz_start_stream, qz_stop_stream,
// qz_is_stream_started). A case feeds a sample straight into the slot's own
// callback and reads the slot's has_data_ under its lock (QZStream, the
// class interface): that is how a start that must not store is told apart
// from one that does, whatever the simulator delivers.
#include <iterator>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>
#include <string>
#include <type_traits>
#include <vector>

#include "qztest.h"

namespace {

using jb_qz::QZDevice;
using jb_qz::QZDeviceTool;
using qztest::Output;
using StrVec = std::vector<std::string>;

constexpr const char* kSerial = "QZ-ENTRY-1";
constexpr const char* kConfig = "sgbm: 640x480, 64 disparities";

// The rows are plain aggregates filled by position from QZT_CASE, so the order of the members here
// and of the values there must change together. The members that act on a stream are plain
// function pointers, which works because the lambdas behind them capture nothing.
struct StreamCase {
  const char* stem;
  const char* name;  // display name, the head of the stream's lines
  qzsim::Kind kind;
  int (*start)(int id);  // qz_<stem>_init; the SGBM camera's with kConfig
  int (*stop)(int id);
  const char* start_request;  // what the SDK must see as the start
  // A default sample through the SDK's delivery; returns callbacks called.
  int (*deliver)(const std::string& serial);
  // Takes the slot's mutex_ itself, so a caller must not already hold it.
  bool (*has_data)(QZDevice& device);
  // A default sample straight into the slot's own callback.
  void (*feed)(QZDevice& device);
};

// Start entry points come in two signatures, one taking an id and one taking an id and a text.
// These two wrappers bring both to int(int), so one pointer type serves the whole table.
#define QZT_START_PLAIN(stem) [](int id) { return qz_##stem##_init(id); }
#define QZT_START_CONFIG(stem) [](int id) { return qz_##stem##_init(id, kConfig); }
// The SDK request a start makes: the SGBM camera's with its text, the SLAM
// stream's own, the common one for the others.
template <typename Stream>
const char* start_request() {
  // A plain if is enough here: every branch compiles for any Stream and returns the same type, so
  // the choice needs no specialisation.
  if (std::is_same_v<Stream, qz::SgbmCamera>) return "startWithConfig";
  if (std::is_same_v<Stream, qz::Slam>) return "startSlam";
  return "start";
}
// The stem is both quoted and pasted: for gps_stream the row holds the text "gps_stream", calls
// qz_gps_stream_init and qz_gps_stream_uninit, and reaches the slot as device.gps_stream_. The
// comma that ends the macro separates the rows when the stream table expands into the array.
#define QZT_CASE(stem, ENUM, name, start)                  \
  StreamCase{#stem,                                                                          \
             name,                                                                           \
             qzsim::Kind::ENUM,                                                              \
             QZ_START_FORM(start, QZT_START_PLAIN, QZT_START_CONFIG)(stem),                                                        \
             [](int id) { return qz_##stem##_uninit(id); },                                  \
             start_request<QZ_STREAM_SDK_TYPE(stem)>(),                                      \
             [](const std::string& serial) { return qzsim::deliver(serial, qzsim::Kind::ENUM, QZ_STREAM_SAMPLE_TYPE(stem){}); }, \
             [](QZDevice& device) {                                                          \
               std::lock_guard<std::mutex> lock(device.stem##_.mutex_);                      \
               return device.stem##_.has_data_;                                              \
             },                                                                              \
             [](QZDevice& device) { device.stem##_.callback(QZ_STREAM_SAMPLE_TYPE(stem){}); }},

// A stream added to the stream table becomes a row here, and so a run of every StreamEntry case,
// with no further edit except its entry in kDocumentedNames.
const StreamCase kStreams[] = {QZ_STREAM_TABLE(QZT_CASE)};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StreamCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.stem; }

#undef QZT_CASE
#undef QZT_START_CONFIG
#undef QZT_START_PLAIN

// Gives the list of streams for a device that lacks exactly one, in the order of all_kinds().
std::vector<qzsim::Kind> all_but(qzsim::Kind missing) {
  std::vector<qzsim::Kind> kinds;
  for (qzsim::Kind kind : qzsim::all_kinds())
    if (kind != missing) kinds.push_back(kind);
  return kinds;
}

class StreamEntry : public qztest::SimTest, public ::testing::WithParamInterface<StreamCase> {
 protected:
  // A registered device with every stream, nothing started.
  int open_full() {
    attach(kSerial);
    return open(kSerial);
  }
  // Returns a copy of the simulator's record as it stands at the call, so a test takes it after
  // the last step it wants to see in it.
  qzsim::StreamLog log() const { return qzsim::stream_log(kSerial, GetParam().kind); }
  std::string line(const char* tail) const { return std::string(GetParam().name) + tail; }
};

TEST_P(StreamEntry, StartRunsTheStreamOnceAndAnnouncesIt) {
  const StreamCase& c = GetParam();
  const int id = open_full();
  {
    // Each Output has its own block, so the lines of the first start cannot be counted towards the
    // second, which has to be silent.
    Output output;
    EXPECT_EQ(c.start(id), 1);
    EXPECT_EQ(output.out_lines(), StrVec{line(" initialized.")});
    EXPECT_EQ(output.err(), "");
  }
  {
    Output output;
    EXPECT_EQ(c.start(id), 1);  // already running: silent
    EXPECT_EQ(output.out(), "");
    EXPECT_EQ(output.err(), "");
  }
  const qzsim::StreamLog sdk = log();
  // The whole list is compared, so this also shows that the second start sent nothing to the SDK:
  // a repeated request would add entries. It fixes the order as well, the stream being started
  // before the callback is registered.
  EXPECT_EQ(sdk.requests, (StrVec{c.start_request, "register"}));
  EXPECT_EQ(sdk.accessor_calls, 1);
  EXPECT_TRUE(sdk.running);
  EXPECT_EQ(sdk.registered_ids.size(), 1u);
}

TEST_P(StreamEntry, StopUnregistersThenStopsOnceAndAnnouncesIt) {
  const StreamCase& c = GetParam();
  const int id = open_full();
  ASSERT_EQ(c.start(id), 1);
  {
    Output output;
    EXPECT_EQ(c.stop(id), 1);
    EXPECT_EQ(output.out_lines(), StrVec{line(" uninitialized.")});
    EXPECT_EQ(output.err(), "");
  }
  {
    Output output;
    // Stopping a stream that was stopped before counts as success, while stopping one that was
    // never started answers 0 with a line on stderr, as the next test shows. The slot has to keep
    // these two states apart.
    EXPECT_EQ(c.stop(id), 1);  // not running: silent
    EXPECT_EQ(output.out(), "");
    EXPECT_EQ(output.err(), "");
  }
  const qzsim::StreamLog sdk = log();
  EXPECT_EQ(sdk.requests, (StrVec{c.start_request, "register", "unregister", "stop"}));
  // The ids handed back must be the very ones that registration issued, not just the same number
  // of them.
  EXPECT_EQ(sdk.unregistered_ids, sdk.issued_ids);
  EXPECT_TRUE(sdk.registered_ids.empty());
  EXPECT_FALSE(sdk.running);
}

TEST_P(StreamEntry, StopOfNeverStartedStreamFailsOnStderr) {
  const StreamCase& c = GetParam();
  const int id = open_full();
  Output output;
  EXPECT_EQ(c.stop(id), 0);
  EXPECT_EQ(output.err_lines(), StrVec{line(" not initialized.")});
  EXPECT_EQ(output.out(), "");
  // The refusal happens before the SDK is involved: neither an unregister nor a stop is sent for a
  // stream without a start.
  EXPECT_TRUE(log().requests.empty());
}

TEST_P(StreamEntry, MissingStreamIsNotAvailableOnStdoutAndCannotBeStopped) {
  const StreamCase& c = GetParam();
  attach(kSerial, all_but(c.kind));
  const int id = open(kSerial);
  {
    Output output;
    EXPECT_EQ(c.start(id), 0);
    EXPECT_EQ(output.out_lines(), StrVec{line(" not available.")});
    EXPECT_EQ(output.err(), "");
  }
  {
    Output output;
    // A start that failed leaves the slot as if it had not been tried, so this stop gets the
    // answer of a never started stream and not the silent 1 of a stopped one.
    EXPECT_EQ(c.stop(id), 0);
    EXPECT_EQ(output.err_lines(), StrVec{line(" not initialized.")});
    EXPECT_EQ(output.out(), "");
  }
}

TEST_P(StreamEntry, RestartReusesTheSdkStreamWithANewCallbackId) {
  const StreamCase& c = GetParam();
  const int id = open_full();
  {
    Output quiet;
    ASSERT_EQ(c.start(id), 1);
    ASSERT_EQ(c.stop(id), 1);
    ASSERT_EQ(c.start(id), 1);
  }
  const qzsim::StreamLog sdk = log();
  // One accessor call for two starts: the SDK stream fetched by the first start is kept through
  // the stop and used again.
  EXPECT_EQ(sdk.accessor_calls, 1);
  EXPECT_EQ(sdk.starts, 2);
  ASSERT_EQ(sdk.issued_ids.size(), 2u);
  EXPECT_NE(sdk.issued_ids[0], sdk.issued_ids[1]);
  // Only the id of the second registration may remain. If the first were still registered, each
  // sample would reach the slot twice after a restart.
  EXPECT_EQ(sdk.registered_ids, std::vector<int>{sdk.issued_ids[1]});
  auto device = QZDeviceTool::get_instance(id);
  ASSERT_TRUE(device);
  EXPECT_FALSE(c.has_data(*device));  // nothing arrived since the restart
}

TEST_P(StreamEntry, SamplesCountOnlyWhileTheStreamRuns) {
  const StreamCase& c = GetParam();
  const int id = open_full();
  auto device = QZDeviceTool::get_instance(id);
  ASSERT_TRUE(device);

  // Feeding the slot directly goes round the SDK's registration, so it is the slot's own started
  // state that has to reject this sample.
  c.feed(*device);  // never started
  EXPECT_FALSE(c.has_data(*device));

  Output quiet;
  ASSERT_EQ(c.start(id), 1);
  EXPECT_FALSE(c.has_data(*device));
  EXPECT_EQ(c.deliver(kSerial), 1);
  EXPECT_TRUE(c.has_data(*device));

  ASSERT_EQ(c.stop(id), 1);
  // The stop itself clears the sample, so a reader cannot take one from the previous run for a
  // current one.
  EXPECT_FALSE(c.has_data(*device));
  EXPECT_EQ(c.deliver(kSerial), 0);  // no callback left registered
  c.feed(*device);                   // a callback that was already in flight
  EXPECT_FALSE(c.has_data(*device));
}

TEST_P(StreamEntry, UnknownIdFailsBothWaysWithOneLine) {
  const StreamCase& c = GetParam();
  // Derived from the current counter to stay clear of the ids this process has handed out: with
  // the counter at 7 the test asks for 1007.
  const int never_issued = jb_qz::QZDevice::instance_id_counter_ + 1000;
  const std::string expected = "Invalid instance_id: " + std::to_string(never_issued);
  {
    Output output;
    EXPECT_EQ(c.start(never_issued), 0);
    EXPECT_EQ(output.err_lines(), StrVec{expected});
    EXPECT_EQ(output.out(), "");
  }
  {
    Output output;
    EXPECT_EQ(c.stop(never_issued), 0);
    EXPECT_EQ(output.err_lines(), StrVec{expected});
    EXPECT_EQ(output.out(), "");
  }
}

TEST_P(StreamEntry, ClosedIdFailsBothWays) {
  const StreamCase& c = GetParam();
  const int id = open_full();
  close(id);
  // A closed id gets the same line as one that was never issued; callers cannot tell the two
  // apart.
  const std::string expected = "Invalid instance_id: " + std::to_string(id);
  Output output;
  EXPECT_EQ(c.start(id), 0);
  EXPECT_EQ(c.stop(id), 0);
  EXPECT_EQ(output.err_lines(), (StrVec{expected, expected}));
  EXPECT_EQ(output.out(), "");
  // Still readable after the close, because the simulator keeps its record by serial. Zero
  // accessor calls show that both requests ended at the id lookup.
  EXPECT_EQ(log().accessor_calls, 0);
}

TEST_P(StreamEntry, DeviceUnboundThroughTheClassInterfaceFailsWithoutAskingTheSdk) {
  const StreamCase& c = GetParam();
  const int id = open_full();
  auto device = QZDeviceTool::get_instance(id);
  ASSERT_TRUE(device);
  // The class interface answers 0 for success here, whereas the start and stop entry points answer
  // 1.
  ASSERT_EQ(device->uninit(), 0);  // stays registered, holds no SDK device
  Output output;
  EXPECT_EQ(c.start(id), 0);
  EXPECT_EQ(c.stop(id), 0);
  // The id is still found, so the text differs from the "Invalid instance_id" line: the lookup
  // succeeds and the missing SDK device is what stops the call.
  EXPECT_EQ(output.err_lines(), (StrVec{"Device not initialized.", "Device not initialized."}));
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(log().accessor_calls, 0);
}

TEST_P(StreamEntry, StartsOnlyItsOwnStreamOnItsOwnDevice) {
  const StreamCase& c = GetParam();
  attach("QZ-ENTRY-OTHER");
  const int id = open_full();
  const int other = open("QZ-ENTRY-OTHER");
  Output quiet;
  ASSERT_EQ(c.start(id), 1);
  quiet.finish();
  // These totals are not tied to a serial, so a total of one, together with the idle stream on the
  // other device below, places the single running stream on the device that was asked.
  EXPECT_EQ(qzsim::running_streams(), 1);
  EXPECT_EQ(qzsim::registered_callbacks(), 1);
  EXPECT_FALSE(qzsim::stream_log("QZ-ENTRY-OTHER", c.kind).running);
  EXPECT_NE(other, id);
}

// The SDK's bool answers to start, unregister and stop are not results: once
// the requests are made, the stream counts as started or stopped.
TEST_P(StreamEntry, RefusingSdkAnswersChangeNoResultAndNoLine) {
  const StreamCase& c = GetParam();
  for (const char* op : {"start", "unregister", "stop"}) {
    SCOPED_TRACE(op);
    // Each round refuses one request only and begins with an empty simulator. Otherwise the
    // requests and the refusal of the previous round would still be there when the list is
    // compared below.
    qzsim::reset();
    const int id = open_full();
    qzsim::set_request_answer(kSerial, c.kind, op, false);
    auto device = QZDeviceTool::get_instance(id);
    ASSERT_TRUE(device);
    {
      Output output;
      EXPECT_EQ(c.start(id), 1);
      // The start request was answered with false in the first round, yet the callback is
      // registered and its sample is stored.
      EXPECT_EQ(c.deliver(kSerial), 1);
      EXPECT_TRUE(c.has_data(*device));
      EXPECT_EQ(c.stop(id), 1);
      EXPECT_FALSE(c.has_data(*device));
      EXPECT_EQ(c.stop(id), 1);  // stopped: nothing is repeated
      EXPECT_EQ(output.out_lines(), (StrVec{line(" initialized."), line(" uninitialized.")}));
      EXPECT_EQ(output.err(), "");
    }
    const qzsim::StreamLog sdk = log();
    EXPECT_EQ(sdk.requests, (StrVec{c.start_request, "register", "unregister", "stop"}));
    EXPECT_EQ(sdk.unregistered_ids, sdk.issued_ids);
    // Gives up the test's own hold on the device before the close, so this pointer does not keep
    // the object alive into the next round's reset.
    device.reset();
    close(id);
  }
}

// A log handler that a stream's progress line reaches may start or stop that
// same stream again, on the thread the line is written on: the slot holds
// none of its locks while it writes " initialized." or " uninitialized.".
struct CallOnLine {
  std::string line;  // the line that triggers the call
  int (*call)(int id);
  int id;
  bool called = false;
  // Neither of the answers 0 and 1 that a start or stop gives, so a call that was not made differs
  // from one that was refused.
  int answer = -1;
};

void call_on_line(int, const char* line, void* user) {
  auto& c = *static_cast<CallOnLine*>(user);
  // Compares the complete line, so the stem's name alone is not enough: a handler waiting for "
  // initialized." lets the " uninitialized." line of its own nested call pass.
  if (c.called || c.line != line) return;
  // Set before the call, because the nested start or stop writes a line that comes back into this
  // function on the same thread. Set afterwards, a matching line could start the call over again.
  c.called = true;
  c.answer = c.call(c.id);
}

class LogHandler {
 public:
  // Only the address is handed over, so the CallOnLine must outlive this object. The tests declare
  // it outside the block that holds the handler.
  explicit LogHandler(CallOnLine& c) { EXPECT_EQ(qz_set_log_handler(call_on_line, &c), 0); }
  ~LogHandler() { qz_set_log_handler(nullptr, nullptr); }
  // A copy would remove the handler when it was destroyed, while the first object still relied on
  // it.
  LogHandler(const LogHandler&) = delete;
  LogHandler& operator=(const LogHandler&) = delete;
};

TEST_P(StreamEntry, HandlerOfAProgressLineMayStartOrStopTheSameStream) {
  const StreamCase& c = GetParam();
  const int id = open_full();
  Output output;  // the handler's own calls write to the standard streams
  CallOnLine stop_it{line(" initialized."), c.stop, id};
  {
    LogHandler handler(stop_it);
    // The outer start answers 1 although the stream is already stopped when it returns: the nested
    // stop ran while the line was being written, after the start had done its work.
    EXPECT_EQ(c.start(id), 1);
  }
  EXPECT_TRUE(stop_it.called);
  EXPECT_EQ(stop_it.answer, 1);
  EXPECT_FALSE(log().running);

  CallOnLine start_it{line(" uninitialized."), c.start, id};
  // Runs with no handler installed, since the block above has ended, and so leaves the stream
  // running for the stop below.
  ASSERT_EQ(c.start(id), 1);
  {
    LogHandler handler(start_it);
    EXPECT_EQ(c.stop(id), 1);
  }
  EXPECT_TRUE(start_it.called);
  EXPECT_EQ(start_it.answer, 1);
  output.finish();
  const qzsim::StreamLog sdk = log();
  EXPECT_TRUE(sdk.running);
  EXPECT_EQ(sdk.registered_ids.size(), 1u);
  // Read in pairs, the ten requests are the first start, the stop nested in it, the plain start,
  // the second stop and the start nested in that. Each nested pair follows a finished outer pair,
  // so no requests interleave.
  EXPECT_EQ(sdk.requests, (StrVec{c.start_request, "register", "unregister", "stop", c.start_request, "register",
                                  "unregister", "stop", c.start_request, "register"}));
}

// The display names are part of the interface: written out here, not taken
// from the stream table, so that a changed name shows.
const std::map<std::string, std::string> kDocumentedNames = {
    {"slam", "Slam"},
    {"imu_sensor", "Imu Sensor"},
    {"event_stream", "Event Stream"},
    {"orientation_stream", "Orientation Stream"},
    {"fisheye_cameras", "Fisheye Cameras"},
    {"color_camera", "Color Camera"},
    {"tof_camera", "Tof Camera"},
    {"sgbm_camera", "Sgbm Camera"},
    {"eyetracking_camera", "EyeTracking Camera"},
    {"gaze_stream", "Gaze Stream"},
    {"iris_stream", "Iris Stream"},
    {"gesture_stream", "Gesture Stream"},
    {"gps_stream", "GPS Stream"},
    {"gps_distance_stream", "GPS Distance Stream"},
    {"terrestrial_magnetism_stream", "Terrestrial Magnetism Stream"},
    {"external_stream", "External Stream"},
    {"mic_stream", "Mic Stream"},
    {"object_detector", "Object Detector"},
    {"object_detector_RKNN3588", "Object Detector RKNN3588"},
    {"device_status_stream", "Device Status"},
    {"clamp_stream", "Clamp Stream"},
    {"spheretrack_stream", "Spheretrack Stream"},
};

TEST_P(StreamEntry, LinesBeginWithTheDocumentedDisplayName) {
  const StreamCase& c = GetParam();
  const auto documented = kDocumentedNames.find(c.stem);
  // Makes a stream that is new in the table fail here until its display name is added to the list
  // above.
  ASSERT_NE(documented, kDocumentedNames.end()) << "no documented display name for " << c.stem;
  const std::string& name = documented->second;
  attach(kSerial, all_but(c.kind));
  const int without = open(kSerial);
  attach("QZ-ENTRY-FULL");
  const int id = open("QZ-ENTRY-FULL");
  Output output;
  // Two devices are needed to get all four lines: "not available" comes from the one without the
  // stream, the other three from the full one. The stop comes before the start there, as "not
  // initialized" appears only for a stream that was never started.
  EXPECT_EQ(c.start(without), 0);
  EXPECT_EQ(c.stop(id), 0);
  EXPECT_EQ(c.start(id), 1);
  EXPECT_EQ(c.stop(id), 1);
  EXPECT_EQ(output.out_lines(), (StrVec{name + " not available.", name + " initialized.", name + " uninitialized."}));
  EXPECT_EQ(output.err_lines(), StrVec{name + " not initialized."});
}

// By number: the same requests, lines and answers as the stream's own entry
// points, and its state as qz_is_stream_started sees it.
TEST_P(StreamEntry, ByNumberDoesWhatTheNamedEntryPointsDo) {
  const StreamCase& c = GetParam();
  const int number = static_cast<int>(c.kind);  // the simulator's kinds are in slot order
  // Only the SGBM camera's request is "startWithConfig". The other streams must be given a null
  // text, since for them any text, even an empty one, is answered with -2.
  const bool configured = std::string(c.start_request) == "startWithConfig";
  const int id = open_full();
  EXPECT_EQ(qz_is_stream_started(id, number), 0);
  {
    Output output;
    EXPECT_EQ(qz_start_stream(id, number, configured ? kConfig : nullptr), 1);
    EXPECT_EQ(output.out_lines(), StrVec{line(" initialized.")});
    EXPECT_EQ(output.err(), "");
  }
  EXPECT_EQ(qz_is_stream_started(id, number), 1);
  {
    Output output;
    EXPECT_EQ(qz_stop_stream(id, number), 1);
    EXPECT_EQ(output.out_lines(), StrVec{line(" uninitialized.")});
    EXPECT_EQ(output.err(), "");
  }
  EXPECT_EQ(qz_is_stream_started(id, number), 0);
  {
    Output output;
    EXPECT_EQ(qz_stop_stream(id, number), 1);  // not running: silent
    EXPECT_EQ(output.out(), "");
    EXPECT_EQ(output.err(), "");
  }
  const qzsim::StreamLog sdk = log();
  EXPECT_EQ(sdk.requests, (StrVec{c.start_request, "register", "unregister", "stop"}));
  if (configured) {
    EXPECT_EQ(sdk.configs, StrVec{kConfig});
  }
  {
    Output output;
    EXPECT_EQ(qz_start_stream(9999, number, configured ? kConfig : nullptr), 0);
    EXPECT_EQ(qz_stop_stream(9999, number), 0);
    // Start and stop report an unknown id as 0, but here 0 already means "not running", so the
    // query needs a code of its own.
    EXPECT_EQ(qz_is_stream_started(9999, number), -9);
    EXPECT_EQ(output.err_lines(), StrVec(3, "Invalid instance_id: 9999"));
  }
}

INSTANTIATE_TEST_SUITE_P(AllStreams, StreamEntry, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.stem); });

// ---- every stream of one device from its own thread ------------------------------

class ParallelStreams : public qztest::SimTest {};

TEST_F(ParallelStreams, EachStreamStartedAndStoppedFromItsOwnThread) {
  attach(kSerial);
  const int id = open(kSerial);
  constexpr int kRounds = 25;
  // One counter per stream, each written by its own thread alone, so no lock is needed. They are
  // read after the joins.
  std::vector<int> failures(std::size(kStreams), 0);
  std::set<std::string> expected_lines;
  for (const StreamCase& c : kStreams) {
    expected_lines.insert(std::string(c.name) + " initialized.");
    expected_lines.insert(std::string(c.name) + " uninitialized.");
  }
  Output output;
  {
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < std::size(kStreams); ++k) {
      // k is captured by value because the loop goes on changing it while the thread runs.
      // failures may be captured by reference since it outlives the joins.
      threads.emplace_back([&failures, k, id] {
        const StreamCase& c = kStreams[k];
        for (int round = 0; round < kRounds; ++round) {
          if (c.start(id) != 1) ++failures[k];
          // The answer is left unchecked; the delivery is there to put samples in between the
          // starts and stops of the other threads.
          c.deliver(kSerial);
          if (c.stop(id) != 1) ++failures[k];
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  const std::vector<std::string> lines = output.out_lines();
  EXPECT_EQ(output.err(), "");
  // Every start and stop in every round must print: 22 streams, 25 rounds and 2 lines each make
  // 1100.
  EXPECT_EQ(lines.size(), std::size(kStreams) * kRounds * 2);
  // Two lines written into each other would match no entry of the set, even if the number of lines
  // came out right.
  for (const std::string& line : lines) EXPECT_EQ(expected_lines.count(line), 1u) << "torn line: " << line;
  for (std::size_t k = 0; k < std::size(kStreams); ++k) {
    EXPECT_EQ(failures[k], 0) << kStreams[k].stem;
    const qzsim::StreamLog sdk = qzsim::stream_log(kSerial, kStreams[k].kind);
    // Each stream belongs to one thread, so no start finds it already running and every round
    // reaches the SDK exactly once.
    EXPECT_EQ(sdk.starts, kRounds) << kStreams[k].stem;
    EXPECT_EQ(sdk.stops, kRounds) << kStreams[k].stem;
  }
  EXPECT_EQ(qzsim::registered_callbacks(), 0);
  EXPECT_EQ(qzsim::running_streams(), 0);
}

// ---- the SGBM camera's configuration text ---------------------------------------

class SgbmEntry : public qztest::SimTest {};

TEST_F(SgbmEntry, NullConfigFailsSilentlyBeforeTheLookup) {
  attach(kSerial);
  const int id = open(kSerial);
  const int never_issued = jb_qz::QZDevice::instance_id_counter_ + 1000;
  Output output;
  EXPECT_EQ(qz_sgbm_camera_init(id, nullptr), 0);
  // An unknown id would normally print "Invalid instance_id". The silence shows that the null text
  // ends the call first.
  EXPECT_EQ(qz_sgbm_camera_init(never_issued, nullptr), 0);
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
  EXPECT_EQ(qzsim::stream_log(kSerial, qzsim::Kind::SGBM_CAMERA).accessor_calls, 0);
}

TEST_F(SgbmEntry, ConfigTextReachesTheSdkUnchanged) {
  // The empty text is a valid configuration here, unlike a null pointer. The last one carries a
  // newline, a tab and a comment sign, which would show any trimming or parsing on the way.
  const std::string texts[] = {"", " ", "mode=fast\nrange=0.3..4.0\t# trailing"};
  for (const std::string& text : texts) {
    SCOPED_TRACE("config \"" + text + "\"");
    qzsim::reset();
    attach(kSerial);
    const int id = open(kSerial);
    {
      Output output;
      EXPECT_EQ(qz_sgbm_camera_init(id, text.c_str()), 1);
      EXPECT_EQ(output.out_lines(), StrVec{"Sgbm Camera initialized."});
    }
    const qzsim::StreamLog sdk = qzsim::stream_log(kSerial, qzsim::Kind::SGBM_CAMERA);
    EXPECT_EQ(sdk.configs, StrVec{text});
    EXPECT_EQ(sdk.requests, (StrVec{"startWithConfig", "register"}));
    close(id);
  }
}

TEST_F(SgbmEntry, RestartSendsTheNewConfigText) {
  attach(kSerial);
  const int id = open(kSerial);
  Output quiet;
  ASSERT_EQ(qz_sgbm_camera_init(id, "first"), 1);
  ASSERT_EQ(qz_sgbm_camera_uninit(id), 1);
  ASSERT_EQ(qz_sgbm_camera_init(id, "second"), 1);
  // Answers 1 like any start of a running stream, but its text is dropped: the configuration is
  // sent only with a real start, so a change needs a stop first.
  EXPECT_EQ(qz_sgbm_camera_init(id, "ignored while running"), 1);
  quiet.finish();
  EXPECT_EQ(qzsim::stream_log(kSerial, qzsim::Kind::SGBM_CAMERA).configs, (StrVec{"first", "second"}));
}

// ---- streams that qz_init started ------------------------------------------------

class OpenedStreams : public qztest::SimTest {};

TEST_F(OpenedStreams, StartOfAStreamOpenedWithItsFlagIsSilent) {
  attach(kSerial);
  const int id = open(kSerial, /*slam=*/true);
  Output output;
  EXPECT_EQ(qz_slam_init(id), 1);
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
  // The one start is the one that opening the device made; qz_slam_init found the stream running
  // and added none.
  EXPECT_EQ(qzsim::stream_log(kSerial, qzsim::Kind::SLAM).starts, 1);
}

TEST_F(OpenedStreams, StreamOpenedWithItsFlagCanBeStoppedAndStartedAgain) {
  attach(kSerial);
  const int id = open(kSerial, false, /*clamp=*/true);
  {
    Output output;
    EXPECT_EQ(qz_clamp_stream_uninit(id), 1);
    EXPECT_EQ(qz_clamp_stream_init(id), 1);
    EXPECT_EQ(output.out_lines(), (StrVec{"Clamp Stream uninitialized.", "Clamp Stream initialized."}));
  }
  const qzsim::StreamLog sdk = qzsim::stream_log(kSerial, qzsim::Kind::CLAMP_STREAM);
  // The first start came from opening the device, the second from the entry point. Both work on
  // the same slot, hence the single accessor call below.
  EXPECT_EQ(sdk.starts, 2);
  EXPECT_TRUE(sdk.running);
  EXPECT_EQ(sdk.accessor_calls, 1);
}

TEST_F(OpenedStreams, CloseStopsStreamsStartedThroughTheEntryPoints) {
  attach(kSerial);
  const int id = open(kSerial);
  {
    Output quiet;
    ASSERT_EQ(qz_gps_stream_init(id), 1);
    ASSERT_EQ(qz_mic_stream_init(id), 1);
  }
  // Neither stream was stopped by the test, so the close has to unregister and stop them both.
  close(id);
  EXPECT_EQ(qzsim::running_streams(), 0);
  EXPECT_EQ(qzsim::registered_callbacks(), 0);
}

// The stream number and the configuration text are checked before the id
// (nothing printed, nothing started): -4 out of range, -2 a text for a stream
// whose start takes none. The SGBM camera started without one gets the empty
// text.
class StreamsByNumber : public qztest::SimTest {};

TEST_F(StreamsByNumber, ArgumentsAreCheckedBeforeTheId) {
  attach(kSerial);
  const int id = open(kSerial);
  // The nearest values outside the valid range on both sides: valid numbers run from 0 to
  // QZ_STREAM_COUNT - 1.
  for (int number : {-1, static_cast<int>(jb_qz::QZ_STREAM_COUNT)}) {
    Output output;
    EXPECT_EQ(qz_start_stream(9999, number, nullptr), -4);
    EXPECT_EQ(qz_stop_stream(9999, number), -4);
    EXPECT_EQ(qz_is_stream_started(9999, number), -4);
    output.finish();
    EXPECT_EQ(output.err(), "");
  }
  {
    Output output;
    // An empty text still counts as a text, so it is refused even though the id is valid. For a
    // stream without a configuration only a null pointer passes.
    EXPECT_EQ(qz_start_stream(id, jb_qz::QZ_STREAM_IMU_SENSOR, ""), -2);
    EXPECT_EQ(qz_start_stream(9999, jb_qz::QZ_STREAM_IMU_SENSOR, "x"), -2);
    output.finish();
    EXPECT_EQ(output.out(), "");
    EXPECT_EQ(output.err(), "");
  }
  EXPECT_TRUE(qzsim::stream_log(kSerial, qzsim::Kind::IMU_SENSOR).requests.empty());
  {
    Output quiet;
    // Here a null text is accepted and becomes the empty one, whereas qz_sgbm_camera_init answers
    // 0 to a null text and starts nothing.
    EXPECT_EQ(qz_start_stream(id, jb_qz::QZ_STREAM_SGBM_CAMERA, nullptr), 1);
  }
  EXPECT_EQ(qzsim::stream_log(kSerial, qzsim::Kind::SGBM_CAMERA).configs, StrVec{""});
  close(id);
}

}  // namespace
