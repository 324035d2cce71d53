// SampleQueue: the opt-in bounded FIFO of one stream's samples, kept beside the
// slot's latest-sample cache so that a caller can read every sample in order.
//
// Storage is made when the queue is enabled, on the caller's thread; the SDK
// thread only copies a sample into an entry that already exists (handles and
// fixed fields; lists reuse the entry's own memory), and a pop allocates
// nothing. Full: the oldest entry is overwritten and counted as dropped.
//
// Two forms, chosen by the sample type:
// - RingQueue, for samples copied whole (trivially copyable: poses, IMU and
//   the other fixed records). The SDK thread writes the ring and moves its
//   end without taking any lock a pop takes, as a single-producer queue
//   does; the slot's lock, which every store holds, is what makes it the
//   single producer. A pop checks after copying whether the SDK thread went
//   round the ring meanwhile, and discards (counts as dropped) what it
//   overwrote. Locks: `mutex_` (pops, state), then the slot's lock (to
//   change the storage; a pop sleeps on it); the SDK thread never takes
//   `mutex_`, and nothing takes `mutex_` inside the slot's lock.
// - LockedQueue, for samples with byte handles or lists, whose entries pops
//   exchange with room of their own. `mutex_` guards the ring, the counters
//   and the state; it is taken by the slot's callback inside the slot's own
//   critical section (so entries stay in sequence order) and held only for
//   copies of fixed size. `pop_mutex_` serialises the pops that fill records
//   outside `mutex_` and guards their staging entries; it is never held
//   while waiting. Order: pop_mutex_, then mutex_; never a slot lock inside
//   either.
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

// Samples with byte handles or lists: see the top of this file.
template <typename Data>
class LockedQueue {
 public:
  // Largest capacity enable() accepts.
  static constexpr int kMaxCapacity = QZ_QUEUE_MAX_CAPACITY;
  // Samples are staged and filled into records outside the lock, at most
  // this many per pop.
  static constexpr int kStagedBatch = QZ_QUEUE_MAX_STAGED;
  using Stored = Data;
  static_assert(!std::is_trivially_copyable_v<Data>, "samples copied whole go to a RingQueue");

  // The slot's lock is not needed: every push takes mutex_.
  explicit LockedQueue(std::mutex&) {}
  LockedQueue(const LockedQueue&) = delete;
  LockedQueue& operator=(const LockedQueue&) = delete;

  // Read without a lock by the callback: off costs one load and a branch.
  bool on() const noexcept { return enabled_.load(std::memory_order_relaxed); }

  // Callback side, inside the slot's critical section. True when a pop waits:
  // the caller then calls wake() once it has left that section.
  bool push(const Data& sample, uint64_t sequence, int64_t stored_at_ns) {
    // A sample whose store time was not read (the queue was enabled while
    // its callback ran) is stamped here.
    if (stored_at_ns == 0) stored_at_ns = steady_clock_ns();
    // A pop holds the lock only for copies of fixed size: spin for it.
    SpinningLock lock(mutex_);
    if (!enabled_.load(std::memory_order_relaxed)) return false;
    if (count_ == capacity_) {
      head_ = next(head_, 1);
      --count_;
      ++dropped_;
    }
    const std::size_t at = next(head_, count_);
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
    std::unique_ptr<Data[]> staged(new Data[kStagedBatch]), lent(new Data[kStagedBatch]);
    for (int i = 0; i < kStagedBatch; ++i) {
      reserve_room(staged[i]);
      reserve_room(lent[i]);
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
      lock.unlock();
      std::unique_lock<std::mutex> pop_lock(pop_mutex_);
      lock.lock();
      if (epoch_ != epoch) return -5;
      if (count_ == 0) continue;  // another pop took them first: wait again
      return fill_staged(lock, records, infos, max_count, lend, fill, fits);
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
  std::unique_ptr<Stored[]> ring_;         // samples, oldest at head_
  std::unique_ptr<QZSampleInfo[]> infos_;  // their numbers and store times, same index
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
  uint64_t pushed_ = 0;
  uint64_t dropped_ = 0;
  int32_t waiting_ = 0;
  std::atomic<bool> enabled_{false};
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

// Built with the thread sanitizer: it does not model fences, so the ring's
// entries are then written and read byte by byte as relaxed atomics (an
// entry a pop copies while the SDK thread overwrites it is no race to it;
// the pop finds it overwritten by tail_, as in the plain build), and the
// hand-off it checks is tail_'s release and acquire. Relaxed, not release
// and acquire per byte: those make it keep a clock per byte of the ring,
// which slowed each store by about a hundred microseconds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Entry bytes the SDK thread may overwrite while a pop reads them (see
// RingQueue): plain copies ordered by fences, or atomics under the sanitizer.
inline void put_entry_bytes(void* to, const void* from, std::size_t n) noexcept {
  if constexpr (kThreadSanitizer) {
    auto* out = static_cast<unsigned char*>(to);
    const auto* in = static_cast<const unsigned char*>(from);
    for (std::size_t k = 0; k < n; ++k) __atomic_store_n(out + k, in[k], __ATOMIC_RELAXED);
  } else {
    std::memcpy(to, from, n);
  }
}
inline void take_entry_bytes(void* to, const void* from, std::size_t n) noexcept {
  if constexpr (kThreadSanitizer) {
    auto* out = static_cast<unsigned char*>(to);
    const auto* in = static_cast<const unsigned char*>(from);
    for (std::size_t k = 0; k < n; ++k) out[k] = __atomic_load_n(in + k, __ATOMIC_RELAXED);
  } else {
    std::memcpy(to, from, n);
  }
}

// Asks for a cache line with the intent to write it (a hint: no fault, no
// effect on what the program sees).
inline void prefetch_for_write(const void* at) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(at)));
#else
  __builtin_prefetch(at, 1, 3);
#endif
}

// Samples copied whole: see the top of this file.
//
// Entries are numbered from the enable on: the SDK thread writes entry t at
// ring position t % size (size = capacity + 1) and then publishes tail_ =
// t + 1; the queued entries are [max(head_, tail_ - capacity), tail_). The
// position being written holds an entry already outside that window, so a
// pop that copies entries, then reads tail_ again, knows exactly which of
// its copies could have been overwritten meanwhile (those now outside the
// window) and counts them as dropped, as if the push had discarded them.
template <typename Data>
class RingQueue {
 public:
  static constexpr int kMaxCapacity = QZ_QUEUE_MAX_CAPACITY;
  // What an entry holds: the sample, or the record it packs into.
  using Packed = typename queued_record<Data>::type;
  static constexpr bool kPacked = !std::is_void_v<Packed>;
  using Stored = std::conditional_t<kPacked, Packed, Data>;
  static_assert(std::is_trivially_copyable_v<Data> && std::is_trivially_copyable_v<Stored>,
                "a ring keeps samples copied whole");
  // Entries one pop takes per turn of mutex_ (pops of several threads take
  // turns; the SDK thread never waits for them).
  static constexpr int kTurn = 256;

  explicit RingQueue(std::mutex& store_lock) : store_lock_(store_lock) {}
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;

  // Read by the store under the slot's lock: off costs one load and a branch.
  bool on() const noexcept { return enabled_.load(std::memory_order_relaxed); }

  // The store, holding the slot's lock (which enable and disable also take,
  // so the storage stays). Takes no other lock and makes no read-modify-
  // write. True when a pop sleeps: the caller then calls wake() once it
  // has left the slot's lock.
  bool push(const Data& sample, uint64_t sequence, int64_t stored_at_ns) {
    // A sample whose store time was not read (the queue was enabled while
    // its callback ran) is stamped here.
    if (stored_at_ns == 0) stored_at_ns = steady_clock_ns();
    if (!enabled_.load(std::memory_order_relaxed)) return false;
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t at = put_at_;
    const QZSampleInfo info{sequence, stored_at_ns};
    if constexpr (kThreadSanitizer) {
      Stored entry;
      if constexpr (kPacked)
        queued_record<Data>::pack(entry, sample);
      else
        entry = sample;
      put_entry_bytes(&put_ring_[at], &entry, sizeof entry);
      put_entry_bytes(&put_infos_[at], &info, sizeof info);
    } else {
      // A pop that sees any byte written below also sees the tail_ of the
      // push before (the previous store of tail_ precedes this fence).
      std::atomic_thread_fence(std::memory_order_release);
      if constexpr (kPacked)
        queued_record<Data>::pack(put_ring_[at], sample);
      else
        put_ring_[at] = sample;
      put_infos_[at] = info;
    }
    const std::size_t after = at + 1 == put_size_ ? 0 : at + 1;
    put_at_ = after;
    tail_.store(tail + 1, std::memory_order_release);
    // The next entry's lines, for writing: fetched now, between samples,
    // rather than inside the next store's lock.
    prefetch_for_write(&put_ring_[after]);
    prefetch_for_write(reinterpret_cast<const unsigned char*>(&put_ring_[after]) + sizeof(Stored) - 1);
    prefetch_for_write(&put_infos_[after]);
    return sleeping_.load(std::memory_order_relaxed);
  }

  // Called outside the slot's lock, which a pop sleeps on (see pop).
  void wake() { cv_.notify_all(); }

  // Never called inside the slot's lock.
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
    // A pop about to sleep holds the slot's lock until it sleeps.
    { std::lock_guard<std::mutex> store(store_lock_); }
    cv_.notify_all();
  }

  // 0; -2 for a capacity out of 1..kMaxCapacity. On an enabled queue a new
  // capacity keeps the newest samples that fit (the others count as dropped)
  // and the counters; the same capacity changes nothing.
  int enable(int capacity) {
    if (capacity < 1 || capacity > kMaxCapacity) return -2;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (enabled_.load(std::memory_order_relaxed) && capacity_ == static_cast<uint64_t>(capacity)) return 0;
    }
    // Built here, on the caller's thread, and released below outside the locks.
    const std::size_t size = static_cast<std::size_t>(capacity) + 1;
    std::unique_ptr<Stored[]> ring(new Stored[size]());
    std::unique_ptr<QZSampleInfo[]> infos(new QZSampleInfo[size]());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::lock_guard<std::mutex> store(store_lock_);
      const uint64_t tail = tail_.load(std::memory_order_relaxed);
      if (!enabled_.load(std::memory_order_relaxed)) {
        tail_.store(0, std::memory_order_relaxed);
        head_ = popped_ = dropped_ = 0;
        put_at_ = 0;
      } else {
        const uint64_t kept = std::min<uint64_t>(queued(tail), static_cast<uint64_t>(capacity));
        dropped_ += tail - head_ - kept;
        head_ = tail - kept;
        for (uint64_t t = head_; t < tail; ++t) {
          ring[t % size] = ring_[t % size_];
          infos[t % size] = infos_[t % size_];
        }
        put_at_ = static_cast<std::size_t>(tail % size);
      }
      ring_.swap(ring);
      infos_.swap(infos);
      capacity_ = static_cast<uint64_t>(capacity);
      size_ = size;
      put_ring_ = ring_.get();
      put_infos_ = infos_.get();
      put_size_ = size;
      enabled_.store(true, std::memory_order_relaxed);
    }
    return 0;
  }

  // Discards the queued samples, wakes every blocked pop (-5) and frees the
  // storage. The counters stay readable.
  void disable() {
    std::unique_ptr<Stored[]> ring;
    std::unique_ptr<QZSampleInfo[]> infos;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::lock_guard<std::mutex> store(store_lock_);
      if (!enabled_.load(std::memory_order_relaxed)) return;
      enabled_.store(false, std::memory_order_relaxed);
      ++epoch_;
      // Entries the SDK thread went over were dropped; the queued ones are
      // discarded without a count.
      const uint64_t tail = tail_.load(std::memory_order_relaxed);
      dropped_ += tail - head_ - queued(tail);
      pushed_ = tail;
      tail_.store(0, std::memory_order_relaxed);
      head_ = 0;
      ring.swap(ring_);
      infos.swap(infos_);
      capacity_ = size_ = 0;
      put_ring_ = nullptr;
      put_infos_ = nullptr;
      put_size_ = put_at_ = 0;
    }
    cv_.notify_all();
  }

  void stats(QZQueueStats* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool on = enabled_.load(std::memory_order_relaxed);
    const uint64_t tail = tail_.load(std::memory_order_acquire);
    const uint64_t waiting = on ? queued(tail) : 0;
    out->capacity = static_cast<int32_t>(capacity_);
    out->queued = static_cast<int32_t>(waiting);
    out->dropped = on ? dropped_ + (tail - head_ - waiting) : dropped_;
    out->pushed = on ? tail : pushed_;
    out->popped = popped_;
    out->waiting = waiting_;
    out->running = running_ ? 1 : 0;
  }

  // As LockedQueue::pop; `lend` and `fits` do not apply to samples copied
  // whole. Answers the count (>= 1), 0 time-out, -1 not running or stopped
  // while waiting, -5 no queue (or disabled meanwhile).
  template <typename Record, typename Fill, typename Fits>
  int pop(Record* records, QZSampleInfo* infos, int max_count, int timeout_ms, bool lend, Fill fill, Fits fits) {
    (void)lend;
    (void)fits;
    // The clock is read only by a pop that may wait: a poll costs no clock.
    std::chrono::steady_clock::time_point deadline{};
    if (timeout_ms > 0) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!enabled_.load(std::memory_order_relaxed)) return -5;
    const uint64_t epoch = epoch_;
    const uint64_t stops = stops_;
    while (tail_.load(std::memory_order_acquire) == head_) {
      // A close stops the stream, then disables the queue: it reads as a stop.
      if (!running_ || stops_ != stops) return -1;
      if (epoch_ != epoch) return -5;
      if (timeout_ms == 0) return 0;
      ++waiting_;
      sleeping_.store(true, std::memory_order_relaxed);
      bool timed_out = false;
      {
        // Sleeps on the slot's lock, the one every push holds, so the SDK
        // thread never takes mutex_: a push either came before (its entry
        // is seen here) or comes once this pop sleeps, sees sleeping_ and
        // wakes it. Stops and disables pass the slot's lock before waking.
        std::unique_lock<std::mutex> store(store_lock_);
        if (tail_.load(std::memory_order_acquire) == head_ && running_ && stops_ == stops && epoch_ == epoch) {
          lock.unlock();
          if (timeout_ms < 0)
            cv_.wait(store);
          else
            timed_out = cv_.wait_until(store, deadline) == std::cv_status::timeout;
          store.unlock();  // never mutex_ inside the slot's lock
          lock.lock();
        }
      }
      if (--waiting_ == 0) sleeping_.store(false, std::memory_order_relaxed);
      if (timed_out && tail_.load(std::memory_order_acquire) == head_)
        return stops_ != stops ? -1 : (epoch_ != epoch ? -5 : 0);
    }
    if (epoch_ != epoch) return -5;
    int done = 0;
    for (;;) {
      const int n = take(records + done, infos ? infos + done : nullptr, std::min(max_count - done, kTurn), fill);
      done += n;
      if (n == 0 || done == max_count || tail_.load(std::memory_order_acquire) == head_) return done;
      // Other pops of this stream take their turn here.
      lock.unlock();
      lock.lock();
      if (epoch_ != epoch) return done;  // disabled meanwhile: what is popped stays popped
    }
  }

 private:
  // Entries the window holds at `tail`.
  uint64_t queued(uint64_t tail) const { return std::min(tail - head_, capacity_); }

  // Copies up to max_count entries from head_ on: at most two runs of the
  // ring, checked afterwards against entries the SDK thread went over.
  template <typename Record, typename Fill>
  int take(Record* records, QZSampleInfo* infos, int max_count, Fill& fill) {
    uint64_t head = head_;
    for (;;) {
      const uint64_t tail = tail_.load(std::memory_order_acquire);
      if (tail - head > capacity_) {
        dropped_ += tail - capacity_ - head;
        head = tail - capacity_;
      }
      const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(tail - head, static_cast<uint64_t>(max_count)));
      if (n == 0) {
        head_ = head;
        return 0;
      }
      const std::size_t at = static_cast<std::size_t>(head % size_);
      const std::size_t first = std::min(n, size_ - at);
      copy_run(at, first, records, infos, fill);
      copy_run(0, n - first, records + first, infos ? infos + first : nullptr, fill);
      if constexpr (!kThreadSanitizer) std::atomic_thread_fence(std::memory_order_acquire);
      // Entries now older than the window may have been overwritten while
      // they were copied: they count as dropped, the rest move to the front.
      const uint64_t now = tail_.load(std::memory_order_relaxed);
      std::size_t lost = 0;
      if (now - head > capacity_) lost = static_cast<std::size_t>(std::min<uint64_t>(n, now - capacity_ - head));
      head += n;
      dropped_ += lost;
      if (lost == n) continue;  // all of them: start again from the window
      if (lost > 0) {
        std::memmove(static_cast<void*>(records), records + lost, (n - lost) * sizeof(Record));
        if (infos) std::memmove(infos, infos + lost, (n - lost) * sizeof(QZSampleInfo));
      }
      head_ = head;
      popped_ += n - lost;
      return static_cast<int>(n - lost);
    }
  }

  template <typename Record, typename Fill>
  void copy_run(std::size_t at, std::size_t n, Record* out, QZSampleInfo* infos, Fill& fill) {
    if (n == 0) return;
    const Stored* const ring = ring_.get() + at;
    const QZSampleInfo* const ring_infos = infos_.get() + at;
    if constexpr (kPacked) {
      static_assert(std::is_same_v<Record, Stored>, "a packed queue hands out its own record type");
      (void)fill;
      take_entry_bytes(static_cast<void*>(out), ring, n * sizeof(Stored));
      if (infos) take_entry_bytes(infos, ring_infos, n * sizeof(QZSampleInfo));
    } else {
      for (std::size_t k = 0; k < n; ++k) {
        // Filled from a copy: the entry may change under the fill.
        Stored sample;
        QZSampleInfo info;
        take_entry_bytes(&sample, ring + k, sizeof sample);
        take_entry_bytes(&info, ring_infos + k, sizeof info);
        fill(out[k], sample, info);
        if (infos) infos[k] = info;
      }
    }
  }

  // The SDK thread's line: written by every push, read by the pops (tail_);
  // sleeping_ is written only by a pop about to sleep.
  alignas(64) std::atomic<uint64_t> tail_{0};
  std::size_t put_at_ = 0;  // tail_ % put_size_
  Stored* put_ring_ = nullptr;
  QZSampleInfo* put_infos_ = nullptr;
  std::size_t put_size_ = 0;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> sleeping_{false};  // a pop sleeps on cv_

  // The pops' lines; storage changes under mutex_ and the slot's lock.
  alignas(64) std::mutex mutex_;
  uint64_t head_ = 0;  // oldest entry not yet popped or dropped
  uint64_t popped_ = 0;
  uint64_t dropped_ = 0;
  uint64_t pushed_ = 0;  // tail_ at the disable, for the statistics
  uint64_t capacity_ = 0;
  std::size_t size_ = 0;
  std::unique_ptr<Stored[]> ring_;
  std::unique_ptr<QZSampleInfo[]> infos_;
  int32_t waiting_ = 0;
  bool running_ = false;
  uint64_t epoch_ = 0;  // bumped by disable: fails the pops that waited
  uint64_t stops_ = 0;  // bumped by a stop: fails the pops that waited
  std::condition_variable cv_;
  std::mutex& store_lock_;
};

// The queue of a slot of samples of type Data; made with the slot's lock.
template <typename Data>
class SampleQueue : public std::conditional_t<std::is_trivially_copyable_v<Data>, RingQueue<Data>, LockedQueue<Data>> {
  using Base = std::conditional_t<std::is_trivially_copyable_v<Data>, RingQueue<Data>, LockedQueue<Data>>;

 public:
  using Base::Base;
};

}  // namespace detail
}  // namespace jb_qz

#endif  // QZ_QUEUE_H
