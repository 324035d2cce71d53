// Samples handed in through the control API, on the caller's thread, take
// the same path as generated ones (detail::deliver_to, Hub::deliver).
#include <string>
#include <vector>

#include "qzsim.h"
#include "sim_world.h"

namespace qzsim {

using detail::deliver_to;

// ---- delivery ------------------------------------------------------------------------

#define QZSIM_DELIVER(Type) \
  int deliver(const std::string& serial, Kind kind, const Type& sample) { return deliver_to(serial, kind, sample); }
QZSIM_DELIVER(qz::Pose)
QZSIM_DELIVER(qz::Imu)
QZSIM_DELIVER(qz::Event)
QZSIM_DELIVER(qz::Orientation)
QZSIM_DELIVER(qz::FisheyeImages)
QZSIM_DELIVER(qz::ColorImage)
QZSIM_DELIVER(qz::DepthImage)
QZSIM_DELIVER(qz::SgbmImage)
QZSIM_DELIVER(qz::EyetrackingImage)
QZSIM_DELIVER(qz::QZ_ET_EYE_DATA_EX)
QZSIM_DELIVER(qz::QZ_IRIS_DATA)
QZSIM_DELIVER(qz::GestureData)
QZSIM_DELIVER(std::vector<unsigned char>)
QZSIM_DELIVER(qz::GPSDistanceData)
QZSIM_DELIVER(qz::TerrestrialMagnetismData)
QZSIM_DELIVER(qz::MicData)
QZSIM_DELIVER(std::vector<qz::Object>)
QZSIM_DELIVER(std::vector<qz::Det2dObject>)
QZSIM_DELIVER(qz::ClampData)
#undef QZSIM_DELIVER

}  // namespace qzsim
