// The simulator presents a recording as a device: what the library's readers
// handed out when the recording was made, they hand out again on playback,
// byte for byte; a file that cannot be played attaches nothing and says why
// in one line.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <type_traits>
#include <string>
#include <thread>
#include <vector>

#include "qzrec.h"
#include "recording_support.h"
#include "qzrec_records.h"
#include "qztest.h"

namespace {

namespace fs = std::filesystem;
using qztest::TempDir;
using qztest::Output;


// One stored sample as the recorder keeps it: the record with its pointers
// flagged, and the payload bytes.
struct Stored {
  uint64_t sequence = 0;
  int64_t stored_ns = 0;
  std::vector<uint8_t> record;
  std::vector<uint8_t> payload;
};

// Reads the latest sample of a stream through the library (reference form
// for images) and splits it as a recording stores it. 0 on success.
struct Reader {
  qzsim::Kind kind;
  int stream;
  qzrec::StreamDesc desc;
  std::function<int(int id, Stored& out)> read;
};

// A record's own number and store time are the library's bookkeeping of the
// run that read it, not part of the sample: cleared before comparing.
template <typename R, typename = void>
struct has_bookkeeping : std::false_type {};
template <typename R>
struct has_bookkeeping<R, std::void_t<decltype(std::declval<R&>().sequence), decltype(std::declval<R&>().stored_at_ns)>>
    : std::true_type {};

template <typename R, typename Getter>
Reader reader_for(qzsim::Kind kind, const char* name, const char* record, Getter getter) {
  Reader r;
  r.kind = kind;
  r.stream = static_cast<int>(kind);  // both follow the stream table
  r.desc = qzrec::describe<R>(qzsim::kind_name(kind), name, record);
  r.read = [getter](int id, Stored& out) {
    R got;
    std::memset(static_cast<void*>(&got), 0, sizeof got);
    int rc;
    if constexpr (qzrec::shape_of<R>() == qzrec::Shape::kList) {
      // Buffers as the recorder attaches them, grown once if too small.
      typename qzrec::ListTraits<R>::Buffers buffers;
      qzrec::ListTraits<R>::attach(got, buffers);
      rc = quietly([&] { return getter(id, &got); });
      if (rc == -3) {
        qzrec::ListTraits<R>::grow(got, buffers);
        qzrec::ListTraits<R>::attach(got, buffers);
        rc = quietly([&] { return getter(id, &got); });
      }
      if (rc < 0) return rc;
      R flat;
      std::vector<qzrec::Piece> pieces;
      qzrec::flatten_all(got, flat, pieces);
      flat.sequence = 0;
      flat.stored_at_ns = 0;
      out.record.assign(reinterpret_cast<const uint8_t*>(&flat), reinterpret_cast<const uint8_t*>(&flat) + sizeof flat);
      qzrec::gather(pieces.data(), pieces.size(), out.payload);
      return 0;
    }
    rc = quietly([&] { return getter(id, &got); });
    if (rc < 0) return rc;
    R flat;
    qzrec::Piece pieces[QZ_MAX_IMAGES];
    const std::size_t n = qzrec::flatten(got, flat, pieces);
    if constexpr (has_bookkeeping<R>::value) {
      flat.sequence = 0;
      flat.stored_at_ns = 0;
    }
    out.record.assign(reinterpret_cast<const uint8_t*>(&flat), reinterpret_cast<const uint8_t*>(&flat) + sizeof flat);
    qzrec::gather(pieces, n, out.payload);
    return 0;
  };
  return r;
}

using qztest::quietly;
using K = qzsim::Kind;

const std::vector<Reader>& readers() {
  static const std::vector<Reader> table = {
      reader_for<jb_qz::PoseData>(K::SLAM, "Slam", "PoseData", qz_get_slam_data),
      reader_for<jb_qz::ImuData>(K::IMU_SENSOR, "Imu Sensor", "ImuData", qz_get_imu_sensor_data),
      reader_for<jb_qz::EventData>(K::EVENT_STREAM, "Event Stream", "EventData",
                                   qz_get_event_stream_data),
      reader_for<jb_qz::OrientationData>(K::ORIENTATION_STREAM, "Orientation Stream",
                                         "OrientationData", qz_get_orientation_stream_data),
      reader_for<jb_qz::FisheyeImagesDataRef>(K::FISHEYE_CAMERAS, "Fisheye Cameras",
                                              "FisheyeImagesDataRef", qz_get_fisheye_cameras_data_ref),
      reader_for<jb_qz::ColorImageDataRef>(K::COLOR_CAMERA, "Color Camera",
                                           "ColorImageDataRef", qz_get_color_camera_data_ref),
      reader_for<jb_qz::DepthImageDataRef>(K::TOF_CAMERA, "Tof Camera", "DepthImageDataRef",
                                           qz_get_tof_camera_data_ref),
      reader_for<jb_qz::EyetrackingImageDataRef>(K::EYETRACKING_CAMERA,
                                                 "EyeTracking Camera", "EyetrackingImageDataRef",
                                                 qz_get_eyetracking_camera_data_ref),
      reader_for<jb_qz::PoseData>(K::EXTERNAL_STREAM, "External Stream", "PoseData",
                                  qz_get_external_stream_data),
      reader_for<jb_qz::ClampData>(K::CLAMP_STREAM, "Clamp Stream", "ClampData",
                                   qz_get_clamp_stream_data),
      reader_for<jb_qz::PoseData>(K::SPHERETRACK_STREAM, "Spheretrack Stream",
                                  "PoseData", qz_get_spheretrack_stream_data),
      reader_for<jb_qz::SgbmImageDataRef>(K::SGBM_CAMERA, "Sgbm Camera", "SgbmImageDataRef",
                                          qz_get_sgbm_camera_data_ref),
      reader_for<jb_qz::GazeData>(K::GAZE_STREAM, "Gaze Stream", "GazeData", qz_get_gaze_stream_data),
      reader_for<jb_qz::GestureData>(K::GESTURE_STREAM, "Gesture Stream", "GestureData",
                                     qz_get_gesture_stream_data),
      reader_for<jb_qz::GPSDistanceData>(K::GPS_DISTANCE_STREAM, "GPS Distance Stream", "GPSDistanceData",
                                         qz_get_gps_distance_stream_data),
      reader_for<jb_qz::TerrestrialMagnetismData>(K::TERRESTRIAL_MAGNETISM_STREAM, "Terrestrial Magnetism Stream",
                                                  "TerrestrialMagnetismData",
                                                  qz_get_terrestrial_magnetism_stream_data),
      reader_for<jb_qz::MicDataRef>(K::MIC_STREAM, "Mic Stream", "MicDataRef", qz_get_mic_stream_data_ref),
      reader_for<jb_qz::IrisData>(K::IRIS_STREAM, "Iris Stream", "IrisData", qz_get_iris_stream_data),
      reader_for<jb_qz::ByteListData>(K::GPS_STREAM, "GPS Stream", "ByteListData", qz_get_gps_stream_data),
      reader_for<jb_qz::ObjectListData>(K::OBJECT_DETECTOR, "Object Detector", "ObjectListData",
                                        qz_get_object_detector_data),
      reader_for<jb_qz::Det2dObjectListData>(K::OBJECT_DETECTOR_RKNN3588, "Object Detector RKNN3588",
                                             "Det2dObjectListData", qz_get_object_detector_RKNN3588_data),
      reader_for<jb_qz::ByteListData>(K::DEVICE_STATUS_STREAM, "Device Status", "ByteListData",
                                      qz_get_device_status_stream_data),
  };
  return table;
}

int start(int id, K kind) { return quietly([&] { return qztest::start_stream(id, static_cast<int>(kind)); }); }
int stop(int id, K kind) { return quietly([&] { return qztest::stop_stream(id, static_cast<int>(kind)); }); }

uint64_t sequence_of(int id, int stream) {
  jb_qz::QZStreamStats stats{};
  EXPECT_EQ(qz_get_stream_stats(id, stream, &stats), 0);
  return stats.sequence;
}

// Waits (bounded) for a sample newer than `after` and reads it.
bool next_sample(int id, const Reader& r, uint64_t after, Stored& out) {
  if (quietly([&] { return qz_wait_for_sample(id, r.stream, after, 20000); }) != 1) return false;
  jb_qz::QZStreamStats stats{};
  if (qz_get_stream_stats(id, r.stream, &stats) != 0) return false;
  out.sequence = stats.sequence;
  out.stored_ns = stats.stored_at_ns;
  return r.read(id, out) == 0;
}

class PlaybackTest : public qztest::SimTest {
 protected:
  // Records `count` samples of each stream from a generating device through
  // the library's readers (one per wait), as the recorder stores them.
  std::map<K, std::vector<Stored>> record_live(const std::string& path, int count, const std::string& serial) {
    qzsim::reset();
    attach(serial, qzsim::all_kinds(), {{"model", "QZ-SIM"}, {"firmware", "9.9"}});
    qzsim::set_generation(true, 10.0);
    const int id = open(serial);
    std::map<K, std::vector<Stored>> kept;
    qzrec::Writer w(path);
    w.set_meta("serial", serial);
    w.set_device_info({{"model", "QZ-SIM"}, {"firmware", "9.9"}});
    for (const Reader& r : readers()) {
      EXPECT_EQ(start(id, r.kind), 1);
      const int sid = w.add_stream(r.desc);
      // Store times are kept from the first statistics call on.
      sequence_of(id, r.stream);
      uint64_t last = 0;
      for (int i = 0; i < count; ++i) {
        Stored s;
        if (!next_sample(id, r, last, s)) {
          ADD_FAILURE() << "no sample from " << r.desc.stem;
          break;
        }
        last = s.sequence;
        qzrec::SampleIn in;
        in.sequence = s.sequence;
        in.stored_ns = s.stored_ns;
        in.record = s.record.data();
        in.record_size = s.record.size();
        in.payload = s.payload.data();
        in.payload_size = s.payload.size();
        w.add(sid, in);
        kept[r.kind].push_back(std::move(s));
      }
      EXPECT_EQ(stop(id, r.kind), 1);
    }
    w.close();
    close(id);
    qzsim::reset();
    return kept;
  }
};

// Played as fast as possible, every stream delivers every recorded sample;
// the last comes out of the reader byte for byte as it went in.
TEST_F(PlaybackTest, EveryReaderHandsOutTheRecordedRecords) {
  TempDir dir;
  const std::string path = dir.file("live.qzrec");
  const auto kept = record_live(path, 3, "QZREC-LIVE");
  qzsim::PlaybackOptions fast;
  fast.speed = 0;
  ASSERT_EQ(qzsim::attach_recording(path, fast), "QZREC-LIVE");
  const int id = open("QZREC-LIVE");
  for (const Reader& r : readers()) {
    SCOPED_TRACE(r.desc.stem);
    const std::vector<Stored>& recorded = kept.at(r.kind);
    ASSERT_EQ(recorded.size(), 3u);
    ASSERT_EQ(start(id, r.kind), 1);
    Stored got;
    // The library numbers what it stores: the third sample is number 3.
    ASSERT_TRUE(next_sample(id, r, 2, got));
    EXPECT_EQ(got.sequence, 3u);
    EXPECT_EQ(got.record, recorded.back().record);
    EXPECT_EQ(got.payload, recorded.back().payload);
    EXPECT_EQ(stop(id, r.kind), 1);
  }
}

TEST_F(PlaybackTest, TheDeviceIsTheRecordedOne) {
  TempDir dir;
  const std::string path = dir.file("live.qzrec");
  record_live(path, 1, "QZREC-INFO");
  qzsim::attach_recording(path);
  char serials[QZ_SERIAL_SLOT_SIZE * 4] = {};
  int count = 0;
  ASSERT_EQ(quietly([&] { return qz_get_devices(serials, &count, 4, 1.0); }), 0);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(serials, "QZREC-INFO");
  Output out;
  const int id = qz_init("QZREC-INFO", false, false, false, false);
  const std::string text = out.out();
  ASSERT_GT(id, 0);
  EXPECT_NE(text.find("* firmware : 9.9"), std::string::npos) << text;
  EXPECT_NE(text.find("* model : QZ-SIM"), std::string::npos) << text;
  // Streams the recording does not hold are not there.
  qzsim::reset();
  {
    // A recording of one stream: the others are not there.
    qzrec::Writer w(dir.file("one.qzrec"));
    w.set_meta("serial", std::string("QZREC-ONE"));
    w.add_stream(qzrec::describe<jb_qz::ClampData>("clamp_stream", "Clamp Stream", "ClampData"));
  }
  qzsim::attach_recording(dir.file("one.qzrec"));
  const int one = open("QZREC-ONE");
  Output gps;
  EXPECT_EQ(qz_gps_stream_init(one), 0);
  EXPECT_NE(gps.out().find("GPS Stream not available."), std::string::npos);
}

// What a recording says of its device cannot drive a terminal or split a
// line: the device information the library prints on opening shows control
// characters escaped, one line per entry.
TEST_F(PlaybackTest, ControlCharactersOfTheRecordedDeviceAreShownEscaped) {
  TempDir dir;
  const std::string path = dir.file("hostile.qzrec");
  {
    qzrec::Writer w(path);
    w.set_meta("serial", std::string("QZREC-ESC"));
    w.set_device_info({{"model", "\x1b]0;owned\x07\x1b[2J"}, {"note", "one\nline\r"}, {"name", "caf\xc3\xa9 \x9b"}});
    w.add_stream(qzrec::describe<jb_qz::ClampData>("clamp_stream", "Clamp Stream", "ClampData"));
  }
  qzsim::attach_recording(path);
  Output out;
  const int id = qz_init("QZREC-ESC", false, false, false, false);
  const std::string text = out.out();
  ASSERT_GT(id, 0);
  EXPECT_NE(text.find("* model : \\x1b]0;owned\\x07\\x1b[2J\n"), std::string::npos) << text;
  EXPECT_NE(text.find("* note : one\\x0aline\\x0d\n"), std::string::npos) << text;
  EXPECT_NE(text.find("* name : caf\xc3\xa9 \\x9b\n"), std::string::npos) << text;
  EXPECT_EQ(text.find_first_of("\x1b\r\x07"), std::string::npos) << text;
  close(id);
}

// A restarted stream plays from its first sample again; a sample due far in
// the future is not delivered meanwhile.
TEST_F(PlaybackTest, RestartPlaysFromTheFirstSampleAtTheRecordedPace) {
  TempDir dir;
  const std::string path = dir.file("slow.qzrec");
  {
    qzrec::Writer w(path);
    w.set_meta("serial", std::string("QZREC-SLOW"));
    const int clamp = w.add_stream(qzrec::describe<jb_qz::ClampData>("clamp_stream", "Clamp Stream", "ClampData"));
    const jb_qz::ClampData first{0.25, 0.75}, second{0.5, 0.5};
    qzrec::SampleIn s;
    s.record_size = sizeof first;
    s.sequence = 1;
    s.stored_ns = 1000;
    s.record = &first;
    w.add(clamp, s);
    s.sequence = 2;
    s.stored_ns = 1000 + int64_t{3600} * 1000000000;  // an hour later
    s.record = &second;
    w.add(clamp, s);
  }
  qzsim::attach_recording(path);
  const int id = open("QZREC-SLOW");
  for (uint64_t round = 1; round <= 2; ++round) {
    ASSERT_EQ(quietly([&] { return qz_clamp_stream_init(id); }), 1);
    ASSERT_EQ(quietly([&] { return qz_wait_for_sample(id, jb_qz::QZ_STREAM_CLAMP_STREAM, round - 1, 20000); }), 1);
    jb_qz::ClampData got{};
    ASSERT_EQ(qz_get_clamp_stream_data(id, &got), 0);
    EXPECT_EQ(got.value0, 0.25);
    EXPECT_EQ(got.value1, 0.75);
    EXPECT_EQ(sequence_of(id, jb_qz::QZ_STREAM_CLAMP_STREAM), round);
    ASSERT_EQ(quietly([&] { return qz_clamp_stream_uninit(id); }), 1);
  }
}

// Store times at the two ends of what a file may hold (the clock's start and
// its last nanosecond, with no recorded end): the pacing and the loop's span
// are computed without overflow, paced and as fast as possible, looping.
TEST_F(PlaybackTest, StoreTimesAtTheEndsOfTheClockPlayWithoutOverflow) {
  TempDir dir;
  const std::string path = dir.file("far.qzrec");
  {
    qzrec::Writer w(path);
    w.set_meta("serial", std::string("QZREC-FAR"));
    const int clamp = w.add_stream(qzrec::describe<jb_qz::ClampData>("clamp_stream", "Clamp Stream", "ClampData"));
    const jb_qz::ClampData value{0.25, 0.75};
    qzrec::SampleIn s;
    s.record_size = sizeof value;
    s.record = &value;
    const int64_t times[] = {0, 1, INT64_MAX};
    for (uint64_t k = 0; k < 3; ++k) {
      s.sequence = k + 1;
      s.stored_ns = times[k];
      w.add(clamp, s);
    }
  }
  const struct {
    double speed;
    bool loop;
    uint64_t wanted;  // samples to wait for
  } cases[] = {{1, false, 2}, {1e-300, true, 1}, {0, true, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    qzsim::reset();
    qzsim::PlaybackOptions options;
    options.speed = c.speed;
    options.loop = c.loop;
    qzsim::attach_recording(path, options);
    const int id = open("QZREC-FAR");
    ASSERT_EQ(quietly([&] { return qz_clamp_stream_init(id); }), 1);
    EXPECT_EQ(quietly([&] { return qz_wait_for_sample(id, jb_qz::QZ_STREAM_CLAMP_STREAM, c.wanted - 1, 20000); }), 1);
    ASSERT_EQ(quietly([&] { return qz_clamp_stream_uninit(id); }), 1);
    close(id);
  }
}

TEST_F(PlaybackTest, LoopingStartsOverAfterTheLastSample) {
  TempDir dir;
  const std::string path = dir.file("loop.qzrec");
  {
    qzrec::Writer w(path);
    w.set_meta("serial", std::string("QZREC-LOOP"));
    const int event = w.add_stream(qzrec::describe<jb_qz::EventData>("event_stream", "Event Stream", "EventData"));
    for (int64_t i = 1; i <= 3; ++i) {
      const jb_qz::EventData e{0.1 * double(i), i * 100000000, i};
      qzrec::SampleIn s;
      s.sequence = static_cast<uint64_t>(i);
      s.stored_ns = i * 1000;
      s.record = &e;
      s.record_size = sizeof e;
      w.add(event, s);
    }
  }
  qzsim::PlaybackOptions options;
  options.speed = 0;
  options.loop = true;
  qzsim::attach_recording(path, options);
  const int id = open("QZREC-LOOP");
  ASSERT_EQ(quietly([&] { return qz_event_stream_init(id); }), 1);
  // Three passes and more: the codes keep cycling 1, 2, 3.
  ASSERT_EQ(quietly([&] { return qz_wait_for_sample(id, jb_qz::QZ_STREAM_EVENT_STREAM, 9, 20000); }), 1);
  ASSERT_EQ(quietly([&] { return qz_event_stream_uninit(id); }), 1);
  jb_qz::EventData got{};
  ASSERT_EQ(quietly([&] { return qz_get_event_stream_data(id, &got); }), -1);  // stopped: nothing cached
  jb_qz::QZStreamStats stats{};
  ASSERT_EQ(qz_get_stream_stats(id, jb_qz::QZ_STREAM_EVENT_STREAM, &stats), 0);
  EXPECT_GE(stats.sequence, 10u);
}

// A recording of `count` events, 0.1 s apart, codes 1, 2, 3, ...
void write_events(const std::string& path, const std::string& serial, int count) {
  qzrec::Writer w(path);
  w.set_meta("serial", serial);
  const int event = w.add_stream(qzrec::describe<jb_qz::EventData>("event_stream", "Event Stream", "EventData"));
  for (int64_t i = 1; i <= count; ++i) {
    const jb_qz::EventData e{0.1 * double(i), i * 100000000, i};
    qzrec::SampleIn s;
    s.sequence = static_cast<uint64_t>(i);
    s.stored_ns = i * 100000000;
    s.record = &e;
    s.record_size = sizeof e;
    w.add(event, s);
  }
}

QzsimPlaybackPosition position_of(const std::string& serial) {
  QzsimPlaybackPosition p{};
  EXPECT_EQ(qzsim_playback_position(serial.c_str(), &p, sizeof p), 1);
  return p;
}

// Waits (bounded) until the replay says it ended.
bool ends(const std::string& serial) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!position_of(serial).ended)
    if (std::chrono::steady_clock::now() > give_up) return false;
    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return true;
}

// The end of a replay that does not loop is visible in its position, after
// every sample; a seek plays from there again and ends once more; a pause
// holds every sample back until it is resumed.
TEST_F(PlaybackTest, AReplayEndsVisiblyAndCanBePausedAndSought) {
  TempDir dir;
  const std::string path = dir.file("end.qzrec");
  write_events(path, "QZREC-END", 5);
  qzsim::PlaybackOptions options;
  options.speed = 0;
  qzsim::attach_recording(path, options);
  const int id = open("QZREC-END");
  const int stream = jb_qz::QZ_STREAM_EVENT_STREAM;
  EXPECT_EQ(position_of("QZREC-END").ended, 0);  // nothing started: nothing ended

  ASSERT_EQ(quietly([&] { return qz_event_stream_init(id); }), 1);
  ASSERT_TRUE(ends("QZREC-END"));
  EXPECT_EQ(sequence_of(id, stream), 5u);  // every sample came before the end was said
  jb_qz::EventData got{};
  ASSERT_EQ(qz_get_event_stream_data(id, &got), 0);
  EXPECT_EQ(got.code, 5);
  EXPECT_NEAR(position_of("QZREC-END").position_s, 0.4, 1e-9);

  // Sought to the third sample (0.2 s after the first): three more, then the end again.
  qzsim::seek_playback("QZREC-END", 0.2);
  ASSERT_EQ(quietly([&] { return qz_wait_for_sample(id, stream, 7, 20000); }), 1);
  ASSERT_TRUE(ends("QZREC-END"));
  EXPECT_EQ(sequence_of(id, stream), 8u);
  ASSERT_EQ(qz_get_event_stream_data(id, &got), 0);
  EXPECT_EQ(got.code, 5);

  // Paused, a seek to the start plays nothing until resumed.
  qzsim::pause_playback("QZREC-END", true);
  EXPECT_EQ(position_of("QZREC-END").paused, 1);
  qzsim::seek_playback("QZREC-END", 0);
  EXPECT_EQ(quietly([&] { return qz_wait_for_sample(id, stream, 8, 100); }), 0);
  EXPECT_EQ(position_of("QZREC-END").ended, 0);
  qzsim::pause_playback("QZREC-END", false);
  ASSERT_TRUE(ends("QZREC-END"));
  EXPECT_EQ(sequence_of(id, stream), 13u);
  ASSERT_EQ(quietly([&] { return qz_event_stream_uninit(id); }), 1);

  // The control's answers.
  EXPECT_EQ(qzsim_playback_control("QZREC-END", 99, 0), -1);
  EXPECT_EQ(qzsim_playback_control("QZREC-END", QZSIM_PLAYBACK_SEEK, std::nan("")), -1);
  EXPECT_EQ(qzsim_playback_control("NO-SUCH", QZSIM_PLAYBACK_PAUSE, 0), 0);
  EXPECT_EQ(qzsim_playback_control(nullptr, QZSIM_PLAYBACK_PAUSE, 0), -2);
  EXPECT_THROW(qzsim::seek_playback("NO-SUCH", 1), std::invalid_argument);
}

// A looping replay never ends.
TEST_F(PlaybackTest, ALoopingReplayNeverEnds) {
  TempDir dir;
  const std::string path = dir.file("loop-end.qzrec");
  write_events(path, "QZREC-LOOPS", 2);
  qzsim::PlaybackOptions options;
  options.speed = 0;
  options.loop = true;
  qzsim::attach_recording(path, options);
  const int id = open("QZREC-LOOPS");
  ASSERT_EQ(quietly([&] { return qz_event_stream_init(id); }), 1);
  ASSERT_EQ(quietly([&] { return qz_wait_for_sample(id, jb_qz::QZ_STREAM_EVENT_STREAM, 6, 20000); }), 1);
  const QzsimPlaybackPosition p = position_of("QZREC-LOOPS");
  EXPECT_EQ(p.ended, 0);
  EXPECT_GE(p.loops, 2u);
  ASSERT_EQ(quietly([&] { return qz_event_stream_uninit(id); }), 1);
}

TEST_F(PlaybackTest, TwoRecordingsAreTwoDevices) {
  TempDir dir;
  const std::string a = dir.file("a.qzrec"), b = dir.file("b.qzrec");
  const auto kept_a = record_live(a, 1, "QZREC-A");
  const auto kept_b = record_live(b, 1, "QZREC-B");
  qzsim::PlaybackOptions fast;
  fast.speed = 0;
  qzsim::attach_recording(a, fast);
  qzsim::attach_recording(b, fast);
  const int ida = open("QZREC-A"), idb = open("QZREC-B");
  ASSERT_NE(ida, idb);
  const Reader& imu = readers()[1];
  ASSERT_EQ(imu.kind, K::IMU_SENSOR);
  ASSERT_EQ(start(ida, imu.kind), 1);
  ASSERT_EQ(start(idb, imu.kind), 1);
  Stored got_a, got_b;
  ASSERT_TRUE(next_sample(ida, imu, 0, got_a));
  ASSERT_TRUE(next_sample(idb, imu, 0, got_b));
  EXPECT_EQ(got_a.record, kept_a.at(K::IMU_SENSOR)[0].record);
  EXPECT_EQ(got_b.record, kept_b.at(K::IMU_SENSOR)[0].record);
  EXPECT_NE(got_a.record, got_b.record);
}

// The same serial under another name: one recording as two devices.
TEST_F(PlaybackTest, ASerialCanBeGivenInstead) {
  TempDir dir;
  const std::string path = dir.file("a.qzrec");
  record_live(path, 1, "QZREC-ORIG");
  qzsim::PlaybackOptions options;
  options.serial = "QZREC-COPY";
  EXPECT_EQ(qzsim::attach_recording(path, options), "QZREC-COPY");
  EXPECT_EQ(qzsim::attach_recording(path), "QZREC-ORIG");
  EXPECT_NO_THROW(qzsim::device_log("QZREC-COPY"));
  EXPECT_NO_THROW(qzsim::device_log("QZREC-ORIG"));
  options.speed = -1;
  EXPECT_THROW(qzsim::attach_recording(path, options), std::invalid_argument);
}

TEST_F(PlaybackTest, AFileThatCannotBePlayedAttachesNothing) {
  TempDir dir;
  const std::string text = dir.file("notes.txt");
  {
    std::FILE* f = std::fopen(text.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a recording\n", f);
    std::fclose(f);
  }
  const std::string mismatched = dir.file("mismatched.qzrec");
  {
    qzrec::Writer w(mismatched);
    w.set_meta("serial", std::string("QZREC-BAD"));
    w.add_stream(qzrec::describe<jb_qz::ClampData>("imu_sensor", "Imu Sensor", "ClampData"));
  }
  const std::string no_serial = dir.file("no_serial.qzrec");
  { qzrec::Writer w(no_serial); }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.file("absent.qzrec"), dir.file("absent.qzrec") + ": no such file"},
      {text, text + ": not a recording (not an SQLite database)"},
      {mismatched, mismatched + ": stream imu_sensor holds ClampData records of 16 bytes; this simulator plays "
                                "ImuData (99 bytes)"},
      {no_serial, no_serial + ": damaged (no serial number recorded)"},
  };
  for (const auto& c : cases) {
    try {
      qzsim::attach_recording(c.first);
      ADD_FAILURE() << c.first << " was attached";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.second);
    }
  }
  char serials[QZ_SERIAL_SLOT_SIZE] = {};
  int count = -1;
  quietly([&] { return qz_get_devices(serials, &count, 1, 1.0); });
  EXPECT_EQ(count, 0);
}

}  // namespace
