// QZDevice: one opened device. Construction, binding to an SDK device,
// the start of the selected streams, teardown, power, and the start and stop
// of single streams. Its slots' operations are in qz_stream.h, its readers in
// qz_readers.cpp, its settings in qz_settings.cpp; the registry that opens
// and closes devices by serial number and id is qz_registry.cpp.
#include "qz_device.h"

#include <climits>
#include <exception>

#include "qz_log.h"
#include "qz_registry.h"
#include "qz_stream.h"

namespace jb_qz {

using detail::error_line;
using detail::holder_line;
using detail::holder_of;
using detail::info_line;
using detail::kDiscoveryTimeout;
using detail::kNoIdLeft;
using detail::teardown_line;

namespace {

// The next instance id, or 0 when none is left: an id past INT_MAX would
// wrap to a negative number that reads as an error code.
int draw_instance_id() {
  int current = QZDevice::instance_id_counter_.load();
  do {
    if (current < 0 || current == INT_MAX) return 0;
  } while (!QZDevice::instance_id_counter_.compare_exchange_weak(current, current + 1));
  return current + 1;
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
  detail::park(serial, id, [stream, callback = slot.callback_id_, unregister = registered]() mutable noexcept {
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

}  // namespace

std::atomic<int> QZDevice::instance_id_counter_{0};

bool QZDevice::instance_ids_exhausted() {
  const int current = instance_id_counter_.load();
  return current < 0 || current == INT_MAX;
}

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
#define QZ_RESET_SLOT(stem, ENUM, name, start) stem##_.reset(name);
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
#define QZ_FORGET_STREAM(stem, ENUM, name, start) stem##_.forget_stream();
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
#define QZ_CLOSE_SLOT(stem, ENUM, name, start) stem##_.close();
  QZ_STREAM_TABLE(QZ_CLOSE_SLOT)
#undef QZ_CLOSE_SLOT
#define QZ_STOP_SLOT(stem, ENUM, name, start) stop(stem##_);
  QZ_STREAM_TABLE(QZ_STOP_SLOT)
#undef QZ_STOP_SLOT
  if (failure) {
    // Still bound: its streams may be used (and closed) again.
    reopen_slots();
    std::rethrow_exception(failure);
  }
  // The streams are stopped (their pops woken with -1): the queues let go
  // of their samples and of the bytes handed out by reference.
#define QZ_DISABLE_QUEUE(stem, ENUM, name, start) stem##_.queue_->disable();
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
#define QZ_REOPEN_SLOT(stem, ENUM, name, start) stem##_.reopen();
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
#define QZ_LEFT_SLOT(stem, ENUM, name, start) \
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
#define QZ_PARK_SLOT(stem, ENUM, name, start) \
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
#define QZ_DEFINE_START_CONFIG(stem, accessor) \
  bool QZDevice::stem##_init(const std::string& config) { return start_slot(stem##_, &qz::Device::accessor, config); }
#define QZ_DEFINE_STREAM_MEMBERS(stem, ENUM, name, start) \
  QZ_START_FORM(start, QZ_DEFINE_START_PLAIN, QZ_DEFINE_START_CONFIG)(stem, QZ_STREAM_ACCESSOR(stem)) bool QZDevice::stem##_uninit() { return stop_slot(stem##_); }
QZ_STREAM_TABLE(QZ_DEFINE_STREAM_MEMBERS)
#undef QZ_DEFINE_STREAM_MEMBERS
#undef QZ_DEFINE_START_CONFIG
#undef QZ_DEFINE_START_PLAIN

}  // namespace jb_qz
