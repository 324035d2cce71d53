/*
 * Watches a DDS domain for writers under one namespace, reads what they send and keeps counts,
 * gaps and latencies per topic. After open() has made the participant, the reader of writer
 * announcements and the waitset, the caller repeats step(): it waits, lets discover() turn new
 * writers into readers through add_topic(), then drains the readers with take(). The type table
 * ties a DDS type name to its descriptor and to functions that pull stamp, log text and sample
 * number out of untyped sample memory. take() adds to the Topic records, and figures() reports
 * from them and starts a new window, so its calls set the length of that window. A topic that
 * cannot be read stays in the map as a record whose reader is 0, which the other methods skip.
 */
#include "subscriber.h"

#include <dds/ddsi/ddsi_serdata.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstring>
#include <ctime>

#include "geometry_msgs.h"
#include "format.h"
#include "names.h"
#include "qz_msgs.h"
#include "sensor_msgs.h"
#include "tf2_msgs.h"

namespace qzbridge {

// Real time, because it is compared with the stamps in message headers. This clock can be set
// while the program runs, so windows are measured with steady_ns() instead.
int64_t wall_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The seconds are 64 bits wide before the multiplication: 1700000000 s gives 1.7e18, which fits
  // below the int64_t limit of about 9.2e18.
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int64_t steady_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The size is mixed into the start value, so inputs of different length start from different
// states. 20 bytes take two 8-byte steps and then four single-byte ones. Words are read in host
// byte order, so digests compare only between hosts of the same endianness.
uint64_t digest(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t h = 0x9E3779B97F4A7C15ull ^ size;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    // Copied rather than read through a cast pointer, since the data need not be aligned to 8
    // bytes; take() passes an address 4 bytes into its buffer.
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    // Multiplication carries differences only towards the high bits; the shift brings them back
    // down before the next word comes in.
    h ^= h >> 29;
  }
  for (; i < size; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h ^ (h >> 32);
}

namespace {


int64_t stamp_ns(const builtin_interfaces_msg_dds__Time_& t) { return int64_t{t.sec} * 1000000000 + t.nanosec; }

// What the log says of a message: the values the tests compare with what
// qzlib held (the same words the publisher's log uses); nothing for the rest.
template <typename M>
std::string summary(const M&) {
  // The fallback for types without an overload below, such as Gaze: their log lines end after the
  // common fields. A plain overload for the exact type wins over this template.
  return "";
}
std::string summary(const qz_msgs_msg_dds__SampleInfo_& m) {
  return fmt("sequence=%" PRIu64 " stored_ns=%" PRId64 " device_ns=%" PRId64, m.sequence, m.stored_ns, m.device_ns);
}
std::string summary(const sensor_msgs_msg_dds__Imu_& m) {
  // 17 significant digits are enough to give back the same double, so logged values can be
  // compared for equality.
  return fmt("accel=%.17g,%.17g,%.17g gyro=%.17g,%.17g,%.17g", m.linear_acceleration.x, m.linear_acceleration.y,
             m.linear_acceleration.z, m.angular_velocity.x, m.angular_velocity.y, m.angular_velocity.z);
}
std::string summary(const sensor_msgs_msg_dds__Image_& m) {
  return fmt("width=%" PRIu32 " height=%" PRIu32 " encoding=%s step=%" PRIu32 " pixels=%" PRIu32 " digest=%016" PRIx64,
             m.width, m.height, m.encoding ? m.encoding : "", m.step, m.data._length,
             digest(m.data._buffer, m.data._length));
}
std::string summary(const sensor_msgs_msg_dds__CompressedImage_& m) {
  // The first and last two bytes tell a whole JPEG (ffd8 .. ffd9) or PNG.
  const uint32_t n = m.data._length;
  const uint8_t* b = m.data._buffer;
  // Images shorter than two bytes show 0000 for both ends. With three bytes the ends overlap:
  // first is bytes 0 and 1, last is bytes 1 and 2.
  return fmt("format=%s bytes_of_image=%" PRIu32 " first=%02x%02x last=%02x%02x digest=%016" PRIx64,
             m.format ? m.format : "", n, n >= 2 ? b[0] : 0, n >= 2 ? b[1] : 0, n >= 2 ? b[n - 2] : 0,
             n >= 2 ? b[n - 1] : 0, digest(b, n));
}
std::string summary(const sensor_msgs_msg_dds__MagneticField_& m) {
  return fmt("field=%.17g,%.17g,%.17g", m.magnetic_field.x, m.magnetic_field.y, m.magnetic_field.z);
}
std::string summary(const sensor_msgs_msg_dds__NavSatFix_& m) {
  return fmt("fix=%.17g,%.17g,%.17g", m.latitude, m.longitude, m.altitude);
}
std::string summary(const geometry_msgs_msg_dds__PoseStamped_& m) {
  const auto& p = m.pose.position;
  const auto& q = m.pose.orientation;
  return fmt("position=%.17g,%.17g,%.17g orientation=%.17g,%.17g,%.17g,%.17g", p.x, p.y, p.z, q.x, q.y, q.z, q.w);
}
std::string summary(const tf2_msgs_msg_dds__TFMessage_& m) {
  // Only the first transform is described, and an empty list has none to read, so this must come
  // before the access to element 0.
  if (m.transforms._length == 0) return "transforms=0";
  const auto& t = m.transforms._buffer[0];
  const auto& v = t.transform.translation;
  const auto& q = t.transform.rotation;
  return fmt("transforms=%" PRIu32 " child=%s position=%.17g,%.17g,%.17g orientation=%.17g,%.17g,%.17g,%.17g",
             m.transforms._length, t.child_frame_id ? t.child_frame_id : "", v.x, v.y, v.z, q.x, q.y, q.z, q.w);
}

// Works for every type with a header. One without needs its own specialization, as TFMessage has,
// or its table row does not compile.
template <typename M>
int64_t stamp_of(const M& m) {
  return stamp_ns(m.header.stamp);
}
template <>
int64_t stamp_of(const tf2_msgs_msg_dds__TFMessage_& m) {
  // The first transform's stamp stands for the whole message; an empty list gives 0.
  return m.transforms._length ? stamp_ns(m.transforms._buffer[0].header.stamp) : 0;
}

// One message type the subscriber reads.
struct TypeRow {
  // Must equal the type name a writer announces, character for character. The three function
  // pointers cast the untyped sample to the type of their own row, so they may only be given
  // memory decoded with the same row's descriptor.
  const char* dds_type;
  const dds_topic_descriptor_t* descriptor;
  int64_t (*stamp)(const void* sample);
  std::string (*summary)(const void* sample);
  uint64_t (*sequence)(const void* sample);  // the library's sample number, 0: none
};

// The 0 for types without a number keeps take() from counting gaps, as 0 is never above the last
// number it holds.
template <typename M>
uint64_t sequence_of(const M&) {
  return 0;
}
uint64_t sequence_of(const qz_msgs_msg_dds__SampleInfo_& m) { return m.sequence; }

// For (sensor_msgs, Imu) this gives the name "sensor_msgs::msg::dds_::Imu_" and the descriptor
// sensor_msgs_msg_dds__Imu__desc. The lambdas capture nothing, which is what lets them turn into
// plain function pointers.
#define QZBRIDGE_TYPE_ROW(pkg, Type)                                                                   \
  {#pkg "::msg::dds_::" #Type "_", &pkg##_msg_dds__##Type##__desc,                                     \
   [](const void* s) { return stamp_of(*static_cast<const pkg##_msg_dds__##Type##_*>(s)); },         \
   [](const void* s) { return summary(*static_cast<const pkg##_msg_dds__##Type##_*>(s)); },        \
   [](const void* s) { return sequence_of(*static_cast<const pkg##_msg_dds__##Type##_*>(s)); }},

// Every message type the publisher writes.
#define QZBRIDGE_MESSAGE_TYPES(X)                                                                     \
  X(sensor_msgs, Imu)                                                                                 \
  X(sensor_msgs, Image)                                                                               \
  X(sensor_msgs, CompressedImage)                                                                     \
  X(sensor_msgs, MagneticField)                                                                       \
  X(sensor_msgs, NavSatFix)                                                                           \
  X(geometry_msgs, PoseStamped)                                                                       \
  X(geometry_msgs, QuaternionStamped)                                                                 \
  X(tf2_msgs, TFMessage)                                                                              \
  X(qz_msgs, SampleInfo)                                                                              \
  X(qz_msgs, Event)                                                                                   \
  X(qz_msgs, Gaze)                                                                                    \
  X(qz_msgs, Iris)                                                                                    \
  X(qz_msgs, Gesture)                                                                                 \
  X(qz_msgs, ByteList)                                                                                \
  X(qz_msgs, Distance)                                                                                \
  X(qz_msgs, Audio)                                                                                   \
  X(qz_msgs, ObjectList)                                                                              \
  X(qz_msgs, Clamp)

const TypeRow kTypes[] = {QZBRIDGE_MESSAGE_TYPES(QZBRIDGE_TYPE_ROW)};

// Null for a type outside the table; add_topic() then reports the topic and leaves it unread.
const TypeRow* find_type(const std::string& dds_type) {
  for (const TypeRow& row : kTypes)
    if (dds_type == row.dds_type) return &row;
  return nullptr;
}

double percentile(std::vector<float> values, double p) {
  if (values.empty()) return NAN;
  const std::size_t k = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

// 16 bytes become 32 hex digits, the key under which discover() remembers a writer.
std::string guid_text(const dds_guid_t& guid) {
  std::string text;
  for (const uint8_t b : guid.v) text += fmt("%02x", b);
  return text;
}

// Latencies kept for the whole run's percentiles: about 30 minutes of a
// 1 kHz stream; past that only the window's are.
constexpr std::size_t kMaxKept = 2000000;

}  // namespace

// What the subscriber holds for one DDS topic. A default-made record, with reader 0 and type null,
// marks a topic that is known but not read; take() must not be called with one, since it follows
// the type pointer.
struct Subscriber::Topic {
  std::string dds_name;
  std::string ros_name;
  const TypeRow* type = nullptr;
  bool reliable = false;
  dds_entity_t topic = 0;
  dds_entity_t reader = 0;
  dds_entity_t condition = 0;
  // Counts alive writers of this topic; discover() raises it once per GUID and lowers it when that
  // GUID goes.
  int writers = 0;
  uint64_t received = 0;
  uint64_t window_received = 0;
  uint64_t last_sequence = 0;  // SampleInfo topics: the library's numbers, for gaps
  uint64_t sequence_gaps = 0;
  std::vector<float> latencies_ms;
  // Emptied by figures(), unlike latencies_ms, which grows until it holds kMaxKept values and then
  // keeps the earliest ones.
  std::vector<float> window_latencies_ms;
  std::vector<uint8_t> bytes;  // a sample's CDR, for the log
};

Subscriber::Subscriber() = default;
Subscriber::~Subscriber() { close(); }

// On false, `error` says why, and whatever was already made, such as the log file, stays until
// close(), which the destructor also calls.
bool Subscriber::open(const SubscribeOptions& options, std::function<void(const std::string&)> on_line,
                      std::string& error) {
  options_ = options;
  on_line_ = std::move(on_line);
  if (!options_.log_path.empty()) {
    log_ = std::fopen(options_.log_path.c_str(), "w");
    if (!log_) {
      error = "cannot write " + options_.log_path + ": " + std::strerror(errno);
      return false;
    }
  }
  if (!participant_.create(options_.domain, options_.network, error)) return false;
  // This built-in topic delivers a record for each writer that appears or goes, which is how
  // topics are found without being named beforehand.
  publications_ = dds_create_reader(participant_.handle(), DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr);
  waitset_ = dds_create_waitset(participant_.handle());
  // Cyclone DDS hands back either a positive handle or a negative return code, so the same
  // variable carries the error.
  if (publications_ < 0 || waitset_ < 0) {
    error = "cannot watch the DDS writers: " + dds_error(publications_ < 0 ? publications_ : waitset_);
    return false;
  }
  // An attached reader wakes the waitset for the statuses in its mask; limiting it to new data
  // avoids wake-ups that discover() has nothing to do for.
  dds_set_status_mask(publications_, DDS_DATA_AVAILABLE_STATUS);
  dds_waitset_attach(waitset_, publications_, 0);
  window_start_ns_ = steady_ns();
  return true;
}

void Subscriber::close() {
  topics_.clear();
  participant_.close();  // deletes the readers, waitset and topics with it
  publications_ = waitset_ = 0;
  if (log_) std::fclose(log_);
  // Nulled so that a second close(), such as the destructor's after an explicit one, does not
  // close the file again.
  log_ = nullptr;
}

void Subscriber::add_topic(const std::string& dds_topic, const std::string& dds_type, bool reliable) {
  const TypeRow* type = find_type(dds_type);
  // Drops the "rt" ROS 2 puts before topic names: "rt/qz/imu" becomes "/qz/imu". discover() has
  // already checked for a prefix of at least three characters, so the position is in range.
  const std::string ros_topic = dds_topic.substr(2);
  if (!type) {
    on_line_("skipping " + ros_topic + ": its type " + dds_type + " is not one the subscriber reads");
    topics_[dds_topic] = std::make_unique<Topic>();  // remembered, so said once
    return;
  }
  auto t = std::make_unique<Topic>();
  t->dds_name = dds_topic;
  t->ros_name = ros_topic;
  t->type = type;
  // A reader that asks for reliable delivery is not matched with a best-effort writer, so the
  // reader asks for no more than the first writer found offers.
  t->reliable = reliable && !options_.best_effort;
  // Keep all: this reader takes everything as it comes, and a history it
  // overwrote would be a loss nothing counts.
  dds_qos_t* qos = make_qos(t->reliable, 1);
  dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
  t->topic = dds_create_topic(participant_.handle(), type->descriptor, dds_topic.c_str(), nullptr, nullptr);
  // A failed topic passes its error code on as the reader, so the one check below covers both
  // calls.
  t->reader = t->topic > 0 ? dds_create_reader(participant_.handle(), t->topic, qos, nullptr) : t->topic;
  dds_delete_qos(qos);
  if (t->reader < 0) {
    on_line_("cannot read " + ros_topic + ": " + dds_error(t->reader));
    topics_[dds_topic] = std::make_unique<Topic>();
    return;
  }
  // Stays triggered while the reader holds samples in any state, so take() has to empty the reader
  // or the next wait returns at once.
  t->condition = dds_create_readcondition(t->reader, DDS_ANY_STATE);
  dds_waitset_attach(waitset_, t->condition, 0);
  on_line_("subscribed " + ros_topic + " (" + ros_type_name(dds_type) + ", " +
           (t->reliable ? "reliable" : "best effort") + ")");
  topics_[dds_topic] = std::move(t);
}

// Empties the reader of writer announcements. Writers outside the namespace are never recorded, so
// their going is ignored too.
void Subscriber::discover() {
  constexpr int kBatch = 16;
  // A null first pointer asks DDS to lend its own sample memory instead of filling ours; the loan
  // is handed back after each batch.
  void* samples[kBatch] = {nullptr};
  dds_sample_info_t infos[kBatch];
  for (;;) {
    const int n = dds_take(publications_, samples, infos, kBatch, kBatch);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      const auto* ep = static_cast<const dds_builtintopic_endpoint_t*>(samples[i]);
      // Read before the validity check because the record of a writer that has gone carries only
      // its key.
      const std::string key = guid_text(ep->key);
      if (infos[i].valid_data && infos[i].instance_state == DDS_IST_ALIVE) {
        // An update for a writer already recorded must not raise the writer count again.
        if (writers_.count(key)) continue;
        const std::string name = ep->topic_name ? ep->topic_name : "";
        // The closing slash keeps neighbours out: namespace "/qz" gives "rt/qz/", which
        // "rt/qz2/imu" does not start with.
        const std::string prefix = options_.ns == "/" ? "rt/" : "rt" + options_.ns + "/";
        if (name.rfind(prefix, 0) != 0) continue;
        dds_reliability_kind_t kind = DDS_RELIABILITY_BEST_EFFORT;
        dds_duration_t blocking = 0;
        if (ep->qos) dds_qget_reliability(ep->qos, &kind, &blocking);
        // The first writer of a topic settles its type and reliability; later writers share the
        // reader made for it.
        if (!topics_.count(name)) add_topic(name, ep->type_name ? ep->type_name : "", kind == DDS_RELIABILITY_RELIABLE);
        writers_[key] = name;
        seen_writer_ = true;
        // The entry exists by now, since add_topic() stores one on each of its paths, if only a
        // placeholder.
        Topic& t = *topics_[name];
        // Placeholders count no writers, yet their writers are in writers_, so all_writers_gone()
        // waits for them too.
        if (t.reader) ++t.writers;
      } else if (infos[i].instance_state != DDS_IST_ALIVE) {
        auto it = writers_.find(key);
        if (it == writers_.end()) continue;
        Topic& t = *topics_[it->second];
        if (t.reader) {
          take(t);  // what the writer sent before it went
          --t.writers;
          if (t.writers == 0) on_line_("writer of " + t.ros_name + " gone");
        }
        writers_.erase(it);
      }
    }
    // The records and their strings belong to DDS again after this, which is why name and key were
    // copied into strings.
    dds_return_loan(publications_, samples, n);
  }
}

// Takes samples still serialized and decodes them here, so that the log can digest the bytes as
// they came beside the decoded values. Runs until the reader is empty.
void Subscriber::take(Topic& t) {
  constexpr uint32_t kBatch = 64;
  struct ddsi_serdata* data[kBatch];
  dds_sample_info_t infos[kBatch];
  // One struct serves all samples of the call; its size depends on the topic's type.
  void* sample = dds_alloc(t.type->descriptor->m_size);
  for (;;) {
    const dds_return_t n = dds_takecdr(t.reader, data, kBatch, infos, DDS_ANY_STATE);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      if (infos[i].valid_data) {
        // Both clocks are read before this sample is decoded and logged, so that work does not
        // count in its latency. Work on earlier samples of the batch does.
        const int64_t now_wall = wall_ns();
        const int64_t now_steady = steady_ns();
        // After the previous sample's contents were freed, its string and sequence pointers are
        // stale, and the decoder may try to reuse buffers it finds, so the struct starts from
        // zeros.
        std::memset(sample, 0, t.type->descriptor->m_size);
        if (ddsi_serdata_to_sample(data[i], sample, nullptr, nullptr)) {
          const int64_t stamp = t.type->stamp(sample);
          // Sample numbers count what a best-effort reader missed; DDS's own
          // lost count does not see every gap.
          const uint64_t sequence = t.type->sequence(sample);
          // After 5, a 9 adds three (6, 7 and 8). The first number received only sets the starting
          // point, so joining late is no loss.
          if (sequence > t.last_sequence + 1 && t.last_sequence > 0) t.sequence_gaps += sequence - t.last_sequence - 1;
          // A late or repeated number does not move the mark back, which would count the same gap
          // twice.
          if (sequence > t.last_sequence) t.last_sequence = sequence;
          // Nanoseconds to milliseconds: 2500000 gives 2.5. Negative when the stamp lies ahead of
          // this host's clock.
          const float latency = static_cast<float>(static_cast<double>(now_wall - stamp) / 1e6);
          ++t.received;
          ++t.window_received;
          t.window_latencies_ms.push_back(latency);
          if (t.latencies_ms.size() < kMaxKept) t.latencies_ms.push_back(latency);
          if (log_) {
            uint32_t size = ddsi_serdata_size(data[i]);
            t.bytes.resize(size);
            ddsi_serdata_to_ser(data[i], 0, size, t.bytes.data());
            // The writer padded the sample to whole 4-byte units and counted
            // the padding in the encapsulation options' low two bits.
            if (size >= 4) size -= std::min<uint32_t>(t.bytes[3] & 3u, size - 4);
            // The digest leaves out the 4-byte encapsulation header, whose
            // option bits a DDS implementation may set.
            const uint64_t cdr = size > 4 ? digest(t.bytes.data() + 4, size - 4) : 0;
            const std::string line = fmt("%s stamp=%" PRId64 " recv_wall=%" PRId64 " recv_steady=%" PRId64
                                         " bytes=%" PRIu32 " cdr=%016" PRIx64 " ",
                                         t.ros_name.c_str(), stamp, now_wall, now_steady, size, cdr) +
                                     t.type->summary(sample) + "\n";
            std::fwrite(line.data(), 1, line.size(), log_);
          }
          // Frees the strings and sequences the decoder allocated but keeps the struct itself for
          // the next sample.
          dds_sample_free(sample, t.type->descriptor, DDS_FREE_CONTENTS);
        }
      }
      // Taking gave us one reference to each sample; it is dropped for those without valid data or
      // that failed to decode as well.
      ddsi_serdata_unref(data[i]);
    }
  }
  dds_free(sample);
  if (log_) std::fflush(log_);
}

// A timeout is handled like a wake-up. Discovery comes first so that a reader made in this step is
// already drained in it.
void Subscriber::step(dds_duration_t timeout) {
  dds_waitset_wait(waitset_, nullptr, 0, timeout);
  discover();
  for (auto& entry : topics_)
    if (entry.second->reader) take(*entry.second);
}

// Reading the figures ends the window: counts and latencies of the window are reset, so two
// callers would take samples from each other.
std::vector<TopicFigures> Subscriber::figures() {
  const int64_t now = steady_ns();
  const double window_s = static_cast<double>(now - window_start_ns_) / 1e9;
  window_start_ns_ = now;
  std::vector<TopicFigures> out;
  for (auto& entry : topics_) {
    Topic& t = *entry.second;
    if (!t.reader) continue;
    TopicFigures f;
    f.topic = t.ros_name;
    f.type = ros_type_name(t.type->dds_type);
    f.qos = t.reliable ? "reliable" : "best effort";
    f.received = t.received;
    f.window_received = t.window_received;
    f.writers = t.writers;
    dds_sample_lost_status_t lost;
    if (dds_get_sample_lost_status(t.reader, &lost) == DDS_RETCODE_OK) f.lost = lost.total_count;
    // The larger and not the sum, because the same lost sample can appear in both counts.
    f.lost = std::max<uint64_t>(f.lost, t.sequence_gaps);
    dds_sample_rejected_status_t rejected;
    if (dds_get_sample_rejected_status(t.reader, &rejected) == DDS_RETCODE_OK) f.rejected = rejected.total_count;
    f.window_rate = window_s > 0 ? static_cast<double>(t.window_received) / window_s : 0;
    f.window_p50_ms = percentile(t.window_latencies_ms, 0.50);
    f.window_p99_ms = percentile(t.window_latencies_ms, 0.99);
    f.p50_ms = percentile(t.latencies_ms, 0.50);
    f.p99_ms = percentile(t.latencies_ms, 0.99);
    t.window_latencies_ms.clear();
    t.window_received = 0;
    out.push_back(f);
  }
  return out;
}

// Without seen_writer_ this would be true before the first writer is discovered.
bool Subscriber::all_writers_gone() const { return seen_writer_ && writers_.empty(); }

}  // namespace qzbridge
