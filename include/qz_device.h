// qzlib's C++ classes: the stream slot QZStream, the device QZDevice and the
// device registry QZDeviceTool. The C interface (qzlib.h) is a thin layer
// over these; C++ programs may use them directly.
//
// The slot template is complete here (its members and layout); the library
// defines its operations and provides them for the twenty-two kinds of slot
// a device holds (the extern declarations below), so a program calls them
// like any member. Changes to these classes are listed in CHANGELOG.md.
#ifndef QZ_DEVICE_H
#define QZ_DEVICE_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "qz_sdk.h"
#include "qz_stream_types.h"
#include "qzlib.h"
#include "qzlib_export.h"

namespace jb_qz {

namespace detail {
// The sample queue of a slot (the library's own; see qz_enable_queue).
template <typename Data>
class SampleQueue;

// The record the getter of a slot read without its lock hands out (void for
// the other slots): the store publishes the sample in this form, converted
// once on the SDK thread, so that a read is one copy.
template <typename Data>
struct published_record {
  using type = void;
};
template <>
struct published_record<qz::Pose> {
  using type = PoseData;
};
template <>
struct published_record<qz::Imu> {
  using type = ImuData;
};
template <>
struct published_record<qz::Orientation> {
  using type = OrientationData;
};
template <>
struct published_record<qz::Event> {
  using type = EventData;
};
template <>
struct published_record<qz::ClampData> {
  using type = ClampData;
};
template <>
struct published_record<qz::QZ_ET_EYE_DATA_EX> {
  using type = GazeData;
};
template <>
struct published_record<qz::GestureData> {
  using type = GestureData;
};
template <>
struct published_record<qz::GPSDistanceData> {
  using type = GPSDistanceData;
};
template <>
struct published_record<qz::TerrestrialMagnetismData> {
  using type = TerrestrialMagnetismData;
};

// The device's clock model (the library's own; see qz_device_time_to_host).
class ClockModel;

// Holds a device's clock model, made at its first use and freed with the
// holder.
class QZLIB_EXPORT ClockHolder {
 public:
  ClockHolder() = default;
  ClockHolder(const ClockHolder&) = delete;
  ClockHolder& operator=(const ClockHolder&) = delete;
  ~ClockHolder();
  ClockModel* get() const noexcept { return model_.load(std::memory_order_acquire); }
  // The model, made now if there is none (two threads get the same one).
  ClockModel* make();

 private:
  std::atomic<ClockModel*> model_{nullptr};
};

}  // namespace detail
class QZDevice;
namespace detail {

// The device's matched sets (the library's own; see qz_enable_sets), made
// at the first enable and freed with the holder.
class SetMatcher;
class QZLIB_EXPORT SetsHolder {
 public:
  SetsHolder() = default;
  SetsHolder(const SetsHolder&) = delete;
  SetsHolder& operator=(const SetsHolder&) = delete;
  ~SetsHolder();
  SetMatcher* get() const noexcept { return matcher_.load(std::memory_order_acquire); }
  SetMatcher* make(QZDevice& device);

 private:
  std::atomic<SetMatcher*> matcher_{nullptr};
};
}  // namespace detail

// The slot of one stream of a device: binds the SDK stream object, starts
// and stops it, and keeps the latest sample under `mutex_`.
//
// Locks: `sequence_mutex_` makes whole start and stop sequences (SDK
// requests included) one at a time, whatever threads call them;
// `state_mutex_` guards the steps of start and stop; `mutex_` guards
// `has_data_` and `data_`. `state_mutex_` and `mutex_` are taken only under
// or without `sequence_mutex_` and never held together. Samples arrive on
// SDK threads concurrently with getters on any thread; a callback takes
// `mutex_` only.
//
// Small fixed-size samples (kLockFreeRead) are also published through a
// seqlock, in the form their getter hands out (`Record`, converted once by
// the store): `published_` is odd while the store writes `published_sample_`
// (and says whether a sample is cached), and read_published() copies it
// without any lock and retries when `published_` moved. A reader therefore
// never makes the SDK thread wait, and the SDK thread waits for no reader:
// the store writes `data_` and the statistics under `mutex_` as before (so
// whoever locks `mutex_` still sees one whole `data_`), then releases
// `mutex_` and publishes the record. Two
// stores of one slot publish in the order they held `mutex_`: a store takes
// `writing_` under `mutex_` (waiting while the one before publishes) and
// clears it when its record is out.
template <typename Stream, typename Data>
class QZLIB_EXPORT QZStream {
 public:
  using Getter = std::function<std::shared_ptr<Stream>()>;
  static constexpr bool kIsSlam = std::is_same_v<Stream, qz::Slam>;
  static constexpr bool kIsSgbm = std::is_same_v<Stream, qz::SgbmCamera>;
  // Samples read without the slot lock: small, trivially copyable, made of
  // whole 8-byte words (poses, IMU, orientation, events, clamp values and the
  // like). Images and samples holding lists or buffers go under the lock.
  static constexpr bool kLockFreeRead = std::is_trivially_copyable_v<Data> && alignof(Data) >= 8 &&
                                        sizeof(Data) % 8 == 0 && sizeof(Data) <= 1024;
  // The getter's record of a lock-free slot (void for the others).
  using Record = typename detail::published_record<Data>::type;
  static_assert(!kLockFreeRead || !std::is_void_v<Record>, "a slot read without its lock publishes its record");

  QZStream();
  ~QZStream();
  QZStream(const QZStream&) = delete;
  QZStream& operator=(const QZStream&) = delete;

  // Clears the slot and names it. For a slot that is not started.
  void reset(const std::string& name);

  // Start protocol: fetch the SDK stream once, start it, register callback.
  // True when the stream runs afterwards.
  template <typename S = Stream, typename = std::enable_if_t<!std::is_same_v<S, qz::SgbmCamera>>>
  bool init(Getter getter) {
    return start_plain(getter);
  }

  // Start protocol of the SGBM camera, whose start takes a configuration text.
  template <typename S = Stream, typename = std::enable_if_t<std::is_same_v<S, qz::SgbmCamera>>>
  bool init(Getter getter, const std::string& config) {
    return start_configured(getter, config);
  }

  // Stop protocol. True when the stream is not running afterwards.
  //
  // Once the callback is unregistered the slot is stopped for the library,
  // whatever the SDK's stop does: no data, waiters woken with -1. A stop
  // request that throws is remembered and repeated by the next stop (or the
  // teardown), which then reports the stop done and writes the line owed.
  bool uninit();

  // The stop of a device's close: the stop protocol for a slot that holds
  // something in the SDK (a callback or a stop still due), nothing for any
  // other. Decided under the sequence lock, so that a stop of this slot
  // racing on another thread (whose unregister may yet fail and keep the
  // callback) is over before, and the close sees what it left.
  void stop_held();

  // For a device being closed: later starts are refused ("Device not
  // initialized."), waits and pops answer -1 and their waiters are woken, so
  // that nothing starts or waits behind the close. reopen() undoes it.
  void close();
  void reopen();

  // For a slot of a device bound anew: the stream object of its last binding
  // belongs to that device. A slot that still holds something in the SDK
  // keeps it, so that its stop can still be made.
  void forget_stream();

  // True while the SDK may still call this slot's callback: a stop could not
  // unregister it. Memory the callback reaches must then stay alive.
  bool holds_registration() const { return started_.load(); }

  // For a slot about to be destroyed while the SDK still holds its callback:
  // later calls return at once without touching the slot, and a call that
  // is storing a sample finishes first.
  void detach_callback();

  // Sample callback, on SDK threads. The lock is held only for the store and
  // a few counter updates. A sample read without the lock is stored straight
  // from the SDK's reference (copying it cannot fail). Any other sample is
  // copied before the lock and swapped in under it; the previous one is
  // released after the lock. Samples holding lists are copied into the
  // slot's spare, whose lists already have room once a few samples went
  // through, so that steady state allocates nothing; a second SDK thread
  // finding the spare busy copies into a local as before rather than wait.
  // An exception while copying (out of memory) drops the sample and leaves
  // the slot as it was: it must not reach the SDK's thread.
  void callback(const Data& sample) noexcept;

  // Takes mutex_ to read the cached sample, after letting a store that
  // waits for it go first: the SDK thread must not queue behind readers.
  void lock_to_read();

  // Copies the cached sample's record into `out` (and its number and store
  // time into `info`, if given) without taking any lock: true, or false (out
  // untouched) when no sample is cached. The record is always one whole
  // sample: a copy that overlapped a store is retried. Samples with
  // kLockFreeRead only. A template, so that only the slots whose records it
  // may read have it.
  template <typename Out = Record>
  bool read_published(Out& out, QZSampleInfo* info = nullptr) const noexcept;

  // The getters' first try at the same copy, small enough to inline into
  // every entry point: true once one whole record is in `out`. Otherwise the
  // getter goes on with finish_read_published(out, begun): `begun` says a
  // copy into `out` was started, which then counts as the call having seen
  // a cached sample.
  template <typename Out = Record>
  bool try_read_published(Out& out, bool& begun) const noexcept;
  // read_published after a failed try (out of line: the getters' retries,
  // waits and no-data path stay out of their inlined code).
  template <typename Out = Record>
  bool finish_read_published(Out& out, bool begun) const noexcept;

  // Statistics of the slot, one consistent snapshot.
  void stats(QZStreamStats* out);

  // Waits until the cached sample's sequence number exceeds `after`: 1; 0 on
  // time-out; -1 when the slot is not started or is stopped meanwhile (a stop
  // wakes every waiter). timeout_ms < 0 waits without limit.
  int wait_for_sample(uint64_t after, int timeout_ms);

  // Gives the slot a sample queue (see qzlib.h); its entries carry store
  // times, so the clock is read from now on.
  int enable_queue(int capacity);

  // Stores from now on note their (device time, store time) pairs in the
  // device's clock model, as stream `stream`; store times are read.
  void attach_clock(detail::ClockModel* model, int stream) {
    clock_stream_ = stream;
    clock_.store(model, std::memory_order_release);
    stamping_.store(true, std::memory_order_release);  // after the model: a store that sees it sees the model
  }

  static int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  std::mutex sequence_mutex_;  // one whole start or stop sequence at a time; taken before the other two
  std::mutex state_mutex_;
  std::mutex mutex_;
  std::atomic<bool> storing_{false};  // a store waits for mutex_ (slots read under it)
  // Set (under mutex_) by a store of a lock-free slot until its record is
  // published; the next store waits for it.
  std::atomic<bool> writing_{false};
  // Pose queries inside or about to take mutex_ (a hint; statistics, waits
  // and queue pops set stamping_ instead): while there are none, and no
  // stamping_, a store of a lock-free slot asks for the lock once, the
  // cheapest way, instead of spinning on tries.
  std::atomic<int> lockers_{0};
  std::shared_ptr<Stream> stream_;

  // What lock-free readers copy (kLockFreeRead slots only): the cached
  // sample's record with its number and store time, and the seqlock count
  // over them (odd while a store writes them; its bit 1 says whether a
  // sample is cached, the bits above count the publishes). Readers touch
  // these cache lines only, so they are kept apart from the rest of the
  // slot. The number between count and record puts the record on a 16-byte
  // boundary (a reader's 16-byte loads then never straddle two lines), and
  // the count, an IMU record, its number and store time fill two lines.
  struct PublishedSample {
    uint64_t sequence = 0;
    // The record's bytes, in whole 8-byte words.
    alignas(8) unsigned char record[kLockFreeRead ? (sizeof(std::conditional_t<kLockFreeRead, Record, char>) + 7) / 8 * 8
                                                  : 8] = {};
    int64_t stored_at_ns = 0;
  };
  // 128-byte aligned, and so is what follows: this machine's caches fetch
  // lines in 128-byte pairs, and a poller's read that pulled in the line the
  // store writes under mutex_ made its unlock wait for that line (store p99
  // under pollers twice the bare seqlock's).
  alignas(128) std::atomic<uint64_t> published_{0};
  PublishedSample published_sample_;

  // The cached sample with its number and store time, under mutex_.
  alignas(128) bool has_data_ = false;
  uint64_t sequence_ = 0;     // samples stored since construction: the cached one's number
  int64_t stored_at_ns_ = 0;  // steady clock when the cached sample was stored; 0 unknown
  Data data_{};

  alignas(64) std::string name_;
  std::atomic<bool> started_{false};
  int callback_id_ = -1;

  // Statistics and waiting; guarded by mutex_ (like sequence_ and
  // stored_at_ns_ above).
  uint64_t stored_since_start_ = 0;  // samples stored since the last start
  uint64_t dropped_ = 0;             // samples delivered while not started
  uint64_t stops_ = 0;               // stops since construction: wakes and fails waiters
  int waiters_ = 0;
  std::condition_variable sample_cv_;
  std::atomic<bool> stamping_{false};  // read the clock at every store
  // Set while the SDK stream may run with no callback of ours registered (a
  // stop request threw); the next stop or the teardown repeats the request.
  std::atomic<bool> stop_pending_{false};
  std::atomic<bool> closed_{false};  // see close()
  // Every stored sample also enters the queue while it is enabled. Made
  // with the slot and never replaced; its type is the library's own.
  const std::unique_ptr<detail::SampleQueue<Data>> queue_;
  // The device's clock model once it was asked for (attach_clock).
  std::atomic<detail::ClockModel*> clock_{nullptr};
  int clock_stream_ = 0;

 private:
  // The callback's copy of a sample with lists (kKeepsSpare); between
  // samples, the displaced one with its SDK buffers released. Only ever
  // try-locked (by the callback and a stop), so no one waits for it.
  std::mutex spare_mutex_;
  Data spare_{};
  // read_published, going on from a try that may have begun the copy.
  template <typename Out>
  bool read_published_from(Out& out, QZSampleInfo* info, bool begun) const noexcept;
  // What the SDK's copy of the registered callable reaches: the slot, behind
  // a gate that teardown closes when the SDK keeps the registration.
  struct CallbackGate {
    explicit CallbackGate(QZStream* owner) : slot(owner) {}
    QZStream* const slot;
    std::atomic<bool> open{true};
  };

  // Under sequence_mutex_: the " uninitialized." line of a started slot whose
  // SDK stop threw, written when the repeated stop succeeds.
  bool stop_line_owed_ = false;
  std::shared_ptr<CallbackGate> gate_;  // shared with every registration made

  // The stop protocol's steps (see uninit()), entered under sequence_mutex_; the lock is
  // released before the " uninitialized." line.
  bool stop_sequence(std::unique_lock<std::mutex>& sequence);

  // A stopped slot shows no sample, and waiters learn of the stop.
  void drop_sample();

  // The whole start runs under sequence_mutex_: two threads starting one
  // slot make one start request and one registration between them.

  // Stores one sample under mutex_ if the slot is started, and wakes waiters.
  template <typename Sample>
  void store(Sample& sample);
  // The store's steps once it holds mutex_ of a started slot, which they
  // release: `kServed` when waits, queues or the clock model may want the
  // sample (stamping_ set), else the short form, with no store time.
  template <bool kServed, typename Sample>
  void store_held(Sample& sample, int64_t now);
  template <typename Sample>
  void store_served(Sample& sample, int64_t now);

  // Writer side of the seqlock: the sample's record (converted in place)
  // with its number and store time, or no sample (the record kept). The
  // caller set writing_ (or holds mutex_ and saw it clear).
  void publish(const Data* sample, bool present, uint64_t sequence, int64_t stored_at_ns);
  template <typename R = Record>
  void publish_record(const Data* sample, bool present, uint64_t sequence, int64_t stored_at_ns);
  // Waits until no store is publishing (call without mutex_ held).
  void settle_published() const noexcept;

  // Sets has_data_ (under mutex_), through the seqlock where readers use it.
  void publish_has_data(bool present);

  template <typename Start>
  bool start_with(Getter& getter, Start start);
  // The two forms of start request behind init().
  bool start_plain(Getter& getter);
  bool start_configured(Getter& getter, const std::string& config);
};



// The slots the library provides, one per stream kind.
#define QZ_EXTERN_SLOT(stem, ENUM, name, start) \
  extern template class QZLIB_EXPORT QZStream<QZ_STREAM_SDK_TYPE(stem), QZ_STREAM_SAMPLE_TYPE(stem)>;
QZ_STREAM_TABLE(QZ_EXTERN_SLOT)
#undef QZ_EXTERN_SLOT

class QZDeviceTool;

// One opened device: the SDK device handle, its identity and 22 stream slots.
//
// QZDevice has no lock of its own: a device's streams are started, stopped and
// the device closed from one thread at a time, while getters, setters and
// sample callbacks may run concurrently on any threads.
class QZLIB_EXPORT QZDevice {
 public:
  QZDevice(const std::string& serial_number, bool slam, bool clamp_stream, bool color_camera, bool fisheye_cameras);
  QZDevice(std::shared_ptr<qz::Device> device, bool slam, bool clamp_stream, bool color_camera, bool fisheye_cameras);
  ~QZDevice();
  QZDevice(const QZDevice&) = delete;
  QZDevice& operator=(const QZDevice&) = delete;

  // Resets every slot and leaves the device unbound. A bound device is
  // closed first (uninit: its streams are stopped); should the SDK refuse,
  // the exception passes and nothing is reset, since a slot forgotten while
  // the SDK holds its callback would let the device be freed under it.
  void _init();
  // Binds an unbound device to `device`: draws the instance id, takes over
  // serial number and device, prints the device information. Refused with
  // one line, drawing no id and leaving the device unbound:
  // - an empty handle: "Device not initialized.";
  // - a bound device: "Device <serial> already initialized.";
  // - a serial whose last device may still make requests on its SDK streams
  //   (kept while the SDK holds its callbacks or owes it a stop, or let go
  //   by the registry while a handle keeps it running): "Device <serial>
  //   not opened: device <id> still holds its streams." Kept devices are
  //   asked to let go once more first (release_parked_devices).
  // A device bound again after uninit starts the streams of its new device.
  void init_basic(std::shared_ptr<qz::Device> device);
  int init(std::shared_ptr<qz::Device> device, bool slam, bool clamp_stream, bool color_camera, bool fisheye_cameras);
  int init(const std::string& serial_number, bool slam, bool clamp_stream, bool color_camera, bool fisheye_cameras);
  // The start phase of init: start the selected streams of a bound device,
  // undoing the selection as a whole when one fails; 0 or -1.
  int start_selected(bool slam, bool clamp_stream, bool color_camera, bool fisheye_cameras);
  int uninit();
  bool sleep(int level);

  // Teardown: uninit, tried a few times; false (with the last exception)
  // when the SDK kept refusing.
  bool try_teardown(std::exception_ptr& failure) noexcept;
  // True while the SDK may still call one of this device's callbacks or run
  // one of its streams (a stop could not unregister or stop it): the device
  // must then not be freed.
  bool left_in_sdk() const;
  // Undoes the slots' close() of an uninit: the device is bound again.
  void reopen_slots();
  // True once every instance id has been handed out: no device can open.
  static bool instance_ids_exhausted();
  bool wakeup();

  // Start and stop one stream: <stem>_init() / <stem>_uninit() per stream;
  // the SGBM camera's start takes its configuration text.
#define QZ_DECLARE_START_PLAIN(stem) bool stem##_init();
#define QZ_DECLARE_START_CONFIG(stem) bool stem##_init(const std::string& config);
#define QZ_DECLARE_STREAM_MEMBERS(stem, ENUM, name, start) \
  QZ_START_FORM(start, QZ_DECLARE_START_PLAIN, QZ_DECLARE_START_CONFIG)(stem) bool stem##_uninit();
  QZ_STREAM_TABLE(QZ_DECLARE_STREAM_MEMBERS)
#undef QZ_DECLARE_STREAM_MEMBERS
#undef QZ_DECLARE_START_CONFIG
#undef QZ_DECLARE_START_PLAIN

  // The getters of cached samples, one per line of QZ_READER_TABLE
  // (get_slam_data, get_imu_sensor_data, get_color_camera_data_ref, ...):
  // results as in qzlib.h.
#define QZ_DECLARE_READER(getter, stem, Record, kind) int get_##getter(Record* data);
  QZ_READER_TABLE(QZ_DECLARE_READER)
#undef QZ_DECLARE_READER
  int get_slam_pose(PoseData* data, double time);
  int get_slam_pose_at(PoseData* data, double timestamp);
  static void _pose_to_posedata(const qz::Pose& pose, PoseData& data);
  int get_color_image_metadata(int* width, int* height);
  int get_fisheye_metadata(int* widths, int* heights);

  // Statistics and waiting by stream number (QZ_STREAM_*): see qzlib.h.
  int get_stream_stats(int stream, QZStreamStats* stats);
  int wait_for_sample(int stream, uint64_t after_sequence, int timeout_ms);

  // The device's clock model, made and fed from every slot at the first
  // call; the clock entry points of qzlib.h.
  detail::ClockModel& clock_model();
  int device_time_to_host(int64_t device_ns, int64_t* host_ns);
  int get_clock_model(QZClockModel* model);
  int set_clock_latency(int stream, int64_t latency_ns);

  // Matched sets: see qz_enable_sets in qzlib.h.
  int enable_sets(const int* streams, int count, int64_t tolerance_ns);
  int disable_sets();
  int pop_set(QZMatchedSet* set, int timeout_ms);
  int get_set_stats(QZSetStats* stats);

  // Sample queues by stream number, and one pop per getter: see qzlib.h.
  int enable_queue(int stream, int capacity);
  int disable_queue(int stream);
  int get_queue_stats(int stream, QZQueueStats* stats);
#define QZ_DECLARE_POP(getter, stem, Record, kind) \
  int pop_##getter(Record* records, QZSampleInfo* infos, int max_count, int timeout_ms);
  QZ_READER_TABLE(QZ_DECLARE_POP)
#undef QZ_DECLARE_POP

  // Camera settings: 1 accepted, 0 refused, -1 camera not started.
#define QZ_DECLARE_SETTER(name, ENUM, camera, type, value) int set_##name(type value);
  QZ_SETTING_TABLE(QZ_DECLARE_SETTER)
#undef QZ_DECLARE_SETTER

  int instance_id_ = 0;
  std::string serial_number_;
  std::shared_ptr<qz::Device> device_;  // read and written through current_device()/set_device()
  std::atomic<bool> initialized_{false};
  // Held by qz_uninit: two closes of one device run one after the other, and
  // only the first finds it still open.
  std::mutex close_mutex_;
  // Set once the registry has let go of the device: a failed close no longer
  // reopens its slots.
  std::atomic<bool> retired_{false};

  // Before the slots: destroyed after them, so no store outlives it.
  detail::ClockHolder clock_;
  // Holds shares of the slots' frames, none of the slots themselves.
  detail::SetsHolder sets_;

#define QZ_DECLARE_SLOT(stem, ENUM, name, start) \
  QZStream<QZ_STREAM_SDK_TYPE(stem), QZ_STREAM_SAMPLE_TYPE(stem)> stem##_;
  QZ_STREAM_TABLE(QZ_DECLARE_SLOT)
#undef QZ_DECLARE_SLOT

  qz::DataHandle color_camera_ref_data_;
  qz::DataHandle tof_camera_ref_data_;
  std::array<qz::DataHandle, QZ_MAX_IMAGES> fisheye_cameras_ref_data_;
  std::array<qz::DataHandle, QZ_MAX_IMAGES> eyetracking_camera_ref_data_;
  qz::DataHandle sgbm_camera_ref_data_;
  qz::DataHandle mic_stream_ref_data_;

  static std::atomic<int> instance_id_counter_;

 private:
  std::shared_ptr<qz::Device> current_device() const;
  void set_device(std::shared_ptr<qz::Device> device);
  template <typename Slot, typename Accessor>
  bool start_slot(Slot& slot, Accessor accessor);
  template <typename Slot, typename Accessor>
  bool start_slot(Slot& slot, Accessor accessor, const std::string& config);
  template <typename Slot>
  bool stop_slot(Slot& slot);
};

// Discovery and the process-wide registry of open devices. Static only.
class QZLIB_EXPORT QZDeviceTool {
 public:
  QZDeviceTool() = delete;

  static std::map<std::string, std::shared_ptr<qz::Device>> get_devices(double timeout);
  static std::shared_ptr<qz::Device> get_device(const std::string& serial_number, double timeout);

  // The open device of the serial, or a new one with the selected streams
  // started; null when the serial is not attached, no instance id is left,
  // or the serial's last device still holds its streams (see init_basic:
  // a device the SDK keeps, or one let go by destroy_instance that a
  // caller's handle keeps running; one line). A kept device is asked to let
  // go first, and the open goes ahead once it has.
  static std::shared_ptr<QZDevice> create_instance(const std::string& serial_number, bool slam, bool clamp_stream,
                                                   bool color_camera, bool fisheye_cameras);
  static std::shared_ptr<QZDevice> get_instance(int instance_id);
  static std::shared_ptr<QZDevice> get_instance(const std::string& serial_number);
  // Removes the device from the registry and closes it for starts and waits
  // (they fail from now on; waiters are woken). Streams still running stop
  // when its last handle goes, and until then its serial does not open
  // again: the new device would share their SDK stream objects.
  static void destroy_instance(int instance_id);
  static void destroy_instance(const std::string& serial_number);

  // Devices whose teardown failed because the SDK kept their callbacks or
  // streams are kept in memory and retried here, at every open and close.
  // Returns how many are still kept. While one is kept, its serial does not
  // open again (create_instance, init_basic).
  static int release_parked_devices();

  static std::map<std::string, std::shared_ptr<QZDevice>> ser_qzdevice_map_;
  static std::map<int, std::shared_ptr<QZDevice>> id_qzdevice_map_;
};

// get_instance(instance_id), writing "Invalid instance_id: <id>" to stderr
// when no open device has that id.
QZLIB_EXPORT std::shared_ptr<QZDevice> lookup_instance(int instance_id);

}  // namespace jb_qz

#endif  // QZ_DEVICE_H
