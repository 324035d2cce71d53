// The simulated world: the process-wide switches, the attached devices,
// kinds, generation control and discovery.
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "playback.h"
#include "qz_sdk.h"
#include "qzsim.h"
#include "sim_internal.h"
#include "sim_stream.h"
#include "sim_world.h"

namespace qzsim {
namespace detail {

// Holds the simulator's process-wide state and the calls that change it. The state sits in three
// lazily built singletons: atomic switches, the registry of live streams and devices, and the
// world of attached devices, which is guarded by its own mutex. Control calls validate their
// arguments, store the new state, and then have every registered stream re-read the switches
// through sync_all_generators(). Discovery copies the attached devices out under the world's lock
// and records how it was called.
Switches& switches() {
  static Switches* s = new Switches;  // never destroyed: generator threads may outlive main()
  return *s;
}

// Allocated once and never deleted, like the switches, so streams and devices released during
// static destruction still find it.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

namespace {
DeviceSpec default_spec() {
  DeviceSpec spec;
  spec.serial = kDefaultSerial;
  spec.info = {{"firmware", "2.4.1-sim"},
               {"hardware", "rev C"},
               {"model", "QZ Tracker (simulated)"},
               {"serial", kDefaultSerial},
               {"vendor", "qzsim"}};
  return spec;
}
}  // namespace

// One line with a single write.
void say(const std::string& text) {
  const std::string line = "qzsim: " + text + "\n";
  const ssize_t written = ::write(2, line.data(), line.size());
  (void)written;
}

World& world() {
  // The first caller builds the world while other threads wait on the static's initialisation. No
  // lock is needed for add_locked() here, since nobody else can see fresh yet. Nothing called from
  // this lambda may call world(), as re-entering the initialisation is undefined.
  static World* w = [] {
    auto* fresh = new World;
    // QZSIM_PLAYBACK: the recordings it names stand in for the default device.
    PlaybackOptions options;
    const std::vector<std::string> files = playback_from_environment(options);
    // Decided by the files named, not by those that open: if every one fails, the world starts
    // with no device.
    if (files.empty()) fresh->add_locked(default_spec());
    std::map<std::string, std::string> played;  // serial -> the file that plays it
    for (const std::string& path : files) {
      // Caught per file, so one recording that cannot be opened is reported and the rest are still
      // attached.
      try {
        DeviceSpec spec;
        Feeds feeds;
        open_recording(path, options, spec, feeds);
        // Two files of one serial would be one device, the second hiding the
        // first: the first named stays.
        const auto [first, fresh_serial] = played.emplace(spec.serial, path);
        if (!fresh_serial) {
          say(path + ": plays device " + spec.serial + ", which " + first->second + " plays already; not attached");
          continue;
        }
        fresh->add_locked(spec, &feeds);
      } catch (const std::exception& e) {
        say(e.what());
      }
    }
    return fresh;
  }();
  return *w;
}

void attach_playing(const DeviceSpec& spec, const Feeds& feeds) {
  World& w = world();
  // Declared before the lock guard, so it is destroyed after the guard has unlocked.
  std::shared_ptr<SimDevice> replaced;  // released with no lock held
  std::lock_guard<std::mutex> lk(w.mu);
  replaced = w.add_locked(spec, &feeds);
}

// Looks in known, not attached, so a detached device can still be reached until reset() empties
// the map.
std::shared_ptr<SimDevice> find(const std::string& serial) {
  World& w = world();
  std::lock_guard<std::mutex> lk(w.mu);
  auto it = w.known.find(serial);
  if (it == w.known.end()) throw std::out_of_range("qzsim: no device " + serial + " attached since reset");
  return it->second;
}

void check_kind(Kind kind) {
  if (!valid_kind(kind)) throw std::invalid_argument("qzsim: not a stream kind");
}

void sync_all_generators() {
  for (const auto& s : registry().streams()) s->sync_generator();
}

// A program leaving main() with streams still started must not see callbacks
// run into its destroyed statics.
void stop_generators_at_exit() {
  // Both switches are stored before the sync, because each stream acts on what it reads during
  // that call.
  switches().exiting.store(true);
  switches().generation.store(false);
  sync_all_generators();
}

}  // namespace detail

using detail::check_kind;
using detail::find;
using detail::registry;
using detail::SimDevice;
using detail::switches;
using detail::sync_all_generators;
using detail::World;
using detail::world;

// Opening the file is the build's own (playback.cpp; playback_none.cpp
// refuses every file when the simulator has no recordings).
std::string attach_recording(const std::string& path, const PlaybackOptions& options) {
  DeviceSpec spec;
  detail::Feeds feeds;
  // Opened before the world's lock is taken; if it throws, no device has been added or replaced.
  detail::open_recording(path, options, spec, feeds);
  detail::attach_playing(spec, feeds);
  return spec.serial;
}

// ---- kinds -----------------------------------------------------------------------

const char* kind_name(Kind kind) {
  switch (kind) {
#define QZSIM_KIND_NAME(stem, ENUM, name, start) \
  case Kind::ENUM:                                                                \
    return #stem;
    QZ_STREAM_TABLE(QZSIM_KIND_NAME)
#undef QZSIM_KIND_NAME
  }
  // Reached only by a value outside the enumeration; callers get a printable name instead of an
  // exception.
  return "unknown";
}

std::vector<Kind> all_kinds() {
  return {
#define QZSIM_ALL_KINDS(stem, ENUM, name, start) Kind::ENUM,
      QZ_STREAM_TABLE(QZSIM_ALL_KINDS)
#undef QZSIM_ALL_KINDS
  };
}

// ---- world -----------------------------------------------------------------------

void reset() {
  World& w = world();
  std::map<std::string, std::shared_ptr<SimDevice>> forgotten;  // released last, with no lock held
  {
    std::lock_guard<std::mutex> lk(w.mu);
    // Swapping empties known under the lock without running a device destructor there. The devices
    // live on in forgotten until the function returns, after the sync and the script clearing
    // below.
    forgotten.swap(w.known);
    w.attached.clear();
    w.last_discovery = DiscoveryCall();
    w.discovery_calls = 0;
    w.faults.clear();
    switches().epoch.fetch_add(1);
    switches().generation.store(false);
    switches().multiplier.store(1.0);
    switches().frame_noise.store(0);
  }
  // Runs after the lock is released and after generation is stored as false, so the streams see it
  // off.
  sync_all_generators();
  // Handles the library still holds keep working, but answer plainly again.
  for (const auto& d : registry().devices()) d->clear_scripts();
}

void attach(const DeviceSpec& spec) {
  // All checks come before the lock, so a rejected spec leaves the world as it was.
  if (spec.serial.empty()) throw std::invalid_argument("qzsim: a device needs a serial number");
  for (Kind k : spec.streams) check_kind(k);
  World& w = world();
  std::shared_ptr<SimDevice> replaced;
  {
    std::lock_guard<std::mutex> lk(w.mu);
    replaced = w.add_locked(spec);
  }
}

void detach(const std::string& serial) {
  // Called only for its exception on an unknown serial. It must come before the guard below, since
  // find() locks the same non-recursive mutex. Detaching a device twice passes, because it stays
  // in known and the second erase finds nothing.
  find(serial);
  World& w = world();
  std::lock_guard<std::mutex> lk(w.mu);
  w.attached.erase(serial);
}

double last_discovery_timeout() {
  World& w = world();
  std::lock_guard<std::mutex> lk(w.mu);
  return w.last_discovery.timeout;
}

// Returns a copy taken under the lock; after reset() it is a default DiscoveryCall until the next
// discovery.
DiscoveryCall last_discovery() {
  World& w = world();
  std::lock_guard<std::mutex> lk(w.mu);
  return w.last_discovery;
}

int discovery_calls() {
  World& w = world();
  std::lock_guard<std::mutex> lk(w.mu);
  return w.discovery_calls;
}

// ---- generation ------------------------------------------------------------------

void set_generation(bool on, double rate_multiplier) {
  // Written as a negated comparison so that NaN fails too: 0, -1 and NaN stop at the first test,
  // infinity at the second.
  if (!(rate_multiplier > 0) || !std::isfinite(rate_multiplier))
    throw std::invalid_argument("qzsim: the rate multiplier must be positive and finite");
  world();
  // Stored before the on switch, so a thread that sees generation turned on does not then read the
  // previous multiplier.
  switches().multiplier.store(rate_multiplier);
  switches().generation.store(on);
  // Every stream re-reads the switch under its own lock, so concurrent calls
  // settle on the last one stored.
  sync_all_generators();
}

bool generation() {
  world();
  return switches().generation.load();
}

void set_frame_noise(int lsb) {
  // Both ends are accepted: 0 and kMaxFrameNoise pass, -1 throws and leaves the old value in
  // place.
  if (lsb < 0 || lsb > kMaxFrameNoise) throw std::invalid_argument("qzsim: frame noise must be 0..64 LSB");
  world();
  switches().frame_noise.store(lsb);
}

int frame_noise() {
  world();
  return switches().frame_noise.load();
}

double nominal_rate(Kind kind) {
  switch (kind) {
    case Kind::SLAM:
    case Kind::EXTERNAL_STREAM:
    case Kind::SPHERETRACK_STREAM:
      return 200;
    case Kind::IMU_SENSOR:
      return 1000;
    case Kind::EVENT_STREAM:
      return 2;
    case Kind::ORIENTATION_STREAM:
      return 500;
    case Kind::FISHEYE_CAMERAS:
    case Kind::COLOR_CAMERA:
    case Kind::GESTURE_STREAM:
      return 30;
    case Kind::TOF_CAMERA:
    case Kind::SGBM_CAMERA:
    case Kind::OBJECT_DETECTOR:
    case Kind::OBJECT_DETECTOR_RKNN3588:
      return 15;
    case Kind::EYETRACKING_CAMERA:
      return 60;
    case Kind::GAZE_STREAM:
      return 120;
    case Kind::IRIS_STREAM:
      return 10;
    case Kind::GPS_STREAM:
    case Kind::GPS_DISTANCE_STREAM:
    case Kind::DEVICE_STATUS_STREAM:
      return 1;
    case Kind::TERRESTRIAL_MAGNETISM_STREAM:
      return 100;
    case Kind::MIC_STREAM:
    case Kind::CLAMP_STREAM:
      return 50;
  }
  // Unlike kind_name(), a value outside the enumeration throws here, as there is no rate to fall
  // back on.
  throw std::invalid_argument("qzsim: not a stream kind");
}

}  // namespace qzsim

// ---- discovery ---------------------------------------------------------------------------

namespace qz {

std::map<std::string, std::shared_ptr<Device>> getDevices(double timeout, const std::string& description,
                                                          bool* found, SlamStartMode slamStartMode,
                                                          DeviceSupport deviceSupport) {
  qzsim::World& w = qzsim::world();
  std::map<std::string, std::shared_ptr<Device>> out;
  {
    std::lock_guard<std::mutex> lk(w.mu);
    // Checked first, so a discovery that throws here is neither recorded nor counted.
    w.faults.check("discovery");
    w.last_discovery = {timeout, description, found != nullptr, static_cast<int>(slamStartMode),
                        static_cast<int>(deviceSupport)};
    ++w.discovery_calls;
    // The map shares ownership, so a device the caller holds survives a later detach() or reset().
    // Every attached device is returned: timeout, description and the other arguments are recorded
    // but filter nothing.
    for (const auto& d : w.attached) out.emplace(d.first, d.second);
  }
  // The caller may pass null for found; finding no device gives false and an empty map, not an
  // exception.
  if (found) *found = !out.empty();
  return out;
}

}  // namespace qz
