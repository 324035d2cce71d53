// The simulated world: devices, their stream objects, discovery, scripted
// answers, faults, observation and sample delivery.
//
// Locking: the world's mutex guards the device maps only and is never held
// while a device or stream is asked anything that can block. Each device has
// one mutex for its own log and scripts; each stream one mutex for its
// registrations, log, settings and generator. Callbacks always run with no
// simulator lock held.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "qz_sdk.h"
#include "qzsim.h"
#include "sim_internal.h"

namespace qzsim {

using detail::Clock;
using detail::index_of;
using detail::valid_kind;

namespace {

constexpr int kMaxCallbacks = 16;

// ---- process-wide switches ---------------------------------------------------

struct Switches {
  std::atomic<bool> generation{true};  // the default world generates
  std::atomic<double> multiplier{1.0};
  std::atomic<uint64_t> epoch{0};  // bumped by reset(); sums count the current epoch only
};

Switches& switches() {
  static Switches* s = new Switches;  // never destroyed: generator threads may outlive main()
  return *s;
}

// ---- faults ------------------------------------------------------------------

// Remaining faulted calls per request name; guarded by its owner's mutex.
class FaultTable {
 public:
  void set(const std::string& op, int times) {
    if (times == 0)
      left_.erase(op);
    else
      left_[op] = times;
  }
  void clear() { left_.clear(); }
  // Throws when `op` is faulted, counting the call down.
  void check(const char* op) {
    if (left_.empty()) return;
    auto it = left_.find(op);
    if (it == left_.end()) return;
    if (it->second > 0 && --it->second == 0) left_.erase(it);
    throw std::runtime_error(std::string("simulated fault: ") + op);
  }

 private:
  std::map<std::string, int, std::less<>> left_;
};

// ---- callback bookkeeping ----------------------------------------------------

// Calls in progress on this thread, innermost first, so a callback that
// unregisters itself or stops its own stream does not wait for itself.
struct Frame {
  const void* core;
  int slot;
  Frame* prev;
};
thread_local Frame* t_frames = nullptr;

int own_calls(const void* core, int slot) {
  int n = 0;
  for (const Frame* f = t_frames; f != nullptr; f = f->prev)
    if (f->core == core && (slot < 0 || f->slot == slot)) ++n;
  return n;
}

std::vector<const char*> setting_names(Kind kind) {
  std::vector<const char*> names;
  switch (kind) {
#define QZSIM_CAMERA_SETTINGS(stem, ENUM, StreamType, SampleType, accessor, name, start) \
  case Kind::ENUM:                                                                      \
    if (std::is_base_of<qz::Camera, StreamType>::value) names = {"resolution", "framerate", "brightness"}; \
    break;
    QZ_STREAM_TABLE(QZSIM_CAMERA_SETTINGS)
#undef QZSIM_CAMERA_SETTINGS
  }
  if (kind == Kind::COLOR_CAMERA) names.insert(names.end(), {"color_resolution", "rgb_mode"});
  if (kind == Kind::TOF_CAMERA) names.insert(names.end(), {"tof_mode", "stream_mode", "distance_mode"});
  return names;
}

struct Setting {
  SettingLog log;
  bool answer = true;
};

// The part of a stream that its generator thread shares: everything but the
// typed callbacks. Outlives the stream object while a generator still runs.
class StreamCore {
 public:
  StreamCore(Kind kind, Clock::time_point t0, uint64_t epoch) : kind(kind), t0(t0), epoch(epoch) {
    for (const char* name : setting_names(kind)) settings_.emplace(name, Setting{});
  }
  virtual ~StreamCore() = default;
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  const Kind kind;
  const Clock::time_point t0;  // the device's clock origin
  const uint64_t epoch;

  std::mutex mu;
  StreamLog log;  // registered_ids is computed on demand
  FaultTable faults;

  StreamLog log_snapshot() {
    std::lock_guard<std::mutex> lk(mu);
    StreamLog out = log;
    out.registered_ids.clear();
    for (int i = 0; i < kMaxCallbacks; ++i)
      if (ids_[i] != 0 && !removing_[i]) out.registered_ids.push_back(ids_[i]);
    std::sort(out.registered_ids.begin(), out.registered_ids.end());
    return out;
  }
  int registered() {
    std::lock_guard<std::mutex> lk(mu);
    int n = 0;
    for (int i = 0; i < kMaxCallbacks; ++i) n += ids_[i] != 0 && !removing_[i];
    return n;
  }
  bool running() {
    std::lock_guard<std::mutex> lk(mu);
    return log.running;
  }

  bool apply_setting(const char* name, const int32_t* int_value, const float* float_value) {
    std::lock_guard<std::mutex> lk(mu);
    faults.check("setting");
    Setting& s = settings_.find(name)->second;
    ++s.log.count;
    if (int_value) s.log.int_value = *int_value;
    if (float_value) s.log.float_value = *float_value;
    return s.answer;
  }
  SettingLog setting_log(const std::string& name) {
    std::lock_guard<std::mutex> lk(mu);
    return settings_.at(name).log;
  }
  void set_setting_answer(const std::string& name, bool answer) {
    std::lock_guard<std::mutex> lk(mu);
    settings_.at(name).answer = answer;
  }
  void clear_scripts() {
    std::lock_guard<std::mutex> lk(mu);
    faults.clear();
    for (auto& s : settings_) s.second.answer = true;
  }

  // The stream's pre-rendered frames, made at its first generated sample and
  // kept with the stream so that later starts are cheap.
  std::shared_ptr<const detail::Pool> pool() {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (pool_) return pool_;
    }
    auto made = detail::pool_for(kind);
    std::lock_guard<std::mutex> lk(mu);
    if (!pool_) pool_ = std::move(made);
    return pool_;
  }

  // Waits until every call in progress on this stream has returned, except
  // the calling thread's own; deliveries that have not begun wait meanwhile,
  // so a steady stream of deliver() calls cannot starve the wait.
  void drain() {
    std::unique_lock<std::mutex> lk(mu);
    ++draining_;
    const int own = own_calls(this, -1);
    wait(lk, [&] { return inflight_total_ <= own; });
    --draining_;
    if (waiters_ > 0) cv_.notify_all();
  }

 protected:
  template <typename Pred>
  void wait(std::unique_lock<std::mutex>& lk, Pred pred) {
    ++waiters_;
    cv_.wait(lk, pred);
    --waiters_;
  }
  // Marks a call of `slot` begun if the registration `id` is still there.
  bool enter(int slot, int id) {
    std::lock_guard<std::mutex> lk(mu);
    if (ids_[slot] != id || removing_[slot]) return false;
    ++inflight_[slot];
    ++inflight_total_;
    return true;
  }
  void leave(int slot) {
    std::lock_guard<std::mutex> lk(mu);
    --inflight_[slot];
    --inflight_total_;
    if (waiters_ > 0) cv_.notify_all();
  }

  // One call of a callback: visible to own_calls() and released on unwind.
  class Call {
   public:
    Call(StreamCore& core, int slot) : core_(core), frame_{&core, slot, t_frames} { t_frames = &frame_; }
    ~Call() {
      t_frames = frame_.prev;
      core_.leave(frame_.slot);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    StreamCore& core_;
    Frame frame_;
  };

  std::condition_variable cv_;  // a call returned, or a drain finished
  int waiters_ = 0;
  int ids_[kMaxCallbacks] = {};  // 0: free slot
  bool removing_[kMaxCallbacks] = {};
  int inflight_[kMaxCallbacks] = {};
  int inflight_total_ = 0;
  int draining_ = 0;
  int next_id_ = 1;  // ids count per stream, from 1, never reused

 private:
  std::map<std::string, Setting, std::less<>> settings_;
  std::shared_ptr<const detail::Pool> pool_;
};

// The typed registrations of one stream and the delivery path every sample
// takes, whether from deliver() or from the stream's generator.
template <typename T>
class Hub final : public StreamCore {
 public:
  using Callback = std::function<void(const T&)>;
  using StreamCore::StreamCore;

  int add(const Callback& callback) {
    auto fn = std::make_shared<const Callback>(callback);
    std::lock_guard<std::mutex> lk(mu);
    faults.check("register");
    int slot = 0;
    while (slot < kMaxCallbacks && ids_[slot] != 0) ++slot;
    if (slot == kMaxCallbacks) throw std::length_error("qzsim: more than 16 callbacks on one stream");
    const int id = next_id_++;
    ids_[slot] = id;
    fns_[slot] = std::move(fn);
    ++log.registers;
    log.requests.emplace_back("register");
    log.issued_ids.push_back(id);
    return id;
  }

  bool remove(int id) {
    std::shared_ptr<const Callback> dropped;  // destroyed after the lock is released
    std::unique_lock<std::mutex> lk(mu);
    faults.check("unregister");
    ++log.unregisters;
    log.requests.emplace_back("unregister");
    log.unregistered_ids.push_back(id);
    int slot = 0;
    while (slot < kMaxCallbacks && !(ids_[slot] == id && id != 0 && !removing_[slot])) ++slot;
    if (slot == kMaxCallbacks) return false;
    removing_[slot] = true;  // no new call of it begins from here on
    const int own = own_calls(this, slot);
    wait(lk, [&] { return inflight_[slot] <= own; });
    ids_[slot] = 0;
    removing_[slot] = false;
    dropped = std::move(fns_[slot]);
    lk.unlock();
    return true;
  }

  // Allocation-free: the registrations are snapshotted into fixed arrays and
  // each call is bracketed by an in-flight count that unregister and stop
  // wait on.
  int deliver(const T& sample) {
    std::array<std::shared_ptr<const Callback>, kMaxCallbacks> fn;
    std::array<int, kMaxCallbacks> slot{};
    std::array<int, kMaxCallbacks> id{};
    int n = 0;
    {
      std::unique_lock<std::mutex> lk(mu);
      if (draining_ > 0 && own_calls(this, -1) == 0) wait(lk, [&] { return draining_ == 0; });
      for (int i = 0; i < kMaxCallbacks; ++i) {
        if (ids_[i] == 0 || removing_[i]) continue;
        fn[n] = fns_[i];
        slot[n] = i;
        id[n] = ids_[i];
        ++n;
      }
    }
    int called = 0;
    for (int k = 0; k < n; ++k) {
      if (!enter(slot[k], id[k])) continue;
      Call call(*this, slot[k]);
      if (*fn[k]) {
        (*fn[k])(sample);
        ++called;
      }
    }
    return called;
  }

 private:
  std::array<std::shared_ptr<const Callback>, kMaxCallbacks> fns_;
};

// ---- generators --------------------------------------------------------------

void stop_generators_at_exit();

// Stop flag of one generator run, shared with its thread.
struct GenRun {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> stop{false};  // stored under mu, so a waiting generator cannot miss it
};

struct Generator {
  std::thread thread;
  std::shared_ptr<GenRun> run;
};

// Stops a generator and waits for it, unless called from that very thread
// (a callback stopping its own stream): then the thread ends by itself once
// the callback returns, without delivering again.
void halt(Generator g) {
  if (!g.thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lk(g.run->mu);
    g.run->stop.store(true);
  }
  g.run->cv.notify_all();
  if (g.thread.get_id() == std::this_thread::get_id())
    g.thread.detach();
  else
    g.thread.join();
}

// Writes one diagnostic line with a single write.
void diagnose(Kind kind, const char* what, const char* detail_text) {
  char line[256];
  const int n = std::snprintf(line, sizeof line, "qzsim: %s generator: %s (%s)\n", kind_name(kind), what, detail_text);
  if (n > 0) {
    const ssize_t written = ::write(2, line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
    (void)written;
  }
}

// Streams faster than this arrive in bursts of the samples due, stamped at
// their own instants: each wake-up costs far more than a sample does.
constexpr auto kMinWake = std::chrono::milliseconds(10);
// A generator this far behind (slow callbacks) drops the backlog.
constexpr auto kMaxLag = std::chrono::milliseconds(100);

// The generator thread: one sample per period on the device clock until
// stopped, each stamped with its scheduled instant, so stamps are evenly
// spaced and never ahead of the clock.
template <typename T>
void generate(std::shared_ptr<Hub<T>> hub, std::shared_ptr<GenRun> run) {
  char name[16];
  std::snprintf(name, sizeof name, "qzsim-%.9s", kind_name(hub->kind));
  pthread_setname_np(pthread_self(), name);

  detail::GenState g;
  g.kind = hub->kind;
  g.noise ^= 0x2545f4914f6cdd1dull * static_cast<uint64_t>(index_of(hub->kind) + 1);
  try {
    g.pool = hub->pool();
  } catch (const std::exception& e) {
    diagnose(hub->kind, "no frames, no samples", e.what());
    return;
  }
  T sample{};
  bool reported = false;  // once per run: a failing callback would flood the log
  const double nominal = nominal_rate(hub->kind);
  auto period_now = [&] {
    const double rate = nominal * switches().multiplier.load(std::memory_order_relaxed);
    return std::max<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate)),
        std::chrono::microseconds(10));
  };
  auto due = Clock::now() + period_now();
  auto woke = Clock::now();
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(run->mu);
      if (run->cv.wait_until(lk, std::max(due, woke + kMinWake), [&] { return run->stop.load(); })) return;
    }
    woke = Clock::now();
    if (woke - due > kMaxLag) due = woke;
    while (due <= woke && !run->stop.load()) {
      const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due - hub->t0).count();
      try {
        detail::fill(g, ns, sample);
        ++g.seq;
        hub->deliver(sample);
      } catch (const std::exception& e) {
        if (!reported) diagnose(hub->kind, "sample lost, generation goes on", e.what());
        reported = true;
      } catch (...) {
        if (!reported) diagnose(hub->kind, "sample lost, generation goes on", "not a std::exception");
        reported = true;
      }
      due += period_now();
    }
  }
}

// ---- stream objects ----------------------------------------------------------

// What the world needs of every stream object, whatever its type.
class StreamBase {
 public:
  virtual ~StreamBase() = default;
  virtual StreamCore& core() = 0;
  // Makes the stream's generator match: running and generation on.
  virtual void sync_generator() = 0;
  virtual void clear_scripts() { core().clear_scripts(); }
};

template <typename Iface>
class StreamImpl : public Iface, public StreamBase {
 public:
  using Sample = typename Iface::Sample;
  using Callback = typename Iface::Callback;

  StreamImpl(Kind kind, Clock::time_point t0, uint64_t epoch)
      : hub_(std::make_shared<Hub<Sample>>(kind, t0, epoch)) {}
  ~StreamImpl() override {
    Generator stopped;
    {
      std::lock_guard<std::mutex> lk(hub_->mu);
      stopped = take_generator();
    }
    halt(std::move(stopped));
  }

  bool start() override { return begin("start", nullptr); }
  bool stop() override {
    Generator stopped;
    {
      std::lock_guard<std::mutex> lk(hub_->mu);
      hub_->faults.check("stop");
      ++hub_->log.stops;
      hub_->log.requests.emplace_back("stop");
      hub_->log.running = false;
      stopped = take_generator();
    }
    halt(std::move(stopped));  // joined before draining: no generated sample follows stop()
    hub_->drain();
    return true;
  }
  int registerCallback(const Callback& callback) override { return hub_->add(callback); }
  bool unregisterCallback(int id) override { return hub_->remove(id); }

  StreamCore& core() override { return *hub_; }
  Hub<Sample>& hub() { return *hub_; }
  void sync_generator() override {
    Generator stopped;
    {
      std::lock_guard<std::mutex> lk(hub_->mu);
      if (hub_->log.running && switches().generation.load())
        spawn_locked();
      else
        stopped = take_generator();
    }
    halt(std::move(stopped));
  }

 protected:
  bool begin(const char* request, const std::string* config) {
    std::lock_guard<std::mutex> lk(hub_->mu);
    hub_->faults.check("start");
    ++hub_->log.starts;
    hub_->log.requests.emplace_back(request);
    if (config) hub_->log.configs.push_back(*config);
    hub_->log.running = true;
    if (switches().generation.load()) spawn_locked();
    return true;
  }

  // Both under hub_->mu, which guards gen_.
  void spawn_locked() {
    if (gen_.thread.joinable()) return;
    // Registered at the first generator, hence after the statics of whoever
    // registered callbacks, so it runs before they are destroyed at exit.
    static const bool at_exit = (std::atexit(stop_generators_at_exit), true);
    (void)at_exit;
    auto run = std::make_shared<GenRun>();
    gen_.thread = std::thread(&generate<Sample>, hub_, run);
    gen_.run = std::move(run);
  }
  Generator take_generator() {
    Generator g = std::move(gen_);
    gen_ = Generator{};
    return g;
  }

  bool setting(const char* name, int32_t value) { return hub_->apply_setting(name, &value, nullptr); }
  bool setting(const char* name, float value) { return hub_->apply_setting(name, nullptr, &value); }

  std::shared_ptr<Hub<Sample>> hub_;
  Generator gen_;
};

// The settings the four cameras share.
template <typename Iface, bool = std::is_base_of<qz::Camera, Iface>::value>
class CameraImpl : public StreamImpl<Iface> {
 public:
  using StreamImpl<Iface>::StreamImpl;
};

template <typename Iface>
class CameraImpl<Iface, true> : public StreamImpl<Iface> {
 public:
  using StreamImpl<Iface>::StreamImpl;
  bool setResolution(int resolution) override { return this->setting("resolution", int32_t{resolution}); }
  bool setFramerate(float framerate) override { return this->setting("framerate", framerate); }
  bool setBrightness(int brightness) override { return this->setting("brightness", int32_t{brightness}); }
};

template <typename Iface>
class SimStream final : public CameraImpl<Iface> {
 public:
  using CameraImpl<Iface>::CameraImpl;
};

template <>
class SimStream<qz::Slam> final : public CameraImpl<qz::Slam> {
 public:
  using CameraImpl<qz::Slam>::CameraImpl;

  bool startSlam() override { return begin("startSlam", nullptr); }
  bool getPose(qz::Pose& pose, double time) override { return query(false, pose, time); }
  bool getPoseAt(qz::Pose& pose, double timestamp) override { return query(true, pose, timestamp); }

  std::vector<PoseQuery> queries() {
    std::lock_guard<std::mutex> lk(hub_->mu);
    return queries_;
  }
  void script(bool answer, const qz::Pose& pose, bool write) {
    std::lock_guard<std::mutex> lk(hub_->mu);
    scripted_ = true;
    answer_ = answer;
    pose_ = pose;
    write_ = write;
  }
  void clear_scripts() override {
    StreamImpl<qz::Slam>::clear_scripts();
    std::lock_guard<std::mutex> lk(hub_->mu);
    scripted_ = false;
  }

 private:
  bool query(bool at, qz::Pose& out, double argument) {
    bool scripted, answer, write;
    qz::Pose pose;
    {
      std::lock_guard<std::mutex> lk(hub_->mu);
      hub_->faults.check("pose");
      queries_.push_back(PoseQuery{at, argument});
      scripted = scripted_;
      answer = answer_;
      write = write_;
      pose = pose_;
    }
    if (!scripted) {
      // The trajectory at that instant, stamped with the argument itself.
      const bool representable = std::isfinite(argument) && std::fabs(argument) < 9.0e9;
      detail::trajectory_pose(Kind::SLAM, argument, representable ? std::llround(argument * 1e9) : -1, out);
      return true;
    }
    if (write) out = pose;
    return answer;
  }

  std::vector<PoseQuery> queries_;
  bool scripted_ = false;
  bool answer_ = true;
  bool write_ = true;
  qz::Pose pose_;
};

template <>
class SimStream<qz::ColorCamera> final : public CameraImpl<qz::ColorCamera> {
 public:
  using CameraImpl<qz::ColorCamera>::CameraImpl;
  bool setColorResolution(const int& resolution) override { return setting("color_resolution", int32_t{resolution}); }
  bool setRgbMode(const int& mode) override { return setting("rgb_mode", int32_t{mode}); }
};

template <>
class SimStream<qz::TofCamera> final : public CameraImpl<qz::TofCamera> {
 public:
  using CameraImpl<qz::TofCamera>::CameraImpl;
  bool setTofMode(int mode) override { return setting("tof_mode", int32_t{mode}); }
  bool setStreamMode(int mode) override { return setting("stream_mode", int32_t{mode}); }
  bool setDistanceMode(int mode) override { return setting("distance_mode", int32_t{mode}); }
};

template <>
class SimStream<qz::SgbmCamera> final : public CameraImpl<qz::SgbmCamera> {
 public:
  using CameraImpl<qz::SgbmCamera>::CameraImpl;
  bool startWithConfig(const std::string& config) override { return begin("startWithConfig", &config); }
};

// ---- devices -----------------------------------------------------------------

class SimDevice final : public qz::Device {
 public:
  SimDevice(const DeviceSpec& spec, uint64_t epoch) : serial_(spec.serial), info_(spec.info), t0_(Clock::now()) {
    const std::set<Kind> kinds(spec.streams.begin(), spec.streams.end());
#define QZSIM_MAKE_STREAM(stem, ENUM, StreamType, SampleType, accessor, name, start) \
  if (kinds.count(Kind::ENUM)) {                                                    \
    stem##_ = std::make_shared<SimStream<StreamType>>(Kind::ENUM, t0_, epoch);      \
    streams_[index_of(Kind::ENUM)] = stem##_;                                       \
  }
    QZ_STREAM_TABLE(QZSIM_MAKE_STREAM)
#undef QZSIM_MAKE_STREAM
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

#define QZSIM_ACCESSOR(stem, ENUM, StreamType, SampleType, accessor, name, start) \
  std::shared_ptr<StreamType> accessor() override {                              \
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

  std::mutex mu_;
  DeviceLog log_;
  FaultTable faults_;
  bool sleep_answer_ = true;
  bool wakeup_answer_ = true;
  std::array<int, kKindCount> accessor_calls_{};
  std::array<int, kKindCount> accessor_faults_{};

#define QZSIM_MEMBER(stem, ENUM, StreamType, SampleType, accessor, name, start) \
  std::shared_ptr<SimStream<StreamType>> stem##_;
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

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// ---- the world -------------------------------------------------------------------

struct World {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<SimDevice>> attached;  // what discovery reports
  std::map<std::string, std::shared_ptr<SimDevice>> known;     // attached since reset(), detached or not
  double last_timeout = 0;
  int discovery_calls = 0;
  FaultTable faults;

  std::shared_ptr<SimDevice> add_locked(const DeviceSpec& spec) {
    auto device = std::make_shared<SimDevice>(spec, switches().epoch.load());
    registry().add(device);
    std::shared_ptr<SimDevice> replaced = std::move(known[spec.serial]);
    known[spec.serial] = device;
    attached[spec.serial] = device;
    return replaced;
  }
};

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

// Built on first use, by any entry point: until then the default world stands.
World& world() {
  static World* w = [] {
    auto* fresh = new World;
    fresh->add_locked(default_spec());
    return fresh;
  }();
  return *w;
}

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
  switches().generation.store(false);
  sync_all_generators();
}

template <typename T>
bool delivers(Kind kind) {
  switch (kind) {
#define QZSIM_DELIVERS(stem, ENUM, StreamType, SampleType, accessor, name, start) \
  case Kind::ENUM:                                                               \
    return std::is_same<T, SampleType>::value;
    QZ_STREAM_TABLE(QZSIM_DELIVERS)
#undef QZSIM_DELIVERS
  }
  return false;
}

template <typename T>
int deliver_to(const std::string& serial, Kind kind, const T& sample) {
  if (!delivers<T>(kind)) throw std::invalid_argument("qzsim: sample type does not belong to the stream");
  const std::shared_ptr<SimDevice> device = find(serial);
  Hub<T>* hub = device->hub<T>(kind);
  return hub ? hub->deliver(sample) : 0;
}

}  // namespace

// ---- kinds -----------------------------------------------------------------------

const char* kind_name(Kind kind) {
  switch (kind) {
#define QZSIM_KIND_NAME(stem, ENUM, StreamType, SampleType, accessor, name, start) \
  case Kind::ENUM:                                                                \
    return #stem;
    QZ_STREAM_TABLE(QZSIM_KIND_NAME)
#undef QZSIM_KIND_NAME
  }
  return "unknown";
}

std::vector<Kind> all_kinds() {
  return {
#define QZSIM_ALL_KINDS(stem, ENUM, StreamType, SampleType, accessor, name, start) Kind::ENUM,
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
    forgotten.swap(w.known);
    w.attached.clear();
    w.last_timeout = 0;
    w.discovery_calls = 0;
    w.faults.clear();
    switches().epoch.fetch_add(1);
    switches().generation.store(false);
    switches().multiplier.store(1.0);
  }
  sync_all_generators();
  // Handles the library still holds keep working, but answer plainly again.
  for (const auto& d : registry().devices()) d->clear_scripts();
}

void attach(const DeviceSpec& spec) {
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
  find(serial);
  World& w = world();
  std::lock_guard<std::mutex> lk(w.mu);
  w.attached.erase(serial);
}

double last_discovery_timeout() {
  World& w = world();
  std::lock_guard<std::mutex> lk(w.mu);
  return w.last_timeout;
}

int discovery_calls() {
  World& w = world();
  std::lock_guard<std::mutex> lk(w.mu);
  return w.discovery_calls;
}

// ---- generation ------------------------------------------------------------------

void set_generation(bool on, double rate_multiplier) {
  if (!(rate_multiplier > 0) || !std::isfinite(rate_multiplier))
    throw std::invalid_argument("qzsim: the rate multiplier must be positive and finite");
  world();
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
  throw std::invalid_argument("qzsim: not a stream kind");
}

// ---- observation -----------------------------------------------------------------

StreamLog stream_log(const std::string& serial, Kind kind) {
  check_kind(kind);
  const auto device = find(serial);
  StreamBase* s = device->stream(kind);
  StreamLog log = s ? s->core().log_snapshot() : StreamLog{};
  log.accessor_calls = device->accessor_calls(kind);
  return log;
}

DeviceLog device_log(const std::string& serial) { return find(serial)->log(); }

namespace {
void check_setting(Kind kind, const std::string& setting) {
  check_kind(kind);
  for (const char* name : setting_names(kind))
    if (setting == name) return;
  throw std::invalid_argument("qzsim: stream " + std::string(kind_name(kind)) + " has no setting " + setting);
}
}  // namespace

SettingLog setting_log(const std::string& serial, Kind kind, const std::string& setting) {
  check_setting(kind, setting);
  StreamBase* s = find(serial)->stream(kind);
  return s ? s->core().setting_log(setting) : SettingLog{};
}

std::vector<PoseQuery> pose_queries(const std::string& serial) {
  const auto device = find(serial);
  return device->slam() ? device->slam()->queries() : std::vector<PoseQuery>{};
}

int running_streams() {
  world();
  const uint64_t epoch = switches().epoch.load();
  int n = 0;
  for (const auto& s : registry().streams())
    if (s->core().epoch == epoch && s->core().running()) ++n;
  return n;
}

int registered_callbacks() {
  world();
  const uint64_t epoch = switches().epoch.load();
  int n = 0;
  for (const auto& s : registry().streams())
    if (s->core().epoch == epoch) n += s->core().registered();
  return n;
}

// ---- scripts -----------------------------------------------------------------------

void set_sleep_answer(const std::string& serial, bool answer) { find(serial)->set_sleep_answer(answer); }
void set_wakeup_answer(const std::string& serial, bool answer) { find(serial)->set_wakeup_answer(answer); }

void set_setting_answer(const std::string& serial, Kind kind, const std::string& setting, bool answer) {
  check_setting(kind, setting);
  if (StreamBase* s = find(serial)->stream(kind)) s->core().set_setting_answer(setting, answer);
}

void set_pose_answer(const std::string& serial, bool answer, const qz::Pose& pose, bool write) {
  const auto device = find(serial);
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

void inject_fault(const std::string& serial, Kind kind, const std::string& op, int times) {
  check_kind(kind);
  static const char* const kOps[] = {"accessor", "start", "stop", "register", "unregister", "pose", "setting"};
  if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps))
    throw std::invalid_argument("qzsim: no stream request " + op);
  if (op == "pose" && kind != Kind::SLAM) throw std::invalid_argument("qzsim: only the SLAM stream answers poses");
  if (op == "setting" && setting_names(kind).empty())
    throw std::invalid_argument("qzsim: stream " + std::string(kind_name(kind)) + " has no settings");
  const auto device = find(serial);
  if (op == "accessor") {
    device->inject_accessor(kind, times);
    return;
  }
  // A stream the device lacks can receive no request, so its faults never fire.
  if (StreamBase* s = device->stream(kind)) {
    std::lock_guard<std::mutex> lk(s->core().mu);
    s->core().faults.set(op, times);
  }
}

void clear_faults() {
  World& w = world();
  {
    std::lock_guard<std::mutex> lk(w.mu);
    w.faults.clear();
  }
  for (const auto& d : registry().devices()) d->clear_faults();
}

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

// ---- discovery ---------------------------------------------------------------------------

namespace qz {

std::map<std::string, std::shared_ptr<Device>> getDevices(double timeout, const std::string& /*description*/,
                                                          bool* found, SlamStartMode /*slamStartMode*/,
                                                          DeviceSupport /*deviceSupport*/) {
  qzsim::World& w = qzsim::world();
  std::map<std::string, std::shared_ptr<Device>> out;
  {
    std::lock_guard<std::mutex> lk(w.mu);
    w.faults.check("discovery");
    w.last_timeout = timeout;
    ++w.discovery_calls;
    for (const auto& d : w.attached) out.emplace(d.first, d.second);
  }
  if (found) *found = !out.empty();
  return out;
}

}  // namespace qz
