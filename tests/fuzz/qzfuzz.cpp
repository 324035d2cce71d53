// libFuzzer harness over the whole C interface.
//
// The input is read as a program: each step picks one of the 84 entry points
// (or a simulator action: a hostile sample, a scripted refusal, a fault, a
// device attached or detached) and takes its arguments from the following
// bytes. Record pointers are either NULL or heap records of exactly the
// record's size, so any write past them trips ASan; instance ids are open,
// closed (stale), or arbitrary. Hostile samples carry negative and huge
// widths and heights, size fields above capacity, byte handles that are
// empty while the size says otherwise, empty and 1000-image sets, and long
// lists and texts (within what the SDK promises: a byte handle holds at least
// the bytes its size field says whenever the library may copy them).
//
// Every code returned must be one the entry point may return, exact where
// the contract is exact (NULL first, unknown ids). After each input every
// device is closed and, whatever faults were injected, the simulator must
// hold no callback, no running stream and no buffer.
//
// The library's own lines go to /dev/null while an input runs (set
// QZFUZZ_VERBOSE=1 to keep them); sanitizer reports and this harness's
// findings go to the original standard error.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qz_device.h"
#include "qzlib.h"
#include "qzsim.h"

// Present whenever a sanitizer runtime is linked; weak so the harness also
// links without one.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace {

using qzsim::Kind;
using namespace jb_qz;

// ---- reporting ---------------------------------------------------------------------

int g_report_fd = 2;
int g_quiet_fd = -1;
bool g_verbose = false;

[[noreturn]] void finding(const std::string& text) {
  const std::string line = "qzfuzz: " + text + "\n";
  if (::write(g_report_fd, line.data(), line.size()) < 0) {
  }
  std::abort();
}

// ---- input -------------------------------------------------------------------------------

class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  uint8_t u8() { return p_ == end_ ? 0 : *p_++; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
  uint64_t u64() { return static_cast<uint64_t>(u32()) | (static_cast<uint64_t>(u32()) << 32); }
  bool flag() { return u8() & 1; }
  // A short text from the input: length byte, then bytes (NULs allowed).
  std::string text() {
    const std::size_t n = std::min<std::size_t>(u8(), static_cast<std::size_t>(end_ - p_));
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

  // Sizes worth trying: edges of every field the library narrows or bounds.
  int64_t dimension() {
    static const int64_t kEdges[] = {0,         1,          -1,        2,          640,       480,
                                     554,       555,        INT32_MAX, INT32_MIN,  INT64_MAX, INT64_MIN,
                                     1LL << 32, (1LL << 32) + 3, 65536, 100000};
    const uint8_t pick = u8();
    if (pick < 16) return kEdges[pick];
    return static_cast<int64_t>(u16()) - 1000;
  }
  uint32_t byte_count() {
    static const uint32_t kEdges[] = {0,
                                      1,
                                      3,
                                      4096,
                                      QZ_GRAYSCALE_IMAGE_CAPACITY,
                                      QZ_GRAYSCALE_IMAGE_CAPACITY + 1,
                                      QZ_COLOR_IMAGE_CAPACITY - 1,
                                      QZ_COLOR_IMAGE_CAPACITY,
                                      QZ_COLOR_IMAGE_CAPACITY + 1,
                                      0x7fffffffu,
                                      0x80000000u,
                                      0xfffffff7u,
                                      0xfffffffdu,
                                      0xffffffffu};
    const uint8_t pick = u8();
    if (pick < sizeof kEdges / sizeof kEdges[0]) return kEdges[pick];
    return u16();
  }
  double number() {
    switch (u8() % 6) {
      case 0: return 0.0;
      case 1: return std::nan("");
      case 2: return HUGE_VAL;
      case 3: return -HUGE_VAL;
      case 4: return -1e300;
      default: {
        const uint64_t bits = u64();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
      }
    }
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// ---- the world of one input ------------------------------------------------------------

constexpr const char* kSerialA = "FZ-A";
constexpr const char* kSerialB = "FZ-B";
const std::string kLongSerial(180, 'L');  // longer than a 100-byte serial slot

const char* const kDeviceOps[] = {"info", "serial", "sleep", "wakeup"};
const char* const kStreamOps[] = {"accessor", "start", "stop", "register", "unregister", "pose", "setting"};
const char* const kSettings[] = {"resolution", "framerate", "brightness", "color_resolution",
                                 "rgb_mode",   "tof_mode",  "stream_mode", "distance_mode"};

// Records of exactly their size: a write past any of them trips ASan.
// Made once: clearing ~13 MB for every input would dominate the run time.
struct Records {
  std::unique_ptr<PoseData> pose = std::make_unique<PoseData>();
  std::unique_ptr<ImuData> imu = std::make_unique<ImuData>();
  std::unique_ptr<OrientationData> orientation = std::make_unique<OrientationData>();
  std::unique_ptr<EventData> event = std::make_unique<EventData>();
  std::unique_ptr<ClampData> clamp = std::make_unique<ClampData>();
  std::unique_ptr<ColorImageData> color = std::make_unique<ColorImageData>();
  std::unique_ptr<DepthImageData> depth = std::make_unique<DepthImageData>();
  std::unique_ptr<ColorImageDataRef> color_ref = std::make_unique<ColorImageDataRef>();
  std::unique_ptr<DepthImageDataRef> depth_ref = std::make_unique<DepthImageDataRef>();
  std::unique_ptr<FisheyeImagesData> fisheye = std::make_unique<FisheyeImagesData>();
  std::unique_ptr<EyetrackingImageData> eye = std::make_unique<EyetrackingImageData>();
  std::unique_ptr<FisheyeImagesDataRef> fisheye_ref = std::make_unique<FisheyeImagesDataRef>();
  std::unique_ptr<EyetrackingImageDataRef> eye_ref = std::make_unique<EyetrackingImageDataRef>();
  std::unique_ptr<int[]> ints = std::make_unique<int[]>(QZ_MAX_IMAGES * 2);
  std::unique_ptr<QZStreamStats> stats = std::make_unique<QZStreamStats>();

  static Records& get() {
    static Records* records = new Records;  // never destroyed: no exit-time ordering issues
    return *records;
  }
};

struct Run {
  Input in;
  std::vector<int> open_ids;   // ids qz_init returned and not yet closed
  std::vector<int> stale_ids;  // ids closed since
  bool faulted = false;        // a fault or a detach makes failures legitimate anywhere
  bool scripted = false;       // a scripted refusal makes -1 / 0 legitimate
  std::map<const uint8_t*, std::size_t> buffers;  // bytes of every buffer made, by address

  Records& rec = Records::get();

  explicit Run(Input input) : in(input) {}

  // An id to address: open, stale, or arbitrary. Sets `unknown` when no open
  // device can have it (so the answer must be the unknown-id one).
  int id(bool& unknown) {
    const uint8_t pick = in.u8();
    unknown = true;
    switch (pick % 8) {
      case 0:
      case 1:
      case 2:
        if (!open_ids.empty()) {
          unknown = false;
          return open_ids[pick / 8 % open_ids.size()];
        }
        return 0;
      case 3:
        return stale_ids.empty() ? -1 : stale_ids[pick / 8 % stale_ids.size()];
      case 4: return 0;
      case 5: return INT_MAX;
      case 6: return INT_MIN;
      default: {
        // After a fault an open that threw may have left a device registered
        // under an id this run never saw: arbitrary ids could then hit it.
        if (faulted) return INT_MIN + 1;
        const int any = static_cast<int>(in.u32());
        unknown = std::find(open_ids.begin(), open_ids.end(), any) == open_ids.end();
        return any;
      }
    }
  }

  template <typename Record>
  Record* record(std::unique_ptr<Record>& r) {
    return in.u8() % 8 == 0 ? nullptr : r.get();
  }

  qz::DataHandle buffer(std::size_t size) {
    qz::DataHandle handle = qzsim::make_buffer(size, static_cast<uint8_t>(size));
    buffers[handle.get()] = size;
    return handle;
  }

  // Reads bytes the library handed out by reference: they must belong to a
  // buffer of this run, and reading them must be valid.
  void touch(const uint8_t* bytes, uint64_t claimed, const char* entry) {
    if (bytes == nullptr) return;
    auto it = buffers.upper_bound(bytes);
    if (it == buffers.begin()) finding(std::string(entry) + " handed out a pointer into no SDK buffer");
    --it;
    const std::size_t offset = static_cast<std::size_t>(bytes - it->first);
    if (offset != 0) finding(std::string(entry) + " handed out a pointer into the middle of an SDK buffer");
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(claimed, it->second));
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; i += 509) sum += bytes[i];
    if (n) sum += bytes[n - 1];
    volatile unsigned sink = sum;
    (void)sink;
  }
};

// ---- the checks ------------------------------------------------------------------------------

void expect_in(const char* entry, int code, std::initializer_list<int> allowed, bool positive = false) {
  if (positive && code > 0) return;
  for (int a : allowed)
    if (a == code) return;
  finding(std::string(entry) + " returned " + std::to_string(code) + ", which it may not return");
}
void expect_eq(const char* entry, int code, int expected, const char* why) {
  if (code != expected)
    finding(std::string(entry) + " returned " + std::to_string(code) + ", expected " + std::to_string(expected) +
            " (" + why + ")");
}

// A getter with one record: -2 for NULL before anything else, -9 for an id
// no open device has, else its own codes.
template <typename Call>
int getter(Run& run, const char* entry, bool is_null, bool unknown, std::initializer_list<int> codes,
           bool positive, Call call) {
  const int code = call();
  if (is_null) {
    expect_eq(entry, code, -2, "NULL record");
  } else if (unknown) {
    expect_eq(entry, code, -9, "no open device has this id");
  } else {
    expect_in(entry, code, codes, positive);
  }
  (void)run;
  return code;
}

// ---- entry points ------------------------------------------------------------------------------

void call_get_devices(Run& run) {
  const int max_count = static_cast<int>(static_cast<int8_t>(run.in.u8())) % 6;
  const uint8_t mode = run.in.u8();
  std::vector<char> slots(static_cast<std::size_t>(std::max(max_count, 1)) * QZ_SERIAL_SLOT_SIZE, '#');
  int count = -5;
  char* serials = mode % 5 == 0 ? nullptr : slots.data();
  int* count_ptr = mode % 7 == 1 ? nullptr : &count;
  const int code = qz_get_devices(serials, count_ptr, max_count, run.in.number());
  if (!serials || !count_ptr || max_count <= 0) {
    expect_eq("qz_get_devices", code, -2, "NULL pointer or max_count <= 0");
    return;
  }
  expect_in("qz_get_devices", code, {0, -1});
  if (code != 0) return;
  if (count < 0 || count > max_count) finding("qz_get_devices wrote count " + std::to_string(count));
  std::string previous;
  for (int i = 0; i < count; ++i) {
    const char* slot = slots.data() + static_cast<std::size_t>(i) * QZ_SERIAL_SLOT_SIZE;
    const void* nul = std::memchr(slot, '\0', QZ_SERIAL_SLOT_SIZE);
    if (!nul) finding("qz_get_devices left a slot without NUL");
    const std::string serial(slot);
    if (i > 0 && !(previous < serial)) finding("qz_get_devices: serial numbers not in ascending order");
    previous = serial;
  }
}

void call_init(Run& run) {
  const uint8_t pick = run.in.u8();
  const uint8_t flags = run.in.u8();
  std::string text;
  const char* serial = nullptr;
  bool attached = false;
  switch (pick % 6) {
    case 0: serial = kSerialA; attached = true; break;
    case 1: serial = kSerialB; attached = true; break;
    case 2: serial = kLongSerial.c_str(); attached = true; break;
    case 3: serial = nullptr; break;
    case 4: serial = ""; break;
    default:
      text = run.in.text();
      serial = text.c_str();
      // The library sees the text up to its first NUL.
      const std::string seen(serial);
      attached = seen == kSerialA || seen == kSerialB || seen == kLongSerial;
  }
  const int code = qz_init(serial, flags & 1, flags & 2, flags & 4, flags & 8);
  if (!serial) return expect_eq("qz_init", code, -2, "NULL serial");
  if (!attached && !run.faulted) return expect_eq("qz_init", code, -9, "no such device");
  expect_in("qz_init", code, {-1, -9}, true);
  if (code > 0) {
    if (std::find(run.stale_ids.begin(), run.stale_ids.end(), code) != run.stale_ids.end())
      finding("qz_init reused the closed id " + std::to_string(code));
    if (std::find(run.open_ids.begin(), run.open_ids.end(), code) == run.open_ids.end()) run.open_ids.push_back(code);
  }
}

void call_uninit(Run& run) {
  bool unknown;
  const int id = run.id(unknown);
  const int code = qz_uninit(id);
  if (unknown) return expect_eq("qz_uninit", code, -9, "no open device has this id");
  expect_in("qz_uninit", code, {0, -1});
  if (code == 0) {
    run.open_ids.erase(std::remove(run.open_ids.begin(), run.open_ids.end(), id), run.open_ids.end());
    run.stale_ids.push_back(id);
  }
}

void call_power(Run& run, bool sleep) {
  bool unknown;
  const int id = run.id(unknown);
  const int level = static_cast<int>(run.in.u32());
  const int code = sleep ? qz_sleep(id, level) : qz_wakeup(id);
  const char* entry = sleep ? "qz_sleep" : "qz_wakeup";
  if (unknown) return expect_eq(entry, code, -9, "no open device has this id");
  expect_in(entry, code, {0, -1});
}

using TruthEntry = int (*)(Run&, int);

int start_sgbm(Run& run, int id) {
  const uint8_t pick = run.in.u8();
  if (pick % 4 == 0) {
    const int code = qz_sgbm_camera_init(id, nullptr);
    expect_eq("qz_sgbm_camera_init", code, 0, "NULL config");
    return code;
  }
  const std::string config = pick % 4 == 1 ? std::string(20000, 'c') : run.in.text();
  return qz_sgbm_camera_init(id, config.c_str());
}

struct StreamEntry {
  const char* start_name;
  const char* stop_name;
  TruthEntry start;
  TruthEntry stop;
};
#define QZF_START_PLAIN(stem) [](Run&, int id) { return qz_##stem##_init(id); }
#define QZF_START_SLAM(stem) QZF_START_PLAIN(stem)
#define QZF_START_CONFIG(stem) &start_sgbm
#define QZF_ENTRY(stem, ENUM, StreamType, SampleType, accessor, name, start) \
  StreamEntry{"qz_" #stem "_init", "qz_" #stem "_uninit", QZF_START_##start(stem),  \
              [](Run&, int id) { return qz_##stem##_uninit(id); }},
const StreamEntry kStreamEntries[] = {QZ_STREAM_TABLE(QZF_ENTRY)};
#undef QZF_ENTRY
#undef QZF_START_CONFIG
#undef QZF_START_SLAM
#undef QZF_START_PLAIN
constexpr int kStreamCount = sizeof kStreamEntries / sizeof kStreamEntries[0];

void call_stream(Run& run, int index, bool start) {
  bool unknown;
  const int id = run.id(unknown);
  const StreamEntry& e = kStreamEntries[index];
  const int code = start ? e.start(run, id) : e.stop(run, id);
  const char* entry = start ? e.start_name : e.stop_name;
  if (unknown) return expect_eq(entry, code, 0, "no open device has this id");
  expect_in(entry, code, {0, 1});
}

struct SetterEntry {
  const char* name;
  int (*set)(int, Input&);
};
#define QZF_VALUE_int(in) static_cast<int>((in).u32())
#define QZF_VALUE_float(in) static_cast<float>((in).number())
#define QZF_SETTER(name, camera, type, value, request, pass) \
  SetterEntry{"qz_set_" #name, [](int id, Input& in) { return qz_set_##name(id, QZF_VALUE_##type(in)); }},
const SetterEntry kSetterEntries[] = {QZ_SETTING_TABLE(QZF_SETTER)};
#undef QZF_SETTER
#undef QZF_VALUE_float
#undef QZF_VALUE_int
constexpr int kSetterCount = sizeof kSetterEntries / sizeof kSetterEntries[0];

void call_setter(Run& run, int index) {
  bool unknown;
  const int id = run.id(unknown);
  const int code = kSetterEntries[index].set(id, run.in);
  if (unknown) return expect_eq(kSetterEntries[index].name, code, -9, "no open device has this id");
  expect_in(kSetterEntries[index].name, code, {1, 0, -1});
}

// The nineteen getters.
constexpr int kGetterCount = 19;

void call_getter(Run& run, int index) {
  bool unknown;
  const int id = run.id(unknown);
  const std::initializer_list<int> record_codes = {0, -1};
  switch (index) {
#define QZF_RECORD_GETTER(n, fn, field)                                                    \
  case n: {                                                                                \
    auto* r = run.record(run.rec.field);                                                       \
    getter(run, #fn, r == nullptr, unknown, record_codes, false, [&] { return fn(id, r); }); \
    return;                                                                                \
  }
    QZF_RECORD_GETTER(0, qz_get_slam_data, pose)
    QZF_RECORD_GETTER(1, qz_get_external_stream_data, pose)
    QZF_RECORD_GETTER(2, qz_get_spheretrack_stream_data, pose)
    QZF_RECORD_GETTER(3, qz_get_imu_sensor_data, imu)
    QZF_RECORD_GETTER(4, qz_get_orientation_stream_data, orientation)
    QZF_RECORD_GETTER(5, qz_get_event_stream_data, event)
    QZF_RECORD_GETTER(6, qz_get_clamp_stream_data, clamp)
#undef QZF_RECORD_GETTER
    case 7:
    case 8: {
      auto* r = run.record(run.rec.pose);
      const double arg = run.in.number();
      const char* name = index == 7 ? "qz_get_slam_pose" : "qz_get_slam_pose_at";
      getter(run, name, r == nullptr, unknown, record_codes, false,
             [&] { return index == 7 ? qz_get_slam_pose(id, r, arg) : qz_get_slam_pose_at(id, r, arg); });
      return;
    }
    case 9: {
      auto* r = run.record(run.rec.color);
      const int code = getter(run, "qz_get_color_camera_data", !r, unknown, {0, -1, -3}, true,
                              [&] { return qz_get_color_camera_data(id, r); });
      if (code > 0 && (code > QZ_COLOR_IMAGE_CAPACITY || r->size != static_cast<uint32_t>(code)))
        finding("qz_get_color_camera_data: bytes copied and size disagree");
      return;
    }
    case 10: {
      auto* r = run.record(run.rec.depth);
      const int code = getter(run, "qz_get_tof_camera_data", !r, unknown, {0, -1, -3}, true,
                              [&] { return qz_get_tof_camera_data(id, r); });
      if (code > 0 && (code > QZ_COLOR_IMAGE_CAPACITY || r->size != static_cast<uint32_t>(code)))
        finding("qz_get_tof_camera_data: bytes copied and size disagree");
      return;
    }
    case 11: {
      auto* r = run.record(run.rec.color_ref);
      const int code = getter(run, "qz_get_color_camera_data_ref", !r, unknown, {0, -1, -3}, true,
                              [&] { return qz_get_color_camera_data_ref(id, r); });
      if (code > 0) {
        if (r->size != static_cast<uint32_t>(code)) finding("qz_get_color_camera_data_ref: count and size disagree");
        run.touch(r->data, r->size, "qz_get_color_camera_data_ref");
      }
      return;
    }
    case 12: {
      auto* r = run.record(run.rec.depth_ref);
      const int code = getter(run, "qz_get_tof_camera_data_ref", !r, unknown, {0, -1, -3}, true,
                              [&] { return qz_get_tof_camera_data_ref(id, r); });
      if (code > 0) {
        if (r->size != static_cast<uint32_t>(code)) finding("qz_get_tof_camera_data_ref: count and size disagree");
        run.touch(r->data, r->size, "qz_get_tof_camera_data_ref");
      }
      return;
    }
    case 13:
    case 14: {
      const bool fish = index == 13;
      const char* name = fish ? "qz_get_fisheye_cameras_data" : "qz_get_eyetracking_camera_data";
      void* r = fish ? static_cast<void*>(run.record(run.rec.fisheye)) : static_cast<void*>(run.record(run.rec.eye));
      const int code = getter(run, name, !r, unknown, {0, -1, -3}, true, [&] {
        return fish ? qz_get_fisheye_cameras_data(id, static_cast<FisheyeImagesData*>(r))
                    : qz_get_eyetracking_camera_data(id, static_cast<EyetrackingImageData*>(r));
      });
      if (code > QZ_MAX_IMAGES * QZ_GRAYSCALE_IMAGE_CAPACITY) finding(std::string(name) + " copied too many bytes");
      return;
    }
    case 15:
    case 16: {
      const bool fish = index == 15;
      const char* name = fish ? "qz_get_fisheye_cameras_data_ref" : "qz_get_eyetracking_camera_data_ref";
      void* r = fish ? static_cast<void*>(run.record(run.rec.fisheye_ref)) : static_cast<void*>(run.record(run.rec.eye_ref));
      const int code = getter(run, name, !r, unknown, {0, 1, 2, 3, 4, -1}, false, [&] {
        return fish ? qz_get_fisheye_cameras_data_ref(id, static_cast<FisheyeImagesDataRef*>(r))
                    : qz_get_eyetracking_camera_data_ref(id, static_cast<EyetrackingImageDataRef*>(r));
      });
      if (code < 0) return;
      const GrayScaleImageDataRef* images =
          fish ? static_cast<FisheyeImagesDataRef*>(r)->images : static_cast<EyetrackingImageDataRef*>(r)->images;
      const int count = fish ? static_cast<FisheyeImagesDataRef*>(r)->image_count
                             : static_cast<EyetrackingImageDataRef*>(r)->image_count;
      if (count != code) finding(std::string(name) + ": image_count and result disagree");
      for (int k = 0; k < count; ++k) {
        const uint64_t bytes = uint64_t{static_cast<uint32_t>(images[k].width)} * static_cast<uint32_t>(images[k].height);
        run.touch(images[k].data, bytes, name);
      }
      return;
    }
    case 17: {
      const uint8_t mode = run.in.u8();
      int* w = mode % 7 == 0 ? nullptr : run.rec.ints.get();
      int* h = mode % 5 == 0 ? nullptr : run.rec.ints.get() + QZ_MAX_IMAGES;
      getter(run, "qz_get_color_image_metadata", !w || !h, unknown, record_codes, false,
             [&] { return qz_get_color_image_metadata(id, w, h); });
      return;
    }
    default: {
      const uint8_t mode = run.in.u8();
      int* w = mode % 7 == 0 ? nullptr : run.rec.ints.get();
      int* h = mode % 5 == 0 ? nullptr : run.rec.ints.get() + QZ_MAX_IMAGES;
      getter(run, "qz_get_fisheye_metadata", !w || !h, unknown, record_codes, false,
             [&] { return qz_get_fisheye_metadata(id, w, h); });
      return;
    }
  }
}

// ---- hostile samples ---------------------------------------------------------------------------

// A byte handle for an image whose size field says `size`: empty, or holding
// at least the bytes the library may copy (sizes above capacity are never
// copied, so those get a short buffer).
qz::DataHandle image_bytes(Run& run, uint64_t size, uint64_t capacity) {
  if (run.in.u8() % 4 == 0) return nullptr;
  return run.buffer(static_cast<std::size_t>(size <= capacity ? size : 64));
}

std::vector<qz::GrayScaleImage> hostile_set(Run& run) {
  const uint8_t pick = run.in.u8();
  const std::size_t count = pick % 16 == 15 ? 1000 : pick % 7;
  std::vector<qz::GrayScaleImage> images(count);
  qz::DataHandle shared;
  for (std::size_t k = 0; k < count; ++k) {
    if (k >= 6) {  // the tail of a large set: all the same small image
      if (!shared) shared = run.buffer(4);
      images[k] = {2, 2, shared};
      continue;
    }
    images[k].width = run.in.dimension();
    images[k].height = run.in.dimension();
    const uint64_t bytes =
        uint64_t{static_cast<uint32_t>(static_cast<int32_t>(images[k].width))} *
        static_cast<uint32_t>(static_cast<int32_t>(images[k].height));
    images[k].data = image_bytes(run, bytes, QZ_GRAYSCALE_IMAGE_CAPACITY);
  }
  return images;
}

template <typename Image>
void fill_flat_image(Run& run, Image& image) {
  image.width = run.in.dimension();
  image.height = run.in.dimension();
  image.dataSize = run.in.byte_count();
  image.data = image_bytes(run, image.dataSize, QZ_COLOR_IMAGE_CAPACITY);
  image.timestamp = run.in.number();
  image.hostTimestamp = static_cast<int64_t>(run.in.u64());
}

template <typename T>
struct Tag {};

qz::Pose hostile(Run& run, Tag<qz::Pose>) {
  qz::Pose p;
  p.position[0] = run.in.number();
  p.quaternion[0] = run.in.number();
  p.timestamp = run.in.number();
  p.hostTimestamp = static_cast<int64_t>(run.in.u64());
  return p;
}
qz::Imu hostile(Run& run, Tag<qz::Imu>) {
  qz::Imu m{};
  m.accelerometer[0] = run.in.number();
  m.magnetometerValid = run.in.u8();
  m.timestamp = run.in.number();
  return m;
}
qz::Event hostile(Run& run, Tag<qz::Event>) {
  return {run.in.number(), static_cast<int64_t>(run.in.u64()), static_cast<int64_t>(run.in.u64())};
}
qz::Orientation hostile(Run& run, Tag<qz::Orientation>) {
  qz::Orientation o;
  for (double& v : o.rotation) v = run.in.number();
  return o;
}
qz::ClampData hostile(Run& run, Tag<qz::ClampData>) { return {run.in.number(), run.in.number()}; }
qz::FisheyeImages hostile(Run& run, Tag<qz::FisheyeImages>) {
  qz::FisheyeImages set;
  set.images = hostile_set(run);
  set.frameNumber = static_cast<int64_t>(run.in.u64());
  return set;
}
qz::EyetrackingImage hostile(Run& run, Tag<qz::EyetrackingImage>) {
  qz::EyetrackingImage set;
  set.images = hostile_set(run);
  return set;
}
qz::ColorImage hostile(Run& run, Tag<qz::ColorImage>) {
  qz::ColorImage image;
  image.format = static_cast<qz::ColorFormat>(static_cast<int32_t>(run.in.u32()));
  fill_flat_image(run, image);
  return image;
}
qz::DepthImage hostile(Run& run, Tag<qz::DepthImage>) {
  qz::DepthImage image;
  image.format = static_cast<qz::DepthFormat>(static_cast<int32_t>(run.in.u32()));
  image.scale = run.in.number();
  fill_flat_image(run, image);
  return image;
}
qz::SgbmImage hostile(Run& run, Tag<qz::SgbmImage>) {
  qz::SgbmImage image;
  fill_flat_image(run, image);
  return image;
}
qz::QZ_ET_EYE_DATA_EX hostile(Run& run, Tag<qz::QZ_ET_EYE_DATA_EX>) {
  qz::QZ_ET_EYE_DATA_EX gaze;
  std::memset(&gaze, run.in.u8(), sizeof gaze);
  return gaze;
}
std::size_t list_length(Run& run) {
  const uint8_t pick = run.in.u8();
  return pick % 8 == 7 ? 100000 : pick % 8 == 6 ? 1000 : pick % 6;
}
qz::QZ_IRIS_DATA hostile(Run& run, Tag<qz::QZ_IRIS_DATA>) {
  return {std::vector<uint8_t>(list_length(run), 1), std::vector<uint8_t>(list_length(run), 2),
          static_cast<int64_t>(run.in.u64())};
}
qz::GestureData hostile(Run& run, Tag<qz::GestureData>) {
  qz::GestureData g;
  for (double& v : g.values) v = run.in.number();
  return g;
}
std::vector<unsigned char> hostile(Run& run, Tag<std::vector<unsigned char>>) {
  return std::vector<unsigned char>(list_length(run), run.in.u8());
}
qz::GPSDistanceData hostile(Run& run, Tag<qz::GPSDistanceData>) { return {run.in.number(), run.in.u8()}; }
qz::TerrestrialMagnetismData hostile(Run& run, Tag<qz::TerrestrialMagnetismData>) {
  return {{run.in.number(), 0, 0}, run.in.number(), run.in.number()};
}
qz::MicData hostile(Run& run, Tag<qz::MicData>) {
  qz::MicData mic;
  mic.dataSize = run.in.byte_count();
  mic.data = image_bytes(run, mic.dataSize, QZ_COLOR_IMAGE_CAPACITY);  // the library never reads it
  return mic;
}
std::vector<qz::Object> hostile(Run& run, Tag<std::vector<qz::Object>>) {
  std::vector<qz::Object> objects(std::min<std::size_t>(list_length(run), 2000));
  if (!objects.empty()) {
    objects[0].label = std::string(run.in.u8() % 2 ? 70000 : 3, 'o');
    objects[0].keypoints.resize(list_length(run) % 5000);
  }
  return objects;
}
std::vector<qz::Det2dObject> hostile(Run& run, Tag<std::vector<qz::Det2dObject>>) {
  std::vector<qz::Det2dObject> objects(std::min<std::size_t>(list_length(run), 2000));
  if (!objects.empty()) objects.back().label = run.in.text();
  return objects;
}

void deliver_hostile(Run& run) {
  const uint8_t pick = run.in.u8();
  const Kind kind = static_cast<Kind>(pick % qzsim::kKindCount);
  const std::string serial = pick & 0x80 ? kSerialB : kSerialA;
  switch (kind) {
#define QZF_DELIVER(stem, ENUM, StreamType, SampleType, accessor, name, start) \
  case Kind::ENUM:                                                             \
    qzsim::deliver(serial, kind, hostile(run, Tag<SampleType>{}));             \
    return;
    QZ_STREAM_TABLE(QZF_DELIVER)
#undef QZF_DELIVER
  }
}

// ---- simulator scripts --------------------------------------------------------------------------

const char* pick_serial(Run& run) { return run.in.u8() % 2 ? kSerialB : kSerialA; }

void script(Run& run) {
  const uint8_t pick = run.in.u8();
  const char* serial = pick_serial(run);
  const bool answer = run.in.flag();
  run.scripted = true;
  switch (pick % 4) {
    case 0: qzsim::set_sleep_answer(serial, answer); return;
    case 1: qzsim::set_wakeup_answer(serial, answer); return;
    case 2: {
      qz::Pose pose;
      pose.timestamp = run.in.number();
      qzsim::set_pose_answer(serial, answer, pose, run.in.flag());
      return;
    }
    default: {
      const Kind kind = run.in.flag() ? Kind::COLOR_CAMERA : Kind::TOF_CAMERA;
      const char* setting = kSettings[run.in.u8() % 8];
      try {
        qzsim::set_setting_answer(serial, kind, setting, answer);
      } catch (const std::invalid_argument&) {
        // not a setting of that camera
      }
    }
  }
}

void fault(Run& run) {
  const uint8_t pick = run.in.u8();
  run.faulted = true;
  if (pick % 8 == 0) return qzsim::inject_fault("", "discovery");
  if (pick % 8 < 3) return qzsim::inject_fault(pick_serial(run), kDeviceOps[run.in.u8() % 4]);
  const Kind kind = static_cast<Kind>(run.in.u8() % qzsim::kKindCount);
  qzsim::inject_fault(pick_serial(run), kind, kStreamOps[run.in.u8() % 7]);
}

void attach_or_detach(Run& run) {
  run.faulted = true;  // a detached device fails to reopen: -9 is then legitimate
  if (run.in.flag()) {
    qzsim::detach(kSerialB);
  } else {
    qzsim::DeviceSpec spec;
    spec.serial = kSerialB;
    const uint8_t mask = run.in.u8();
    spec.streams.clear();
    for (Kind kind : qzsim::all_kinds())
      if ((static_cast<int>(kind) + mask) % 3 != 0) spec.streams.push_back(kind);
    spec.info = {{"model", run.in.text()}, {std::string(300, 'k'), std::string(5000, 'v')}};
    qzsim::attach(spec);
  }
}

// Statistics, waiting, result texts and the version: the stream number may be
// out of range, the record NULL; waits only poll or wait a millisecond, so an
// input never blocks.
constexpr int kExtraCount = 3;

void call_extra(Run& run, int index) {
  bool unknown;
  const int id = run.id(unknown);
  const int stream = static_cast<int>(static_cast<int8_t>(run.in.u8())) % (QZ_STREAM_COUNT + 3);
  const bool bad_stream = stream < 0 || stream >= QZ_STREAM_COUNT;
  switch (index) {
    case 0: {
      QZStreamStats* stats = run.record(run.rec.stats);
      const int code = qz_get_stream_stats(id, stream, stats);
      if (!stats)
        expect_eq("qz_get_stream_stats", code, -2, "NULL record");
      else if (bad_stream)
        expect_eq("qz_get_stream_stats", code, -4, "stream out of range");
      else if (unknown)
        expect_eq("qz_get_stream_stats", code, -9, "no open device has this id");
      else
        expect_in("qz_get_stream_stats", code, {0});
      return;
    }
    case 1: {
      const uint64_t after = run.in.flag() ? 0 : run.in.u32();
      const int code = qz_wait_for_sample(id, stream, after, run.in.flag() ? 0 : 1);
      if (bad_stream)
        expect_eq("qz_wait_for_sample", code, -4, "stream out of range");
      else if (unknown)
        expect_eq("qz_wait_for_sample", code, -9, "no open device has this id");
      else
        expect_in("qz_wait_for_sample", code, {1, 0, -1});
      return;
    }
    default: {
      const char* text = qz_result_to_string(static_cast<int>(run.in.u32()));
      if (text == nullptr || *text == '\0') finding("qz_result_to_string gave no text");
      if (qz_get_version() != QZLIB_VERSION) finding("qz_get_version disagrees with the header");
      return;
    }
  }
}

// ---- one input ------------------------------------------------------------------------------------

constexpr int kEntryPoints = 5 + 2 * kStreamCount + kGetterCount + kSetterCount;
static_assert(kEntryPoints == 84, "the C interface has 84 entry points besides the statistics ones");
constexpr int kSimActions = 4;

void step(Run& run) {
  const int op = run.in.u8() % (kEntryPoints + kSimActions + kExtraCount);
  int k = op;
  if (k == 0) return call_get_devices(run);
  if (k == 1) return call_init(run);
  if (k == 2) return call_uninit(run);
  if (k == 3) return call_power(run, true);
  if (k == 4) return call_power(run, false);
  k -= 5;
  if (k < 2 * kStreamCount) return call_stream(run, k / 2, k % 2 == 0);
  k -= 2 * kStreamCount;
  if (k < kGetterCount) return call_getter(run, k);
  k -= kGetterCount;
  if (k < kSetterCount) return call_setter(run, k);
  k -= kSetterCount;
  if (k >= kSimActions) return call_extra(run, k - kSimActions);
  switch (k) {
    case 0:
    case 1: return deliver_hostile(run);
    default:
      try {
        if (k == 2) return run.in.flag() ? fault(run) : script(run);
        return attach_or_detach(run);
      } catch (const std::logic_error&) {
        // the simulator refused the control request itself
      }
  }
}

void close_everything() {
  qzsim::clear_faults();
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<int> ids;
    for (const auto& entry : QZDeviceTool::id_qzdevice_map_) ids.push_back(entry.first);
    if (ids.empty()) break;
    for (int id : ids) qz_uninit(id);
  }
  if (!QZDeviceTool::id_qzdevice_map_.empty()) finding("a device could not be closed without faults");
  // Whatever faults occurred, nothing may stay behind in the SDK once every
  // device is closed: a device the SDK would not let go of is released now.
  if (const int kept = QZDeviceTool::release_parked_devices(); kept != 0)
    finding(std::to_string(kept) + " devices still kept after every fault was cleared");
  if (qzsim::registered_callbacks() != 0) finding("a callback is still registered after every device closed");
  if (qzsim::running_streams() != 0) finding("a stream is still running after every device closed");
  if (qzsim::live_buffers() != 0)
    finding(std::to_string(qzsim::live_buffers()) + " SDK buffers alive after every device closed");
}

class QuietOutput {
 public:
  QuietOutput() {
    if (g_verbose) return;
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    ::dup2(g_quiet_fd, 1);
    ::dup2(g_quiet_fd, 2);
  }
  ~QuietOutput() {
    if (g_verbose) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
  }

 private:
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// libFuzzer's per-input leak check rescans the heap after nearly every input
// (the simulator's logs make malloc and free counts differ) and costs ten
// times the run itself. It is off unless asked for: the leak check at exit
// still runs, and every input checks that no SDK buffer outlives its devices.
void default_flags(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i)
    if (std::strncmp((*argv)[i], "-detect_leaks=", 14) == 0) return;
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  static char detect_leaks[] = "-detect_leaks=0";
  args.insert(args.begin() + 1, detect_leaks);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  default_flags(argc, argv);
  g_verbose = std::getenv("QZFUZZ_VERBOSE") != nullptr;
  g_quiet_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  g_report_fd = ::dup(2);
  if (__sanitizer_set_report_fd) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(g_report_fd)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 4096) return -1;  // long programs add time, not paths
  QuietOutput quiet;
  qzsim::reset();
  for (const std::string& serial : {std::string(kSerialA), std::string(kSerialB), kLongSerial}) {
    qzsim::DeviceSpec spec;
    spec.serial = serial;
    spec.info = {{"model", "QZ-FUZZ"}};
    qzsim::attach(spec);
  }
  {
    Run run{Input(data, size)};
    for (int steps = 0; !run.in.empty() && steps < 400; ++steps) step(run);
    close_everything();
  }
  qzsim::reset();
  return 0;
}
