// The stream objects' out-of-line parts: callback bookkeeping, settings,
// stopping generators and their diagnostics.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sim_stream.h"
#include "sim_world.h"

namespace qzsim {
namespace detail {

// Tracks, per thread, the callback frames in progress, and holds the helpers that validate
// settings, end generator threads and report their errors. Frames form a linked list through prev
// with the innermost at t_frames, so own_calls() sees only the calling thread's callbacks.
// check_setting() builds on setting_names(), while halt() and diagnose() stand alone.
thread_local Frame* t_frames = nullptr;

// A negative slot matches every slot of core; nested callbacks count once per frame.
int own_calls(const void* core, int slot) {
  int n = 0;
  for (const Frame* f = t_frames; f != nullptr; f = f->prev)
    if (f->core == core && (slot < 0 || f->slot == slot)) ++n;
  return n;
}

std::vector<const char*> setting_names(Kind kind) {
  std::vector<const char*> names;
  switch (kind) {
#define QZSIM_CAMERA_SETTINGS(stem, ENUM, name, start) \
  case Kind::ENUM:                                                                      \
    if (std::is_base_of<qz::Camera, QZ_STREAM_SDK_TYPE(stem)>::value) names = {"resolution", "framerate", "brightness"}; \
    break;
    QZ_STREAM_TABLE(QZSIM_CAMERA_SETTINGS)
#undef QZSIM_CAMERA_SETTINGS
  }
  // Appended after the switch, because the camera case assigns the whole list and would discard
  // earlier entries.
  if (kind == Kind::COLOR_CAMERA) names.insert(names.end(), {"color_resolution", "rgb_mode"});
  if (kind == Kind::TOF_CAMERA) names.insert(names.end(), {"tof_mode", "stream_mode", "distance_mode"});
  return names;
}

void check_setting(Kind kind, const std::string& setting) {
  check_kind(kind);
  for (const char* name : setting_names(kind))
    if (setting == name) return;
  throw std::invalid_argument("qzsim: stream " + std::string(kind_name(kind)) + " has no setting " + setting);
}

void halt(Generator g) {
  if (!g.thread.joinable()) return;
  {
    // Storing stop under the waiter's mutex keeps the notify from falling between its check and
    // its wait.
    std::lock_guard<std::mutex> lk(g.run->mu);
    g.run->stop.store(true);
  }
  g.run->cv.notify_all();
  // A generator halted from its own thread cannot join itself.
  if (g.thread.get_id() == std::this_thread::get_id())
    g.thread.detach();
  else
    g.thread.join();
}

void diagnose(Kind kind, const char* what, const char* detail_text) {
  char line[256];
  const int n = std::snprintf(line, sizeof line, "qzsim: %s generator: %s (%s)\n", kind_name(kind), what, detail_text);
  if (n > 0) {
    // snprintf returns the untruncated length: 300 is cut to the 255 characters line holds.
    const ssize_t written = ::write(2, line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
    (void)written;
  }
}

}  // namespace detail
}  // namespace qzsim
