// The header-only C++ face (qzlib.hpp): RAII and moves of qzlib::Device,
// getters that answer std::nullopt or throw qzlib::Error with the code and
// its text, starts, settings, images copied out, and the queue range that
// hands out every sample it took.
#include "qzlib.hpp"

#include <string>
#include <utility>
#include <vector>

#include "qztest.h"

namespace {

constexpr const char* kSerial = "CPPFACE-1";

// The number n is written into several fields so a test can tell which sample it got back:
// imu_sample(7) has temperature 7.0, timestamp 0.007 and hostTimestamp 7000000. The tests read the
// temperature back as `scalar` and the third accelerometer axis as `vector1[2]`.
qz::Imu imu_sample(int n) {
  qz::Imu imu{};
  imu.temperature = static_cast<double>(n);
  imu.timestamp = n / 1000.0;
  imu.hostTimestamp = n * 1000000LL;
  imu.accelerometer[2] = 9.81;
  return imu;
}

// Attaches one simulated device before each test and opens nothing, so each test decides when a
// qzlib::Device is made, moved or closed.
class CppFace : public qztest::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    attach(kSerial);
  }
  // Whether the library still knows the id (a closed one answers -9).
  static bool open_in_library(int id) {
    // Filled in only because the call needs somewhere to write; the result code alone decides.
    qzlib::StreamStats stats{};
    return qz_get_stream_stats(id, static_cast<int>(qzlib::Stream::imu_sensor), &stats) == QZ_OK;
  }
};

TEST_F(CppFace, ErrorsCarryTheCodeTheEntryPointAndTheText) {
  qztest::Output quiet;
  try {
    qzlib::Device device("NO-SUCH-SERIAL");
    // FAIL() returns from the test, so a constructor that did not throw would end it here and the
    // checks below would not run.
    FAIL() << "opened an unknown serial";
  } catch (const qzlib::Error& error) {
    EXPECT_EQ(error.code(), QZ_ERR_INVALID_ID);
    EXPECT_EQ(error.function(), "qz_init");
    EXPECT_EQ(error.text(), qz_result_to_string(QZ_ERR_INVALID_ID));
    EXPECT_EQ(std::string(error.what()), "qz_init returned -9: " + error.text());
  }
  qzlib::Device device(kSerial);
  // Kept aside because the library is asked about this id after the device has closed.
  const int id = device.id();
  device.close();
  EXPECT_FALSE(device.is_open());
  device.close();  // a second close does nothing
  EXPECT_FALSE(open_in_library(id));
  try {
    (void)device.imu();
    FAIL() << "read a closed device";
  } catch (const qzlib::Error& error) {
    // A closed device throws instead of answering nullopt, which is kept for an open device with
    // no sample. The error names the C entry point behind imu().
    EXPECT_EQ(error.code(), QZ_ERR_INVALID_ID);
    EXPECT_EQ(error.function(), "qz_get_imu_sensor_data");
  }
}

TEST_F(CppFace, TheDestructorClosesAndAMoveHandsTheDeviceOn) {
  qztest::Output quiet;
  int id = 0;
  {
    qzlib::Device first(kSerial);
    id = first.id();
    qzlib::Device second(std::move(first));
    EXPECT_EQ(second.id(), id);
    EXPECT_FALSE(first.is_open());  // NOLINT(bugprone-use-after-move): a moved-from Device is closed
    EXPECT_THROW((void)first.color_image(), qzlib::Error);
    EXPECT_TRUE(open_in_library(id));
    qzlib::Device third(kSerial);  // the open serial: the same id
    EXPECT_EQ(third.id(), id);
    third = std::move(second);  // third's own handle is closed first; the device closed with it
    // Both handles carried the same id, so closing third's own handle also closed the device that
    // second handed over. third still reports the id, though the library no longer knows it.
    EXPECT_FALSE(open_in_library(id));
    EXPECT_EQ(third.id(), id);
  }
  // The move assignment above had already closed the first serial, so that scope could not show
  // the destructor closing anything. A fresh serial with a single owner does.
  attach("CPPFACE-2");
  {
    qzlib::Device device("CPPFACE-2");
    id = device.id();
    EXPECT_TRUE(open_in_library(id));
  }
  EXPECT_FALSE(open_in_library(id));
}

TEST_F(CppFace, GettersAnswerNulloptUntilASampleIsCached) {
  qztest::Output quiet;
  qzlib::Device device(kSerial);
  EXPECT_FALSE(device.imu().has_value()) << "not started";
  device.start(qzlib::Stream::imu_sensor);
  EXPECT_FALSE(device.imu().has_value()) << "started, nothing delivered";
  qzsim::deliver(kSerial, qzsim::Kind::IMU_SENSOR, imu_sample(7));
  // The wait comes before the read, so that imu() has a cached sample to return.
  ASSERT_TRUE(device.wait_for_sample(qzlib::Stream::imu_sensor));
  const std::optional<qzlib::ImuData> imu = device.imu();
  ASSERT_TRUE(imu.has_value());
  // ImuData is packed: its doubles are read by value.
  const double temperature = imu->scalar, up = imu->vector1[2];
  EXPECT_EQ(temperature, 7.0);
  EXPECT_EQ(up, 9.81);
  EXPECT_EQ(device.stats(qzlib::Stream::imu_sensor).sequence, 1u);
  device.stop(qzlib::Stream::imu_sensor);
  EXPECT_FALSE(device.imu().has_value()) << "a stop takes the cached sample away";
  // The sample delivered before the stop no longer satisfies a wait, and the zero timeout keeps
  // this check from blocking.
  EXPECT_FALSE(device.wait_for_sample(qzlib::Stream::imu_sensor, 1, std::chrono::milliseconds(0)));
}

TEST_F(CppFace, StartsCheckTheirConfigurationAndRefusalsThrow) {
  qztest::Output quiet;
  qzlib::Device device(kSerial);
  // sgbm_camera has to be given a configuration and imu_sensor must not get one. Both mistakes
  // raise std::invalid_argument, not qzlib::Error.
  EXPECT_THROW(device.start(qzlib::Stream::sgbm_camera), std::invalid_argument);
  EXPECT_THROW(device.start(qzlib::Stream::imu_sensor, "text"), std::invalid_argument);
  device.start(qzlib::Stream::sgbm_camera, "");
  EXPECT_EQ(device.stats(qzlib::Stream::sgbm_camera).started, 1);

  try {
    device.set_color_camera_brightness(3);
    FAIL() << "a setting of a stopped camera";
  } catch (const qzlib::Error& error) {
    EXPECT_EQ(error.code(), QZ_ERR_FAILED);
  }
  device.start(qzlib::Stream::color_camera);
  device.set_color_camera_brightness(3);
  EXPECT_EQ(qzsim::setting_log(kSerial, qzsim::Kind::COLOR_CAMERA, "brightness").int_value, 3);
  // The camera is running by now, so the next failure comes from the simulated device's answer:
  // Refused with code 0, unlike the QZ_ERR_FAILED of the stopped camera.
  qzsim::set_setting_answer(kSerial, qzsim::Kind::COLOR_CAMERA, "brightness", false);
  try {
    device.set_color_camera_brightness(4);
    FAIL() << "a refused setting";
  } catch (const qzlib::Refused& refused) {
    EXPECT_EQ(refused.code(), 0);
    EXPECT_EQ(refused.function(), "qz_set_color_camera_brightness");
  }
}

TEST_F(CppFace, ImagesAreCopiedOutWithTheirDescription) {
  qztest::Output quiet;
  // This test never calls start(), so the camera streams it delivers to depend on these
  // constructor flags.
  qzlib::Device device(kSerial, false, false, true, true);
  EXPECT_FALSE(device.color_image().has_value());
  qz::ColorImage color;
  color.format = qz::COLOR_FORMAT_RGB;
  color.width = 4;
  color.height = 2;
  // 4 x 2 pixels at 3 bytes each make 24 bytes.
  color.data = qzsim::make_buffer(24, 0x5a);
  color.dataSize = 24;
  color.timestamp = 1.5;
  color.hostTimestamp = 15;
  qzsim::deliver(kSerial, qzsim::Kind::COLOR_CAMERA, color);
  const std::optional<qzlib::Image> image = device.color_image();
  ASSERT_TRUE(image.has_value());
  // hostTimestamp comes out as timestamp_ticks; 1.5 and 15 differ so that swapped time fields
  // would show.
  EXPECT_EQ(std::make_tuple(image->format, image->width, image->height, image->timestamp, image->timestamp_ticks),
            std::make_tuple(QZ_COLOR_FORMAT_RGB, 4, 2, 1.5, int64_t{15}));
  EXPECT_EQ(image->data, std::vector<uint8_t>(24, 0x5a));

  qz::FisheyeImages set;
  set.frameNumber = 9;
  // Each image gets its own fill byte, so finding 2 in the second one shows that order and
  // contents were kept.
  for (uint8_t fill : {1, 2}) {
    qz::GrayScaleImage gray;
    gray.width = 3;
    gray.height = 2;
    gray.data = qzsim::make_buffer(6, fill);
    set.images.push_back(gray);
  }
  qzsim::deliver(kSerial, qzsim::Kind::FISHEYE_CAMERAS, set);
  const std::optional<qzlib::ImageSet> images = device.fisheye_images();
  ASSERT_TRUE(images.has_value());
  ASSERT_EQ(images->images.size(), 2u);
  EXPECT_EQ(images->images[1].data, std::vector<uint8_t>(6, 2));
  // The set's frameNumber arrives as trailing_value.
  EXPECT_EQ(images->trailing_value, 9);
}

TEST(CppFaceNames, StreamsAreNamedAsPythonAndQzmonNameThem) {
  const std::pair<const char*, qzlib::Stream> named[] = {
      {"imu", qzlib::Stream::imu_sensor},        {"imu_sensor", qzlib::Stream::imu_sensor},
      {"color", qzlib::Stream::color_camera},    {"fisheye", qzlib::Stream::fisheye_cameras},
      {"gps", qzlib::Stream::gps_stream},        {"slam", qzlib::Stream::slam},
      {"object_detector_RKNN3588", qzlib::Stream::object_detector_RKNN3588},
  };
  // Both "imu" and "imu_sensor" must lead to the same stream.
  for (const auto& [name, stream] : named) EXPECT_EQ(qzlib::stream_by_name(name), stream) << name;
  for (const char* unknown : {"camera", "warp_drive", ""}) EXPECT_FALSE(qzlib::stream_by_name(unknown)) << unknown;
}

// However the loop is left, the queue still holds every sample the range did
// not hand out.
TEST_F(CppFace, TheQueueRangeHandsOutEverySampleItTook) {
  qztest::Output quiet;
  qzlib::Device device(kSerial);
  // Room for 64 exceeds the 20 samples delivered before the first read, so none has to be dropped.
  device.enable_queue(qzlib::Stream::imu_sensor, 64);
  device.start(qzlib::Stream::imu_sensor);
  for (int n = 1; n <= 20; ++n) qzsim::deliver(kSerial, qzsim::Kind::IMU_SENSOR, imu_sample(n));
  std::vector<double> seen;
  uint64_t first_sequence = 0;
  for (const auto& queued : device.imu_samples(std::chrono::milliseconds(0))) {
    if (seen.empty()) first_sequence = queued.info.sequence;
    seen.push_back(static_cast<double>(queued.sample.scalar));
    // Leaving early must not lose samples taken ahead: 20 delivered less 3 handed out leaves 17
    // queued and 3 popped.
    if (seen.size() == 3) break;
  }
  const qzlib::QueueStats stats = device.queue_stats(qzlib::Stream::imu_sensor);
  EXPECT_EQ(stats.queued, 17);
  EXPECT_EQ(stats.popped, 3u);
  // A new range carries on at sample 4, and the zero timeout ends it once the queue is empty.
  for (const auto& queued : device.imu_samples(std::chrono::milliseconds(0)))
    seen.push_back(static_cast<double>(queued.sample.scalar));
  ASSERT_EQ(seen.size(), 20u);
  // seen[n - 1] must equal n, so a gap, a repeat or a swap across the two loops would fail.
  for (int n = 1; n <= 20; ++n) EXPECT_EQ(seen[n - 1], static_cast<double>(n));
  EXPECT_GT(first_sequence, 0u);

  // A stop ends a range without limit once nothing is queued.
  qzsim::deliver(kSerial, qzsim::Kind::IMU_SENSOR, imu_sample(21));
  device.stop(qzlib::Stream::imu_sensor);
  int after_stop = 0;
  // Sample 21 adds 1 and anything else adds 100, so a total of 1 means exactly that one sample
  // came out; a repeat would give 2.
  for (const auto& queued : device.imu_samples()) after_stop += queued.sample.scalar == 21.0 ? 1 : 100;
  EXPECT_EQ(after_stop, 1);
  // Without a queue the range throws instead of looking like an empty one.
  device.disable_queue(qzlib::Stream::imu_sensor);
  EXPECT_THROW(
      {
        for (const auto& queued : device.imu_samples()) (void)queued;
      },
      qzlib::Error);
}

}  // namespace
