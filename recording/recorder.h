// qzrec::Recorder: records what an open device streams, every sample, into a
// recording file, through the library's own C interface (its sample queues).
//
// Threads: one pump gathers the small fixed records of every stream from the
// library's queues every few dozen milliseconds; each stream with payloads
// (images, audio, lists) has a pump of its own that takes its samples as
// often, a few at a time, and compresses the payloads (in parallel with the
// other streams' pumps). No pump waits inside a pop, so the SDK's threads
// never wake one. One writer takes the pumps' batches a few times per commit
// interval, stores them and commits at least every kCommitInterval, so a
// recorder killed at any moment leaves a file holding everything up to its
// last commit. Items, with their payload buffers, go back to their pump once
// written and are used again. Nothing runs on the library's callback
// threads. When the writer falls behind, the pumps wait and the library's
// queues fill up; a full queue drops its oldest sample and counts it, and
// the counts go into the file. The threads are named qzrec-<stem>,
// qzrec-records and qzrec-writer.
#ifndef QZREC_RECORDER_H
#define QZREC_RECORDER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qzrec.h"
#include "sink.h"

namespace qzrec {

constexpr auto kCommitInterval = std::chrono::milliseconds(100);

struct RecorderTotals {
  std::string stem;
  uint64_t samples = 0;
  uint64_t dropped = 0;     // by the library's queue, because the recorder fell behind
  uint64_t raw_bytes = 0;   // records + uncompressed payloads
  uint64_t stored_bytes = 0;
};

class Recorder {
 public:
  // Enables a queue on each stream (by stem; each must have a reader) of the
  // open device `instance_id` and adds the streams to `writer` (the
  // recording file, or any other sink). Call before starting the streams, so
  // that no sample is missed. Throws Error.
  Recorder(int instance_id, Sink& writer, const std::vector<std::string>& stems);
  ~Recorder();  // finish(), never throws
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The queue capacity the recorder gives a stream (enable it with this
  // before starting the stream, and the recorder keeps what it queued).
  static int queue_capacity(const std::string& stem);

  // The pumps and the writer; call once, after the constructor.
  void start();
  // After the caller stopped the streams (a stopped stream's pop answers
  // once its queue is empty): waits for every pump to drain its queue, stores
  // the rest, the drop counts and the end time, and commits. Idempotent.
  void finish();

  std::vector<RecorderTotals> totals() const;
  uint64_t dropped() const;
  // Why recording stopped early (the file could not be written), or "".
  std::string failure() const;
  // Samples taken from the library's queues, whether or not they reached the
  // file (after a failure, the writer's committed_samples() did).
  uint64_t taken() const;
  // CPU seconds the recorder's own threads (pumps and writer) used; complete
  // once finish() returned.
  double thread_cpu_seconds() const;

  struct Item;
  class Pump;
  using Items = std::vector<std::unique_ptr<Item>>;
  // `n` items for a pump's batch, written ones of that pump first (the
  // items' room is kept; what they held is not).
  void take_spares(Pump& pump, std::size_t n, Items& out);

 private:
  // One pump thread: takes from the queues of `pumps` on the pump period
  // until each of their streams ended.
  void pump_loop(const std::string& name, std::vector<Pump*> pumps);
  void write_loop();
  static void name_thread(const std::string& what);
  void add_thread_cpu();  // the calling thread's CPU time, at its end
  // Hands a pump's batch to the writer (empties `items`).
  void push(Items& items);
  // The queues' drop counts into the sink: those that changed, or `all`.
  void update_drops(bool all);

  const int id_;
  Sink& writer_;
  std::vector<std::unique_ptr<Pump>> pumps_;
  std::vector<std::thread> threads_;
  std::thread writer_thread_;

  mutable std::mutex mu_;
  std::condition_variable ready_;  // items queued, or everything done
  std::condition_variable room_;   // the backlog shrank
  std::deque<std::unique_ptr<Item>> backlog_;
  uint64_t backlog_bytes_ = 0;
  int pumps_running_ = 0;
  bool started_ = false;
  bool finished_ = false;
  std::string failure_;
  uint64_t taken_ = 0;  // items pushed by the pumps
  std::vector<RecorderTotals> totals_;
  double thread_cpu_seconds_ = 0;

  // Sleeping pumps; finish() counts up wakes_ to end their wait early.
  std::mutex wake_mu_;
  std::condition_variable wake_;
  uint64_t wakes_ = 0;
};

}  // namespace qzrec

#endif  // QZREC_RECORDER_H
