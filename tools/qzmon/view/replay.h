// Where a replayed recording is, for the page (the simulator's playback
// position and control; see qzmon's playback.h).
#ifndef QZVIEW_REPLAY_H
#define QZVIEW_REPLAY_H

#include <string>

#include "sim_control.h"

namespace qzview {

using qzmon::camera_setting;
using qzmon::CameraSetting;
using qzmon::replay_position;
using qzmon::ReplayPosition;

// `null`, or the position as a JSON object.
std::string replay_json(bool replayed, const ReplayPosition& position);

}  // namespace qzview

#endif  // QZVIEW_REPLAY_H
