// Sample callbacks of the slots whose samples hold memory (frames, image
// sets, byte lists, object lists, iris) and of the gaze record: what the
// cache holds, who owns the SDK's buffers, what a replacement releases.
// Samples go in through the simulator; the cache is read through the class
// interface, whose slots are public.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qztest.h"

namespace {

using jb_qz::QZDevice;
using qzsim::Kind;

// SetUp attaches a device under this serial and every simulator delivery in these tests names it,
// so a sample reaches the device that id_ stands for.
constexpr const char* kSerial = "T2-CALLBACK-1";

// The Output object lives until call() has returned, so it covers the whole call, and the call's
// result is passed on unchanged.
template <typename F>
int quietly(F&& call) {
  qztest::Output quiet;
  return call();
}

// Reads a slot under its sample lock.
template <typename Slot, typename Read>
auto under_lock(Slot& slot, Read read) {
  // The plain auto return type yields a value, so whatever read answers is copied while the lock
  // is still held. read must not lock the same slot again, since std::mutex is not recursive.
  std::lock_guard<std::mutex> lock(slot.mutex_);
  return read(slot);
}

// Holds the device twice over: id_ for the C functions and device_ for looking into the slots. The
// shared pointer keeps the object alive even after close(id_), which is why a test about
// destruction has to drop both.
class CallbackTest : public qztest::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    attach(kSerial);
    id_ = open(kSerial);
    device_ = jb_qz::QZDeviceTool::get_instance(id_);
    ASSERT_TRUE(device_);
  }
  void TearDown() override {
    // Our share goes first, so that the base class tears down without this fixture still keeping
    // the device object alive.
    device_.reset();
    SimTest::TearDown();
  }
  // Closes the device and lets go of our handle: the object is destroyed.
  void destroy_device() {
    // Closing comes before the reset: only when device_ is the last owner does the reset run the
    // destructor, and quiet is set up by then to cover it. The later reset in TearDown finds a
    // null pointer and does nothing.
    close(id_);
    qztest::Output quiet;
    device_.reset();
  }
  int id_ = 0;
  std::shared_ptr<QZDevice> device_;
};

// ---- frames and audio: samples that share one SDK buffer ----------------------------------

struct BufferSlot {
  // Also becomes the test name suffix through the instantiation below, so it must be unique and
  // hold only letters, digits and underscores.
  const char* label;
  Kind kind;
  int (*start)(int);
  int (*stop)(int);
  int (*deliver)(const qz::DataHandle&);                 // through the SDK's delivery
  // Skips the simulator's registration, so a sample can reach the slot even after a stop has
  // removed the callback.
  void (*call_directly)(QZDevice&, const qz::DataHandle&);  // the slot's callback itself
  const uint8_t* (*cached)(QZDevice&);                   // bytes of the cached sample
  bool (*has_data)(QZDevice&);
};
void PrintTo(const BufferSlot& s, std::ostream* os) { *os << s.label; }

// The sample takes its own copy of the handle and so adds one owner while it lives. The 8 by 8
// size matches the 64 bytes of the buffers used here; MicData has no such fields, and if constexpr
// drops those lines for it.
template <typename Sample>
Sample frame_with(const qz::DataHandle& data) {
  Sample s;
  s.data = data;
  s.dataSize = 64;
  s.timestamp = 1.0;
  s.hostTimestamp = 1000000000;
  if constexpr (!std::is_same_v<Sample, qz::MicData>) {
    s.width = 8;
    s.height = 8;
  }
  return s;
}

// start_call is pasted into a lambda whose parameter is named id, so the argument must use that
// name. An expression is passed instead of a function because the sgbm start takes a second
// argument. The lambdas capture nothing, as they must to convert to the plain function pointers of
// BufferSlot.
#define QZT_BUFFER_SLOT(stem, ENUM, Sample, start_call)                                                      \
  BufferSlot {                                                                                             \
    #stem, Kind::ENUM, [](int id) { return start_call; }, qz_##stem##_uninit,                              \
        [](const qz::DataHandle& h) { return qzsim::deliver(kSerial, Kind::ENUM, frame_with<Sample>(h)); }, \
        [](QZDevice& d, const qz::DataHandle& h) { d.stem##_.callback(frame_with<Sample>(h)); },             \
        [](QZDevice& d) { return under_lock(d.stem##_, [](auto& s) { return s.data_.data.get(); }); },       \
        [](QZDevice& d) { return under_lock(d.stem##_, [](auto& s) { return s.has_data_; }); },             \
  }

const std::vector<BufferSlot> kBufferSlots = {
    QZT_BUFFER_SLOT(color_camera, COLOR_CAMERA, qz::ColorImage, qz_color_camera_init(id)),
    QZT_BUFFER_SLOT(tof_camera, TOF_CAMERA, qz::DepthImage, qz_tof_camera_init(id)),
    QZT_BUFFER_SLOT(sgbm_camera, SGBM_CAMERA, qz::SgbmImage, qz_sgbm_camera_init(id, "preset=test")),
    QZT_BUFFER_SLOT(mic_stream, MIC_STREAM, qz::MicData, qz_mic_stream_init(id)),
};
#undef QZT_BUFFER_SLOT

class BufferCallbackTest : public CallbackTest, public ::testing::WithParamInterface<BufferSlot> {
 protected:
  // ASSERT_EQ needs a function returning void, so start and stop check the result themselves
  // instead of handing it back.
  void start() { ASSERT_EQ(1, quietly([&] { return GetParam().start(id_); })); }
  void stop() { ASSERT_EQ(1, quietly([&] { return GetParam().stop(id_); })); }
};

TEST_P(BufferCallbackTest, StoredSampleSharesTheBufferWithoutCopying) {
  start();
  qz::DataHandle first = qzsim::make_buffer(64, 1);
  // The baseline for the counts below: the simulator keeps no share of a new buffer, so the test's
  // handle is the sole owner.
  ASSERT_EQ(1, first.use_count());
  ASSERT_EQ(1, GetParam().deliver(first));
  // One owner is the test and the other the slot. The sample built for the delivery is gone by
  // now, so a count of 3 would mean that something else kept a share.
  EXPECT_EQ(2, first.use_count());
  EXPECT_EQ(first.get(), GetParam().cached(*device_));
  EXPECT_TRUE(GetParam().has_data(*device_));
}

TEST_P(BufferCallbackTest, NextStoredSampleReleasesTheSlotsShare) {
  start();
  qz::DataHandle first = qzsim::make_buffer(64, 1);
  qz::DataHandle second = qzsim::make_buffer(64, 2);
  ASSERT_EQ(1, GetParam().deliver(first));
  ASSERT_EQ(1, GetParam().deliver(second));
  // Back to the test's own handle: storing the second sample overwrote the slot's handle to the
  // first.
  EXPECT_EQ(1, first.use_count());
  EXPECT_EQ(2, second.use_count());
  EXPECT_EQ(second.get(), GetParam().cached(*device_));
}

TEST_P(BufferCallbackTest, SampleWhileStoppedChangesNothing) {
  start();
  qz::DataHandle kept = qzsim::make_buffer(64, 1);
  ASSERT_EQ(1, GetParam().deliver(kept));
  stop();
  qz::DataHandle late = qzsim::make_buffer(64, 2);
  EXPECT_EQ(0, GetParam().deliver(late));  // nothing registered any more
  // The simulator refused the sample above, so this call is what exercises the callback's own
  // check. The count of 1 below shows that it took no share of the late buffer.
  GetParam().call_directly(*device_, late);  // a callback racing the stop
  EXPECT_EQ(1, late.use_count());
  // Stopping clears the has_data_ flag but leaves the sample in place, so the old buffer is still
  // there although the slot reports no data.
  EXPECT_EQ(kept.get(), GetParam().cached(*device_));
  EXPECT_FALSE(GetParam().has_data(*device_));
}

TEST_P(BufferCallbackTest, StopKeepsTheShareUntilTheDeviceIsDestroyed) {
  // Compared as a difference, so buffers that already exist do not disturb the result.
  const long before = qzsim::live_buffers();
  start();
  qz::DataHandle frame = qzsim::make_buffer(64, 3);
  std::weak_ptr<const uint8_t> alive = frame;
  ASSERT_EQ(1, GetParam().deliver(frame));
  // The slot is now the sole owner. The weak pointer watches the buffer without keeping it alive.
  frame.reset();
  stop();
  EXPECT_FALSE(GetParam().has_data(*device_));
  EXPECT_FALSE(alive.expired());
  EXPECT_EQ(before + 1, qzsim::live_buffers());
  destroy_device();
  EXPECT_TRUE(alive.expired());
  EXPECT_EQ(before, qzsim::live_buffers());
}

TEST_P(BufferCallbackTest, SampleAfterRestartReplacesTheOneKeptOverTheStop) {
  start();
  qz::DataHandle old_frame = qzsim::make_buffer(64, 4);
  ASSERT_EQ(1, GetParam().deliver(old_frame));
  stop();
  start();
  // Starting again does not clear the slot either: the test and the slot still share the old frame
  // until the next sample replaces it.
  EXPECT_EQ(2, old_frame.use_count());
  qz::DataHandle new_frame = qzsim::make_buffer(64, 5);
  ASSERT_EQ(1, GetParam().deliver(new_frame));
  EXPECT_EQ(1, old_frame.use_count());
  EXPECT_TRUE(GetParam().has_data(*device_));
}

INSTANTIATE_TEST_SUITE_P(Slots, BufferCallbackTest, ::testing::ValuesIn(kBufferSlots),
                         [](const ::testing::TestParamInfo<BufferSlot>& info) { return info.param.label; });

// ---- image sets --------------------------------------------------------------------------

struct FisheyeSet {
  using Sample = qz::FisheyeImages;
  // FisheyeSet and EyetrackingSet offer the same four names, Sample, kKind, start and slot, which
  // is all the typed fixture needs to run each test on either slot.
  static constexpr Kind kKind = Kind::FISHEYE_CAMERAS;
  static int start(int id) { return qz_fisheye_cameras_init(id); }
  // Returns a reference, because the caller must lock the mutex of the real slot and not that of a
  // copy.
  static auto& slot(QZDevice& d) { return d.fisheye_cameras_; }
};
struct EyetrackingSet {
  using Sample = qz::EyetrackingImage;
  static constexpr Kind kKind = Kind::EYETRACKING_CAMERA;
  static int start(int id) { return qz_eyetracking_camera_init(id); }
  static auto& slot(QZDevice& d) { return d.eyetracking_camera_; }
};

// Runs each test once per set type. The slot is started in SetUp, so a test body can deliver at
// once.
template <typename Set>
class ImageSetCallbackTest : public CallbackTest {
 protected:
  void SetUp() override {
    CallbackTest::SetUp();
    ASSERT_EQ(1, quietly([&] { return Set::start(id_); }));
  }
  static std::vector<qz::DataHandle> buffers(int n, uint8_t fill) {
    std::vector<qz::DataHandle> out;
    // Each buffer gets its own value: buffers(6, 10) passes 10 to 15, and the cast keeps the sum
    // in a byte.
    for (int k = 0; k < n; ++k) out.push_back(qzsim::make_buffer(16, static_cast<uint8_t>(fill + k)));
    return out;
  }
  // Every image copies its handle, so a set adds one owner per buffer for as long as it lives.
  // Tests that count owners pass the set as a temporary, which is gone once deliver returns.
  typename Set::Sample set_of(const std::vector<qz::DataHandle>& handles) {
    typename Set::Sample s;
    s.timestamp = 2.5;
    s.hostTimestamp = 2500000000;
    for (const auto& h : handles) {
      qz::GrayScaleImage image;
      image.width = 4;
      image.height = 4;
      image.data = h;
      s.images.push_back(image);
    }
    // The frame number is set for fisheye sets alone; the branch is discarded at compile time for
    // the other sample type.
    if constexpr (std::is_same_v<typename Set::Sample, qz::FisheyeImages>) s.frameNumber = 4242;
    return s;
  }
  void deliver(const typename Set::Sample& s) { ASSERT_EQ(1, qzsim::deliver(kSerial, Set::kKind, s)); }
  // A copy of the cached set (the copy's handles add one owner each while it lives).
  typename Set::Sample cached() {
    return under_lock(Set::slot(*device_), [](auto& s) { return s.data_; });
  }
  bool has_data() {
    return under_lock(Set::slot(*device_), [](auto& s) { return s.has_data_; });
  }
};

using Sets = ::testing::Types<FisheyeSet, EyetrackingSet>;
class SetNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    // The suite has two types, so whatever is not the fisheye set is the eyetracking set.
    return std::is_same_v<T, FisheyeSet> ? "Fisheye" : "Eyetracking";
  }
};
TYPED_TEST_SUITE(ImageSetCallbackTest, Sets, SetNames);

TYPED_TEST(ImageSetCallbackTest, SetOfSixIsCachedWholeSharingEachBuffer) {
  const auto handles = this->buffers(6, 10);
  this->deliver(this->set_of(handles));
  // Counted before cached() is called, since the copy it returns would raise each count from 2 to
  // 3.
  for (const auto& h : handles) EXPECT_EQ(2, h.use_count());
  const auto cached = this->cached();
  ASSERT_EQ(6u, cached.images.size());
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(handles[k].get(), cached.images[k].data.get()) << k;
    EXPECT_EQ(4, cached.images[k].width);
  }
  EXPECT_EQ(2.5, cached.timestamp);
  EXPECT_EQ(2500000000, cached.hostTimestamp);
  if constexpr (std::is_same_v<TypeParam, FisheyeSet>) {
    EXPECT_EQ(4242, cached.frameNumber);
  }
}

TYPED_TEST(ImageSetCallbackTest, CachedListIsAllocatedAtItsExactLength) {
  auto sample = this->set_of(this->buffers(3, 20));
  // The sample has 3 images but room for at least 64, so a cache that took over the source's
  // capacity would show here.
  sample.images.reserve(64);
  this->deliver(sample);
  // Read inside the slot and not from cached(), whose copy has a capacity of its own. The exact
  // length is checked on the first set the slot stores.
  const std::size_t capacity =
      under_lock(TypeParam::slot(*this->device_), [](auto& s) { return s.data_.images.capacity(); });
  EXPECT_EQ(3u, capacity);
}

TYPED_TEST(ImageSetCallbackTest, EmptySetIsStored) {
  // Two images go in first, so the empty set has to replace something. The flag then tells an
  // empty sample from no sample.
  this->deliver(this->set_of(this->buffers(2, 30)));
  this->deliver(this->set_of({}));
  EXPECT_TRUE(this->has_data());
  EXPECT_TRUE(this->cached().images.empty());
}

TYPED_TEST(ImageSetCallbackTest, NextSetReleasesEveryImageOfThePrevious) {
  // Going from four images to one checks the shrinking case: entries beyond the new length must
  // not hold on to their handles, so all four counts fall back to 1.
  const auto first = this->buffers(4, 40);
  const auto second = this->buffers(1, 50);
  this->deliver(this->set_of(first));
  this->deliver(this->set_of(second));
  for (const auto& h : first) EXPECT_EQ(1, h.use_count());
  EXPECT_EQ(2, second[0].use_count());
  const auto cached = this->cached();
  ASSERT_EQ(1u, cached.images.size());
  EXPECT_EQ(second[0].get(), cached.images[0].data.get());
}

// ---- byte lists --------------------------------------------------------------------------

struct ByteListSlot {
  const char* label;
  Kind kind;
  int (*start)(int);
  // Answers a copy of the bytes, whereas capacity and storage look at the slot's own vector.
  std::vector<unsigned char> (*cached)(QZDevice&);
  std::size_t (*capacity)(QZDevice&);
  // The lock is released by the time the pointer is returned, so it serves for comparing addresses
  // and not for reading the bytes.
  const unsigned char* (*storage)(QZDevice&);
  bool (*has_data)(QZDevice&);
};
void PrintTo(const ByteListSlot& s, std::ostream* os) { *os << s.label; }

// The storage lambda spells out its return type because data() on a non-const vector gives a
// non-const pointer, and a lambda converts to a function pointer only if the return types match
// exactly.
#define QZT_BYTE_SLOT(stem, ENUM)                                                                             \
  ByteListSlot {                                                                                          \
    #stem, Kind::ENUM, qz_##stem##_init,                                                                  \
        [](QZDevice& d) { return under_lock(d.stem##_, [](auto& s) { return s.data_; }); },                 \
        [](QZDevice& d) { return under_lock(d.stem##_, [](auto& s) { return s.data_.capacity(); }); },      \
        [](QZDevice& d) {                                                                                 \
          return under_lock(d.stem##_, [](auto& s) -> const unsigned char* { return s.data_.data(); });     \
        },                                                                                                \
        [](QZDevice& d) { return under_lock(d.stem##_, [](auto& s) { return s.has_data_; }); },            \
  }

const std::vector<ByteListSlot> kByteListSlots = {
    QZT_BYTE_SLOT(gps_stream, GPS_STREAM),
    QZT_BYTE_SLOT(device_status_stream, DEVICE_STATUS_STREAM),
};
#undef QZT_BYTE_SLOT

class ByteListCallbackTest : public CallbackTest, public ::testing::WithParamInterface<ByteListSlot> {
 protected:
  void SetUp() override {
    CallbackTest::SetUp();
    ASSERT_EQ(1, quietly([&] { return GetParam().start(id_); }));
  }
};

TEST_P(ByteListCallbackTest, BytesAreCopiedIntoStorageOfItsOwn) {
  // A zero in the middle and a 0xFF check that the whole list is kept by its length, not cut at a
  // terminator.
  std::vector<unsigned char> sample = {'$', 'G', 'P', 'G', 'G', 'A', 0, 0xFF, 7};
  sample.reserve(100);
  ASSERT_EQ(1, qzsim::deliver(kSerial, GetParam().kind, sample));
  const auto expected = sample;
  EXPECT_NE(static_cast<const unsigned char*>(sample.data()), GetParam().storage(*device_));
  // Assigning the same number of bytes reuses the vector's storage, so a cache that still pointed
  // into it would now read zeros.
  sample.assign(sample.size(), 0);  // the SDK reuses its buffer
  EXPECT_EQ(expected, GetParam().cached(*device_));
  // Nine bytes, although the source had room for at least 100.
  EXPECT_EQ(expected.size(), GetParam().capacity(*device_));
}

TEST_P(ByteListCallbackTest, EmptyListIsStored) {
  ASSERT_EQ(1, qzsim::deliver(kSerial, GetParam().kind, std::vector<unsigned char>{1, 2, 3}));
  ASSERT_EQ(1, qzsim::deliver(kSerial, GetParam().kind, std::vector<unsigned char>{}));
  EXPECT_TRUE(GetParam().has_data(*device_));
  EXPECT_TRUE(GetParam().cached(*device_).empty());
}

INSTANTIATE_TEST_SUITE_P(Slots, ByteListCallbackTest, ::testing::ValuesIn(kByteListSlots),
                         [](const ::testing::TestParamInfo<ByteListSlot>& info) { return info.param.label; });

// ---- iris, objects, gaze ------------------------------------------------------------------

TEST_F(CallbackTest, IrisRecordKeepsBothListsAndTheInteger) {
  ASSERT_EQ(1, quietly([&] { return qz_iris_stream_init(id_); }));
  qz::QZ_IRIS_DATA sample;
  sample.leftIris = {1, 2, 3, 4, 5};
  sample.rightIris = {9, 8};
  sample.userId = -77;
  sample.leftIris.reserve(64);  // spare room in the SDK's lists is not the cache's
  sample.rightIris.reserve(64);
  ASSERT_EQ(1, qzsim::deliver(kSerial, Kind::IRIS_STREAM, sample));
  // Both source lists change after the delivery, one overwritten in place and one emptied, so the
  // checks below pass only if the slot copied them.
  sample.leftIris.assign(5, 0);
  sample.rightIris.clear();
  const auto cached = under_lock(device_->iris_stream_, [](auto& s) { return s.data_; });
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5}), cached.leftIris);
  EXPECT_EQ((std::vector<uint8_t>{9, 8}), cached.rightIris);
  EXPECT_EQ(-77, cached.userId);
  // Taken from the slot's own vectors under the lock, because the copy made above need not have
  // the same capacities.
  const auto capacities = under_lock(device_->iris_stream_, [](auto& s) {
    return std::make_pair(s.data_.leftIris.capacity(), s.data_.rightIris.capacity());
  });
  EXPECT_EQ(5u, capacities.first);
  EXPECT_EQ(2u, capacities.second);
}

// Texts longer than any small-string buffer, so each copy is an allocation.
std::string long_label(int k) { return "object label number " + std::to_string(k) + " with a long tail"; }

// Makes k + 1 points that differ within a list and between lists. For k = 2 they are (2, -2, 0),
// (2.5, -2.25, 0.1) and (3, -2.5, 0.2).
std::vector<qz::Keypoint> keypoints(int k) {
  std::vector<qz::Keypoint> out;
  for (int j = 0; j <= k; ++j) out.push_back({k + 0.5 * j, -k - 0.25 * j, 0.1 * j});
  return out;
}

// Compares bit for bit, which suits values that were copied and never recomputed. Sizes are
// checked first, and empty lists skip memcmp because their data() may be null.
bool same_keypoints(const std::vector<qz::Keypoint>& a, const std::vector<qz::Keypoint>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
}

TEST_F(CallbackTest, ObjectListIsCopiedDeeplyAndOutlivesTheSdksList) {
  ASSERT_EQ(1, quietly([&] { return qz_object_detector_init(id_); }));
  // Keeps addresses only, to be compared once the list is gone; they must not be read through
  // then.
  std::vector<const char*> sdk_texts;
  {
    std::vector<qz::Object> sdk_list;
    for (int k = 0; k < 3; ++k) {
      sdk_list.push_back(qz::Object{k, 100 + k, long_label(k), 0.5 + k, 1.0 * k, 2.0 * k, 3.0, 4.0, keypoints(k)});
      sdk_list.back().keypoints.reserve(32);
    }
    // Collected after the list is complete, since growing the vector relocates its objects.
    for (const auto& o : sdk_list) sdk_texts.push_back(o.label.data());
    ASSERT_EQ(1, qzsim::deliver(kSerial, Kind::OBJECT_DETECTOR, sdk_list));
  }  // the SDK frees its list
  // Held to the end of the test because cached refers into the slot. under_lock must not be used
  // on this slot meanwhile, as it would lock the same mutex again.
  std::lock_guard<std::mutex> lock(device_->object_detector_.mutex_);
  const auto& cached = device_->object_detector_.data_;
  ASSERT_EQ(3u, cached.size());
  EXPECT_EQ(3u, cached.capacity());
  for (int k = 0; k < 3; ++k) {
    const qz::Object& o = cached[static_cast<std::size_t>(k)];
    EXPECT_EQ(k, o.classId);
    EXPECT_EQ(100 + k, o.trackId);
    EXPECT_EQ(long_label(k), o.label);
    // A different address means that the label has its own text and does not share the one the
    // SDK's list has freed.
    EXPECT_NE(sdk_texts[static_cast<std::size_t>(k)], o.label.data());
    EXPECT_EQ(0.5 + k, o.confidence);
    EXPECT_EQ(2.0 * k, o.y);
    EXPECT_EQ(4.0, o.height);
    EXPECT_TRUE(same_keypoints(keypoints(k), o.keypoints)) << k;
    // Each list has k + 1 points and just that much room, although the source reserved 32.
    EXPECT_EQ(o.keypoints.size(), o.keypoints.capacity()) << k;
  }
}

// The same check for the other object type, whose class ids run 0, -1, -2 here to cover negative
// values. The inner block destroys the source list before the cache is read.
TEST_F(CallbackTest, Det2dObjectListIsCopiedDeeplyAndOutlivesTheSdksList) {
  ASSERT_EQ(1, quietly([&] { return qz_object_detector_RKNN3588_init(id_); }));
  {
    std::vector<qz::Det2dObject> sdk_list;
    for (int k = 0; k < 3; ++k)
      sdk_list.push_back(qz::Det2dObject{-k, long_label(k), 0.25f + k, 1.5f, 2.5f, 3.5f + k, 4.5f, keypoints(k)});
    ASSERT_EQ(1, qzsim::deliver(kSerial, Kind::OBJECT_DETECTOR_RKNN3588, sdk_list));
  }
  std::lock_guard<std::mutex> lock(device_->object_detector_RKNN3588_.mutex_);
  const auto& cached = device_->object_detector_RKNN3588_.data_;
  ASSERT_EQ(3u, cached.size());
  for (int k = 0; k < 3; ++k) {
    const qz::Det2dObject& o = cached[static_cast<std::size_t>(k)];
    EXPECT_EQ(-k, o.classId);
    EXPECT_EQ(long_label(k), o.label);
    // 0.25, 1.25 and 2.25 are exact in a float, so plain equality is enough.
    EXPECT_EQ(0.25f + k, o.confidence);
    EXPECT_EQ(3.5f + k, o.width);
    EXPECT_TRUE(same_keypoints(keypoints(k), o.keypoints)) << k;
  }
}

TEST_F(CallbackTest, GazeRecordIsCachedByteForByte) {
  ASSERT_EQ(1, quietly([&] { return qz_gaze_stream_init(id_); }));
  qz::QZ_ET_EYE_DATA_EX sample;
  unsigned char* raw = reinterpret_cast<unsigned char*>(&sample);
  // The pattern runs 3, 10, 17 and so on, wrapping at 256 (index 37 gives 262, stored as 6). As 7
  // is odd, a value comes back only after 256 bytes, so swapped or shifted fields would show.
  for (std::size_t i = 0; i < sizeof sample; ++i) raw[i] = static_cast<unsigned char>(i * 7 + 3);
  ASSERT_EQ(1, qzsim::deliver(kSerial, Kind::GAZE_STREAM, sample));
  const auto cached = under_lock(device_->gaze_stream_, [](auto& s) { return s.data_; });
  // Pins the size of the record, so a change of its layout fails here before the bytes are
  // compared.
  ASSERT_EQ(728u, sizeof cached);
  EXPECT_EQ(0, std::memcmp(&cached, &sample, sizeof sample));
}

TEST_F(CallbackTest, SampleBeforeAnyStartLeavesTheSlotEmpty) {
  // A callback reaching a slot that was never started stores nothing.
  device_->gps_stream_.callback(std::vector<unsigned char>{1, 2, 3});
  EXPECT_FALSE(under_lock(device_->gps_stream_, [](auto& s) { return s.has_data_; }));
  // The flag alone would not be enough: as after a stop, a slot can report no data while it still
  // holds a sample, so the list itself is checked too.
  EXPECT_TRUE(under_lock(device_->gps_stream_, [](auto& s) { return s.data_.empty(); }));
}

}  // namespace
