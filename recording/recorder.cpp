#include "recorder.h"

#include <algorithm>
#include <cstring>
#include <ctime>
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
constexpr int kPopTimeoutMs = 50;
// Pumps of small fixed records pop what gathered this often, rather than
// waking for every sample of a 1 kHz stream: each wake-up of a pump and of
// the writer costs more than the records it moves.
constexpr auto kFixedPumpPeriod = std::chrono::milliseconds(50);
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
  // The payload as stored: its first encoded_size bytes. Kept with its room
  // when the item is used again, so a camera's pump allocates and zeroes its
  // frame buffers once, not once per frame.
  std::vector<uint8_t> encoded;
  std::size_t encoded_size = 0;
  uint64_t bytes() const { return record.size() + encoded_size; }
};

class Recorder::Pump {
 public:
  Pump(Recorder& owner, int stream, int writer_stream, std::size_t index, const ReaderRow& row)
      : owner_(owner), stream_(stream), writer_stream_(writer_stream), index_(index), row_(row) {}
  virtual ~Pump() = default;
  virtual void run() = 0;
  int stream() const { return stream_; }
  int writer_stream() const { return writer_stream_; }

  // Written items waiting to be used again, at most max_spares_; guarded by
  // the owner's mu_.
  std::vector<std::unique_ptr<Item>> spares_;
  std::size_t max_spares_ = 0;

 protected:
  Recorder& owner_;
  const int stream_;
  const int writer_stream_;
  const std::size_t index_;
  const ReaderRow& row_;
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
  PumpOf(Recorder& owner, int stream, int writer_stream, std::size_t index, const ReaderRow& row, Pop pop,
         int instance_id, bool encoded, std::unique_ptr<PumpStage> stage, std::function<void(Recorder::Items&)> push)
      : Pump(owner, stream, writer_stream, index, row), pop_(pop), id_(instance_id), encoded_(encoded),
        stage_(std::move(stage)), push_(std::move(push)) {
    max_spares_ = shape_of<Record>() == Shape::kFixed ? 2 * kFixedBatch : 8;
  }

  void run() override {
    constexpr Shape shape = shape_of<Record>();
    constexpr bool list = shape == Shape::kList;
    constexpr bool fixed = shape == Shape::kFixed;
    const int batch = fixed ? kFixedBatch : QZ_QUEUE_MAX_STAGED;
    std::vector<Record> records(static_cast<std::size_t>(batch));
    std::vector<QZ_REC(QZSampleInfo)> infos(static_cast<std::size_t>(batch));
    std::vector<typename BuffersOf<Record>::type> buffers(list ? records.size() : 0);
    Compressor compressor;
    std::vector<uint8_t> gathered;
    std::vector<Piece> pieces;
    Recorder::Items items;
    items.reserve(records.size());
    for (;;) {
      std::memset(static_cast<void*>(records.data()), 0, records.size() * sizeof(Record));
      if constexpr (list)
        for (std::size_t i = 0; i < records.size(); ++i) ListTraits<Record>::attach(records[i], buffers[i]);
      // Fixed records are collected every kFixedPumpPeriod; images, audio
      // and lists come a few dozen times a second and are taken as they come.
      const int n = pop_(id_, records.data(), infos.data(), batch, fixed ? 0 : kPopTimeoutMs);
      if (n == 0) {
        if constexpr (fixed) std::this_thread::sleep_for(kFixedPumpPeriod);
        continue;
      }
      if (n == -3) {
        // An image too large for its record was consumed alone; a list too
        // long for the buffers stays queued, and records[0] tells the sizes.
        if constexpr (list) ListTraits<Record>::grow(records[0], buffers[0]);
        continue;
      }
      if (n < 0) return;  // stopped and drained, or no queue
      owner_.take_spares(*this, static_cast<std::size_t>(n), items);
      for (int i = 0; i < n; ++i) {
        Recorder::Item& item = *items[static_cast<std::size_t>(i)];
        item.pump = this;
        item.stream = writer_stream_;
        item.index = index_;
        Record flat;
        flatten_all(records[static_cast<std::size_t>(i)], flat, pieces);
        item.record.assign(reinterpret_cast<const uint8_t*>(&flat),
                           reinterpret_cast<const uint8_t*>(&flat) + sizeof flat);
        SampleIn& s = item.sample;
        s = SampleIn{};
        s.sequence = infos[static_cast<std::size_t>(i)].sequence;
        s.stored_ns = infos[static_cast<std::size_t>(i)].stored_at_ns;
        s.has_device_time = stamps_of(flat, s.device_time, s.device_ns);
        s.record = item.record.data();
        s.record_size = item.record.size();
        item.encoded_size = 0;
        if (stage_) {
          for (const Piece& p : pieces) s.payload_size += p.size;
          stage_->prepare(s, pieces.data(), pieces.size(), item.encoded);
          item.encoded_size = item.encoded.size();
        } else if constexpr (shape != Shape::kFixed) {
          std::size_t raw = 0;
          for (const Piece& p : pieces) raw += p.size;
          s.payload_size = raw;
          if (list || !encoded_) {
            gather(pieces.data(), pieces.size(), item.encoded);
            item.encoded_size = item.encoded.size();
          } else if (pieces.size() == 1) {
            item.encoded_size = compressor.compress_into(pieces[0].bytes, pieces[0].size, item.encoded);
          } else if (pieces.size() > 1) {
            gather(pieces.data(), pieces.size(), gathered);
            item.encoded_size = compressor.compress_into(gathered.data(), gathered.size(), item.encoded);
          }
        }
      }
      push_(items);
      if constexpr (fixed)
        if (n < batch) std::this_thread::sleep_for(kFixedPumpPeriod);
    }
  }

 private:
  Pop pop_;
  int id_;
  bool encoded_;  // the sink takes payloads compressed (done here, one pump per stream)
  std::unique_ptr<PumpStage> stage_;  // the sink's own work on this thread, if any
  std::function<void(Recorder::Items&)> push_;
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

using Maker = std::unique_ptr<Recorder::Pump> (*)(Recorder&, int, int, std::size_t, const ReaderRow&, int, bool,
                                                  std::unique_ptr<PumpStage>, std::function<void(Recorder::Items&)>);

// One maker per reader row, in table order.
const Maker kMakers[] = {
#define QZREC_MAKER(getter, stem, Record, kind)                                                            \
  [](Recorder& owner, int stream, int writer_stream, std::size_t index, const ReaderRow& row, int id,       \
     bool encoded, std::unique_ptr<PumpStage> stage, std::function<void(Recorder::Items&)> push)             \
      -> std::unique_ptr<Recorder::Pump> {                                                                  \
    return std::make_unique<PumpOf<QZ_REC(Record)>>(owner, stream, writer_stream, index, row, &qz_pop_##getter, \
                                                    id, encoded, std::move(stage), std::move(push));        \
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
    pumps_.push_back(kMakers[row](*this, stream, writer_stream, totals_.size() - 1, r, instance_id,
                                  writer.takes_encoded_payloads(), writer.pump_stage(writer_stream),
                                  [this](Items& items) { push(items); }));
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
  pumps_running_ = static_cast<int>(pumps_.size());
  for (auto& pump : pumps_)
    threads_.emplace_back([this, p = pump.get()] {
      p->run();
      std::lock_guard<std::mutex> done(mu_);
      --pumps_running_;
      ready_.notify_all();
    });
  writer_thread_ = std::thread([this] { write_loop(); });
}

void Recorder::take_spares(Pump& pump, std::size_t n, Items& out) {
  out.clear();
  {
    std::lock_guard<std::mutex> lk(mu_);
    while (out.size() < n && !pump.spares_.empty()) {
      out.push_back(std::move(pump.spares_.back()));
      pump.spares_.pop_back();
    }
  }
  while (out.size() < n) out.push_back(std::make_unique<Item>());
}

void Recorder::push(Items& items) {
  uint64_t bytes = 0;
  for (const auto& item : items) bytes += item->bytes();
  std::unique_lock<std::mutex> lk(mu_);
  ++taken_;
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

void Recorder::update_drops() {
  for (std::size_t i = 0; i < pumps_.size(); ++i) {
    QZ_REC(QZQueueStats) stats{};
    if (qz_get_queue_stats(id_, pumps_[i]->stream(), &stats) != 0) continue;
    uint64_t dropped;
    {
      std::lock_guard<std::mutex> lk(mu_);
      totals_[i].dropped = std::max(totals_[i].dropped, stats.dropped);
      dropped = totals_[i].dropped;
    }
    writer_.set_dropped(pumps_[i]->writer_stream(), dropped);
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
        writer_.add_encoded(item->stream, item->sample, item->encoded.data(), item->encoded_size);
        ++written;
      }
      settle();
      if (done || std::chrono::steady_clock::now() - last_commit >= kCommitInterval) {
        update_drops();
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
  for (auto& t : threads_) t.join();
  if (writer_thread_.joinable()) writer_thread_.join();
  for (auto& pump : pumps_) qz_disable_queue(id_, pump->stream());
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
