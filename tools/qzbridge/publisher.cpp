/*
 * Moves samples from the library's queues to DDS, with one pump and one thread per stream. open()
 * builds the participant, the writers and the queues, start() launches the threads, and finish()
 * waits for them before closing what they use. Each pump pops a batch, flattens each record, has
 * its mapping encode it and writes every resulting message as raw CDR. The pumps share the topic
 * counters, the first failure and the log, which mu_ guards; the topic list itself is filled in
 * open() and keeps its size afterwards.
 */
#include "publisher.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <functional>

#include "format.h"
#include "names.h"
#include "qzlib.h"
#include "qzrec_records.h"
#include "subscriber.h"

namespace qzbridge {

namespace {

// Queue capacities: four seconds of a 1 kHz stream; a few camera frames (a
// queued frame holds an SDK buffer).
constexpr int kFixedCapacity = 4096;
constexpr int kImageCapacity = 8;
constexpr int kPopTimeoutMs = 50;

// The position in this array is the stream number handed to qz_enable_queue, so it follows the
// order of QZ_STREAM_TABLE.
const char* const kStems[] = {
#define QZBRIDGE_STEM(stem, ENUM, name, start) #stem,
    QZ_STREAM_TABLE(QZBRIDGE_STEM)
#undef QZBRIDGE_STEM
};

// Gives -1 for an unknown stem, which open() turns into an error.
int stream_number(const std::string& stem) {
  for (std::size_t i = 0; i < sizeof kStems / sizeof kStems[0]; ++i)
    if (stem == kStems[i]) return static_cast<int>(i);
  return -1;
}

// Decides the default QoS per topic, not per stream: the info topic of an image stream is not an
// image and stays reliable.
bool is_image_type(const std::string& type) {
  return type == "sensor_msgs/msg/Image" || type == "sensor_msgs/msg/CompressedImage";
}


// Tells at compile time whether a record has a width member, so that record_summary does not name
// one on an image record without it.
template <typename R, typename = void>
struct has_width : std::false_type {};
template <typename R>
struct has_width<R, std::void_t<decltype(std::declval<R&>().width)>> : std::true_type {};

// What the log says of the record behind message `output`: the values the
// subscriber's log gives of the message it received, read here from what
// qzlib handed out (pixels, poses), not from the message.
template <typename R>
std::string record_summary(const R& record, const std::vector<qzrec::Piece>& pieces, std::size_t output) {
  constexpr qzrec::Shape shape = qzrec::shape_of<R>();
  // The branches must be if constexpr: each names members that only some record types have, and
  // the others would not compile.
  if constexpr (std::is_same<R, QZ_REC(PoseData)>::value) {
    (void)pieces;
    (void)output;
    const double* p = record.position;
    const double* q = record.quaternion;  // w, x, y, z
    // The record keeps w first, while the line gives x, y, z, w, hence q[0] at the end. With %.17g
    // a double survives the trip through text unchanged.
    return fmt("position=%.17g,%.17g,%.17g orientation=%.17g,%.17g,%.17g,%.17g", p[0], p[1], p[2], q[1], q[2], q[3],
               q[0]);
  } else if constexpr (shape == qzrec::Shape::kImage && has_width<R>::value) {
    if (output != 0 || pieces.empty()) return "";
    return fmt("width=%d height=%d pixels=%zu digest=%016" PRIx64, static_cast<int>(record.width),
               static_cast<int>(record.height), pieces[0].size, digest(pieces[0].bytes, pieces[0].size));
  } else if constexpr (shape == qzrec::Shape::kImageSet) {
    // Output k is entry k; the pieces hold the entries that had bytes.
    if (output >= QZ_MAX_IMAGES || static_cast<int>(output) >= record.image_count) return "";
    std::size_t piece = 0;
    // Entries without data have no piece, so the piece index is the number of filled entries
    // before this one. With entries 0 and 2 filled and 1 empty, output 2 reads piece 1, and output
    // 1 gives "".
    for (std::size_t k = 0; k < output; ++k) piece += record.images[k].data != nullptr;
    if (!record.images[output].data || piece >= pieces.size()) return "";
    return fmt("width=%d height=%d pixels=%zu digest=%016" PRIx64, static_cast<int>(record.images[output].width),
               static_cast<int>(record.images[output].height), pieces[piece].size,
               digest(pieces[piece].bytes, pieces[piece].size));
  } else {
    (void)record;
    (void)pieces;
    (void)output;
    return "";
  }
}

// The caller buffers a list record reads into; nothing for other records.
template <typename Record, bool = qzrec::ListTraits<Record>::is_list>
struct BuffersOf {
  struct type {};
};
template <typename Record>
struct BuffersOf<Record, true> {
  using type = typename qzrec::ListTraits<Record>::Buffers;
};

}  // namespace

// The part of a pump that does not depend on the record type, so that open() can handle all
// streams alike. Once started, a pump runs on its own thread, and its encoding scratch needs no
// lock.
class Publisher::Pump {
 public:
  Pump(Publisher& owner, std::string stem, int stream, std::unique_ptr<qzros::StreamMapping> mapping)
      : owner_(owner), stem_(std::move(stem)), stream_(stream), mapping_(std::move(mapping)) {}
  virtual ~Pump() = default;
  virtual void run() = 0;
  const std::string& stem() const { return stem_; }
  int stream() const { return stream_; }
  qzros::StreamMapping& mapping() { return *mapping_; }
  std::vector<Writer>& writers() { return writers_; }
  // The compressor its mapping uses, kept as long as the pump.
  void keep(std::unique_ptr<qzros::ImageCompressor> compressor) { compressor_ = std::move(compressor); }
  const std::vector<Writer>& writers() const { return writers_; }

 protected:
  // Encodes one sample and writes each message it gives.
  template <typename Record>
  void publish(const Record& flat, const std::vector<qzrec::Piece>& pieces, const QZ_REC(QZSampleInfo) & info) {
    // A member rather than a local, so its storage is reused from sample to sample. The entries
    // only point at the bytes of the pieces, which must outlive the encode call.
    bytes_.clear();
    for (const qzrec::Piece& p : pieces) bytes_.push_back(qzros::Bytes{p.bytes, p.size});
    qzros::Sample s;
    s.record = &flat;
    s.record_size = sizeof flat;
    s.pieces = bytes_.data();
    s.piece_count = bytes_.size();
    s.sequence = info.sequence;
    s.stored_ns = info.stored_at_ns;
    s.has_device_time = qzrec::stamps_of(flat, s.device_time, s.device_ns);
    s.stamp_ns = owner_.stamps_.stamp_ns(s.has_device_time, s.device_ns, s.stored_ns);
    std::string error;
    const bool logging = owner_.log_ != nullptr;
    // The mapping calls the lambda with the index of the output and its bytes; that index also
    // selects the entry in writers_.
    const bool ok = mapping_->encode(
        s,
        [&](std::size_t output, const uint8_t* cdr, std::size_t size) {
          // Skips outputs for which open() made no writer, such as info topics that were switched
          // off.
          if (output >= writers_.size() || writers_[output].writer <= 0) return;
          Writer& w = writers_[output];
          // write_raw takes over the vector it is given, so the encoded bytes are copied into one
          // of our own. For messages of 64 KiB and more, sample_buffer first looks for a buffer
          // that Cyclone has let go of.
          std::vector<uint8_t> message = sample_buffer(size);
          std::memcpy(message.data(), cdr, size);
          const dds_return_t rc = write_raw(w.writer, w.topic, std::move(message));
          const int64_t written = logging ? steady_ns() : 0;
          {
            // The block ends before the logging below because log_line locks mu_ itself, and a
            // std::mutex cannot be locked twice by one thread.
            std::lock_guard<std::mutex> lock(owner_.mu_);
            TopicInfo& t = owner_.topics_[w.info];
            ++(rc == DDS_RETCODE_OK ? t.written : t.failed);
          }
          if (!logging) return;
          // The info message is the last output of a mapping; open() relies on the same order.
          const bool is_info = output + 1 == mapping_->outputs().size();
          const std::string summary =
              is_info ? fmt("sequence=%" PRIu64, info.sequence) : record_summary(flat, pieces, output);
          // The topic name can be read without the lock, as only the counters change once the
          // pumps run. Size and digest are those of the encoder's bytes, before write_raw pads its
          // copy, and the digest leaves out the 4-byte encapsulation header, in which write_raw
          // sets the padding bits.
          owner_.log_line(fmt("%s stamp=%" PRId64 " sequence=%" PRIu64 " stored_steady=%" PRId64
                              " written_steady=%" PRId64 " bytes=%zu cdr=%016" PRIx64 " ",
                              owner_.topics_[w.info].topic.c_str(), s.stamp_ns, info.sequence, info.stored_at_ns,
                              written, size, size > 4 ? digest(cdr + 4, size - 4) : 0) +
                          summary + "\n");
        },
        error);
    // A sample that fails to encode does not end the pump; the next one is tried as usual.
    if (!ok) owner_.fail(error);
  }

  Publisher& owner_;
  const std::string stem_;
  const int stream_;
  // Members are destroyed in reverse order, so the mapping goes before the compressor it uses.
  std::unique_ptr<qzros::ImageCompressor> compressor_;  // declared first: the mapping points at it
  std::unique_ptr<qzros::StreamMapping> mapping_;
  std::vector<Writer> writers_;  // per output of the mapping; writer 0: not published
  std::vector<qzros::Bytes> bytes_;
};

namespace {

// Binds a record type to its pop function, so the batch arrays and the flattening are typed while
// the owner sees only Pump.
template <typename Record>
class PumpOf final : public Publisher::Pump {
 public:
  using Pop = int (*)(int, Record*, QZ_REC(QZSampleInfo)*, int, int);
  PumpOf(Publisher& owner, std::string stem, int stream, std::unique_ptr<qzros::StreamMapping> mapping, Pop pop,
         int instance_id)
      : Pump(owner, std::move(stem), stream, std::move(mapping)), pop_(pop), id_(instance_id) {}

  void run() override {
    constexpr qzrec::Shape shape = qzrec::shape_of<Record>();
    constexpr bool list = shape == qzrec::Shape::kList;
    const int batch = shape == qzrec::Shape::kFixed ? 256 : QZ_QUEUE_MAX_STAGED;
    std::vector<Record> records(static_cast<std::size_t>(batch));
    std::vector<QZ_REC(QZSampleInfo)> infos(static_cast<std::size_t>(batch));
    std::vector<typename BuffersOf<Record>::type> buffers(list ? records.size() : 0);
    std::vector<qzrec::Piece> pieces;
    for (;;) {
      // Clears what the previous batch left in the records. For lists this must come before
      // attach(), or it would wipe the buffers just attached.
      std::memset(static_cast<void*>(records.data()), 0, records.size() * sizeof(Record));
      if constexpr (list)
        for (std::size_t i = 0; i < records.size(); ++i) qzrec::ListTraits<Record>::attach(records[i], buffers[i]);
      const int n = pop_(id_, records.data(), infos.data(), batch, kPopTimeoutMs);
      // Nothing arrived in time. No stop flag is looked at here: the loop ends only through a
      // negative result below.
      if (n == 0) continue;
      // Must be tested before the general n < 0 case, which would end the pump over one oversized
      // sample. After growing, the next round attaches the larger buffer and pops the list again.
      if (n == -3) {
        // An image too large for its record was consumed alone; a list too
        // long for the buffers stays queued, and records[0] tells the sizes.
        if constexpr (list) qzrec::ListTraits<Record>::grow(records[0], buffers[0]);
        continue;
      }
      if (n < 0) return;  // stopped and drained, or no queue
      for (int i = 0; i < n; ++i) {
        Record flat;
        qzrec::flatten_all(records[static_cast<std::size_t>(i)], flat, pieces);
        publish(flat, pieces, infos[static_cast<std::size_t>(i)]);
      }
    }
  }

 private:
  Pop pop_;
  int id_;
};

using Maker = std::unique_ptr<Publisher::Pump> (*)(Publisher&, const std::string&, int,
                                                   std::unique_ptr<qzros::StreamMapping>, int);

// One maker per reader row, in table order (qzrec::reader_rows()).
const Maker kMakers[] = {
#define QZBRIDGE_MAKER(getter, stem, Record, kind)                                                          \
  [](Publisher& owner, const std::string& s, int stream, std::unique_ptr<qzros::StreamMapping> mapping,      \
     int id) -> std::unique_ptr<Publisher::Pump> {                                                           \
    return std::make_unique<PumpOf<QZ_REC(Record)>>(owner, s, stream, std::move(mapping), &qz_pop_##getter, id); \
  },
    QZ_READER_TABLE(QZBRIDGE_MAKER)
#undef QZBRIDGE_MAKER
};

}  // namespace

Publisher::Publisher(int instance_id, const std::string& serial, const std::vector<std::string>& stems,
                     const PublishOptions& options)
    : id_(instance_id), serial_(serial), stems_(stems), options_(options), stamps_(qzros::Stamps::live(instance_id)) {}

// Needed even if the caller forgets finish(), since destroying a joinable std::thread terminates
// the program. After an open() that failed there are no threads, and only the participant and the
// log are closed.
Publisher::~Publisher() { finish(); }

// Returns at the first error and leaves what was already made in place; finish() or the destructor
// releases it.
bool Publisher::open(std::string& error) {
  if (!options_.log_path.empty()) {
    log_ = std::fopen(options_.log_path.c_str(), "w");
    if (!log_) {
      error = "cannot write " + options_.log_path + ": " + std::strerror(errno);
      return false;
    }
  }
  qzros::Context context;
  context.serial = serial_;
  context.images = options_.images;

  // The layer names topics under /qz/<serial>; another namespace takes its place.
  const std::string layer_ns = qzros::topic_namespace(serial_);
  const std::string ns = options_.ns.empty() ? layer_ns : options_.ns;
  if (!participant_.create(options_.domain, options_.network, error)) return false;

  for (const std::string& stem : stems_) {
    const int row = qzrec::kept_row(stem);
    const int stream = stream_number(stem);
    std::unique_ptr<qzros::ImageCompressor> compressor;
    // Asked of every stream, image or not, so any choice other than raw needs a working
    // make_compressor.
    if (options_.images != qzros::Images::kRaw) {
      compressor = options_.make_compressor ? options_.make_compressor() : nullptr;
      if (!compressor) {
        error = "images cannot be compressed here";
        return false;
      }
    }
    qzros::Context stream_context = context;
    stream_context.compressor = compressor.get();
    std::unique_ptr<qzros::StreamMapping> mapping = qzros::StreamMapping::make(stem, stream_context);
    // Has to precede the use of row as an index into kMakers.
    if (row < 0 || stream < 0 || !mapping) {
      error = "stream " + stem + " cannot be published: it has no reader or no message";
      return false;
    }
    std::unique_ptr<Pump> pump = kMakers[row](*this, stem, stream, std::move(mapping), id_);
    // Moving the unique_ptr does not move the compressor, so the pointer the mapping got through
    // its context stays valid.
    pump->keep(std::move(compressor));
    const auto& outputs = pump->mapping().outputs();
    pump->writers().resize(outputs.size());
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      const qzros::Output& out = outputs[k];
      // The skipped entry keeps its default writer of 0, which publish() and unmatched() pass
      // over.
      if (!options_.info && k + 1 == outputs.size()) continue;
      std::string topic = out.topic;
      // With the layer namespace "/qz/QZSIM0001" and ns "/robot", "/qz/QZSIM0001/imu" is cut to
      // "imu" and becomes "/robot/imu". The '/' in the prefix keeps a longer serial that starts
      // the same from matching, and topics outside the layer's namespace stay as they are.
      if (topic.rfind(layer_ns + "/", 0) == 0) topic = ros_topic_name(ns, topic.substr(layer_ns.size() + 1));
      TopicInfo info;
      info.stem = stem;
      info.topic = topic;
      info.type = out.schema ? out.schema->name : "";
      const bool image = is_image_type(info.type);
      info.reliable = options_.qos == QosChoice::kReliable || (options_.qos == QosChoice::kDefault && !image);
      // Images keep the short history even when reliable is chosen: a reliable image topic gets
      // depth 5, a reliable IMU topic 1000.
      info.depth = info.reliable && !image ? kReliableDepth : kBestEffortDepth;
      const std::string type_name = dds_type_name(info.type);
      dds_qos_t* qos = make_qos(info.reliable, info.depth);
      Writer& w = pump->writers()[k];
      w.topic = create_raw_topic(participant_.handle(), dds_topic_name(topic), type_name, qos);
      // If the topic failed, its negative code is stored as the writer, so the single check below
      // covers both calls and reports the right error.
      w.writer = w.topic.topic > 0 ? dds_create_writer(participant_.handle(), w.topic.topic, qos, nullptr) : w.topic.topic;
      // Freed before the check, so the error return does not leak it.
      dds_delete_qos(qos);
      if (w.writer <= 0) {
        error = "cannot create the DDS writer of " + topic + " (" + type_name + "): " + dds_error(w.writer);
        return false;
      }
      // An index rather than a pointer, because topics_ may reallocate as later streams add to it.
      w.info = topics_.size();
      topics_.push_back(info);
    }
    const bool bytes = qzrec::reader_rows()[static_cast<std::size_t>(row)].reference;
    // Queued only after the stream's writers exist, so each sample the pump pops has somewhere to
    // go.
    const int result = qz_enable_queue(id_, stream, bytes ? kImageCapacity : kFixedCapacity);
    if (result != 0) {
      error = "cannot queue the samples of " + stem + ": " + qz_result_to_string(result);
      return false;
    }
    pumps_.push_back(std::move(pump));
  }
  return true;
}

void Publisher::start() {
  if (started_) return;
  started_ = true;
  // The threads hold plain pointers; the pumps stay alive because pumps_ owns them and finish()
  // joins before they are destroyed.
  for (auto& pump : pumps_) threads_.emplace_back([p = pump.get()] { p->run(); });
}

// The join lasts until each pump's pop reports its end, so the streams must be stopped first or
// this blocks. Participant and log are closed only afterwards, as the pumps write to both until
// they return.
void Publisher::finish() {
  if (finished_) return;
  finished_ = true;
  for (auto& t : threads_) t.join();
  threads_.clear();
  // The writers go with the participant: remote readers see them go.
  participant_.close();
  if (log_) std::fclose(log_);
  log_ = nullptr;
}

// Copies under the lock, so it may be called while the pumps are counting.
std::vector<TopicInfo> Publisher::topics() const {
  std::lock_guard<std::mutex> lock(mu_);
  return topics_;
}

int Publisher::unmatched() const {
  int count = 0;
  for (const auto& pump : pumps_)
    for (const Writer& w : pump->writers()) {
      if (w.writer <= 0) continue;
      dds_publication_matched_status_t st{};
      // A writer whose status cannot be read counts as unmatched too.
      if (dds_get_publication_matched_status(w.writer, &st) != DDS_RETCODE_OK || st.current_count == 0) ++count;
    }
  return count;
}

std::vector<std::pair<std::string, uint64_t>> Publisher::dropped() const {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& pump : pumps_) {
    QZ_REC(QZQueueStats) stats{};
    // A stream whose statistics cannot be read is left out, so a missing stem does not mean zero
    // drops.
    if (qz_get_queue_stats(id_, pump->stream(), &stats) == 0) out.emplace_back(pump->stem(), stats.dropped);
  }
  return out;
}

std::string Publisher::failure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

// Writes the whole line under the lock, so lines from different pumps do not mix. Callers must not
// hold mu_.
void Publisher::log_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (log_) std::fwrite(line.data(), 1, line.size(), log_);
}

void Publisher::fail(const std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  // Later errors are ignored, so failure() keeps giving the first one.
  if (failure_.empty()) failure_ = error;
}

}  // namespace qzbridge
