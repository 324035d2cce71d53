// What the simulator observed: per-stream and per-device logs, settings,
// pose queries, and the counts of running streams and registrations.
#include <string>
#include <vector>

#include "qzsim.h"
#include "sim_internal.h"
#include "sim_stream.h"
#include "sim_world.h"

namespace qzsim {

using detail::check_kind;
using detail::check_setting;
using detail::find;
using detail::registry;
using detail::StreamBase;
using detail::switches;
using detail::world;

// ---- observation -----------------------------------------------------------------

StreamLog stream_log(const std::string& serial, Kind kind) {
  check_kind(kind);
  const auto device = find(serial);
  StreamBase* s = device->stream(kind);
  // A device with no stream of this kind gives a null pointer, and the log then starts out
  // default-constructed.
  StreamLog log = s ? s->core().log_snapshot() : StreamLog{};
  // The device keeps this count, not the stream, so it is filled in after the snapshot and
  // reported even without a stream.
  log.accessor_calls = device->accessor_calls(kind);
  return log;
}

DeviceLog device_log(const std::string& serial) { return find(serial)->log(); }

SettingLog setting_log(const std::string& serial, Kind kind, const std::string& setting) {
  check_setting(kind, setting);
  StreamBase* s = find(serial)->stream(kind);
  return s ? s->core().setting_log(setting) : SettingLog{};
}

std::vector<PoseQuery> pose_queries(const std::string& serial) {
  const auto device = find(serial);
  // A device without slam yields an empty list.
  return device->slam() ? device->slam()->queries() : std::vector<PoseQuery>{};
}

int running_streams() {
  world();
  // Loaded once, so the whole loop compares against the same epoch even if it changes meanwhile.
  const uint64_t epoch = switches().epoch.load();
  int n = 0;
  for (const auto& s : registry().streams())
    if (s->core().epoch == epoch && s->core().running()) ++n;
  return n;
}

// Sums without asking running(), so idle streams count too: 2 and 1 in the current epoch plus 4 in
// another give 3.
int registered_callbacks() {
  world();
  const uint64_t epoch = switches().epoch.load();
  int n = 0;
  for (const auto& s : registry().streams())
    if (s->core().epoch == epoch) n += s->core().registered();
  return n;
}

}  // namespace qzsim
