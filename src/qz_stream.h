// The operations of the stream slot QZStream (declared in qz_device.h): its
// start and stop protocols, the sample callback and its store, the seqlock
// that lets small samples be read without a lock, statistics and waiting.
// Instantiated for every kind of slot in qz_stream.cpp; the readers
// (qz_readers.cpp) use the lock-free read and the reading lock inline.
#ifndef QZ_STREAM_H
#define QZ_STREAM_H

#include <chrono>
#include <cstring>
#include <thread>

#include "qz_clock.h"
#include "qz_device.h"
#include "qz_log.h"
#include "qz_queue.h"
#include "samples/to_record.h"

namespace jb_qz {
namespace detail {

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

// Counts a library reader that holds a slot's mutex_ without having set its
// stamping_ (a pose query) in QZStream::lockers_ while it lives.
class LockerMark {
 public:
  explicit LockerMark(std::atomic<int>& lockers) : lockers_(lockers) { lockers_.fetch_add(1, std::memory_order_relaxed); }
  ~LockerMark() { lockers_.fetch_sub(1, std::memory_order_relaxed); }
  LockerMark(const LockerMark&) = delete;
  LockerMark& operator=(const LockerMark&) = delete;

 private:
  std::atomic<int>& lockers_;
};

// Word access to a published record as atomics (the thread sanitizer's
// build; see kAnnotatedSeqlock).
typedef uint64_t __attribute__((may_alias)) SampleWord;

// How the seqlock copies a record. Built for speed, the writer copies it with
// plain stores between a relaxed odd count and a release even count (with a
// release fence after the odd one), and a reader with plain loads between an
// acquire load of the count and an acquire fence: the textbook seqlock, on
// which the machine orders everything needed. The thread sanitizer does not
// model fences, so its build copies word by word with release stores and
// acquire loads instead, a form it checks: the same hand-off, slower.
constexpr bool kAnnotatedSeqlock = kThreadSanitizer;  // qz_queue.h

// The seqlock count of a published record (QZStream::published_): odd
// while a store writes, bit 1 set while a sample is cached, and a step of 4
// for every publish.
constexpr uint64_t kPublishing = 1;
constexpr uint64_t kPublishedPresent = 2;
constexpr uint64_t kPublishStep = 4;

// A published record into the caller's record: whole, except where a record
// has a gap the getter promises never to write.
template <typename Record>
inline void copy_published(Record& out, const unsigned char* record) noexcept {
  std::memcpy(static_cast<void*>(&out), record, sizeof(Record));
}
inline void copy_published(GPSDistanceData& out, const unsigned char* record) noexcept {
  GPSDistanceData in;
  std::memcpy(static_cast<void*>(&in), record, sizeof in);
  out.distance = in.distance;
  out.valid = in.valid;
  out.sequence = in.sequence;
  out.stored_at_ns = in.stored_at_ns;
}

// Samples whose copy allocates (lists, image sets); a single image's copy
// only shares its buffer. Their slots keep a spare to copy into.
template <typename Data>
constexpr bool kKeepsSpare = !std::is_trivially_copyable_v<Data> && !has_byte_handle<Data>::value;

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

}  // namespace detail

template <typename Stream, typename Data>
inline QZStream<Stream, Data>::QZStream()
    : stamping_(detail::stamped_on_store<Data>::value), queue_(std::make_unique<detail::SampleQueue<Data>>(mutex_)) {}

template <typename Stream, typename Data>
inline QZStream<Stream, Data>::~QZStream() = default;

template <typename Stream, typename Data>
inline void QZStream<Stream, Data>::reset(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = false;
  stream_.reset();
  publish_has_data(false);
  callback_id_ = -1;
  name_ = name;
  closed_ = false;
}

template <typename Stream, typename Data>
inline bool QZStream<Stream, Data>::start_plain(Getter& getter) {
  return start_with(getter, [](Stream& stream) {
    if constexpr (kIsSlam)
      stream.startSlam();
    else
      stream.start();
  });
}

// Reached only through the SGBM camera's init; the other slots have the
// member (the library instantiates every slot whole) but never call it.
template <typename Stream, typename Data>
inline bool QZStream<Stream, Data>::start_configured(Getter& getter, const std::string& config) {
  return start_with(getter, [&config](Stream& stream) {
    if constexpr (kIsSgbm) {
      stream.startWithConfig(config);
    } else {
      (void)config;
      stream.start();
    }
  });
}

template <typename Stream, typename Data>
inline bool QZStream<Stream, Data>::uninit() {
  std::unique_lock<std::mutex> sequence(sequence_mutex_);
  return stop_sequence(sequence);
}

template <typename Stream, typename Data>
inline void QZStream<Stream, Data>::stop_held() {
  std::unique_lock<std::mutex> sequence(sequence_mutex_);
  if (started_ || stop_pending_) stop_sequence(sequence);
}

template <typename Stream, typename Data>
inline void QZStream<Stream, Data>::close() {
  {
    std::lock_guard<std::mutex> sequence(sequence_mutex_);
    closed_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stops_;
  }
  sample_cv_.notify_all();
  queue_->on_stop();
}

template <typename Stream, typename Data>
inline void QZStream<Stream, Data>::reopen() {
  closed_ = false;
  if (started_) queue_->on_start();
}

template <typename Stream, typename Data>
inline void QZStream<Stream, Data>::forget_stream() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (!started_ && !stop_pending_) stream_.reset();
}

template <typename Stream, typename Data>
inline void QZStream<Stream, Data>::detach_callback() {
  if (gate_) gate_->open.store(false);
  { std::lock_guard<std::mutex> lock(mutex_); }
  settle_published();  // a store publishes its record after the lock
}

template <typename Stream, typename Data>
inline void QZStream<Stream, Data>::callback(const Data& sample) noexcept {
  try {
    if constexpr (kLockFreeRead) {
      store(sample);
    } else {
      if constexpr (detail::kKeepsSpare<Data>) {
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

template <typename Stream, typename Data>
inline void QZStream<Stream, Data>::lock_to_read() {
  for (int k = 0; k < 4096 && storing_.load(std::memory_order_relaxed); ++k) detail::cpu_relax();
  detail::lock_spinning(mutex_);
}

template <typename Stream, typename Data>
template <typename Out>
__attribute__((always_inline)) inline bool QZStream<Stream, Data>::try_read_published(Out& out,
                                                                                       bool& begun) const noexcept {
  static_assert(kLockFreeRead && std::is_same_v<Out, Record>, "this sample type is read under mutex_");
  if constexpr (detail::kAnnotatedSeqlock) {
    // The sanitizer's build reads word by word: all of it in read_published.
    (void)out;
    begun = false;
    return false;
  } else {
    const uint64_t before = published_.load(std::memory_order_acquire);
    begun = (before & (detail::kPublishing | detail::kPublishedPresent)) == detail::kPublishedPresent;
    if (!begun) return false;
    detail::copy_published(out, published_sample_.record);
    // Keeps the load below after the copy, as in read_published.
    std::atomic_thread_fence(std::memory_order_acquire);
    return published_.load(std::memory_order_relaxed) == before;
  }
}

template <typename Stream, typename Data>
template <typename Out>
__attribute__((noinline)) bool QZStream<Stream, Data>::finish_read_published(Out& out, bool begun) const noexcept {
  return read_published_from(out, nullptr, begun);
}

template <typename Stream, typename Data>
template <typename Out>
inline bool QZStream<Stream, Data>::read_published(Out& out, QZSampleInfo* info) const noexcept {
  return read_published_from(out, info, false);
}

template <typename Stream, typename Data>
template <typename Out>
inline bool QZStream<Stream, Data>::read_published_from(Out& out, QZSampleInfo* info, bool begun) const noexcept {
  static_assert(kLockFreeRead && std::is_same_v<Out, Record>, "this sample type is read under mutex_");
  constexpr std::size_t kWords = sizeof published_sample_.record / sizeof(uint64_t);
  const PublishedSample& from = published_sample_;
  // `begun`: set once a copy into `out` was begun (here or by a try before
  // this call): a sample was cached during this call, and stops leave the
  // record in place, so the record found at the end is one that was cached
  // during the call even if none is any more.
  for (int spins = 0;; ++spins) {
    const uint64_t before = published_.load(std::memory_order_acquire);
    if ((before & detail::kPublishing) == 0) {
      const bool present = (before & detail::kPublishedPresent) != 0;
      QZSampleInfo stamp;
      if constexpr (detail::kAnnotatedSeqlock) {
        stamp.sequence = __atomic_load_n(&from.sequence, __ATOMIC_ACQUIRE);
        stamp.stored_at_ns = __atomic_load_n(&from.stored_at_ns, __ATOMIC_ACQUIRE);
        if (present || begun) {
          alignas(8) unsigned char words[sizeof from.record];
          for (std::size_t w = 0; w < kWords; ++w) {
            const uint64_t word = __atomic_load_n(
                reinterpret_cast<const detail::SampleWord*>(from.record + w * sizeof(uint64_t)), __ATOMIC_ACQUIRE);
            std::memcpy(words + w * sizeof(uint64_t), &word, sizeof word);
          }
          detail::copy_published(out, words);
        }
      } else {
        stamp.sequence = from.sequence;
        stamp.stored_at_ns = from.stored_at_ns;
        // Straight into the caller's record: one copy of the record's bytes.
        if (present || begun) detail::copy_published(out, from.record);
        std::atomic_thread_fence(std::memory_order_acquire);
      }
      // The acquire loads (or the fence) above keep this load after them: an
      // unchanged count means no store overlapped the copy.
      if (published_.load(std::memory_order_relaxed) == before) {
        if (!present && !begun) return false;
        if (info) *info = stamp;
        return true;
      }
      begun = begun || present;
    }
    if (spins < 64)
      detail::cpu_relax();
    else
      std::this_thread::yield();  // the writer was preempted inside its store
  }
}

template <typename Stream, typename Data>
inline void QZStream<Stream, Data>::settle_published() const noexcept {
  if constexpr (kLockFreeRead) {
    for (int spins = 0; writing_.load(std::memory_order_acquire); ++spins) {
      if (spins < 64)
        detail::cpu_relax();
      else
        std::this_thread::yield();
    }
  }
}

template <typename Stream, typename Data>
inline void QZStream<Stream, Data>::stats(QZStreamStats* out) {
  stamping_.store(true, std::memory_order_relaxed);
  {
    detail::SpinningLock lock(mutex_);
    out->started = started_ ? 1 : 0;
    out->has_data = has_data_ ? 1 : 0;
    out->samples_since_start = stored_since_start_;
    out->sequence = sequence_;
    out->dropped_while_stopped = dropped_;
    out->stored_at_ns = stored_at_ns_;
  }
  // A getter called next finds at least the sample counted here.
  settle_published();
}

template <typename Stream, typename Data>
inline int QZStream<Stream, Data>::wait_for_sample(uint64_t after, int timeout_ms) {
  stamping_.store(true, std::memory_order_relaxed);
  detail::lock_spinning(mutex_);
  std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
  if (has_data_ && sequence_ > after) {
    lock.unlock();
    settle_published();
    return 1;
  }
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
  lock.unlock();
  // A getter called next finds at least the sample waited for.
  if (ready) settle_published();
  return ready ? 1 : 0;
}

template <typename Stream, typename Data>
inline int QZStream<Stream, Data>::enable_queue(int capacity) {
  stamping_.store(true, std::memory_order_relaxed);
  return queue_->enable(capacity);
}

template <typename Stream, typename Data>
inline bool QZStream<Stream, Data>::stop_sequence(std::unique_lock<std::mutex>& sequence) {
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

template <typename Stream, typename Data>
inline void QZStream<Stream, Data>::drop_sample() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    publish_has_data(false);
    ++stops_;
  }
  sample_cv_.notify_all();
  queue_->on_stop();  // blocked pops fail now too
  if constexpr (detail::kKeepsSpare<Data>) {
    // A stopped slot keeps no room for samples (a callback racing the
    // stop may keep it for now).
    std::unique_lock<std::mutex> spare(spare_mutex_, std::try_to_lock);
    if (spare.owns_lock()) spare_ = Data{};
  }
}

template <typename Stream, typename Data>
template <typename Sample>
inline void QZStream<Stream, Data>::store(Sample& sample) {
  // The clock costs several times the lock: read it only once somebody
  // has asked this slot for statistics or waited on it.
  const bool stamping = stamping_.load(std::memory_order_relaxed);
  const int64_t now = stamping ? steady_now_ns() : 0;
  if constexpr (kLockFreeRead) {
    // No reader of the sample takes the lock: statistics, waits and queue
    // pops do (and set stamping_ first), and pose queries (counted in
    // lockers_). Without them the lock is free, and one plain request is
    // the cheapest way to take it (a try costs this path a quarter more);
    // with them the store spins rather than sleep behind one.
    if (!stamping && lockers_.load(std::memory_order_relaxed) == 0)
      mutex_.lock();
    else
      detail::lock_spinning(mutex_);
  } else {
    // Readers that take the lock step back while a store waits for it. A
    // hint only (two SDK threads storing at once may clear it early), so
    // plain stores rather than a counter.
    storing_.store(true, std::memory_order_relaxed);
    detail::lock_spinning(mutex_);
    storing_.store(false, std::memory_order_relaxed);
  }
  if (!started_) {
    ++dropped_;
    mutex_.unlock();
    return;
  }
  // Waits, queues and the clock model each set stamping_ before they reach
  // the slot (a wait before it takes mutex_), and nothing clears it: a store
  // that finds it clear here has no waiter to wake, no queue to feed and no
  // clock model to note, and read no clock.
  if (__builtin_expect(stamping_.load(std::memory_order_acquire), 0))
    store_served(sample, now);
  else
    store_held<false>(sample, 0);
}

template <typename Stream, typename Data>
template <typename Sample>
__attribute__((noinline)) void QZStream<Stream, Data>::store_served(Sample& sample, int64_t now) {
  store_held<true>(sample, now);
}

template <typename Stream, typename Data>
template <bool kServed, typename Sample>
inline void QZStream<Stream, Data>::store_held(Sample& sample, int64_t now) {
  bool wake = false, wake_pop = false;
  uint64_t sequence;
  {
    std::lock_guard<std::mutex> lock(mutex_, std::adopt_lock);
    if constexpr (kServed) {
      if (detail::ClockModel* const clock = clock_.load(std::memory_order_acquire))
        clock->note(clock_stream_, detail::device_stamp<Sample>::of(sample), now);
    }
    if constexpr (kLockFreeRead) {
      // The store before this one may still be publishing its record.
      for (int spins = 0; writing_.load(std::memory_order_acquire); ++spins) {
        if (spins < 64)
          detail::cpu_relax();
        else
          std::this_thread::yield();
      }
      writing_.store(true, std::memory_order_relaxed);
      data_ = sample;
    } else {
      using std::swap;
      swap(data_, sample);  // the previous sample leaves with `sample`
    }
    has_data_ = true;
    sequence = ++sequence_;
    stored_at_ns_ = now;
    ++stored_since_start_;
    if constexpr (kServed) {
      wake = waiters_ > 0;
      // From the caller's sample where data_ is its copy: reading data_ back
      // right after writing it stalls on store forwarding.
      if (queue_->on()) wake_pop = queue_->push(kLockFreeRead ? sample : data_, sequence_, now);
    }
  }
  if constexpr (kLockFreeRead) {
    // Published after mutex_ is released: the readers keep the record's
    // lines shared in their caches, and releasing a lock after writing them
    // would wait for every one of those lines to come back; plain stores do
    // not wait. The record is converted here, once, not by every reader,
    // and straight into place.
    publish(&sample, true, sequence, now);
    writing_.store(false, std::memory_order_release);
  }
  if (wake) sample_cv_.notify_all();
  if (wake_pop) queue_->wake();
}

template <typename Stream, typename Data>
inline void QZStream<Stream, Data>::publish(const Data* sample, bool present, uint64_t sequence, int64_t stored_at_ns) {
  if constexpr (kLockFreeRead) publish_record(sample, present, sequence, stored_at_ns);
}

template <typename Stream, typename Data>
template <typename R>
inline void QZStream<Stream, Data>::publish_record(const Data* sample, bool present, uint64_t sequence,
                                            int64_t stored_at_ns) {
  constexpr std::size_t kWords = sizeof published_sample_.record / sizeof(uint64_t);
  PublishedSample& to = published_sample_;
  const QZSampleInfo info{sequence, stored_at_ns};
  const uint64_t count = published_.load(std::memory_order_relaxed);
  published_.store(count | detail::kPublishing, std::memory_order_relaxed);
  if constexpr (detail::kAnnotatedSeqlock) {
    // Release on every word: a reader that sees any new word also sees the
    // odd count, so it retries.
    __atomic_store_n(&to.sequence, sequence, __ATOMIC_RELEASE);
    __atomic_store_n(&to.stored_at_ns, stored_at_ns, __ATOMIC_RELEASE);
    if (sample) {
      alignas(8) unsigned char words[sizeof to.record] = {};
      detail::fill_record(reinterpret_cast<R*>(words), *sample, info);
      for (std::size_t w = 0; w < kWords; ++w) {
        uint64_t word;
        std::memcpy(&word, words + w * sizeof(uint64_t), sizeof word);
        __atomic_store_n(reinterpret_cast<detail::SampleWord*>(to.record + w * sizeof(uint64_t)), word,
                         __ATOMIC_RELEASE);
      }
    }
  } else {
    // A reader that sees any of the stores below also sees the odd count.
    std::atomic_thread_fence(std::memory_order_release);
    to.sequence = sequence;
    to.stored_at_ns = stored_at_ns;
    if (sample) detail::fill_record(reinterpret_cast<R*>(to.record), *sample, info);
  }
  published_.store((count & ~(detail::kPublishStep - 1)) + detail::kPublishStep +
                       (present ? detail::kPublishedPresent : 0),
                   std::memory_order_release);
}

template <typename Stream, typename Data>
inline void QZStream<Stream, Data>::publish_has_data(bool present) {
  has_data_ = present;
  if constexpr (kLockFreeRead) {
    // Under mutex_: no store takes writing_ meanwhile; one may still be
    // publishing. The record stays as it was (see read_published).
    settle_published();
    publish(nullptr, present, published_sample_.sequence, published_sample_.stored_at_ns);
  }
}

template <typename Stream, typename Data>
template <typename Start>
inline bool QZStream<Stream, Data>::start_with(Getter& getter, Start start) {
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
  queue_->on_start();
  sequence.unlock();  // as for " uninitialized.": the line is written with no slot lock held
  detail::info_line(name_, " initialized.");
  return true;
}

}  // namespace jb_qz

#endif  // QZ_STREAM_H
