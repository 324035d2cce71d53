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
// Inputs that begin with "QZ\x02" also drive the readers of the other
// streams and the sample queues, both from the readers table: enable with
// edge capacities, disable, statistics, and every pop with NULL records and
// buffers, edge counts and time-outs, on this thread and on a second one
// that a stop, a disable or a close wakes. After every step each queue's
// statistics must agree with themselves (pushed == popped + dropped +
// queued, counters never going back) and, where this thread is the only
// reader, a pop's answer must follow from the statistics before it; popped
// records must be whole and their samples in order. Without that prefix an
// input decodes as it always did.
//
// The library's own lines go to /dev/null while an input runs (set
// QZFUZZ_VERBOSE=1 to keep them); sanitizer reports and this harness's
// findings go to the original standard error.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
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

// ---- readers and sample queues -------------------------------------------------------------
//
// Inputs that begin with kQueueFormat are read with a wider step set: every
// step of before, plus the readers of the other streams, the pops, the
// queues' enable, disable and statistics, and pops on a second thread that a
// later step or the close wakes. Any other input decodes exactly as it did
// before these steps existed, so the committed inputs keep their meaning.
constexpr uint8_t kQueueFormat[] = {'Q', 'Z', 2};

// Per stream: its number and the SDK's sample type.
#define QZF_STREAM_TAG(stem, ENUM, name, start) \
  struct StreamTag_##stem {                                                     \
    static constexpr int number = QZ_STREAM_##ENUM;                             \
    using Sample = QZ_STREAM_SAMPLE_TYPE(stem);                                                  \
  };
QZ_STREAM_TABLE(QZF_STREAM_TAG)
#undef QZF_STREAM_TAG

// Samples of fixed size are small and popped in place; the others (bytes,
// lists) are handed out at most QZ_QUEUE_MAX_STAGED at a time.
template <typename Sample>
constexpr bool kStaged = !std::is_trivially_copyable_v<Sample>;

struct StreamFacts {
  bool staged;
  std::size_t sample_size;
};
#define QZF_STREAM_FACTS(stem, ENUM, name, start) \
  StreamFacts{kStaged<QZ_STREAM_SAMPLE_TYPE(stem)>, sizeof(QZ_STREAM_SAMPLE_TYPE(stem))},
const StreamFacts kStreamFacts[] = {QZ_STREAM_TABLE(QZF_STREAM_FACTS)};
#undef QZF_STREAM_FACTS

using QueueKey = std::pair<int, int>;  // instance id, stream

// What the harness remembers of one queue between steps.
struct QueueTrack {
  QZQueueStats last{};
  bool known = false;          // `last` is from this queue's current enable
  bool has_sequence = false;   // a pop on this thread named a sample
  uint64_t last_sequence = 0;  // the newest sample such a pop named
};

// A pop running on its own thread. Its records belong to it; it never reads
// bytes by reference (a pop on another thread may end them by contract).
struct Job {
  std::thread thread;
  std::atomic<bool> done{false};
  QueueKey key;
  bool unlimited = false;  // waits without a time limit until a sample, stop, disable or close
  std::vector<std::shared_ptr<void>> owned;
};

struct Run {
  Input in;
  std::vector<int> open_ids;   // ids qz_init returned and not yet closed
  std::vector<int> stale_ids;  // ids closed since
  bool faulted = false;        // a fault or a detach makes failures legitimate anywhere
  bool scripted = false;       // a scripted refusal makes -1 / 0 legitimate
  std::map<const uint8_t*, std::size_t> buffers;  // bytes of every buffer made, by address
  bool queue_format = false;  // the input began with kQueueFormat
  bool large_queue = false;   // a queue of the largest capacity was enabled
  std::map<QueueKey, QueueTrack> queues;
  std::vector<std::unique_ptr<Job>> jobs;  // pops on their own threads
  // Per queue, the bytes the last reference pop on this thread handed out:
  // valid until the next such pop that answers > 0, a disable or the close.
  std::map<QueueKey, std::vector<std::pair<const uint8_t*, uint64_t>>> lent;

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
#define QZF_START_CONFIG(stem) &start_sgbm
#define QZF_ENTRY(stem, ENUM, name, start) \
  StreamEntry{"qz_" #stem "_init", "qz_" #stem "_uninit", QZ_START_FORM(start, QZF_START_PLAIN, QZF_START_CONFIG)(stem),  \
              [](Run&, int id) { return qz_##stem##_uninit(id); }},
const StreamEntry kStreamEntries[] = {QZ_STREAM_TABLE(QZF_ENTRY)};
#undef QZF_ENTRY
#undef QZF_START_CONFIG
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
#define QZF_SETTER(name, ENUM, camera, type, value) \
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
#define QZF_DELIVER(stem, ENUM, name, start) \
  case Kind::ENUM:                                                             \
    qzsim::deliver(serial, kind, hostile(run, Tag<QZ_STREAM_SAMPLE_TYPE(stem)>{}));             \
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

struct Arena {
  std::vector<std::shared_ptr<void>> owned;
  // `n` elements, exactly: a write past them trips ASan. n == 0 gives a
  // valid pointer to nothing.
  template <typename T>
  T* make(std::size_t n) {
    std::shared_ptr<T> block(new T[n], std::default_delete<T[]>());
    owned.push_back(block);
    return block.get();
  }
};

bool buffer_uniform(const uint8_t* bytes, std::size_t n) {
  if (n == 0) return true;
  for (std::size_t i = 0; i < n; i += 509)
    if (bytes[i] != bytes[0]) return false;
  return bytes[n - 1] == bytes[0];
}

// ---- caller buffers: what a record is given before a read ------------------------------------

// A capacity and a buffer of exactly that many elements, NULL (valid only
// with capacity 0), or NULL with a capacity (the read must answer -2).
template <typename T>
void caller_buffer(Input& in, Arena& arena, T*& buffer, uint32_t& capacity, bool& valid, bool budget) {
  static const uint32_t kCapacities[] = {0, 1, 2, 3, 5, 8, 64, 65, 1000, 100000};
  const uint8_t pick = in.u8();
  if (!budget) {  // records past the first few: room for the sizes only
    buffer = nullptr;
    capacity = 0;
    return;
  }
  switch (pick % 16) {
    case 14:
      buffer = nullptr;
      capacity = 0;
      return;
    case 15:
      buffer = nullptr;
      capacity = pick & 0x80 ? 0xffffffffu : 1;
      valid = false;
      return;
    default:
      capacity = kCapacities[pick % 16 % 10];
      buffer = arena.make<T>(capacity);
  }
}

template <typename Record>
bool prepare(Input&, Arena&, Record&, bool) {
  return true;
}
bool prepare(Input& in, Arena& arena, ByteListData& r, bool budget) {
  bool valid = true;
  caller_buffer(in, arena, r.data, r.capacity, valid, budget);
  return valid;
}
bool prepare(Input& in, Arena& arena, IrisData& r, bool budget) {
  bool valid = true;
  caller_buffer(in, arena, r.left_iris, r.left_capacity, valid, budget);
  caller_buffer(in, arena, r.right_iris, r.right_capacity, valid, budget);
  return valid;
}
template <typename List>
bool prepare_objects(Input& in, Arena& arena, List& r, bool budget) {
  using Object = std::remove_pointer_t<decltype(r.objects)>;
  // (objects, keypoints per object): the edges of what a hostile list holds.
  static const uint32_t kShapes[][2] = {{0, 0}, {1, 0}, {0, 5}, {1, 1}, {3, 4}, {8, 5},
                                        {2000, 0}, {2000, 1}, {1, 5000}, {2, 4999}, {100, 100}, {6, 2}};
  const uint8_t pick = in.u8();
  const uint8_t nulls = in.u8();
  if (!budget) {
    r.objects = nullptr;
    r.keypoints = nullptr;
    r.object_capacity = r.keypoint_capacity = 0;
    return true;
  }
  r.object_capacity = kShapes[pick % 12][0];
  r.keypoint_capacity = kShapes[pick % 12][1];
  const uint64_t keypoints = uint64_t{r.object_capacity} * r.keypoint_capacity;
  r.objects = nulls % 8 == 1 ? nullptr : arena.make<Object>(r.object_capacity);
  r.keypoints = nulls % 8 == 2 ? nullptr : arena.make<KeypointData>(static_cast<std::size_t>(keypoints));
  return (r.objects || r.object_capacity == 0) && (r.keypoints || keypoints == 0);
}
bool prepare(Input& in, Arena& arena, ObjectListData& r, bool budget) { return prepare_objects(in, arena, r, budget); }
bool prepare(Input& in, Arena& arena, Det2dObjectListData& r, bool budget) {
  return prepare_objects(in, arena, r, budget);
}

template <typename Record>
constexpr bool kCallerBuffers = std::is_same_v<Record, ByteListData> || std::is_same_v<Record, IrisData> ||
                                std::is_same_v<Record, ObjectListData> || std::is_same_v<Record, Det2dObjectListData>;
// Records of megabytes (images): a pop gets only a few of them.
template <typename Record>
constexpr bool kLarge = sizeof(Record) > 65536;

// ---- record checks ---------------------------------------------------------------------------
//
// `code` is what the read answered for this record: the getter's result,
// kFilled for a record among a pop's n, or -3 for the pop's records[0].
// `run` is null on a pop's own thread (no reads by reference there).
constexpr int kFilled = INT_MIN;

template <typename Record>
void check_record(Run*, const Record&, int, const char*) {}

template <typename Image>
void check_copy(const Image& r, int code, const char* entry) {
  if (code == -3 || (code < 0 && code != kFilled)) return;
  if (r.size > sizeof r.data) finding(std::string(entry) + " wrote a size above the record's capacity");
  if (code >= 0 && code != 0 && static_cast<uint32_t>(code) != r.size)
    finding(std::string(entry) + ": bytes copied and size disagree");
  // Every buffer the harness makes holds one byte value: a torn or mixed
  // copy shows.
  if (code != 0 && !buffer_uniform(r.data, r.size)) finding(std::string(entry) + " copied bytes of more than one buffer");
}
void check_record(Run*, const ColorImageData& r, int code, const char* entry) { check_copy(r, code, entry); }
void check_record(Run*, const DepthImageData& r, int code, const char* entry) { check_copy(r, code, entry); }
void check_record(Run*, const MicData& r, int code, const char* entry) { check_copy(r, code, entry); }

template <typename Ref>
void check_reference(Run* run, const Ref& r, int code, const char* entry) {
  if (code != kFilled && code <= 0) return;
  if (code != kFilled && static_cast<uint32_t>(code) != r.size) finding(std::string(entry) + ": count and size disagree");
  if (run) run->touch(r.data, r.size, entry);
}
void check_record(Run* run, const ColorImageDataRef& r, int code, const char* entry) { check_reference(run, r, code, entry); }
void check_record(Run* run, const DepthImageDataRef& r, int code, const char* entry) { check_reference(run, r, code, entry); }
void check_record(Run* run, const MicDataRef& r, int code, const char* entry) { check_reference(run, r, code, entry); }

template <typename SetRef>
void check_set_reference(Run* run, const SetRef& r, int code, const char* entry) {
  if (code != kFilled && code < 0) return;
  if (r.image_count < 0 || r.image_count > QZ_MAX_IMAGES) finding(std::string(entry) + " wrote an image count out of range");
  if (code != kFilled && code != r.image_count) finding(std::string(entry) + ": image_count and result disagree");
  if (!run) return;
  for (int k = 0; k < r.image_count; ++k) {
    const uint64_t bytes = uint64_t{static_cast<uint32_t>(r.images[k].width)} * static_cast<uint32_t>(r.images[k].height);
    run->touch(r.images[k].data, bytes, entry);
  }
}
void check_record(Run* run, const FisheyeImagesDataRef& r, int code, const char* entry) {
  check_set_reference(run, r, code, entry);
}
void check_record(Run* run, const EyetrackingImageDataRef& r, int code, const char* entry) {
  check_set_reference(run, r, code, entry);
}

void check_record(Run*, const GazeData& r, int code, const char* entry) {
  // The SDK's record is one byte value throughout (hostile samples): the
  // tail the library passes on unchanged must be too.
  if ((code == 0 || code == kFilled) && !buffer_uniform(r.reserved, sizeof r.reserved))
    finding(std::string(entry) + " changed the record's reserved bytes");
}
void check_record(Run*, const ByteListData& r, int code, const char* entry) {
  if (code == -3) {
    if (r.size <= r.capacity) finding(std::string(entry) + " answered -3 for bytes that fit");
    return;
  }
  if (code < 0 && code != kFilled) return;
  if (r.size > r.capacity) finding(std::string(entry) + " wrote a size above the capacity");
  if (code != kFilled && static_cast<uint32_t>(code) != r.size) finding(std::string(entry) + ": bytes copied and size disagree");
  if (!buffer_uniform(r.data, r.size)) finding(std::string(entry) + " copied bytes of more than one list");
}
void check_record(Run*, const IrisData& r, int code, const char* entry) {
  if (code == -3) {
    if (r.left_size <= r.left_capacity && r.right_size <= r.right_capacity)
      finding(std::string(entry) + " answered -3 for lists that fit");
    return;
  }
  if (code < 0 && code != kFilled) return;
  if (r.left_size > r.left_capacity || r.right_size > r.right_capacity)
    finding(std::string(entry) + " wrote a size above the capacity");
  if (code != kFilled && static_cast<uint64_t>(code) != uint64_t{r.left_size} + r.right_size)
    finding(std::string(entry) + ": bytes copied and sizes disagree");
  // Hostile iris samples: left bytes are 1, right bytes 2.
  for (uint32_t k = 0; k < r.left_size; ++k)
    if (r.left_iris[k] != 1) finding(std::string(entry) + " put other bytes in the left list");
  for (uint32_t k = 0; k < r.right_size; ++k)
    if (r.right_iris[k] != 2) finding(std::string(entry) + " put other bytes in the right list");
}
template <typename List>
void check_objects(const List& r, int code, const char* entry) {
  if (code == -3) {
    if (r.object_count <= r.object_capacity && r.max_keypoint_count <= r.keypoint_capacity)
      finding(std::string(entry) + " answered -3 for objects that fit");
    return;
  }
  if (code < 0 && code != kFilled) return;
  if (r.object_count > r.object_capacity || r.max_keypoint_count > r.keypoint_capacity)
    finding(std::string(entry) + " wrote counts above the capacities");
  if (code != kFilled && static_cast<uint32_t>(code) != r.object_count)
    finding(std::string(entry) + ": result and object count disagree");
  for (uint32_t k = 0; k < r.object_count; ++k) {
    const auto& object = r.objects[k];
    if (object.keypoint_count > r.max_keypoint_count) finding(std::string(entry) + ": an object above the keypoint maximum");
    if (!std::memchr(object.label, '\0', sizeof object.label)) finding(std::string(entry) + " left a label without NUL");
  }
}
void check_record(Run*, const ObjectListData& r, int code, const char* entry) { check_objects(r, code, entry); }
void check_record(Run*, const Det2dObjectListData& r, int code, const char* entry) { check_objects(r, code, entry); }

// Records that carry their sample's number must carry the one the pop names.
template <typename Record, typename = void>
struct has_sequence : std::false_type {};
template <typename Record>
struct has_sequence<Record, std::void_t<decltype(std::declval<Record&>().sequence)>> : std::true_type {};

template <typename Record>
void check_infos(const Record* records, const QZSampleInfo* infos, int n, const char* entry) {
  for (int k = 0; k < n; ++k) {
    if (infos[k].stored_at_ns <= 0) finding(std::string(entry) + " named a sample without store time");
    if (k > 0 && infos[k].sequence <= infos[k - 1].sequence)
      finding(std::string(entry) + " handed out samples out of order");
    if (k > 0 && infos[k].stored_at_ns < infos[k - 1].stored_at_ns)
      finding(std::string(entry) + " handed out store times going back");
    if constexpr (has_sequence<Record>::value) {
      if (records[k].sequence != infos[k].sequence || records[k].stored_at_ns != infos[k].stored_at_ns)
        finding(std::string(entry) + ": record and sample info name different samples");
    }
  }
}

// ---- queue statistics -------------------------------------------------------------------------

int active_jobs(const Run& run, const QueueKey& key);
bool has_job(const Run& run, const QueueKey& key);

std::string stats_text(const QZQueueStats& s) {
  return "capacity " + std::to_string(s.capacity) + ", queued " + std::to_string(s.queued) + ", pushed " +
         std::to_string(s.pushed) + ", popped " + std::to_string(s.popped) + ", dropped " + std::to_string(s.dropped) +
         ", waiting " + std::to_string(s.waiting) + ", running " + std::to_string(s.running);
}

// Reads a queue's statistics and checks them against themselves and against
// what this thread saw last. False when the id is not open (any more).
bool queue_stats(Run& run, const QueueKey& key, QZQueueStats& s, const char* after) {
  const int jobs = active_jobs(run, key);  // counted first: a job may finish meanwhile, never start
  const int code = qz_get_queue_stats(key.first, key.second, &s);
  if (code == -9) return false;
  if (code != 0) finding(std::string("qz_get_queue_stats returned ") + std::to_string(code) + " after " + after);
  const auto fail = [&](const char* what) {
    finding(std::string("queue stats ") + what + " after " + after + ": " + stats_text(s));
  };
  if (s.capacity < 0 || s.capacity > QZ_QUEUE_MAX_CAPACITY) fail("capacity out of range");
  if (s.queued < 0 || s.queued > s.capacity) fail("queued out of range");
  if (s.capacity > 0 && s.pushed != s.popped + s.dropped + static_cast<uint64_t>(s.queued))
    fail("pushed != popped + dropped + queued");
  if (s.waiting < 0 || s.waiting > jobs) fail("count more waiting pops than there are");
  if (s.running != 0 && s.running != 1) fail("running neither 0 nor 1");
  QueueTrack& track = run.queues[key];
  if (track.known && s.capacity > 0 &&
      (s.pushed < track.last.pushed || s.popped < track.last.popped || s.dropped < track.last.dropped))
    fail("counters went back");
  track.last = s;
  track.known = s.capacity > 0 || track.known;
  return true;
}

bool is_open(const Run& run, int id) {
  return std::find(run.open_ids.begin(), run.open_ids.end(), id) != run.open_ids.end();
}

// After every step: every queue enabled on an open device, and the bytes
// reference pops handed out, which must still be there.
void sweep_queues(Run& run) {
  for (auto it = run.queues.begin(); it != run.queues.end();) {
    if (!is_open(run, it->first.first)) {
      it = run.queues.erase(it);
      continue;
    }
    QZQueueStats s;
    queue_stats(run, it->first, s, "a step");
    ++it;
  }
  for (auto it = run.lent.begin(); it != run.lent.end();) {
    if (!is_open(run, it->first.first)) {
      it = run.lent.erase(it);
      continue;
    }
    for (const auto& bytes : it->second) run.touch(bytes.first, bytes.second, "bytes lent by a reference pop");
    ++it;
  }
}

// The bytes a reference record points at; false for copy records.
using Lent = std::vector<std::pair<const uint8_t*, uint64_t>>;
template <typename Record>
bool lent_bytes(const Record&, Lent&) {
  return false;
}
template <typename Ref>
bool lent_flat(const Ref& r, Lent& out) {
  out.emplace_back(r.data, r.size);
  return true;
}
bool lent_bytes(const ColorImageDataRef& r, Lent& out) { return lent_flat(r, out); }
bool lent_bytes(const DepthImageDataRef& r, Lent& out) { return lent_flat(r, out); }
bool lent_bytes(const MicDataRef& r, Lent& out) { return lent_flat(r, out); }
template <typename SetRef>
bool lent_set(const SetRef& r, Lent& out) {
  for (int k = 0; k < r.image_count && k < QZ_MAX_IMAGES; ++k)
    out.emplace_back(r.images[k].data,
                     uint64_t{static_cast<uint32_t>(r.images[k].width)} * static_cast<uint32_t>(r.images[k].height));
  return true;
}
bool lent_bytes(const FisheyeImagesDataRef& r, Lent& out) { return lent_set(r, out); }
bool lent_bytes(const EyetrackingImageDataRef& r, Lent& out) { return lent_set(r, out); }

int queue_stream(Input& in) { return static_cast<int>(static_cast<int8_t>(in.u8())) % (QZ_STREAM_COUNT + 3); }

void call_enable(Run& run) {
  bool unknown;
  const int id = run.id(unknown);
  const int stream = queue_stream(run.in);
  static const int kCapacities[] = {1, 2, 3, 4, 0, -1, INT_MIN, 8, 16, 64, 65, 1000,
                                    QZ_QUEUE_MAX_CAPACITY, QZ_QUEUE_MAX_CAPACITY + 1, INT_MAX, 5};
  const uint8_t pick = run.in.u8();
  int capacity = kCapacities[pick % 16];
  const bool bad_stream = stream < 0 || stream >= QZ_STREAM_COUNT;
  // The largest queue only for small samples, rarely, once per input: its
  // storage is made at once (tens of megabytes), and megabyte samples times
  // a million entries is no longer a test of the library.
  if (capacity == QZ_QUEUE_MAX_CAPACITY && (pick != 12 || bad_stream || kStreamFacts[stream].staged ||
                                            kStreamFacts[stream].sample_size > 128 || run.large_queue))
    capacity = 1000;
  const QueueKey key{id, stream};
  // Counted first: a pop on another thread that was running may take
  // samples between the two looks; one that had ended cannot.
  const bool alone = active_jobs(run, key) == 0;
  QZQueueStats before{};
  const bool have_before = !unknown && !bad_stream && queue_stats(run, key, before, "an enable's first look");
  const int code = qz_enable_queue(id, stream, capacity);
  if (bad_stream) return expect_eq("qz_enable_queue", code, -4, "stream out of range");
  if (unknown) return expect_eq("qz_enable_queue", code, -9, "no open device has this id");
  if (capacity < 1 || capacity > QZ_QUEUE_MAX_CAPACITY) return expect_eq("qz_enable_queue", code, -2, "capacity out of range");
  expect_eq("qz_enable_queue", code, 0, "a valid capacity");
  if (capacity == QZ_QUEUE_MAX_CAPACITY) run.large_queue = true;
  if (!have_before) return;
  QueueTrack& track = run.queues[key];
  if (before.capacity == 0) track.known = false;  // a new enable starts its counters at 0
  QZQueueStats after;
  if (!queue_stats(run, key, after, "an enable")) return;
  if (after.capacity != capacity) finding("qz_enable_queue: the queue holds " + std::to_string(after.capacity) +
                                          " after enabling " + std::to_string(capacity));
  if (!alone) return;
  if (before.capacity == 0) {
    if (after.queued != 0 || after.pushed != 0 || after.popped != 0 || after.dropped != 0)
      finding("qz_enable_queue: a new queue does not start empty: " + stats_text(after));
  } else {
    const int kept = std::min(before.queued, capacity);
    if (after.queued != kept || after.dropped != before.dropped + static_cast<uint64_t>(before.queued - kept) ||
        after.pushed != before.pushed || after.popped != before.popped)
      finding("qz_enable_queue: a new capacity on " + stats_text(before) + " gave " + stats_text(after));
  }
}

void call_disable(Run& run) {
  bool unknown;
  const int id = run.id(unknown);
  const int stream = queue_stream(run.in);
  const bool bad_stream = stream < 0 || stream >= QZ_STREAM_COUNT;
  const QueueKey key{id, stream};
  const bool alone = active_jobs(run, key) == 0;
  QZQueueStats before{};
  const bool have_before = !unknown && !bad_stream && queue_stats(run, key, before, "a disable's first look");
  const int code = qz_disable_queue(id, stream);
  if (bad_stream) return expect_eq("qz_disable_queue", code, -4, "stream out of range");
  if (unknown) return expect_eq("qz_disable_queue", code, -9, "no open device has this id");
  expect_eq("qz_disable_queue", code, 0, "an open device's stream");
  run.lent.erase(key);
  if (!have_before) return;
  QZQueueStats after;
  if (!queue_stats(run, key, after, "a disable")) return;
  if (after.capacity != 0 || after.queued != 0) finding("qz_disable_queue left " + stats_text(after));
  if (alone &&
      (after.pushed != before.pushed || after.popped != before.popped || after.dropped != before.dropped))
    finding("qz_disable_queue changed the counters: " + stats_text(before) + " to " + stats_text(after));
}

void call_queue_stats(Run& run) {
  bool unknown;
  const int id = run.id(unknown);
  const int stream = queue_stream(run.in);
  const bool bad_stream = stream < 0 || stream >= QZ_STREAM_COUNT;
  if (run.in.u8() % 8 == 0) {
    return expect_eq("qz_get_queue_stats", qz_get_queue_stats(id, stream, nullptr), -2, "NULL record");
  }
  if (bad_stream || unknown) {
    QZQueueStats s;
    const int code = qz_get_queue_stats(id, stream, &s);
    if (bad_stream) return expect_eq("qz_get_queue_stats", code, -4, "stream out of range");
    return expect_eq("qz_get_queue_stats", code, -9, "no open device has this id");
  }
  QZQueueStats s;
  queue_stats(run, {id, stream}, s, "a statistics call");
}

// ---- the device clock and matched sets --------------------------------------------------------

// The queues of a device whose sets were enabled, popped or disabled: their
// counters moved by calls the tracks did not see, and a disable ended the
// references of their last reference pops.
void forget_queues(Run& run, int id) {
  for (auto& entry : run.queues)
    if (entry.first.first == id) entry.second.known = false;
  for (auto it = run.lent.begin(); it != run.lent.end();)
    it = it->first.first == id ? run.lent.erase(it) : std::next(it);
}

void call_clock(Run& run) {
  bool unknown;
  const int id = run.id(unknown);
  const uint8_t pick = run.in.u8();
  static const int64_t kTimes[] = {0, 1, -1, INT64_MAX, INT64_MIN, 1000000000, 123456789012345, -5};
  const int64_t t = kTimes[run.in.u8() % 8];
  const bool null = (pick & 0x80) != 0;
  switch (pick % 4) {
    case 0:
    case 1: {
      int64_t out = 0;
      const char* name = pick % 4 == 0 ? "qz_device_time_to_host" : "qz_device_time_to_wall";
      const int code = pick % 4 == 0 ? qz_device_time_to_host(id, t, null ? nullptr : &out)
                                     : qz_device_time_to_wall(id, t, null ? nullptr : &out);
      if (null) return expect_eq(name, code, -2, "NULL result");
      if (unknown) return expect_eq(name, code, -9, "no open device has this id");
      if (code != 0 && code != QZ_ERR_NOT_READY) finding(std::string(name) + " returned " + std::to_string(code));
      return;
    }
    case 2: {
      QZClockModel m{};
      const int code = qz_get_clock_model(id, null ? nullptr : &m);
      if (null) return expect_eq("qz_get_clock_model", code, -2, "NULL record");
      if (unknown) return expect_eq("qz_get_clock_model", code, -9, "no open device has this id");
      expect_eq("qz_get_clock_model", code, 0, "an open device");
      if ((m.usable != 0 && m.usable != 1) || m.reference_stream < -1 || m.reference_stream >= QZ_STREAM_COUNT ||
          (m.usable && m.error_ns <= 0))
        finding("qz_get_clock_model: a model out of its ranges");
      return;
    }
    default: {
      const int stream = static_cast<int>(run.in.u8() % 26) - 3;
      const int code = qz_set_clock_latency(id, stream, t);
      if (stream < -1 || stream >= QZ_STREAM_COUNT) return expect_eq("qz_set_clock_latency", code, -4, "stream");
      if (unknown) return expect_eq("qz_set_clock_latency", code, -9, "no open device has this id");
      return expect_eq("qz_set_clock_latency", code, 0, "an open device");
    }
  }
}

void call_sets(Run& run) {
  bool unknown;
  const int id = run.id(unknown);
  const uint8_t pick = run.in.u8();
  switch (pick % 4) {
    case 0: {
      static const int kChoices[] = {QZ_STREAM_COLOR_CAMERA, QZ_STREAM_TOF_CAMERA,     QZ_STREAM_FISHEYE_CAMERAS,
                                     QZ_STREAM_SGBM_CAMERA,  QZ_STREAM_EYETRACKING_CAMERA, QZ_STREAM_IMU_SENSOR,
                                     -1,                     QZ_STREAM_COUNT};
      int streams[QZ_SET_MAX_STREAMS + 1];
      const int count = static_cast<int>(run.in.u8() % (QZ_SET_MAX_STREAMS + 2));
      bool bad = false;
      for (int i = 0; i < count; ++i) {
        streams[i] = kChoices[run.in.u8() % 8];
        bad = bad || streams[i] < QZ_STREAM_FISHEYE_CAMERAS || streams[i] > QZ_STREAM_EYETRACKING_CAMERA;
        for (int j = 0; j < i; ++j) bad = bad || streams[j] == streams[i];
      }
      static const int64_t kTolerances[] = {1000000, 5000000, 0, -1, INT64_MAX, 1};
      const int64_t tolerance = kTolerances[run.in.u8() % 6];
      const bool null = (pick & 0x80) != 0;
      const int code = qz_enable_sets(id, null ? nullptr : streams, count, tolerance);
      if (null || count < 1 || count > QZ_SET_MAX_STREAMS || tolerance <= 0)
        return expect_eq("qz_enable_sets", code, -2, "NULL streams, count or tolerance out of range");
      if (unknown) return expect_eq("qz_enable_sets", code, -9, "no open device has this id");
      if (bad) return expect_eq("qz_enable_sets", code, -4, "not a frame stream, or named twice");
      if (code != 0 && !(run.faulted && code == -1)) finding("qz_enable_sets returned " + std::to_string(code));
      return forget_queues(run, id);
    }
    case 1: {
      const int code = qz_disable_sets(id);
      if (unknown) return expect_eq("qz_disable_sets", code, -9, "no open device has this id");
      expect_eq("qz_disable_sets", code, 0, "an open device");
      return forget_queues(run, id);
    }
    case 2: {
      static QZMatchedSet set;
      static const int kWaits[] = {0, 0, 1, 5};
      const bool null = (pick & 0x80) != 0;
      const int code = qz_pop_set(id, null ? nullptr : &set, kWaits[run.in.u8() % 4]);
      if (null) return expect_eq("qz_pop_set", code, -2, "NULL set");
      if (unknown) return expect_eq("qz_pop_set", code, -9, "no open device has this id");
      if (code < -1 && code != -5) finding("qz_pop_set returned " + std::to_string(code));
      if (code == 1) {
        // Every byte handed out is readable (the sanitizers watch).
        unsigned sum = 0;
        for (int i = 0; i < set.frame_count; ++i)
          for (int k = 0; k < set.frames[i].image_count; ++k)
            for (uint32_t b = 0; b < set.frames[i].images[k].size; b += 4096) sum += set.frames[i].images[k].data[b];
        for (int k = 0; k < set.imu_count; ++k) sum += static_cast<unsigned>(set.imu[k].timestamp_ticks);
        (void)sum;
        if (set.frame_count < 1 || set.frame_count > QZ_SET_MAX_STREAMS || set.imu_count < 0 ||
            set.imu_count > QZ_SET_MAX_IMU)
          finding("qz_pop_set: a set out of its ranges");
      }
      return forget_queues(run, id);
    }
    default: {
      QZSetStats st{};
      const bool null = (pick & 0x80) != 0;
      const int code = qz_get_set_stats(id, null ? nullptr : &st);
      if (null) return expect_eq("qz_get_set_stats", code, -2, "NULL record");
      if (unknown) return expect_eq("qz_get_set_stats", code, -9, "no open device has this id");
      return expect_eq("qz_get_set_stats", code, 0, "an open device");
    }
  }
}

// ---- one list of readers: getters and pops ----------------------------------------------------

struct ReaderEntry {
  const char* get_name;
  const char* pop_name;
  int stream;
  void (*get)(Run&, const ReaderEntry&);
  void (*pop)(Run&, const ReaderEntry&);
  void (*spawn)(Run&, const ReaderEntry&);
};

int pick_timeout(Input& in) {
  static const int kTimeouts[] = {0, 0, 0, 1, -1, INT_MIN, INT_MAX, 0};
  return kTimeouts[in.u8() % 8];
}
bool waits_long(int timeout_ms) { return timeout_ms < 0 || timeout_ms > 20; }

template <typename Record>
int pick_count(Input& in) {
  static const int kCounts[] = {1, 2, 3, 0, -1, INT_MIN, 64, 65, 255, 256, 257, 1000, INT_MAX, 4, 8, 63};
  int count = kCounts[in.u8() % 16];
  // Each record among max_count is the caller's: large ones stay few, and
  // records with buffers are all looked at before the pop, so they exist.
  if (kLarge<Record> && count > 3) count = 1 + count % 3;
  if (kCallerBuffers<Record> && count > 257) count = 257;
  return count;
}

template <typename Record, int (*Get)(int, Record*)>
void reader_get(Run& run, const ReaderEntry& e) {
  bool unknown;
  const int id = run.id(unknown);
  static Record* const record = new Record();  // never freed: megabyte records are made once
  Arena arena;
  const bool is_null = run.in.u8() % 8 == 0;
  const bool valid = prepare(run.in, arena, *record, true);
  const int code = Get(id, is_null ? nullptr : record);
  if (is_null || !valid) return expect_eq(e.get_name, code, -2, "NULL record or buffer");
  if (unknown) return expect_eq(e.get_name, code, -9, "no open device has this id");
  if (code < -1 && code != -3) finding(std::string(e.get_name) + " returned " + std::to_string(code));
  check_record(&run, *record, code, e.get_name);
}

// Records for one pop: `n` of them exactly (at least one).
template <typename Record>
Record* pop_records(Input& in, Arena& arena, int n, bool& valid) {
  Record* records = arena.make<Record>(static_cast<std::size_t>(n));
  valid = true;
  for (int k = 0; k < n; ++k) valid = prepare(in, arena, records[k], k < 4) && valid;
  return records;
}

template <typename Record, typename Sample, int (*Pop)(int, Record*, QZSampleInfo*, int, int)>
void reader_pop(Run& run, const ReaderEntry& e) {
  bool unknown;
  const int id = run.id(unknown);
  const int max_count = pick_count<Record>(run.in);
  int timeout = pick_timeout(run.in);
  const uint8_t mode = run.in.u8();
  const bool records_null = mode % 8 == 0;
  const bool infos_null = mode & 8;
  const QueueKey key{id, e.stream};
  const bool alone = active_jobs(run, key) == 0;  // before the first look, as for the enable
  QZQueueStats before{};
  const bool have_before = !unknown && queue_stats(run, key, before, "a pop's first look");
  // Only this thread queues samples: a pop can take no more than are queued
  // now, so that many records are all it can write (records with buffers
  // are all looked at, so they all exist).
  int n = max_count <= 0 ? 1 : max_count;
  if (!kCallerBuffers<Record> && !kLarge<Record>) n = std::min(n, std::max(have_before ? before.queued : 0, 1));
  bool valid = true;
  Arena arena;
  Record* records = pop_records<Record>(run.in, arena, n, valid);
  QZSampleInfo* infos = arena.make<QZSampleInfo>(static_cast<std::size_t>(n));
  const bool argument_error = records_null || max_count <= 0 || !valid;
  // A pop on this thread that could wait without end would wait forever:
  // nothing else queues samples. It may wait long only when it cannot block.
  if (waits_long(timeout) && !argument_error && !unknown &&
      !(have_before && alone && (before.queued > 0 || before.running == 0 || before.capacity == 0)))
    timeout = timeout < 0 ? 0 : 1;
  const int code = Pop(id, records_null ? nullptr : records, infos_null ? nullptr : infos, max_count, timeout);
  if (argument_error) return expect_eq(e.pop_name, code, -2, "NULL records, max_count <= 0 or a NULL buffer");
  if (unknown) return expect_eq(e.pop_name, code, -9, "no open device has this id");
  const auto fail = [&](const std::string& what) {
    finding(std::string(e.pop_name) + " returned " + std::to_string(code) + ": " + what + " (before: " +
            stats_text(before) + ")");
  };
  if (code > max_count) fail("more than max_count");
  if (code > n) fail("more samples than were queued");
  if (kStaged<Sample> && code > QZ_QUEUE_MAX_STAGED) fail("more than a staged pop hands out");
  if (code < -5 || code == -4 || code == -2) fail("a code a pop may not return here");
  if (code == 0 && timeout < 0) fail("a time-out while waiting without limit");
  if (code >= 1) {
    for (int k = 0; k < code; ++k) check_record(alone ? &run : nullptr, records[k], kFilled, e.pop_name);
    if (!infos_null) check_infos(records, infos, code, e.pop_name);
    Lent lent;
    bool reference = false;
    for (int k = 0; k < code; ++k) reference = lent_bytes(records[k], lent);
    if (reference && !has_job(run, key)) run.lent[key] = std::move(lent);
  } else if (code == -3) {
    check_record(alone ? &run : nullptr, records[0], -3, e.pop_name);
  }
  QueueTrack& track = run.queues[key];
  if (!infos_null && (code >= 1 || code == -3)) {
    const uint64_t first = infos[0].sequence;
    if (track.has_sequence && first <= track.last_sequence)
      fail("a sample older than one popped before");
    // A sample that stays queued is named again by the next pop.
    const bool kept = code == -3 && kCallerBuffers<Record>;
    if (!kept) {
      track.has_sequence = true;
      track.last_sequence = infos[std::max(code, 1) - 1].sequence;
    }
  }
  if (!have_before) return;
  QZQueueStats after;
  if (!queue_stats(run, key, after, e.pop_name)) return;
  if (!alone) {
    if (code >= 1 && after.popped < before.popped + static_cast<uint64_t>(code)) fail("popped counts fewer");
    return;
  }
  // Alone on the queue, every answer follows from the statistics before it.
  const uint64_t taken = after.popped - before.popped;
  if (after.pushed != before.pushed || after.dropped != before.dropped) fail("a pop changed pushed or dropped");
  switch (code) {
    case 0:
      if (before.queued != 0 || before.running != 1 || before.capacity == 0) fail("a time-out with samples or no stream");
      break;
    case -1:
      if (before.queued != 0 || before.running != 0 || before.capacity == 0) fail("not running, yet samples or running");
      break;
    case -5:
      if (before.capacity != 0) fail("no queue, yet one is enabled");
      break;
    case -3: {
      const uint64_t expected = kCallerBuffers<Record> ? 0 : 1;
      if (before.queued == 0 || taken != expected) fail("-3 took " + std::to_string(taken) + " samples");
      break;
    }
    default:
      if (code < 1) fail("an unexpected code");
      if (taken != static_cast<uint64_t>(code) || after.queued != before.queued - code)
        fail("the counters moved by " + std::to_string(taken));
  }
}

// ---- pops on a second thread -----------------------------------------------------------------

constexpr std::size_t kMaxJobs = 2;

bool has_job(const Run& run, const QueueKey& key) {
  for (const auto& job : run.jobs)
    if (job->key == key) return true;
  return false;
}

int active_jobs(const Run& run, const QueueKey& key) {
  int n = 0;
  for (const auto& job : run.jobs)
    if (job->key == key && !job->done.load()) ++n;
  return n;
}

bool wait_done(Job& job, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!job.done.load()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

template <typename Record, typename Sample, int (*Pop)(int, Record*, QZSampleInfo*, int, int)>
void reader_spawn(Run& run, const ReaderEntry& e);

void settle_job(Run& run, std::size_t index, bool wake);

// Ends every job. After every device closed, each blocked pop has been woken
// (a close stops the streams, then disables the queues).
void settle_all_jobs(Run& run) {
  for (auto& job : run.jobs) {
    if (!wait_done(*job, std::chrono::seconds(30))) finding("a pop is still blocked 30 s after every device closed");
    job->thread.join();
  }
  run.jobs.clear();
}

// ---- the new steps -----------------------------------------------------------------------------

#define QZF_READER(getter, stem, Record, kind)                                                           \
  ReaderEntry{"qz_get_" #getter, "qz_pop_" #getter, StreamTag_##stem::number, &reader_get<Record, qz_get_##getter>, \
              &reader_pop<Record, StreamTag_##stem::Sample, qz_pop_##getter>,                                       \
              &reader_spawn<Record, StreamTag_##stem::Sample, qz_pop_##getter>},
const ReaderEntry kReaders[] = {QZ_READER_TABLE(QZF_READER)};
#undef QZF_READER
constexpr int kReaderCount = sizeof kReaders / sizeof kReaders[0];
// The readers of the streams after the first eleven (from the SGBM camera
// on), which one step picks among.
const int kFirstOtherReader = [] {
  int k = 0;
  while (k < kReaderCount && std::strcmp(kReaders[k].get_name, "qz_get_sgbm_camera_data") != 0) ++k;
  return k;
}();
const int kOtherReaderCount = kReaderCount - kFirstOtherReader;

template <typename Record, typename Sample, int (*Pop)(int, Record*, QZSampleInfo*, int, int)>
void reader_spawn(Run& run, const ReaderEntry& e) {
  if (run.jobs.size() >= kMaxJobs) settle_job(run, 0, true);
  bool unknown;
  const int id = run.id(unknown);
  int max_count = pick_count<Record>(run.in);
  if (max_count > QZ_QUEUE_MAX_STAGED) max_count = QZ_QUEUE_MAX_STAGED + max_count % 2;
  static const int kTimeouts[] = {-1, 0, 1, 2, 3, INT_MIN, INT_MAX, 1};
  const int timeout = kTimeouts[run.in.u8() % 8];
  const uint8_t mode = run.in.u8();
  const bool records_null = mode % 8 == 0;
  const bool infos_null = mode & 8;
  auto job = std::make_unique<Job>();
  job->key = {id, e.stream};
  run.lent.erase(job->key);  // its reference pops may end them
  job->unlimited = waits_long(timeout);
  Arena arena;
  bool valid = true;
  const int n = std::max(max_count, 1);
  Record* records = pop_records<Record>(run.in, arena, n, valid);
  QZSampleInfo* infos = arena.make<QZSampleInfo>(static_cast<std::size_t>(n));
  job->owned = std::move(arena.owned);
  const bool argument_error = records_null || max_count <= 0 || !valid;
  const char* name = e.pop_name;
  Job* self = job.get();
  job->thread = std::thread([=] {
    const int code = Pop(id, records_null ? nullptr : records, infos_null ? nullptr : infos, max_count, timeout);
    if (argument_error) {
      expect_eq(name, code, -2, "NULL records, max_count <= 0 or a NULL buffer");
    } else {
      // The device may close, the stream stop and the queue go meanwhile.
      if (code > max_count || (kStaged<Sample> && code > QZ_QUEUE_MAX_STAGED) || code == -2 || code == -4 ||
          (code < -5 && code != -9) || (code == 0 && timeout < 0))
        finding(std::string(name) + " on a second thread returned " + std::to_string(code));
      if (code >= 1) {
        for (int k = 0; k < code; ++k) check_record(nullptr, records[k], kFilled, name);
        if (!infos_null) check_infos(records, infos, code, name);
      }
      if (code == -3) check_record(nullptr, records[0], -3, name);
    }
    self->done.store(true);
  });
  run.jobs.push_back(std::move(job));
}

// Joins job `index`. One that may wait without end is first woken as the
// input says: its queue disabled, its stream stopped, or its device closed
// (the close racing the pop), each of which must end the wait.
void settle_job(Run& run, std::size_t index, bool wake) {
  Job& job = *run.jobs[index];
  if (job.unlimited && !job.done.load()) {
    if (!wake) return;  // left for the close at the end of the input
    const uint8_t pick = run.in.u8();
    const uint8_t how = pick % 3;
    // Mostly the wake comes once the pop waits; else it races the pop's start.
    if (!(pick & 0x80)) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      QZQueueStats s{};
      while (!job.done.load() && std::chrono::steady_clock::now() < give_up &&
             !(qz_get_queue_stats(job.key.first, job.key.second, &s) == 0 && s.waiting > 0))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const int id = job.key.first;
    const int stream = job.key.second;
    const bool valid_stream = stream >= 0 && stream < QZ_STREAM_COUNT;
    bool must_wake = false;
    const char* action = "";
    if (how == 0 && valid_stream) {
      action = "qz_disable_queue";
      must_wake = qz_disable_queue(id, stream) == 0;
      run.lent.erase(job.key);
    } else if (how == 1 && valid_stream) {
      action = kStreamEntries[stream].stop_name;
      must_wake = kStreamEntries[stream].stop(run, id) == 1;
    } else {
      action = "qz_uninit";
      const int code = qz_uninit(id);
      if (code == 0) {
        run.open_ids.erase(std::remove(run.open_ids.begin(), run.open_ids.end(), id), run.open_ids.end());
        run.stale_ids.push_back(id);
        must_wake = true;
      }
    }
    // A fault may leave a stream running for the queue: such a wait ends
    // with the close at the end of the input.
    if (!must_wake || run.faulted) return;
    if (!wait_done(job, std::chrono::seconds(30)))
      finding(std::string("a pop waiting without limit was not woken by ") + action);
  }
  if (!job.done.load() && !wait_done(job, std::chrono::seconds(30))) finding("a pop with a time-out did not return");
  job.thread.join();
  run.jobs.erase(run.jobs.begin() + static_cast<std::ptrdiff_t>(index));
}

constexpr int kQueueSteps = 10;

void queue_step(Run& run, int k) {
  switch (k) {
    case 0: {
      const ReaderEntry& e = kReaders[kFirstOtherReader + run.in.u8() % kOtherReaderCount];
      return e.get(run, e);
    }
    case 1:
    case 2: {
      const ReaderEntry& e = kReaders[run.in.u8() % kReaderCount];
      return e.pop(run, e);
    }
    case 3: return call_enable(run);
    case 4: return call_disable(run);
    case 5: return call_queue_stats(run);
    case 6: {
      const ReaderEntry& e = kReaders[run.in.u8() % kReaderCount];
      return e.spawn(run, e);
    }
    case 8: return call_clock(run);
    case 9: return call_sets(run);
    default:
      if (!run.jobs.empty()) settle_job(run, run.in.u8() % run.jobs.size(), true);
      return;
  }
}

// ---- one input ------------------------------------------------------------------------------------

constexpr int kEntryPoints = 5 + 2 * kStreamCount + kGetterCount + kSetterCount;
static_assert(kEntryPoints == 84, "the C interface has 84 entry points besides the statistics ones");
constexpr int kSimActions = 4;

constexpr int kFirstSteps = kEntryPoints + kSimActions + kExtraCount;

void step(Run& run) {
  const int op = run.in.u8() % (kFirstSteps + (run.queue_format ? kQueueSteps : 0));
  if (op >= kFirstSteps) return queue_step(run, op - kFirstSteps);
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

void close_everything(Run& run) {
  qzsim::clear_faults();
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<int> ids;
    for (const auto& entry : QZDeviceTool::id_qzdevice_map_) ids.push_back(entry.first);
    if (ids.empty()) break;
    for (int id : ids) qz_uninit(id);
  }
  if (!QZDeviceTool::id_qzdevice_map_.empty()) finding("a device could not be closed without faults");
  // A pop still running holds its device: it must have been woken by now.
  settle_all_jobs(run);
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
    const bool queue_format = size >= sizeof kQueueFormat && std::memcmp(data, kQueueFormat, sizeof kQueueFormat) == 0;
    const std::size_t skip = queue_format ? sizeof kQueueFormat : 0;
    Run run{Input(data + skip, size - skip)};
    run.queue_format = queue_format;
    for (int steps = 0; !run.in.empty() && steps < 400; ++steps) {
      step(run);
      if (queue_format) sweep_queues(run);
    }
    close_everything(run);
  }
  qzsim::reset();
  return 0;
}
