// Matched sets: frames of several streams of one device captured within a
// tolerance of one another, with the SLAM pose at their time and the IMU
// samples between sets (qz_enable_sets in qzlib.h). Built on the slots'
// sample queues; runs on the popping thread only.
#ifndef QZ_SYNC_H
#define QZ_SYNC_H

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "qz_device.h"
#include "qzlib.h"

namespace jb_qz {
namespace detail {

class SetMatcher {
 public:
  // Frames a stream keeps waiting for partners; the oldest goes beyond.
  static constexpr int kPending = 32;
  // Room of the queues the sets enable: frames, poses, IMU samples.
  static constexpr int kFrameQueue = 16;
  static constexpr int kPoseQueue = 1024;
  static constexpr int kPoses = 256;  // poses kept for interpolation
  static constexpr int kImuQueue = 8192;
  static constexpr int64_t kCatchUpNs = 50'000'000;  // how long a set waits for its pose and IMU samples

  explicit SetMatcher(QZDevice& device) : device_(device) {}
  SetMatcher(const SetMatcher&) = delete;
  SetMatcher& operator=(const SetMatcher&) = delete;

  int enable(const int* streams, int count, int64_t tolerance_ns);
  int disable();
  int pop(QZMatchedSet* out, int timeout_ms);
  void stats(QZSetStats* out);

  // A waiting frame: its stamp, its sample info and shares of its buffers.
  struct Frame {
    int64_t device_ns = 0;
    QZSampleInfo info{};
    int32_t images = 0;
    double scalar = 0;
    std::array<qz::DataHandle, QZ_MAX_IMAGES> handles;
    std::array<QZSetImage, QZ_MAX_IMAGES> views{};
  };

 private:
  struct Member {
    int stream = -1;
    std::array<Frame, kPending> ring;
    int head = 0;
    int count = 0;
    Frame& front() { return ring[static_cast<std::size_t>(head)]; }
    void drop_front() {
      front() = Frame{};
      head = (head + 1) % kPending;
      --count;
    }
  };

  // Under pop_mutex_.
  int drain(Member& m, int timeout_ms);  // the queue's pop result
  int drain_poses(int timeout_ms);
  int drain_imu(int timeout_ms);
  bool try_match();
  void make_set(QZMatchedSet* out);
  bool pose_at(int64_t device_ns, PoseData* out);
  void release_all();

  QZDevice& device_;
  std::mutex state_mutex_;  // enable and disable, one at a time
  std::mutex pop_mutex_;    // one pop at a time; the state below
  std::atomic<bool> enabled_{false};
  uint64_t epoch_ = 0;  // bumped by each enable and disable
  int64_t tolerance_ = 0;
  int member_count_ = 0;
  std::unique_ptr<std::array<Member, QZ_SET_MAX_STREAMS>> members_;
  std::array<Frame, QZ_SET_MAX_STREAMS> lent_;  // the last set's frames
  int need_ = -1;  // the member a set waits for

  std::unique_ptr<std::array<qz::Pose, kPoses>> poses_;
  int pose_head_ = 0, pose_count_ = 0;
  std::unique_ptr<qz::Pose[]> pose_in_;  // a pop's batch
  std::unique_ptr<ImuData[]> imu_;        // IMU samples, the waiting ones at [imu_head_, imu_count_)
  std::unique_ptr<QZSampleInfo[]> imu_infos_;
  int imu_head_ = 0;
  int imu_count_ = 0;
  std::unique_ptr<ImuData[]> imu_out_;  // the last set's slice
  std::unique_ptr<QZSampleInfo[]> imu_out_infos_;
  uint64_t number_ = 0;

  std::atomic<uint64_t> sets_{0};
  std::array<std::atomic<uint64_t>, QZ_STREAM_COUNT> unmatched_{};
  std::atomic<uint64_t> imu_samples_{0};
  std::atomic<uint64_t> imu_dropped_{0};
  std::atomic<uint64_t> poses_queried_{0};
  std::atomic<int32_t> pending_{0};
  // The queues' drop counts at the enable (stats report what came since).
  std::array<uint64_t, QZ_SET_MAX_STREAMS> frame_drops_at_{};
  uint64_t imu_drops_at_ = 0;
};

}  // namespace detail
}  // namespace jb_qz

#endif  // QZ_SYNC_H
