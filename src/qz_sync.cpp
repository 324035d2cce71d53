// Matched sets (see qz_sync.h and qz_enable_sets in qzlib.h).
#include "qz_sync.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "qz_clock.h"
#include "qz_queue.h"
#include "qz_stream.h"

namespace jb_qz {
namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

// enable accepts just the streams listed here, and drain has a case for the same five. Keep the
// two lists in step: a stream accepted here without a case there would never deliver a frame, so
// no set would ever match.
bool is_frame_stream(int stream) {
  switch (stream) {
    case QZ_STREAM_COLOR_CAMERA:
    case QZ_STREAM_TOF_CAMERA:
    case QZ_STREAM_SGBM_CAMERA:
    case QZ_STREAM_FISHEYE_CAMERAS:
    case QZ_STREAM_EYETRACKING_CAMERA:
      return true;
    default:
      return false;
  }
}

// Tells at compile time whether a sample type carries a container named images. to_frame uses it
// to choose between several images per sample and a single buffer in the sample itself.
template <typename T, typename = void>
struct has_images : std::false_type {};
template <typename T>
struct has_images<T, std::void_t<decltype(std::declval<const T&>().images.size())>> : std::true_type {};

// A queued frame into a waiting Frame: shares of its buffers, no bytes.
template <typename Data>
int to_frame(SetMatcher::Frame& f, const Data& s, const QZSampleInfo& info) {
  // This time is what try_match compares and what make_set later converts to the host clock.
  f.device_ns = s.hostTimestamp;
  f.info = info;
  f.scalar = 0;
  // Views past the image count must read as empty, since make_set copies the whole array whatever
  // the count.
  f.views = {};
  if constexpr (has_images<Data>::value) {
    // Images beyond QZ_MAX_IMAGES are left out, so the count never exceeds the arrays below.
    const std::size_t n = std::min<std::size_t>(s.images.size(), QZ_MAX_IMAGES);
    f.images = static_cast<int32_t>(n);
    for (std::size_t i = 0; i < QZ_MAX_IMAGES; ++i) {
      if (i < n) {
        const qz::GrayScaleImage& image = s.images[i];
        // The handle holds the share that keeps the raw pointer in the matching view valid, so the
        // two must travel together.
        f.handles[i] = image.data;
        f.views[i] = QZSetImage{image.data.get(), static_cast<uint32_t>(image.width * image.height),
                                static_cast<int32_t>(image.width), static_cast<int32_t>(image.height), 0};
      } else {
        // Ring slots are reused; a handle left from an earlier frame would keep its buffer alive
        // for nothing.
        f.handles[i].reset();
      }
    }
  } else {
    f.images = 1;
    f.handles[0] = s.data;
    for (std::size_t i = 1; i < QZ_MAX_IMAGES; ++i) f.handles[i].reset();
    // Without a buffer the size is given as 0, whatever dataSize says, so a null pointer never
    // comes with a length.
    f.views[0] = QZSetImage{s.data.get(), s.data ? s.dataSize : 0u, static_cast<int32_t>(s.width),
                            static_cast<int32_t>(s.height), static_cast<int32_t>(s.format)};
    if constexpr (std::is_same_v<Data, qz::DepthImage>) f.scalar = s.scale;
  }
  return 0;
}

// Takes up to n samples from one stream's queue, with fill turning each into the caller's record
// type. The result is the number taken, or a negative code that the drain methods pass on.
template <typename Slot, typename Record, typename Fill>
int pop_queue(Slot& slot, Record* out, QZSampleInfo* infos, int n, int timeout_ms, Fill fill) {
  using Data = std::remove_reference_t<decltype(slot.data_)>;
  return slot.queue_->pop(out, infos, n, timeout_ms, false, fill, [](const Record&, const Data&) { return Fit::yes; });
}

// Slerp of two unit quaternions (w, x, y, z), the shorter way.
void slerp(const double* a, const double* b, double t, double* out) {
  double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
  double sign = 1.0;
  // A quaternion and its negative are the same rotation. Flipping the sign of b when the dot
  // product is negative takes the shorter of the two arcs.
  if (dot < 0) {
    dot = -dot;
    sign = -1.0;
  }
  double wa = 1.0 - t, wb = t;
  // Close to 1 the sine in the divisor nears zero, so the plain linear weights stay and the
  // normalising below corrects the length. Further apart the arc weights apply: for dot 0 and t
  // 0.5 the angle is 90 degrees and both weights are about 0.707.
  if (dot < 0.9995) {
    const double angle = std::acos(std::min(dot, 1.0));
    const double s = std::sin(angle);
    wa = std::sin((1.0 - t) * angle) / s;
    wb = std::sin(t * angle) / s;
  }
  double norm = 0;
  for (int i = 0; i < 4; ++i) {
    out[i] = wa * a[i] + sign * wb * b[i];
    norm += out[i] * out[i];
  }
  norm = std::sqrt(norm);
  if (norm > 0)
    for (int i = 0; i < 4; ++i) out[i] /= norm;
}

// Rounds down to whole milliseconds, so less than one millisecond left already gives 0, which the
// callers take as time being up. The cap keeps the value within an int.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

// Arguments are checked before anything is touched: -2 for a bad pointer, count or tolerance, -4
// for an unsupported or repeated stream. A call with bad arguments therefore leaves running sets
// as they were.
int SetMatcher::enable(const int* streams, int count, int64_t tolerance_ns) {
  if (streams == nullptr || count < 1 || count > QZ_SET_MAX_STREAMS || tolerance_ns <= 0) return -2;
  for (int i = 0; i < count; ++i) {
    if (!is_frame_stream(streams[i])) return -4;
    for (int j = 0; j < i; ++j)
      if (streams[j] == streams[i]) return -4;
  }
  // Lock order is state_mutex_ first, then pop_mutex_, here and in disable. pop takes just
  // pop_mutex_ and stats just state_mutex_, so neither can close a cycle.
  std::lock_guard<std::mutex> state(state_mutex_);
  // Already running: the old queues are switched off before pop_mutex_ is taken, because a pop
  // holds that mutex while it waits on a queue. Taking the mutex first would mean waiting for that
  // pop to end by itself.
  if (enabled_.load()) {
    enabled_.store(false);
    for (int i = 0; i < member_count_; ++i) device_.disable_queue((*members_)[static_cast<std::size_t>(i)].stream);
    device_.disable_queue(QZ_STREAM_SLAM);
    device_.disable_queue(QZ_STREAM_IMU_SENSOR);
  }
  std::lock_guard<std::mutex> lock(pop_mutex_);
  if (!members_) {
    // All the room a pop needs, made now.
    members_ = std::make_unique<std::array<Member, QZ_SET_MAX_STREAMS>>();
    poses_ = std::make_unique<std::array<qz::Pose, kPoses>>();
    pose_in_ = std::make_unique<qz::Pose[]>(kPoses);
    imu_ = std::make_unique<ImuData[]>(QZ_SET_MAX_IMU);
    imu_infos_ = std::make_unique<QZSampleInfo[]>(QZ_SET_MAX_IMU);
    imu_out_ = std::make_unique<ImuData[]>(QZ_SET_MAX_IMU);
    imu_out_infos_ = std::make_unique<QZSampleInfo[]>(QZ_SET_MAX_IMU);
  }
  release_all();
  ++epoch_;
  tolerance_ = tolerance_ns;
  member_count_ = count;
  for (int i = 0; i < count; ++i) (*members_)[static_cast<std::size_t>(i)].stream = streams[i];
  number_ = 0;
  sets_ = 0;
  for (auto& u : unmatched_) u = 0;
  imu_samples_ = imu_dropped_ = poses_queried_ = 0;
  // The queues the sets rest on; one the caller made larger stays so.
  auto take_queue = [this](int stream, int capacity) {
    QZQueueStats now{};
    device_.get_queue_stats(stream, &now);
    return device_.enable_queue(stream, std::max(capacity, static_cast<int>(now.capacity)));
  };
  for (int i = 0; i < count; ++i)
    if (int r = take_queue(streams[i], kFrameQueue); r != 0) return r;
  if (int r = take_queue(QZ_STREAM_SLAM, kPoseQueue); r != 0) return r;
  if (int r = take_queue(QZ_STREAM_IMU_SENSOR, kImuQueue); r != 0) return r;
  auto drops = [this](int stream) {
    QZQueueStats now{};
    device_.get_queue_stats(stream, &now);
    return now.dropped;
  };
  // stats subtracts these baselines, so drops counted before this enable are not reported as
  // belonging to the sets.
  for (int i = 0; i < count; ++i) frame_drops_at_[static_cast<std::size_t>(i)] = drops(streams[i]);
  imu_drops_at_ = drops(QZ_STREAM_IMU_SENSOR);
  device_.clock_model();  // the sets' times on the host clock
  // Set last, after every queue was obtained. If one of them fails above, enabled_ stays false and
  // pop answers -5.
  enabled_.store(true);
  return 0;
}

int SetMatcher::disable() {
  std::lock_guard<std::mutex> state(state_mutex_);
  if (!enabled_.load()) return 0;
  enabled_.store(false);
  // Wakes a blocked pop, which answers -5; then its room is emptied.
  for (int i = 0; i < member_count_; ++i) device_.disable_queue((*members_)[static_cast<std::size_t>(i)].stream);
  device_.disable_queue(QZ_STREAM_SLAM);
  device_.disable_queue(QZ_STREAM_IMU_SENSOR);
  std::lock_guard<std::mutex> lock(pop_mutex_);
  ++epoch_;
  release_all();
  return 0;
}

// Needs pop_mutex_ held. Overwriting the frames gives up their buffer shares, including those in
// lent_, so the image pointers of the last set handed out are no longer backed after this. The
// counters reported by stats are left alone.
void SetMatcher::release_all() {
  if (!members_) return;
  for (Member& m : *members_) {
    for (Frame& f : m.ring) f = Frame{};
    m.head = m.count = 0;
  }
  for (Frame& f : lent_) f = Frame{};
  pose_head_ = pose_count_ = 0;
  imu_head_ = imu_count_ = 0;
  pending_ = 0;
  need_ = -1;
}

// Moves waiting frames of one stream from its queue into the member's ring and returns how many,
// or a negative code. A full ring loses its oldest frame first, because the pop needs at least one
// free slot to write into.
int SetMatcher::drain(Member& m, int timeout_ms) {
  if (m.count == kPending) {
    // Partners that never come: the oldest goes, counted.
    ++unmatched_[static_cast<std::size_t>(m.stream)];
    m.drop_front();
    --pending_;
  }
  const int tail = (m.head + m.count) % kPending;
  // The queue writes to consecutive slots, so the room ends at the array's end even if slots are
  // free at its start. With a ring of 8, head 6 and count 1, the tail is 7 and the room is 1; the
  // next call starts at slot 0 with room for 6.
  const int room = std::min(kPending - m.count, kPending - tail);
  Frame* out = &m.ring[static_cast<std::size_t>(tail)];
  int n;
  switch (m.stream) {
// The device's slots hold different sample types, so one runtime call cannot serve them all. The
// macro gives each stream its own pop_queue instantiation, and the generic lambda picks the
// fitting to_frame.
#define QZ_DRAIN_CASE(ENUM, slot)                                                                                 \
  case QZ_STREAM_##ENUM:                                                                                         \
    n = pop_queue(device_.slot, out, static_cast<QZSampleInfo*>(nullptr), room, timeout_ms,                       \
                  [](Frame& f, const auto& s, const QZSampleInfo& info) { return to_frame(f, s, info); });        \
    break;
    QZ_DRAIN_CASE(COLOR_CAMERA, color_camera_)
    QZ_DRAIN_CASE(TOF_CAMERA, tof_camera_)
    QZ_DRAIN_CASE(SGBM_CAMERA, sgbm_camera_)
    QZ_DRAIN_CASE(FISHEYE_CAMERAS, fisheye_cameras_)
    QZ_DRAIN_CASE(EYETRACKING_CAMERA, eyetracking_camera_)
#undef QZ_DRAIN_CASE
    default:
      return -4;
  }
  if (n > 0) {
    m.count += n;
    pending_ += n;
  }
  return n;
}

// Poses go through a flat scratch array first, since the ring may wrap in the middle of a batch. A
// negative result skips the loop and is returned unchanged.
int SetMatcher::drain_poses(int timeout_ms) {
  const int n = pop_queue(device_.slam_, pose_in_.get(), static_cast<QZSampleInfo*>(nullptr), kPoses, timeout_ms,
                          [](qz::Pose& to, const qz::Pose& from, const QZSampleInfo&) {
                            to = from;
                            return 0;
                          });
  for (int i = 0; i < n; ++i) {
    (*poses_)[static_cast<std::size_t>((pose_head_ + pose_count_) % kPoses)] = pose_in_[static_cast<std::size_t>(i)];
    // With the ring full, the slot just written was the oldest one, so the head moves on and the
    // ring keeps the latest kPoses poses.
    if (pose_count_ < kPoses)
      ++pose_count_;
    else
      pose_head_ = (pose_head_ + 1) % kPoses;
  }
  return n;
}

// The IMU store is a flat buffer, not a ring: imu_head_ is the first waiting sample and imu_count_
// the end index, so the number waiting is their difference. With head 30 and count 100, 70 samples
// wait.
int SetMatcher::drain_imu(int timeout_ms) {
  if (imu_count_ == QZ_SET_MAX_IMU) {
    // The waiting samples move to the front (once per buffer's worth, not
    // per set); if they fill it, nobody takes sets: the oldest quarter goes,
    // counted.
    int drop = 0;
    if (imu_head_ == 0) {
      drop = QZ_SET_MAX_IMU / 4;
      imu_dropped_ += static_cast<uint64_t>(drop);
    }
    // For a buffer of 400: with head 250, 150 samples move to the front and 250 places come free;
    // with head 0, the oldest 100 are dropped and 300 move. The ranges can overlap, hence memmove.
    const int from = imu_head_ + drop;
    const std::size_t n = static_cast<std::size_t>(imu_count_ - from);
    std::memmove(static_cast<void*>(imu_.get()), imu_.get() + from, sizeof(ImuData) * n);
    std::memmove(imu_infos_.get(), imu_infos_.get() + from, sizeof(QZSampleInfo) * n);
    imu_head_ = 0;
    imu_count_ = static_cast<int>(n);
  }
  const int n = pop_queue(device_.imu_sensor_, imu_.get() + imu_count_, imu_infos_.get() + imu_count_,
                          QZ_SET_MAX_IMU - imu_count_, timeout_ms,
                          [](ImuData&, const qz::Imu&, const QZSampleInfo&) { return 0; });
  if (n > 0) imu_count_ += n;
  return n;
}

// Compares the front frames of all members and drops the oldest until their whole spread fits the
// tolerance. With tolerance 10 and fronts 0, 33 and 35, the frame at 0 goes; if that stream's next
// is 34, the spread is 2 and they match. On true the fronts stay in place for make_set; on false
// need_ names an empty stream for pop to wait on.
bool SetMatcher::try_match() {
  for (;;) {
    int oldest = 0;
    int64_t lo = 0, hi = 0;
    for (int i = 0; i < member_count_; ++i) {
      Member& m = (*members_)[static_cast<std::size_t>(i)];
      if (m.count == 0) {
        need_ = i;
        return false;
      }
      const int64_t t = m.front().device_ns;
      if (i == 0 || t < lo) {
        lo = t;
        oldest = i;
      }
      if (i == 0 || t > hi) hi = t;
    }
    if (hi - lo <= tolerance_) return true;
    // Every other stream's frames come in order: the oldest front has no
    // partner within the tolerance in the stream whose front is beyond it.
    Member& m = (*members_)[static_cast<std::size_t>(oldest)];
    ++unmatched_[static_cast<std::size_t>(m.stream)];
    m.drop_front();
    --pending_;
  }
}

// Interpolates between the last stored pose at or before t and the first at or after it, and never
// extrapolates from one side. For poses at 100 and 200 and t 125, a is 0.25, so a coordinate going
// from 1.0 to 2.0 gives 1.25.
bool SetMatcher::pose_at(int64_t t, PoseData* out) {
  const qz::Pose* before = nullptr;
  const qz::Pose* after = nullptr;
  for (int i = 0; i < pose_count_; ++i) {
    const qz::Pose& p = (*poses_)[static_cast<std::size_t>((pose_head_ + i) % kPoses)];
    if (p.hostTimestamp <= t) before = &p;
    if (p.hostTimestamp >= t && !after) after = &p;
  }
  if (before && after) {
    const int64_t span = after->hostTimestamp - before->hostTimestamp;
    // A pose stamped exactly t is both neighbours at once; the zero span then takes it as it is
    // instead of dividing by zero.
    const double a = span > 0 ? static_cast<double>(t - before->hostTimestamp) / static_cast<double>(span) : 0.0;
    for (int k = 0; k < 3; ++k) out->position[k] = before->position[k] + a * (after->position[k] - before->position[k]);
    slerp(before->quaternion, after->quaternion, a, out->quaternion);
    out->timestamp = static_cast<double>(t) / 1e9;
    out->timestamp_ticks = t;
    out->scalar = before->confidence + a * (after->confidence - before->confidence);
    return true;
  }
  if (!device_.slam_.started_.load()) return false;
  // No SLAM samples around it: the SDK's pose at that time.
  if (device_.get_slam_pose_at(out, static_cast<double>(t) / 1e9) != 0) return false;
  ++poses_queried_;
  return true;
}

// Call only after try_match returned true, with pop_mutex_ still held: it takes the front of every
// member's ring unchecked. The set's time is that of the first stream given to enable, so the
// order of streams there decides which one poses and IMU samples are aligned to.
void SetMatcher::make_set(QZMatchedSet* out) {
  const int64_t t = (*members_)[0].front().device_ns;
  ClockModel& clock = device_.clock_model();
  auto host_of = [&clock](int64_t d) {
    int64_t host = 0;
    // A time that cannot be converted is reported as 0.
    return clock.to_host(d, &host) == 0 ? host : 0;
  };
  out->number = ++number_;
  out->device_ns = t;
  out->host_ns = host_of(t);
  out->frame_count = member_count_;
  for (int i = 0; i < member_count_; ++i) {
    Member& m = (*members_)[static_cast<std::size_t>(i)];
    // The previous set's shares go here; this one's stay until the next.
    lent_[static_cast<std::size_t>(i)] = std::move(m.front());
    // The moved-from slot is reset so that no raw view pointer or old metadata stays behind
    // without its share.
    m.front() = Frame{};
    m.head = (m.head + 1) % kPending;
    --m.count;
    --pending_;
    const Frame& f = lent_[static_cast<std::size_t>(i)];
    QZSetFrame& o = out->frames[i];
    o.stream = m.stream;
    o.image_count = f.images;
    o.sequence = f.info.sequence;
    o.stored_at_ns = f.info.stored_at_ns;
    o.device_ns = f.device_ns;
    o.host_ns = host_of(f.device_ns);
    o.scalar = f.scalar;
    std::memcpy(o.images, f.views.data(), sizeof o.images);
  }
  // Clears the places beyond the members, so a caller's reused struct shows no frames from an
  // earlier, larger set.
  for (int i = member_count_; i < QZ_SET_MAX_STREAMS; ++i) {
    lent_[static_cast<std::size_t>(i)] = Frame{};
    out->frames[i] = QZSetFrame{};
  }
  out->pose = PoseData{};
  out->pose_valid = pose_at(t, &out->pose) ? 1 : 0;
  // The IMU samples up to the set's time (all of them stamped up to it,
  // late ones too), in the order they were stored.
  int k = 0;
  while (imu_head_ + k < imu_count_ && imu_[static_cast<std::size_t>(imu_head_ + k)].timestamp_ticks <= t) ++k;
  // The samples are copied out because drain_imu may shift or overwrite imu_ later; the pointers
  // handed out refer to this copy, which the next set overwrites. With stamps 10, 20, 30, 40 and t
  // 30, k is 3 and the sample at 40 waits for the next set.
  std::memcpy(static_cast<void*>(imu_out_.get()), imu_.get() + imu_head_, sizeof(ImuData) * static_cast<std::size_t>(k));
  std::memcpy(imu_out_infos_.get(), imu_infos_.get() + imu_head_, sizeof(QZSampleInfo) * static_cast<std::size_t>(k));
  imu_head_ += k;
  // Once nothing waits, both indexes return to the start, which frees the whole buffer without a
  // move.
  if (imu_head_ == imu_count_) imu_head_ = imu_count_ = 0;
  out->imu = imu_out_.get();
  out->imu_infos = imu_out_infos_.get();
  out->imu_count = k;
  out->reserved = 0;
  ++sets_;
  imu_samples_ += static_cast<uint64_t>(k);
}

// Returns 1 with a set, 0 when time runs out, and -5 when sets are not enabled or get disabled
// during the wait. A timeout of 0 makes one pass, and a negative one waits without a deadline. The
// mutex is held throughout, so concurrent pops run one after another.
int SetMatcher::pop(QZMatchedSet* out, int timeout_ms) {
  std::unique_lock<std::mutex> lock(pop_mutex_);
  if (!enabled_.load()) return -5;
  const uint64_t epoch = epoch_;
  const Clock::time_point deadline = timeout_ms > 0 ? Clock::now() + std::chrono::milliseconds(timeout_ms)
                                                    : Clock::time_point::max();
  for (;;) {
    if (!enabled_.load() || epoch_ != epoch) return -5;
    // Everything waiting, without waiting.
    for (int i = 0; i < member_count_; ++i) {
      Member& m = (*members_)[static_cast<std::size_t>(i)];
      // A second pop only when the first filled the room up to the ring's
      // end (the rest goes to its start).
      for (int round = 0; round < 2; ++round) {
        const int room = std::min(kPending - m.count, kPending - (m.head + m.count) % kPending);
        const int n = drain(m, 0);
        if (n == -5) return -5;
        if (n < room) break;
      }
    }
    // Poses and IMU samples are taken on every pass, match or not, so their queues do not fill up
    // while frames wait for partners.
    drain_poses(0);
    drain_imu(0);
    if (try_match()) {
      // Its pose and IMU samples, if they are late, a little while.
      const int64_t t = (*members_)[0].front().device_ns;
      // One deadline shared by the IMU and the pose wait, so together they are bounded by
      // kCatchUpNs. It does not depend on timeout_ms: a call with 0 can still wait this long once
      // frames match.
      const Clock::time_point catch_up = Clock::now() + std::chrono::nanoseconds(kCatchUpNs);
      // Waits until the newest IMU sample reaches t. It also ends if the stream is not started,
      // the buffer is filled to its end, or no sample comes in time; the set is then made with
      // what is there.
      while (device_.imu_sensor_.started_.load() &&
             (imu_count_ == imu_head_ || imu_[static_cast<std::size_t>(imu_count_ - 1)].timestamp_ticks < t) &&
             imu_count_ < QZ_SET_MAX_IMU) {
        const int wait = remaining_ms(catch_up);
        if (wait == 0 || drain_imu(wait) <= 0) break;
      }
      auto newest_pose = [this] {
        return (*poses_)[static_cast<std::size_t>((pose_head_ + pose_count_ - 1) % kPoses)].hostTimestamp;
      };
      // The check for an empty ring must come first, as newest_pose would otherwise index from a
      // count of 0.
      while (device_.slam_.started_.load() && (pose_count_ == 0 || newest_pose() < t)) {
        const int wait = remaining_ms(catch_up);
        if (wait == 0 || drain_poses(wait) <= 0) break;
      }
      make_set(out);
      return 1;
    }
    if (timeout_ms == 0) return 0;
    // Wait for the stream the set lacks, in slices, so the others' queues
    // are drained meanwhile.
    int wait = 100;
    // A timeout of 250 gives waits of about 100, 100 and 50 ms, with all queues drained between
    // them.
    if (timeout_ms > 0) {
      wait = std::min(wait, remaining_ms(deadline));
      if (wait == 0) return 0;
    }
    const int r = drain((*members_)[static_cast<std::size_t>(need_)], wait);
    // Other results, such as 0 for a slice in which nothing came, lead to another pass.
    if (r == -1 || r == -5) return r;
  }
}

// Reads the counters without pop_mutex_, so it does not have to wait for a blocked pop. Queue
// drops are added just while sets are enabled, as the difference from the baselines taken in
// enable.
void SetMatcher::stats(QZSetStats* out) {
  QZSetStats s{};
  s.sets = sets_.load();
  for (int i = 0; i < QZ_STREAM_COUNT; ++i) s.unmatched[i] = unmatched_[static_cast<std::size_t>(i)].load();
  s.imu_samples = imu_samples_.load();
  s.imu_dropped = imu_dropped_.load();
  {
    // What the queues dropped, read under the state lock so that an enable
    // does not move the baselines meanwhile.
    std::lock_guard<std::mutex> state(state_mutex_);
    if (enabled_.load()) {
      QZQueueStats q{};
      for (int i = 0; i < member_count_; ++i) {
        device_.get_queue_stats((*members_)[static_cast<std::size_t>(i)].stream, &q);
        s.frames_dropped += q.dropped - frame_drops_at_[static_cast<std::size_t>(i)];
      }
      device_.get_queue_stats(QZ_STREAM_IMU_SENSOR, &q);
      s.imu_dropped += q.dropped - imu_drops_at_;
    }
  }
  s.poses_queried = poses_queried_.load();
  s.enabled = enabled_.load() ? 1 : 0;
  s.pending = pending_.load();
  *out = s;
}

// ---- the holder and the device's members -----------------------------------------------

SetsHolder::~SetsHolder() { delete matcher_.load(std::memory_order_acquire); }

// Creates the matcher on first use without a lock. If two threads race, one exchange succeeds; the
// failed one loads the winner into have, so the loser deletes its own and both return the same
// object.
SetMatcher* SetsHolder::make(QZDevice& device) {
  SetMatcher* have = get();
  if (have) return have;
  SetMatcher* fresh = new SetMatcher(device);
  if (matcher_.compare_exchange_strong(have, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;
  return have;
}

}  // namespace detail

// The one call here that creates the matcher; the three below just look it up.
int QZDevice::enable_sets(const int* streams, int count, int64_t tolerance_ns) {
  return sets_.make(*this)->enable(streams, count, tolerance_ns);
}

int QZDevice::disable_sets() {
  detail::SetMatcher* sets = sets_.get();
  return sets ? sets->disable() : 0;
}

// Before the first enable_sets there is no matcher, and the answer is the same -5 as for disabled
// sets.
int QZDevice::pop_set(QZMatchedSet* set, int timeout_ms) {
  detail::SetMatcher* sets = sets_.get();
  return sets ? sets->pop(set, timeout_ms) : -5;
}

// Without a matcher the stats are all zero, and the call still succeeds.
int QZDevice::get_set_stats(QZSetStats* stats) {
  detail::SetMatcher* sets = sets_.get();
  if (sets)
    sets->stats(stats);
  else
    *stats = QZSetStats{};
  return 0;
}

}  // namespace jb_qz
