// The simulator's stream objects: registrations, the one delivery path every
// sample takes (Hub::deliver), generator threads and the per-stream request
// log. Shared by the simulator's translation units; not installed.
//
// Locking: each stream has one mutex for its registrations, log, settings and
// generator. Callbacks always run with no simulator lock held.
#ifndef QZSIM_STREAM_H
#define QZSIM_STREAM_H

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <pthread.h>
#include <sys/prctl.h>

#include "qz_sdk.h"
#include "playback.h"
#include "qzsim.h"
#include "sim_camera.h"
#include "sim_internal.h"
#include "sim_timing.h"

namespace qzsim {
namespace detail {

constexpr int kMaxCallbacks = 16;

// ---- process-wide switches ---------------------------------------------------

struct Switches {
  std::atomic<bool> generation{true};  // the default world generates
  std::atomic<double> multiplier{1.0};
  std::atomic<uint64_t> epoch{0};  // bumped by reset(); sums count the current epoch only
  std::atomic<bool> exiting{false};  // the process is leaving main(): nothing plays any more
  std::atomic<int> frame_noise{0};   // set_frame_noise(): LSB of noise in pools rendered from now on
};

// The process-wide switches; never destroyed.
Switches& switches();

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
extern thread_local Frame* t_frames;

// Calls of `core` in progress on this thread (of its callback `slot`, or of
// any with slot < 0).
int own_calls(const void* core, int slot);

// The settings stream `kind` accepts, by name; none for most streams.
std::vector<const char*> setting_names(Kind kind);
// Throws unless `kind` is a stream kind that has `setting`.
void check_setting(Kind kind, const std::string& setting);

struct Setting {
  SettingLog log;
  std::optional<bool> answer;  // scripted; otherwise the camera's range decides
};

// The part of a stream that its generator thread shares: everything but the
// typed callbacks. Outlives the stream object while a generator still runs.
class StreamCore {
 public:
  StreamCore(Kind kind, Clock::time_point t0, uint64_t epoch)
      : kind(kind), t0(t0), epoch(epoch), config_(initial_config(kind)) {
    for (const char* name : setting_names(kind)) settings_.emplace(name, Setting{});
    rate_.store(setting_ranges(kind).empty() ? nominal_rate(kind) : config_.framerate);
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
  // Set before the device is published: the recording this stream plays
  // instead of generating.
  std::shared_ptr<const Feed> feed;
  // Set before the device is published: the device's clock and latencies.
  std::shared_ptr<DeviceTiming> timing;

  // Under mu: whether a started stream has a thread producing samples. A
  // playing stream ignores the generation switch, but not reset().
  bool produces_locked() const {
    if (!log.running || switches().exiting.load()) return false;
    return feed ? epoch == switches().epoch.load() : switches().generation.load();
  }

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

  // Logs the request and answers it: a value in the camera's range is
  // accepted and changes its frames from the next one on, any other is
  // refused; a scripted answer overrides the verdict but never makes an
  // out-of-range value take effect.
  bool apply_setting(const char* name, const int32_t* int_value, const float* float_value) {
    std::lock_guard<std::mutex> lk(mu);
    faults.check("setting");
    Setting& s = settings_.find(name)->second;
    ++s.log.count;
    if (int_value) s.log.int_value = *int_value;
    if (float_value) s.log.float_value = *float_value;
    CameraConfig next = config_;
    const bool valid = accept_setting(kind, name, int_value ? *int_value : double{*float_value}, next);
    const bool answer = s.answer ? *s.answer : valid;
    if (valid && answer) {
      if (!next.same_frames(config_)) frames_version_.fetch_add(1);
      config_ = next;
      rate_.store(next.framerate);
    }
    return answer;
  }
  CameraConfig config() {
    std::lock_guard<std::mutex> lk(mu);
    return config_;
  }
  // Samples per second the stream produces now (before the rate multiplier).
  double rate() const { return rate_.load(std::memory_order_relaxed); }
  // Changes whenever the camera's frames change (not for the frame rate).
  uint64_t frames_version() const { return frames_version_.load(); }
  SettingLog setting_log(const std::string& name) {
    std::lock_guard<std::mutex> lk(mu);
    return settings_.at(name).log;
  }
  void set_setting_answer(const std::string& name, bool answer) {
    std::lock_guard<std::mutex> lk(mu);
    settings_.at(name).answer = answer;
  }
  void set_request_answer(const std::string& op, bool answer) {
    std::lock_guard<std::mutex> lk(mu);
    if (op == "start")
      start_answer = answer;
    else if (op == "stop")
      stop_answer = answer;
    else
      unregister_answer = answer;
  }
  void clear_scripts() {
    std::lock_guard<std::mutex> lk(mu);
    faults.clear();
    for (auto& s : settings_) s.second.answer.reset();
    start_answer = stop_answer = unregister_answer = true;
  }

  // What the start, stop and unregister requests answer once performed
  // (set_request_answer); guarded by mu.
  bool start_answer = true;
  bool stop_answer = true;
  bool unregister_answer = true;

  // The stream's pre-rendered frames under its settings now, made at its
  // first generated sample (and again after a setting changed them) and kept
  // with the stream so that later starts are cheap; made again at a start
  // after the frame noise changed.
  std::shared_ptr<const Pool> pool() {
    const int noise = switches().frame_noise.load();
    CameraConfig wanted;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (pool_ && pool_->noise == noise && pool_config_.same_frames(config_)) return pool_;
      wanted = config_;
    }
    auto made = pool_for(kind, wanted);  // rendering takes a while: not under mu
    std::lock_guard<std::mutex> lk(mu);
    if (wanted.same_frames(config_)) {
      pool_ = made;
      pool_config_ = wanted;
    }
    return made;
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
  CameraConfig config_;  // the camera's settings now (initial ones for other streams)
  std::atomic<double> rate_{0};
  std::atomic<uint64_t> frames_version_{0};
  std::shared_ptr<const Pool> pool_;
  CameraConfig pool_config_;  // what pool_ was rendered for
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

  // A registration that is not being removed: someone would see a sample.
  bool has_listener() {
    std::lock_guard<std::mutex> lk(mu);
    for (int slot = 0; slot < kMaxCallbacks; ++slot)
      if (ids_[slot] != 0 && !removing_[slot]) return true;
    return false;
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
    const bool answer = unregister_answer;
    lk.unlock();
    return answer;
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

// Stops every generator; run at exit.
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
void halt(Generator g);

// Writes one diagnostic line with a single write.
void diagnose(Kind kind, const char* what, const char* detail_text);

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
  // Deliveries keep to their planned instants (the ground truth of the
  // device clock's latencies), not 50 us of timer slack late.
  prctl(PR_SET_TIMERSLACK, 1UL);

  if (hub->feed) {
    const Waiter wait_until = [&run](Clock::time_point due) {
      std::unique_lock<std::mutex> lk(run->mu);
      auto stopped = [&] { return run->stop.load(); };
      if (due == Clock::time_point::max()) {
        run->cv.wait(lk, stopped);
        return false;
      }
      return !run->cv.wait_until(lk, due, stopped);
    };
    const Sink<T> deliver = [&hub](const T& sample) { hub->deliver(sample); };
    // The SDK's users register after the start: a recording played as fast as
    // possible would otherwise be over before anyone listens. Its clock starts
    // with the first listener.
    while (!hub->has_listener()) {
      std::unique_lock<std::mutex> lk(run->mu);
      if (run->cv.wait_for(lk, std::chrono::milliseconds(1), [&run] { return run->stop.load(); })) return;
    }
    play<T>(*hub->feed, wait_until, deliver);
    return;
  }

  GenState g;
  g.kind = hub->kind;
  g.noise ^= 0x2545f4914f6cdd1dull * static_cast<uint64_t>(index_of(hub->kind) + 1);
  uint64_t frames = hub->frames_version();  // read before the pool: a change meanwhile is seen next sample
  try {
    g.pool = hub->pool();
  } catch (const std::exception& e) {
    diagnose(hub->kind, "no frames, no samples", e.what());
    return;
  }
  T sample{};
  bool reported = false;  // once per run: a failing callback would flood the log
  auto period_now = [&] {
    // A frame-rate setting and the multiplier both apply from the next sample.
    const double rate = hub->rate() * switches().multiplier.load(std::memory_order_relaxed);
    return std::max<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate)),
        std::chrono::microseconds(10));
  };
  // Captures are evenly spaced on the device clock; each is delivered its
  // stream's latency later (DeliverySchedule), in capture order.
  Timeline line(*hub->timing, hub->kind);
  auto woke = Clock::now();
  line.begin(woke, period_now());
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(run->mu);
      if (run->cv.wait_until(lk, std::max(line.due(), woke + kMinWake), [&] { return run->stop.load(); })) return;
    }
    woke = Clock::now();
    if (woke - line.due() > kMaxLag || line.jumped()) line.begin(woke, period_now());
    while (line.due() <= woke && !run->stop.load()) {
      const int64_t ns = line.stamp();
      try {
        if (hub->frames_version() != frames) {
          frames = hub->frames_version();
          g.pool = hub->pool();
        }
        fill(g, ns, sample);
        ++g.seq;
        hub->deliver(sample);
      } catch (const std::exception& e) {
        if (!reported) diagnose(hub->kind, "sample lost, generation goes on", e.what());
        reported = true;
      } catch (...) {
        if (!reported) diagnose(hub->kind, "sample lost, generation goes on", "not a std::exception");
        reported = true;
      }
      line.advance(period_now());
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
    bool answer;
    {
      std::lock_guard<std::mutex> lk(hub_->mu);
      hub_->faults.check("stop");
      ++hub_->log.stops;
      hub_->log.requests.emplace_back("stop");
      hub_->log.running = false;
      stopped = take_generator();
      answer = hub_->stop_answer;
    }
    halt(std::move(stopped));  // joined before draining: no generated sample follows stop()
    hub_->drain();
    return answer;
  }
  int registerCallback(const Callback& callback) override { return hub_->add(callback); }
  bool unregisterCallback(int id) override { return hub_->remove(id); }

  StreamCore& core() override { return *hub_; }
  Hub<Sample>& hub() { return *hub_; }
  void sync_generator() override {
    Generator stopped;
    {
      std::lock_guard<std::mutex> lk(hub_->mu);
      if (hub_->produces_locked())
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
    if (hub_->produces_locked()) spawn_locked();
    return hub_->start_answer;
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
      trajectory_pose(Kind::SLAM, argument, representable ? std::llround(argument * 1e9) : -1, out);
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

}  // namespace detail
}  // namespace qzsim

#endif  // QZSIM_STREAM_H
