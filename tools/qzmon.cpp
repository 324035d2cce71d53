// qzmon: lists the attached devices, shows live per-stream rates, and saves
// snapshots of a device's images and poses. A client of the C interface only.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qzlib.h"
#include "qzmon_png.h"

namespace {

using Clock = std::chrono::steady_clock;
using jb_qz::ColorImageDataRef;
using jb_qz::DepthImageDataRef;
using jb_qz::EventData;
using jb_qz::ClampData;
using jb_qz::EyetrackingImageDataRef;
using jb_qz::FisheyeImagesDataRef;
using jb_qz::ImuData;
using jb_qz::OrientationData;
using jb_qz::PoseData;

// How many serial slots attached_serials() provides, and the limit it passes to the library.
constexpr int kMaxDevices = 16;
constexpr double kDefaultDiscoveryTimeout = 1.0;
constexpr double kDefaultSnapshotWait = 3.0;
// Pose/IMU poll period: 1 kHz, so that the observed rate of a stream up to
// about that fast counts every sample.
constexpr auto kTick = std::chrono::milliseconds(1);

// The one kind of object a signal handler may portably write. out_text() sets it too, so a closed
// output ends the loops the same way as Ctrl-C.
volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

// The zeroed action sets no SA_RESTART, so a signal makes a blocking call return early with EINTR
// instead of resuming it.
void install_stop_handlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed pipe (qzmon monitor | head) must end the run like Ctrl-C, with
  // the streams stopped, not kill the process.
  signal(SIGPIPE, SIG_IGN);
}

// One whole line on a descriptor with a single write.
void write_fd_line(int fd, const std::string& text) {
  // The newline is joined on first so that a single write carries the whole line and output of
  // other threads cannot land before its end. The loop below matters only for a short write.
  std::string line = text;
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    // Interrupted before anything was written: try again. Other failures are dropped, since there
    // is nowhere left to report them.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Declared apart from its definition because GCC does not take the attribute there; with it the
// compiler checks arguments against the format.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // The result is cut at 1023 characters without notice, so longer text has to be put together
  // from several calls.
  char buffer[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

int stderr_fd = STDERR_FILENO;  // the real stderr, also while the library's is filtered

// Writes straight to the descriptor in stderr_fd, so the tool's own messages do not pass through
// the filter's pipe.
void fail_line(const std::string& text) { write_fd_line(stderr_fd, "qzmon: " + text); }

// Flushes every time, so that a reader that has gone is noticed at this call. SIGPIPE is ignored
// once the handlers are installed, so it shows as a failed write or flush.
void out_text(const std::string& text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) != 0 || !written) g_stop = 1;  // nobody reads any more
}

// ---- the stream table -----------------------------------------------------------

struct StreamEntry {
  // The name used on the command line, and the key for find_stream() and make_reader().
  const char* stem;
  const char* name;
  // Returns 1 on success, which is what Session::start() tests for.
  int (*start)(int);
  int (*stop)(int);
};

// The `start` column of the library's stream table picks one of these three by token pasting.
// CONFIG is for streams whose init takes a second, string argument; the lambdas give all of them
// the same int(int) shape.
#define QZMON_START_PLAIN(stem) [](int id) { return qz_##stem##_init(id); }
#define QZMON_START_SLAM(stem) QZMON_START_PLAIN(stem)
#define QZMON_START_CONFIG(stem) [](int id) { return qz_##stem##_init(id, ""); }
#define QZMON_STREAM_ENTRY(stem, ENUM, StreamType, SampleType, accessor, name, start) \
  {#stem, name, QZMON_START_##start(stem), [](int id) { return qz_##stem##_uninit(id); }},
// Generated from the library's own stream table, so its order is the library's numbering.
// stream_number() depends on that, and so must be given an element of this array and not a copy.
const StreamEntry kStreams[] = {QZ_STREAM_TABLE(QZMON_STREAM_ENTRY)};
#undef QZMON_STREAM_ENTRY
#undef QZMON_START_CONFIG
#undef QZMON_START_SLAM
#undef QZMON_START_PLAIN

// The stream's QZ_STREAM_* number: the table is in slot order.
int stream_number(const StreamEntry& entry) { return static_cast<int>(&entry - kStreams); }

// Null for an unknown stem. parse_streams() checks for that; the callers that pass the constant
// lists below do not.
const StreamEntry* find_stream(const std::string& stem) {
  for (const StreamEntry& entry : kStreams)
    if (stem == entry.stem) return &entry;
  return nullptr;
}

// These and the stems in kSnapshotStreams must exist in kStreams, because their lookups are used
// without a null check.
const char* const kDefaultMonitorStreams[] = {"slam",         "imu_sensor", "orientation_stream", "color_camera",
                                              "tof_camera",   "fisheye_cameras", "eyetracking_camera"};
// Also the order in which the snapshot starts the streams and waits for them.
const char* const kSnapshotStreams[] = {"color_camera", "tof_camera", "fisheye_cameras", "eyetracking_camera",
                                        "slam",         "imu_sensor", "orientation_stream"};

// ---- the library's "no data yet" lines ---------------------------------------------

// While polling, every getter without a sample writes a "... not started or no
// data received yet." line. Expected here, hundreds a second: those are
// dropped; anything else the library says passes through to the real stderr.
class StderrFilter {
 public:
  // Puts a pipe in place of descriptor 2 and keeps a duplicate of the real one. If the pipe or the
  // duplicate cannot be made, read_ stays -1, stderr is left as it was and the other methods do
  // nothing.
  StderrFilter() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    saved_ = ::dup(STDERR_FILENO);
    if (saved_ < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    // Non-blocking on both ends: a full pipe drops lines, it never stalls the library.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    // Set only once the redirection is in place, as this is what marks the filter as active.
    read_ = fds[0];
    stderr_fd = saved_;
  }
  // The first drain makes room in the pipe, and the second, after stderr is restored, picks up
  // what was written in between. A last line without its newline is passed on rather than lost.
  ~StderrFilter() {
    if (read_ < 0) return;
    drain();
    ::dup2(saved_, STDERR_FILENO);
    drain();
    if (!partial_.empty()) pass(partial_);
    ::close(read_);
    ::close(saved_);
    stderr_fd = STDERR_FILENO;
  }
  StderrFilter(const StderrFilter&) = delete;
  StderrFilter& operator=(const StderrFilter&) = delete;

  // Needs calling regularly, since a full pipe drops lines. The monitor loop does so on every
  // tick.
  void drain() {
    if (read_ < 0) return;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(read_, buffer, sizeof buffer);
      // An empty non-blocking pipe gives -1, so this is the normal way out of the loop and not
      // only the error case.
      if (n <= 0) break;
      partial_.append(buffer, static_cast<std::size_t>(n));
      std::size_t end;
      // A read can end in the middle of a line; the rest stays in partial_ until a later read
      // brings its newline.
      while ((end = partial_.find('\n')) != std::string::npos) {
        pass(partial_.substr(0, end));
        partial_.erase(0, end + 1);
      }
    }
  }

 private:
  // Compares the end of the line only, as the text before it varies. The length is checked first
  // because a shorter line would make the start position wrap round and compare() throw.
  void pass(const std::string& line) {
    static const std::string kNoData = "not started or no data received yet.";
    if (line.size() >= kNoData.size() && line.compare(line.size() - kNoData.size(), kNoData.size(), kNoData) == 0)
      return;
    write_fd_line(saved_, line);
  }

  int read_ = -1;
  int saved_ = -1;
  // The start of a line whose newline has not been read yet.
  std::string partial_;
};

// ---- readers: the streams with getters ---------------------------------------------

constexpr double kPi = 3.14159265358979323846;

// Rotation about the z axis, from -180 to 180. For q = (0.7071, 0, 0, 0.7071) the arguments are 1
// and 0, which gives 90 degrees.
double yaw_degrees(const double q[4]) {  // q = (w, x, y, z)
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  return std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z)) * 180.0 / kPi;
}

// save_color() branches on the same codes, so a code added here needs its pixel layout handled
// there as well.
const char* color_format_name(int32_t format) {
  switch (format) {
    case 0: return "RGB";
    case 1: return "BGR";
    case 2: return "YUYV";
    case 3: return "DEPTH16";
    default: return "format?";
  }
}

// The depth stream numbers its formats differently: DEPTH16 is 1 here and 3 in the colour table.
const char* depth_format_name(int32_t format) {
  switch (format) {
    case 0: return "RAW";
    case 1: return "DEPTH16";
    default: return "format?";
  }
}

// Polls one stream's latest sample; `stamp` identifies the sample (its
// nanosecond time stamp), so a change between polls is one new sample.
class Reader {
 public:
  // Virtual because readers are destroyed through a pointer to this base.
  virtual ~Reader() = default;
  // False when there is no sample. describe() and seconds() speak of the last successful poll, so
  // they mean something only after one; render() checks Row::have before using them.
  virtual bool poll(int id, int64_t& stamp) = 0;
  virtual std::string describe() const = 0;  // the latest sample, briefly
  virtual double seconds() const = 0;        // its time stamp in seconds
  // How many monitor ticks pass between polls: 1 polls on every tick.
  virtual int ticks_per_poll() const { return 1; }
};

class PoseReader : public Reader {
 public:
  // One class for the streams that share the PoseData layout; make_reader() passes the getter that
  // tells them apart.
  explicit PoseReader(int (*get)(int, PoseData*)) : get_(get) {}
  bool poll(int id, int64_t& stamp) override {
    // The getters that copy a sample return 0 on success, while the ones handing out image
    // references below fail with a negative value. The tests differ for that reason.
    if (get_(id, &data_) != 0) return false;
    stamp = data_.timestamp_ticks;
    return true;
  }
  std::string describe() const override {
    return format("pos %+.3f %+.3f %+.3f yaw %+6.1f", data_.position[0], data_.position[1], data_.position[2],
                  yaw_degrees(data_.quaternion));
  }
  double seconds() const override { return data_.timestamp; }

 private:
  int (*get_)(int, PoseData*);
  PoseData data_{};
};

class ImuReader : public Reader {
 public:
  bool poll(int id, int64_t& stamp) override {
    if (qz_get_imu_sensor_data(id, &data_) != 0) return false;
    int64_t ticks;
    std::memcpy(&ticks, &data_.timestamp_ticks, sizeof ticks);  // packed record
    stamp = ticks;
    return true;
  }
  std::string describe() const override {
    double acc[3];
    std::memcpy(acc, data_.vector1, sizeof acc);
    return format("acc %+.2f %+.2f %+.2f m/s2", acc[0], acc[1], acc[2]);
  }
  double seconds() const override {
    double s;
    std::memcpy(&s, &data_.timestamp, sizeof s);
    return s;
  }

 private:
  ImuData data_{};
};

class OrientationReader : public Reader {
 public:
  bool poll(int id, int64_t& stamp) override {
    if (qz_get_orientation_stream_data(id, &data_) != 0) return false;
    stamp = data_.timestamp_ticks;
    return true;
  }
  std::string describe() const override { return format("yaw %+6.1f", yaw_degrees(data_.quaternion)); }
  double seconds() const override { return data_.timestamp; }

 private:
  OrientationData data_{};
};

class EventReader : public Reader {
 public:
  bool poll(int id, int64_t& stamp) override {
    if (qz_get_event_stream_data(id, &data_) != 0) return false;
    stamp = data_.timestamp_ticks;
    return true;
  }
  std::string describe() const override { return format("code %" PRId64, data_.code); }
  double seconds() const override { return data_.timestamp; }

 private:
  EventData data_{};
};

// Clamp samples carry no time stamp: a change of either value is a new sample.
class ClampReader : public Reader {
 public:
  // The sample's identity is made from the bit patterns of its values, so the smallest change of a
  // double counts. Two equal samples in a row look like one.
  bool poll(int id, int64_t& stamp) override {
    if (qz_get_clamp_stream_data(id, &data_) != 0) return false;
    uint64_t a, b;
    std::memcpy(&a, &data_.value0, sizeof a);
    std::memcpy(&b, &data_.value1, sizeof b);
    // A plain XOR would give 0 whenever both values are equal and the same result when they swap;
    // multiplying one side first removes that symmetry.
    stamp = static_cast<int64_t>(a ^ (b * 0x9e3779b97f4a7c15ull));
    return true;
  }
  std::string describe() const override { return format("%+.3f %+.3f", data_.value0, data_.value1); }
  // render() shows a time stamp that is not finite as "-".
  double seconds() const override { return NAN; }

 private:
  ClampData data_{};
};

// Image readers take references: no copy of the pixels at the poll rate.
constexpr int kImageTicks = 10;  // 100 Hz, above any camera's frame rate

class ColorReader : public Reader {
 public:
  // The reference goes into a local first, so a failed poll leaves the last good sample in place
  // for describe(). Only its header fields are used here, not the pixels behind it.
  bool poll(int id, int64_t& stamp) override {
    ColorImageDataRef ref{};
    if (qz_get_color_camera_data_ref(id, &ref) < 0) return false;
    data_ = ref;
    stamp = data_.timestamp_ticks;
    return true;
  }
  std::string describe() const override {
    return format("%dx%d %s", data_.width, data_.height, color_format_name(data_.format));
  }
  double seconds() const override { return data_.timestamp; }
  int ticks_per_poll() const override { return kImageTicks; }

 private:
  ColorImageDataRef data_{};
};

class DepthReader : public Reader {
 public:
  bool poll(int id, int64_t& stamp) override {
    DepthImageDataRef ref{};
    if (qz_get_tof_camera_data_ref(id, &ref) < 0) return false;
    data_ = ref;
    stamp = data_.timestamp_ticks;
    return true;
  }
  std::string describe() const override {
    return format("%dx%d %s %.4g m/unit", data_.width, data_.height, depth_format_name(data_.format), data_.scalar);
  }
  double seconds() const override { return data_.timestamp; }
  int ticks_per_poll() const override { return kImageTicks; }

 private:
  DepthImageDataRef data_{};
};

// Serves both multi-camera streams: their structures differ in type but share image_count, images
// and the time stamps. The getter is a template argument, so the reader needs no pointer member.
template <typename Ref, int (*Get)(int, Ref*)>
class ImageSetReader : public Reader {
 public:
  bool poll(int id, int64_t& stamp) override {
    Ref ref{};
    if (Get(id, &ref) < 0) return false;
    data_ = ref;
    stamp = data_.timestamp_ticks;
    return true;
  }
  std::string describe() const override {
    // Guards the access to element 0. The size shown is the first image's and stands for the whole
    // set.
    if (data_.image_count <= 0) return "no images";
    return format("%dx %dx%d grey", data_.image_count, data_.images[0].width, data_.images[0].height);
  }
  double seconds() const override { return data_.timestamp; }
  int ticks_per_poll() const override { return kImageTicks; }

 private:
  Ref data_{};
};

// Null for a stream without a case here. The monitor still starts such a stream and shows its
// stored rate, marked "no reader".
std::unique_ptr<Reader> make_reader(const std::string& stem) {
  if (stem == "slam") return std::make_unique<PoseReader>(qz_get_slam_data);
  if (stem == "external_stream") return std::make_unique<PoseReader>(qz_get_external_stream_data);
  if (stem == "spheretrack_stream") return std::make_unique<PoseReader>(qz_get_spheretrack_stream_data);
  if (stem == "imu_sensor") return std::make_unique<ImuReader>();
  if (stem == "orientation_stream") return std::make_unique<OrientationReader>();
  if (stem == "event_stream") return std::make_unique<EventReader>();
  if (stem == "clamp_stream") return std::make_unique<ClampReader>();
  if (stem == "color_camera") return std::make_unique<ColorReader>();
  if (stem == "tof_camera") return std::make_unique<DepthReader>();
  if (stem == "fisheye_cameras")
    return std::make_unique<ImageSetReader<FisheyeImagesDataRef, qz_get_fisheye_cameras_data_ref>>();
  if (stem == "eyetracking_camera")
    return std::make_unique<ImageSetReader<EyetrackingImageDataRef, qz_get_eyetracking_camera_data_ref>>();
  return nullptr;
}

// ---- arguments ---------------------------------------------------------------------

const char kUsage[] =
    "usage: qzmon <command> [options]\n"
    "\n"
    "commands:\n"
    "  list [--timeout S] [--info]\n"
    "      serial numbers of the attached devices; --info also prints each\n"
    "      device's information block (the device is opened and closed)\n"
    "  monitor [--serial S] [--streams LIST] [--seconds N]\n"
    "      start the streams (comma-separated stems, default\n"
    "      slam,imu_sensor,orientation_stream,color_camera,tof_camera,\n"
    "      fisheye_cameras,eyetracking_camera) and show samples per second,\n"
    "      latest time stamp, age and value of each; runs N seconds or until\n"
    "      Ctrl-C\n"
    "  snapshot [--serial S] [--out DIR] [--wait S]\n"
    "      save the latest colour, depth, fisheye and eye-tracking images as\n"
    "      PNG and the latest SLAM, IMU and orientation samples as JSON in DIR\n"
    "      (default: snapshot), waiting up to S seconds (default 3) for them\n"
    "  --help\n"
    "      this text\n"
    "\n"
    "streams:";

// The stream names come from the table, so the help text keeps up with it.
std::string usage_text() {
  std::string text = kUsage;
  for (const StreamEntry& entry : kStreams) {
    text += ' ';
    text += entry.stem;
  }
  text += '\n';
  return text;
}

struct Options {
  double timeout = kDefaultDiscoveryTimeout;
  bool info = false;
  std::string serial;
  // Empty means the default set, which run_monitor() fills in.
  std::vector<const StreamEntry*> streams;
  double seconds = 0;  // 0: until a stop signal
  std::string out = "snapshot";
  double wait = kDefaultSnapshotWait;
};

// Accepts a finite number that is not negative and takes up the whole text. `value` keeps its
// default when the text is refused.
bool parse_number(const std::string& option, const char* text, bool zero_allowed, double& value) {
  // strtod sets errno on a range error but does not clear it on success, so an older error would
  // otherwise be taken for one here.
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text, &end);
  // An `end` still at the start means no digits at all, and text left over refuses "3s". The
  // finite test is needed because strtod also reads "inf" and "nan".
  if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(parsed) || parsed < 0 ||
      (!zero_allowed && parsed == 0)) {
    fail_line(format("%s needs a %s number of seconds, got '%s'", option.c_str(),
                     zero_allowed ? "non-negative" : "positive", text));
    return false;
  }
  value = parsed;
  return true;
}

// Replaces the list, so a second --streams overrides the first instead of adding to it.
bool parse_streams(const char* text, std::vector<const StreamEntry*>& streams) {
  streams.clear();
  std::string list = text;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t comma = list.find(',', begin);
    // For "slam,imu_sensor" the first comma is at 4, so the stem is characters 0 to 3 and the next
    // one begins at 5. A trailing comma leaves an empty stem, which is reported as unknown.
    const std::string stem = list.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    const StreamEntry* entry = find_stream(stem);
    if (!entry) {
      fail_line(format("unknown stream '%s' (see qzmon --help for the stream names)", stem.c_str()));
      return false;
    }
    bool duplicate = false;
    for (const StreamEntry* seen : streams) duplicate = duplicate || seen == entry;
    // A repeated name is dropped, otherwise the same stream would be started and stopped twice and
    // fill two rows.
    if (!duplicate) streams.push_back(entry);
    if (comma == std::string::npos) return true;
    begin = comma + 1;
  }
}

// Parses the options `command` accepts; reports the first problem itself.
bool parse_options(const std::string& command, int argc, char** argv, Options& options) {
  const bool list = command == "list", monitor = command == "monitor", snapshot = command == "snapshot";
  for (int i = 0; i < argc; ++i) {
    const std::string option = argv[i];
    const bool takes_value = option == "--timeout" || option == "--serial" || option == "--streams" ||
                             option == "--seconds" || option == "--out" || option == "--wait";
    // Options belong to commands: --seconds with snapshot is refused just like a misspelt one.
    const bool known = (list && (option == "--timeout" || option == "--info")) ||
                       ((monitor || snapshot) && option == "--serial") ||
                       (monitor && (option == "--streams" || option == "--seconds")) ||
                       (snapshot && (option == "--out" || option == "--wait"));
    if (!known) {
      fail_line(format("unknown option '%s' for %s (see qzmon --help)", option.c_str(), command.c_str()));
      return false;
    }
    // --info is the only accepted option without a value, so nothing else can arrive here.
    if (!takes_value) {
      options.info = true;
      continue;
    }
    if (i + 1 >= argc) {
      fail_line(format("%s needs a value", option.c_str()));
      return false;
    }
    // The next argument is the value whatever it looks like, even if it starts with dashes.
    const char* value = argv[++i];
    bool ok = true;
    if (option == "--timeout") ok = parse_number(option, value, true, options.timeout);
    if (option == "--seconds") ok = parse_number(option, value, false, options.seconds);
    if (option == "--wait") ok = parse_number(option, value, false, options.wait);
    if (option == "--streams") ok = parse_streams(value, options.streams);
    if (option == "--serial") options.serial = value;
    if (option == "--out") options.out = value;
    // open_device() takes an empty serial to mean the first device, so one given explicitly,
    // perhaps from an unset shell variable, is refused rather than opening some device.
    if ((option == "--serial" || option == "--out") && *value == '\0') {
      fail_line(format("%s needs a non-empty value", option.c_str()));
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

// ---- devices -----------------------------------------------------------------------

// The attached serial numbers, or false (the library has said why on stderr).
bool attached_serials(double timeout, std::vector<std::string>& serials) {
  // One flat block of equal slots, zeroed: the serial of device i starts at i times
  // QZ_SERIAL_SLOT_SIZE.
  std::vector<char> slots(static_cast<std::size_t>(kMaxDevices) * QZ_SERIAL_SLOT_SIZE, '\0');
  int count = 0;
  const int result = qz_get_devices(slots.data(), &count, kMaxDevices, timeout);
  if (result != 0) {
    fail_line(format("device discovery failed (code %d)", result));
    return false;
  }
  // Each slot is read as a C string, so its terminating NUL must lie within the slot. Serials are
  // appended, and callers pass an empty vector.
  for (int i = 0; i < count; ++i) serials.emplace_back(&slots[static_cast<std::size_t>(i) * QZ_SERIAL_SLOT_SIZE]);
  return true;
}

// Opens the device `wanted` (or the first attached one) with no stream started.
// Returns the instance id, or 0 after one line on stderr.
int open_device(const std::string& wanted, std::string& serial) {
  // Discovery runs even for a named device, so that a wrong serial number gets its own message
  // instead of a failed open.
  std::vector<std::string> serials;
  if (!attached_serials(kDefaultDiscoveryTimeout, serials)) return 0;
  if (serials.empty()) {
    fail_line("no device attached");
    return 0;
  }
  if (wanted.empty()) {
    serial = serials.front();
  } else {
    bool found = false;
    for (const std::string& s : serials) found = found || s == wanted;
    if (!found) {
      fail_line(format("no attached device has serial number '%s'", wanted.c_str()));
      return 0;
    }
    serial = wanted;
  }
  const int id = qz_init(serial.c_str(), false, false, false, false);
  // Valid ids are above 0, which leaves 0 free to mean "no device" for this function's result and
  // for Session.
  if (id <= 0) {
    fail_line(format("cannot open device %s (code %d)", serial.c_str(), id));
    return 0;
  }
  return id;
}

// The device and the streams this run started; everything is stopped and the
// device closed when it goes, whichever way the command ends.
class Session {
 public:
  // Copying is ruled out, as two sessions with the same id would both stop its streams and close
  // it.
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { close(); }

  bool open(const std::string& wanted) {
    // A failed open leaves the id at 0, which turns the destructor's close() into a no-op.
    id_ = open_device(wanted, serial_);
    return id_ > 0;
  }
  int id() const { return id_; }
  const std::string& serial() const { return serial_; }

  // Needs an open session. A stream that fails to start is not remembered, so close() stops only
  // what this run started.
  bool start(const StreamEntry& entry) {
    if (entry.start(id_) != 1) return false;
    started_.push_back(&entry);
    return true;
  }

  // May be called more than once: resetting the id makes the destructor's call return at once
  // after an explicit close.
  void close() {
    if (id_ <= 0) return;
    // Streams stop in the reverse of their starting order, and before the device is closed, since
    // stopping needs the id.
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) (*it)->stop(id_);
    started_.clear();
    if (qz_uninit(id_) != 0) fail_line(format("closing device %s failed", serial_.c_str()));
    id_ = 0;
  }

 private:
  int id_ = 0;
  std::string serial_;
  std::vector<const StreamEntry*> started_;
};

// ---- list --------------------------------------------------------------------------

int run_list(const Options& options) {
  std::vector<std::string> serials;
  if (!attached_serials(options.timeout, serials)) return 1;
  if (serials.empty()) {
    fail_line("no device attached");
    return 1;
  }
  // All serial numbers are printed before any device is opened, so a device that fails to open
  // does not hide the list.
  for (const std::string& serial : serials) out_text(serial + "\n");
  if (!options.info) return 0;
  int status = 0;
  for (const std::string& serial : serials) {
    // Opening prints the device-information block.
    const int id = qz_init(serial.c_str(), false, false, false, false);
    if (id <= 0) {
      fail_line(format("cannot open device %s (code %d)", serial.c_str(), id));
      // The remaining devices are still tried; the exit code remembers that one failed.
      status = 1;
      continue;
    }
    qz_uninit(id);
  }
  return status;
}

// ---- monitor -----------------------------------------------------------------------

struct Row {
  // One line of the monitor's table. `reader` is null when the stream did not start or has no
  // getter, and the fields from `have` to `total` change only through observe().
  const StreamEntry* entry = nullptr;
  bool started = false;
  std::unique_ptr<Reader> reader;
  // Tells "no sample yet" from a sample whose stamp happens to be 0.
  bool have = false;
  int64_t stamp = 0;
  Clock::time_point seen;                // when the latest sample was first observed
  std::deque<Clock::time_point> recent;  // observations within the rate window
  // Distinct samples this poller saw, which can be fewer than the library stored.
  long total = 0;
  // The library's own count of stored samples, sampled at each redraw.
  std::deque<std::pair<Clock::time_point, uint64_t>> stored;
  uint64_t stored_total = 0;  // samples stored since the start, at the last redraw
};

constexpr auto kRateWindow = std::chrono::seconds(1);

// Called once per poll. A failed poll or an unchanged stamp leaves the row as it was, so age keeps
// growing while a stream is silent.
void observe(Row& row, int id, Clock::time_point now) {
  int64_t stamp = 0;
  if (!row.reader->poll(id, stamp)) return;
  // The same stamp means the same sample polled again. With 1 ms ticks a 200 Hz stream repeats
  // each stamp about five times.
  if (row.have && stamp == row.stamp) return;
  row.have = true;
  row.stamp = stamp;
  row.seen = now;
  row.recent.push_back(now);
  ++row.total;
}

double rate_of(Row& row, Clock::time_point now, Clock::time_point began) {
  while (!row.recent.empty() && now - row.recent.front() > kRateWindow) row.recent.pop_front();
  // In the first second the divisor is the time elapsed so far: 40 samples after 0.2 s are 200 per
  // second, not 40. From then on it is the full window.
  const double window = std::chrono::duration<double>(std::min<Clock::duration>(now - began, kRateWindow)).count();
  return window > 0 ? static_cast<double>(row.recent.size()) / window : 0.0;
}

// Samples per second the library stored, over about the last second; NAN
// when the counters cannot be read.
double stored_rate(Row& row, int id, Clock::time_point now) {
  // Reads the library's counter and compares it with an older reading, so its accuracy does not
  // depend on how fast this tool polls. A failed read returns NAN and leaves the row's counts
  // unchanged.
  jb_qz::QZStreamStats stats{};
  if (qz_get_stream_stats(id, stream_number(*row.entry), &stats) != 0) return NAN;
  row.stored.emplace_back(now, stats.samples_since_start);
  row.stored_total = stats.samples_since_start;
  while (row.stored.size() > 2 && now - row.stored[1].first >= kRateWindow) row.stored.pop_front();
  // The front is now the newest reading at least a second old, or the oldest there is. With a
  // redraw every 0.2 s, the one at 1.2 s compares against 0.2 s. run_monitor() puts a zero reading
  // in first, so there are two to compare.
  const auto& first = row.stored.front();
  const double span = std::chrono::duration<double>(now - first.first).count();
  return span > 0 ? static_cast<double>(stats.samples_since_start - first.second) / span : 0.0;
}

// Takes the rows to change them, since working out the rates trims their histories. Produces two
// heading lines and exactly one line per row; the cursor movement in run_monitor() depends on that
// count.
std::string render(int id, const std::string& serial, std::vector<Row>& rows, Clock::time_point now,
                   Clock::time_point began, bool in_place) {
  // In place, every line clears its rest so that shorter values leave nothing behind.
  const char* eol = in_place ? "\x1b[K\n" : "\n";
  std::string text;
  text += format("qzmon %s  %.1f s", serial.c_str(), std::chrono::duration<double>(now - began).count());
  text += eol;
  // The widths here and in the row formats below have to match for the columns to line up.
  text += format("%-28s %8s %9s %8s %18s %9s  %s", "stream", "rate/s", "stored/s", "missed", "latest stamp s",
                 "age ms", "value");
  text += eol;
  for (Row& row : rows) {
    const char* stem = row.entry->stem;
    // Read before the cases below, because it also updates stored_total for the missed count and
    // serves streams that have no reader.
    const double stored = row.started ? stored_rate(row, id, now) : NAN;
    const std::string stored_text = std::isfinite(stored) ? format("%.1f", stored) : std::string("-");
    if (!row.started) {
      text += format("%-28s %8s %9s %8s  failed to start", stem, "-", "-", "-");
    } else if (!row.reader) {
      text += format("%-28s %8s %9s %8s %18s %9s  started (no reader)", stem, "-", stored_text.c_str(), "-", "-", "-");
    } else if (!row.have) {
      text += format("%-28s %8.1f %9s %8s %18s %9s  waiting for data", stem, 0.0, stored_text.c_str(), "-", "-", "-");
    } else {
      const double rate = rate_of(row, now, began);
      // Time since this tool first saw the sample. Device stamps are left out, as they need not
      // share this host's clock.
      const double age_ms = std::chrono::duration<double, std::milli>(now - row.seen).count();
      const double seconds = row.reader->seconds();
      const std::string stamp = std::isfinite(seconds) ? format("%.6f", seconds) : std::string("-");
      // Stored by the library but replaced before this poller saw them.
      const uint64_t missed = row.stored_total > static_cast<uint64_t>(row.total)
                                  ? row.stored_total - static_cast<uint64_t>(row.total)
                                  : 0;
      // With 1000 stored and 940 seen, missed shows 60. It is held at 0 when the poller's count is
      // higher, as happens when the library's counters cannot be read.
      text += format("%-28s %8.1f %9s %8llu %18s %9.0f  %s", stem, rate, stored_text.c_str(),
                     static_cast<unsigned long long>(missed), stamp.c_str(), age_ms, row.reader->describe().c_str());
    }
    text += eol;
  }
  return text;
}

// Starts the streams, polls on a fixed tick and redraws on a slower schedule, all on this thread.
int run_monitor(const Options& options) {
  std::vector<const StreamEntry*> chosen = options.streams;
  if (chosen.empty())
    for (const char* stem : kDefaultMonitorStreams) chosen.push_back(find_stream(stem));

  Session session;
  if (!session.open(options.serial)) return 1;
  std::vector<Row> rows(chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    rows[i].entry = chosen[i];
    // A stream that does not start is shown as such in its row and does not end the run.
    rows[i].started = session.start(*chosen[i]);
    if (rows[i].started) rows[i].reader = make_reader(chosen[i]->stem);
  }

  // On a terminal the table is redrawn in place five times a second. Into a pipe or file it goes
  // out as separate blocks, one a second, without escape sequences.
  const bool in_place = ::isatty(STDOUT_FILENO) == 1;
  const auto refresh = in_place ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
  const Clock::time_point began = Clock::now();
  for (Row& row : rows) row.stored.emplace_back(began, 0);  // counted from the start just made
  // Without --seconds the deadline is the largest time the clock can express, so the loop needs no
  // special case.
  const Clock::time_point deadline =
      options.seconds > 0 ? began + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options.seconds))
                          : Clock::time_point::max();
  Clock::time_point next_refresh = began + refresh;
  Clock::time_point last_block = began;
  bool drawn = false;
  std::size_t drawn_lines = 0;
  auto draw = [&](Clock::time_point now) {
    std::string text = render(session.id(), session.serial(), rows, now, began, in_place);
    // Moves the cursor up over the block drawn before, so the new one overwrites it: with 3 rows,
    // 5 lines.
    if (in_place && drawn) text = format("\x1b[%zuA", drawn_lines) + text;
    if (!in_place) text += "\n";
    out_text(text);
    drawn = true;
    // The rows and the two heading lines of render().
    drawn_lines = rows.size() + 2;
    last_block = now;
  };

  {
    // Lives only in this block: messages from starting the streams reach stderr unfiltered, and
    // stderr is restored before the last draw and the closing of the device.
    StderrFilter filter;
    for (long tick = 0; !g_stop; ++tick) {
      // One time for the whole tick, so rows observed together carry the same time.
      const Clock::time_point now = Clock::now();
      if (now >= deadline) break;
      for (Row& row : rows)
        if (row.reader && tick % row.reader->ticks_per_poll() == 0) observe(row, session.id(), now);
      // Emptied on every tick, since the getters may fill the pipe with "no data" lines and push
      // out ones that matter.
      filter.drain();
      if (now >= next_refresh) {
        draw(now);
        // Adding to the planned time instead of `now` keeps the pace even. After a stall longer
        // than a period the schedule starts afresh, so missed redraws are not made up in a burst.
        next_refresh += refresh;
        if (next_refresh < now) next_refresh = now + refresh;
      }
      std::this_thread::sleep_for(kTick);  // a signal ends the wait early, a tick bounds it anyway
    }
  }
  const Clock::time_point end = Clock::now();
  // Shows the final state, unless a block came out less than a quarter of a period ago: 50 ms on a
  // terminal, 250 ms otherwise.
  if (!drawn || end - last_block >= refresh / 4) draw(end);
  // Closed explicitly; on the earlier return the destructor does it.
  session.close();
  return 0;
}

// ---- snapshot ----------------------------------------------------------------------

bool make_directories(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    // "a/b" gives "a" and then "a/b". The part before a leading slash is empty and skipped below,
    // as is a doubled slash's repeat only in effect: that directory already exists.
    partial = path.substr(0, slash);
    pos = slash == std::string::npos ? path.size() + 1 : slash + 1;
    if (partial.empty()) continue;
    // EEXIST is accepted for every part, though a plain file of that name gives it too; the stat
    // below settles this for the full path.
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
      fail_line(format("cannot create directory %s: %s", partial.c_str(), std::strerror(errno)));
      return false;
    }
  }
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    fail_line(format("%s is not a directory", path.c_str()));
    return false;
  }
  return true;
}

// JSON has no way to write NaN or infinity, so they become null. 17 digits keep a double exact.
std::string json_number(double value) { return std::isfinite(value) ? format("%.17g", value) : "null"; }

// Takes the array by reference, so its length comes from the field's type and cannot disagree with
// it.
template <std::size_t N>
std::string json_array(const double (&values)[N]) {
  std::string text = "[";
  for (std::size_t i = 0; i < N; ++i) text += (i ? ", " : "") + json_number(values[i]);
  return text + "]";
}

std::string json_string(const std::string& value) {
  std::string text = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') {
      text += '\\';
      text += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      text += format("\\u%04x", c);
    } else {
      text += c;
    }
  }
  return text + "\"";
}

// A false colour ramp from blue (near) through green to red (far).
void ramp(double t, uint8_t rgb[3]) {
  // Each channel is the same flat-topped hump, centred at 0.75 for red, 0.5 for green and 0.25 for
  // blue. So 0 gives (0, 0, 128), 0.5 gives (128, 255, 128) and 1 gives (128, 0, 0). Values
  // outside 0 to 1 take the colour of the nearer end.
  t = std::min(1.0, std::max(0.0, t));
  const double r = std::min(1.0, std::max(0.0, 1.5 - std::fabs(4.0 * t - 3.0)));
  const double g = std::min(1.0, std::max(0.0, 1.5 - std::fabs(4.0 * t - 2.0)));
  const double b = std::min(1.0, std::max(0.0, 1.5 - std::fabs(4.0 * t - 1.0)));
  rgb[0] = static_cast<uint8_t>(std::lround(r * 255));
  rgb[1] = static_cast<uint8_t>(std::lround(g * 255));
  rgb[2] = static_cast<uint8_t>(std::lround(b * 255));
}

// The depth legend's labels: 3x5-pixel glyphs, one row per byte, the three
// low bits from left to right. Only what a distance needs.
const uint8_t* legend_glyph(char c) {
  static const uint8_t kDigits[10][5] = {{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7},
                                         {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1},
                                         {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};
  static const uint8_t kDot[5] = {0, 0, 0, 0, 2};
  static const uint8_t kM[5] = {0, 0, 7, 7, 5};
  static const uint8_t kBlank[5] = {0, 0, 0, 0, 0};
  if (c >= '0' && c <= '9') return kDigits[c - '0'];
  if (c == '.') return kDot;
  if (c == 'm') return kM;
  // A character without a glyph is drawn as a gap and still takes up its place.
  return kBlank;
}

constexpr int kGlyphScale = 2;
// Three columns and an empty one between characters, scaled: 8 pixels per character.
constexpr int kGlyphAdvance = 4 * kGlyphScale;

// Draws `text` in white with its top-left corner at (x, y).
void draw_label(std::vector<uint8_t>& rgb, int width, int height, int x, int y, const std::string& text) {
  for (std::size_t k = 0; k < text.size(); ++k) {
    const uint8_t* rows = legend_glyph(text[k]);
    for (int row = 0; row < 5 * kGlyphScale; ++row)
      for (int col = 0; col < 3 * kGlyphScale; ++col) {
        // The leftmost column is bit 4 of the row. At scale 2, pixel columns 0 and 1 test 4,
        // columns 2 and 3 test 2, and 4 and 5 test 1.
        if (!(rows[row / kGlyphScale] & (4 >> (col / kGlyphScale)))) continue;
        const int px = x + static_cast<int>(k) * kGlyphAdvance + col, py = y + row;
        // Clips pixel by pixel, because on a narrow image the right-hand label can start left of
        // the edge.
        if (px < 0 || px >= width || py < 0 || py >= height) continue;
        uint8_t* pixel = &rgb[(static_cast<std::size_t>(py) * width + px) * 3];
        pixel[0] = pixel[1] = pixel[2] = 255;
      }
  }
}

// The colour ramp of the false-coloured depth image from near to far, with
// the two distances written under its ends.
std::vector<uint8_t> legend_image(int width, int height, double near_m, double far_m) {
  std::vector<uint8_t> rgb(static_cast<std::size_t>(width) * height * 3, 0);
  // The upper half is the ramp. At a height of 30 it fills rows 0 to 14, and the 10-pixel labels
  // take rows 18 to 27.
  const int bar = height / 2;
  for (int x = 0; x < width; ++x) {
    uint8_t colour[3];
    // The last column gets exactly 1; an image one pixel wide would otherwise divide by zero.
    ramp(width > 1 ? double(x) / double(width - 1) : 0.0, colour);
    for (int y = 0; y < bar; ++y) std::memcpy(&rgb[(static_cast<std::size_t>(y) * width + x) * 3], colour, 3);
  }
  const std::string near_text = format("%.3fm", near_m), far_text = format("%.3fm", far_m);
  const int label_y = bar + 3;
  draw_label(rgb, width, height, 2, label_y, near_text);
  // Right-aligned by the label's length: "1.250m" is 6 characters or 48 pixels, so it starts 50
  // pixels from the right edge.
  draw_label(rgb, width, height, width - 2 - static_cast<int>(far_text.size()) * kGlyphAdvance, label_y, far_text);
  return rgb;
}

constexpr int kLegendHeight = 30;

class Snapshot {
 public:
  // The directory must exist already; run_snapshot() makes it before opening the device.
  Snapshot(int id, std::string dir) : id_(id), dir_(std::move(dir)) {}

  // Each save_* returns false after one line on stderr; the JSON text of what
  // was saved accumulates in images_.
  bool save_color() {
    ColorImageDataRef ref{};
    const int result = qz_get_color_camera_data_ref(id_, &ref);
    if (result < 0) return missing("Color Camera", result);
    const int w = ref.width, h = ref.height;
    // Negative sizes count as 0, because converting them to size_t would give a huge count. The
    // check below then refuses the image.
    const std::size_t pixels = static_cast<std::size_t>(w > 0 ? w : 0) * static_cast<std::size_t>(h > 0 ? h : 0);
    // Bytes the pixel layout needs: 640x480 is 307200 pixels, so 614400 bytes for YUYV or DEPTH16
    // and 921600 for three-byte colour.
    const std::size_t need = pixels * (ref.format == 2 || ref.format == 3 ? 2 : 3);
    if (pixels == 0 || ref.size < need) {
      fail_line(format("colour image of %u bytes does not hold %dx%d %s", ref.size, w, h,
                       color_format_name(ref.format)));
      return false;
    }
    const std::string file = "color.png";
    bool ok;
    if (ref.format == 3) {
      // Depth from the colour stream is saved as 16-bit grey, unchanged. The temporary copy lives
      // until the end of this statement, which covers the call.
      ok = write_png(file, w, h, 1, 16, copy_u16(ref.data, pixels).data(), nullptr, nullptr);
    } else {
      std::vector<uint8_t> rgb(pixels * 3);
      for (std::size_t i = 0; i < pixels; ++i) {
        if (ref.format == 0) {
          std::memcpy(&rgb[i * 3], &ref.data[i * 3], 3);
        } else if (ref.format == 1) {
          // BGR: red and blue change places, as the PNG wants red first.
          rgb[i * 3] = ref.data[i * 3 + 2];
          rgb[i * 3 + 1] = ref.data[i * 3 + 1];
          rgb[i * 3 + 2] = ref.data[i * 3];
        } else {
          yuyv_pixel(ref.data, i, &rgb[i * 3]);
        }
      }
      ok = write_png(file, w, h, 3, 8, rgb.data(), nullptr, nullptr);
    }
    // The JSON entry is added only after the file is written, so it never names an image that
    // failed.
    if (!ok) return false;
    add_image("color_camera", format("{\"file\": %s, \"width\": %d, \"height\": %d, \"format\": %s, "
                                     "\"timestamp\": %s, \"timestamp_ticks\": %" PRId64 "}",
                                     json_string(file).c_str(), w, h, json_string(color_format_name(ref.format)).c_str(),
                                     json_number(ref.timestamp).c_str(), ref.timestamp_ticks));
    return true;
  }

  // Saves a false-colour image to look at, the raw 16-bit units to measure with and, when there is
  // valid depth, a legend for the colours.
  bool save_depth() {
    DepthImageDataRef ref{};
    const int result = qz_get_tof_camera_data_ref(id_, &ref);
    if (result < 0) return missing("Tof Camera", result);
    const int w = ref.width, h = ref.height;
    const std::size_t pixels = static_cast<std::size_t>(w > 0 ? w : 0) * static_cast<std::size_t>(h > 0 ? h : 0);
    if (pixels == 0 || ref.size < pixels * 2) {
      fail_line(format("depth image of %u bytes does not hold %dx%d 16-bit depths", ref.size, w, h));
      return false;
    }
    const std::vector<uint16_t> depth = copy_u16(ref.data, pixels);
    // Starting from opposite extremes lets the first valid depth set both. Zeros mean no return
    // and are left out, or the near end would be 0 in almost any scene.
    uint16_t lo = UINT16_MAX, hi = 0;
    for (const uint16_t d : depth)
      if (d != 0) {
        lo = std::min(lo, d);
        hi = std::max(hi, d);
      }
    // hi moves only for a non-zero depth, so it also tells whether there was one.
    const bool any = hi != 0;
    std::vector<uint8_t> rgb(pixels * 3, 0);  // no return: black
    // Stretches the colours over the depths present: with 500 and 4500 as ends, 2500 becomes 0.5,
    // in the green. If all valid depths are equal, they take the near colour and no division by
    // zero happens.
    for (std::size_t i = 0; i < pixels; ++i)
      if (depth[i] != 0) ramp(hi > lo ? double(depth[i] - lo) / double(hi - lo) : 0.0, &rgb[i * 3]);
    // NAN for an image without valid depth, which json_number() writes as null.
    const double near_m = any ? lo * ref.scalar : NAN, far_m = any ? hi * ref.scalar : NAN;
    const std::string legend =
        any ? format("black: no return; blue %.3f m (%u) .. green .. red %.3f m (%u); %.6g m per unit", near_m, lo,
                     far_m, hi, ref.scalar)
            : std::string("black: no return (no valid depth in this image)");
    const std::string colour_file = "depth.png", raw_file = "depth_raw.png";
    // The legend text goes into the PNG as a comment, so the colours can still be read if the file
    // is moved away from the JSON.
    if (!write_png(colour_file, w, h, 3, 8, rgb.data(), "Comment", legend.c_str())) return false;
    if (!write_png(raw_file, w, h, 1, 16, depth.data(), "Comment",
                   format("raw depth units, %.6g m per unit", ref.scalar).c_str()))
      return false;
    const std::string legend_file = "depth_legend.png";
    // Without valid depth there are no ends to label: no legend file is written and the JSON has
    // null for its name.
    if (any) {
      const std::vector<uint8_t> bar = legend_image(w, kLegendHeight, near_m, far_m);
      if (!write_png(legend_file, w, kLegendHeight, 3, 8, bar.data(), "Comment", legend.c_str())) return false;
    }
    depth_legend_ = legend;
    add_image("tof_camera", format("{\"file\": %s, \"raw_file\": %s, \"legend_file\": %s, \"width\": %d, "
                                   "\"height\": %d, \"format\": %s, "
                                   "\"metres_per_unit\": %s, \"near_m\": %s, \"far_m\": %s, \"legend\": %s, "
                                   "\"timestamp\": %s, \"timestamp_ticks\": %" PRId64 "}",
                                   json_string(colour_file).c_str(), json_string(raw_file).c_str(),
                                   any ? json_string(legend_file).c_str() : "null", w, h,
                                   json_string(depth_format_name(ref.format)).c_str(), json_number(ref.scalar).c_str(),
                                   json_number(near_m).c_str(), json_number(far_m).c_str(),
                                   json_string(legend).c_str(), json_number(ref.timestamp).c_str(),
                                   ref.timestamp_ticks));
    return true;
  }

  // Shared by the fisheye and eye-tracking streams, whose sets become numbered files such as
  // fisheye_0.png. If one image fails, the set gets no JSON entry, but files already written stay
  // listed in written_.
  template <typename Ref>
  bool save_set(const char* stem, const char* name, const char* prefix, int (*get)(int, Ref*)) {
    Ref ref{};
    const int result = get(id_, &ref);
    if (result < 0) return missing(name, result);
    std::string files = "[";
    for (int k = 0; k < ref.image_count; ++k) {
      const auto& image = ref.images[k];
      if (image.width <= 0 || image.height <= 0 || image.data == nullptr) {
        fail_line(format("%s image %d is empty (%dx%d)", name, k, image.width, image.height));
        return false;
      }
      const std::string file = format("%s_%d.png", prefix, k);
      if (!write_png(file, image.width, image.height, 1, 8, image.data, nullptr, nullptr)) return false;
      files += format("%s{\"file\": %s, \"width\": %d, \"height\": %d}", k ? ", " : "", json_string(file).c_str(),
                      image.width, image.height);
    }
    files += "]";
    add_image(stem, format("{\"images\": %s, \"timestamp\": %s, \"timestamp_ticks\": %" PRId64 "}", files.c_str(),
                           json_number(ref.timestamp).c_str(), ref.timestamp_ticks));
    return true;
  }

  // Must come after the image saves, because it puts the entries they collected into the file.
  bool save_json(const std::string& serial) {
    PoseData pose{};
    ImuData imu{};
    OrientationData orientation{};
    std::string text = "{\n  \"serial\": " + json_string(serial) + ",\n";
    // A missing sample becomes null and makes the result false, but the file is still written with
    // everything else.
    bool ok = true;
    if (qz_get_slam_data(id_, &pose) == 0) {
      text += format("  \"slam\": {\"position\": %s, \"quaternion\": %s, \"confidence\": %s, \"timestamp\": %s, "
                     "\"timestamp_ticks\": %" PRId64 "},\n",
                     json_array(pose.position).c_str(), json_array(pose.quaternion).c_str(),
                     json_number(pose.scalar).c_str(), json_number(pose.timestamp).c_str(), pose.timestamp_ticks);
    } else {
      ok = missing("Slam", -1);
      text += "  \"slam\": null,\n";
    }
    if (qz_get_imu_sensor_data(id_, &imu) == 0) {
      double acc[3], gyro[3], mag[3], temperature, seconds;
      int64_t ticks;
      uint8_t flags[3];
      std::memcpy(acc, imu.vector1, sizeof acc);  // packed record: copy the fields out
      std::memcpy(gyro, imu.vector2, sizeof gyro);
      std::memcpy(mag, imu.vector3, sizeof mag);
      std::memcpy(flags, imu.flags, sizeof flags);
      std::memcpy(&temperature, &imu.scalar, sizeof temperature);
      std::memcpy(&seconds, &imu.timestamp, sizeof seconds);
      std::memcpy(&ticks, &imu.timestamp_ticks, sizeof ticks);
      text += format("  \"imu_sensor\": {\"accelerometer\": %s, \"gyroscope\": %s, \"magnetometer\": %s, "
                     "\"valid\": [%d, %d, %d], \"temperature\": %s, \"timestamp\": %s, \"timestamp_ticks\": %" PRId64
                     "},\n",
                     json_array(acc).c_str(), json_array(gyro).c_str(), json_array(mag).c_str(), flags[0], flags[1],
                     flags[2], json_number(temperature).c_str(), json_number(seconds).c_str(), ticks);
    } else {
      // missing() stands first so that its message is printed even when an earlier sample was
      // missing already.
      ok = missing("Imu Sensor", -1) && ok;
      text += "  \"imu_sensor\": null,\n";
    }
    if (qz_get_orientation_stream_data(id_, &orientation) == 0) {
      text += format("  \"orientation_stream\": {\"quaternion\": %s, \"rotation\": %s, \"timestamp\": %s, "
                     "\"timestamp_ticks\": %" PRId64 "},\n",
                     json_array(orientation.quaternion).c_str(), json_array(orientation.rotation).c_str(),
                     json_number(orientation.timestamp).c_str(), orientation.timestamp_ticks);
    } else {
      ok = missing("Orientation Stream", -1) && ok;
      text += "  \"orientation_stream\": null,\n";
    }
    // Without any saved image this leaves an empty object, which is still valid JSON.
    text += "  \"images\": {" + images_ + (images_.empty() ? "" : "\n  ") + "}\n}\n";
    const std::string file = "snapshot.json";
    const std::string path = dir_ + "/" + file;
    FILE* out = std::fopen(path.c_str(), "w");
    if (!out) {
      fail_line(format("cannot create %s: %s", path.c_str(), std::strerror(errno)));
      return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // Buffered data may reach the disk only at fclose, so a full disk can show up here first. It
    // is called before `written` is tested, which closes the file in either case.
    if (std::fclose(out) != 0 || !written) {
      fail_line(format("cannot write %s", path.c_str()));
      return false;
    }
    written_.push_back(path);
    return ok;
  }

  const std::vector<std::string>& written() const { return written_; }
  const std::string& depth_legend() const { return depth_legend_; }

 private:
  bool missing(const char* name, int result) {
    fail_line(format("no %s sample to save (code %d)", name, result));
    return false;
  }

  // Copies because the library's bytes need not be aligned for 16-bit access. Byte order stays the
  // host's, and the caller must have checked that `bytes` holds count * 2 bytes.
  static std::vector<uint16_t> copy_u16(const uint8_t* bytes, std::size_t count) {
    std::vector<uint16_t> values(count);
    std::memcpy(values.data(), bytes, count * sizeof(uint16_t));
    return values;
  }

  // BT.601 YUYV (Y0 U Y1 V per pixel pair) to RGB.
  static void yuyv_pixel(const uint8_t* data, std::size_t i, uint8_t* rgb) {
    // Two pixels share four bytes. Pixel 5 belongs to the group at byte 8: its own brightness is
    // at byte 10, the shared U at 9 and V at 11.
    const uint8_t* pair = data + (i / 2) * 4;
    const double y = pair[(i % 2) * 2], u = pair[1] - 128.0, v = pair[3] - 128.0;
    const double c[3] = {y + 1.402 * v, y - 0.344136 * u - 0.714136 * v, y + 1.772 * u};
    // Strong colours leave the byte range: a Y of 255 with v at 50 gives a red of about 325.
    // Clamping has to come before the conversion, which would wrap round.
    for (int k = 0; k < 3; ++k) rgb[k] = static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, c[k]))));
  }

  bool write_png(const std::string& file, int w, int h, int channels, int bits, const void* pixels, const char* key,
                 const char* text) {
    const std::string path = dir_ + "/" + file;
    char err[512];
    if (qzmon_write_png(path.c_str(), w, h, channels, bits, pixels, key, text, err, sizeof err) != 0) {
      fail_line(err);
      return false;
    }
    // Recorded only on success; run_snapshot() prints this list.
    written_.push_back(path);
    return true;
  }

  // `json` is inserted as it stands and must be a complete JSON value; only the stem is quoted and
  // escaped here.
  void add_image(const char* stem, const std::string& json) {
    images_ += (images_.empty() ? "\n    " : ",\n    ") + json_string(stem) + ": " + json;
  }

  int id_;
  std::string dir_;
  std::string images_;
  std::string depth_legend_;
  std::vector<std::string> written_;
};

// Waits until every stream of the snapshot has a sample cached, in short
// slices so that a stop signal ends the wait at once. False on a stop signal
// or a stream that stopped; a stream still silent at the deadline is reported
// when its sample is found missing.
bool wait_for_samples(int id, double seconds) {
  // One deadline for all streams together, so the whole wait is bounded by `seconds` and not by
  // that times the number of streams.
  const Clock::time_point give_up =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (const char* stem : kSnapshotStreams) {
    const StreamEntry& entry = *find_stream(stem);
    for (;;) {
      if (g_stop) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
      // Past the deadline the remaining streams fall through here at once, without being waited
      // for.
      if (left <= 0) break;
      // At most 50 ms a slice, so that g_stop is looked at often. A result of 0 goes round the
      // loop again.
      const int result = qz_wait_for_sample(id, stream_number(entry), 0, static_cast<int>(std::min<long long>(left, 50)));
      if (result == 1) break;
      if (result < 0) {
        fail_line(format("%s stopped while waiting for its first sample (code %d)", entry.name, result));
        return false;
      }
    }
  }
  // A signal can arrive during the last stream's wait, after its check at the top of the loop.
  return !g_stop;
}

int run_snapshot(const Options& options) {
  // Done before the device is opened, so an unusable directory costs no start-up of the streams.
  if (!make_directories(options.out)) return 1;
  Session session;
  if (!session.open(options.serial)) return 1;
  for (const char* stem : kSnapshotStreams) {
    const StreamEntry* entry = find_stream(stem);
    // Stricter than the monitor: a snapshot needs every stream, so one that does not start ends
    // the run, and the session's destructor stops the others.
    if (!session.start(*entry)) {
      fail_line(format("cannot start %s", entry->name));
      return 1;
    }
  }
  if (!wait_for_samples(session.id(), options.wait)) {
    // Only for a stop signal; a stream that stopped has already been reported by
    // wait_for_samples().
    if (g_stop) fail_line("interrupted before the snapshot was taken");
    return 1;
  }
  Snapshot snapshot(session.id(), options.out);
  bool ok = snapshot.save_color();
  // The call stands before `&& ok`, so a failed save does not keep the later ones from running.
  ok = snapshot.save_depth() && ok;
  ok = snapshot.save_set("fisheye_cameras", "Fisheye Cameras", "fisheye", qz_get_fisheye_cameras_data_ref) && ok;
  ok = snapshot.save_set("eyetracking_camera", "EyeTracking Camera", "eyetracking",
                         qz_get_eyetracking_camera_data_ref) &&
       ok;
  ok = snapshot.save_json(session.serial()) && ok;
  // Everything is on disk by now, so the device is released before the results are printed.
  session.close();
  // Lists the files that were written even when others failed; the exit code tells the difference.
  for (const std::string& path : snapshot.written()) out_text("wrote " + path + "\n");
  if (!snapshot.depth_legend().empty()) out_text("depth legend: " + snapshot.depth_legend() + "\n");
  return ok ? 0 : 1;
}

}  // namespace

// Exits with 2 for a wrong command line, 1 when the command itself fails and 0 on success.
int main(int argc, char** argv) {
  if (argc < 2) {
    fail_line("no command given (see qzmon --help)");
    return 2;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    out_text(usage_text());
    return 0;
  }
  if (command != "list" && command != "monitor" && command != "snapshot") {
    fail_line(format("unknown command '%s' (see qzmon --help)", command.c_str()));
    return 2;
  }
  Options options;
  if (!parse_options(command, argc - 2, argv + 2, options)) return 2;
  // Installed before a device is opened, so that Ctrl-C lets the session stop its streams and
  // close. Mistakes on the command line have been dealt with by then.
  install_stop_handlers();
  if (command == "list") return run_list(options);
  if (command == "monitor") return run_monitor(options);
  return run_snapshot(options);
}
