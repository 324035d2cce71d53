// qzlib's C++ classes: the stream slot QZStream, the device QZDevice and the
// device registry QZDeviceTool. The C interface (qzlib.h) is a thin layer
// over these; C++ programs may use them directly.
//
// Changes in 2.0 for C++ callers (the class layouts changed: rebuild against
// libqzlib.so.2):
// - QZStream has a new member `published_`, the seqlock count of slots whose
//   samples are small and trivially copyable (kLockFreeRead: poses, IMU,
//   orientation, events, clamp, gesture, GPS distance, magnetometer and gaze
//   samples). Their getters read `has_data_` and `data_` without the slot
//   lock (read_published(), with `sequence_` and `stored_at_ns_`). The SDK
//   thread still writes them under `mutex_`, so locking `mutex_` and reading
//   `data_` still gives one whole sample; but nothing other than the slot
//   may write these members of a slot that is in use.
// - Slot locks are taken by spinning briefly before sleeping
//   (detail::lock_spinning); the type is still std::mutex.
// - The reference getters hand their holder (`*_ref_data_`) its new share by
//   an atomic exchange outside the slot lock; read the holders with
//   std::atomic_load while reference getters may run.
// - The C entry points resolve ids without taking `map_mutex` and without
//   copying the device's shared handle; `qz_uninit` waits for the calls
//   still running on the device and destroys it before it returns, unless a
//   class-interface caller (or a blocking call: a wait with a time-out)
//   still holds a handle. `map_mutex` and the two maps remain the registry;
//   change them only through create_instance and destroy_instance.
#ifndef QZ_DEVICE_H
#define QZ_DEVICE_H

#include <unistd.h>

#include <array>
#include <atomic>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "qz_queue.h"
#include "qz_sdk.h"
#include "qz_streams.h"
#include "qzlib.h"
#include "qzlib_export.h"

namespace jb_qz {

namespace detail {

// Builds one diagnostic line. Up to 4 KiB it lives on the stack and nothing
// is allocated, so it is safe on getter paths and inside exception handlers;
// a longer line (a long device-information value or serial number) moves to
// the heap and is written whole. Only if that allocation fails is the line
// cut, and then it ends in "..." rather than silently.
class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() {
    if (text_ != inline_) std::free(text_);
  }

  void add(std::string_view text) noexcept {
    if (cut_) return;
    if (!reserve(text.size())) {
      text = text.substr(0, capacity_ - kTail - size_);
      cut_ = true;
    }
    std::memcpy(text_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  void add(const char* text) noexcept { add(std::string_view(text ? text : "")); }
  void add(const std::string& text) noexcept { add(std::string_view(text)); }
  template <typename Int, typename = std::enable_if_t<std::is_integral_v<Int>>>
  void add(Int value) noexcept {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    add(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  // Ends the line with a newline; a NUL follows it (not counted), so the
  // text can also be handed on as a C string.
  char* line() noexcept {
    if (cut_) {
      const std::size_t mark = std::min<std::size_t>(3, size_);
      std::memset(text_ + size_ - mark, '.', mark);
    }
    text_[size_] = '\n';
    text_[size_ + 1] = '\0';
    return text_;
  }
  // Bytes of the ended line, the newline included.
  std::size_t size() const noexcept { return size_ + 1; }

 private:
  static constexpr std::size_t kTail = 2;  // room for the newline and the NUL

  bool reserve(std::size_t more) noexcept {
    if (more <= capacity_ - kTail - size_) return true;
    if (more > (std::numeric_limits<std::size_t>::max() - kTail) / 2 - size_) return false;
    const std::size_t want = std::max(capacity_ * 2, size_ + more + kTail);
    char* bigger = static_cast<char*>(std::malloc(want));
    if (!bigger) return false;
    std::memcpy(bigger, text_, size_);
    if (text_ != inline_) std::free(text_);
    text_ = bigger;
    capacity_ = want;
    return true;
  }

  char inline_[4096];
  char* text_ = inline_;
  std::size_t capacity_ = sizeof inline_;
  std::size_t size_ = 0;
  bool cut_ = false;
};

// Writes one ended line (text[size - 1] == '\n', text[size] == '\0') to the
// log handler the program set (qz_set_log_handler), or else to `stream` with a
// single write(2) after flushing the stream's pending stdio output, so lines
// from concurrent threads never interleave and keep the order a caller
// expects. Lines below the minimum level (qz_set_log_level) are dropped.
// Allocates nothing; defined in the library, so every line of the process
// meets the same handler.
QZLIB_EXPORT void emit_line(int level, std::FILE* stream, char* text, std::size_t size) noexcept;

// The texts of the lines are part of the interface and never change. A line
// the library adds beyond them follows the same form: progress on stdout
// ("<Name> initialized."), failures on stderr as "<entry point or object>
// failed: <reason>" (the reason the exception's own text, or "unknown
// exception"), or as a sentence ending in a full stop, and never with a
// prefix of its own.
//
// The standard stream's level: progress on stdout, failures on stderr.
inline int level_of(std::FILE* stream) noexcept { return stream == stdout ? QZ_LOG_INFO : QZ_LOG_ERROR; }

template <typename... Pieces>
void write_line(std::FILE* stream, const Pieces&... pieces) noexcept {
  LineBuffer buffer;
  (buffer.add(pieces), ...);
  char* text = buffer.line();
  emit_line(level_of(stream), stream, text, buffer.size());
}

template <typename... Pieces>
void info_line(const Pieces&... pieces) {
  write_line(stdout, pieces...);
}
template <typename... Pieces>
void error_line(const Pieces&... pieces) {
  write_line(stderr, pieces...);
}

// Caller buffers of a record: a pointer may be null only with no capacity.
template <typename Record>
bool buffers_valid(const Record&) {
  return true;
}
inline bool buffers_valid(const ByteListData& d) { return d.data || d.capacity == 0; }
inline bool buffers_valid(const IrisData& d) {
  return (d.left_iris || d.left_capacity == 0) && (d.right_iris || d.right_capacity == 0);
}
template <typename List>
bool object_buffers_valid(const List& d) {
  return (d.objects || d.object_capacity == 0) &&
         (d.keypoints || uint64_t{d.object_capacity} * d.keypoint_capacity == 0);
}
inline bool buffers_valid(const ObjectListData& d) { return object_buffers_valid(d); }
inline bool buffers_valid(const Det2dObjectListData& d) { return object_buffers_valid(d); }

// The records above, whose buffers a pop checks one by one.
template <typename Record>
constexpr bool kCallerBuffers = std::is_same_v<Record, ByteListData> || std::is_same_v<Record, IrisData> ||
                                std::is_same_v<Record, ObjectListData> || std::is_same_v<Record, Det2dObjectListData>;

// A pop's records: only those with caller buffers are looked at, so a pop
// into fixed records costs nothing per max_count.
template <typename Record>
bool records_valid(const Record* records, int count) {
  if constexpr (kCallerBuffers<Record>) {
    for (int k = 0; k < count; ++k)
      if (!buffers_valid(records[k])) return false;
  } else {
    (void)records;
    (void)count;
  }
  return true;
}

// Pause hint for spin loops.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Takes `mutex`, spinning briefly before sleeping: slot locks are held for
// a few stores, so a waiter that spins gets the lock in well under a
// microsecond, where sleeping in the kernel costs the SDK thread tens.
inline void lock_spinning(std::mutex& mutex) {
  for (int k = 0; k < 128; ++k) {
    if (mutex.try_lock()) return;
    cpu_relax();
  }
  mutex.lock();
}

// lock_guard that takes its mutex through lock_spinning.
class SpinningLock {
 public:
  explicit SpinningLock(std::mutex& mutex) : mutex_(mutex) { lock_spinning(mutex_); }
  ~SpinningLock() { mutex_.unlock(); }
  SpinningLock(const SpinningLock&) = delete;
  SpinningLock& operator=(const SpinningLock&) = delete;

 private:
  std::mutex& mutex_;
};

// lock_guard over a slot's mutex_ for readers (QZStream::lock_to_read).
template <typename Slot>
class ReadingLock {
 public:
  explicit ReadingLock(Slot& slot) : slot_(slot) { slot_.lock_to_read(); }
  ~ReadingLock() { slot_.mutex_.unlock(); }
  ReadingLock(const ReadingLock&) = delete;
  ReadingLock& operator=(const ReadingLock&) = delete;

 private:
  Slot& slot_;
};

// Samples read without the slot lock: small, trivially copyable, made of
// whole 8-byte words (poses, IMU, orientation, events, clamp values and the
// like). Images and samples holding lists or buffers go under the lock.
template <typename Data>
constexpr bool kLockFreeRead = std::is_trivially_copyable_v<Data> && alignof(Data) >= 8 &&
                               sizeof(Data) % 8 == 0 && sizeof(Data) <= 1024;

// Word access to a sample as atomics: the seqlock's writer and readers touch
// `data_` only through these, so neither side races the other.
typedef uint64_t __attribute__((may_alias)) SampleWord;

// The IMU record is the SDK's sample without the padding after its flags:
// where the layouts agree (checked here), two runs of bytes.
constexpr bool kImuInTwoRuns =
    offsetof(qz::Imu, gyroscope) == offsetof(ImuData, vector2) &&
    offsetof(qz::Imu, accelerometerValid) == offsetof(ImuData, flags) &&
    offsetof(qz::Imu, magnetometerValid) == offsetof(ImuData, flags) + 2 &&
    offsetof(qz::Imu, temperature) - offsetof(qz::Imu, magnetometer) == offsetof(ImuData, scalar) - offsetof(ImuData, vector3) &&
    offsetof(qz::Imu, timestamp) - offsetof(qz::Imu, magnetometer) == offsetof(ImuData, timestamp) - offsetof(ImuData, vector3) &&
    offsetof(qz::Imu, hostTimestamp) - offsetof(qz::Imu, magnetometer) ==
        offsetof(ImuData, timestamp_ticks) - offsetof(ImuData, vector3) &&
    sizeof(qz::Imu) - offsetof(qz::Imu, magnetometer) == sizeof(ImuData) - offsetof(ImuData, vector3);

inline void pack_imu(ImuData& record, const qz::Imu& imu) noexcept {
  // The record is packed: written through byte offsets, never through
  // misaligned double pointers.
  auto* out = reinterpret_cast<unsigned char*>(&record);
  if constexpr (kImuInTwoRuns) {
    const auto* in = reinterpret_cast<const unsigned char*>(&imu);
    std::memcpy(out, in, offsetof(ImuData, vector3));
    std::memcpy(out + offsetof(ImuData, vector3), in + offsetof(qz::Imu, magnetometer),
                sizeof(ImuData) - offsetof(ImuData, vector3));
  } else {
    const uint8_t flags[3] = {imu.accelerometerValid, imu.gyroscopeValid, imu.magnetometerValid};
    std::memcpy(out + offsetof(ImuData, vector1), imu.accelerometer, sizeof imu.accelerometer);
    std::memcpy(out + offsetof(ImuData, vector2), imu.gyroscope, sizeof imu.gyroscope);
    std::memcpy(out + offsetof(ImuData, flags), flags, sizeof flags);
    std::memcpy(out + offsetof(ImuData, vector3), imu.magnetometer, sizeof imu.magnetometer);
    std::memcpy(out + offsetof(ImuData, scalar), &imu.temperature, sizeof imu.temperature);
    std::memcpy(out + offsetof(ImuData, timestamp), &imu.timestamp, sizeof imu.timestamp);
    std::memcpy(out + offsetof(ImuData, timestamp_ticks), &imu.hostTimestamp, sizeof imu.hostTimestamp);
  }
}

// IMU queues keep records: a batch pop of a fast stream is then a copy.
template <>
struct queued_record<qz::Imu> {
  using type = ImuData;
  static void pack(ImuData& record, const qz::Imu& imu) noexcept { pack_imu(record, imu); }
};

}  // namespace detail

// Sample types without a device time stamp: their records carry the host
// time the slot stored them, so these slots read the clock for every sample
// (they are slow streams; the others read it only once asked, see
// `stamping_`).
template <typename Data>
struct stamped_on_store : std::false_type {};
template <>
struct stamped_on_store<qz::GestureData> : std::true_type {};
template <>
struct stamped_on_store<qz::GPSDistanceData> : std::true_type {};
template <>
struct stamped_on_store<qz::QZ_IRIS_DATA> : std::true_type {};
template <>
struct stamped_on_store<std::vector<unsigned char>> : std::true_type {};
template <>
struct stamped_on_store<std::vector<qz::Object>> : std::true_type {};
template <>
struct stamped_on_store<std::vector<qz::Det2dObject>> : std::true_type {};

// One stream of a device: binds the SDK stream object, starts and stops it,
// and keeps the latest sample under `mutex_`.
//
// Locks: `sequence_mutex_` makes whole start and stop sequences (SDK
// requests included) one at a time, whatever threads call them;
// `state_mutex_` guards the steps of start and stop; `mutex_` guards
// `has_data_` and `data_`. `state_mutex_` and `mutex_` are taken only under
// or without `sequence_mutex_` and never held together. Samples arrive on
// SDK threads concurrently with getters on any thread; a callback takes
// `mutex_` only.
//
// Small fixed-size samples (kLockFreeRead) are also published through a
// seqlock: the writer still holds `mutex_` (so whoever locks `mutex_` sees a
// whole `data_`), and additionally makes `published_` odd while it writes
// `has_data_` and `data_` word by word; read_published() copies them without
// any lock and retries when `published_` moved. A reader therefore never
// makes the SDK thread wait.
template <typename Stream, typename Data>
class QZStream {
 public:
  using Getter = std::function<std::shared_ptr<Stream>()>;
  static constexpr bool kIsSlam = std::is_same_v<Stream, qz::Slam>;
  static constexpr bool kIsSgbm = std::is_same_v<Stream, qz::SgbmCamera>;
  static constexpr bool kLockFreeRead = detail::kLockFreeRead<Data>;
  // Samples whose copy allocates (lists, image sets); a single image's copy
  // only shares its buffer.
  static constexpr bool kKeepsSpare =
      !std::is_trivially_copyable_v<Data> && !detail::has_byte_handle<Data>::value;

  QZStream() = default;
  QZStream(const QZStream&) = delete;
  QZStream& operator=(const QZStream&) = delete;

  // Clears the slot and names it. For a slot that is not started.
  void reset(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = false;
    stream_.reset();
    publish_has_data(false);
    callback_id_ = -1;
    name_ = name;
    closed_ = false;
  }

  // Start protocol: fetch the SDK stream once, start it, register callback.
  // True when the stream runs afterwards.
  template <typename S = Stream, typename = std::enable_if_t<!std::is_same_v<S, qz::SgbmCamera>>>
  bool init(Getter getter) {
    return start_with(getter, [](Stream& stream) {
      if constexpr (kIsSlam)
        stream.startSlam();
      else
        stream.start();
    });
  }

  // Start protocol of the SGBM camera, whose start takes a configuration text.
  template <typename S = Stream, typename = std::enable_if_t<std::is_same_v<S, qz::SgbmCamera>>>
  bool init(Getter getter, const std::string& config) {
    return start_with(getter, [&config](Stream& stream) { stream.startWithConfig(config); });
  }

  // Stop protocol. True when the stream is not running afterwards.
  //
  // Once the callback is unregistered the slot is stopped for the library,
  // whatever the SDK's stop does: no data, waiters woken with -1. A stop
  // request that throws is remembered and repeated by the next stop (or the
  // teardown), which then reports the stop done and writes the line owed.
  bool uninit() {
    std::unique_lock<std::mutex> sequence(sequence_mutex_);
    return stop_sequence(sequence);
  }

  // The stop of a device's close: the stop protocol for a slot that holds
  // something in the SDK (a callback or a stop still due), nothing for any
  // other. Decided under the sequence lock, so that a stop of this slot
  // racing on another thread (whose unregister may yet fail and keep the
  // callback) is over before, and the close sees what it left.
  void stop_held() {
    std::unique_lock<std::mutex> sequence(sequence_mutex_);
    if (started_ || stop_pending_) stop_sequence(sequence);
  }

  // For a device being closed: later starts are refused ("Device not
  // initialized."), waits and pops answer -1 and their waiters are woken, so
  // that nothing starts or waits behind the close. reopen() undoes it.
  void close() {
    {
      std::lock_guard<std::mutex> sequence(sequence_mutex_);
      closed_ = true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++stops_;
    }
    sample_cv_.notify_all();
    queue_.on_stop();
  }
  void reopen() {
    closed_ = false;
    if (started_) queue_.on_start();
  }

  // For a slot of a device bound anew: the stream object of its last binding
  // belongs to that device. A slot that still holds something in the SDK
  // keeps it, so that its stop can still be made.
  void forget_stream() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!started_ && !stop_pending_) stream_.reset();
  }

  // True while the SDK may still call this slot's callback: a stop could not
  // unregister it. Memory the callback reaches must then stay alive.
  bool holds_registration() const { return started_.load(); }

  // For a slot about to be destroyed while the SDK still holds its callback:
  // later calls return at once without touching the slot, and a call that
  // is storing a sample finishes first.
  void detach_callback() {
    if (gate_) gate_->open.store(false);
    std::lock_guard<std::mutex> lock(mutex_);
  }

  // Sample callback, on SDK threads. The lock is held only for the store and
  // a few counter updates. A sample read without the lock is stored straight
  // from the SDK's reference (copying it cannot fail). Any other sample is
  // copied before the lock and swapped in under it; the previous one is
  // released after the lock. Samples holding lists are copied into the
  // slot's spare, whose lists already have room once a few samples went
  // through, so that steady state allocates nothing; a second SDK thread
  // finding the spare busy copies into a local as before rather than wait.
  // An exception while copying (out of memory) drops the sample and leaves
  // the slot as it was: it must not reach the SDK's thread.
  void callback(const Data& sample) noexcept {
    try {
      if constexpr (kLockFreeRead) {
        store(sample);
      } else {
        if constexpr (kKeepsSpare) {
          std::unique_lock<std::mutex> spare(spare_mutex_, std::try_to_lock);
          if (spare.owns_lock()) {
            try {
              spare_ = sample;
              store(spare_);  // the spare leaves with the previous sample
            } catch (...) {
              detail::release_shared(spare_);
              throw;
            }
            // Its SDK buffers go now, as a local copy's would; its lists'
            // room stays for the next sample.
            detail::release_shared(spare_);
            return;
          }
        }
        Data copy(sample);
        store(copy);
      }
    } catch (...) {
    }
  }

  // Takes mutex_ to read the cached sample, after letting a store that
  // waits for it go first: the SDK thread must not queue behind readers.
  void lock_to_read() {
    for (int k = 0; k < 4096 && storing_.load(std::memory_order_relaxed); ++k) detail::cpu_relax();
    detail::lock_spinning(mutex_);
  }

  // Copies the cached sample into `out` (and its number and store time into
  // `info`, if given) without taking any lock: true, or false (out untouched)
  // when no sample is cached. Samples with kLockFreeRead only.
  bool read_published(Data& out, QZSampleInfo* info = nullptr) const noexcept {
    static_assert(kLockFreeRead, "this sample type is read under mutex_");
    constexpr std::size_t kWords = sizeof(Data) / sizeof(uint64_t);
    alignas(Data) unsigned char words[sizeof(Data)];
    const auto* from = reinterpret_cast<const unsigned char*>(&data_);
    for (int spins = 0;; ++spins) {
      const uint64_t before = published_.load(std::memory_order_acquire);
      if ((before & 1) == 0) {
        const bool present = __atomic_load_n(&has_data_, __ATOMIC_ACQUIRE);
        QZSampleInfo stamp{};
        if (present) {
          stamp.sequence = __atomic_load_n(&sequence_, __ATOMIC_ACQUIRE);
          stamp.stored_at_ns = __atomic_load_n(&stored_at_ns_, __ATOMIC_ACQUIRE);
          for (std::size_t w = 0; w < kWords; ++w) {
            const uint64_t word = __atomic_load_n(
                reinterpret_cast<const detail::SampleWord*>(from + w * sizeof(uint64_t)), __ATOMIC_ACQUIRE);
            std::memcpy(words + w * sizeof(uint64_t), &word, sizeof word);
          }
        }
        // The acquire loads above keep this load after them: an unchanged
        // count means no store overlapped the copy.
        if (published_.load(std::memory_order_relaxed) == before) {
          if (present) {
            std::memcpy(static_cast<void*>(&out), words, sizeof(Data));
            if (info) *info = stamp;
          }
          return present;
        }
      }
      if (spins < 64)
        detail::cpu_relax();
      else
        std::this_thread::yield();  // the writer was preempted inside its store
    }
  }

  // Statistics of the slot, one consistent snapshot.
  void stats(QZStreamStats* out) {
    stamping_.store(true, std::memory_order_relaxed);
    detail::SpinningLock lock(mutex_);
    out->started = started_ ? 1 : 0;
    out->has_data = has_data_ ? 1 : 0;
    out->samples_since_start = stored_since_start_;
    out->sequence = sequence_;
    out->dropped_while_stopped = dropped_;
    out->stored_at_ns = stored_at_ns_;
  }

  // Waits until the cached sample's sequence number exceeds `after`: 1; 0 on
  // time-out; -1 when the slot is not started or is stopped meanwhile (a stop
  // wakes every waiter). timeout_ms < 0 waits without limit.
  int wait_for_sample(uint64_t after, int timeout_ms) {
    stamping_.store(true, std::memory_order_relaxed);
    detail::lock_spinning(mutex_);
    std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
    if (has_data_ && sequence_ > after) return 1;
    if (!started_ || closed_) return -1;
    const uint64_t stops = stops_;
    auto done = [&] { return (has_data_ && sequence_ > after) || stops_ != stops; };
    ++waiters_;
    bool ready = true;
    if (timeout_ms < 0)
      sample_cv_.wait(lock, done);
    else
      ready = sample_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
    --waiters_;
    if (stops_ != stops) return -1;
    return ready ? 1 : 0;
  }

  // Gives the slot a sample queue (see qzlib.h); its entries carry store
  // times, so the clock is read from now on.
  int enable_queue(int capacity) {
    stamping_.store(true, std::memory_order_relaxed);
    return queue_.enable(capacity);
  }

  static int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  std::mutex sequence_mutex_;  // one whole start or stop sequence at a time; taken before the other two
  std::mutex state_mutex_;
  std::mutex mutex_;
  std::atomic<bool> storing_{false};  // a store waits for mutex_ (slots read under it)
  std::shared_ptr<Stream> stream_;

  // The cached sample with its number and store time, and the seqlock count
  // over them (odd while the writer, holding mutex_, changes them; used for
  // samples with kLockFreeRead only). Lock-free readers touch these cache
  // lines only, so they are kept apart from the rest of the slot.
  alignas(64) std::atomic<uint64_t> published_{0};
  bool has_data_ = false;
  uint64_t sequence_ = 0;     // samples stored since construction: the cached one's number
  int64_t stored_at_ns_ = 0;  // steady clock when the cached sample was stored; 0 unknown
  Data data_{};

  alignas(64) std::string name_;
  std::atomic<bool> started_{false};
  int callback_id_ = -1;

  // Statistics and waiting; guarded by mutex_ (like sequence_ and
  // stored_at_ns_ above).
  uint64_t stored_since_start_ = 0;  // samples stored since the last start
  uint64_t dropped_ = 0;             // samples delivered while not started
  uint64_t stops_ = 0;               // stops since construction: wakes and fails waiters
  int waiters_ = 0;
  std::condition_variable sample_cv_;
  std::atomic<bool> stamping_{stamped_on_store<Data>::value};
  // Set while the SDK stream may run with no callback of ours registered (a
  // stop request threw); the next stop or the teardown repeats the request.
  std::atomic<bool> stop_pending_{false};
  std::atomic<bool> closed_{false};  // see close()
  // Every stored sample also enters the queue while it is enabled.
  detail::SampleQueue<Data> queue_;

 private:
  // The callback's copy of a sample with lists (kKeepsSpare); between
  // samples, the displaced one with its SDK buffers released. Only ever
  // try-locked (by the callback and a stop), so no one waits for it.
  std::mutex spare_mutex_;
  Data spare_{};
  // What the SDK's copy of the registered callable reaches: the slot, behind
  // a gate that teardown closes when the SDK keeps the registration.
  struct CallbackGate {
    explicit CallbackGate(QZStream* owner) : slot(owner) {}
    QZStream* const slot;
    std::atomic<bool> open{true};
  };

  // Under sequence_mutex_: the " uninitialized." line of a started slot whose
  // SDK stop threw, written when the repeated stop succeeds.
  bool stop_line_owed_ = false;
  std::shared_ptr<CallbackGate> gate_;  // shared with every registration made

  // The stop protocol's steps (see uninit()), entered under sequence_mutex_; the lock is
  // released before the " uninitialized." line.
  bool stop_sequence(std::unique_lock<std::mutex>& sequence) {
    std::shared_ptr<Stream> stream;
    bool registered = false;
    int id = -1;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      if (!stream_) {
        detail::error_line(name_, " not initialized.");
        return false;
      }
      stream = stream_;
      if (started_) {
        started_ = false;
        registered = true;
        id = callback_id_;
        callback_id_ = -1;
      } else if (!stop_pending_) {
        return true;
      }
    }
    if (registered) {
      try {
        stream->unregisterCallback(id);
      } catch (...) {
        // The SDK still holds our callback: stay started (samples still flow)
        // so that a later stop, at the latest the device's teardown, retries.
        std::lock_guard<std::mutex> lock(state_mutex_);
        callback_id_ = id;
        started_ = true;
        throw;
      }
      stop_pending_ = true;
      stop_line_owed_ = true;
      drop_sample();
    }
    stream->stop();  // throws: the stop stays pending
    stop_pending_ = false;
    const bool announce = stop_line_owed_;
    stop_line_owed_ = false;
    // No lock of the slot is held for the line: whoever it reaches (a log
    // handler) may start or stop this stream again.
    sequence.unlock();
    if (announce) detail::info_line(name_, " uninitialized.");
    return true;
  }

  // A stopped slot shows no sample, and waiters learn of the stop.
  void drop_sample() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      publish_has_data(false);
      ++stops_;
    }
    sample_cv_.notify_all();
    queue_.on_stop();  // blocked pops fail now too
    if constexpr (kKeepsSpare) {
      // A stopped slot keeps no room for samples (a callback racing the
      // stop may keep it for now).
      std::unique_lock<std::mutex> spare(spare_mutex_, std::try_to_lock);
      if (spare.owns_lock()) spare_ = Data{};
    }
  }

  // The whole start runs under sequence_mutex_: two threads starting one
  // slot make one start request and one registration between them.

  // Stores one sample under mutex_ if the slot is started, and wakes waiters.
  template <typename Sample>
  void store(Sample& sample) {
    // The clock costs several times the lock: read it only once somebody
    // has asked this slot for statistics or waited on it.
    const int64_t now = stamping_.load(std::memory_order_relaxed) ? steady_now_ns() : 0;
    if constexpr (kLockFreeRead) {
      // Readers keep these lines shared in their caches: ask for all of them
      // for writing at once, rather than one miss after the other under the
      // lock.
      const char* from = reinterpret_cast<const char*>(&published_);
      const char* to = reinterpret_cast<const char*>(&data_ + 1);
      for (const char* line = from; line < to; line += 64) __builtin_prefetch(line, 1, 3);
    }
    bool wake, wake_pop = false;
    {
      // Readers that take the lock step back while a store waits for it. A
      // hint only (two SDK threads storing at once may clear it early), so
      // plain stores rather than a counter.
      if constexpr (!kLockFreeRead) storing_.store(true, std::memory_order_relaxed);
      detail::SpinningLock lock(mutex_);
      if constexpr (!kLockFreeRead) storing_.store(false, std::memory_order_relaxed);
      if (!started_) {
        ++dropped_;
        return;
      }
      if constexpr (kLockFreeRead) {
        publish(sample, now);
      } else {
        using std::swap;
        swap(data_, sample);  // the previous sample leaves with `sample`
        has_data_ = true;
        ++sequence_;
        stored_at_ns_ = now;
      }
      ++stored_since_start_;
      wake = waiters_ > 0;
      if (queue_.on()) wake_pop = queue_.push(data_, sequence_, now);
    }
    if (wake) sample_cv_.notify_all();
    if (wake_pop) queue_.wake();
  }

  // Writer side of the seqlock, with the sample's number and store time;
  // the caller holds mutex_.
  void publish(const Data& sample, int64_t now) {
    constexpr std::size_t kWords = sizeof(Data) / sizeof(uint64_t);
    const uint64_t count = published_.load(std::memory_order_relaxed);
    published_.store(count + 1, std::memory_order_relaxed);
    // Release on every word: a reader that sees any new word also sees the
    // odd count, so it retries.
    auto* to = reinterpret_cast<unsigned char*>(&data_);
    const auto* from = reinterpret_cast<const unsigned char*>(&sample);
    for (std::size_t w = 0; w < kWords; ++w) {
      uint64_t word;
      std::memcpy(&word, from + w * sizeof(uint64_t), sizeof word);
      __atomic_store_n(reinterpret_cast<detail::SampleWord*>(to + w * sizeof(uint64_t)), word, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&has_data_, true, __ATOMIC_RELEASE);
    __atomic_store_n(&sequence_, sequence_ + 1, __ATOMIC_RELEASE);
    __atomic_store_n(&stored_at_ns_, now, __ATOMIC_RELEASE);
    published_.store(count + 2, std::memory_order_release);
  }

  // Sets has_data_ (under mutex_), through the seqlock where readers use it.
  void publish_has_data(bool present) {
    if constexpr (kLockFreeRead) {
      const uint64_t count = published_.load(std::memory_order_relaxed);
      published_.store(count + 1, std::memory_order_relaxed);
      __atomic_store_n(&has_data_, present, __ATOMIC_RELEASE);
      published_.store(count + 2, std::memory_order_release);
    } else {
      has_data_ = present;
    }
  }

  template <typename Start>
  bool start_with(Getter& getter, Start start) {
    std::unique_lock<std::mutex> sequence(sequence_mutex_);
    if (closed_) {
      detail::error_line("Device not initialized.");
      return false;
    }
    std::shared_ptr<Stream> stream;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      if (!stream_) {
        stream_ = getter();
        if (!stream_) {
          detail::info_line(name_, " not available.");
          return false;
        }
      }
      if (started_) return true;
      stream = stream_;
      start(*stream);
    }
    // The stream runs again: a stop still pending from before is moot.
    stop_pending_ = false;
    stop_line_owed_ = false;
    {
      // Nothing is stored before started_ is set below.
      std::lock_guard<std::mutex> lock(mutex_);
      stored_since_start_ = 0;
    }
    if (!gate_) gate_ = std::make_shared<CallbackGate>(this);
    // Started before the callback is registered: the SDK may call it at once
    // (a replay plays from its first registered callback), and what it
    // delivers then is stored, not dropped as delivered while stopped.
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      started_ = true;
    }
    int id;
    try {
      id = stream->registerCallback(std::function<void(const Data&)>([gate = gate_](const Data& sample) {
        if (gate->open.load(std::memory_order_acquire)) gate->slot->callback(sample);
      }));
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(state_mutex_);
        started_ = false;
      }
      // No callback, no start: the SDK stream must not keep running unseen.
      // If even the stop fails, the next stop or the teardown repeats it.
      try {
        stream->stop();
      } catch (...) {
        stop_pending_ = true;
      }
      throw;
    }
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      callback_id_ = id;
    }
    queue_.on_start();
    sequence.unlock();  // as for " uninitialized.": the line is written with no slot lock held
    detail::info_line(name_, " initialized.");
    return true;
  }
};

class QZDeviceTool;

// One opened device: the SDK device handle, its identity and 22 stream slots.
//
// QZDevice has no lock of its own: a device's streams are started, stopped and
// the device closed from one thread at a time, while getters, setters and
// sample callbacks may run concurrently on any threads.
class QZLIB_EXPORT QZDevice {
 public:
  QZDevice(const std::string& serial_number, bool slam, bool clamp_stream, bool color_camera, bool fisheye_cameras);
  QZDevice(std::shared_ptr<qz::Device> device, bool slam, bool clamp_stream, bool color_camera, bool fisheye_cameras);
  ~QZDevice();
  QZDevice(const QZDevice&) = delete;
  QZDevice& operator=(const QZDevice&) = delete;

  // Resets every slot and leaves the device unbound. A bound device is
  // closed first (uninit: its streams are stopped); should the SDK refuse,
  // the exception passes and nothing is reset, since a slot forgotten while
  // the SDK holds its callback would let the device be freed under it.
  void _init();
  // Binds an unbound device to `device`: draws the instance id, takes over
  // serial number and device, prints the device information. Refused with
  // one line, drawing no id and leaving the device unbound:
  // - an empty handle: "Device not initialized.";
  // - a bound device: "Device <serial> already initialized.";
  // - a serial whose last device may still make requests on its SDK streams
  //   (kept while the SDK holds its callbacks or owes it a stop, or let go
  //   by the registry while a handle keeps it running): "Device <serial>
  //   not opened: device <id> still holds its streams." Kept devices are
  //   asked to let go once more first (release_parked_devices).
  // A device bound again after uninit starts the streams of its new device.
  void init_basic(std::shared_ptr<qz::Device> device);
  int init(std::shared_ptr<qz::Device> device, bool slam, bool clamp_stream, bool color_camera, bool fisheye_cameras);
  int init(const std::string& serial_number, bool slam, bool clamp_stream, bool color_camera, bool fisheye_cameras);
  // The start phase of init: start the selected streams of a bound device,
  // undoing the selection as a whole when one fails; 0 or -1.
  int start_selected(bool slam, bool clamp_stream, bool color_camera, bool fisheye_cameras);
  int uninit();
  bool sleep(int level);

  // Teardown: uninit, tried a few times; false (with the last exception)
  // when the SDK kept refusing.
  bool try_teardown(std::exception_ptr& failure) noexcept;
  // True while the SDK may still call one of this device's callbacks or run
  // one of its streams (a stop could not unregister or stop it): the device
  // must then not be freed.
  bool left_in_sdk() const;
  // Undoes the slots' close() of an uninit: the device is bound again.
  void reopen_slots();
  // True once every instance id has been handed out: no device can open.
  static bool instance_ids_exhausted();
  bool wakeup();

  // Start and stop one stream: <stem>_init() / <stem>_uninit() per stream;
  // the SGBM camera's start takes its configuration text.
#define QZ_DECLARE_START_PLAIN(stem) bool stem##_init();
#define QZ_DECLARE_START_SLAM(stem) bool stem##_init();
#define QZ_DECLARE_START_CONFIG(stem) bool stem##_init(const std::string& config);
#define QZ_DECLARE_STREAM_MEMBERS(stem, ENUM, StreamType, SampleType, accessor, name, start) \
  QZ_DECLARE_START_##start(stem) bool stem##_uninit();
  QZ_STREAM_TABLE(QZ_DECLARE_STREAM_MEMBERS)
#undef QZ_DECLARE_STREAM_MEMBERS
#undef QZ_DECLARE_START_CONFIG
#undef QZ_DECLARE_START_SLAM
#undef QZ_DECLARE_START_PLAIN

  // The getters of cached samples, one per line of QZ_READER_TABLE
  // (get_slam_data, get_imu_sensor_data, get_color_camera_data_ref, ...):
  // results as in qzlib.h.
#define QZ_DECLARE_READER(getter, stem, Record, kind) int get_##getter(Record* data);
  QZ_READER_TABLE(QZ_DECLARE_READER)
#undef QZ_DECLARE_READER
  int get_slam_pose(PoseData* data, double time);
  int get_slam_pose_at(PoseData* data, double timestamp);
  static void _pose_to_posedata(const qz::Pose& pose, PoseData& data);
  int get_color_image_metadata(int* width, int* height);
  int get_fisheye_metadata(int* widths, int* heights);

  // Statistics and waiting by stream number (QZ_STREAM_*): see qzlib.h.
  int get_stream_stats(int stream, QZStreamStats* stats);
  int wait_for_sample(int stream, uint64_t after_sequence, int timeout_ms);

  // Sample queues by stream number, and one pop per getter: see qzlib.h.
  int enable_queue(int stream, int capacity);
  int disable_queue(int stream);
  int get_queue_stats(int stream, QZQueueStats* stats);
#define QZ_DECLARE_POP(getter, stem, Record, kind) \
  int pop_##getter(Record* records, QZSampleInfo* infos, int max_count, int timeout_ms);
  QZ_READER_TABLE(QZ_DECLARE_POP)
#undef QZ_DECLARE_POP

  // Camera settings: 1 accepted, 0 refused, -1 camera not started.
#define QZ_DECLARE_SETTER(name, camera, type, value, request, pass) int set_##name(type value);
  QZ_SETTING_TABLE(QZ_DECLARE_SETTER)
#undef QZ_DECLARE_SETTER

  int instance_id_ = 0;
  std::string serial_number_;
  std::shared_ptr<qz::Device> device_;  // read and written through current_device()/set_device()
  std::atomic<bool> initialized_{false};
  // Held by qz_uninit: two closes of one device run one after the other, and
  // only the first finds it still open.
  std::mutex close_mutex_;
  // Set once the registry has let go of the device: a failed close no longer
  // reopens its slots.
  std::atomic<bool> retired_{false};

#define QZ_DECLARE_SLOT(stem, ENUM, StreamType, SampleType, accessor, name, start) \
  QZStream<StreamType, SampleType> stem##_;
  QZ_STREAM_TABLE(QZ_DECLARE_SLOT)
#undef QZ_DECLARE_SLOT

  qz::DataHandle color_camera_ref_data_;
  qz::DataHandle tof_camera_ref_data_;
  std::array<qz::DataHandle, QZ_MAX_IMAGES> fisheye_cameras_ref_data_;
  std::array<qz::DataHandle, QZ_MAX_IMAGES> eyetracking_camera_ref_data_;
  qz::DataHandle sgbm_camera_ref_data_;
  qz::DataHandle mic_stream_ref_data_;

  static std::atomic<int> instance_id_counter_;

 private:
  std::shared_ptr<qz::Device> current_device() const;
  void set_device(std::shared_ptr<qz::Device> device);
  template <typename Slot, typename Accessor>
  bool start_slot(Slot& slot, Accessor accessor);
  template <typename Slot, typename Accessor>
  bool start_slot(Slot& slot, Accessor accessor, const std::string& config);
  template <typename Slot>
  bool stop_slot(Slot& slot);
};

// Discovery and the process-wide registry of open devices. Static only.
class QZLIB_EXPORT QZDeviceTool {
 public:
  QZDeviceTool() = delete;

  static std::map<std::string, std::shared_ptr<qz::Device>> get_devices(double timeout);
  static std::shared_ptr<qz::Device> get_device(const std::string& serial_number, double timeout);

  // The open device of the serial, or a new one with the selected streams
  // started; null when the serial is not attached, no instance id is left,
  // or the serial's last device still holds its streams (see init_basic:
  // a device the SDK keeps, or one let go by destroy_instance that a
  // caller's handle keeps running; one line). A kept device is asked to let
  // go first, and the open goes ahead once it has.
  static std::shared_ptr<QZDevice> create_instance(const std::string& serial_number, bool slam, bool clamp_stream,
                                                   bool color_camera, bool fisheye_cameras);
  static std::shared_ptr<QZDevice> get_instance(int instance_id);
  static std::shared_ptr<QZDevice> get_instance(const std::string& serial_number);
  // Removes the device from the registry and closes it for starts and waits
  // (they fail from now on; waiters are woken). Streams still running stop
  // when its last handle goes, and until then its serial does not open
  // again: the new device would share their SDK stream objects.
  static void destroy_instance(int instance_id);
  static void destroy_instance(const std::string& serial_number);

  // Devices whose teardown failed because the SDK kept their callbacks or
  // streams are kept in memory and retried here, at every open and close.
  // Returns how many are still kept. While one is kept, its serial does not
  // open again (create_instance, init_basic).
  static int release_parked_devices();

  static std::map<std::string, std::shared_ptr<QZDevice>> ser_qzdevice_map_;
  static std::map<int, std::shared_ptr<QZDevice>> id_qzdevice_map_;
};

// get_instance(instance_id), writing "Invalid instance_id: <id>" to stderr
// when no open device has that id.
QZLIB_EXPORT std::shared_ptr<QZDevice> lookup_instance(int instance_id);

}  // namespace jb_qz

#endif  // QZ_DEVICE_H
