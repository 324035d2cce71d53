// QZDeviceTool: discovery and the process-wide registry of open devices
// (the two maps under map_mutex, the id table of the read path), and the
// care of the devices it let go of. The rules are in qz_registry.h.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <thread>
#include <vector>

#include "qz_device.h"
#include "qz_log.h"
#include "qz_registry.h"
#include "qz_stream.h"

#ifdef __linux__
#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace jb_qz {

namespace detail {
void release_sdk_held(QZDevice& device) noexcept;
// The device's memory goes now, or once the light readers a close saw
// inside it have left (see qz_registry.h).
void free_when_read(QZDevice* device) noexcept;
}  // namespace detail

using detail::cpu_relax;
using detail::error_line;
using detail::failure_line;
using detail::holder_line;
using detail::holder_of;
using detail::info_line;
using detail::kDiscoveryTimeout;
using detail::kNoIdLeft;
using detail::park;
using detail::teardown_line;

namespace {

// Guards both registry maps and the id table; held only around their
// operations (never while a line is written: a log handler may reach the
// registry). Always taken before any slot lock, never while holding one.
std::mutex map_mutex;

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

}  // namespace

void detail::park(const std::string& serial, int id, std::function<bool()> release) noexcept {
  try {
    auto entry = std::make_shared<ParkedEntry>(ParkedEntry{serial, id, std::move(release)});
    std::lock_guard<std::mutex> lock(parked_mutex());
    parked().push_back(std::move(entry));
    any_parked = true;
  } catch (...) {
    // No memory to note it: what it keeps stays alive all the same.
  }
}

namespace {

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
#define QZ_OPEN_SLOT(stem, ENUM, name, start) open = open || !device.stem##_.closed_;
  QZ_STREAM_TABLE(QZ_OPEN_SLOT)
#undef QZ_OPEN_SLOT
  return open || device.left_in_sdk();
}

// No slot of the device starts or waits any more (see QZStream::close).
void close_slots(QZDevice& device) {
#define QZ_CLOSE_SLOT(stem, ENUM, name, start) device.stem##_.close();
  QZ_STREAM_TABLE(QZ_CLOSE_SLOT)
#undef QZ_CLOSE_SLOT
}

}  // namespace

// The id of a device other than `self` that may still use the SDK streams
// of `serial` (parked, or let go by the registry and not yet closed), or 0.
int detail::holder_of(const std::string& serial, const QZDevice* self) {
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

void detail::holder_line(const std::string& serial, int holder) {
  error_line("Device ", serial, " not opened: device ", holder, " still holds its streams.");
}

// Releases everything a closed device still holds of the SDK: the slots'
// stream objects and cached samples (image buffers among them), the bytes
// handed out by reference, the matched sets' frames. What is left is memory
// only, the published records light readers may still be copying among it.
void detail::release_sdk_held(QZDevice& device) noexcept {
  auto release = [](auto& slot) {
    slot.forget_stream();
    std::lock_guard<std::mutex> lock(slot.mutex_);
    slot.data_ = std::remove_reference_t<decltype(slot.data_)>{};
  };
#define QZ_RELEASE_SLOT(stem, ENUM, name, start) release(device.stem##_);
  QZ_STREAM_TABLE(QZ_RELEASE_SLOT)
#undef QZ_RELEASE_SLOT
  // The bytes of every reference getter's last answer.
#define QZ_RELEASE_COPY(stem)
#define QZ_RELEASE_REF(stem) device.stem##_ref_data_ = {};
#define QZ_RELEASE_REFERENCE(getter, stem, Record, kind) QZ_RELEASE_##kind(stem)
  QZ_READER_TABLE(QZ_RELEASE_REFERENCE)
#undef QZ_RELEASE_REFERENCE
#undef QZ_RELEASE_REF
#undef QZ_RELEASE_COPY
  device.disable_sets();
}

namespace {

// Releases a device once the SDK lets go of it.
bool release_device(QZDevice* device) noexcept {
  std::exception_ptr failure;
  if (!device->try_teardown(failure) && device->left_in_sdk()) return false;
  detail::free_when_read(device);
  return true;
}

// The deleter of every device the registry creates.
void dispose_device(QZDevice* device) noexcept {
  std::exception_ptr failure;
  if (device->try_teardown(failure) || !device->left_in_sdk()) {
    detail::free_when_read(device);
    return;
  }
  teardown_line(failure, "; device ", device->instance_id_, " kept in memory while the SDK holds its streams.");
  park(device->serial_number_, device->instance_id_, [device] { return release_device(device); });
}

std::map<std::string, std::shared_ptr<qz::Device>> discover(double timeout) {
  return qz::getDevices(timeout, std::string(), nullptr, static_cast<qz::SlamStartMode>(0),
                        static_cast<qz::DeviceSupport>(0));
}

}  // namespace

// Serial map first, so that it is destroyed last (after the id map).
std::map<std::string, std::shared_ptr<QZDevice>> QZDeviceTool::ser_qzdevice_map_;
std::map<int, std::shared_ptr<QZDevice>> QZDeviceTool::id_qzdevice_map_;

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

void enter_nested(ReaderMark* mark) noexcept {
  // A nested call may use any device, and more than the published records:
  // from now on the outer section is neither tied to one device nor light.
  // Both before the nested call's table load (publish_count orders them), so
  // that a closer that finds the device gone from the table later either
  // sees the change or made its removal visible to that load.
  mark->device.store(ReaderMark::several(), std::memory_order_relaxed);
  publish_count(mark, mark->count.load(std::memory_order_relaxed) & ~kLight);
}

namespace {
void free_read_devices() noexcept;
}  // namespace

void leave_slowly(ReaderMark* mark) noexcept {
  // Cleared first: a flag set meanwhile asks again at the next way out.
  mark->slow_exit.store(false, std::memory_order_relaxed);
  if (!mark->deferred.empty()) {
    // Destructors may run here; they do not enter read sections.
    std::vector<std::shared_ptr<QZDevice>> devices;
    devices.swap(mark->deferred);
  }
  free_read_devices();
}

namespace {

// Devices a close left to the freer (see qz_registry.h). `readers` are the
// marks that were inside a section once every thread's count was visible,
// with the counts seen then; `barrier_due` until that moment. `disposed`
// once the last share went (only its memory is left then).
struct ReadDevice {
  QZDevice* device;
  bool barrier_due;
  std::vector<std::pair<const ReaderMark*, uint64_t>> readers;
  bool disposed = false;
  unsigned notes = 1;  // closes that noted it; a barrier covers those before it

  bool readers_left() const noexcept {
    if (barrier_due) return false;
    for (const auto& reader : readers)
      if (reader.first->count.load(std::memory_order_acquire) == reader.second) return false;
    return true;
  }
};

// Never destroyed: the freer may run during the process's exit.
struct ReadDevices {
  std::mutex mutex;
  std::condition_variable wake;  // the freer's
  std::vector<ReadDevice> entries;
  bool freer_started = false;
};
ReadDevices& read_devices() {
  static auto* devices = new ReadDevices;
  return *devices;
}

std::vector<ReadDevice>::iterator find_read(std::vector<ReadDevice>& entries, const QZDevice* device) {
  return std::find_if(entries.begin(), entries.end(),
                      [device](const ReadDevice& entry) { return entry.device == device; });
}

// Frees the disposed devices whose light readers have all left.
void free_read_devices() noexcept {
  std::vector<QZDevice*> done;
  {
    ReadDevices& devices = read_devices();
    std::lock_guard<std::mutex> lock(devices.mutex);
    for (auto it = devices.entries.begin(); it != devices.entries.end();) {
      if (it->disposed && it->readers_left()) {
        done.push_back(it->device);
        it = devices.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (QZDevice* device : done) delete_device(device);
}

// Every mark inside a section now, with its count; each will look for
// devices to free on its way out.
std::vector<std::pair<const ReaderMark*, uint64_t>> readers_inside() {
  std::vector<std::pair<const ReaderMark*, uint64_t>> inside;
  for (ReaderMark* mark = g_reader_marks.load(std::memory_order_acquire); mark; mark = mark->next) {
    const uint64_t seen = mark->count.load(std::memory_order_seq_cst);
    if ((seen & kInside) == 0) continue;
    inside.emplace_back(mark, seen);
    mark->slow_exit.store(true, std::memory_order_relaxed);
  }
  return inside;
}

// The freer: passes the barrier for the devices that wait for it, notes
// the readers inside then, and frees each device once they left and its
// last share went. Polls while a device waits for readers (they leave
// within a call, or when the scheduler runs them again).
void run_freer() noexcept {
#ifdef __linux__
  // Runs only when a core has nothing else to do: woken by a close, it must
  // not take the closer's core (or a reader's) from it.
  sched_param idle{};
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
#endif
  ReadDevices& devices = read_devices();
  std::unique_lock<std::mutex> lock(devices.mutex);
  for (;;) {
    // The devices that left the table before this barrier: one noted while
    // it runs waits for the next.
    std::vector<std::pair<const QZDevice*, unsigned>> due;
    bool waiting = false;
    for (const ReadDevice& entry : devices.entries) {
      if (entry.barrier_due) due.emplace_back(entry.device, entry.notes);
      waiting = waiting || entry.disposed;
    }
    if (!due.empty()) {
      lock.unlock();
      heavy_barrier();
      auto inside = readers_inside();
      lock.lock();
      for (ReadDevice& entry : devices.entries)
        if (entry.barrier_due &&
            std::find(due.begin(), due.end(), std::pair<const QZDevice*, unsigned>(entry.device, entry.notes)) != due.end()) {
          entry.barrier_due = false;
          entry.readers = inside;
        }
      continue;
    }
    if (waiting) {
      lock.unlock();
      free_read_devices();
      lock.lock();
      devices.wake.wait_for(lock, std::chrono::milliseconds(1));
    } else {
      devices.wake.wait(lock);
    }
  }
}

// Under the mutex.
void wake_freer(ReadDevices& devices) {
  if (!devices.freer_started) {
    try {
      std::thread(run_freer).detach();
      devices.freer_started = true;
    } catch (...) {
      // No thread: the readers' way out and later opens and closes free.
    }
  }
  devices.wake.notify_one();
}

}  // namespace

void free_when_read(QZDevice* device) noexcept {
  ReadDevices& devices = read_devices();
  // A device no close left to the freer, or whose readers all left, goes now.
  auto free_now = [&devices, device] {
    auto it = find_read(devices.entries, device);
    if (it == devices.entries.end()) return true;
    if (!it->readers_left()) return false;
    devices.entries.erase(it);
    return true;
  };
  bool now;
  {
    std::lock_guard<std::mutex> lock(devices.mutex);
    now = free_now();
  }
  if (!now) {
    // Outside the lock: the slots' locks are taken, SDK objects destroyed.
    release_sdk_held(*device);
    std::lock_guard<std::mutex> lock(devices.mutex);
    now = free_now();
    if (!now) {
      find_read(devices.entries, device)->disposed = true;
      wake_freer(devices);
    }
  }
  if (now) delete_device(device);  // outside the lock: a destructor runs
}

namespace {

// Waits until every reader that may be using `device` and was inside a read
// section when this was called has left it, but for light readers (see
// qz_registry.h), whose sections only keep the device's memory: the device
// is left to the freer for them. Readers that enter later cannot find it: it
// left the table before the call. A reader that names another device in its
// mark is not waited for, so a close never waits for long calls on other
// devices. A reader that keeps calling ends its section within one call, so
// the wait is about one getter long; sleeping starts only for a reader that
// is not running (preempted inside its call).
void wait_for_readers(const QZDevice* device) {
  const ReaderMark* self = t_reader_mark;
  std::vector<std::pair<const ReaderMark*, uint64_t>> light;
  for (ReaderMark* mark = g_reader_marks.load(std::memory_order_acquire); mark; mark = mark->next) {
    if (mark == self) continue;  // our own section ends after the caller's drop is deferred
    const uint64_t seen = mark->count.load(std::memory_order_seq_cst);
    if ((seen & kInside) == 0) continue;
    if (seen & kLight) {
      // Seen exactly only where light readers fence; else the freer looks.
      if (!g_heavy_close_barrier) {
        light.emplace_back(mark, seen);
        mark->slow_exit.store(true, std::memory_order_relaxed);
      }
      continue;
    }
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
  if (!g_heavy_close_barrier && light.empty()) return;
  ReadDevices& devices = read_devices();
  std::lock_guard<std::mutex> lock(devices.mutex);
  auto it = find_read(devices.entries, device);
  if (it == devices.entries.end()) {
    devices.entries.push_back(ReadDevice{const_cast<QZDevice*>(device), g_heavy_close_barrier, std::move(light)});
  } else {
    it->barrier_due = it->barrier_due || g_heavy_close_barrier;
    ++it->notes;
    it->readers.insert(it->readers.end(), light.begin(), light.end());
  }
  if (g_heavy_close_barrier) wake_freer(devices);  // the barrier can start now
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
  if (self && self->depth > 0) {
    self->deferred.push_back(std::move(device));
    self->slow_exit.store(true, std::memory_order_relaxed);
  } else {
    device.reset();
  }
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
  // Devices whose light readers left while nobody looked.
  detail::free_read_devices();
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
