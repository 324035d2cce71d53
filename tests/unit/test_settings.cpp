// Camera settings: every setter of the settings table, through the C
// interface against the simulator: refused before the camera runs, passed
// bit for bit while it runs, the SDK's answer returned, refused after stop;
// and the simulated cameras' own verdicts on the values they get.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "qztest.h"

namespace {

using qzsim::Kind;

// The simulator's logs, scripted answers and camera state are looked up by this serial, so it has
// to be the string the device was attached and opened with.
constexpr const char* kSerial = "T2-SET-1";

// A setter's argument, whichever of the two types it takes.
struct Value {
  // Tells which of i and f holds the argument; int_value and float_value leave the other at zero.
  bool is_float = false;
  int32_t i = 0;
  float f = 0;
};
Value int_value(int32_t v) { return Value{false, v, 0}; }
Value float_value(float v) { return Value{true, 0, v}; }
// Declared without a general body: only the int and float versions below exist, so a table row
// with another argument type does not build instead of being converted silently.
template <typename T>
T as(const Value& v);
template <>
int as<int>(const Value& v) {
  return v.i;
}
template <>
float as<float>(const Value& v) {
  return v.f;
}

// Finds the kind by comparing the stem with the simulator's name for each one. A stem that matches
// none fails the test, and SLAM is returned only so that the function has a value to give.
Kind kind_of(const std::string& stem) {
  for (Kind k : qzsim::all_kinds())
    if (stem == qzsim::kind_name(k)) return k;
  ADD_FAILURE() << "no stream " << stem;
  return Kind::SLAM;
}

// The line of a setter whose camera is not started, as documented (no full
// stop), written out rather than built from the stream table.
std::string not_started_line(const std::string& camera) {
  // Keyed by the camera stem of the settings table. A camera added to that table needs its line
  // here too, or the tests of its settings fail on the lookup.
  static const std::map<std::string, std::string> lines = {
      {"color_camera", "Color Camera not started"},
      {"tof_camera", "Tof Camera not started"},
      {"fisheye_cameras", "Fisheye Cameras not started"},
      {"eyetracking_camera", "EyeTracking Camera not started"},
  };
  auto it = lines.find(camera);
  if (it == lines.end()) ADD_FAILURE() << "no documented line for camera " << camera;
  return it == lines.end() ? camera : it->second;
}

// The simulator's name for each SDK setting request.
std::string sim_setting_of(const std::string& request) {
  // Keyed by the request text of a table row. The two resolution requests stay apart here, which
  // RequestGoesToThisSettingOnly relies on to tell them from each other.
  static const std::map<std::string, std::string> names = {
      {"setResolution", "resolution"},   {"setFramerate", "framerate"},   {"setBrightness", "brightness"},
      {"setColorResolution", "color_resolution"}, {"setRgbMode", "rgb_mode"}, {"setTofMode", "tof_mode"},
      {"setStreamMode", "stream_mode"}, {"setDistanceMode", "distance_mode"}};
  auto it = names.find(request);
  if (it == names.end()) ADD_FAILURE() << "unknown request " << request;
  return it == names.end() ? request : it->second;
}

// One row of the settings table in a form the parameterized tests can run: the strings identify
// the request in the simulator's log, the function pointers drive the C interface. The macro below
// fills the members by position, so their order and the macro's must change together.
struct Setting {
  const char* name;
  const char* camera;
  const char* request;
  bool takes_float;
  // Setters take int or float; wrapping each one behind a Value gives them all one signature.
  int (*set)(int, const Value&);
  int (*start)(int);
  int (*stop)(int);
  int number;  // QZ_SETTING_*
};

// Expands one table row into a Setting. The lambda captures nothing, so it converts to the plain
// function pointer in set, and as<type> picks the member of Value that matches the setter's
// argument. A row named color_camera_framerate for color_camera would call
// qz_set_color_camera_framerate, between qz_color_camera_init and qz_color_camera_uninit.
#define QZT_SETTING(name, ENUM, camera, type, value)                                                    \
  Setting{#name,                                                                                        \
          #camera,                                                                                      \
          QZ_SETTING_REQUEST_TEXT(name),                                                                \
          std::is_same_v<type, float>,                                                                  \
          [](int id, const Value& v) { return qz_set_##name(id, as<type>(v)); },                        \
          qz_##camera##_init,                                                                           \
          qz_##camera##_uninit,                                                                         \
          jb_qz::QZ_SETTING_##ENUM},
// Each row becomes one element and so one run of every SettingTest case; a new row in the table is
// tested without any change here.
const std::vector<Setting> kSettings = {QZ_SETTING_TABLE(QZT_SETTING)};
#undef QZT_SETTING

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Setting;
// without it a failing parameter would be printed as raw bytes.
void PrintTo(const Setting& s, std::ostream* os) { *os << "qz_set_" << s.name; }

// Runs each test on a freshly opened device with one table row as its parameter. Opening does not
// start the camera: a test calls start() itself, which lets some of them check the answer before
// that.
class SettingTest : public qztest::SimTest, public ::testing::WithParamInterface<Setting> {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    attach(kSerial);
    id_ = open(kSerial);
  }
  Kind camera() const { return kind_of(GetParam().camera); }
  std::string sim_name() const { return sim_setting_of(GetParam().request); }
  // Reads the simulator's record for this row's request: how many times it arrived and with which
  // value. Read it again after each call, since it is returned as a snapshot.
  qzsim::SettingLog log() const { return qzsim::setting_log(kSerial, camera(), sim_name()); }
  // The simulated camera refuses values outside its range; these tests are
  // about what the library passes on, so the camera is scripted to accept
  // whatever it gets (CameraModel below tests the verdicts).
  void start() {
    // The capture ends with this helper, so start-up messages stay out of the Output a test opens
    // afterwards. A failed ASSERT here leaves the helper, not the test that called it.
    qztest::Output quiet;
    ASSERT_EQ(1, GetParam().start(id_));
    qzsim::set_setting_answer(kSerial, camera(), sim_name(), true);
  }
  void stop() {
    qztest::Output quiet;
    ASSERT_EQ(1, GetParam().stop(id_));
  }
  // A value that only arrives intact if nothing converts it.
  Value odd_value() const {
    // The float is the nearest one below 29.97f, so a detour through rounded decimal text would
    // change it. The integer is negative and needs more than 16 bits: cut to 16 it would arrive as
    // 7615.
    return GetParam().takes_float ? float_value(std::nextafter(29.97f, 0.0f)) : int_value(-123457);
  }
  void expect_received(const Value& v) const {
    const qzsim::SettingLog l = log();
    if (v.is_float) {
      // Bits are compared because == takes -0.0f and 0.0f as equal and would miss a lost sign.
      EXPECT_EQ(0, std::memcmp(&l.float_value, &v.f, sizeof v.f))
          << "sent " << v.f << ", SDK got " << l.float_value;
    } else {
      EXPECT_EQ(v.i, l.int_value);
    }
  }
  int id_ = 0;
};

TEST_P(SettingTest, CameraNotStartedIsMinusOneWithoutSdkRequest) {
  qztest::Output out;
  EXPECT_EQ(-1, GetParam().set(id_, odd_value()));
  // Comparing the whole list also fixes the number of lines at one.
  EXPECT_EQ(std::vector<std::string>{not_started_line(GetParam().camera)}, out.err_lines());
  EXPECT_TRUE(out.out().empty());
  out.finish();
  EXPECT_EQ(0, log().count);
}

TEST_P(SettingTest, AcceptedSettingReachesTheSdkExactly) {
  start();
  const Value v = odd_value();
  qztest::Output out;
  EXPECT_EQ(1, GetParam().set(id_, v));
  out.finish();
  EXPECT_TRUE(out.err().empty());
  EXPECT_TRUE(out.out().empty());
  // A count of one shows both that the setter sends a single request and that starting the camera
  // sent none for this setting.
  EXPECT_EQ(1, log().count);
  expect_received(v);
}

TEST_P(SettingTest, EdgeValuesPassUnchanged) {
  start();
  // Each value exposes a different alteration: a lost sign of zero, a denormal flushed to zero,
  // clamping of the largest magnitude or of infinity; for integers, a clamp or sign change at
  // either end of the range.
  const std::vector<Value> values =
      GetParam().takes_float
          ? std::vector<Value>{float_value(-0.0f), float_value(std::numeric_limits<float>::denorm_min()),
                               float_value(-std::numeric_limits<float>::max()),
                               float_value(std::numeric_limits<float>::infinity())}
          : std::vector<Value>{int_value(std::numeric_limits<int32_t>::min()), int_value(-1), int_value(0),
                               int_value(std::numeric_limits<int32_t>::max())};
  int sent = 0;
  for (const Value& v : values) {
    EXPECT_EQ(1, GetParam().set(id_, v));
    ++sent;
    // The count must grow with each value, so a request that was skipped could not hide behind an
    // earlier one.
    EXPECT_EQ(sent, log().count);
    expect_received(v);
  }
}

TEST_P(SettingTest, RequestGoesToThisSettingOnly) {
  start();
  ASSERT_EQ(1, GetParam().set(id_, odd_value()));
  // Every other request the camera knows: the table's for this camera and
  // the three every camera shares (the colour camera's own resolution request
  // must not end up in the shared one).
  std::vector<std::string> others = {"resolution", "framerate", "brightness"};
  // A request may end up in the list twice, once as shared and once from the table; the loop below
  // only reads counts, so that does no harm.
  for (const Setting& other : kSettings)
    if (std::string(other.camera) == GetParam().camera) others.push_back(sim_setting_of(other.request));
  for (const std::string& other : others) {
    // Its own request was sent once above and would fail the check for zero.
    if (other == sim_name()) continue;
    EXPECT_EQ(0, qzsim::setting_log(kSerial, camera(), other).count) << other;
  }
}

TEST_P(SettingTest, RefusedSettingIsZeroWithoutMessage) {
  start();
  // Replaces the acceptance that start() scripted.
  qzsim::set_setting_answer(kSerial, camera(), sim_name(), false);
  const Value v = odd_value();
  qztest::Output out;
  EXPECT_EQ(0, GetParam().set(id_, v));
  out.finish();
  EXPECT_TRUE(out.err().empty());
  EXPECT_TRUE(out.out().empty());
  // The refusal comes from the SDK: the request was made and answered with 0, unlike the -1 of a
  // stopped camera, where none is made.
  EXPECT_EQ(1, log().count);
  expect_received(v);
}

TEST_P(SettingTest, StoppedCameraIsMinusOneAgain) {
  start();
  ASSERT_EQ(1, GetParam().set(id_, odd_value()));
  stop();
  qztest::Output out;
  EXPECT_EQ(-1, GetParam().set(id_, odd_value()));
  EXPECT_EQ(std::vector<std::string>{not_started_line(GetParam().camera)}, out.err_lines());
  out.finish();
  // Still the one request from before the stop: the log outlives the stop and the second call
  // added nothing.
  EXPECT_EQ(1, log().count);
}

TEST_P(SettingTest, UnknownIdIsMinusNineWithOneLine) {
  // With the camera running, the id alone can be the reason for the refusal; the zero count then
  // shows that the value did not go to the open device instead.
  start();
  qztest::Output out;
  EXPECT_EQ(-9, GetParam().set(9999, odd_value()));
  EXPECT_EQ(std::vector<std::string>{"Invalid instance_id: 9999"}, out.err_lines());
  out.finish();
  EXPECT_EQ(0, log().count);
}

// By number: the same request with the same value, the same answers and lines.
TEST_P(SettingTest, ByNumberIsTheNamedSetter) {
  const Value v = odd_value();
  // A double holds every int32_t and every finite float exactly, so narrowing it again gives back
  // the same value and expect_received can demand an exact match.
  const double as_double = v.is_float ? static_cast<double>(v.f) : static_cast<double>(v.i);
  {
    qztest::Output out;
    EXPECT_EQ(-1, qz_set_camera_setting(id_, GetParam().number, as_double));
    EXPECT_EQ(std::vector<std::string>{not_started_line(GetParam().camera)}, out.err_lines());
  }
  start();
  {
    qztest::Output out;
    EXPECT_EQ(1, qz_set_camera_setting(id_, GetParam().number, as_double));
    out.finish();
    EXPECT_TRUE(out.err().empty());
    EXPECT_TRUE(out.out().empty());
  }
  EXPECT_EQ(1, log().count);
  expect_received(v);
  qzsim::set_setting_answer(kSerial, camera(), sim_name(), false);
  EXPECT_EQ(0, qz_set_camera_setting(id_, GetParam().number, as_double));
  // One request accepted and one refused; the call before start() is not among them.
  EXPECT_EQ(2, log().count);
}

// The simulated cameras' verdicts, unscripted, through the C interface: 1
// inside the documented range, 0 outside it (the setters' refusal), and a
// refused value leaves the camera as it was.
class CameraModel : public qztest::SimTest {};

// All cases share one device and run in order, so accepted values stay in force. The checks at the
// end depend on that order: a new accepted case can change what they must expect.
TEST_F(CameraModel, ValuesOutsideTheRangeAreRefused) {
  attach(kSerial);
  const int id = open(kSerial);
  {
    qztest::Output quiet;
    ASSERT_EQ(1, qz_color_camera_init(id));
    ASSERT_EQ(1, qz_tof_camera_init(id));
    ASSERT_EQ(1, qz_fisheye_cameras_init(id));
    ASSERT_EQ(1, qz_eyetracking_camera_init(id));
  }
  // NaN compares false with everything, so a range check that only asks whether a value is too low
  // or too high would let it through.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    int (*set)(int, float);
    float value;
    int expected;
  };
  // For the colour camera 5 and then 60 are accepted, and the refused values follow; that is why
  // 60 must still stand at the end.
  const Case rates[] = {
      {"colour 5", qz_set_color_camera_framerate, 5.0f, 1},      {"colour 60", qz_set_color_camera_framerate, 60.0f, 1},
      {"colour NaN", qz_set_color_camera_framerate, nan, 0},     {"colour -1", qz_set_color_camera_framerate, -1.0f, 0},
      {"colour 0", qz_set_color_camera_framerate, 0.0f, 0},      {"colour inf", qz_set_color_camera_framerate, inf, 0},
      {"colour 60.5", qz_set_color_camera_framerate, 60.5f, 0},  {"tof 30", qz_set_tof_camera_framerate, 30.0f, 1},
      {"tof 31", qz_set_tof_camera_framerate, 31.0f, 0},         {"fisheye 0.5", qz_set_fisheye_cameras_framerate, 0.5f, 0},
      {"eyetracking 120", qz_set_eyetracking_camera_framerate, 120.0f, 1},
      {"eyetracking 121", qz_set_eyetracking_camera_framerate, 121.0f, 0},
  };
  for (const Case& c : rates) EXPECT_EQ(c.expected, c.set(id, c.value)) << c.what;

  struct IntCase {
    const char* what;
    int (*set)(int, int);
    int value;
    int expected;
  };
  // Limits differ between cameras: resolution 2 is accepted by the colour camera but refused by
  // the ToF and fisheye cameras.
  const IntCase ints[] = {
      {"colour resolution -7", qz_set_color_camera_resolution, -7, 0},
      {"colour resolution 2", qz_set_color_camera_resolution, 2, 1},
      {"colour resolution 3", qz_set_color_camera_resolution, 3, 0},
      {"colour rgb mode 2", qz_set_color_camera_rgb_mode, 2, 1},
      {"colour rgb mode 3", qz_set_color_camera_rgb_mode, 3, 0},
      {"colour rgb mode -1", qz_set_color_camera_rgb_mode, -1, 0},
      {"colour brightness 0", qz_set_color_camera_brightness, 0, 1},
      {"colour brightness 101", qz_set_color_camera_brightness, 101, 0},
      {"tof mode 1", qz_set_tof_camera_mode, 1, 1},
      {"tof mode 2", qz_set_tof_camera_mode, 2, 0},
      {"tof stream mode 0", qz_set_tof_camera_stream_mode, 0, 1},
      {"tof stream mode 2", qz_set_tof_camera_stream_mode, 2, 0},
      {"tof distance mode 1", qz_set_tof_camera_distance_mode, 1, 1},
      {"tof distance mode -1", qz_set_tof_camera_distance_mode, -1, 0},
      {"tof resolution 1", qz_set_tof_camera_resolution, 1, 1},
      {"tof resolution 2", qz_set_tof_camera_resolution, 2, 0},
      {"tof brightness -1", qz_set_tof_camera_brightness, -1, 0},
      {"fisheye resolution 1", qz_set_fisheye_cameras_resolution, 1, 1},
      {"fisheye resolution 2", qz_set_fisheye_cameras_resolution, 2, 0},
      {"fisheye brightness 100", qz_set_fisheye_cameras_brightness, 100, 1},
      {"eyetracking resolution -1", qz_set_eyetracking_camera_resolution, -1, 0},
      {"eyetracking brightness INT_MAX", qz_set_eyetracking_camera_brightness, std::numeric_limits<int>::max(), 0},
  };
  for (const IntCase& c : ints) EXPECT_EQ(c.expected, c.set(id, c.value)) << c.what;

  // The last accepted values stand; the refused ones after them changed nothing.
  EXPECT_EQ(60.0, qzsim::camera_setting(kSerial, Kind::COLOR_CAMERA, "framerate").value);
  // The colour camera's resolution setter is recorded under color_resolution, not the shared
  // resolution; 2 was accepted and the later 3 refused.
  EXPECT_EQ(2.0, qzsim::camera_setting(kSerial, Kind::COLOR_CAMERA, "color_resolution").value);
  EXPECT_EQ(2.0, qzsim::camera_setting(kSerial, Kind::COLOR_CAMERA, "rgb_mode").value);
  EXPECT_EQ(0.0, qzsim::camera_setting(kSerial, Kind::COLOR_CAMERA, "brightness").value);
  EXPECT_EQ(120.0, qzsim::camera_setting(kSerial, Kind::EYETRACKING_CAMERA, "framerate").value);
  // The one brightness sent to this camera was refused, so 50 is the value it had before.
  EXPECT_EQ(50.0, qzsim::camera_setting(kSerial, Kind::EYETRACKING_CAMERA, "brightness").value);
}

// The setting's name becomes the last part of the test name. GoogleTest requires these to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, SettingTest, ::testing::ValuesIn(kSettings),
                         [](const ::testing::TestParamInfo<Setting>& info) { return info.param.name; });

// Arguments of qz_set_camera_setting checked before the id (nothing printed,
// no request): -4 a number out of range, -2 a value the setting's type cannot
// take; the edge values a type can take pass.
class SettingByNumber : public qztest::SimTest {};

// No device is open, so 9999 is invalid in each call: -4 or -2 instead of -9 proves that the
// argument was checked first.
TEST_F(SettingByNumber, ArgumentsAreCheckedBeforeTheId) {
  const int int_setting = jb_qz::QZ_SETTING_COLOR_CAMERA_BRIGHTNESS;
  const int float_setting = jb_qz::QZ_SETTING_COLOR_CAMERA_FRAMERATE;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int setting;
    double value;
    int expected;
  };
  // The integer limits are missed by exactly one on either side, and a double holds both numbers
  // without rounding. 1e300 is finite but far beyond the largest float, about 3.4e38.
  const Case cases[] = {
      {-1, 0, -4},
      {jb_qz::QZ_SETTING_COUNT, 0, -4},
      {int_setting, 1.5, -2},
      {int_setting, nan, -2},
      {int_setting, std::numeric_limits<double>::infinity(), -2},
      {int_setting, 2147483648.0, -2},
      {int_setting, -2147483649.0, -2},
      {float_setting, 1e300, -2},
      {float_setting, -1e300, -2},
  };
  for (const Case& c : cases) {
    qztest::Output out;
    EXPECT_EQ(c.expected, qz_set_camera_setting(9999, c.setting, c.value)) << c.setting << " " << c.value;
    out.finish();
    // Silence confirms the order as well, since the id check would have printed its line.
    EXPECT_TRUE(out.err().empty()) << c.setting << " " << c.value;
  }
  // Values the types take reach the id check.
  const Case valid[] = {{int_setting, -2147483648.0, -9},
                        {int_setting, 2147483647.0, -9},
                        {float_setting, std::numeric_limits<double>::infinity(), -9},
                        {float_setting, nan, -9}};
  for (const Case& c : valid) {
    qztest::Output out;
    EXPECT_EQ(c.expected, qz_set_camera_setting(9999, c.setting, c.value)) << c.setting << " " << c.value;
    EXPECT_EQ(std::vector<std::string>{"Invalid instance_id: 9999"}, out.err_lines());
  }
}

}  // namespace
