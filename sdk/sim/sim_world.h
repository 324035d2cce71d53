// The simulated world's devices and the maps of what is attached; the
// entry points of the control API reach devices and streams through these.
// Shared by the simulator's translation units; not installed.
//
// Locking: the world's mutex guards the device maps only and is never held
// while a device or stream is asked anything that can block. Each device has
// one mutex for its own log and scripts.
#ifndef QZSIM_WORLD_H
#define QZSIM_WORLD_H

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "qz_sdk.h"
#include "qzsim.h"
#include "sim_internal.h"
#include "sim_stream.h"

namespace qzsim {
namespace detail {

// ---- devices -----------------------------------------------------------------

class SimDevice final : public qz::Device {
 public:
  // `feeds`: the recorded streams this device plays (a recording attached
  // as a device), or null for a generating device.
  SimDevice(const DeviceSpec& spec, uint64_t epoch, const Feeds* feeds = nullptr)
      : serial_(spec.serial), info_(spec.info), t0_(Clock::now()),
        timing_(std::make_shared<DeviceTiming>(spec.serial)) {
    const std::set<Kind> kinds(spec.streams.begin(), spec.streams.end());
#define QZSIM_MAKE_STREAM(stem, ENUM, name, start) \
  if (kinds.count(Kind::ENUM)) {                                                    \
    stem##_ = std::make_shared<SimStream<QZ_STREAM_SDK_TYPE(stem)>>(Kind::ENUM, t0_, epoch);      \
    streams_[index_of(Kind::ENUM)] = stem##_;                                       \
  }
    QZ_STREAM_TABLE(QZSIM_MAKE_STREAM)
#undef QZSIM_MAKE_STREAM
    if (feeds)
      for (int i = 0; i < kKindCount; ++i)
        if (streams_[i]) streams_[i]->core().feed = (*feeds)[i];
    for (const auto& s : streams_)
      if (s) s->core().timing = timing_;
  }

  std::map<std::string, std::string> getInfo() override {
    std::lock_guard<std::mutex> lk(mu_);
    faults_.check("info");
    ++log_.info_calls;
    return info_;
  }
  std::string getSerialNumber() override {
    std::lock_guard<std::mutex> lk(mu_);
    faults_.check("serial");
    ++log_.serial_calls;
    return serial_;
  }
  bool sleep(int level) override {
    std::lock_guard<std::mutex> lk(mu_);
    faults_.check("sleep");
    log_.sleep_levels.push_back(level);
    return sleep_answer_;
  }
  bool wakeup() override {
    std::lock_guard<std::mutex> lk(mu_);
    faults_.check("wakeup");
    ++log_.wakeups;
    return wakeup_answer_;
  }

#define QZSIM_ACCESSOR(stem, ENUM, name, start) \
  std::shared_ptr<QZ_STREAM_SDK_TYPE(stem)> QZ_STREAM_ACCESSOR(stem)() override {                              \
    touch(Kind::ENUM);                                                           \
    return stem##_;                                                              \
  }
  QZ_STREAM_TABLE(QZSIM_ACCESSOR)
#undef QZSIM_ACCESSOR

  // ---- control side ----
  const std::string& serial() const { return serial_; }
  StreamBase* stream(Kind kind) const { return streams_[index_of(kind)].get(); }
  const std::array<std::shared_ptr<StreamBase>, kKindCount>& streams() const { return streams_; }
  SimStream<qz::Slam>* slam() const { return slam_.get(); }
  DeviceTiming& timing() const { return *timing_; }

  template <typename T>
  Hub<T>* hub(Kind kind) const {
    StreamBase* s = stream(kind);
    return s ? static_cast<Hub<T>*>(&s->core()) : nullptr;  // the caller checked T belongs to kind
  }

  int accessor_calls(Kind kind) {
    std::lock_guard<std::mutex> lk(mu_);
    return accessor_calls_[index_of(kind)];
  }
  DeviceLog log() {
    std::lock_guard<std::mutex> lk(mu_);
    return log_;
  }
  void set_sleep_answer(bool answer) {
    std::lock_guard<std::mutex> lk(mu_);
    sleep_answer_ = answer;
  }
  void set_wakeup_answer(bool answer) {
    std::lock_guard<std::mutex> lk(mu_);
    wakeup_answer_ = answer;
  }
  void inject(const std::string& op, int times) {
    std::lock_guard<std::mutex> lk(mu_);
    faults_.set(op, times);
  }
  void inject_accessor(Kind kind, int times) {
    std::lock_guard<std::mutex> lk(mu_);
    accessor_faults_[index_of(kind)] = times;
  }
  void clear_faults() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      faults_.clear();
      accessor_faults_.fill(0);
    }
    for (const auto& s : streams_) {
      if (!s) continue;
      std::lock_guard<std::mutex> lk(s->core().mu);
      s->core().faults.clear();
    }
  }
  void clear_scripts() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      faults_.clear();
      accessor_faults_.fill(0);
      sleep_answer_ = wakeup_answer_ = true;
    }
    for (const auto& s : streams_)
      if (s) s->clear_scripts();
  }

 private:
  void touch(Kind kind) {
    std::lock_guard<std::mutex> lk(mu_);
    int& fault = accessor_faults_[index_of(kind)];
    if (fault != 0) {
      if (fault > 0) --fault;
      throw std::runtime_error("simulated fault: accessor");
    }
    ++accessor_calls_[index_of(kind)];
  }

  const std::string serial_;
  const std::map<std::string, std::string> info_;
  const Clock::time_point t0_;
  const std::shared_ptr<DeviceTiming> timing_;

  std::mutex mu_;
  DeviceLog log_;
  FaultTable faults_;
  bool sleep_answer_ = true;
  bool wakeup_answer_ = true;
  std::array<int, kKindCount> accessor_calls_{};
  std::array<int, kKindCount> accessor_faults_{};

#define QZSIM_MEMBER(stem, ENUM, name, start) \
  std::shared_ptr<SimStream<QZ_STREAM_SDK_TYPE(stem)>> stem##_;
  QZ_STREAM_TABLE(QZSIM_MEMBER)
#undef QZSIM_MEMBER
  std::array<std::shared_ptr<StreamBase>, kKindCount> streams_;
};

// ---- registry of live objects --------------------------------------------------

// Every device and stream object still alive, whichever world made it, so
// generation and faults can be switched off everywhere.
class Registry {
 public:
  void add(const std::shared_ptr<SimDevice>& device) {
    std::lock_guard<std::mutex> lk(mu_);
    prune_locked();
    devices_.push_back(device);
    for (const auto& s : device->streams())
      if (s) streams_.push_back(s);
  }
  std::vector<std::shared_ptr<StreamBase>> streams() {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::shared_ptr<StreamBase>> out;
    out.reserve(streams_.size());
    for (const auto& w : streams_)
      if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
  }
  std::vector<std::shared_ptr<SimDevice>> devices() {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::shared_ptr<SimDevice>> out;
    for (const auto& w : devices_)
      if (auto d = w.lock()) out.push_back(std::move(d));
    return out;
  }

 private:
  void prune_locked() {
    if (streams_.size() < prune_at_) return;
    auto dead = [](const auto& w) { return w.expired(); };
    streams_.erase(std::remove_if(streams_.begin(), streams_.end(), dead), streams_.end());
    devices_.erase(std::remove_if(devices_.begin(), devices_.end(), dead), devices_.end());
    prune_at_ = std::max<std::size_t>(256, 2 * streams_.size());
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<SimDevice>> devices_;
  std::vector<std::weak_ptr<StreamBase>> streams_;
  std::size_t prune_at_ = 256;
};

// Never destroyed: generator threads may outlive main().
Registry& registry();

// ---- the world -------------------------------------------------------------------

struct World {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<SimDevice>> attached;  // what discovery reports
  std::map<std::string, std::shared_ptr<SimDevice>> known;     // attached since reset(), detached or not
  DiscoveryCall last_discovery;
  int discovery_calls = 0;
  FaultTable faults;

  std::shared_ptr<SimDevice> add_locked(const DeviceSpec& spec, const Feeds* feeds = nullptr) {
    auto device = std::make_shared<SimDevice>(spec, switches().epoch.load(), feeds);
    registry().add(device);
    std::shared_ptr<SimDevice> replaced = std::move(known[spec.serial]);
    known[spec.serial] = device;
    attached[spec.serial] = device;
    return replaced;
  }
};

// Built on first use, by any entry point: until then the default world stands.
World& world();

// The device `serial` attached since the last reset, attached now or not;
// throws std::out_of_range for any other.
std::shared_ptr<SimDevice> find(const std::string& serial);

// Throws std::invalid_argument for a value that is not a stream kind.
void check_kind(Kind kind);

// Makes every live stream's generator match the process-wide switches.
void sync_all_generators();

template <typename T>
bool delivers(Kind kind) {
  switch (kind) {
#define QZSIM_DELIVERS(stem, ENUM, name, start) \
  case Kind::ENUM:                                                               \
    return std::is_same<T, QZ_STREAM_SAMPLE_TYPE(stem)>::value;
    QZ_STREAM_TABLE(QZSIM_DELIVERS)
#undef QZSIM_DELIVERS
  }
  return false;
}

// Hands `sample` to every callback registered on stream `kind` of device
// `serial`, on the calling thread, as the stream's own generator would;
// returns the number of callbacks run. Throws when T is not the stream's
// sample type or the device is unknown.
template <typename T>
int deliver_to(const std::string& serial, Kind kind, const T& sample) {
  if (!delivers<T>(kind)) throw std::invalid_argument("qzsim: sample type does not belong to the stream");
  const std::shared_ptr<SimDevice> device = find(serial);
  Hub<T>* hub = device->hub<T>(kind);
  return hub ? hub->deliver(sample) : 0;
}
}  // namespace detail
}  // namespace qzsim

#endif  // QZSIM_WORLD_H
