// QZDevice, QZDeviceTool: one opened device and the registry of open devices.
#include "qz_device.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

#include "qz_registry.h"

#ifdef __linux__
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

// The format codes of qzlib.h are the SDK's, passed on unchanged.
static_assert(QZ_COLOR_FORMAT_RGB == qz::COLOR_FORMAT_RGB && QZ_COLOR_FORMAT_BGR == qz::COLOR_FORMAT_BGR &&
                  QZ_COLOR_FORMAT_YUYV == qz::COLOR_FORMAT_YUYV && QZ_COLOR_FORMAT_DEPTH16 == qz::COLOR_FORMAT_DEPTH16,
              "colour format codes");
static_assert(QZ_DEPTH_FORMAT_RAW == qz::DEPTH_FORMAT_RAW && QZ_DEPTH_FORMAT_DEPTH16 == qz::DEPTH_FORMAT_DEPTH16,
              "depth format codes");

namespace jb_qz {

using detail::error_line;
using detail::info_line;

namespace {

// Guards both registry maps and the id table; held only around their
// operations (never while a line is written: a log handler may reach the
// registry). Always taken before any slot lock, never while holding one.
std::mutex map_mutex;

constexpr double kDiscoveryTimeout = 5.0;
constexpr const char* kNoIdLeft = "No instance id left: no further device can be opened.";

// The next instance id, or 0 when none is left: an id past INT_MAX would
// wrap to a negative number that reads as an error code.
int draw_instance_id() {
  int current = QZDevice::instance_id_counter_.load();
  do {
    if (current < 0 || current == INT_MAX) return 0;
  } while (!QZDevice::instance_id_counter_.compare_exchange_weak(current, current + 1));
  return current + 1;
}

// One line naming what `failure` threw: `head`, its text, then `tail`.
template <typename... Tail>
void failure_line(const std::exception_ptr& failure, const char* head, const Tail&... tail) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    error_line(head, e.what(), tail...);
  } catch (...) {
    error_line(head, "unknown exception", tail...);
  }
}

template <typename... Tail>
void teardown_line(const std::exception_ptr& failure, const Tail&... tail) noexcept {
  failure_line(failure, "QZDevice teardown failed: ", tail...);
}

// What the SDK would not let go of: devices of the registry whose teardown
// failed (kept whole, so a late callback lands in a live slot) and the
// streams of directly owned devices destroyed with a callback still
// registered (their callbacks cut loose). Each entry retries its release and
// answers true once done; all are retried at every later open and close.
// The list is never destroyed and stays reachable, so leak checkers do not
// count what it keeps: a bounded leak, one entry per failed teardown, beats a
// callback into freed memory. An entry stays listed while it is retried, so
// that an open of its serial always sees it.
struct ParkedEntry {
  std::string serial;  // whose SDK streams it keeps
  int id;              // of the device it belonged to
  std::function<bool()> release;
  bool retrying = false;  // under parked_mutex(): one retry at a time
};
std::mutex& parked_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::vector<std::shared_ptr<ParkedEntry>>& parked() {
  static auto* entries = new std::vector<std::shared_ptr<ParkedEntry>>;
  return *entries;
}
std::atomic<bool> any_parked{false};

void park(const std::string& serial, int id, std::function<bool()> release) noexcept {
  try {
    auto entry = std::make_shared<ParkedEntry>(ParkedEntry{serial, id, std::move(release)});
    std::lock_guard<std::mutex> lock(parked_mutex());
    parked().push_back(std::move(entry));
    any_parked = true;
  } catch (...) {
    // No memory to note it: what it keeps stays alive all the same.
  }
}

// Devices the registry let go of (erased from its maps) that still exist: a
// caller's handle or a running call keeps them, or they are parked. Until
// such a device is closed and holds nothing in the SDK, it may still stop or
// unregister the SDK stream objects of its serial, which a new device of that
// serial would share; so opens of the serial wait for it (holder_of). Taken
// after map_mutex, never before it.
struct LetGoEntry {
  const QZDevice* device;
  std::string serial;
  int id;
};
std::mutex& let_go_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::vector<LetGoEntry>& let_go() {
  static auto* entries = new std::vector<LetGoEntry>;
  return *entries;
}

// Under map_mutex, as the device leaves the maps.
void note_let_go(const QZDevice& device) {
  std::lock_guard<std::mutex> lock(let_go_mutex());
  let_go().push_back({&device, device.serial_number_, device.instance_id_});
}

void delete_device(QZDevice* device) noexcept {
  {
    std::lock_guard<std::mutex> lock(let_go_mutex());
    auto& entries = let_go();
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [device](const LetGoEntry& entry) { return entry.device == device; }),
                  entries.end());
  }
  delete device;
}

// True while the device may still make requests on its SDK streams: one of
// its slots can still start (it is not closed), or the SDK holds one of its
// callbacks or owes it a stop.
bool may_use_sdk_streams(const QZDevice& device) {
  bool open = false;
#define QZ_OPEN_SLOT(stem, ENUM, StreamType, SampleType, accessor, name, start) open = open || !device.stem##_.closed_;
  QZ_STREAM_TABLE(QZ_OPEN_SLOT)
#undef QZ_OPEN_SLOT
  return open || device.left_in_sdk();
}

// No slot of the device starts or waits any more (see QZStream::close).
void close_slots(QZDevice& device) {
#define QZ_CLOSE_SLOT(stem, ENUM, StreamType, SampleType, accessor, name, start) device.stem##_.close();
  QZ_STREAM_TABLE(QZ_CLOSE_SLOT)
#undef QZ_CLOSE_SLOT
}

// The id of a device other than `self` that may still use the SDK streams
// of `serial` (parked, or let go by the registry and not yet closed), or 0.
int holder_of(const std::string& serial, const QZDevice* self) {
  {
    std::lock_guard<std::mutex> lock(parked_mutex());
    for (const auto& entry : parked())
      if (entry->serial == serial) return entry->id;
  }
  std::lock_guard<std::mutex> lock(let_go_mutex());
  for (const LetGoEntry& entry : let_go())
    if (entry.device != self && entry.serial == serial && may_use_sdk_streams(*entry.device)) return entry.id;
  return 0;
}

void holder_line(const std::string& serial, int holder) {
  error_line("Device ", serial, " not opened: device ", holder, " still holds its streams.");
}

// Releases a device once the SDK lets go of it.
bool release_device(QZDevice* device) noexcept {
  std::exception_ptr failure;
  if (!device->try_teardown(failure) && device->left_in_sdk()) return false;
  delete_device(device);
  return true;
}

// The deleter of every device the registry creates.
void dispose_device(QZDevice* device) noexcept {
  std::exception_ptr failure;
  if (device->try_teardown(failure) || !device->left_in_sdk()) {
    delete_device(device);
    return;
  }
  teardown_line(failure, "; device ", device->instance_id_, " kept in memory while the SDK holds its streams.");
  park(device->serial_number_, device->instance_id_, [device] { return release_device(device); });
}

// A directly owned slot whose callback stays registered (or whose stop is
// pending) as its device goes: keep the stream and retry the release.
template <typename Slot>
void park_stream(Slot& slot, const std::string& serial, int id) {
  auto stream = slot.stream_;
  if (!stream) return;
  const bool registered = slot.holds_registration();
  if (!registered && !slot.stop_pending_) return;
  if (registered) slot.detach_callback();
  park(serial, id, [stream, callback = slot.callback_id_, unregister = registered]() mutable noexcept {
    try {
      if (unregister) {
        stream->unregisterCallback(callback);
        unregister = false;
      }
      stream->stop();
      return true;
    } catch (...) {
      return false;
    }
  });
}

constexpr const char* kNoData = " not started or no data received yet.";

std::map<std::string, std::shared_ptr<qz::Device>> discover(double timeout) {
  return qz::getDevices(timeout, std::string(), nullptr, static_cast<qz::SlamStartMode>(0),
                        static_cast<qz::DeviceSupport>(0));
}

template <typename Slot>
int no_data(Slot& slot, const char* message) {
  if (message)
    error_line(message);
  else
    error_line(slot.name_, kNoData);
  return -1;
}

// Hands a cached sample to `fill`, which takes the sample, or the sample and
// its QZSampleInfo; what it returns (if anything) is the result, 0 otherwise.
template <typename Data, typename Fill>
int fill_from(const Data& sample, const QZSampleInfo& info, Fill& fill) {
  if constexpr (std::is_invocable_v<Fill, const Data&, const QZSampleInfo&>) {
    if constexpr (std::is_void_v<std::invoke_result_t<Fill, const Data&, const QZSampleInfo&>>)
      fill(sample, info);
    else
      return fill(sample, info);
  } else {
    fill(sample);
  }
  return 0;
}

// Reads the cached sample of `slot` into a record: small samples through the
// slot's seqlock (no lock, the SDK thread never waits), others under the
// slot's lock. `message` is the full no-data line, or null for
// "<name> not started ...". `fill` as for fill_from.
template <typename Slot, typename Fill>
int read_cached(Slot& slot, const char* message, Fill fill) {
  using Data = std::remove_reference_t<decltype(slot.data_)>;
  if constexpr (Slot::kLockFreeRead) {
    union Copy {
      Copy() {}
      Data sample;  // left unconstructed: read_published fills every byte
    } copy;
    QZSampleInfo info{};
    if (!slot.read_published(copy.sample, &info)) return no_data(slot, message);
    return fill_from(static_cast<const Data&>(copy.sample), info, fill);
  } else {
    detail::ReadingLock<Slot> lock(slot);
    if (!slot.has_data_) return no_data(slot, message);
    const QZSampleInfo info{slot.sequence_, slot.stored_at_ns_};
    return fill_from(static_cast<const Data&>(slot.data_), info, fill);
  }
}

// Bytes a cached image really offers: an image whose byte handle is empty has
// none, whatever its size field says.
template <typename Image>
uint32_t usable_size(const Image& image) {
  return image.data ? image.dataSize : 0;
}

}  // namespace

std::atomic<int> QZDevice::instance_id_counter_{0};

bool QZDevice::instance_ids_exhausted() {
  const int current = instance_id_counter_.load();
  return current < 0 || current == INT_MAX;
}

// Serial map first, so that it is destroyed last (after the id map).
std::map<std::string, std::shared_ptr<QZDevice>> QZDeviceTool::ser_qzdevice_map_;
std::map<int, std::shared_ptr<QZDevice>> QZDeviceTool::id_qzdevice_map_;

// ---- construction and initialisation ------------------------------------------

QZDevice::QZDevice(const std::string& serial_number, bool slam, bool clamp_stream, bool color_camera,
                   bool fisheye_cameras) {
  _init();
  init(serial_number, slam, clamp_stream, color_camera, fisheye_cameras);
}

QZDevice::QZDevice(std::shared_ptr<qz::Device> device, bool, bool, bool, bool) {
  _init();
  init_basic(std::move(device));
}

void QZDevice::_init() {
  // A slot reset while the SDK still calls it would let the device be freed
  // under its callback: a bound device is closed first (an SDK refusal
  // throws and leaves it as it was).
  if (initialized_ || left_in_sdk()) uninit();
  set_device(nullptr);
  initialized_ = false;
#define QZ_RESET_SLOT(stem, ENUM, StreamType, SampleType, accessor, name, start) stem##_.reset(name);
  QZ_STREAM_TABLE(QZ_RESET_SLOT)
#undef QZ_RESET_SLOT
}

void QZDevice::init_basic(std::shared_ptr<qz::Device> device) {
  if (!device) {
    // Nothing to bind: stay unbound and draw no id.
    error_line("Device not initialized.");
    return;
  }
  if (initialized_) {
    // Taking over another device would move the id and serial the registry
    // files it under, while its streams still run on the first one.
    error_line("Device ", serial_number_, " already initialized.");
    return;
  }
  const std::string serial = device->getSerialNumber();
  // A device of this serial that was let go may still stop or unregister
  // the SDK streams this one would run: wait for it (a parked one is asked
  // once more first).
  if (holder_of(serial, this) != 0) QZDeviceTool::release_parked_devices();
  if (const int holder = holder_of(serial, this)) {
    holder_line(serial, holder);
    return;
  }
  const int id = draw_instance_id();
  if (id == 0) {
    error_line(kNoIdLeft);
    return;
  }
  instance_id_ = id;
  retired_ = false;
  // The stream objects of an earlier binding belong to that device.
#define QZ_FORGET_STREAM(stem, ENUM, StreamType, SampleType, accessor, name, start) stem##_.forget_stream();
  QZ_STREAM_TABLE(QZ_FORGET_STREAM)
#undef QZ_FORGET_STREAM
  reopen_slots();
  serial_number_ = serial;
  set_device(device);
  info_line("Initializing device with serial number: ", device->getSerialNumber());
  initialized_ = true;
  const std::map<std::string, std::string> info = device->getInfo();
  info_line("*************** Device Info ***************");
  for (const auto& entry : info) info_line("* ", entry.first, " : ", entry.second);
  info_line("*******************************************");
}

int QZDevice::init(std::shared_ptr<qz::Device> device, bool slam, bool clamp_stream, bool color_camera,
                   bool fisheye_cameras) {
  if (!initialized_) {
    init_basic(std::move(device));
    // No handle, no id left, or the serial's last device still holds its
    // streams: init_basic said so; nothing is bound to start.
    if (!initialized_) return -1;
  }
  return start_selected(slam, clamp_stream, color_camera, fisheye_cameras);
}

int QZDevice::start_selected(bool slam, bool clamp_stream, bool color_camera, bool fisheye_cameras) {

  // Undo the selection as a whole. The slot stops itself even if the device
  // handle is gone: a started slot must never outlive its registration. A
  // stop that throws stays pending in its slot (for the next stop or the
  // teardown) and does not keep the other selected streams running.
  auto roll_back = [&] {
    std::exception_ptr failure;
    auto stop = [&failure](bool selected, auto& slot) {
      if (!selected || !slot.started_) return;
      try {
        slot.uninit();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    };
    stop(slam, slam_);
    stop(clamp_stream, clamp_stream_);
    stop(color_camera, color_camera_);
    stop(fisheye_cameras, fisheye_cameras_);
    return failure;
  };
  bool failed = false;
  try {
    if (slam && !slam_.started_ && !slam_init()) failed = true;
    if (clamp_stream && !clamp_stream_.started_ && !clamp_stream_init()) failed = true;
    if (color_camera && !color_camera_.started_ && !color_camera_init()) failed = true;
    if (fisheye_cameras && !fisheye_cameras_.started_ && !fisheye_cameras_init()) failed = true;
  } catch (...) {
    // The SDK threw: the caller sees that exception, and none of the
    // selection keeps running behind it.
    roll_back();
    throw;
  }
  if (!failed) return 0;
  if (const std::exception_ptr failure = roll_back()) std::rethrow_exception(failure);
  return -1;
}

int QZDevice::init(const std::string& serial_number, bool slam, bool clamp_stream, bool color_camera,
                   bool fisheye_cameras) {
  if (initialized_) return 0;
  std::shared_ptr<qz::Device> device = QZDeviceTool::get_device(serial_number, kDiscoveryTimeout);
  if (device) return init(device, slam, clamp_stream, color_camera, fisheye_cameras);
  error_line("Device with serial number ", serial_number, " not found.");
  return -1;
}

// ---- teardown and power ----------------------------------------------------------

// The handle is read and replaced atomically: power requests and stream
// starts may race a close on another thread, and must then see either the
// device or nothing, never a handle being torn down.
std::shared_ptr<qz::Device> QZDevice::current_device() const { return std::atomic_load(&device_); }

void QZDevice::set_device(std::shared_ptr<qz::Device> device) { std::atomic_store(&device_, std::move(device)); }

int QZDevice::uninit() {
  // First no slot may start or wait any more (a start or a wait racing the
  // close would outlive it); then every started slot is stopped, also one
  // whose device handle is gone (a start that raced a close): its callback
  // must not outlive the slot. So is a slot whose last stop failed in the
  // SDK, or whose stop on another thread is failing right now (the slot
  // decides under its sequence lock). A slot that throws does not keep the
  // others running; the first exception is passed on.
  std::exception_ptr failure;
  auto stop = [&failure](auto& slot) {
    try {
      slot.stop_held();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  };
#define QZ_CLOSE_SLOT(stem, ENUM, StreamType, SampleType, accessor, name, start) stem##_.close();
  QZ_STREAM_TABLE(QZ_CLOSE_SLOT)
#undef QZ_CLOSE_SLOT
#define QZ_STOP_SLOT(stem, ENUM, StreamType, SampleType, accessor, name, start) stop(stem##_);
  QZ_STREAM_TABLE(QZ_STOP_SLOT)
#undef QZ_STOP_SLOT
  if (failure) {
    // Still bound: its streams may be used (and closed) again.
    reopen_slots();
    std::rethrow_exception(failure);
  }
  // The streams are stopped (their pops woken with -1): the queues let go
  // of their samples and of the bytes handed out by reference.
#define QZ_DISABLE_QUEUE(stem, ENUM, StreamType, SampleType, accessor, name, start) stem##_.queue_.disable();
  QZ_STREAM_TABLE(QZ_DISABLE_QUEUE)
#undef QZ_DISABLE_QUEUE
  initialized_ = false;
  set_device(nullptr);
  return 0;
}

void QZDevice::reopen_slots() {
  // A device the registry let go of stays closed: nothing may start on it
  // behind the registry's back (a later open of its serial makes a new one).
  if (retired_) return;
#define QZ_REOPEN_SLOT(stem, ENUM, StreamType, SampleType, accessor, name, start) stem##_.reopen();
  QZ_STREAM_TABLE(QZ_REOPEN_SLOT)
#undef QZ_REOPEN_SLOT
}

bool QZDevice::try_teardown(std::exception_ptr& failure) noexcept {
  // A transient SDK failure while unregistering must not leave a callback
  // pointing at a destroyed slot: try a few times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      uninit();
      return true;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  return false;
}

bool QZDevice::left_in_sdk() const {
  bool left = false;
#define QZ_LEFT_SLOT(stem, ENUM, StreamType, SampleType, accessor, name, start) \
  left = left || stem##_.holds_registration() || stem##_.stop_pending_;
  QZ_STREAM_TABLE(QZ_LEFT_SLOT)
#undef QZ_LEFT_SLOT
  return left;
}

QZDevice::~QZDevice() {
  // Devices of the registry come here only once the SDK let go of them (see
  // dispose_device); a directly owned device can only cut its callbacks
  // loose and leave their release to the retries.
  std::exception_ptr failure;
  if (try_teardown(failure)) return;
  teardown_line(failure, "; later samples to device ", instance_id_, " are ignored.");
#define QZ_PARK_SLOT(stem, ENUM, StreamType, SampleType, accessor, name, start) \
  park_stream(stem##_, serial_number_, instance_id_);
  QZ_STREAM_TABLE(QZ_PARK_SLOT)
#undef QZ_PARK_SLOT
}

bool QZDevice::sleep(int level) {
  if (const auto device = current_device()) return device->sleep(level);
  error_line("Device not initialized.");
  return false;
}

bool QZDevice::wakeup() {
  if (const auto device = current_device()) return device->wakeup();
  error_line("Device not initialized.");
  return false;
}

// ---- starting and stopping single streams ----------------------------------------

template <typename Slot, typename Accessor>
bool QZDevice::start_slot(Slot& slot, Accessor accessor) {
  std::shared_ptr<qz::Device> device = current_device();
  if (!device) {
    error_line("Device not initialized.");
    return false;
  }
  return slot.init([device, accessor] { return ((*device).*accessor)(); });
}

template <typename Slot, typename Accessor>
bool QZDevice::start_slot(Slot& slot, Accessor accessor, const std::string& config) {
  std::shared_ptr<qz::Device> device = current_device();
  if (!device) {
    error_line("Device not initialized.");
    return false;
  }
  return slot.init([device, accessor] { return ((*device).*accessor)(); }, config);
}

template <typename Slot>
bool QZDevice::stop_slot(Slot& slot) {
  if (!current_device()) {
    error_line("Device not initialized.");
    return false;
  }
  return slot.uninit();
}

#define QZ_DEFINE_START_PLAIN(stem, accessor) \
  bool QZDevice::stem##_init() { return start_slot(stem##_, &qz::Device::accessor); }
#define QZ_DEFINE_START_SLAM(stem, accessor) QZ_DEFINE_START_PLAIN(stem, accessor)
#define QZ_DEFINE_START_CONFIG(stem, accessor) \
  bool QZDevice::stem##_init(const std::string& config) { return start_slot(stem##_, &qz::Device::accessor, config); }
#define QZ_DEFINE_STREAM_MEMBERS(stem, ENUM, StreamType, SampleType, accessor, name, start) \
  QZ_DEFINE_START_##start(stem, accessor) bool QZDevice::stem##_uninit() { return stop_slot(stem##_); }
QZ_STREAM_TABLE(QZ_DEFINE_STREAM_MEMBERS)
#undef QZ_DEFINE_STREAM_MEMBERS
#undef QZ_DEFINE_START_CONFIG
#undef QZ_DEFINE_START_SLAM
#undef QZ_DEFINE_START_PLAIN

// ---- pose and motion samples -------------------------------------------------------

void QZDevice::_pose_to_posedata(const qz::Pose& pose, PoseData& data) {
  std::memcpy(data.position, pose.position, sizeof data.position);
  std::memcpy(data.quaternion, pose.quaternion, sizeof data.quaternion);
  data.timestamp = pose.timestamp;
  data.timestamp_ticks = pose.hostTimestamp;
  data.scalar = pose.confidence;
}

// The fills: one sample, with its number and store time, into one record,
// shared by the getters (from the cache, under the slot's lock) and the pops
// (from the queue). What they return is the getter's result: >= 0, or -3
// for a sample the record cannot take. They allocate nothing.
namespace {

int fill_record(PoseData* data, const qz::Pose& pose, const QZSampleInfo&) {
  QZDevice::_pose_to_posedata(pose, *data);
  return 0;
}

int fill_record(ImuData* data, const qz::Imu& imu, const QZSampleInfo&) {
  detail::pack_imu(*data, imu);  // the same bytes an IMU queue keeps
  return 0;
}

int fill_record(OrientationData* data, const qz::Orientation& orientation, const QZSampleInfo&) {
  const std::array<double, 4> q = orientation.quaternion();
  std::memcpy(data->quaternion, q.data(), sizeof data->quaternion);
  std::memcpy(data->rotation, orientation.rotation, sizeof data->rotation);
  data->timestamp = orientation.timestamp;
  data->timestamp_ticks = orientation.hostTimestamp;
  return 0;
}

int fill_record(EventData* data, const qz::Event& event, const QZSampleInfo&) {
  data->timestamp = event.timestamp;
  data->timestamp_ticks = event.hostTimestamp;
  static_assert(sizeof data->code == sizeof event.code, "event code is 8 bytes");
  std::memcpy(&data->code, &event.code, sizeof data->code);
  return 0;
}

int fill_record(ClampData* data, const qz::ClampData& clamp, const QZSampleInfo&) {
  data->value0 = clamp.value0;
  data->value1 = clamp.value1;
  return 0;
}

// A getter of a fixed record, with the stream's own no-data line (null:
// "<name> not started ...").
template <typename Slot, typename Record>
int read_fixed(Slot& slot, const char* message, Record* data) {
  return read_cached(slot, message,
                     [data](const auto& sample, const QZSampleInfo& info) { return fill_record(data, sample, info); });
}

}  // namespace

int QZDevice::get_slam_data(PoseData* data) {
  return read_fixed(slam_, "SLAM not started or no data received yet.", data);
}

int QZDevice::get_external_stream_data(PoseData* data) {
  return read_fixed(external_stream_, "External Stream not started or no data received yet.", data);
}

int QZDevice::get_spheretrack_stream_data(PoseData* data) {
  return read_fixed(spheretrack_stream_, "SphereTrack Stream not started or no data received yet.", data);
}

int QZDevice::get_imu_sensor_data(ImuData* data) { return read_fixed(imu_sensor_, nullptr, data); }

int QZDevice::get_orientation_stream_data(OrientationData* data) {
  return read_fixed(orientation_stream_, "Orientation Stream not started or no data received yet.", data);
}

int QZDevice::get_event_stream_data(EventData* data) { return read_fixed(event_stream_, nullptr, data); }

int QZDevice::get_clamp_stream_data(ClampData* data) { return read_fixed(clamp_stream_, nullptr, data); }

namespace {

template <typename Query>
int query_slam_pose(QZStream<qz::Slam, qz::Pose>& slot, PoseData* data, Query query) {
  // The handle is set once by the first start, under state_mutex_; take a
  // copy there so the query cannot race that start.
  std::shared_ptr<qz::Slam> slam;
  {
    std::lock_guard<std::mutex> lock(slot.state_mutex_);
    slam = slot.stream_;
  }
  std::lock_guard<std::mutex> lock(slot.mutex_);
  if (!slam) {
    error_line("SLAM not initialized.");
    return -1;
  }
  qz::Pose pose;
  const bool ok = query(*slam, pose);
  QZDevice::_pose_to_posedata(pose, *data);
  return ok ? 0 : -1;
}

}  // namespace

int QZDevice::get_slam_pose(PoseData* data, double time) {
  return query_slam_pose(slam_, data, [time](qz::Slam& slam, qz::Pose& pose) { return slam.getPose(pose, time); });
}

int QZDevice::get_slam_pose_at(PoseData* data, double timestamp) {
  return query_slam_pose(slam_, data,
                         [timestamp](qz::Slam& slam, qz::Pose& pose) { return slam.getPoseAt(pose, timestamp); });
}

// ---- colour and depth images ---------------------------------------------------------

namespace {

constexpr uint64_t kGrayCapacity = QZ_GRAYSCALE_IMAGE_CAPACITY;

const char* size_text(const qz::ColorImage&) { return "Color image size "; }
const char* size_text(const qz::DepthImage&) { return "Depth image size "; }
const char* size_text(const qz::SgbmImage&) { return "Sgbm image size "; }
const char* size_text(const qz::MicData&) { return "Mic data size "; }

// Colour and SGBM images share the colour records.
template <typename Image>
void fill_description(ColorImageData* data, const Image& image) {
  data->format = static_cast<int32_t>(image.format);
  data->width = static_cast<int32_t>(image.width);
  data->height = static_cast<int32_t>(image.height);
}
void fill_description(DepthImageData* data, const qz::DepthImage& image) {
  data->format = static_cast<int32_t>(image.format);
  data->width = static_cast<int32_t>(image.width);
  data->height = static_cast<int32_t>(image.height);
  data->scalar = image.scale;
}
// The microphone sample goes the colour image's way: a copy record of fixed
// capacity, or a reference to the SDK's bytes.
void fill_description(MicData* data, const qz::MicData& sample) {
  data->timestamp = sample.timestamp;
  data->timestamp_ticks = sample.hostTimestamp;
  data->size = sample.dataSize;  // on -3: the size needed
}
template <typename Image>
void fill_reference_description(ColorImageDataRef* data, const Image& image) {
  data->format = static_cast<int32_t>(image.format);
  data->width = static_cast<int32_t>(image.width);
  data->height = static_cast<int32_t>(image.height);
}
void fill_reference_description(DepthImageDataRef* data, const qz::DepthImage& image) {
  data->format = static_cast<int32_t>(image.format);
  data->width = static_cast<int32_t>(image.width);
  data->height = static_cast<int32_t>(image.height);
  data->scalar = image.scale;
}
void fill_reference_description(MicDataRef*, const qz::MicData&) {}

// The reference getters answer the byte count as an int: a size the result
// cannot carry would read as an error code, so it is refused like an image
// too large for a copy record, and nothing is handed out.
constexpr uint32_t kReferenceLimit = static_cast<uint32_t>(std::numeric_limits<int>::max());

// Copy record: the description, then the bytes when they fit (-3 and the
// size line when not). Answers the bytes copied.
template <typename Record, typename Image>
int fill_copy(Record* data, const Image& image) {
  const uint32_t size = usable_size(image);
  fill_description(data, image);
  constexpr uint32_t capacity = sizeof data->data;
  if (size > capacity) {
    error_line(size_text(image), size, " exceeds buffer capacity ", capacity);
    return -3;
  }
  if (size > 0) std::memcpy(data->data, image.data.get(), size);
  data->size = size;
  data->timestamp = image.timestamp;
  data->timestamp_ticks = image.hostTimestamp;
  return static_cast<int>(size);
}

// Reference record: points at the image's own bytes, so the image passed in
// must be one the library keeps. Answers the byte count, or -3 (with the
// size line, nothing written) for a size above kReferenceLimit.
template <typename Record, typename Image>
int fill_reference(Record* data, const Image& image) {
  const uint32_t size = usable_size(image);
  if (size > kReferenceLimit) {
    error_line(size_text(image), size, " exceeds buffer capacity ", kReferenceLimit);
    return -3;
  }
  data->data = size > 0 ? image.data.get() : nullptr;
  data->size = size;
  fill_reference_description(data, image);
  data->timestamp = image.timestamp;
  data->timestamp_ticks = image.hostTimestamp;
  return static_cast<int>(size);
}

int fill_record(ColorImageData* data, const qz::ColorImage& image, const QZSampleInfo&) {
  return fill_copy(data, image);
}
int fill_record(ColorImageData* data, const qz::SgbmImage& image, const QZSampleInfo&) {
  return fill_copy(data, image);
}
int fill_record(DepthImageData* data, const qz::DepthImage& image, const QZSampleInfo&) {
  return fill_copy(data, image);
}
int fill_record(MicData* data, const qz::MicData& sample, const QZSampleInfo&) { return fill_copy(data, sample); }
int fill_record(ColorImageDataRef* data, const qz::ColorImage& image, const QZSampleInfo&) {
  return fill_reference(data, image);
}
int fill_record(ColorImageDataRef* data, const qz::SgbmImage& image, const QZSampleInfo&) {
  return fill_reference(data, image);
}
int fill_record(DepthImageDataRef* data, const qz::DepthImage& image, const QZSampleInfo&) {
  return fill_reference(data, image);
}
int fill_record(MicDataRef* data, const qz::MicData& sample, const QZSampleInfo&) {
  return fill_reference(data, sample);
}

// Under the slot's lock: -1 (with the no-data line) when no image is cached,
// 0 when the cached image holds no bytes, otherwise what `take` answers for
// the image and its byte count.
template <typename Slot, typename Take>
int with_cached_image(Slot& slot, Take take) {
  detail::ReadingLock<Slot> lock(slot);
  if (!slot.has_data_) {
    error_line(slot.name_, kNoData);
    return -1;
  }
  const uint32_t size = usable_size(slot.data_);
  if (size == 0) return 0;
  return take(slot.data_, size);
}

// Copy getter: the image (sharing its bytes) is taken under the lock, the
// copy made without it, so the SDK thread never waits for a copy.
template <typename Slot, typename Record>
int copy_image(Slot& slot, Record* data) {
  std::remove_reference_t<decltype(slot.data_)> image;
  const int found = with_cached_image(slot, [&](const auto& cached, uint32_t) {
    image = cached;
    return 1;
  });
  if (found <= 0) return found;
  return fill_record(data, image, QZSampleInfo{});
}

// Hands the reference holder its new share outside the slot's lock: the
// exchange, and the release of what the holder kept before (possibly the
// SDK's last share of an old buffer), never delay the SDK thread's store.
// The exchange is atomic because concurrent reference getters of one camera
// share the holder.
void hand_over(qz::DataHandle& holder, qz::DataHandle share) {
  share = std::atomic_exchange(&holder, std::move(share));
  // `share` now holds the previous bytes, released here.
}

template <typename Slot, typename Record>
int reference_image(Slot& slot, qz::DataHandle& holder, Record* data) {
  qz::DataHandle share;
  const int result = with_cached_image(slot, [&](const auto& image, uint32_t) {
    const int filled = fill_record(data, image, QZSampleInfo{});
    if (filled > 0) share = image.data;
    return filled;
  });
  if (share) hand_over(holder, std::move(share));  // releases the bytes of the previous reference
  return result;
}

}  // namespace

int QZDevice::get_color_camera_data(ColorImageData* data) { return copy_image(color_camera_, data); }

int QZDevice::get_tof_camera_data(DepthImageData* data) { return copy_image(tof_camera_, data); }

int QZDevice::get_color_camera_data_ref(ColorImageDataRef* data) {
  return reference_image(color_camera_, color_camera_ref_data_, data);
}

int QZDevice::get_tof_camera_data_ref(DepthImageDataRef* data) {
  return reference_image(tof_camera_, tof_camera_ref_data_, data);
}

int QZDevice::get_color_image_metadata(int* width, int* height) {
  return read_cached(color_camera_, "Color camera not started or no data received yet.",
                     [width, height](const qz::ColorImage& image) {
                       *width = static_cast<int32_t>(image.width);
                       *height = static_cast<int32_t>(image.height);
                     });
}

// ---- fisheye and eye-tracking image sets -------------------------------------------

namespace {

struct ImageSetTexts {
  const char* no_data;
  const char* kind;       // in the warning: "fisheye" / "eyetracking"
  const char* size_text;  // "Fisheye image size " / "Eyetracking image size "
};
constexpr ImageSetTexts kFisheyeTexts = {"Fisheye cameras not started or no data received yet.", "fisheye",
                                         "Fisheye image size "};
constexpr ImageSetTexts kEyetrackingTexts = {"Eye Tracking not started or no data received yet.", "eyetracking",
                                             "Eyetracking image size "};

// Images of the set the records can take, with the warning for more.
std::size_t usable_count(const std::vector<qz::GrayScaleImage>& images, const ImageSetTexts& texts) {
  if (images.size() > QZ_MAX_IMAGES) {
    error_line("Warning: SDK returned ", images.size(), " ", texts.kind, " images, only 4 supported.");
    return QZ_MAX_IMAGES;
  }
  return images.size();
}

const ImageSetTexts& texts_of(const qz::FisheyeImages&) { return kFisheyeTexts; }
const ImageSetTexts& texts_of(const qz::EyetrackingImage&) { return kEyetrackingTexts; }

template <typename Set, typename Record>
void fill_set_trailer(Record* data, const Set& set) {
  data->timestamp = set.timestamp;
  data->timestamp_ticks = set.hostTimestamp;
  if constexpr (std::is_same_v<Set, qz::FisheyeImages>) data->trailing_value = set.frameNumber;
}

// Bytes of one grey-scale image: the unsigned 64-bit product of the 32-bit
// values, which cannot overflow or turn negative, so hostile sizes are
// refused rather than misread.
uint64_t gray_bytes(const qz::GrayScaleImage& image) {
  return uint64_t{static_cast<uint32_t>(static_cast<int32_t>(image.width))} *
         static_cast<uint32_t>(static_cast<int32_t>(image.height));
}

// Copy record of a set: answers the total bytes copied, or -3 at the first
// image too large (earlier entries complete, its width and height written,
// time stamps untouched).
template <typename Record, typename Set>
int fill_set_copy(Record* data, const Set& set) {
  const ImageSetTexts& texts = texts_of(set);
  const std::size_t count = usable_count(set.images, texts);
  int total = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const qz::GrayScaleImage& image = set.images[k];
    GrayScaleImageData& entry = data->images[k];
    if (!image.data) {
      // An image without bytes shows as 0 x 0 and counts none.
      entry.width = entry.height = 0;
      continue;
    }
    entry.width = static_cast<int32_t>(image.width);
    entry.height = static_cast<int32_t>(image.height);
    const uint64_t bytes = gray_bytes(image);
    if (bytes > kGrayCapacity) {
      error_line(texts.size_text, bytes, " exceeds buffer capacity ", kGrayCapacity);
      return -3;
    }
    std::memcpy(entry.data, image.data.get(), static_cast<std::size_t>(bytes));
    total += static_cast<int>(bytes);
  }
  fill_set_trailer(data, set);
  return total;
}
int fill_record(FisheyeImagesData* data, const qz::FisheyeImages& set, const QZSampleInfo&) {
  return fill_set_copy(data, set);
}
int fill_record(EyetrackingImageData* data, const qz::EyetrackingImage& set, const QZSampleInfo&) {
  return fill_set_copy(data, set);
}

// Reference record of a set: points at the set's own bytes (an image without
// bytes as a null pointer), so the set passed in must be one the library
// keeps. Answers the images handed out.
template <typename Record, typename Set>
int fill_set_reference(Record* data, const Set& set) {
  const std::size_t count = usable_count(set.images, texts_of(set));
  data->image_count = static_cast<int32_t>(count);
  for (std::size_t k = 0; k < count; ++k) {
    const qz::GrayScaleImage& image = set.images[k];
    GrayScaleImageDataRef& entry = data->images[k];
    if (!image.data) {
      // As in the copy: 0 x 0 and no pointer.
      entry.width = entry.height = 0;
      entry.data = nullptr;
      continue;
    }
    entry.width = static_cast<int32_t>(image.width);
    entry.height = static_cast<int32_t>(image.height);
    entry.data = image.data.get();
  }
  fill_set_trailer(data, set);
  return static_cast<int>(count);
}
int fill_record(FisheyeImagesDataRef* data, const qz::FisheyeImages& set, const QZSampleInfo&) {
  return fill_set_reference(data, set);
}
int fill_record(EyetrackingImageDataRef* data, const qz::EyetrackingImage& set, const QZSampleInfo&) {
  return fill_set_reference(data, set);
}

// The lock is held for the whole copy: image sets are small (<= 1.2 MB).
template <typename Slot, typename Record>
int copy_image_set(Slot& slot, Record* data) {
  detail::ReadingLock<Slot> lock(slot);
  if (!slot.has_data_) {
    error_line(texts_of(slot.data_).no_data);
    return -1;
  }
  return fill_record(data, slot.data_, QZSampleInfo{});
}

template <typename Slot, typename Record>
int reference_image_set(Slot& slot, std::array<qz::DataHandle, QZ_MAX_IMAGES>& holders, Record* data) {
  // Holder k keeps what entry k hands out; an image without bytes leaves it
  // with the bytes an earlier call handed out. The shares are taken under the
  // lock and handed to the holders after it.
  std::array<qz::DataHandle, QZ_MAX_IMAGES> shares;
  int result;
  {
    detail::ReadingLock<Slot> lock(slot);
    if (!slot.has_data_) {
      error_line(texts_of(slot.data_).no_data);
      return -1;
    }
    const auto& images = slot.data_.images;
    const std::size_t count = std::min<std::size_t>(images.size(), QZ_MAX_IMAGES);
    for (std::size_t k = 0; k < count; ++k) shares[k] = images[k].data;
    result = fill_record(data, slot.data_, QZSampleInfo{});
  }
  for (std::size_t k = 0; k < QZ_MAX_IMAGES; ++k)
    if (shares[k]) hand_over(holders[k], std::move(shares[k]));  // releases what entry k handed out before
  return result;
}

}  // namespace

int QZDevice::get_fisheye_cameras_data(FisheyeImagesData* data) { return copy_image_set(fisheye_cameras_, data); }

int QZDevice::get_eyetracking_camera_data(EyetrackingImageData* data) {
  return copy_image_set(eyetracking_camera_, data);
}

int QZDevice::get_fisheye_cameras_data_ref(FisheyeImagesDataRef* data) {
  return reference_image_set(fisheye_cameras_, fisheye_cameras_ref_data_, data);
}

int QZDevice::get_eyetracking_camera_data_ref(EyetrackingImageDataRef* data) {
  return reference_image_set(eyetracking_camera_, eyetracking_camera_ref_data_, data);
}

int QZDevice::get_fisheye_metadata(int* widths, int* heights) {
  for (int k = 0; k < QZ_MAX_IMAGES; ++k) widths[k] = heights[k] = 0;
  return read_cached(fisheye_cameras_, kFisheyeTexts.no_data, [widths, heights](const qz::FisheyeImages& set) {
    const std::size_t count = std::min<std::size_t>(set.images.size(), QZ_MAX_IMAGES);
    for (std::size_t k = 0; k < count; ++k) {
      widths[k] = static_cast<int32_t>(set.images[k].width);
      heights[k] = static_cast<int32_t>(set.images[k].height);
    }
  });
}

// ---- the other streams -----------------------------------------------------------------

namespace {

// Counts in the records are 32-bit; a longer list saturates (and cannot fit).
uint32_t count32(std::size_t n) {
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(n);
}
constexpr std::size_t kIntMax = static_cast<std::size_t>(std::numeric_limits<int>::max());

// Fill functions: one cached sample, with its number and store time, into one
// record; what they return is the getter's result. They run under the slot's
// lock and allocate nothing.

int fill_record(GazeData* out, const qz::QZ_ET_EYE_DATA_EX& s, const QZSampleInfo&) {
  static_assert(sizeof out->reserved == sizeof s.reserved, "the eye record is copied whole");
  out->timestamp = s.timestamp;
  out->timestamp_ticks = s.hostTimestamp;
  std::memcpy(out->gaze_origin, s.gazeOrigin, sizeof out->gaze_origin);
  std::memcpy(out->gaze_direction, s.gazeDirection, sizeof out->gaze_direction);
  std::memcpy(out->pupil_diameter, s.pupilDiameter, sizeof out->pupil_diameter);
  std::memcpy(out->openness, s.openness, sizeof out->openness);
  std::memcpy(out->reserved, s.reserved, sizeof out->reserved);
  return 0;
}

int fill_record(GestureData* out, const qz::GestureData& s, const QZSampleInfo& info) {
  static_assert(sizeof out->values == sizeof s.values, "ten gesture values");
  std::memcpy(out->values, s.values, sizeof out->values);
  out->sequence = info.sequence;
  out->stored_at_ns = info.stored_at_ns;
  return 0;
}

int fill_record(GPSDistanceData* out, const qz::GPSDistanceData& s, const QZSampleInfo& info) {
  out->distance = s.distance;
  out->valid = s.valid;
  out->sequence = info.sequence;
  out->stored_at_ns = info.stored_at_ns;
  return 0;
}

int fill_record(TerrestrialMagnetismData* out, const qz::TerrestrialMagnetismData& s, const QZSampleInfo&) {
  std::memcpy(out->field, s.field, sizeof out->field);
  out->heading = s.heading;
  out->timestamp = s.timestamp;
  return 0;
}

void copy_bytes(uint8_t* to, const std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
}

// GPS and device status.
int fill_record(ByteListData* out, const std::vector<unsigned char>& s, const QZSampleInfo& info) {
  out->size = count32(s.size());
  out->sequence = info.sequence;
  out->stored_at_ns = info.stored_at_ns;
  if (s.size() > out->capacity || s.size() > kIntMax) return -3;
  copy_bytes(out->data, s);
  return static_cast<int>(s.size());
}

int fill_record(IrisData* out, const qz::QZ_IRIS_DATA& s, const QZSampleInfo& info) {
  out->left_size = count32(s.leftIris.size());
  out->right_size = count32(s.rightIris.size());
  out->user_id = s.userId;
  out->sequence = info.sequence;
  out->stored_at_ns = info.stored_at_ns;
  const std::size_t total = s.leftIris.size() + s.rightIris.size();
  if (s.leftIris.size() > out->left_capacity || s.rightIris.size() > out->right_capacity || total > kIntMax)
    return -3;
  copy_bytes(out->left_iris, s.leftIris);
  copy_bytes(out->right_iris, s.rightIris);
  return static_cast<int>(total);
}

// Both detectors' objects: the same fields, but only qz::Object has a track id.
template <typename Entry, typename Object>
void put_fields(Entry& out, const Object& o) {
  out.class_id = o.classId;
  if constexpr (std::is_same_v<Object, qz::Object>) out.track_id = o.trackId;
  out.confidence = o.confidence;
  out.x = o.x;
  out.y = o.y;
  out.width = o.width;
  out.height = o.height;
}

// The label NUL-terminated and cut to fit; the bytes after it zeroed, so a
// record never shows a longer label's leftovers.
void put_label(char (&label)[QZ_OBJECT_LABEL_SIZE], uint32_t& length, const std::string& text) {
  std::memset(label, 0, sizeof label);
  std::memcpy(label, text.data(), std::min(text.size(), sizeof label - 1));
  length = count32(text.size());
}

// Both detectors. What fits is written as on success, the counts are the
// sample's, so the caller learns what a whole copy needs.
template <typename Record, typename List>
int fill_objects(Record* out, const List& objects, const QZSampleInfo& info) {
  std::size_t most = 0;
  for (const auto& object : objects) most = std::max(most, object.keypoints.size());
  const std::size_t fitting = std::min<std::size_t>(objects.size(), out->object_capacity);
  const std::size_t stride = out->keypoint_capacity;
  for (std::size_t i = 0; i < fitting; ++i) {
    const auto& object = objects[i];
    auto& entry = out->objects[i];
    put_fields(entry, object);
    entry.keypoint_count = count32(object.keypoints.size());
    put_label(entry.label, entry.label_length, object.label);
    const std::size_t n = std::min(object.keypoints.size(), stride);
    for (std::size_t k = 0; k < n; ++k) {
      KeypointData& to = out->keypoints[i * stride + k];
      to.x = object.keypoints[k].x;
      to.y = object.keypoints[k].y;
      to.score = object.keypoints[k].score;
    }
  }
  out->object_count = count32(objects.size());
  out->max_keypoint_count = count32(most);
  out->sequence = info.sequence;
  out->stored_at_ns = info.stored_at_ns;
  if (objects.size() > out->object_capacity || most > stride || objects.size() > kIntMax) return -3;
  return static_cast<int>(objects.size());
}

int fill_record(ObjectListData* out, const std::vector<qz::Object>& s, const QZSampleInfo& info) {
  return fill_objects(out, s, info);
}

int fill_record(Det2dObjectListData* out, const std::vector<qz::Det2dObject>& s, const QZSampleInfo& info) {
  return fill_objects(out, s, info);
}

// A getter whose record is filled under the slot's lock.
template <typename Slot, typename Record>
int read_record(Slot& slot, Record* data) {
  if (!detail::buffers_valid(*data)) return -2;
  return read_cached(slot, nullptr, [data](const auto& sample, const QZSampleInfo& info) {
    return fill_record(data, sample, info);
  });
}

}  // namespace

int QZDevice::get_sgbm_camera_data(SgbmImageData* data) { return copy_image(sgbm_camera_, data); }

int QZDevice::get_sgbm_camera_data_ref(SgbmImageDataRef* data) {
  return reference_image(sgbm_camera_, sgbm_camera_ref_data_, data);
}

int QZDevice::get_mic_stream_data(MicData* data) { return copy_image(mic_stream_, data); }

int QZDevice::get_mic_stream_data_ref(MicDataRef* data) {
  return reference_image(mic_stream_, mic_stream_ref_data_, data);
}

int QZDevice::get_gaze_stream_data(GazeData* data) { return read_record(gaze_stream_, data); }
int QZDevice::get_iris_stream_data(IrisData* data) { return read_record(iris_stream_, data); }
int QZDevice::get_gesture_stream_data(GestureData* data) { return read_record(gesture_stream_, data); }
int QZDevice::get_gps_stream_data(ByteListData* data) { return read_record(gps_stream_, data); }
int QZDevice::get_gps_distance_stream_data(GPSDistanceData* data) { return read_record(gps_distance_stream_, data); }
int QZDevice::get_terrestrial_magnetism_stream_data(TerrestrialMagnetismData* data) {
  return read_record(terrestrial_magnetism_stream_, data);
}
int QZDevice::get_object_detector_data(ObjectListData* data) { return read_record(object_detector_, data); }
int QZDevice::get_object_detector_RKNN3588_data(Det2dObjectListData* data) {
  return read_record(object_detector_RKNN3588_, data);
}
int QZDevice::get_device_status_stream_data(ByteListData* data) { return read_record(device_status_stream_, data); }

// ---- statistics and waiting ------------------------------------------------------------

namespace {

// Runs `op` on the slot numbered `stream` (slot order); -4 when out of range.
template <typename Op>
int on_slot(QZDevice& device, int stream, Op op) {
  switch (stream) {
#define QZ_SLOT_CASE(stem, ENUM, StreamType, SampleType, accessor, name, start) \
  case QZ_STREAM_##ENUM:                                                      \
    return op(device.stem##_);
    QZ_STREAM_TABLE(QZ_SLOT_CASE)
#undef QZ_SLOT_CASE
    default:
      return -4;
  }
}

}  // namespace

int QZDevice::get_stream_stats(int stream, QZStreamStats* stats) {
  return on_slot(*this, stream, [stats](auto& slot) {
    slot.stats(stats);
    return 0;
  });
}

int QZDevice::wait_for_sample(int stream, uint64_t after_sequence, int timeout_ms) {
  return on_slot(*this, stream,
                 [after_sequence, timeout_ms](auto& slot) { return slot.wait_for_sample(after_sequence, timeout_ms); });
}

// ---- sample queues ----------------------------------------------------------------------

int QZDevice::enable_queue(int stream, int capacity) {
  return on_slot(*this, stream, [capacity](auto& slot) { return slot.enable_queue(capacity); });
}

int QZDevice::disable_queue(int stream) {
  return on_slot(*this, stream, [](auto& slot) {
    slot.queue_.disable();
    return 0;
  });
}

int QZDevice::get_queue_stats(int stream, QZQueueStats* stats) {
  if (stats == nullptr) return -2;
  return on_slot(*this, stream, [stats](auto& slot) {
    slot.queue_.stats(stats);
    return 0;
  });
}

namespace {

using detail::Fit;

// Whether records[k] can take a queued sample, asked before the pop takes it.
// Records that hold nothing of variable size take every sample.
template <typename Record, typename Data>
Fit fits(const Record&, const Data&) {
  return Fit::yes;
}
// Fixed records: a sample too large is handed out alone, and consumed.
template <typename Record, typename Image>
Fit fits_copy(const Record& record, const Image& image) {
  return usable_size(image) <= sizeof record.data ? Fit::yes : Fit::consume;
}
template <typename Image>
Fit fits(const ColorImageData& record, const Image& image) {
  return fits_copy(record, image);
}
Fit fits(const DepthImageData& record, const qz::DepthImage& image) { return fits_copy(record, image); }
Fit fits(const MicData& record, const qz::MicData& sample) { return fits_copy(record, sample); }
template <typename Image>
Fit fits_reference(const Image& image) {
  return usable_size(image) <= kReferenceLimit ? Fit::yes : Fit::consume;
}
template <typename Image>
Fit fits(const ColorImageDataRef&, const Image& image) {
  return fits_reference(image);
}
Fit fits(const DepthImageDataRef&, const qz::DepthImage& image) { return fits_reference(image); }
Fit fits(const MicDataRef&, const qz::MicData& sample) { return fits_reference(sample); }
template <typename Set>
Fit fits_set(const Set& set) {
  const std::size_t count = std::min<std::size_t>(set.images.size(), QZ_MAX_IMAGES);
  for (std::size_t k = 0; k < count; ++k)
    if (set.images[k].data && gray_bytes(set.images[k]) > kGrayCapacity) return Fit::consume;
  return Fit::yes;
}
Fit fits(const FisheyeImagesData&, const qz::FisheyeImages& set) { return fits_set(set); }
Fit fits(const EyetrackingImageData&, const qz::EyetrackingImage& set) { return fits_set(set); }
// Caller buffers: a sample too large stays queued for a retry with larger ones.
Fit fits(const ByteListData& record, const std::vector<unsigned char>& bytes) {
  return bytes.size() <= record.capacity && bytes.size() <= kIntMax ? Fit::yes : Fit::keep;
}
Fit fits(const IrisData& record, const qz::QZ_IRIS_DATA& iris) {
  const bool fit = iris.leftIris.size() <= record.left_capacity && iris.rightIris.size() <= record.right_capacity &&
                   iris.leftIris.size() + iris.rightIris.size() <= kIntMax;
  return fit ? Fit::yes : Fit::keep;
}
template <typename Record, typename List>
Fit fits_objects(const Record& record, const List& objects) {
  if (objects.size() > record.object_capacity || objects.size() > kIntMax) return Fit::keep;
  for (const auto& object : objects)
    if (object.keypoints.size() > record.keypoint_capacity) return Fit::keep;
  return Fit::yes;
}
Fit fits(const ObjectListData& record, const std::vector<qz::Object>& objects) { return fits_objects(record, objects); }
Fit fits(const Det2dObjectListData& record, const std::vector<qz::Det2dObject>& objects) {
  return fits_objects(record, objects);
}

template <typename Slot, typename Record>
int pop_records(Slot& slot, Record* records, QZSampleInfo* infos, int max_count, int timeout_ms, bool lend) {
  if (records == nullptr || max_count <= 0 || !detail::records_valid(records, max_count)) return -2;
  using Data = std::remove_reference_t<decltype(slot.data_)>;
  return slot.queue_.pop(
      records, infos, max_count, timeout_ms, lend,
      [](Record& record, const Data& sample, const QZSampleInfo& info) { return fill_record(&record, sample, info); },
      [](const Record& record, const Data& sample) { return fits(record, sample); });
}

}  // namespace

#define QZ_LEND_COPY false
#define QZ_LEND_REF true
#define QZ_DEFINE_POP(getter, stem, Record, kind)                                                    \
  int QZDevice::pop_##getter(Record* records, QZSampleInfo* infos, int max_count, int timeout_ms) { \
    return pop_records(stem##_, records, infos, max_count, timeout_ms, QZ_LEND_##kind);             \
  }
QZ_READER_TABLE(QZ_DEFINE_POP)
#undef QZ_DEFINE_POP
#undef QZ_LEND_REF
#undef QZ_LEND_COPY

// ---- camera settings -----------------------------------------------------------------

namespace {

// No lock: started_ is atomic, and stream_ is stored before started_ is set
// and never emptied while the device lives.
template <typename Slot, typename Request>
int apply_setting(Slot& slot, Request request) {
  if (!slot.started_) {
    error_line(slot.name_, " not started");
    return -1;
  }
  return request(*slot.stream_) ? 1 : 0;
}

}  // namespace

#define QZ_PASS_BYVAL(value) value
#define QZ_PASS_BYREF(value) copy
#define QZ_COPY_BYVAL(type, value)
#define QZ_COPY_BYREF(type, value) const type copy = value;
#define QZ_DEFINE_SETTER(name, camera, type, value, request, pass)                         \
  int QZDevice::set_##name(type value) {                                                   \
    return apply_setting(camera##_, [value](auto& stream) {                                \
      QZ_COPY_##pass(type, value) return stream.request(QZ_PASS_##pass(value));            \
    });                                                                                    \
  }
QZ_SETTING_TABLE(QZ_DEFINE_SETTER)
#undef QZ_DEFINE_SETTER
#undef QZ_COPY_BYREF
#undef QZ_COPY_BYVAL
#undef QZ_PASS_BYREF
#undef QZ_PASS_BYVAL

// ---- discovery ---------------------------------------------------------------------

std::map<std::string, std::shared_ptr<qz::Device>> QZDeviceTool::get_devices(double timeout) {
  return discover(timeout);
}

std::shared_ptr<qz::Device> QZDeviceTool::get_device(const std::string& serial_number, double timeout) {
  const auto devices = discover(timeout);
  auto it = devices.find(serial_number);
  return it == devices.end() ? nullptr : it->second;
}

// ---- the registry's read path (qz_registry.h) --------------------------------------

namespace detail {

__thread ReaderMark* t_reader_mark = nullptr;
__thread ClosingDevice* ClosingDevice::current_ = nullptr;
std::atomic<QZDevice*> g_device_table[kDeviceTableSize];

namespace {

// Registers for expedited private membarrier(2); false where the kernel (or
// a sandbox, or valgrind) does not offer it, and readers then fence.
bool register_heavy_barrier() {
#ifdef __linux__
  const long commands = ::syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0);
  if (commands < 0 || !(commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) ||
      !(commands & MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED))
    return false;
  return ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
#else
  return false;
#endif
}

// Makes every running thread of the process pass a full memory barrier.
void heavy_barrier() {
#ifdef __linux__
  if (::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) == 0) return;
#endif
  // Registered at load, so this cannot fail; should it, readers that did not
  // fence could still hold the device: stop everything rather than free it.
  std::abort();
}

}  // namespace

// Dynamic initialisation of the library, before any entry point can run.
const bool g_heavy_close_barrier = register_heavy_barrier();

namespace {

std::atomic<ReaderMark*> g_reader_marks{nullptr};

// Gives the thread's mark back when the thread ends.
struct MarkReturn {
  ReaderMark* mark = nullptr;
  ~MarkReturn() {
    if (!mark) return;
    t_reader_mark = nullptr;
    mark->in_use.store(false, std::memory_order_release);
  }
};
thread_local MarkReturn t_mark_return;

}  // namespace

ReaderMark* attach_reader_mark() {
  ReaderMark* mark = nullptr;
  for (ReaderMark* m = g_reader_marks.load(std::memory_order_acquire); m; m = m->next) {
    bool free = false;
    if (m->in_use.compare_exchange_strong(free, true, std::memory_order_acquire)) {
      mark = m;
      break;
    }
  }
  if (!mark) {
    mark = new ReaderMark;  // listed for good: marks are reused, never freed
    mark->in_use.store(true, std::memory_order_relaxed);
    ReaderMark* head = g_reader_marks.load(std::memory_order_relaxed);
    do {
      mark->next = head;
    } while (!g_reader_marks.compare_exchange_weak(head, mark, std::memory_order_release, std::memory_order_relaxed));
  }
  t_mark_return.mark = mark;
  t_reader_mark = mark;
  return mark;
}

void DeviceAccess::resolve_slowly(int instance_id) {
  ReaderMark* mark = t_reader_mark;
  if (!mark) {
    mark = attach_reader_mark();
    enter_read(mark);
    device_ = find_listed(instance_id);
    if (device_) {
      name_device(mark, device_);
      mark_ = mark;
      return;
    }
    leave_read(mark);
  }
  held_ = lookup_instance(instance_id);
  device_ = held_.get();
}

void drop_deferred(ReaderMark* mark) noexcept {
  // Destructors may run here; they do not enter read sections.
  std::vector<std::shared_ptr<QZDevice>> devices;
  devices.swap(mark->deferred);
}

namespace {

// Waits until every reader that may be using `device` and was inside a read
// section when this was called has left it. Readers that enter later cannot
// find it: it left the table before the call. A reader that names another
// device in its mark is not waited for, so a close never waits for long
// calls on other devices. A reader that keeps calling ends its section
// within one call, so the wait is about one getter long; sleeping starts
// only for a reader that is not running (preempted inside its call).
void wait_for_readers(const QZDevice* device) {
  if (g_heavy_close_barrier) heavy_barrier();
  const ReaderMark* self = t_reader_mark;
  for (ReaderMark* mark = g_reader_marks.load(std::memory_order_acquire); mark; mark = mark->next) {
    if (mark == self) continue;  // our own section ends after the caller's drop is deferred
    const uint64_t seen = mark->count.load(std::memory_order_seq_cst);
    if ((seen & 1) == 0) continue;
    // Read after the count: a device named here was named in this section.
    const QZDevice* in_use = mark->device.load(std::memory_order_acquire);
    if (in_use && in_use != device && in_use != ReaderMark::several()) continue;
    for (int round = 0; mark->count.load(std::memory_order_acquire) == seen; ++round) {
      if (round < 256)
        cpu_relax();
      else if (round < 512)
        std::this_thread::yield();
      else
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
}

unsigned table_slot(int instance_id, int probe) {
  return (static_cast<unsigned>(instance_id) + static_cast<unsigned>(probe)) % kDeviceTableSize;
}

// Under map_mutex.
void list_device(QZDevice* device) {
  for (int probe = 0; probe < kDeviceProbes; ++probe) {
    auto& slot = g_device_table[table_slot(device->instance_id_, probe)];
    if (!slot.load(std::memory_order_relaxed)) {
      slot.store(device, std::memory_order_seq_cst);
      return;
    }
  }
  // All its slots are taken: the maps serve this one.
}

// Under map_mutex. The caller waits for readers before the device may go.
void unlist_device(const QZDevice* device) {
  for (int probe = 0; probe < kDeviceProbes; ++probe) {
    auto& slot = g_device_table[table_slot(device->instance_id_, probe)];
    if (slot.load(std::memory_order_relaxed) == device) slot.store(nullptr, std::memory_order_seq_cst);
  }
}

// Drops the registry's last shares of a device that left the table: after
// the readers still using it are done, or, when this thread itself is inside
// a read section (a close from within a call), when that section ends.
void retire(std::shared_ptr<QZDevice>& device) {
  wait_for_readers(device.get());
  ReaderMark* self = t_reader_mark;
  if (self && self->depth > 0)
    self->deferred.push_back(std::move(device));
  else
    device.reset();
}

}  // namespace
}  // namespace detail

// ---- registry ----------------------------------------------------------------------

std::shared_ptr<QZDevice> QZDeviceTool::create_instance(const std::string& serial_number, bool slam,
                                                         bool clamp_stream, bool color_camera, bool fisheye_cameras) {
  bool refused;
  return detail::open_instance(serial_number, slam, clamp_stream, color_camera, fisheye_cameras, refused);
}

std::shared_ptr<QZDevice> detail::open_instance(const std::string& serial_number, bool slam, bool clamp_stream,
                                                bool color_camera, bool fisheye_cameras, bool& refused) {
  auto& ser_qzdevice_map_ = QZDeviceTool::ser_qzdevice_map_;
  auto& id_qzdevice_map_ = QZDeviceTool::id_qzdevice_map_;
  refused = false;
  QZDeviceTool::release_parked_devices();
  {
    std::lock_guard<std::mutex> lock(map_mutex);
    auto it = ser_qzdevice_map_.find(serial_number);
    if (it != ser_qzdevice_map_.end()) return it->second;
  }
  if (QZDevice::instance_ids_exhausted()) {
    error_line(kNoIdLeft);
    refused = true;
    return nullptr;
  }
  const auto devices = discover(kDiscoveryTimeout);
  auto found = devices.find(serial_number);
  if (found == devices.end()) return nullptr;

  std::shared_ptr<QZDevice> device(
      new QZDevice(found->second, slam, clamp_stream, color_camera, fisheye_cameras), &dispose_device);
  if (!device->initialized_) {
    refused = true;  // no instance id was left, or the serial's last device still holds its streams
    return nullptr;
  }
  std::shared_ptr<QZDevice> replaced;  // a device under the same id, should there be one
  {
    std::unique_lock<std::mutex> lock(map_mutex);
    auto it = ser_qzdevice_map_.find(serial_number);
    if (it != ser_qzdevice_map_.end()) {
      // Another caller opened it meanwhile: use theirs, drop ours outside
      // the lock (it has no running stream).
      std::shared_ptr<QZDevice> other = it->second;
      lock.unlock();
      device.reset();
      return other;
    }
    if (const int holder = holder_of(serial_number, device.get())) {
      // Its last device was let go of while this one was made, and still
      // holds the streams: this one must not run them too.
      lock.unlock();
      holder_line(serial_number, holder);
      device.reset();
      refused = true;
      return nullptr;
    }
    ser_qzdevice_map_[serial_number] = device;
    std::shared_ptr<QZDevice>& entry = id_qzdevice_map_[device->instance_id_];
    replaced = std::move(entry);
    entry = device;
    if (replaced) {
      detail::unlist_device(replaced.get());
      note_let_go(*replaced);
    }
    detail::list_device(device.get());
  }
  if (replaced) detail::retire(replaced);
  try {
    // Only the streams: a device another thread closed meanwhile must not be
    // bound again behind the registry's back (its starts then fail).
    device->start_selected(slam, clamp_stream, color_camera, fisheye_cameras);
  } catch (...) {
    // The caller will read a failure as "nothing opened": close the device
    // again (stopped while registered, as any close) before passing the
    // exception on.
    const std::exception_ptr failure = std::current_exception();
    // A qz_uninit of the id, published meanwhile, closes it at the same time
    // otherwise: one close at a time, as for two qz_uninit.
    detail::ClosingDevice closing(*device);
    bool closed = false;
    try {
      device->uninit();
      closed = true;
    } catch (...) {
    }
    if (!closed) {
      // The SDK will not stop what was started: the device is open, and the
      // caller is told so by its id rather than by a failure.
      failure_line(failure, ("Device " + serial_number + " stays open: ").c_str(),
                   " (its streams could not all be stopped).");
      return device;
    }
    {
      std::lock_guard<std::mutex> lock(map_mutex);
      auto by_serial = ser_qzdevice_map_.find(serial_number);
      if (by_serial != ser_qzdevice_map_.end() && by_serial->second == device) ser_qzdevice_map_.erase(by_serial);
      auto by_id = id_qzdevice_map_.find(device->instance_id_);
      if (by_id != id_qzdevice_map_.end() && by_id->second == device) id_qzdevice_map_.erase(by_id);
      detail::unlist_device(device.get());
      device->retired_ = true;
      note_let_go(*device);
    }
    // Calls that found it in the table finish before it may go.
    detail::wait_for_readers(device.get());
    std::rethrow_exception(failure);
  }
  return device;
}

int QZDeviceTool::release_parked_devices() {
  if (!any_parked) return 0;
  std::vector<std::shared_ptr<ParkedEntry>> retry;
  {
    std::lock_guard<std::mutex> lock(parked_mutex());
    for (const auto& entry : parked())
      if (!entry->retrying) {
        entry->retrying = true;
        retry.push_back(entry);
      }
  }
  // Outside the lock: a release makes SDK requests and may destroy a device.
  std::vector<const ParkedEntry*> released;
  for (const auto& entry : retry)
    if (entry->release()) released.push_back(entry.get());
  std::lock_guard<std::mutex> lock(parked_mutex());
  for (const auto& entry : retry) entry->retrying = false;
  auto& entries = parked();
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&released](const std::shared_ptr<ParkedEntry>& entry) {
                                 return std::find(released.begin(), released.end(), entry.get()) != released.end();
                               }),
                entries.end());
  any_parked = !entries.empty();
  return static_cast<int>(entries.size());
}

std::shared_ptr<QZDevice> QZDeviceTool::get_instance(int instance_id) {
  std::lock_guard<std::mutex> lock(map_mutex);
  auto it = id_qzdevice_map_.find(instance_id);
  return it == id_qzdevice_map_.end() ? nullptr : it->second;
}

std::shared_ptr<QZDevice> QZDeviceTool::get_instance(const std::string& serial_number) {
  std::lock_guard<std::mutex> lock(map_mutex);
  auto it = ser_qzdevice_map_.find(serial_number);
  return it == ser_qzdevice_map_.end() ? nullptr : it->second;
}

// The device leaves the maps and the table under the lock; its line, the
// wait for its last readers and the drop of the registry's share (which may
// run the destructor) come after it, so that no other registry call waits
// for them.
void QZDeviceTool::destroy_instance(const std::string& serial_number) {
  std::shared_ptr<QZDevice> device;
  {
    std::lock_guard<std::mutex> lock(map_mutex);
    auto it = ser_qzdevice_map_.find(serial_number);
    if (it == ser_qzdevice_map_.end()) return;
    device = it->second;
    ser_qzdevice_map_.erase(it);
    id_qzdevice_map_.erase(device->instance_id_);
    detail::unlist_device(device.get());
    device->retired_ = true;
    note_let_go(*device);
  }
  // After the lock: a log handler that reaches the registry must not find
  // it held.
  info_line("qzdevice destroy with serial_number ", serial_number);
  // Nothing starts on it any more; what still runs keeps its serial from
  // opening again until it stops.
  close_slots(*device);
  detail::retire(device);  // may run the destructor here
  release_parked_devices();
}

void QZDeviceTool::destroy_instance(int instance_id) {
  std::shared_ptr<QZDevice> device;
  {
    std::lock_guard<std::mutex> lock(map_mutex);
    auto it = id_qzdevice_map_.find(instance_id);
    if (it == id_qzdevice_map_.end()) return;
    device = it->second;
    ser_qzdevice_map_.erase(device->serial_number_);
    id_qzdevice_map_.erase(it);
    detail::unlist_device(device.get());
    device->retired_ = true;
    note_let_go(*device);
  }
  info_line("qzdevice destroy with id ", instance_id);
  // Nothing starts on it any more; what still runs keeps its serial from
  // opening again until it stops.
  close_slots(*device);
  detail::retire(device);
  release_parked_devices();
}

}  // namespace jb_qz
