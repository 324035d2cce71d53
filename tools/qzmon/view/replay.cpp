/*
 * Writes the playback position as JSON for the page and carries out its pause, resume and seek
 * commands, each checked here before it goes to the simulator as a code and a value.
 */
#include "replay.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "feed.h"
#include "output.h"

namespace qzview {

std::string replay_json(bool replayed, const ReplayPosition& p) {
  if (!replayed) return "null";
  return "{\"name\":" + qzmon::json_string(p.name) + ",\"duration\":" + qzmon::json_number(p.duration) +
         ",\"position\":" + qzmon::json_number(p.position) + ",\"speed\":" + qzmon::json_number(p.speed) +
         ",\"loop\":" + (p.loop ? "true" : "false") + ",\"loops\":" + std::to_string(p.loops) +
         ",\"playing\":" + std::to_string(p.playing) + ",\"ended\":" + (p.ended ? "true" : "false") +
         ",\"paused\":" + (p.paused ? "true" : "false") + "}";
}

Answer Feed::control_playback(const std::string& command) {
  using qzmon::json_string;
  ReplayPosition position;
  if (!replay_position(options_.serial, position))
    return {404, "{\"error\":" + json_string(options_.serial + " plays no recording") + "}"};
  int code = 0;
  double value = 0;
  if (command == "pause") {
    code = 1;
  } else if (command == "resume") {
    code = 2;
  } else if (command.compare(0, 5, "seek ") == 0) {
    const char* begin = command.c_str() + 5;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old value would look like a
    // failure. The rest must be one finite number: "seek 12.5" gives 12.5, while "seek ", "seek
    // 5s", "seek nan" and "seek 1e999" get 400.
    errno = 0;
    value = std::strtod(begin, &end);
    if (end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(value))
      return {400, "{\"error\":" + json_string("'" + command.substr(5) + "' is not a position in seconds") + "}"};
    code = 3;
  } else {
    return {400, "{\"error\":" + json_string("'" + command + "' is none of pause, resume, seek SECONDS") + "}"};
  }
  if (qzmon::playback_control(options_.serial, code, value) != 1)
    return {500, "{\"error\":" + json_string("the simulator refused '" + command + "'") + "}"};
  // Read again so that the answer shows the position after the command; if the playback has gone
  // by now, it is null.
  const bool replayed = replay_position(options_.serial, position);
  return {200, "{\"playback\":" + replay_json(replayed, position) + "}"};
}

}  // namespace qzview
