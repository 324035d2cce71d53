// The registry of open devices (qz_registry.cpp): what the device and the C
// entry points use of it.
//
// Who owns a device. The registry's two maps hold the one registry share of
// every open device (besides callers' handles and the calls running on it).
// destroy_instance lets go of that share. A device the registry let go of is
// owned by whoever still holds a handle, and the registry only keeps a note
// of it (its let-go list: no reference) until it is destroyed, so that its
// serial does not open again while it may still stop or unregister the SDK
// stream objects a new device would share. The registry's deleter destroys a
// device only once the SDK let go of its callbacks and streams; one the SDK
// keeps is parked: the parked list owns it from then on (a plain pointer,
// never freed while kept, retried at every open and close, deleted by its
// own release), and so it does for the streams of a directly owned device
// destroyed with a callback still registered. The device never owns or
// reaches these lists except through the functions below; the lists never
// keep a device alive that has no reason to stay.
//
// The read path. The two registry maps under map_mutex stay the authority.
// Beside them, a
// small table indexed by instance id holds plain pointers to the registered
// devices; it is written only under map_mutex and read without any lock.
// A reader announces itself in its thread's mark (an odd count) before it
// looks at the table and until it is done with the device; removing a device
// from the table then waits for every reader that was inside at that moment
// (a grace period), and only then may the device be destroyed. The cost of a
// call is one store to the thread's own cache line on the way in and one on
// the way out; no reference count shared between threads is touched.
//
// Light readers. The getters of fixed samples read only the record a store
// published and the slot's name (for the no-data line), never an SDK buffer
// or a lock. Their sections say so in the mark, and a close does not wait
// for them: it waits for the other readers, releases everything the device
// holds of the SDK, and hands the device's memory to the freer, a thread of
// the library's own that frees it once every light reader that could still
// hold it has left (the last of them, leaving, may free it first). A reader
// the scheduler preempted inside such a getter therefore holds up no close.
//
// Fences. A reader's count must be visible before its look at the table.
// Other readers' stores are full fences (cheap beside what those calls do),
// so a close sees them exactly. A light reader's store is a plain store
// where the freer can make every thread of the process pass a memory
// barrier (membarrier(2)) before it looks at the marks: that barrier can
// take milliseconds on a loaded machine, and it is the freer that waits for
// it, never a close. Without it, light readers fence too.
#ifndef QZ_REGISTRY_H
#define QZ_REGISTRY_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qz_device.h"
#include "qz_log.h"

namespace jb_qz {
namespace detail {

constexpr double kDiscoveryTimeout = 5.0;
constexpr const char* kNoIdLeft = "No instance id left: no further device can be opened.";

// Keeps what the SDK would not let go of (see above): `release` retries and
// answers true once done.
void park(const std::string& serial, int id, std::function<bool()> release) noexcept;
// The id of a device other than `self` that may still use the SDK streams
// of `serial` (parked, or let go by the registry and not yet closed), or 0.
int holder_of(const std::string& serial, const QZDevice* self);
// "Device <serial> not opened: device <holder> still holds its streams."
void holder_line(const std::string& serial, int holder);

template <typename... Tail>
void teardown_line(const std::exception_ptr& failure, const Tail&... tail) noexcept {
  failure_line(failure, "QZDevice teardown failed: ", tail...);
}

// One thread's reader mark. Marks are never freed: a thread that ends gives
// its mark back for the next thread to use.
struct alignas(64) ReaderMark {
  // Bit 0: inside a read section; bit 1: the section is light (see above).
  // Each section moves the count on by 4, so a closer that saw a value
  // knows the section is over once the count differs.
  std::atomic<uint64_t> count{0};
  // The device the current section uses: null until it is known (and between
  // sections), several() when nested sections use more than one.
  std::atomic<const QZDevice*> device{nullptr};
  std::atomic<bool> in_use{false};
  // Set when the outermost section must do more on its way out: a drop
  // deferred to it (below), or a device whose memory waited for it (set by
  // the freer or a close that did not wait for a light section). See
  // leave_slowly.
  std::atomic<bool> slow_exit{false};
  int depth = 0;  // nested sections; owner thread only
  // Devices this thread closed from inside its own read section: their last
  // registry reference is dropped when the outermost section ends.
  std::vector<std::shared_ptr<QZDevice>> deferred;
  ReaderMark* next = nullptr;  // fixed once the mark is listed

  static const QZDevice* several() { return reinterpret_cast<const QZDevice*>(alignof(QZDevice)); }
};

extern __thread ReaderMark* t_reader_mark __attribute__((tls_model("initial-exec")));
ReaderMark* attach_reader_mark();

// The id-indexed table: an id lives in one of kDeviceProbes slots starting at
// id mod kDeviceTableSize. A device that finds them all taken is not listed
// and is found through the maps instead.
constexpr int kDeviceTableSize = 256;
constexpr int kDeviceProbes = 4;
extern std::atomic<QZDevice*> g_device_table[kDeviceTableSize];

// True when the freer makes every thread of the process execute a memory
// barrier before it looks at the marks (see "Fences" above). Fixed before
// any entry point can run.
extern const bool g_heavy_close_barrier;

constexpr uint64_t kInside = 1;
constexpr uint64_t kLight = 2;

// A section begun inside another (a log handler that calls in).
void enter_nested(ReaderMark* mark) noexcept;
// The outermost section ended with a drop deferred to it, or a close that
// did not wait for it left a device's memory to its way out.
void leave_slowly(ReaderMark* mark) noexcept;

// Publishes the section's count; the table load that follows must not pass
// it (see "Fences" above).
__attribute__((always_inline)) inline void publish_count(ReaderMark* mark, uint64_t count) noexcept {
  if ((count & kLight) && g_heavy_close_barrier) {
    // Release (a plain store on x86): whoever reads this count or a later
    // one also sees the thread's earlier sections as over.
    mark->count.store(count, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    mark->count.store(count, std::memory_order_seq_cst);
  }
}

// A section of a light reader (`light`) or of any other call.
__attribute__((always_inline)) inline void enter_read(ReaderMark* mark, bool light = false) noexcept {
  if (__builtin_expect(mark->depth++ == 0, 1))
    publish_count(mark, mark->count.load(std::memory_order_relaxed) | (light ? kInside | kLight : kInside));
  else
    enter_nested(mark);
}

// Names the device a section that is not light uses, so that closes of
// other devices need not wait for it. Nested sections name "several" as
// they begin (enter_nested).
__attribute__((always_inline)) inline void name_device(ReaderMark* mark, const QZDevice* device) noexcept {
  if (mark->depth == 1) mark->device.store(device, std::memory_order_relaxed);
}

__attribute__((always_inline)) inline void leave_read(ReaderMark* mark) noexcept {
  if (--mark->depth == 0) {
    if (mark->device.load(std::memory_order_relaxed)) mark->device.store(nullptr, std::memory_order_relaxed);
    // Release: everything this section did with the device happens before
    // the closer's grace period ends (or the free of a device it read).
    mark->count.store((mark->count.load(std::memory_order_relaxed) | (kInside | kLight)) + 1,
                      std::memory_order_release);
    if (__builtin_expect(mark->slow_exit.load(std::memory_order_relaxed), 0)) leave_slowly(mark);
  }
}

// The listed device with this id, or null. Inside a read section only.
__attribute__((always_inline)) inline QZDevice* find_listed(int instance_id) noexcept {
  for (int probe = 0; probe < kDeviceProbes; ++probe) {
    const unsigned slot = (static_cast<unsigned>(instance_id) + static_cast<unsigned>(probe)) % kDeviceTableSize;
    QZDevice* device = g_device_table[slot].load(std::memory_order_seq_cst);
    if (device && device->instance_id_ == instance_id) return device;
  }
  return nullptr;
}

// Runs `op` on the device with this id, or answers `unknown`: a listed
// device under the thread's reader mark, any other registered device
// through a shared handle (lookup_instance, which also writes "Invalid
// instance_id: " when there is none). For calls that return promptly: a
// call that may block would hold up every close behind its grace period; it
// takes the shared handle (lookup_instance) instead.
//
// `kLight`: the call is a getter of a fixed sample (reads only the slot's
// published record and name; see "Light readers" above).
//
// Inlined into every entry point: the lookup is a few loads and two stores
// to the thread's own line, less than a call would cost.
template <bool kLight, typename Op>
__attribute__((always_inline)) inline int on_listed_device(int instance_id, int unknown, Op& op) {
  ReaderMark* mark = t_reader_mark;
  if (__builtin_expect(mark == nullptr, 0)) mark = attach_reader_mark();  // the thread's first call
  enter_read(mark, kLight);
  if (QZDevice* device = find_listed(instance_id); __builtin_expect(device != nullptr, 1)) {
    if (!kLight) name_device(mark, device);
    struct Leave {
      ReaderMark* mark;
      ~Leave() { leave_read(mark); }
    } leave{mark};
    return op(*device);
  }
  leave_read(mark);
  // Not listed (its table slots are taken) or unknown.
  const std::shared_ptr<QZDevice> held = lookup_instance(instance_id);
  if (!held) return unknown;
  return op(*held);
}

// QZDeviceTool::create_instance, which also tells an open the library
// refused (`refused`: no instance id left, or the serial's last device still
// holds its streams) from a serial that is not attached.
std::shared_ptr<QZDevice> open_instance(const std::string& serial_number, bool slam, bool clamp_stream,
                                        bool color_camera, bool fisheye_cameras, bool& refused);

// A close this thread is running (qz_uninit, an open's rollback), holding
// the device's close_mutex_. A close of the same device reached from inside
// it (a log handler that closes the device whose line it got) must not wait
// for itself; on_this_thread() tells it so.
class ClosingDevice {
 public:
  explicit ClosingDevice(QZDevice& device) : device_(&device), outer_(current_), lock_(device.close_mutex_) {
    current_ = this;
  }
  ~ClosingDevice() { current_ = outer_; }
  ClosingDevice(const ClosingDevice&) = delete;
  ClosingDevice& operator=(const ClosingDevice&) = delete;

  static bool on_this_thread(const QZDevice* device) noexcept {
    for (const ClosingDevice* close = current_; close; close = close->outer_)
      if (close->device_ == device) return true;
    return false;
  }

 private:
  static __thread ClosingDevice* current_;  // innermost close of this thread

  const QZDevice* const device_;
  ClosingDevice* const outer_;
  std::lock_guard<std::mutex> lock_;
};

}  // namespace detail
}  // namespace jb_qz

#endif  // QZ_REGISTRY_H
