// Scripted answers and injected faults.
#include <algorithm>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>

#include "qzsim.h"
#include "sim_internal.h"
#include "sim_stream.h"
#include "sim_world.h"

namespace qzsim {

using detail::check_kind;
using detail::check_setting;
using detail::find;
using detail::registry;
using detail::setting_names;
using detail::StreamBase;
using detail::World;
using detail::world;

// ---- scripts -----------------------------------------------------------------------

void set_sleep_answer(const std::string& serial, bool answer) { find(serial)->set_sleep_answer(answer); }
void set_wakeup_answer(const std::string& serial, bool answer) { find(serial)->set_wakeup_answer(answer); }

void set_setting_answer(const std::string& serial, Kind kind, const std::string& setting, bool answer) {
  check_setting(kind, setting);
  // A scripted true does not widen the camera's range: an out-of-range value is then answered true
  // but leaves the configuration as it was. A scripted false also keeps a valid value from taking
  // effect.
  if (StreamBase* s = find(serial)->stream(kind)) s->core().set_setting_answer(setting, answer);
}

void set_request_answer(const std::string& serial, Kind kind, const std::string& op, bool answer) {
  check_kind(kind);
  // The core takes any op other than start and stop to mean unregister, so an unknown name has to
  // be refused here.
  if (op != "start" && op != "stop" && op != "unregister")
    throw std::invalid_argument("qzsim: no scripted answer for request " + op);
  // The script replaces only the return value: a stop scripted false still halts the generator and
  // drains the callbacks.
  if (StreamBase* s = find(serial)->stream(kind)) s->core().set_request_answer(op, answer);
}

void set_pose_answer(const std::string& serial, bool answer, const qz::Pose& pose, bool write) {
  const auto device = find(serial);
  // With write false, a query leaves the caller's pose untouched and only returns the answer.
  if (device->slam()) device->slam()->script(answer, pose, write);
}

// ---- faults --------------------------------------------------------------------------

void inject_fault(const std::string& serial, const std::string& op, int times) {
  if (serial.empty()) {
    if (op != "discovery") throw std::invalid_argument("qzsim: no global request " + op);
    World& w = world();
    std::lock_guard<std::mutex> lk(w.mu);
    w.faults.set(op, times);
    return;
  }
  if (op != "info" && op != "serial" && op != "sleep" && op != "wakeup")
    throw std::invalid_argument("qzsim: no device request " + op);
  find(serial)->inject(op, times);
}

// Stream requests check their fault before logging or changing anything, so a faulted call throws
// and leaves no log entry. With times 2, the next two calls throw and the third goes through; 0
// withdraws the fault, and a negative count never runs down.
void inject_fault(const std::string& serial, Kind kind, const std::string& op, int times) {
  check_kind(kind);
  static const char* const kOps[] = {"accessor", "start", "stop", "register", "unregister", "pose", "setting"};
  if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps))
    throw std::invalid_argument("qzsim: no stream request " + op);
  if (op == "pose" && kind != Kind::SLAM) throw std::invalid_argument("qzsim: only the SLAM stream answers poses");
  if (op == "setting" && setting_names(kind).empty())
    throw std::invalid_argument("qzsim: stream " + std::string(kind_name(kind)) + " has no settings");
  const auto device = find(serial);
  // Handled before the stream lookup, because this fault is kept by the device and not in a
  // stream's table.
  if (op == "accessor") {
    device->inject_accessor(kind, times);
    return;
  }
  // A stream the device lacks can receive no request, so its faults never fire.
  if (StreamBase* s = device->stream(kind)) {
    // The fault table has no lock of its own; requests count it down under this same mutex.
    std::lock_guard<std::mutex> lk(s->core().mu);
    s->core().faults.set(op, times);
  }
}

void clear_faults() {
  World& w = world();
  {
    // Scoped so that the world's lock is released before the devices are visited.
    std::lock_guard<std::mutex> lk(w.mu);
    w.faults.clear();
  }
  for (const auto& d : registry().devices()) d->clear_faults();
}

}  // namespace qzsim
