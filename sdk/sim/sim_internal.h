// Internals shared by the simulator's translation units; not installed.
#ifndef QZSIM_INTERNAL_H
#define QZSIM_INTERNAL_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "qzsim.h"
#include "sim_camera.h"

namespace qzsim {
namespace detail {

using Clock = std::chrono::steady_clock;

inline int index_of(Kind kind) { return static_cast<int>(kind); }
inline bool valid_kind(Kind kind) { return index_of(kind) >= 0 && index_of(kind) < kKindCount; }

// The trajectory every pose-like sample follows: a circle in the horizontal
// plane, one turn every kTurnSeconds.
constexpr double kPi = 3.14159265358979323846;
constexpr double kTurnSeconds = 10.0;
constexpr double kRadius = 1.0;  // metres
constexpr double kOmega = 2.0 * kPi / kTurnSeconds;

// A counted buffer and its writable bytes, for filling before it is shared.
std::pair<qz::DataHandle, uint8_t*> new_buffer(std::size_t size);

// Seconds for a nanosecond stamp, chosen so that llround(seconds * 1e9) == ns.
double seconds_of(int64_t ns);

// The device's trajectory: a 1 m circle, one turn every 10 s. `kind` picks the
// tracker (SLAM, external, sphere tracking) whose view of it is reported.
// Writes every field, with timestamp `seconds` and hostTimestamp `ns`.
void trajectory_pose(Kind kind, double seconds, int64_t ns, qz::Pose& pose);
// Row-major rotation of the body at `seconds`.
void trajectory_rotation(double seconds, double rotation[9]);

// ---- synthetic generation ----------------------------------------------------

constexpr int kPoolFrames = 8;

// Pre-rendered frames of one image or audio stream, handed out round-robin.
struct Pool {
  int images = 0;  // buffers per frame (1, or 2 for the stereo sets)
  int64_t width = 0;
  int64_t height = 0;
  uint32_t bytes = 0;  // bytes per buffer
  int noise = 0;       // the frame noise it was rendered with (set_frame_noise)
  int32_t format = 0;  // the colour or depth format of the frames
  double scale = 0;    // depth: metres per unit
  qz::DataHandle frames[kPoolFrames][2];
};

// The pooled frames of `kind` under a camera configuration, shared while
// anyone holds them; null for the kinds that are not pooled.
std::shared_ptr<const Pool> pool_for(Kind kind, const CameraConfig& config);

// What one generator thread carries between samples.
struct GenState {
  Kind kind{};
  uint64_t seq = 0;       // samples produced since this run started
  uint64_t noise = 0x9e3779b97f4a7c15ull;
  std::shared_ptr<const Pool> pool;
};

// Fill the next sample of the stream from the device clock `ns`.
void fill(GenState& g, int64_t ns, qz::Pose& s);
void fill(GenState& g, int64_t ns, qz::Imu& s);
void fill(GenState& g, int64_t ns, qz::Event& s);
void fill(GenState& g, int64_t ns, qz::Orientation& s);
void fill(GenState& g, int64_t ns, qz::FisheyeImages& s);
void fill(GenState& g, int64_t ns, qz::ColorImage& s);
void fill(GenState& g, int64_t ns, qz::DepthImage& s);
void fill(GenState& g, int64_t ns, qz::SgbmImage& s);
void fill(GenState& g, int64_t ns, qz::EyetrackingImage& s);
void fill(GenState& g, int64_t ns, qz::QZ_ET_EYE_DATA_EX& s);
void fill(GenState& g, int64_t ns, qz::QZ_IRIS_DATA& s);
void fill(GenState& g, int64_t ns, qz::GestureData& s);
void fill(GenState& g, int64_t ns, std::vector<unsigned char>& s);
void fill(GenState& g, int64_t ns, qz::GPSDistanceData& s);
void fill(GenState& g, int64_t ns, qz::TerrestrialMagnetismData& s);
void fill(GenState& g, int64_t ns, qz::MicData& s);
void fill(GenState& g, int64_t ns, std::vector<qz::Object>& s);
void fill(GenState& g, int64_t ns, std::vector<qz::Det2dObject>& s);
void fill(GenState& g, int64_t ns, qz::ClampData& s);

}  // namespace detail
}  // namespace qzsim

#endif  // QZSIM_INTERNAL_H
