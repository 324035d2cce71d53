/*
 * Collects a device's samples on background threads and hands them to callers as JSON and encoded
 * frames. telemetry_loop stores IMU samples, poses and rates and announces a new version;
 * frame_loop encodes the cameras that were asked for lately; set_loop runs when matched sets are
 * on and then also delivers the IMU samples. Results pass between threads under mutex_, and frames
 * are shared pointers, so a caller can keep one after the next has replaced it. start() sets up
 * the library's queues before the threads, and stop() ends and joins them.
 */
#include "feed.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "encode.h"
#include "output.h"
#include "streams.h"

namespace qzview {

using jb_qz::QZStreamStats;
using qzmon::json_number;
using qzmon::json_string;
using qzmon::kStreams;
using Clock = std::chrono::steady_clock;

// ---- tables -----------------------------------------------------------------------

namespace {
// Indexed by the value of Camera, like kCameraStreams below, so both arrays must follow the order
// of that enum. The names are also the keys that find_camera accepts and the JSON uses.
const char* const kCameraNames[kCameraCount] = {"color", "depth", "fisheye", "eyetracking", "sgbm"};
// Also searched the other way, from stream to camera, by info_json and publish_set.
const int kCameraStreams[kCameraCount] = {jb_qz::QZ_STREAM_COLOR_CAMERA, jb_qz::QZ_STREAM_TOF_CAMERA,
                                          jb_qz::QZ_STREAM_FISHEYE_CAMERAS, jb_qz::QZ_STREAM_EYETRACKING_CAMERA,
                                          jb_qz::QZ_STREAM_SGBM_CAMERA};

constexpr std::size_t kImuCapacity = 8192;   // 8 s at the IMU's 1 kHz
constexpr int kImuQueue = 4096;  // the library's queue: 4 s between two ticks at most
constexpr int kImuBatch = 256;   // samples per pop
constexpr std::size_t kTrailCapacity = 4096;  // 80 s at one point per 20 ms
constexpr uint64_t kNewClientImu = 1000;      // a new page starts with the last second
// Trail points are at least 20 ms apart as long as time runs forward, so 1500 of them cover 30 s
// or more.
constexpr uint64_t kNewClientTrail = 1500;
constexpr double kTrailSpacing = 0.02;  // device seconds between trajectory points
// The telemetry thread wakes at this pace; rates and publishing have longer periods, checked on
// each wake-up. At 1 kHz one tick brings about 10 IMU samples.
constexpr auto kTick = std::chrono::milliseconds(10);
constexpr auto kRatePeriod = std::chrono::milliseconds(100);
constexpr auto kPublishPeriod = std::chrono::milliseconds(50);

// JSON has no NaN or infinity, so those become null. Six significant digits keep events small:
// 1234.5678 is written as 1234.57. Time stamps go through json_number instead, because rounding
// would merge neighbouring samples.
void short_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  out += text;
}

// Copies a value out of a packed record, where a direct read through a typed pointer could be
// misaligned.
template <typename T>
T unaligned(const void* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// ",current,min,max,initial" of a simulated camera's setting, for the
// page's hints; nothing for an SDK that does not say.
std::string setting_range_json(const std::string& serial, const char* name) {
  // The text starts with a comma so that it can follow other fields of an open object; the empty
  // result leaves that object valid.
  qzview::CameraSetting s;
  if (!qzview::camera_setting(serial, name, s)) return "";
  return ",\"current\":" + json_number(s.value) + ",\"min\":" + json_number(s.minimum) +
         ",\"max\":" + json_number(s.maximum) + ",\"initial\":" + json_number(s.initial);
}

}  // namespace

const char* camera_name(Camera camera) { return kCameraNames[static_cast<int>(camera)]; }

// `camera` is written on a match alone; after false it holds what the caller put there.
bool find_camera(const std::string& name, Camera& camera) {
  for (int k = 0; k < kCameraCount; ++k)
    if (name == kCameraNames[k]) {
      camera = static_cast<Camera>(k);
      return true;
    }
  return false;
}

int camera_stream(Camera camera) { return kCameraStreams[static_cast<int>(camera)]; }

// ---- the feed ---------------------------------------------------------------------

Feed::Feed(const FeedOptions& options) : options_(options), imu_(kImuCapacity), trail_(kTrailCapacity) {
  // The legend is encoded once, here. If that fails the feed still works, with an empty legend
  // image.
  std::string error;
  if (!encode_png(depth_ramp(256), depth_ramp_png_, error)) depth_ramp_png_.clear();
}

// The threads use this object's members, and destroying a joinable std::thread would terminate the
// program, so they are joined first.
Feed::~Feed() { stop(); }

void Feed::start() {
  // A second start while running does nothing; after stop() the threads are no longer joinable and
  // the feed can start again.
  if (telemetry_thread_.joinable()) return;
  stopping_ = false;
  imu_batch_.resize(kImuBatch);
  imu_infos_.resize(kImuBatch);
  // Enabled before the telemetry thread exists, so that its first read finds a queue.
  qz_enable_queue(options_.instance_id, jb_qz::QZ_STREAM_IMU_SENSOR, kImuQueue);
  if (!options_.set_streams.empty()) {
    // If the library refuses the sets, the error is reported and the feed goes on without them: no
    // set thread is started and telemetry_loop reads the IMU.
    const int result = qz_enable_sets(options_.instance_id, options_.set_streams.data(),
                                      static_cast<int>(options_.set_streams.size()), options_.set_tolerance_ns);
    if (result != 0 && options_.on_error)
      options_.on_error(std::string("matched sets: ") + qz_result_to_string(result));
    std::lock_guard<std::mutex> lock(mutex_);
    // Settled before the threads start, because telemetry_loop reads sets_on_ without the lock.
    sets_on_ = result == 0;
    set_frames_.assign(options_.set_streams.size(), nullptr);
    // Gives the page a well-formed value before the first set has been published.
    set_json_ = "{\"number\":0,\"frames\":[]}";
  }
  telemetry_thread_ = std::thread([this] { telemetry_loop(); });
  frame_thread_ = std::thread([this] { frame_loop(); });
  if (sets_on_) set_thread_ = std::thread([this] { set_loop(); });
}

void Feed::stop() {
  {
    // Set under the mutex so that a thread which has just tested the flag and is about to sleep
    // cannot miss the notification.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // wake_ is for the loops; the other two release callers blocked in wait_telemetry, frame and
  // set_frame.
  wake_.notify_all();
  telemetry_changed_.notify_all();
  frame_changed_.notify_all();
  // Remembered before the joins: a later stop(), such as the destructor's, finds no thread and
  // leaves the library's queues alone.
  const bool running = telemetry_thread_.joinable();
  // Wakes a blocked set pop, then ends the sets' queues and references.
  if (running && sets_on_) qz_disable_sets(options_.instance_id);
  if (running) telemetry_thread_.join();
  if (frame_thread_.joinable()) frame_thread_.join();
  if (set_thread_.joinable()) set_thread_.join();
  // Comes after the joins because read_imu enables the queue again when a pop returns -5; a tick
  // still running could undo this.
  if (running) qz_disable_queue(options_.instance_id, jb_qz::QZ_STREAM_IMU_SENSOR);
}

uint64_t Feed::wait_telemetry(uint64_t seen, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Ends on any version other than `seen`, on stop or at the limit. A returned value equal to
  // `seen` tells the caller that nothing new was published.
  telemetry_changed_.wait_for(lock, limit, [&] { return stopping_.load() || version_ != seen; });
  return version_;
}

uint64_t Feed::imu_samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts the samples stored so far, including those the ring has since overwritten.
  return imu_count_;
}

void Feed::telemetry_loop() {
  const Clock::time_point begin = Clock::now();
  // last_rates lies one period back so that the first pass already fills the statistics; the first
  // publication follows 50 ms later and finds them.
  Clock::time_point next = begin, last_rates = begin - kRatePeriod, last_publish = begin;
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - begin).count();
    QZStreamStats slam{};
    if (!sets_on_) read_imu();  // else the sets own the IMU queue: set_loop
    if (qz_get_stream_stats(options_.instance_id, jb_qz::QZ_STREAM_SLAM, &slam) == 0) read_pose(slam, seconds);
    if (now - last_rates >= kRatePeriod) {
      update_rates(seconds);
      last_rates = now;
    }
    if (now - last_publish >= kPublishPeriod) {
      ReplayPosition replay;
      // Asked before the lock is taken, so callers reading state do not wait for the lookup.
      const bool replayed = replay_position(options_.serial, replay);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        replayed_ = replayed;
        replay_ = std::move(replay);
        // The version changes under the same lock as the data, so a waiter that sees the new
        // number also sees the new replay position.
        ++version_;
      }
      telemetry_changed_.notify_all();
      last_publish = now;
    }
    // Advances by a fixed tick rather than from now, so the time spent working does not stretch
    // the period: after 3 ms of work the thread sleeps about 7 ms.
    next += kTick;
    if (next < now) next = now + kTick;  // fell behind: do not try to catch up
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_until(lock, next, [&] { return stopping_.load(); });
  }
}

// Called from telemetry_loop through read_imu, or from set_loop when sets are on; sets_on_ decides
// which, so the ring has one writer at a time.
void Feed::push_imu(const jb_qz::ImuData& data, uint64_t sequence) {
  ImuPoint point{};
  point.sequence = sequence;
  point.t = unaligned<double>(&data.timestamp);
  // The three vectors go to v[0..2], v[3..5] and v[6..8]. Elements are addressed by byte offset
  // and copied, because the record is packed.
  const double* groups[3] = {data.vector1, data.vector2, data.vector3};
  for (int g = 0; g < 3; ++g)
    for (int k = 0; k < 3; ++k) point.v[g * 3 + k] = unaligned<double>(reinterpret_cast<const char*>(groups[g]) + 8 * k);
  std::lock_guard<std::mutex> lock(mutex_);
  // The count runs on and its remainder is the slot: sample 8192 goes to slot 0 and replaces the
  // oldest.
  imu_[imu_count_ % kImuCapacity] = point;
  ++imu_count_;
}

// Every sample, in order, from the library's sample queue.
void Feed::read_imu() {
  for (;;) {
    // The timeout of 0 makes this a poll, so an empty queue does not delay the tick.
    const int popped = qz_pop_imu_sensor_data(options_.instance_id, imu_batch_.data(), imu_infos_.data(), kImuBatch, 0);
    // Asks for the queue again and leaves; samples are then picked up on a later tick.
    if (popped == -5) qz_enable_queue(options_.instance_id, jb_qz::QZ_STREAM_IMU_SENSOR, kImuQueue);
    if (popped <= 0) return;
    for (int k = 0; k < popped; ++k) push_imu(imu_batch_[k], imu_infos_[k].sequence);
    // A batch of fewer than 256 means the queue was drained; a full one may have left more, so the
    // loop goes round again.
    if (popped < kImuBatch) return;
  }
}

void Feed::read_pose(const QZStreamStats& stats, double) {
  // Skips a pose already stored, so the getter runs once per sequence number seen.
  if (!stats.started || !stats.has_data || stats.sequence == pose_sequence_) return;
  jb_qz::PoseData pose{};
  if (qz_get_slam_data(options_.instance_id, &pose) != 0) return;
  // This number was read before the pose, which may be newer already. The next tick can then store
  // the same pose twice, but the trail takes no second point because its time has not advanced.
  pose_sequence_ = stats.sequence;
  std::lock_guard<std::mutex> lock(mutex_);
  pose_ = pose;
  have_pose_ = true;
  // A time stamp going back is a restarted device clock or a replay that
  // began again: the trail goes on from there.
  if (last_trail_t_ < 0 || pose.timestamp - last_trail_t_ >= kTrailSpacing || pose.timestamp < last_trail_t_) {
    // Thins the path by device time: from poses 5 ms apart about every fourth is kept. A negative
    // last_trail_t_ lets the next pose in whatever its time.
    trail_[trail_count_ % kTrailCapacity] = {pose.timestamp, pose.position[0], pose.position[1], pose.position[2]};
    ++trail_count_;
    last_trail_t_ = pose.timestamp;
  }
}

// Queries the library and formats the values without the lock, then stores the results under it in
// one go. The readers are used here alone, so they need no lock.
void Feed::update_rates(double now) {
  std::array<QZStreamStats, jb_qz::QZ_STREAM_COUNT> stats{};
  // A failed query counts as a stream that is not started.
  for (int s = 0; s < jb_qz::QZ_STREAM_COUNT; ++s)
    if (qz_get_stream_stats(options_.instance_id, s, &stats[s]) != 0) stats[s] = QZStreamStats{};
  // Starts out empty, so a stream that stopped or could not be polled loses its old text.
  std::array<std::string, jb_qz::QZ_STREAM_COUNT> values;
  for (int s = 0; s < jb_qz::QZ_STREAM_COUNT; ++s) {
    // Only with data cached: a getter without it writes a line each time.
    if (!stats[s].started || !stats[s].has_data) continue;
    // Made on first use and kept. A stream without a getter gives null and is skipped below.
    if (!readers_[s]) readers_[s] = qzmon::make_reader(kStreams[s].stem);
    if (!readers_[s] || readers_[s]->ticks_per_poll() != 1) continue;  // none, or by reference
    int64_t stamp = 0;
    if (readers_[s]->poll(options_.instance_id, stamp)) values[s] = readers_[s]->describe();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  values_ = std::move(values);
  for (int s = 0; s < jb_qz::QZ_STREAM_COUNT; ++s) {
    Rate& rate = rates_[s];
    if (!stats[s].started) {
      // Dropping the history keeps the pause out of the rate once the stream starts again.
      rate = Rate{};
    } else {
      rate.history[rate.next] = {now, stats[s].sequence};
      rate.next = (rate.next + 1) % static_cast<int>(rate.history.size());
      rate.count = std::min(rate.count + 1, static_cast<int>(rate.history.size()));
      // `next` already points past the newest entry, so going back `count` entries finds the
      // oldest; adding the size keeps the index from falling below 0. With three entries in slots
      // 0 to 2, next is 3 and the oldest is slot 0.
      const auto& oldest = rate.history[(rate.next - rate.count + rate.history.size()) % rate.history.size()];
      const double span = now - oldest.first;
      // New samples divided by elapsed time: from sequence 500 at 2.0 s to 700 at 3.0 s is 200 per
      // second. The first entry is its own oldest, so its span is 0 and the rate is 0.
      rate.value = span > 0 ? double(stats[s].sequence - oldest.second) / span : 0;
    }
    stats_[s] = stats[s];
  }
}

// ---- JSON ---------------------------------------------------------------------------

void Feed::write_state(std::string& out, const std::array<QZStreamStats, jb_qz::QZ_STREAM_COUNT>& stats,
                       bool replayed, const ReplayPosition& replay) {
  // The caller holds mutex_ and has written the opening brace. The closing one is left to the
  // caller too, so that event_json can append its samples.
  out += "\"version\":" + std::to_string(version_) + ",\"streams\":[";
  for (int s = 0; s < jb_qz::QZ_STREAM_COUNT; ++s) {
    const QZStreamStats& st = stats[s];
    if (s) out += ',';
    out += "{\"stem\":\"";
    out += kStreams[s].stem;
    out += "\",\"started\":";
    out += st.started ? "true" : "false";
    out += ",\"has_data\":";
    out += st.has_data ? "true" : "false";
    out += ",\"sequence\":" + std::to_string(st.sequence) + ",\"samples\":" + std::to_string(st.samples_since_start) +
           ",\"dropped\":" + std::to_string(st.dropped_while_stopped) + ",\"rate\":";
    // Rates and value texts date from the last update_rates, even when the caller passes fresher
    // statistics.
    short_number(out, rates_[s].value);
    if (!values_[s].empty()) out += ",\"value\":" + json_string(values_[s]);
    out += '}';
  }
  out += "],\"pose\":";
  if (have_pose_) {
    out += "{\"position\":[";
    for (int k = 0; k < 3; ++k) {
      if (k) out += ',';
      short_number(out, pose_.position[k]);
    }
    out += "],\"quaternion\":[";
    for (int k = 0; k < 4; ++k) {
      if (k) out += ',';
      short_number(out, pose_.quaternion[k]);
    }
    out += "],\"confidence\":";
    short_number(out, pose_.scalar);
    out += ",\"timestamp\":";
    // Written by json_number, as six digits would turn 123456.789 s into 123457.
    out += json_number(pose_.timestamp);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"imu_samples\":" + std::to_string(imu_count_) + ",\"frames\":{";
  for (int c = 0; c < kCameraCount; ++c) {
    if (c) out += ',';
    out += '"';
    out += kCameraNames[c];
    // Numbers start at 1, so 0 says that the camera has no frame yet.
    out += "\":" + std::to_string(frames_[c] ? frames_[c]->number : 0);
  }
  out += "},\"playback\":" + replay_json(replayed, replay);
  if (sets_on_) out += ",\"set\":" + set_json_;
}

std::string Feed::state_json() {
  // The library's statistics as they are now, not as of the last refresh:
  // a client that just stopped a stream reads it stopped.
  std::array<QZStreamStats, jb_qz::QZ_STREAM_COUNT> stats{};
  for (int s = 0; s < jb_qz::QZ_STREAM_COUNT; ++s)
    if (qz_get_stream_stats(options_.instance_id, s, &stats[s]) != 0) stats[s] = QZStreamStats{};
  ReplayPosition replay;
  const bool replayed = replay_position(options_.serial, replay);
  std::string out = "{";
  // Locked after the library calls, so the threads that store samples are not held up by them.
  std::lock_guard<std::mutex> lock(mutex_);
  write_state(out, stats, replayed, replay);
  return out + "}";
}

std::string Feed::event_json(Cursor& cursor) {
  std::string out = "{";
  // Room for a typical event up front, so that the string seldom has to grow while the lock is
  // held.
  out.reserve(16384);
  std::lock_guard<std::mutex> lock(mutex_);
  write_state(out, stats_, replayed_, replay_);
  // A new client starts with the recent past; one that fell behind the
  // buffer skips what was overwritten.
  if (cursor.imu == UINT64_MAX) cursor.imu = imu_count_ > kNewClientImu ? imu_count_ - kNewClientImu : 0;
  // UINT64_MAX marks a cursor that has not been used. Other cursors must come from earlier calls
  // on this feed: the differences below are unsigned and would wrap if a cursor were ahead of its
  // count.
  if (cursor.trail == UINT64_MAX) cursor.trail = trail_count_ > kNewClientTrail ? trail_count_ - kNewClientTrail : 0;
  uint64_t skipped = 0;
  // With 20000 samples stored and the cursor at 10000, the ring reaches back to 11808, so 1808
  // samples are reported as skipped and sending starts there.
  if (imu_count_ - cursor.imu > kImuCapacity) {
    skipped = imu_count_ - kImuCapacity - cursor.imu;
    cursor.imu = imu_count_ - kImuCapacity;
  }
  out += ",\"imu\":{\"first\":" + std::to_string(cursor.imu) + ",\"skipped\":" + std::to_string(skipped) +
         ",\"samples\":[";
  // Each sample is an array: time, the nine values, then the library's sequence number, which lets
  // the page notice gaps.
  for (uint64_t i = cursor.imu; i < imu_count_; ++i) {
    const ImuPoint& p = imu_[i % kImuCapacity];
    if (i != cursor.imu) out += ',';
    out += '[';
    out += json_number(p.t);
    for (const double v : p.v) {
      out += ',';
      short_number(out, v);
    }
    out += ',' + std::to_string(p.sequence) + ']';
  }
  out += "]}";
  // Moves the cursor past what was sent, so the next call continues without repeats.
  cursor.imu = imu_count_;
  // Points lost from the trail are passed over without a count, unlike IMU samples.
  if (trail_count_ - cursor.trail > kTrailCapacity) cursor.trail = trail_count_ - kTrailCapacity;
  out += ",\"trail\":[";
  for (uint64_t i = cursor.trail; i < trail_count_; ++i) {
    const TrailPoint& p = trail_[i % kTrailCapacity];
    if (i != cursor.trail) out += ',';
    // Time went back (a looping replay starting over, a seek): `null` tells
    // the page not to draw a line across the jump.
    if (i > 0 && p.t < trail_[(i - 1) % kTrailCapacity].t) out += "null,";
    out += '[';
    short_number(out, p.x);
    out += ',';
    short_number(out, p.y);
    out += ']';
  }
  out += "]}";
  cursor.trail = trail_count_;
  return out;
}

std::string Feed::info_json() const {
  std::string out = "{\"serial\":" + json_string(options_.serial) + ",\"instance_id\":" +
                    std::to_string(options_.instance_id) + ",\"library_version\":" + std::to_string(qz_get_version()) +
                    ",\"display_fps\":" + json_number(options_.display_fps) + ",\"streams\":[";
  for (int s = 0; s < jb_qz::QZ_STREAM_COUNT; ++s) {
    if (s) out += ',';
    out += "{\"stem\":" + json_string(kStreams[s].stem) + ",\"name\":" + json_string(kStreams[s].name) +
           ",\"config\":" + (kStreams[s].takes_config ? "true" : "false") + "}";
  }
  out += "],\"settings\":[";
  bool first = true;
  // The ranges are looked up on each call, so a simulated camera's current value is up to date
  // here.
  for (const qzmon::Setting& setting : qzmon::kSettings) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":" + json_string(setting.name) + ",\"camera\":" + json_string(setting.camera) +
           ",\"type\":" + (setting.is_float ? "\"float\"" : "\"int\"") + setting_range_json(options_.serial, setting.name) + "}";
  }
  out += "],\"cameras\":[";
  for (int c = 0; c < kCameraCount; ++c) {
    if (c) out += ',';
    out += "{\"name\":" + json_string(kCameraNames[c]) + ",\"stream\":" +
           json_string(kStreams[kCameraStreams[c]].stem) + "}";
  }
  out += ']';
  std::lock_guard<std::mutex> lock(mutex_);
  if (sets_on_) {
    // The members of a matched set, in their order on /api/set-frames/K.
    out += ",\"sets\":{\"tolerance_ns\":" + std::to_string(options_.set_tolerance_ns) + ",\"members\":[";
    for (std::size_t k = 0; k < options_.set_streams.size(); ++k) {
      const int stream = options_.set_streams[k];
      // Looks up the camera that shows this stream; if none does, the camera name is left empty
      // and the member keeps its place in the order.
      int c = 0;
      while (c < kCameraCount && kCameraStreams[c] != stream) ++c;
      if (k) out += ',';
      out += "{\"camera\":" + json_string(c < kCameraCount ? kCameraNames[c] : "") +
             ",\"stream\":" + json_string(kStreams[stream].stem) + "}";
    }
    out += "]}";
  }
  return out + "}";
}

// ---- frames -------------------------------------------------------------------------

std::shared_ptr<const Frame> Feed::frame(Camera camera, uint64_t after, std::chrono::milliseconds wait) {
  const int c = static_cast<int>(camera);
  std::unique_lock<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  // A camera nobody asked for lately: the frame thread may be asleep until
  // another camera's next frame.
  if (now - demanded_[c] > options_.demand_hold) wake_.notify_all();
  // frame_loop encodes a camera for demand_hold after this moment. It is stamped once per call and
  // not renewed during the wait.
  demanded_[c] = now;
  // `after` is the number of the frame the caller already has; 0 accepts the first one.
  const auto newer = [&] { return frames_[c] && frames_[c]->number > after; };
  // The wait releases the mutex, which is what lets the frame thread store the new frame.
  frame_changed_.wait_for(lock, wait, [&] { return stopping_.load() || newer(); });
  // Tested again because a timeout or a stop also ends the wait; without a newer frame the caller
  // gets null.
  return newer() ? frames_[c] : nullptr;
}

// The camera's newest image by reference, valid until this thread's next
// getter of that stream.
bool Feed::read_source(Camera camera, Source& source, Frame& frame) {
  const int id = options_.instance_id;
  // Image sets are appended below, so pictures from an earlier use must go first.
  source.images.clear();
  switch (camera) {
    case Camera::Color: {
      jb_qz::ColorImageDataRef ref{};
      // A result of 0 counts as no image here, where RefReader::poll would accept it as a sample.
      if (qz_get_color_camera_data_ref(id, &ref) <= 0) return false;
      source.data = ref.data;
      source.size = ref.size;
      source.format = ref.format;
      source.width = ref.width;
      source.height = ref.height;
      frame.timestamp = ref.timestamp;
      return true;
    }
    case Camera::Depth: {
      jb_qz::DepthImageDataRef ref{};
      if (qz_get_tof_camera_data_ref(id, &ref) <= 0) return false;
      source.data = ref.data;
      source.size = ref.size;
      // 3 is 16-bit depth in the colour numbering that Source uses; the depth record's own
      // numbering differs.
      source.format = 3;
      source.width = ref.width;
      source.height = ref.height;
      source.scalar = ref.scalar;
      frame.timestamp = ref.timestamp;
      return true;
    }
    case Camera::Sgbm: {
      jb_qz::SgbmImageDataRef ref{};
      if (qz_get_sgbm_camera_data_ref(id, &ref) <= 0) return false;
      source.data = ref.data;
      source.size = ref.size;
      source.format = ref.format;
      source.width = ref.width;
      source.height = ref.height;
      source.scalar = 0;  // the record carries no scale
      frame.timestamp = ref.timestamp;
      return true;
    }
    case Camera::Fisheye: {
      jb_qz::FisheyeImagesDataRef ref{};
      if (qz_get_fisheye_cameras_data_ref(id, &ref) <= 0) return false;
      // Sets fill `images` and leave the single-image fields alone. The pointers refer to the
      // library's memory and nothing is copied.
      for (int k = 0; k < ref.image_count; ++k)
        source.images.push_back({ref.images[k].data, ref.images[k].width, ref.images[k].height});
      frame.timestamp = ref.timestamp;
      return true;
    }
    case Camera::Eyetracking: {
      jb_qz::EyetrackingImageDataRef ref{};
      if (qz_get_eyetracking_camera_data_ref(id, &ref) <= 0) return false;
      for (int k = 0; k < ref.image_count; ++k)
        source.images.push_back({ref.images[k].data, ref.images[k].width, ref.images[k].height});
      frame.timestamp = ref.timestamp;
      return true;
    }
  }
  return false;
}

bool Feed::encode_source(Camera camera, const Source& src, JpegEncoder& jpeg, Pixels& pixels, Frame& frame,
                         std::string& error) {
  switch (camera) {
    case Camera::Color: {
      frame.content_type = "image/jpeg";
      // RGB, the camera's usual format, is encoded from the camera's own
      // bytes; other formats are converted first.
      if (src.format == 0 && src.data && src.width > 0 && src.height > 0 &&
          src.size / 3 / static_cast<uint64_t>(src.width) >= static_cast<uint64_t>(src.height)) {
        // The size test divides instead of multiplying, so a corrupt width or height cannot
        // overflow it. For 640x480, 921600 / 3 / 640 is 480 and passes; one byte less gives 479
        // and falls through to colour_pixels, which reports the error.
        if (!jpeg.encode(src.data, src.width, src.height, 3, options_.jpeg_quality, frame.bytes, error)) return false;
        frame.width = src.width;
        frame.height = src.height;
        return true;
      }
      if (!colour_pixels(src.data, src.size, src.format, src.width, src.height, pixels, error)) return false;
      if (!jpeg.encode(pixels, options_.jpeg_quality, frame.bytes, error)) return false;
      break;
    }
    case Camera::Depth:
    case Camera::Sgbm: {
      // depth_pixels reads two bytes per pixel as a distance, which would be meaningless for a
      // colour picture.
      if (camera == Camera::Sgbm && src.format != 3) {
        error = "SGBM image in format " + std::to_string(src.format) + ", not 16-bit depth";
        return false;
      }
      uint16_t near_units = 0, far_units = 0;
      if (!depth_pixels(src.data, src.size, src.width, src.height, pixels, near_units, far_units, error)) return false;
      if (camera == Camera::Depth) {
        // The record's scale turns units into metres for the legend: 500 units at 0.001 are 0.5 m.
        frame.near = near_units * src.scalar;
        frame.far = far_units * src.scalar;
        frame.depth_unit = "m";
      } else {
        // Without a scale the legend can show nothing but the raw units.
        frame.near = near_units;
        frame.far = far_units;
        frame.depth_unit = "unit";
      }
      // Lossless: each colour stands for one distance on the legend.
      frame.content_type = "image/png";
      if (!encode_png(pixels, frame.bytes, error)) return false;
      break;
    }
    case Camera::Fisheye:
    case Camera::Eyetracking: {
      if (!grey_set_pixels(src.images, pixels, error)) return false;
      frame.content_type = "image/jpeg";
      if (!jpeg.encode(pixels, options_.jpeg_quality, frame.bytes, error)) return false;
      break;
    }
  }
  // Taken from the converted pixels because an image set is wider than any single one of its
  // images when it has several.
  frame.width = pixels.width;
  frame.height = pixels.height;
  return true;
}

bool Feed::encode(Camera camera, JpegEncoder& jpeg, Pixels& pixels, Frame& frame, std::string& error) {
  Source source;
  // The source must be read first, since encoding works on its pointers. A failed read leaves
  // `error` empty, which frame_loop takes as nothing to report.
  return read_source(camera, source, frame) && encode_source(camera, source, jpeg, pixels, frame, error);
}

void Feed::frame_loop() {
  // The floor of 0.1 frames per second avoids a division by zero and limits the period to 10 s.
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / std::max(0.1, options_.display_fps)));
  // While a camera is asked for but has no images yet (not started), or
  // none is asked for, or one waits for its next image: how soon a change is
  // noticed. Otherwise the thread sleeps until the next frame is due (one
  // wake-up per frame); a camera asked for afresh (frame()) and stop() wake
  // it sooner.
  constexpr auto kIdle = std::chrono::milliseconds(20);
  // Used by this thread alone, so unlocked. A due time at the clock's epoch lets each camera's
  // first frame go out at once.
  std::array<Clock::time_point, kCameraCount> due{};
  std::array<uint64_t, kCameraCount> seen{};
  std::array<std::string, kCameraCount> last_error{};
  JpegEncoder jpeg;
  Pixels pixels;  // kept between frames: its room is reused
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Published for frame_thread_cpu_seconds, which reads this thread's CPU clock.
    frame_thread_id_ = pthread_self();
    frame_thread_known_ = true;
  }
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point wake = Clock::time_point::max();
    bool polling = false;  // a camera asked for has no images yet
    int waiting = -1;  // a camera that is due and waits for its next image
    int waiting_count = 0;
    for (int c = 0; c < kCameraCount && !stopping_; ++c) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock covers this test alone; encoding runs without it, so callers are not blocked
        // meanwhile.
        if (now - demanded_[c] > options_.demand_hold) continue;
      }
      if (now < due[c]) {
        wake = std::min(wake, due[c]);
        continue;
      }
      QZStreamStats stats{};
      if (qz_get_stream_stats(options_.instance_id, kCameraStreams[c], &stats) != 0 || !stats.started ||
          !stats.has_data) {
        polling = true;
        continue;
      }
      // The camera is due but its newest image has been handled. The first such camera is the one
      // waited for below.
      if (stats.sequence == seen[c]) {
        if (waiting < 0) waiting = c;
        ++waiting_count;
        continue;
      }
      auto frame = std::make_shared<Frame>();
      // Read before the image is fetched, so a newer image arriving in between still differs from
      // seen[c] and is not missed.
      frame->sequence = stats.sequence;
      std::string error;
      if (!encode(static_cast<Camera>(c), jpeg, pixels, *frame, error)) {
        // A repeated error is reported once, until the text changes or a frame succeeds.
        if (!error.empty() && error != last_error[c] && options_.on_error) options_.on_error(error);
        last_error[c] = error;
        // The failed image is not tried again. `due` stays as it was, so the next image is taken
        // as soon as it arrives.
        seen[c] = stats.sequence;
        continue;
      }
      last_error[c].clear();
      seen[c] = stats.sequence;
      // The next frame is due a period after this one was due, not after it
      // was encoded: waiting for the camera's image must not make the frame
      // rate fall behind the cap. A camera more than a period behind (it was
      // not asked for, or stalled) starts afresh.
      due[c] += period;
      // With a period of 33 ms and a frame due at 100, encoding at 110 makes the next one due at
      // 133. At 200 the camera is too far behind, so it is due at 233 instead of catching up in a
      // burst.
      if (due[c] + period < now) due[c] = now + period;
      wake = std::min(wake, due[c]);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts the frames published for this camera, apart from the camera's own sequence, which
        // skips the images that were not shown.
        frame->number = (frames_[c] ? frames_[c]->number : 0) + 1;
        frames_[c] = std::move(frame);
      }
      frame_changed_.notify_all();
    }
    if (stopping_) break;
    if (polling || waiting >= 0 || wake == Clock::time_point::max()) wake = std::min(wake, now + kIdle);
    if (waiting >= 0) {
      // Wait for the image itself rather than polling for it; with more than
      // one camera waiting, briefly, so that the others are seen soon too.
      auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
      if (waiting_count > 1) limit = std::min(limit, std::chrono::milliseconds(5));
      // The wake time may already have passed, which would make the limit zero or negative, so at
      // least 1 ms is used.
      const int timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, limit.count()));
      // A new image restarts the pass at once, without the sleep below.
      if (qz_wait_for_sample(options_.instance_id, kCameraStreams[waiting], seen[waiting], timeout_ms) >= 0)
        continue;
      // If the call failed at once instead of waiting, the sleep below takes up the time and the
      // loop does not spin.
      wake = std::min(wake, Clock::now() + std::chrono::milliseconds(timeout_ms));
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_until(lock, wake, [&] { return stopping_.load(); });
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared before the thread ends, so that its CPU clock is not asked for afterwards.
  frame_thread_known_ = false;
}

// ---- matched sets ----------------------------------------------------------------

std::shared_ptr<const Frame> Feed::set_frame(int member, uint64_t after, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  // `member` is a position in set_streams. Without sets, or outside that range, the answer is an
  // immediate null.
  if (!sets_on_ || member < 0 || member >= static_cast<int>(set_frames_.size())) return nullptr;
  const std::size_t m = static_cast<std::size_t>(member);
  // One time stamp serves the whole set: asking for one member gets all of them encoded.
  set_demanded_ = Clock::now();
  const auto newer = [&] { return set_frames_[m] && set_frames_[m]->number > after; };
  frame_changed_.wait_for(lock, wait, [&] { return stopping_.load() || newer(); });
  return newer() ? set_frames_[m] : nullptr;
}

int Feed::set_members() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sets_on_ ? static_cast<int>(set_frames_.size()) : 0;
}

// Every set is popped (so the library's queues never overflow and its
// counts stay true); the newest is encoded once a page asks for sets, at
// most at the display rate. Its bytes stay the library's until the next pop.
void Feed::set_loop() {
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / std::max(0.1, options_.display_fps)));
  constexpr int kPopWait = 100;  // ms; a stop disables the sets, which wakes the pop sooner
  Clock::time_point due{};
  JpegEncoder jpeg;
  Pixels pixels;
  jb_qz::QZMatchedSet set{};
  bool unshown = false;  // `set` holds a set not encoded yet
  while (!stopping_) {
    // With a set in hand the pop does not wait, so the loop drains the queue and then encodes;
    // otherwise it blocks for up to 100 ms.
    const int result = qz_pop_set(options_.instance_id, &set, unshown ? 0 : kPopWait);
    if (result == 1) {
      unshown = true;
      // Stored for every set popped, so the IMU record stays complete even when a newer set
      // replaces this one before it is shown.
      for (int k = 0; k < set.imu_count; ++k) push_imu(set.imu[k], set.imu_infos[k].sequence);
      continue;  // the newest first
    }
    const Clock::time_point now = Clock::now();
    bool demanded;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      demanded = now - set_demanded_ <= options_.demand_hold;
    }
    if (unshown && demanded && now >= due) {
      // The same pacing as in frame_loop, including the fresh start after falling behind.
      due += period;
      if (due + period < now) due = now + period;
      publish_set(set, jpeg, pixels);
      // Cleared whether or not publishing succeeded, so a set that cannot be encoded is not tried
      // again.
      unshown = false;
    } else if (unshown || result < 0) {
      // -1: a named stream is not running (the page can start it); or the
      // set waits for its turn or for a page.
      auto limit = std::chrono::milliseconds(kPopWait);
      // The cast cuts off fractions: 4.7 ms would become 4 and end just before the due time, so 1
      // ms is added. In this branch `due` is still ahead.
      if (unshown && demanded)
        limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                                    std::chrono::milliseconds(1));
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, limit, [&] { return stopping_.load(); });
    }
  }
}

void Feed::publish_set(const jb_qz::QZMatchedSet& set, JpegEncoder& jpeg, Pixels& pixels) {
  // Everything is gathered in locals and stored at the end, so an early return leaves the previous
  // set on show.
  std::vector<std::shared_ptr<Frame>> frames;
  int64_t first = 0, last = 0;
  std::string members;
  const int count = std::min<int>(set.frame_count, QZ_SET_MAX_STREAMS);
  for (int k = 0; k < count; ++k) {
    const jb_qz::QZSetFrame& member = set.frames[k];
    int c = 0;
    while (c < kCameraCount && kCameraStreams[c] != member.stream) ++c;
    if (c == kCameraCount) return;  // not a camera of the page
    const Camera camera = static_cast<Camera>(c);
    Source source;
    // A single-image camera uses these fields and an image set uses the list below. Both are
    // filled, and encode_source picks by camera.
    if (member.image_count > 0) {
      const jb_qz::QZSetImage& image = member.images[0];
      source.data = image.data;
      source.size = image.size;
      source.format = image.format;
      source.width = image.width;
      source.height = image.height;
    }
    source.scalar = member.scalar;
    for (int i = 0; i < std::min<int>(member.image_count, QZ_MAX_IMAGES); ++i)
      source.images.push_back({member.images[i].data, member.images[i].width, member.images[i].height});
    auto frame = std::make_shared<Frame>();
    frame->sequence = member.sequence;
    // Nanoseconds to seconds: 1500000000 becomes 1.5.
    frame->timestamp = static_cast<double>(member.device_ns) * 1e-9;
    std::string error;
    if (!encode_source(camera, source, jpeg, pixels, *frame, error)) {
      if (!error.empty() && options_.on_error) options_.on_error("matched set: " + error);
      return;  // a set is shown whole or not at all
    }
    // Tracks the earliest and latest device time; their difference is the spread. Members at
    // 1000000 and 1003000 ns give 3000.
    if (k == 0 || member.device_ns < first) first = member.device_ns;
    if (k == 0 || member.device_ns > last) last = member.device_ns;
    if (k) members += ',';
    members += "{\"camera\":" + json_string(kCameraNames[c]) + ",\"stream\":" + json_string(kStreams[member.stream].stem) +
               ",\"sequence\":" + std::to_string(member.sequence) + ",\"device_ns\":" + std::to_string(member.device_ns) +
               ",\"width\":" + std::to_string(frame->width) + ",\"height\":" + std::to_string(frame->height) + "}";
    frames.push_back(std::move(frame));
  }
  // Zeroed, so a failed query reports zero counts.
  jb_qz::QZSetStats stats{};
  uint64_t unmatched = 0;
  if (qz_get_set_stats(options_.instance_id, &stats) == 0)
    for (const uint64_t n : stats.unmatched) unmatched += n;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // All members get the same number, one above that of the first member's last frame, so a page
    // can tell which images belong together.
    const uint64_t number = (set_frames_.empty() || !set_frames_[0] ? 0 : set_frames_[0]->number) + 1;
    for (std::size_t k = 0; k < frames.size() && k < set_frames_.size(); ++k) {
      frames[k]->number = number;
      set_frames_[k] = std::move(frames[k]);
    }
    // Written under the same lock as the frames, so the description and the images change
    // together.
    set_json_ = "{\"number\":" + std::to_string(number) + ",\"set\":" + std::to_string(set.number) +
                ",\"device_ns\":" + std::to_string(set.device_ns) + ",\"host_ns\":" + std::to_string(set.host_ns) +
                ",\"spread_ns\":" + std::to_string(last - first) + ",\"sets\":" + std::to_string(stats.sets) +
                ",\"unmatched\":" + std::to_string(unmatched) + ",\"frames\":[" + members + "]}";
  }
  frame_changed_.notify_all();
}

double Feed::frame_thread_cpu_seconds() const {
  // The thread handle is copied under the lock and the clock is read after releasing it. The
  // result is 0 when the thread is not running or its clock cannot be read.
  pthread_t thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!frame_thread_known_) return 0;
    thread = frame_thread_id_;
  }
  clockid_t clock;
  timespec t{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

uint64_t Feed::frames_encoded(Camera camera) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Frames are numbered one by one, so the latest number is the count. Images encoded for matched
  // sets are not part of it.
  const auto& frame = frames_[static_cast<int>(camera)];
  return frame ? frame->number : 0;
}

// ---- control ----------------------------------------------------------------------------

Answer Feed::control_stream(const std::string& stem, bool start, const std::string& config) {
  const qzmon::StreamEntry* info = qzmon::find_stream(stem);
  if (!info) return {404, "{\"error\":" + json_string("no such stream") + "}"};
  // Keeps one start or stop, with the query after it, from interleaving with another. It is
  // separate from mutex_, so telemetry goes on while the library works.
  std::lock_guard<std::mutex> lock(control_mutex_);
  const int id = options_.instance_id;
  // A stream that takes no configuration gets null, even if the request carried a text.
  const int result = start ? info->start(id, info->takes_config ? config.c_str() : nullptr) : info->stop(id);
  QZStreamStats stats{};
  // Asked after the action, so `started` is the library's actual state whatever the action
  // returned.
  const int read = qz_get_stream_stats(id, qzmon::stream_number(*info), &stats);
  std::string json = "{\"stem\":" + json_string(stem) + ",\"action\":" + (start ? "\"start\"" : "\"stop\"") +
                     ",\"result\":" + std::to_string(result) + ",\"ok\":" + (result == 1 ? "true" : "false") +
                     ",\"started\":" + (read == 0 && stats.started ? "true" : "false") + "}";
  // The status is 200 even if the library refused; the outcome is in `result` and `ok`.
  return {200, json};
}

Answer Feed::apply_setting(const std::string& name, const std::string& text) {
  const qzmon::Setting* info = qzmon::find_setting(name);
  if (!info) return {404, "{\"error\":" + json_string("no such setting") + "}"};
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtof and strtol set errno on a range error but do not reset it, so an old value would look
  // like a failure.
  errno = 0;
  int result;
  std::string value;
  // The position in kSettings is the number the library expects.
  const int number = static_cast<int>(info - qzmon::kSettings);
  if (info->is_float) {
    const float v = std::strtof(begin, &end);
    // An empty text leaves `end` on the terminator and needs its own test. "30fps" stops at the f,
    // and "nan" or "inf" parse but are not finite.
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
      return {400, "{\"error\":" + json_string("the value is not a frame rate") + "}"};
    result = qz_set_camera_setting(options_.instance_id, number, static_cast<double>(v));
    value = json_number(v);
  } else {
    const long v = std::strtol(begin, &end, 10);
    // long can be wider than int, so the int range is checked separately. "12.5" stops at the
    // point and is refused.
    if (text.empty() || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
      return {400, "{\"error\":" + json_string("the value is not a whole number") + "}"};
    result = qz_set_camera_setting(options_.instance_id, number, static_cast<double>(v));
    value = std::to_string(v);
  }
  // 1 is accepted, 0 is a refusal by the camera and other results are failures; -1 gets a text of
  // its own below.
  const char* answer = result == 1 ? "accepted" : result == 0 ? "refused" : "failed";
  const char* detail = result == 1    ? "the camera took the value"
                       : result == 0  ? "the camera refused the value"
                       : result == -1 ? "the camera is not running"
                                      : qz_result_to_string(result);
  // `value` is inserted unquoted because it is already a number in JSON form. The range is looked
  // up after the change, so `current` shows what a simulated camera holds now.
  return {200, "{\"setting\":" + json_string(name) + ",\"value\":" + value + ",\"result\":" + std::to_string(result) +
                   ",\"answer\":\"" + answer + "\",\"detail\":" + json_string(detail) +
                   setting_range_json(options_.serial, info->name) + "}"};
}

}  // namespace qzview
