// Out-of-line members of the SDK's sample types, and the device trajectory
// every pose-like sample (generated or answered) is taken from.
#include <algorithm>
#include <cmath>
#include <limits>

#include "qz_sdk.h"
#include "sim_internal.h"

namespace qz {

Pose::Pose()
    : position{0, 0, 0},
      rotation{1, 0, 0, 0, 1, 0, 0, 0, 1},
      timestamp(-1.0),
      hostTimestamp(-1),
      quaternion{1, 0, 0, 0},
      confidence(0),
      linearVelocity{0, 0, 0},
      angularVelocity{0, 0, 0} {}

Orientation::Orientation() : rotation{1, 0, 0, 0, 1, 0, 0, 0, 1}, timestamp(-1.0), hostTimestamp(-1) {}

std::array<double, 4> Orientation::quaternion() const {
  // Shepperd: take the square root of the largest of the four diagonal
  // combinations, so the divisor is never small even near 180-degree turns.
  const double* m = rotation;
  const double trace = m[0] + m[4] + m[8];
  double w, x, y, z;
  if (trace >= m[0] && trace >= m[4] && trace >= m[8]) {
    const double s = 2.0 * std::sqrt(std::max(0.0, 1.0 + trace));
    w = 0.25 * s;
    x = (m[7] - m[5]) / s;
    y = (m[2] - m[6]) / s;
    z = (m[3] - m[1]) / s;
  } else if (m[0] >= m[4] && m[0] >= m[8]) {
    const double s = 2.0 * std::sqrt(std::max(0.0, 1.0 + m[0] - m[4] - m[8]));
    w = (m[7] - m[5]) / s;
    x = 0.25 * s;
    y = (m[1] + m[3]) / s;
    z = (m[2] + m[6]) / s;
  } else if (m[4] >= m[8]) {
    const double s = 2.0 * std::sqrt(std::max(0.0, 1.0 + m[4] - m[0] - m[8]));
    w = (m[2] - m[6]) / s;
    x = (m[1] + m[3]) / s;
    y = 0.25 * s;
    z = (m[5] + m[7]) / s;
  } else {
    const double s = 2.0 * std::sqrt(std::max(0.0, 1.0 + m[8] - m[0] - m[4]));
    w = (m[3] - m[1]) / s;
    x = (m[2] + m[6]) / s;
    y = (m[5] + m[7]) / s;
    z = 0.25 * s;
  }
  // q and -q are the same rotation; answer the one with w >= 0, unit length.
  const double sign = w < 0 ? -1.0 : 1.0;
  const double norm = std::sqrt(w * w + x * x + y * y + z * z);
  if (!(norm > 0)) return {1, 0, 0, 0};
  const double k = sign / norm;
  return {w * k, x * k, y * k, z * k};
}

}  // namespace qz

namespace qzsim {
namespace detail {

namespace {

// Heading of the body at `seconds`: it faces along its direction of travel.
double yaw_at(double seconds) { return kOmega * seconds + kPi / 2.0; }

}  // namespace

double seconds_of(int64_t ns) {
  double s = static_cast<double>(ns) / 1e9;
  // The quotient is within an ulp; step towards the stamp until the round
  // trip is exact, so readers can rely on it.
  for (int i = 0; i < 8; ++i) {
    const long long back = std::llround(s * 1e9);
    if (back == ns) break;
    s = std::nextafter(s, back < ns ? std::numeric_limits<double>::infinity()
                                    : -std::numeric_limits<double>::infinity());
  }
  return s;
}

void trajectory_rotation(double seconds, double r[9]) {
  const double yaw = yaw_at(seconds);
  const double c = std::cos(yaw), s = std::sin(yaw);
  r[0] = c, r[1] = -s, r[2] = 0;
  r[3] = s, r[4] = c, r[5] = 0;
  r[6] = 0, r[7] = 0, r[8] = 1;
}

void trajectory_pose(Kind kind, double seconds, int64_t ns, qz::Pose& pose) {
  const double t = std::isfinite(seconds) ? seconds : 0.0;
  const double theta = kOmega * t;
  const double c = std::cos(theta), s = std::sin(theta);
  // The sphere tracker follows a marker a little above the body.
  const double lift = kind == Kind::SPHERETRACK_STREAM ? 0.25 : 0.0;
  pose.position[0] = kRadius * c;
  pose.position[1] = kRadius * s;
  pose.position[2] = lift;
  trajectory_rotation(t, pose.rotation);
  double half = 0.5 * yaw_at(t);
  double w = std::cos(half), z = std::sin(half);
  if (w < 0) w = -w, z = -z;
  pose.quaternion[0] = w;
  pose.quaternion[1] = 0;
  pose.quaternion[2] = 0;
  pose.quaternion[3] = z;
  pose.linearVelocity[0] = -kRadius * kOmega * s;
  pose.linearVelocity[1] = kRadius * kOmega * c;
  pose.linearVelocity[2] = 0;
  pose.angularVelocity[0] = 0;
  pose.angularVelocity[1] = 0;
  pose.angularVelocity[2] = kOmega;
  pose.timestamp = seconds;
  pose.hostTimestamp = ns;
  pose.confidence = static_cast<double>(((ns % 1000) + 1000) % 1000) / 1000.0;
}

}  // namespace detail
}  // namespace qzsim
