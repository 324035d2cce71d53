// SampleQueue: the opt-in bounded FIFO of one stream's samples, kept beside the
// slot's latest-sample cache so that a caller can read every sample in order.
//
// Storage is made when the queue is enabled, on the caller's thread; the SDK
// thread only copies a sample into an entry that already exists (handles and
// fixed fields; lists reuse the entry's own memory), and a pop allocates
// nothing. Full: the oldest entry is overwritten and counted as dropped.
//
// Locks: `mutex_` guards the ring, the counters and the state; it is taken by
// the slot's callback inside the slot's own critical section (so entries stay
// in sequence order) and held only for copies of fixed size. `pop_mutex_`
// serialises the pops that fill records outside `mutex_` (samples with byte
// handles or lists) and guards their staging entries; it is never held while
// waiting. Order: pop_mutex_, then mutex_; never a slot lock inside either.
#ifndef QZ_QUEUE_H
#define QZ_QUEUE_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "qzlib.h"

namespace jb_qz {
namespace detail {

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


template <typename T, typename = void>
struct has_byte_handle : std::false_type {};
template <typename T>
struct has_byte_handle<T, std::void_t<decltype(std::declval<T&>().data.reset())>> : std::true_type {};
template <typename T, typename = void>
struct has_image_list : std::false_type {};
template <typename T>
struct has_image_list<T, std::void_t<decltype(std::declval<T&>().images.clear())>> : std::true_type {};

// Image sets get room for this many images per entry at enable time, so that
// queuing them never allocates on the SDK thread.
constexpr std::size_t kReservedImages = 8;

// Drops what an entry shares with the SDK (byte handles) and keeps the memory
// the entry owns, so that refilling it allocates nothing.
template <typename Data>
void release_shared(Data& sample) {
  if constexpr (has_byte_handle<Data>::value) sample.data.reset();
  if constexpr (has_image_list<Data>::value) sample.images.clear();
}

template <typename Data>
void reserve_room(Data& sample) {
  if constexpr (has_image_list<Data>::value) sample.images.reserve(kReservedImages);
}

// Whether a record can take a queued sample: yes; no, and the sample is
// consumed (a fixed record it can never fit); no, and it stays queued (the
// caller's buffers are too small: a retry with larger ones takes it).
enum class Fit { yes, consume, keep };

// How a queue keeps its samples: by default the sample itself, filled into
// the caller's record when popped. A specialisation names the one record a
// trivially copyable sample turns into whatever its number and store time
// (`type`, with `static void pack(type&, const Data&)`); such a queue keeps
// that record, packed as the sample enters, so that a batch pop is a copy of
// at most two runs of records and two of sample infos.
template <typename Data>
struct queued_record {
  using type = void;
};

inline int64_t steady_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <typename Data>
class SampleQueue {
 public:
  // Largest capacity enable() accepts.
  static constexpr int kMaxCapacity = QZ_QUEUE_MAX_CAPACITY;
  // Samples without byte handles or lists are filled into the caller's
  // records straight from the ring, under the lock; the others are staged
  // and filled outside it, at most this many per pop.
  static constexpr bool kInPlace = std::is_trivially_copyable_v<Data>;
  // What an entry holds: the sample, or the record it packs into.
  using Packed = typename queued_record<Data>::type;
  static constexpr bool kPacked = !std::is_void_v<Packed>;
  using Stored = std::conditional_t<kPacked, Packed, Data>;
  static_assert(!kPacked || (kInPlace && std::is_trivially_copyable_v<Stored>),
                "only samples filled in place can be kept as records");
  static constexpr int kStagedBatch = QZ_QUEUE_MAX_STAGED;
  // Entries filled per hold of the lock, so that the SDK thread never waits
  // for a long batch: 64 IMU records and their infos are about 7 KB, a few
  // hundred nanoseconds of copying.
  static constexpr int kFillsPerHold = 64;

  SampleQueue() = default;
  SampleQueue(const SampleQueue&) = delete;
  SampleQueue& operator=(const SampleQueue&) = delete;

  // Read without a lock by the callback: off costs one load and a branch.
  bool on() const noexcept { return enabled_.load(std::memory_order_relaxed); }

  // Callback side, inside the slot's critical section. True when a pop waits:
  // the caller then calls wake() once it has left that section.
  bool push(const Data& sample, uint64_t sequence, int64_t stored_at_ns) {
    // A sample whose store time was not read (the queue was enabled while
    // its callback ran) is stamped here.
    if (stored_at_ns == 0) stored_at_ns = steady_clock_ns();
    // A pop holds the lock only for short runs of copies: spin for it, and
    // say so, so that the pop lets this push in between two runs.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      push_waiting_.store(true, std::memory_order_relaxed);
      lock_spinning(mutex_);
      lock = std::unique_lock<std::mutex>(mutex_, std::adopt_lock);
      push_waiting_.store(false, std::memory_order_relaxed);
    }
    if (!enabled_.load(std::memory_order_relaxed)) return false;
    if (count_ == capacity_) {
      head_ = next(head_, 1);
      --count_;
      ++dropped_;
    }
    const std::size_t at = next(head_, count_);
    if constexpr (kPacked)
      queued_record<Data>::pack(ring_[at], sample);
    else
      ring_[at] = sample;  // the overwritten entry's handles are released here
    infos_[at] = QZSampleInfo{sequence, stored_at_ns};
    ++count_;
    ++pushed_;
    return waiting_ > 0;
  }

  void wake() { cv_.notify_all(); }

  // The slot's start and stop. A stop wakes every blocked pop, which then
  // fails unless samples are left to hand out.
  void on_start() {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
  }
  void on_stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
      ++stops_;
    }
    cv_.notify_all();
  }

  // 0; -2 for a capacity out of 1..kMaxCapacity. On an enabled queue a new
  // capacity keeps the newest samples that fit (the others count as dropped)
  // and the counters; the same capacity changes nothing.
  int enable(int capacity) {
    if (capacity < 1 || capacity > kMaxCapacity) return -2;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (enabled_.load(std::memory_order_relaxed) && capacity_ == static_cast<std::size_t>(capacity)) return 0;
    }
    // Built here, on the caller's thread, and released below outside the locks.
    std::unique_ptr<Stored[]> ring(new Stored[static_cast<std::size_t>(capacity)]());
    std::unique_ptr<QZSampleInfo[]> infos(new QZSampleInfo[static_cast<std::size_t>(capacity)]());
    for (int i = 0; i < capacity; ++i) reserve_room(ring[i]);
    std::unique_ptr<Data[]> staged, lent;
    if constexpr (!kInPlace) {
      staged.reset(new Data[kStagedBatch]);
      lent.reset(new Data[kStagedBatch]);
      for (int i = 0; i < kStagedBatch; ++i) {
        reserve_room(staged[i]);
        reserve_room(lent[i]);
      }
    }
    {
      std::lock_guard<std::mutex> pop_lock(pop_mutex_);
      std::lock_guard<std::mutex> lock(mutex_);
      const std::size_t size = static_cast<std::size_t>(capacity);
      if (!enabled_.load(std::memory_order_relaxed)) {
        pushed_ = popped_ = dropped_ = 0;
        count_ = 0;
        staged_.swap(staged);
        lent_.swap(lent);
        lent_count_ = 0;
      } else {
        const std::size_t kept = std::min(count_, size);
        dropped_ += count_ - kept;
        for (std::size_t k = 0; k < kept; ++k) {
          const std::size_t from = next(head_, count_ - kept + k);
          std::swap(ring[k], ring_[from]);
          infos[k] = infos_[from];
        }
        count_ = kept;
      }
      ring_.swap(ring);
      infos_.swap(infos);
      capacity_ = size;
      head_ = 0;
      enabled_.store(true, std::memory_order_relaxed);
    }
    return 0;
  }

  // Discards the queued samples, ends the references handed out, wakes every
  // blocked pop (-5) and frees the storage. The counters stay readable.
  void disable() {
    std::unique_ptr<Stored[]> ring;
    std::unique_ptr<QZSampleInfo[]> infos;
    std::unique_ptr<Data[]> staged, lent;
    {
      std::lock_guard<std::mutex> pop_lock(pop_mutex_);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!enabled_.load(std::memory_order_relaxed)) return;
      enabled_.store(false, std::memory_order_relaxed);
      ++epoch_;
      ring.swap(ring_);
      infos.swap(infos_);
      staged.swap(staged_);
      lent.swap(lent_);
      capacity_ = count_ = head_ = lent_count_ = 0;
    }
    cv_.notify_all();
    // The SDK's buffers are released here, holding no lock.
  }

  void stats(QZQueueStats* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out->capacity = static_cast<int32_t>(capacity_);
    out->queued = static_cast<int32_t>(count_);
    out->dropped = dropped_;
    out->pushed = pushed_;
    out->popped = popped_;
    out->waiting = waiting_;
    out->running = running_ ? 1 : 0;
  }

  // Pops up to max_count samples into records[] (and infos[] unless null).
  // `fill(Record&, const Data&, const QZSampleInfo&)` answers >= 0 or a
  // result code; `fits(const Record&, const Data&)` answers a Fit. `lend`:
  // the records point into the samples, which the queue keeps until the next
  // lending pop that answers > 0, a disable, or the queue's end.
  // Answers the count (>= 1), 0 time-out, -1 not running or stopped while
  // waiting, -5 no queue (or disabled meanwhile), or fill's code for a first
  // sample that does not fit (consumed or kept as `fits` says).
  template <typename Record, typename Fill, typename Fits>
  int pop(Record* records, QZSampleInfo* infos, int max_count, int timeout_ms, bool lend, Fill fill, Fits fits) {
    // The clock is read only by a pop that may wait: a poll costs no clock.
    std::chrono::steady_clock::time_point deadline{};
    if (timeout_ms > 0) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!enabled_.load(std::memory_order_relaxed)) return -5;
    const uint64_t epoch = epoch_;
    const uint64_t stops = stops_;
    for (;;) {
      while (count_ == 0) {
        // A close stops the stream, then disables the queue: it reads as a stop.
        if (!running_ || stops_ != stops) return -1;
        if (epoch_ != epoch) return -5;
        if (timeout_ms == 0) return 0;
        ++waiting_;
        bool timed_out = false;
        if (timeout_ms < 0)
          cv_.wait(lock);
        else
          timed_out = cv_.wait_until(lock, deadline) == std::cv_status::timeout;
        --waiting_;
        if (timed_out && count_ == 0) return stops_ != stops ? -1 : (epoch_ != epoch ? -5 : 0);
      }
      if (epoch_ != epoch) return -5;
      if constexpr (kInPlace) {
        (void)lend;
        (void)fits;
        return fill_in_place(lock, epoch, records, infos, max_count, fill);
      } else {
        lock.unlock();
        std::unique_lock<std::mutex> pop_lock(pop_mutex_);
        lock.lock();
        if (epoch_ != epoch) return -5;
        if (count_ == 0) continue;  // another pop took them first: wait again
        return fill_staged(lock, records, infos, max_count, lend, fill, fits);
      }
    }
  }

 private:
  std::size_t next(std::size_t index, std::size_t step) const {
    index += step;
    return index >= capacity_ ? index - capacity_ : index;
  }

  static void put_info(QZSampleInfo* infos, int k, const QZSampleInfo& info) {
    if (infos) infos[k] = info;
  }

  // Hands out n consecutive entries: records packed on entry are copied
  // as one run, others filled one by one; the infos are one run either way.
  template <typename Record, typename Fill>
  static void fill_run(const Stored* entries, const QZSampleInfo* entry_infos, std::size_t n, Record* out,
                       QZSampleInfo* infos, Fill& fill) {
    if (n == 0) return;
    if constexpr (kPacked) {
      static_assert(std::is_same_v<Record, Stored>, "a packed queue hands out its own record type");
      (void)fill;
      std::memcpy(static_cast<void*>(out), entries, n * sizeof(Stored));
    } else {
      for (std::size_t k = 0; k < n; ++k) fill(out[k], entries[k], entry_infos[k]);
    }
    if (infos) std::memcpy(infos, entry_infos, n * sizeof(QZSampleInfo));
  }

  template <typename Record, typename Fill>
  int fill_in_place(std::unique_lock<std::mutex>& lock, uint64_t epoch, Record* records, QZSampleInfo* infos,
                    int max_count, Fill& fill) {
    int done = 0;
    for (;;) {
      const int n = static_cast<int>(std::min<std::size_t>(count_, static_cast<std::size_t>(std::min(max_count - done, kFillsPerHold))));
      // Locals: the fills write through byte pointers, which could alias
      // the members, and would reload them on every sample.
      const Stored* const ring = ring_.get();
      const QZSampleInfo* const ring_infos = infos_.get();
      const std::size_t capacity = capacity_;
      const std::size_t head = head_;
      // The taken entries are at most two runs of the ring: up to its end,
      // then from its start.
      const std::size_t first = std::min(static_cast<std::size_t>(n), capacity - head);
      fill_run(ring + head, ring_infos + head, first, records + done, infos ? infos + done : nullptr, fill);
      fill_run(ring, ring_infos, static_cast<std::size_t>(n) - first, records + done + first,
               infos ? infos + done + first : nullptr, fill);
      head_ = head + static_cast<std::size_t>(n) >= capacity ? head + static_cast<std::size_t>(n) - capacity
                                                            : head + static_cast<std::size_t>(n);
      count_ -= static_cast<std::size_t>(n);
      popped_ += static_cast<uint64_t>(n);
      done += n;
      if (done == max_count || count_ == 0 || n == 0) return done;
      // Let the SDK thread in between short runs: a push waiting for the
      // lock takes it before the next run (it is held for one push).
      lock.unlock();
      for (int k = 0; k < 4096 && push_waiting_.load(std::memory_order_relaxed); ++k) cpu_relax();
      lock.lock();
      if (epoch_ != epoch) return done;  // disabled meanwhile: what is popped stays popped
    }
  }

  template <typename Record, typename Fill, typename Fits>
  int fill_staged(std::unique_lock<std::mutex>& lock, Record* records, QZSampleInfo* infos, int max_count, bool lend,
                  Fill& fill, Fits& fits) {
    // A sample that does not fit a record is handed out alone, so the
    // caller learns which one it was.
    const std::size_t limit = std::min<std::size_t>(count_, static_cast<std::size_t>(std::min(max_count, kStagedBatch)));
    std::size_t n = 0;
    Fit fit = Fit::yes;
    while (n < limit && (fit = fits(records[n], ring_[next(head_, n)])) == Fit::yes) ++n;
    if (n == 0 && fit == Fit::keep) {
      // Left queued: the record learns the sizes it needs (fill writes them).
      const QZSampleInfo info = infos_[head_];
      put_info(infos, 0, info);
      return fill(records[0], ring_[head_], info);
    }
    if (n == 0) n = 1;
    Data* stage = staged_.get();
    QZSampleInfo staged_infos[kStagedBatch];
    for (std::size_t k = 0; k < n; ++k) {
      std::swap(stage[k], ring_[head_]);  // exchanges memory, allocates nothing
      staged_infos[k] = infos_[head_];
      head_ = next(head_, 1);
    }
    count_ -= n;
    popped_ += n;
    lock.unlock();
    // Outside the lock: byte copies never hold up the SDK thread. pop_mutex_
    // keeps the staged samples ours.
    int result = static_cast<int>(n);
    for (std::size_t k = 0; k < n; ++k) {
      const int filled = fill(records[k], stage[k], staged_infos[k]);
      put_info(infos, static_cast<int>(k), staged_infos[k]);
      if (filled < 0) result = filled;
    }
    if (lend && result > 0) {
      // These samples are lent now. The references of the previous lending
      // pop end here, and only here: a pop that hands out nothing (a sample
      // too large, consumed) leaves them valid.
      staged_.swap(lent_);
      for (std::size_t k = 0; k < lent_count_; ++k) release_shared(staged_[k]);
      lent_count_ = n;
    } else {
      for (std::size_t k = 0; k < n; ++k) release_shared(stage[k]);
    }
    return result;
  }

  // What a push touches comes first, together: after a pop on another core
  // the push finds the lock and the ring's state in the next cache lines
  // instead of in several scattered ones.
  alignas(64) std::mutex mutex_;
  std::unique_ptr<Stored[]> ring_;         // samples (or their records), oldest at head_
  std::unique_ptr<QZSampleInfo[]> infos_;  // their numbers and store times, same index
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
  uint64_t pushed_ = 0;
  uint64_t dropped_ = 0;
  int32_t waiting_ = 0;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> push_waiting_{false};  // a push spins for the lock a pop holds
  bool running_ = false;
  uint64_t popped_ = 0;
  uint64_t epoch_ = 0;  // bumped by disable: fails the pops that waited
  uint64_t stops_ = 0;  // bumped by a stop: fails the pops that waited
  std::condition_variable cv_;

  std::mutex pop_mutex_;
  std::unique_ptr<Data[]> staged_;  // samples being filled into records
  std::unique_ptr<Data[]> lent_;    // samples the last lending pop's records point into
  std::size_t lent_count_ = 0;
};

}  // namespace detail
}  // namespace jb_qz

#endif  // QZ_QUEUE_H
