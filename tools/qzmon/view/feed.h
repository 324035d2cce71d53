// The device side of the viewer: threads that read one open device through
// the C interface and keep what the page shows (statistics, pose, IMU
// samples, encoded camera frames), and the control actions the page asks for.
//
// Nothing here runs on the SDK's threads: a browser, however slow, only ever
// waits on this object's own locks, never on the library's.
#ifndef QZVIEW_FEED_H
#define QZVIEW_FEED_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "encode.h"
#include "qzlib.h"
#include "replay.h"
#include "streams.h"

namespace qzview {

enum class Camera { Color, Depth, Fisheye, Eyetracking, Sgbm };
constexpr int kCameraCount = 5;
const char* camera_name(Camera camera);
bool find_camera(const std::string& name, Camera& camera);
int camera_stream(Camera camera);  // its QZ_STREAM_* number

struct Frame {
  std::string bytes;
  const char* content_type = "";
  uint64_t number = 0;    // counts the frames this camera encoded, from 1
  uint64_t sequence = 0;  // the library's sequence number of the image
  int width = 0;
  int height = 0;
  double timestamp = 0;  // device seconds
  // Depth images: the range the colours span, in `depth_unit`.
  double near = 0;
  double far = 0;
  const char* depth_unit = nullptr;  // "m", or "unit" where the image has no scale
};

struct FeedOptions {
  int instance_id = 0;
  std::string serial;
  double display_fps = 15;  // cap per camera
  int jpeg_quality = 80;
  // How long a camera is encoded after a page last asked for it.
  std::chrono::milliseconds demand_hold{3000};
  // Told once about each new failure to show a camera's image.
  std::function<void(const std::string&)> on_error;
  // Matched sets of these frame streams (QZ_STREAM_*), shown side by side;
  // empty: none (the library's sets stay off). While sets are on, the IMU
  // samples come from the sets' slices.
  std::vector<int> set_streams;
  int64_t set_tolerance_ns = 5000000;
};

// What one event-stream client has already been sent.
struct Cursor {
  uint64_t imu = UINT64_MAX;    // samples; UINT64_MAX: a new client
  uint64_t trail = UINT64_MAX;  // trajectory points
};

// An answer to a control request: HTTP status and JSON body.
struct Answer {
  int status = 200;
  std::string json;
};

class Feed {
 public:
  explicit Feed(const FeedOptions& options);
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  void start();
  void stop();  // joins the threads and wakes every waiter

  // Telemetry: a new version about 20 times a second.
  uint64_t wait_telemetry(uint64_t seen, std::chrono::milliseconds limit);
  // The current state plus the IMU samples and trajectory points `cursor`
  // has not had yet (a client that fell further behind than the buffers
  // skips the oldest).
  std::string event_json(Cursor& cursor);
  std::string state_json();
  std::string info_json() const;

  // The camera's newest frame once it is newer than `after`, waiting up to
  // `wait` for one; null when there is none by then. Asking keeps the camera
  // encoded.
  std::shared_ptr<const Frame> frame(Camera camera, uint64_t after, std::chrono::milliseconds wait);
  const std::string& depth_ramp_png() const { return depth_ramp_png_; }
  // The same for member `member` of the newest matched set (every member of
  // one set has the same number); null also without sets or such a member.
  std::shared_ptr<const Frame> set_frame(int member, uint64_t after, std::chrono::milliseconds wait);
  int set_members() const;  // 0 without sets

  Answer control_stream(const std::string& stem, bool start, const std::string& config);
  Answer apply_setting(const std::string& name, const std::string& value);
  // The replay's playback control (replay.cpp): "pause", "resume" or
  // "seek SECONDS"; 404 for a device that plays no recording.
  Answer control_playback(const std::string& command);

  // Samples stored in the IMU buffer so far (for tests and the page's counter).
  uint64_t imu_samples() const;
  // For the benchmarks, while the feed runs: the CPU time the frame thread
  // has used (0 when it does not run), and the frames a camera has encoded.
  double frame_thread_cpu_seconds() const;
  uint64_t frames_encoded(Camera camera) const;
  bool stopping() const { return stopping_.load(); }

 private:
  struct ImuPoint {
    uint64_t sequence;  // the library's number of the sample
    double t;
    double v[9];  // accelerometer, gyroscope, magnetometer
  };
  struct TrailPoint {
    double t, x, y, z;
  };
  struct Rate {
    std::array<std::pair<double, uint64_t>, 12> history{};  // (seconds, sequence), a ring
    int count = 0;
    int next = 0;
    double value = 0;
  };

  // A camera's image as the encoders take it, from a getter or a set.
  struct Source {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    int format = 0;
    int width = 0;
    int height = 0;
    double scalar = 0;  // a depth image's metres per unit; 0 without a scale
    std::vector<GreyImage> images;  // fisheye and eye tracking
  };

  void telemetry_loop();
  void frame_loop();
  void set_loop();
  void publish_set(const jb_qz::QZMatchedSet& set, JpegEncoder& jpeg, Pixels& pixels);
  bool read_source(Camera camera, Source& source, Frame& frame);
  bool encode_source(Camera camera, const Source& source, JpegEncoder& jpeg, Pixels& pixels, Frame& frame,
                     std::string& error);
  void read_imu();
  void push_imu(const jb_qz::ImuData& data, uint64_t sequence);
  void read_pose(const jb_qz::QZStreamStats& stats, double now);
  void update_rates(double now);
  bool encode(Camera camera, JpegEncoder& jpeg, Pixels& pixels, Frame& frame, std::string& error);
  void write_state(std::string& out, const std::array<jb_qz::QZStreamStats, jb_qz::QZ_STREAM_COUNT>& stats,
                   bool replayed, const ReplayPosition& replay);

  const FeedOptions options_;
  std::atomic<bool> stopping_{false};
  std::thread telemetry_thread_;
  std::thread frame_thread_;
  pthread_t frame_thread_id_{};  // guarded by mutex_, like the flag
  bool frame_thread_known_ = false;
  std::mutex control_mutex_;  // one start, stop or setting at a time

  mutable std::mutex mutex_;
  std::condition_variable telemetry_changed_;
  std::condition_variable frame_changed_;
  std::condition_variable wake_;  // the threads' sleep, cut short by stop()
  uint64_t version_ = 0;
  std::array<jb_qz::QZStreamStats, jb_qz::QZ_STREAM_COUNT> stats_{};
  std::array<Rate, jb_qz::QZ_STREAM_COUNT> rates_{};
  // The latest sample of each stream read by copy, in brief, for the table
  // (the telemetry thread's readers; the texts under mutex_). Streams read
  // by reference are left to the frame loop, whose borrowed bytes a second
  // reader would end.
  std::array<std::unique_ptr<qzmon::Reader>, jb_qz::QZ_STREAM_COUNT> readers_;
  std::array<std::string, jb_qz::QZ_STREAM_COUNT> values_;
  bool replayed_ = false;  // the device plays a recording: where it is
  ReplayPosition replay_;
  bool have_pose_ = false;
  jb_qz::PoseData pose_{};
  std::vector<ImuPoint> imu_;  // ring
  uint64_t imu_count_ = 0;
  std::vector<TrailPoint> trail_;  // ring
  uint64_t trail_count_ = 0;
  std::array<std::shared_ptr<const Frame>, kCameraCount> frames_{};
  std::array<std::chrono::steady_clock::time_point, kCameraCount> demanded_{};
  // Matched sets: the newest set's encoded members, what the state says of it.
  std::thread set_thread_;
  bool sets_on_ = false;
  std::vector<std::shared_ptr<const Frame>> set_frames_;
  std::string set_json_;
  std::chrono::steady_clock::time_point set_demanded_{};

  // Telemetry thread only.
  std::vector<jb_qz::ImuData> imu_batch_;
  std::vector<jb_qz::QZSampleInfo> imu_infos_;
  uint64_t pose_sequence_ = 0;
  double last_trail_t_ = -1;
  std::string depth_ramp_png_;
};

}  // namespace qzview

#endif  // QZVIEW_FEED_H
