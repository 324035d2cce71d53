// One short life of a device, for valgrind memcheck: open it, start every
// stream, deliver one sample of each, read every getter (copy and reference),
// change every setting, close it. Exits non-zero if any call answers other
// than it should or the simulator is left holding anything; memcheck adds
// its own verdict (errors, definitely lost bytes) through --error-exitcode.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qzlib.h"
#include "qzsim.h"

using namespace jb_qz;

namespace {

using qzsim::Kind;
// The device is attached, opened and fed under this one serial, so the three uses must stay the
// same text.
constexpr const char* kSerial = "MEMCHECK-1";
int g_failures = 0;

// A failure is only printed and counted, and the run goes on to the next step; main turns the
// count into the exit status.
void expect(bool ok, const char* what, int code) {
  if (ok) return;
  std::fprintf(stderr, "memcheck scenario: %s returned %d\n", what, code);
  ++g_failures;
}

// C++ cannot overload on the return type alone, so this empty type carries the sample type as an
// argument and selects the matching sample() overload.
template <typename T>
struct Tag {};

qz::Pose sample(Tag<qz::Pose>) {
  qz::Pose p;
  p.timestamp = 1.5;
  // This is timestamp times 1e9: 1.5 gives 1500000000. The event sample keeps the same ratio with
  // 1.0 and 1000000000.
  p.hostTimestamp = 1500000000;
  return p;
}
qz::Imu sample(Tag<qz::Imu>) {
  // The braces zero the plain members that are not set below, so memcheck has no undefined sample
  // bytes to report.
  qz::Imu m{};
  m.accelerometer[2] = 9.81;
  m.accelerometerValid = 1;
  return m;
}
qz::Event sample(Tag<qz::Event>) { return {1.0, 1000000000, 42}; }
qz::Orientation sample(Tag<qz::Orientation>) { return qz::Orientation(); }
qz::ClampData sample(Tag<qz::ClampData>) { return {0.25, 0.75}; }
qz::ColorImage sample(Tag<qz::ColorImage>) {
  qz::ColorImage image;
  image.width = 64;
  image.height = 48;
  // 64 * 48 * 3 is 9216 bytes. The buffer must be as long as this field says, and both colour
  // getters in main are expected to answer the same number.
  image.dataSize = 64 * 48 * 3;
  image.data = qzsim::make_buffer(image.dataSize, 7);
  image.timestamp = 2.0;
  return image;
}
qz::DepthImage sample(Tag<qz::DepthImage>) {
  qz::DepthImage image;
  image.width = 32;
  image.height = 24;
  image.scale = 0.001;
  // 32 * 24 * 2 is 1536 bytes, the answer main expects from both depth getters.
  image.dataSize = 32 * 24 * 2;
  image.data = qzsim::make_buffer(image.dataSize, 9);
  return image;
}
qz::SgbmImage sample(Tag<qz::SgbmImage>) {
  qz::SgbmImage image;
  image.width = 16;
  image.height = 16;
  image.dataSize = 16 * 16 * 2;
  image.data = qzsim::make_buffer(image.dataSize, 3);
  return image;
}
// Each image is 20 by 10 with a 200-byte buffer of its own, filled with its index k. A set of two
// therefore holds 400 bytes, the total main expects from the copying getters, while the reference
// getters answer the image count, 2.
std::vector<qz::GrayScaleImage> gray_set(int count) {
  std::vector<qz::GrayScaleImage> images;
  for (int k = 0; k < count; ++k) images.push_back({20, 10, qzsim::make_buffer(200, static_cast<uint8_t>(k))});
  return images;
}
qz::FisheyeImages sample(Tag<qz::FisheyeImages>) {
  qz::FisheyeImages set;
  set.images = gray_set(2);
  set.frameNumber = 11;
  return set;
}
qz::EyetrackingImage sample(Tag<qz::EyetrackingImage>) {
  qz::EyetrackingImage set;
  set.images = gray_set(2);
  return set;
}
qz::QZ_ET_EYE_DATA_EX sample(Tag<qz::QZ_ET_EYE_DATA_EX>) {
  qz::QZ_ET_EYE_DATA_EX gaze;
  // Clearing the whole object also defines any padding bytes, which setting the members one by one
  // would not.
  std::memset(&gaze, 0, sizeof gaze);
  return gaze;
}
qz::QZ_IRIS_DATA sample(Tag<qz::QZ_IRIS_DATA>) { return {std::vector<uint8_t>(32, 1), std::vector<uint8_t>(32, 2), 5}; }
qz::GestureData sample(Tag<qz::GestureData>) { return qz::GestureData{}; }
std::vector<unsigned char> sample(Tag<std::vector<unsigned char>>) { return std::vector<unsigned char>(24, 4); }
qz::GPSDistanceData sample(Tag<qz::GPSDistanceData>) { return {12.5, 1}; }
qz::TerrestrialMagnetismData sample(Tag<qz::TerrestrialMagnetismData>) { return {{1, 2, 3}, 0.5, 1.0}; }
qz::MicData sample(Tag<qz::MicData>) {
  qz::MicData mic;
  mic.dataSize = 480;
  mic.data = qzsim::make_buffer(480, 1);
  return mic;
}
std::vector<qz::Object> sample(Tag<std::vector<qz::Object>>) {
  qz::Object o{};
  o.label = "an object label long enough to be allocated";
  o.keypoints.resize(3);
  // The initializer list copies o, so each element owns its own label and keypoints, and each has
  // to be released separately.
  return {o, o};
}
std::vector<qz::Det2dObject> sample(Tag<std::vector<qz::Det2dObject>>) {
  qz::Det2dObject o{};
  o.label = "a second detector's label, also allocated";
  return {o};
}

// Gives the start call that needs a configuration text the same shape as the plain ones, which
// take just the id.
int start_sgbm(int id) { return qz_sgbm_camera_init(id, "preset=memcheck"); }

}  // namespace

int main() {
  qzsim::reset();
  qzsim::DeviceSpec spec;
  spec.serial = kSerial;
  spec.info = {{"model", "QZ-MEMCHECK"}, {"firmware", "1.0"}};
  qzsim::attach(spec);

  {
    // Room for two slots, matching the max_count of 2 passed below. One device is attached, so one
    // slot stays spare and count must come back as 1.
    std::vector<char> serials(QZ_SERIAL_SLOT_SIZE * 2);
    int count = 0;
    const int code = qz_get_devices(serials.data(), &count, 2, 1.0);
    // Only the code is printed, so a message saying "returned 0" here means that the count was
    // wrong.
    expect(code == 0 && count == 1, "qz_get_devices", code);
  }
  const int id = qz_init(kSerial, true, true, true, true);
  expect(id > 0, "qz_init", id);

  // Start every stream (the four qz_init started answer 1 again) and
  // deliver one sample to each.
#define QZM_START_PLAIN(stem) qz_##stem##_init(id)
// The stem is ignored: any table row marked as taking a configuration would start the SGBM camera.
// A second such stream needs its own wrapper here.
#define QZM_START_CONFIG(stem) start_sgbm(id)
// Expands to one block per row of the stream table. The stream must be started before its sample
// is delivered, and a new row compiles only once sample() has an overload for its type.
#define QZM_STREAM(stem, ENUM, name, start)                     \
  {                                                                                               \
    const int started = QZ_START_FORM(start, QZM_START_PLAIN, QZM_START_CONFIG)(stem);                                                  \
    expect(started == 1, "qz_" #stem "_init", started);                                           \
    const int called = qzsim::deliver(kSerial, Kind::ENUM, sample(Tag<QZ_STREAM_SAMPLE_TYPE(stem)>{}));          \
    expect(called == 1, "delivery to " #stem, called);                                            \
  }
  // All samples are delivered before the first getter runs, because the results expected below
  // depend on them.
  QZ_STREAM_TABLE(QZM_STREAM)
#undef QZM_STREAM

  // Every getter once.
  auto pose = std::make_unique<PoseData>();
  // Memcheck checks the bounds of heap blocks but not of stack objects, so the records are
  // allocated. make_unique also value-initialises them, so a plain field the library leaves alone
  // reads as zero and not as undefined.
  auto imu = std::make_unique<ImuData>();
  auto orientation = std::make_unique<OrientationData>();
  auto event = std::make_unique<EventData>();
  auto clamp = std::make_unique<ClampData>();
  auto color = std::make_unique<ColorImageData>();
  auto depth = std::make_unique<DepthImageData>();
  auto color_ref = std::make_unique<ColorImageDataRef>();
  auto depth_ref = std::make_unique<DepthImageDataRef>();
  auto fisheye = std::make_unique<FisheyeImagesData>();
  auto eye = std::make_unique<EyetrackingImageData>();
  auto fisheye_ref = std::make_unique<FisheyeImagesDataRef>();
  auto eye_ref = std::make_unique<EyetrackingImageDataRef>();

// Runs `call` once and checks its result `c` with `ok`.
#define QZM_EXPECT(call, ok, what) \
  do {                              \
    const int c = (call);           \
    expect(ok, what, c);            \
  } while (0)
  // The pose getters share one record and overwrite it in turn; only their result codes are
  // checked.
  QZM_EXPECT(qz_get_slam_data(id, pose.get()), c == 0, "qz_get_slam_data");
  QZM_EXPECT(qz_get_external_stream_data(id, pose.get()), c == 0, "qz_get_external_stream_data");
  QZM_EXPECT(qz_get_spheretrack_stream_data(id, pose.get()), c == 0, "qz_get_spheretrack_stream_data");
  QZM_EXPECT(qz_get_imu_sensor_data(id, imu.get()), c == 0, "qz_get_imu_sensor_data");
  QZM_EXPECT(qz_get_orientation_stream_data(id, orientation.get()), c == 0, "qz_get_orientation_stream_data");
  QZM_EXPECT(qz_get_event_stream_data(id, event.get()), c == 0, "qz_get_event_stream_data");
  QZM_EXPECT(qz_get_clamp_stream_data(id, clamp.get()), c == 0, "qz_get_clamp_stream_data");
  QZM_EXPECT(qz_get_slam_pose(id, pose.get(), 0.01), c == 0, "qz_get_slam_pose");
  QZM_EXPECT(qz_get_slam_pose_at(id, pose.get(), 1.0), c == 0, "qz_get_slam_pose_at");
  QZM_EXPECT(qz_get_color_camera_data(id, color.get()), c == 64 * 48 * 3, "qz_get_color_camera_data");
  QZM_EXPECT(qz_get_tof_camera_data(id, depth.get()), c == 32 * 24 * 2, "qz_get_tof_camera_data");
  QZM_EXPECT(qz_get_color_camera_data_ref(id, color_ref.get()), c == 64 * 48 * 3, "qz_get_color_camera_data_ref");
  QZM_EXPECT(qz_get_tof_camera_data_ref(id, depth_ref.get()), c == 32 * 24 * 2, "qz_get_tof_camera_data_ref");
  QZM_EXPECT(qz_get_fisheye_cameras_data(id, fisheye.get()), c == 400, "qz_get_fisheye_cameras_data");
  QZM_EXPECT(qz_get_eyetracking_camera_data(id, eye.get()), c == 400, "qz_get_eyetracking_camera_data");
  QZM_EXPECT(qz_get_fisheye_cameras_data_ref(id, fisheye_ref.get()), c == 2, "qz_get_fisheye_cameras_data_ref");
  QZM_EXPECT(qz_get_eyetracking_camera_data_ref(id, eye_ref.get()), c == 2, "qz_get_eyetracking_camera_data_ref");
  int width = 0, height = 0, widths[QZ_MAX_IMAGES], heights[QZ_MAX_IMAGES];
  QZM_EXPECT(qz_get_color_image_metadata(id, &width, &height), c == 0 && width == 64, "qz_get_color_image_metadata");
  // widths starts uninitialised, so it is read only after the code is known to be 0. Index 1 is
  // the second of the two images delivered, each 20 wide.
  QZM_EXPECT(qz_get_fisheye_metadata(id, widths, heights), c == 0 && widths[1] == 20, "qz_get_fisheye_metadata");

  // The referenced bytes are read while still valid: memcheck sees any
  // access to freed or uninitialised memory.
  unsigned sum = color_ref->data[color_ref->size - 1] + depth_ref->data[0];
  // 199 is the last index of a 200-byte image, so a buffer released or cut short would show at its
  // end.
  for (int k = 0; k < 2; ++k) sum += fisheye_ref->images[k].data[199] + eye_ref->images[k].data[0];
  // Memcheck reports undefined bytes when a branch depends on them, so this test is what makes the
  // reads count. With the fill values above the sum is 7 + 9 + 0 + 2 = 18.
  expect(sum != 0, "the referenced bytes", static_cast<int>(sum));

// 1 is inside every simulated camera's range for every setting.
#define QZM_SETTER(name, ENUM, camera, type, value) \
  QZM_EXPECT(qz_set_##name(id, static_cast<type>(1)), c == 1, "qz_set_" #name);
  // The cast gives each setter its row's own argument type. Setters answer 1 on success, unlike
  // the sleep, wakeup and close calls, which answer 0.
  QZ_SETTING_TABLE(QZM_SETTER)
#undef QZM_SETTER
  QZM_EXPECT(qz_sleep(id, 1), c == 0, "qz_sleep");
  QZM_EXPECT(qz_wakeup(id), c == 0, "qz_wakeup");

  // Stop a few streams one by one, the rest with the device.
  QZM_EXPECT(qz_imu_sensor_uninit(id), c == 1, "qz_imu_sensor_uninit");
  QZM_EXPECT(qz_color_camera_uninit(id), c == 1, "qz_color_camera_uninit");
  QZM_EXPECT(qz_uninit(id), c == 0, "qz_uninit");

  // These three checks belong after the close and before the reset, so that they count what the
  // library itself left behind.
  expect(qzsim::registered_callbacks() == 0, "registered callbacks after close", qzsim::registered_callbacks());
  expect(qzsim::running_streams() == 0, "running streams after close", qzsim::running_streams());
  // Once this is zero, the pointers still held in the reference records lead to released bytes and
  // must not be read.
  expect(qzsim::live_buffers() == 0, "live SDK buffers after close", static_cast<int>(qzsim::live_buffers()));
  qzsim::reset();
  if (g_failures == 0) std::printf("memcheck scenario passed\n");
  // The count itself is not returned: POSIX keeps only the low eight bits of an exit status, so
  // 256 failures would look like success.
  return g_failures == 0 ? 0 : 1;
}
