// Colour and depth image getters: copy into the caller's record, hand out a
// reference to the SDK's bytes, and the colour metadata, through the C
// interface against the simulator. One typed suite covers the colour, ToF and
// SGBM cameras and the microphone, whose sample is read by the same rules.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "qztest.h"

namespace {

using jb_qz::ColorImageData;
using jb_qz::ColorImageDataRef;
using jb_qz::DepthImageData;
using jb_qz::DepthImageDataRef;
using jb_qz::MicData;
using jb_qz::MicDataRef;
using jb_qz::SgbmImageData;
using jb_qz::SgbmImageDataRef;
using qzsim::Kind;

constexpr const char* kSerial = "T2-IMAGE-1";
// Fill byte for records and references before a call; what still reads 0x5A afterwards is taken as
// not written.
constexpr unsigned char kPattern = 0x5A;

// Bytes that differ from their neighbours and from the record pattern, so a
// shifted or partial copy shows.
std::vector<uint8_t> image_bytes(std::size_t n, uint32_t seed) {
  // Xorshift generator that keeps the low byte of each state. It is deterministic, so a test may
  // call it again with the same arguments to rebuild the expected bytes instead of storing them.
  // The + 1 keeps seed 0 from starting at the zero state, which would yield only zeros.
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<uint8_t>(x);
  }
  return out;
}

// On the heap because a record embeds its whole data array, which has to hold an image of the full
// capacity.
template <typename T>
std::unique_ptr<T> patterned_record() {
  return qztest::patterned_record<T>(kPattern);
}
using qztest::copy_of;
using qztest::quietly;
using qztest::same_bytes;

// The colour records' description, which the SGBM camera shares.
struct ColorDescription {
  // What the -3 path writes: the description only.
  template <typename Record, typename Sample>
  static void describe(Record& r, const Sample& s) {
    // Applied to a copy of the patterned record, this builds the expected result. The sample's
    // 64-bit sizes are cut to 32 bits here just as the library is expected to do it.
    r.format = s.format;
    r.width = static_cast<int32_t>(s.width);
    r.height = static_cast<int32_t>(s.height);
  }
  // The counterpart for references, checked field by field because the data pointer and the stamps
  // are compared separately in the test.
  template <typename Ref, typename Sample>
  static void expect_description(const Ref& r, const Sample& s) {
    EXPECT_EQ(static_cast<int32_t>(s.format), r.format);
    EXPECT_EQ(static_cast<int32_t>(s.width), r.width);
    EXPECT_EQ(static_cast<int32_t>(s.height), r.height);
  }
};

// Compile-time description of one stream: the typed suite finds the C functions, the simulator
// kind, the texts and the capacity through these names. The texts are compared literally with the
// library's output.
struct ColorCamera : ColorDescription {
  using Record = ColorImageData;
  using Ref = ColorImageDataRef;
  using Sample = qz::ColorImage;
  static constexpr Kind kKind = Kind::COLOR_CAMERA;
  static constexpr const char* kNoData = "Color Camera not started or no data received yet.";
  static constexpr const char* kSizeText = "Color image size ";
  // The largest size field the copy getter accepts. The reference getter does not apply it.
  static constexpr uint32_t kCapacity = QZ_COLOR_IMAGE_CAPACITY;
  // Lets the width and height test skip a stream whose records lack those fields.
  static constexpr bool kHasDimensions = true;
  static int start(int id) { return qz_color_camera_init(id); }
  static int stop(int id) { return qz_color_camera_uninit(id); }
  static int copy(int id, Record* r) { return qz_get_color_camera_data(id, r); }
  static int ref(int id, Ref* r) { return qz_get_color_camera_data_ref(id, r); }
  // The size is a parameter of its own and is not derived from the data, so a test can claim more
  // or fewer bytes than the buffer holds. The host time needs more than 32 bits, which makes
  // narrowing visible.
  static Sample sample(qz::DataHandle data, uint32_t size, int64_t width, int64_t height) {
    Sample s;
    s.format = qz::COLOR_FORMAT_YUYV;
    s.width = width;
    s.height = height;
    s.data = std::move(data);
    s.dataSize = size;
    s.timestamp = 12.5;
    s.hostTimestamp = 12500000001;
    return s;
  }
};

// Does not inherit ColorDescription, because a depth image's description also includes the scale.
struct TofCamera {
  using Record = DepthImageData;
  using Ref = DepthImageDataRef;
  using Sample = qz::DepthImage;
  static constexpr Kind kKind = Kind::TOF_CAMERA;
  static constexpr const char* kNoData = "Tof Camera not started or no data received yet.";
  static constexpr const char* kSizeText = "Depth image size ";
  static constexpr uint32_t kCapacity = QZ_COLOR_IMAGE_CAPACITY;
  static constexpr bool kHasDimensions = true;
  static int start(int id) { return qz_tof_camera_init(id); }
  static int stop(int id) { return qz_tof_camera_uninit(id); }
  static int copy(int id, Record* r) { return qz_get_tof_camera_data(id, r); }
  static int ref(int id, Ref* r) { return qz_get_tof_camera_data_ref(id, r); }
  // The negative host time checks that the sign is kept on the way to timestamp_ticks.
  static Sample sample(qz::DataHandle data, uint32_t size, int64_t width, int64_t height) {
    Sample s;
    s.format = qz::DEPTH_FORMAT_RAW;
    s.width = width;
    s.height = height;
    s.scale = 0.00025;
    s.data = std::move(data);
    s.dataSize = size;
    s.timestamp = 99.25;
    s.hostTimestamp = -5;
    return s;
  }
  // The scale belongs to the description, so it is expected even when the image is too large to be
  // copied.
  static void describe(Record& r, const Sample& s) {
    r.format = s.format;
    r.width = static_cast<int32_t>(s.width);
    r.height = static_cast<int32_t>(s.height);
    r.scalar = s.scale;
  }
  static void expect_description(const Ref& r, const Sample& s) {
    EXPECT_EQ(static_cast<int32_t>(s.format), r.format);
    EXPECT_EQ(static_cast<int32_t>(s.width), r.width);
    EXPECT_EQ(static_cast<int32_t>(s.height), r.height);
    EXPECT_EQ(s.scale, r.scalar);
  }
};

// Shares the colour description but has its own record type, C functions and texts, so the
// library's separate path for this camera is tested in full.
struct SgbmCamera : ColorDescription {
  using Record = SgbmImageData;
  using Ref = SgbmImageDataRef;
  using Sample = qz::SgbmImage;
  static constexpr Kind kKind = Kind::SGBM_CAMERA;
  static constexpr const char* kNoData = "Sgbm Camera not started or no data received yet.";
  static constexpr const char* kSizeText = "Sgbm image size ";
  static constexpr uint32_t kCapacity = QZ_COLOR_IMAGE_CAPACITY;
  static constexpr bool kHasDimensions = true;
  static int start(int id) { return qz_sgbm_camera_init(id, ""); }
  static int stop(int id) { return qz_sgbm_camera_uninit(id); }
  static int copy(int id, Record* r) { return qz_get_sgbm_camera_data(id, r); }
  static int ref(int id, Ref* r) { return qz_get_sgbm_camera_data_ref(id, r); }
  static Sample sample(qz::DataHandle data, uint32_t size, int64_t width, int64_t height) {
    Sample s;
    s.format = qz::COLOR_FORMAT_BGR;  // not the default, so a copied default shows
    s.width = width;
    s.height = height;
    s.data = std::move(data);
    s.dataSize = size;
    s.timestamp = 7.75;
    s.hostTimestamp = 7750000003;
    return s;
  }
};

// Audio has no width or height: the sizes the suite passes are ignored.
struct MicStream {
  using Record = MicData;
  using Ref = MicDataRef;
  using Sample = qz::MicData;
  static constexpr Kind kKind = Kind::MIC_STREAM;
  static constexpr const char* kNoData = "Mic Stream not started or no data received yet.";
  static constexpr const char* kSizeText = "Mic data size ";
  static constexpr uint32_t kCapacity = QZ_MIC_DATA_CAPACITY;
  static constexpr bool kHasDimensions = false;
  static int start(int id) { return qz_mic_stream_init(id); }
  static int stop(int id) { return qz_mic_stream_uninit(id); }
  static int copy(int id, Record* r) { return qz_get_mic_stream_data(id, r); }
  static int ref(int id, Ref* r) { return qz_get_mic_stream_data_ref(id, r); }
  // The two unnamed parameters keep the signature equal to that of the cameras, so one typed test
  // body compiles for all four streams.
  static Sample sample(qz::DataHandle data, uint32_t size, int64_t, int64_t) {
    Sample s;
    s.data = std::move(data);
    s.dataSize = size;
    s.timestamp = 3.5;
    s.hostTimestamp = 3500000007;
    return s;
  }
  // What the -3 path writes: the stamps and the size needed.
  static void describe(Record& r, const Sample& s) {
    // An oversized sample is handled differently from the cameras, whose -3 path leaves the stamps
    // and the size alone. Here the caller gets the needed size in the record.
    r.timestamp = s.timestamp;
    r.timestamp_ticks = s.hostTimestamp;
    r.size = s.dataSize;
  }
  // Only the size is left to check here, as the reference test compares the stamps itself.
  static void expect_description(const Ref& r, const Sample& s) { EXPECT_EQ(s.dataSize, r.size); }
};

// Fixture with one started stream. Tests deliver samples through the simulator and read them back
// with TypeParam::copy or TypeParam::ref; the stream is addressed by serial on the first side and
// by id_ on the second.
template <typename Camera>
class ImageTest : public qztest::SimTest {
 protected:
  using Record = typename Camera::Record;
  using Ref = typename Camera::Ref;
  using Sample = typename Camera::Sample;

  // The device is attached before it is opened, and starting needs the id from open. If the start
  // fails, the fatal assertion makes GoogleTest skip the test body.
  void SetUp() override {
    SimTest::SetUp();
    attach(kSerial);
    id_ = open(kSerial);
    ASSERT_EQ(1, quietly([&] { return Camera::start(id_); }));
  }
  // ASSERT works here because the function returns void. A failure leaves this function only; the
  // calling test marks itself failed but runs on.
  void deliver(const Sample& s) { ASSERT_EQ(1, qzsim::deliver(kSerial, Camera::kKind, s)); }
  // Delivers a frame of `bytes` (size field = its length) and returns it.
  Sample deliver_bytes(const std::vector<uint8_t>& bytes, int64_t width, int64_t height) {
    // The returned sample shares the buffer's handle. A test that watches the lifetime of a frame
    // must not keep it, or the frame can never expire.
    Sample s = Camera::sample(qzsim::make_buffer(bytes), static_cast<uint32_t>(bytes.size()), width, height);
    deliver(s);
    return s;
  }
  // Covers padding as well as fields, which the whole-object comparisons below rely on.
  Ref patterned_ref() {
    Ref r;
    std::memset(static_cast<void*>(&r), kPattern, sizeof r);
    return r;
  }
  int id_ = 0;
};

using Cameras = ::testing::Types<ColorCamera, TofCamera, SgbmCamera, MicStream>;
// Gives the typed tests readable suffixes. The last return catches every type not named above, so
// a fifth stream needs its own line to avoid being shown as Mic.
class CameraNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    if (std::is_same_v<T, ColorCamera>) return "Color";
    if (std::is_same_v<T, TofCamera>) return "Tof";
    if (std::is_same_v<T, SgbmCamera>) return "Sgbm";
    return "Mic";
  }
};
TYPED_TEST_SUITE(ImageTest, Cameras, CameraNames);

// Until the first sample arrives both getters answer -1 and print one line each. The caller's
// structures must come back byte for byte as they were.
TYPED_TEST(ImageTest, NoImageYetAnswersMinusOneForCopyAndReference) {
  auto rec = patterned_record<typename TypeParam::Record>();
  auto ref = this->patterned_ref();
  const auto rec_before = copy_of(*rec);
  const auto ref_before = ref;
  qztest::Output out;
  EXPECT_EQ(-1, TypeParam::copy(this->id_, rec.get()));
  EXPECT_EQ(-1, TypeParam::ref(this->id_, &ref));
  EXPECT_EQ((std::vector<std::string>{TypeParam::kNoData, TypeParam::kNoData}), out.err_lines());
  out.finish();
  EXPECT_TRUE(same_bytes(*rec_before, *rec));
  EXPECT_TRUE(same_bytes(ref_before, ref));
}

// Upper edge of the accepted range: a size equal to the capacity is copied, and the next test
// shows that one byte more is refused.
TYPED_TEST(ImageTest, ImageOfExactlyTheCapacityIsCopiedInFull) {
  constexpr uint32_t kCapacity = TypeParam::kCapacity;
  const auto bytes = image_bytes(kCapacity, 1);
  const auto sent = this->deliver_bytes(bytes, 1280, 960);
  auto rec = patterned_record<typename TypeParam::Record>();
  qztest::Output out;
  EXPECT_EQ(static_cast<int>(kCapacity), TypeParam::copy(this->id_, rec.get()));
  out.finish();
  EXPECT_TRUE(out.err().empty());
  EXPECT_EQ(0, std::memcmp(rec->data, bytes.data(), kCapacity));
  EXPECT_EQ(kCapacity, rec->size);
  EXPECT_EQ(sent.timestamp, rec->timestamp);
  EXPECT_EQ(sent.hostTimestamp, rec->timestamp_ticks);
  // The description fields hold the sample's, whatever they are per kind.
  auto described = copy_of(*rec);
  // Writing the sample's description over a copy of the record must change nothing. That checks
  // the description fields for all streams without naming them in the shared test body.
  TypeParam::describe(*described, sent);
  EXPECT_TRUE(same_bytes(*described, *rec));
}

// The expected record is the pattern with the description written over it. Comparing whole records
// then catches a stray write anywhere, be it pixels, or a size or stamp that does not belong to
// this stream's description.
TYPED_TEST(ImageTest, ImageOneByteOverCapacityWritesOnlyTheDescription) {
  constexpr uint32_t kCapacity = TypeParam::kCapacity;
  const auto sent = this->deliver_bytes(image_bytes(kCapacity + 1, 2), 1281, 960);
  auto rec = patterned_record<typename TypeParam::Record>();
  auto expected = copy_of(*rec);
  // Must use the same pattern copy as the record handed to the getter, so that the fields left
  // alone agree.
  TypeParam::describe(*expected, sent);
  qztest::Output out;
  EXPECT_EQ(-3, TypeParam::copy(this->id_, rec.get()));
  EXPECT_EQ(std::vector<std::string>{std::string(TypeParam::kSizeText) + std::to_string(kCapacity + 1) +
                                     " exceeds buffer capacity " + std::to_string(kCapacity)},
            out.err_lines());
  out.finish();
  EXPECT_TRUE(same_bytes(*expected, *rec));
}

TYPED_TEST(ImageTest, CopyCountsTheSizeFieldNotWidthTimesHeight) {
  const auto bytes = image_bytes(2000, 3);
  // The buffer and 40 x 50 both say 2000, while the size field says 1000. A getter that went by
  // the dimensions would return 2000.
  auto sent = TypeParam::sample(qzsim::make_buffer(bytes), 1000, 40, 50);
  this->deliver(sent);
  auto rec = patterned_record<typename TypeParam::Record>();
  EXPECT_EQ(1000, TypeParam::copy(this->id_, rec.get()));
  EXPECT_EQ(1000u, rec->size);
  EXPECT_EQ(0, std::memcmp(rec->data, bytes.data(), 1000));
  // Bytes 1000 to 3999 of the record must still hold the pattern. The second half of the delivered
  // buffer would have landed at 1000 to 1999, so copying too much shows here.
  const std::vector<uint8_t> rest(rec->data + 1000, rec->data + 4000);
  EXPECT_EQ(std::vector<uint8_t>(3000, kPattern), rest);
}

TYPED_TEST(ImageTest, WidthAndHeightAreCutTo32Bits) {
  // The check has to be if constexpr: in the discarded branch rec->width is not instantiated, and
  // the microphone's record has no such field.
  if constexpr (!TypeParam::kHasDimensions) {
    GTEST_SKIP() << "audio has no width or height";
  } else {
    // The low 32 bits of 2^32 + 640 are 640, and those of 3 x 2^32 + 480 are 480. Oversized
    // dimensions are thus cut and not refused, and the 16 bytes are still delivered because the
    // size field alone decides.
    const int64_t wide = (int64_t{1} << 32) + 640;
    const int64_t tall = (int64_t{3} << 32) + 480;
    const auto sent = this->deliver_bytes(image_bytes(16, 4), wide, tall);
    auto rec = patterned_record<typename TypeParam::Record>();
    ASSERT_EQ(16, TypeParam::copy(this->id_, rec.get()));
    EXPECT_EQ(640, rec->width);
    EXPECT_EQ(480, rec->height);
    auto ref = this->patterned_ref();
    ASSERT_EQ(16, TypeParam::ref(this->id_, &ref));
    EXPECT_EQ(640, ref.width);
    EXPECT_EQ(480, ref.height);
  }
}

TYPED_TEST(ImageTest, ReferenceHandsOutTheSdkBytesWithoutACopy) {
  const auto bytes = image_bytes(3000, 5);
  // The test keeps this handle, and passing it to sample copies the share. That gives a known
  // address to compare with the one in the reference.
  qz::DataHandle handle = qzsim::make_buffer(bytes);
  const auto sent = TypeParam::sample(handle, 3000, 50, 60);
  this->deliver(sent);
  auto ref = this->patterned_ref();
  qztest::Output out;
  EXPECT_EQ(3000, TypeParam::ref(this->id_, &ref));
  out.finish();
  EXPECT_TRUE(out.err().empty());
  // Same address, hence no copy; equal contents alone would not show that.
  EXPECT_EQ(handle.get(), ref.data);
  EXPECT_EQ(3000u, ref.size);
  TypeParam::expect_description(ref, sent);
  EXPECT_EQ(sent.timestamp, ref.timestamp);
  EXPECT_EQ(sent.hostTimestamp, ref.timestamp_ticks);
}

// A reference hands out a pointer and fills no fixed array, so an image that the copy getter
// refuses with -3 is fine here and nothing is printed.
TYPED_TEST(ImageTest, ReferenceHasNoCapacityLimit) {
  constexpr uint32_t kCapacity = TypeParam::kCapacity;
  const auto sent = this->deliver_bytes(image_bytes(kCapacity + 1, 6), 1281, 960);
  auto ref = this->patterned_ref();
  qztest::Output out;
  EXPECT_EQ(static_cast<int>(kCapacity + 1), TypeParam::ref(this->id_, &ref));
  EXPECT_TRUE(out.err().empty());
}

// A size field the int result cannot carry would read as an error code
// (2^31 as INT_MIN, 0xfffffffd as -3): refused, and nothing handed out.
TYPED_TEST(ImageTest, ReferenceRefusesASizeTheResultCannotCarry) {
  const auto first = this->deliver_bytes(image_bytes(64, 7), 8, 8);
  auto ref = this->patterned_ref();
  ASSERT_EQ(64, quietly([&] { return TypeParam::ref(this->id_, &ref); }));
  const uint8_t* handed_out = ref.data;
  // All three lie above 2147483647, the largest int. Cast to int they would read as -2147483648,
  // -3 and -1, and the last two are error codes that this interface really uses.
  for (uint32_t size : {0x80000000u, 0xfffffffdu, 0xffffffffu}) {
    SCOPED_TRACE(size);
    // The buffer has just 16 bytes, so the refusal has to come from the size field, before
    // anything is handed out.
    this->deliver(TypeParam::sample(qzsim::make_buffer(16, 1), size, 1, 16));
    auto untouched = this->patterned_ref();
    qztest::Output out;
    EXPECT_EQ(-3, TypeParam::ref(this->id_, &untouched));
    EXPECT_EQ(std::vector<std::string>{std::string(TypeParam::kSizeText) + std::to_string(size) +
                                       " exceeds buffer capacity 2147483647"},
              out.err_lines());
    out.finish();
    // A fresh pattern to compare with: the refused call must not have written a pointer, a size or
    // a stamp.
    const auto pattern = this->patterned_ref();
    EXPECT_EQ(0, std::memcmp(&pattern, &untouched, sizeof untouched));
  }
  // The earlier pointer is still held by the device.
  EXPECT_EQ(0, std::memcmp(handed_out, image_bytes(64, 7).data(), 64));
}

// Two places can own a frame: the cache of the latest image and the holder for the last reference.
// New images replace the first, and a further successful reference call replaces the second, so
// the handed-out pointer lives until that call.
TYPED_TEST(ImageTest, ReferenceSurvivesNewImagesUntilTheNextReferenceCall) {
  const auto first = image_bytes(4096, 7);
  qz::DataHandle first_handle = qzsim::make_buffer(first);
  std::weak_ptr<const uint8_t> first_alive = first_handle;
  // Moving the handle gives away the test's own share, and the temporary sample is gone after this
  // statement. From here on the weak pointer tells whether the library side still owns the frame.
  this->deliver(TypeParam::sample(std::move(first_handle), 4096, 64, 64));
  auto ref = this->patterned_ref();
  ASSERT_EQ(4096, TypeParam::ref(this->id_, &ref));
  const uint8_t* handed_out = ref.data;

  for (uint32_t k = 0; k < 3; ++k) this->deliver_bytes(image_bytes(4096, 100 + k), 64, 64);
  // Checked before the bytes are read, so that a released frame ends the test instead of leading
  // to a read of freed memory.
  ASSERT_FALSE(first_alive.expired());
  EXPECT_EQ(0, std::memcmp(handed_out, first.data(), first.size()));

  auto again = this->patterned_ref();
  ASSERT_EQ(4096, TypeParam::ref(this->id_, &again));
  // The newer frame was created while the first was still held, so the two cannot share an
  // address.
  EXPECT_NE(handed_out, again.data);
  EXPECT_TRUE(first_alive.expired());  // neither cache nor holder keeps it now
}

// A reference call that ends in -1 must not touch the holder, so the pointer from the last
// successful call stays readable. Stopping the camera does not release it either.
TYPED_TEST(ImageTest, FailedReferenceCallKeepsThePreviousPointer) {
  const auto first = image_bytes(512, 8);
  qz::DataHandle handle = qzsim::make_buffer(first);
  std::weak_ptr<const uint8_t> alive = handle;
  this->deliver(TypeParam::sample(std::move(handle), 512, 16, 32));
  auto ref = this->patterned_ref();
  ASSERT_EQ(512, TypeParam::ref(this->id_, &ref));
  // Pushes the first frame out of the cache; after this the holder is its only owner.
  this->deliver_bytes(image_bytes(512, 9), 16, 32);
  ASSERT_EQ(1, quietly([&] { return TypeParam::stop(this->id_); }));

  auto after = this->patterned_ref();
  const auto after_before = after;
  {
    qztest::Output quiet;
    EXPECT_EQ(-1, TypeParam::ref(this->id_, &after));
  }
  EXPECT_TRUE(same_bytes(after_before, after));
  ASSERT_FALSE(alive.expired());
  EXPECT_EQ(0, std::memcmp(ref.data, first.data(), first.size()));
}

// The referenced bytes belong to the device object, not to the running camera or the registry
// entry. The test goes through uninit, closing and destruction in turn, and only the last may free
// the frame.
TYPED_TEST(ImageTest, ReferenceStaysValidAfterUninitWhileTheDeviceObjectLives) {
  const auto first = image_bytes(1024, 10);
  qz::DataHandle handle = qzsim::make_buffer(first);
  std::weak_ptr<const uint8_t> alive = handle;
  this->deliver(TypeParam::sample(std::move(handle), 1024, 32, 32));
  // This extra owner keeps the device object alive past the close further down, so that closing
  // and destruction can be observed apart.
  std::shared_ptr<jb_qz::QZDevice> device = jb_qz::QZDeviceTool::get_instance(this->id_);
  ASSERT_TRUE(device);
  auto ref = this->patterned_ref();
  ASSERT_EQ(1024, TypeParam::ref(this->id_, &ref));
  this->deliver_bytes(image_bytes(1024, 11), 32, 32);  // the cache lets go of the first frame

  {
    qztest::Output quiet;
    // Called on the object directly, so the device is shut down while its id is still registered.
    // The frame has to survive it.
    EXPECT_EQ(0, device->uninit());
  }
  ASSERT_FALSE(alive.expired());
  EXPECT_EQ(0, std::memcmp(ref.data, first.data(), first.size()));

  this->close(this->id_);  // leaves the registry; our handle keeps the object
  ASSERT_FALSE(alive.expired());
  EXPECT_EQ(0, std::memcmp(ref.data, first.data(), first.size()));
  {
    qztest::Output quiet;
    // Drops the last owner. The device's destructor lets go of the holder, and with it the frame.
    device.reset();
  }
  EXPECT_TRUE(alive.expired());
}

// With no bytes both getters return 0 before writing anything, the description and stamps
// included. The holder is not replaced either, so an earlier reference stays readable.
TYPED_TEST(ImageTest, ImageWithSizeZeroAnswersZeroAndTouchesNothing) {
  const auto first = image_bytes(256, 12);
  qz::DataHandle handle = qzsim::make_buffer(first);
  std::weak_ptr<const uint8_t> alive = handle;
  this->deliver(TypeParam::sample(std::move(handle), 256, 16, 16));
  auto held = this->patterned_ref();
  ASSERT_EQ(256, TypeParam::ref(this->id_, &held));

  // The buffer has 64 bytes but the size field says 0, and the size field wins.
  this->deliver(TypeParam::sample(qzsim::make_buffer(64, 0x11), 0, 8, 8));
  auto rec = patterned_record<typename TypeParam::Record>();
  const auto rec_before = copy_of(*rec);
  auto ref = this->patterned_ref();
  const auto ref_before = ref;
  qztest::Output out;
  EXPECT_EQ(0, TypeParam::copy(this->id_, rec.get()));
  EXPECT_EQ(0, TypeParam::ref(this->id_, &ref));
  out.finish();
  EXPECT_TRUE(out.err().empty());
  EXPECT_TRUE(out.out().empty());
  EXPECT_TRUE(same_bytes(*rec_before, *rec));
  EXPECT_TRUE(same_bytes(ref_before, ref));
  // Had the empty frame taken over the holder, the first frame would be gone by now, because the
  // cache has moved on to the newer one.
  ASSERT_FALSE(alive.expired());  // the holder still has the earlier frame
  EXPECT_EQ(0, std::memcmp(held.data, first.data(), first.size()));
}

// The library's own rule: an empty byte handle means no bytes, whatever the
// size field claims.
TYPED_TEST(ImageTest, ImageWithEmptyHandleIsTreatedAsHoldingNoBytes) {
  const auto first = image_bytes(256, 13);
  qz::DataHandle handle = qzsim::make_buffer(first);
  std::weak_ptr<const uint8_t> alive = handle;
  this->deliver(TypeParam::sample(std::move(handle), 256, 16, 16));
  auto held = this->patterned_ref();
  ASSERT_EQ(256, TypeParam::ref(this->id_, &held));

  // Claims 1000 bytes behind a null handle. Trusting the size would mean reading 1000 bytes from a
  // null pointer; the getters must answer 0 as for an empty image.
  this->deliver(TypeParam::sample(qz::DataHandle(), 1000, 20, 50));
  auto rec = patterned_record<typename TypeParam::Record>();
  const auto rec_before = copy_of(*rec);
  auto ref = this->patterned_ref();
  const auto ref_before = ref;
  qztest::Output out;
  EXPECT_EQ(0, TypeParam::copy(this->id_, rec.get()));
  EXPECT_EQ(0, TypeParam::ref(this->id_, &ref));
  out.finish();
  EXPECT_TRUE(out.err().empty());
  EXPECT_TRUE(same_bytes(*rec_before, *rec));
  EXPECT_TRUE(same_bytes(ref_before, ref));
  // As with size zero, the earlier frame keeps its holder.
  ASSERT_FALSE(alive.expired());
  EXPECT_EQ(0, std::memcmp(held.data, first.data(), first.size()));
}

TYPED_TEST(ImageTest, CopyKeepsNoShareOfTheFrame) {
  qz::DataHandle handle = qzsim::make_buffer(image_bytes(128, 14));
  this->deliver(TypeParam::sample(handle, 128, 8, 16));
  // Taken after delivery so that the simulator's and the device's shares are already counted; the
  // copy call may then leave no additional owner.
  const long owners = handle.use_count();
  auto rec = patterned_record<typename TypeParam::Record>();
  ASSERT_EQ(128, TypeParam::copy(this->id_, rec.get()));
  EXPECT_EQ(owners, handle.use_count());
}

// A frame was delivered before the stop, so -1 shows that stopping discards the latest image and
// does not go on serving it.
TYPED_TEST(ImageTest, StoppedCameraAnswersMinusOne) {
  this->deliver_bytes(image_bytes(64, 15), 8, 8);
  ASSERT_EQ(1, quietly([&] { return TypeParam::stop(this->id_); }));
  auto rec = patterned_record<typename TypeParam::Record>();
  const auto rec_before = copy_of(*rec);
  auto ref = this->patterned_ref();
  qztest::Output out;
  EXPECT_EQ(-1, TypeParam::copy(this->id_, rec.get()));
  EXPECT_EQ(-1, TypeParam::ref(this->id_, &ref));
  EXPECT_EQ((std::vector<std::string>{TypeParam::kNoData, TypeParam::kNoData}), out.err_lines());
  out.finish();
  EXPECT_TRUE(same_bytes(*rec_before, *rec));
}

// Null is checked before the id is looked up, so the unknown id neither turns the result into -9
// nor prints its line.
TYPED_TEST(ImageTest, NullRecordWithUnknownIdIsMinusTwoAndSilent) {
  qztest::Output out;
  EXPECT_EQ(-2, TypeParam::copy(9999, nullptr));
  EXPECT_EQ(-2, TypeParam::ref(9999, nullptr));
  EXPECT_TRUE(out.err().empty());
}

// Once the pointers are valid, the failed lookup gives -9. One line is printed per call, and the
// record is not written because no device was found to fill it.
TYPED_TEST(ImageTest, UnknownIdIsMinusNineWithOneLineEach) {
  auto rec = patterned_record<typename TypeParam::Record>();
  const auto rec_before = copy_of(*rec);
  auto ref = this->patterned_ref();
  qztest::Output out;
  EXPECT_EQ(-9, TypeParam::copy(9999, rec.get()));
  EXPECT_EQ(-9, TypeParam::ref(9999, &ref));
  EXPECT_EQ((std::vector<std::string>{"Invalid instance_id: 9999", "Invalid instance_id: 9999"}), out.err_lines());
  out.finish();
  EXPECT_TRUE(same_bytes(*rec_before, *rec));
}

// ---- colour metadata --------------------------------------------------------------------

class ColorMetadataTest : public ImageTest<ColorCamera> {};

// Leaves the caller's values alone on failure, unlike the fisheye metadata getter, which zeroes
// its arrays. The message is spelt out because it differs from ColorCamera::kNoData: "camera" is
// in lower case here.
TEST_F(ColorMetadataTest, NoImageYetAnswersMinusOneAndLeavesBoth) {
  int width = 7, height = 9;
  qztest::Output out;
  EXPECT_EQ(-1, qz_get_color_image_metadata(id_, &width, &height));
  EXPECT_EQ(std::vector<std::string>{"Color camera not started or no data received yet."}, out.err_lines());
  EXPECT_EQ(7, width);
  EXPECT_EQ(9, height);
}

// The later frame replaces the 4 x 3 one. Metadata depends on the dimensions alone, so a frame for
// which copy and reference would answer 0 without writing still reports 1920 x 1080.
TEST_F(ColorMetadataTest, GivesTheLatestImageSize) {
  deliver_bytes(image_bytes(12, 16), 4, 3);
  deliver(ColorCamera::sample(qz::DataHandle(), 0, 1920, 1080));  // no bytes, still a size
  int width = 0, height = 0;
  EXPECT_EQ(0, qz_get_color_image_metadata(id_, &width, &height));
  EXPECT_EQ(1920, width);
  EXPECT_EQ(1080, height);
}

// The 4 x 3 frame delivered before the stop must not be reported any more.
TEST_F(ColorMetadataTest, StoppedCameraAnswersMinusOne) {
  deliver_bytes(image_bytes(12, 17), 4, 3);
  ASSERT_EQ(1, quietly([&] { return qz_color_camera_uninit(id_); }));
  int width = 7, height = 9;
  qztest::Output out;
  EXPECT_EQ(-1, qz_get_color_image_metadata(id_, &width, &height));
  EXPECT_EQ(std::vector<std::string>{"Color camera not started or no data received yet."}, out.err_lines());
  EXPECT_EQ(7, width);
}

// If either pointer is null the call fails before writing, so the valid one keeps its value: width
// stays 7 and height stays 9. The third call shows that the null check precedes the id lookup,
// which would give -9 and print a line.
TEST_F(ColorMetadataTest, EitherNullPointerIsMinusTwoAndTouchesTheOther) {
  deliver_bytes(image_bytes(12, 18), 4, 3);
  int width = 7, height = 9;
  qztest::Output out;
  EXPECT_EQ(-2, qz_get_color_image_metadata(id_, &width, nullptr));
  EXPECT_EQ(-2, qz_get_color_image_metadata(id_, nullptr, &height));
  EXPECT_EQ(-2, qz_get_color_image_metadata(9999, nullptr, nullptr));
  EXPECT_TRUE(out.err().empty());
  EXPECT_EQ(7, width);
  EXPECT_EQ(9, height);
}

// With both pointers valid the lookup reports the unknown id, and width keeps its start value.
TEST_F(ColorMetadataTest, UnknownIdIsMinusNine) {
  int width = 7, height = 9;
  qztest::Output out;
  EXPECT_EQ(-9, qz_get_color_image_metadata(9999, &width, &height));
  EXPECT_EQ(std::vector<std::string>{"Invalid instance_id: 9999"}, out.err_lines());
  EXPECT_EQ(7, width);
}

}  // namespace
