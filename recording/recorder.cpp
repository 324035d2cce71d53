#include "recorder.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <time.h>
#include <functional>
#include <thread>

#include "qzlib.h"
#include "qzrec_records.h"
#include "clock.h"

namespace qzrec {

namespace {

// The recorder holds at most this much popped but unwritten data; past it
// the pumps wait, and the library's queues take the strain.
constexpr uint64_t kMaxBacklog = uint64_t{256} << 20;

// Queue capacities: a few seconds of the fast small records, and about two
// seconds of camera frames (a queued frame holds an SDK buffer).
constexpr int kFixedCapacity = 1 << 16;
constexpr uint64_t kFixedQueueBytes = uint64_t{64} << 20;
constexpr int kImageCapacity = 48;
// Pumps poll their queues on a period rather than waiting in a pop for every
// sample: each wake-up of a pump costs a context switch on each side (the
// SDK thread wakes the waiting pop), more than the samples it moves. A
// stream whose payloads are compressed (images, audio) has a pump thread of
// its own, so that the streams compress in parallel; it takes its samples
// every kPumpPeriod, a few frames at a time, and the queue keeps only a few
// of the SDK's buffers meanwhile. One thread takes the samples of all the
// other streams (small fixed records, lists) on the same period.
constexpr auto kPumpPeriod = std::chrono::milliseconds(50);
// The writer wakes for this much backlog, else every quarter commit interval.
constexpr uint64_t kWakeWriterBytes = uint64_t{4} << 20;
constexpr int kFixedBatch = 256;  // fixed records per pop

struct StreamName {
  const char* stem;
  const char* name;
};
const StreamName kStreamNames[] = {
#define QZREC_NAME(stem, ENUM, name, start) {#stem, name},
    QZ_STREAM_TABLE(QZREC_NAME)
#undef QZREC_NAME
};

int stream_number(const std::string& stem) {
  for (std::size_t i = 0; i < sizeof kStreamNames / sizeof kStreamNames[0]; ++i)
    if (stem == kStreamNames[i].stem) return static_cast<int>(i);
  return -1;
}

}  // namespace

struct Recorder::Item {
  Pump* pump = nullptr;   // whose spares it goes back to once written
  int stream = 0;         // the writer's stream id
  std::size_t index = 0;  // in totals_
  SampleIn sample;        // record and payload point into the vectors below
  std::vector<uint8_t> record;
  // The payload as stored: the first encoded_size bytes of `frame` (a zstd
  // frame) or of `encoded` (anything else). Both keep their room when the
  // item is used again. `frame` is never zero-filled: a frame of a clean
  // image touches a few pages of its bound, and a fresh item costs no
  // memset of megabytes.
  std::vector<uint8_t> encoded;
  std::unique_ptr<uint8_t[]> frame;
  std::size_t frame_room = 0;
  bool in_frame = false;
  std::size_t encoded_size = 0;
  const uint8_t* payload() const { return in_frame ? frame.get() : encoded.data(); }
  // Compresses the bytes into `frame`.
  void compress(Compressor& compressor, const uint8_t* bytes, std::size_t size) {
    const std::size_t bound = Compressor::bound(size);
    if (frame_room < bound) {
      frame.reset(new uint8_t[bound]);
      frame_room = bound;
    }
    encoded_size = compressor.compress_to(bytes, size, frame.get(), frame_room);
    in_frame = true;
  }
  uint64_t bytes() const { return record.size() + encoded_size; }
};

class Recorder::Pump {
 public:
  Pump(int stream, int writer_stream, std::size_t index, bool fixed, bool compresses, int batch)
      : stream_(stream), writer_stream_(writer_stream), index_(index), fixed_(fixed), compresses_(compresses),
        batch_(batch) {}
  virtual ~Pump() = default;
  // Pops what the stream's queue holds, without waiting, a batch at a time
  // until a batch comes back short, and appends an item per sample to `out`
  // (payloads encoded, the library's references done with). False once the
  // stream ended: stopped and drained, or no queue.
  virtual bool take(Recorder& owner, Recorder::Items& out) = 0;
  int stream() const { return stream_; }
  int writer_stream() const { return writer_stream_; }
  std::size_t index() const { return index_; }  // in the owner's totals
  bool fixed() const { return fixed_; }  // small fixed records, no payload
  // Its payloads are compressed (images, audio): the bulk of the work.
  bool compresses() const { return compresses_; }

  // Written items waiting to be used again, at most max_spares_; guarded by
  // the owner's mu_.
  std::vector<std::unique_ptr<Item>> spares_;
  std::size_t max_spares_ = 0;
  uint64_t dropped_written_ = 0;  // the drop count the sink has (the writer's)

 protected:
  const int stream_;
  const int writer_stream_;
  const std::size_t index_;
  const bool fixed_;
  const bool compresses_;
  const int batch_;  // samples per pop
};

namespace {

// The caller buffers a list record reads into; nothing for other records.
template <typename Record, bool = ListTraits<Record>::is_list>
struct BuffersOf {
  struct type {};
};
template <typename Record>
struct BuffersOf<Record, true> {
  using type = typename ListTraits<Record>::Buffers;
};

template <typename Record>
class PumpOf final : public Recorder::Pump {
 public:
  using Pop = int (*)(int, Record*, QZ_REC(QZSampleInfo)*, int, int);
  static constexpr Shape kShape = shape_of<Record>();
  static constexpr bool kList = kShape == Shape::kList;

  PumpOf(int stream, int writer_stream, std::size_t index, Pop pop, int instance_id, bool encoded,
         std::unique_ptr<PumpStage> stage)
      : Pump(stream, writer_stream, index, kShape == Shape::kFixed, payload_of<Record>() == Payload::kZstd,
             kShape == Shape::kFixed ? kFixedBatch : QZ_QUEUE_MAX_STAGED),
        pop_(pop), id_(instance_id), encoded_(encoded), stage_(std::move(stage)),
        records_(static_cast<std::size_t>(batch_)), infos_(static_cast<std::size_t>(batch_)),
        buffers_(kList ? records_.size() : 0) {
    max_spares_ = fixed_ ? 2 * kFixedBatch : 8;
  }

  bool take(Recorder& owner, Recorder::Items& out) override {
    for (;;) {
      std::memset(static_cast<void*>(records_.data()), 0, records_.size() * sizeof(Record));
      if constexpr (kList)
        for (std::size_t i = 0; i < records_.size(); ++i) ListTraits<Record>::attach(records_[i], buffers_[i]);
      const int n = pop_(id_, records_.data(), infos_.data(), batch_, 0);
      if (n == 0) return true;
      if (n == -3) {
        // An image too large for its record was consumed alone; a list too
        // long for the buffers stays queued, and records[0] tells the sizes.
        if constexpr (kList) ListTraits<Record>::grow(records_[0], buffers_[0]);
        continue;
      }
      if (n < 0) return false;
      const std::size_t first = out.size();
      owner.take_spares(*this, static_cast<std::size_t>(n), out);
      for (int i = 0; i < n; ++i) fill(*out[first + static_cast<std::size_t>(i)], static_cast<std::size_t>(i));
      if (n < batch_) return true;
    }
  }

 private:
  // The item of records_[i]: its stored record and its payload as stored.
  void fill(Recorder::Item& item, std::size_t i) {
    item.pump = this;
    item.stream = writer_stream_;
    item.index = index_;
    Record flat;
    flatten_all(records_[i], flat, pieces_);
    item.record.assign(reinterpret_cast<const uint8_t*>(&flat), reinterpret_cast<const uint8_t*>(&flat) + sizeof flat);
    SampleIn& s = item.sample;
    s = SampleIn{};
    s.sequence = infos_[i].sequence;
    s.stored_ns = infos_[i].stored_at_ns;
    s.has_device_time = stamps_of(flat, s.device_time, s.device_ns);
    s.record = item.record.data();
    s.record_size = item.record.size();
    item.encoded_size = 0;
    item.in_frame = false;
    if (stage_) {
      for (const Piece& p : pieces_) s.payload_size += p.size;
      stage_->prepare(s, pieces_.data(), pieces_.size(), item.encoded);
      item.encoded_size = item.encoded.size();
    } else if constexpr (kShape != Shape::kFixed) {
      std::size_t raw = 0;
      for (const Piece& p : pieces_) raw += p.size;
      s.payload_size = raw;
      if (kList || !encoded_) {
        gather(pieces_.data(), pieces_.size(), item.encoded);
        item.encoded_size = item.encoded.size();
      } else if (pieces_.size() == 1) {
        item.compress(compressor_, pieces_[0].bytes, pieces_[0].size);
      } else if (pieces_.size() > 1) {
        gather(pieces_.data(), pieces_.size(), gathered_);
        item.compress(compressor_, gathered_.data(), gathered_.size());
      }
    }
  }

  Pop pop_;
  int id_;
  bool encoded_;  // the sink takes payloads compressed (done here, on the pump's thread)
  std::unique_ptr<PumpStage> stage_;  // the sink's own work on this thread, if any
  std::vector<Record> records_;
  std::vector<QZ_REC(QZSampleInfo)> infos_;
  std::vector<typename BuffersOf<Record>::type> buffers_;
  Compressor compressor_;
  std::vector<uint8_t> gathered_;
  std::vector<Piece> pieces_;
};

// How each reader row's payload is stored, in table order.
const std::vector<Payload>& payload_kinds() {
  static const std::vector<Payload> kinds = {
#define QZREC_PAYLOAD(getter, stem, Record, kind) payload_of<QZ_REC(Record)>(),
      QZREC_READER_TABLE(QZREC_PAYLOAD)
#undef QZREC_PAYLOAD
  };
  return kinds;
}

using Maker = std::unique_ptr<Recorder::Pump> (*)(int, int, std::size_t, int, bool, std::unique_ptr<PumpStage>);

// One maker per reader row, in table order.
const Maker kMakers[] = {
#define QZREC_MAKER(getter, stem, Record, kind)                                                                  \
  [](int stream, int writer_stream, std::size_t index, int id, bool encoded, std::unique_ptr<PumpStage> stage) \
      -> std::unique_ptr<Recorder::Pump> {                                                                        \
    return std::make_unique<PumpOf<QZ_REC(Record)>>(stream, writer_stream, index, &qz_pop_##getter, id, encoded, \
                                                    std::move(stage));                                            \
  },
    QZREC_READER_TABLE(QZREC_MAKER)
#undef QZREC_MAKER
};

std::string utc_now() {
  char text[32];
  const std::time_t now = std::time(nullptr);
  std::tm parts;
  gmtime_r(&now, &parts);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int Recorder::queue_capacity(const std::string& stem) {
  const int row = kept_row(stem);
  if (row < 0) return 1;
  const ReaderRow& r = reader_rows()[static_cast<std::size_t>(row)];
  if (r.reference) return kImageCapacity;
  // At most kFixedQueueBytes of records, however large the record.
  return static_cast<int>(std::clamp<uint64_t>(kFixedQueueBytes / r.record_size, 64, kFixedCapacity));
}

Recorder::Recorder(int instance_id, Sink& writer, const std::vector<std::string>& stems)
    : id_(instance_id), writer_(writer) {
  const auto& rows = reader_rows();
  for (const std::string& stem : stems) {
    const int row = kept_row(stem);
    const int stream = stream_number(stem);
    if (row < 0 || stream < 0) throw Error(writer.path() + ": stream " + stem + " cannot be recorded (no reader)");
    const ReaderRow& r = rows[static_cast<std::size_t>(row)];
    const int rc = qz_enable_queue(instance_id, stream, queue_capacity(stem));
    if (rc != 0)
      throw Error(writer.path() + ": no queue for " + stem + " (" + qz_result_to_string(rc) + ")");
    StreamDesc desc;
    desc.stem = stem;
    desc.name = kStreamNames[stream].name;
    desc.record = r.record;
    desc.record_size = r.record_size;
    desc.payload = payload_kinds()[static_cast<std::size_t>(row)];
    const int writer_stream = writer.add_stream(desc);
    RecorderTotals totals;
    totals.stem = stem;
    totals_.push_back(totals);
    pumps_.push_back(kMakers[row](stream, writer_stream, totals_.size() - 1, instance_id,
                                  writer.takes_encoded_payloads(), writer.pump_stage(writer_stream)));
  }
  writer.set_meta("library_version", std::string(qz_get_version_string()));
  writer.set_meta("started_utc", utc_now());
  const int64_t started = steady_ns();
  writer.set_meta("started_ns", started);
  // The same moment on the wall clock, so that store times can be read as wall-clock time.
  writer.set_meta("started_wall_ns", started + qzros::wall_minus_steady_now());
  writer.commit();
}

Recorder::~Recorder() {
  try {
    finish();
  } catch (...) {
  }
}

void Recorder::start() {
  std::lock_guard<std::mutex> lk(mu_);
  if (started_) return;
  started_ = true;
  // A thread of its own for each stream whose payloads are compressed, one
  // for all the others (small records and lists, a copy each).
  std::vector<std::vector<Pump*>> groups;
  std::vector<Pump*> shared;
  for (auto& pump : pumps_) {
    if (pump->compresses())
      groups.push_back({pump.get()});
    else
      shared.push_back(pump.get());
  }
  if (!shared.empty()) groups.push_back(std::move(shared));
  pumps_running_ = static_cast<int>(groups.size());
  for (auto& group : groups) {
    std::string name = group[0]->compresses() ? totals_[group[0]->index()].stem : std::string("records");
    threads_.emplace_back([this, group = std::move(group), name = std::move(name)] {
      pump_loop(name, group);
      std::lock_guard<std::mutex> done(mu_);
      --pumps_running_;
      ready_.notify_all();
    });
  }
  writer_thread_ = std::thread([this] {
    name_thread("writer");
    write_loop();
    add_thread_cpu();
  });
}

void Recorder::pump_loop(const std::string& name, std::vector<Pump*> live) {
  name_thread(name);
  Items batch;
  auto due = std::chrono::steady_clock::now();
  uint64_t seen_wake = 0;
  for (;;) {
    for (std::size_t i = 0; i < live.size();) {
      if (live[i]->take(*this, batch))
        ++i;
      else
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (!batch.empty()) push(batch);  // every stream's samples of this round in one hold
    if (live.empty()) break;
    // The next round on the period's grid (a late round does not shift the
    // grid); a finish() wakes it at once, so the last samples need not wait.
    const auto now = std::chrono::steady_clock::now();
    due += kPumpPeriod;
    if (due < now) due = now;
    std::unique_lock<std::mutex> lk(wake_mu_);
    wake_.wait_until(lk, due, [&] { return wakes_ != seen_wake; });
    seen_wake = wakes_;
  }
  add_thread_cpu();
}

void Recorder::name_thread(const std::string& what) {
  // Linux keeps 15 characters of a thread's name.
  const std::string name = ("qzrec-" + what).substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
}

void Recorder::add_thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  std::lock_guard<std::mutex> lk(mu_);
  thread_cpu_seconds_ += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Recorder::take_spares(Pump& pump, std::size_t n, Items& out) {
  const std::size_t want = out.size() + n;
  {
    std::lock_guard<std::mutex> lk(mu_);
    while (out.size() < want && !pump.spares_.empty()) {
      out.push_back(std::move(pump.spares_.back()));
      pump.spares_.pop_back();
    }
  }
  while (out.size() < want) out.push_back(std::make_unique<Item>());
}

void Recorder::push(Items& items) {
  uint64_t bytes = 0;
  for (const auto& item : items) bytes += item->bytes();
  std::unique_lock<std::mutex> lk(mu_);
  taken_ += items.size();
  room_.wait(lk, [&] { return backlog_bytes_ < kMaxBacklog || !failure_.empty(); });
  if (!failure_.empty()) {  // nothing can be stored any more
    items.clear();
    return;
  }
  backlog_bytes_ += bytes;
  for (auto& item : items) backlog_.push_back(std::move(item));
  items.clear();
  // The writer takes the backlog every quarter commit interval anyway; it is
  // woken early only for a large one.
  if (backlog_bytes_ >= kWakeWriterBytes) ready_.notify_one();
}

void Recorder::update_drops(bool all) {
  for (std::size_t i = 0; i < pumps_.size(); ++i) {
    QZ_REC(QZQueueStats) stats{};
    if (qz_get_queue_stats(id_, pumps_[i]->stream(), &stats) != 0) continue;
    uint64_t dropped;
    {
      std::lock_guard<std::mutex> lk(mu_);
      totals_[i].dropped = std::max(totals_[i].dropped, stats.dropped);
      dropped = totals_[i].dropped;
    }
    // A stream's count is written when it changed, and once more at the end.
    if (!all && dropped == pumps_[i]->dropped_written_) continue;
    writer_.set_dropped(pumps_[i]->writer_stream(), dropped);
    pumps_[i]->dropped_written_ = dropped;
  }
}

void Recorder::write_loop() {
  auto last_commit = std::chrono::steady_clock::now();
  std::deque<std::unique_ptr<Item>> taken;
  std::size_t written = 0;
  // Counts the items written so far and gives them back to their pumps, in
  // one hold of the lock.
  auto settle = [&] {
    std::lock_guard<std::mutex> lk(mu_);
    for (std::size_t i = 0; i < taken.size(); ++i) {
      std::unique_ptr<Item>& item = taken[i];
      if (i < written) {
        RecorderTotals& t = totals_[item->index];
        ++t.samples;
        t.raw_bytes += item->record.size() + item->sample.payload_size;
        t.stored_bytes += item->bytes();
      }
      Pump* pump = item->pump;
      if (pump && pump->spares_.size() < pump->max_spares_) pump->spares_.push_back(std::move(item));
    }
    taken.clear();
    written = 0;
  };
  try {
    for (;;) {
      bool done;
      {
        std::unique_lock<std::mutex> lk(mu_);
        ready_.wait_for(lk, kCommitInterval / 4,
                        [&] { return backlog_bytes_ >= kWakeWriterBytes || pumps_running_ == 0; });
        taken.swap(backlog_);
        backlog_bytes_ = 0;
        done = pumps_running_ == 0;
      }
      room_.notify_all();
      for (auto& item : taken) {
        writer_.add_encoded(item->stream, item->sample, item->payload(), item->encoded_size);
        ++written;
      }
      settle();
      if (done || std::chrono::steady_clock::now() - last_commit >= kCommitInterval) {
        update_drops(done);
        writer_.set_meta("ended_ns", steady_ns());
        writer_.commit();
        last_commit = std::chrono::steady_clock::now();
      }
      if (done) {
        std::lock_guard<std::mutex> lk(mu_);
        if (backlog_.empty()) return;
      }
    }
  } catch (const std::exception& e) {
    settle();
    std::lock_guard<std::mutex> lk(mu_);
    failure_ = e.what();
    backlog_.clear();
    room_.notify_all();
  }
}

void Recorder::finish() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (finished_) return;
    finished_ = true;
    if (!started_) return;
  }
  {
    // The streams are stopped: the pumps need not wait for their next round.
    std::lock_guard<std::mutex> lk(wake_mu_);
    ++wakes_;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  if (writer_thread_.joinable()) writer_thread_.join();
  for (auto& pump : pumps_) qz_disable_queue(id_, pump->stream());
}

double Recorder::thread_cpu_seconds() const {
  std::lock_guard<std::mutex> lk(mu_);
  return thread_cpu_seconds_;
}

std::vector<RecorderTotals> Recorder::totals() const {
  std::lock_guard<std::mutex> lk(mu_);
  return totals_;
}

uint64_t Recorder::dropped() const {
  std::lock_guard<std::mutex> lk(mu_);
  uint64_t sum = 0;
  for (const auto& t : totals_) sum += t.dropped;
  return sum;
}

std::string Recorder::failure() const {
  std::lock_guard<std::mutex> lk(mu_);
  return failure_;
}

uint64_t Recorder::taken() const {
  std::lock_guard<std::mutex> lk(mu_);
  return taken_;
}

}  // namespace qzrec
