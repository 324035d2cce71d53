// Fisheye and eye-tracking image sets: copy, reference and the fisheye
// metadata, through the C interface against the simulator. One typed suite
// covers both cameras; the fisheye-only parts follow it.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "qztest.h"

namespace {

using jb_qz::EyetrackingImageData;
using jb_qz::EyetrackingImageDataRef;
using jb_qz::FisheyeImagesData;
using jb_qz::FisheyeImagesDataRef;
using jb_qz::GrayScaleImageData;
using qzsim::Kind;

// The simulated camera attached, opened and fed in this file. attach, open and deliver must agree
// on this serial, because delivery addresses the camera by serial while the C interface addresses
// it by the id that open returns.
constexpr const char* kSerial = "T2-SETS-1";
// Fill byte for records and references before a call. A field that still reads 0x3C afterwards was
// left alone, which is how the tests tell "not written" from "written as zero".
constexpr unsigned char kPattern = 0x3C;
// 307200 pixels at one byte each. It is both the largest image an entry takes and the number that
// the size messages below print as the buffer capacity.
constexpr int kFull = QZ_GRAYSCALE_IMAGE_CAPACITY;  // 640 x 480

// Xorshift generator keeping the low byte of each state, so the same n and seed give the same
// bytes again. A zero state would yield nothing but zeros; the + 3 keeps seed 0 out of that case.
// The unsigned arithmetic wraps by definition.
std::vector<uint8_t> pixels(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2246822519u + 3;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<uint8_t>(x);
  }
  return out;
}

// One delivered image and what it was made of.
struct Picture {
  // The expected contents, kept beside the delivered handle so that a test can still compare after
  // the library or the simulator has let go of the image.
  std::vector<uint8_t> bytes;
  qz::GrayScaleImage image;
};

// Makes one byte per pixel, so width * height must not be negative: the product is cast to
// std::size_t and would become an enormous vector length. Tests that need an invalid size or an
// empty handle build the image by hand instead.
Picture picture(int64_t width, int64_t height, uint32_t seed) {
  Picture p;
  p.bytes = pixels(static_cast<std::size_t>(width * height), seed);
  p.image.width = width;
  p.image.height = height;
  p.image.data = qzsim::make_buffer(p.bytes);
  return p;
}

// Copying an image copies its shared handle, not its pixels. The Picture therefore stays an owner
// of the very bytes that are delivered, which the pointer comparisons and owner counts below
// depend on.
std::vector<qz::GrayScaleImage> images_of(const std::vector<Picture>& pictures) {
  std::vector<qz::GrayScaleImage> out;
  for (const auto& p : pictures) out.push_back(p.image);
  return out;
}

// Kept on the heap because a record embeds four pixel arrays of 307200 bytes, more than 1.2 MB
// together.
template <typename T>
std::unique_ptr<T> patterned_record() {
  return qztest::patterned_record<T>(kPattern);
}
using qztest::copy_of;
using qztest::quietly;
using qztest::same_bytes;

// Compares as many bytes as the picture has, not the whole array of the entry. For 320 x 240 that
// is the first 76800 of 307200 bytes; what lies behind them is not looked at here.
void expect_entry(const GrayScaleImageData& entry, const Picture& p) {
  EXPECT_EQ(static_cast<int32_t>(p.image.width), entry.width);
  EXPECT_EQ(static_cast<int32_t>(p.image.height), entry.height);
  EXPECT_EQ(0, std::memcmp(entry.data, p.bytes.data(), p.bytes.size()));
}

// Compile-time description of one camera for the typed suite, which reaches the C functions, the
// simulator kind and the message texts through TypeParam. The texts are compared literally, so a
// change to the library's wording has to be made here too.
struct Fisheye {
  using Record = FisheyeImagesData;
  using Ref = FisheyeImagesDataRef;
  using Sample = qz::FisheyeImages;
  static constexpr Kind kKind = Kind::FISHEYE_CAMERAS;
  static constexpr const char* kNoData = "Fisheye cameras not started or no data received yet.";
  static constexpr const char* kWord = "fisheye";
  static constexpr const char* kSizeText = "Fisheye image size ";
  static int start(int id) { return qz_fisheye_cameras_init(id); }
  static int stop(int id) { return qz_fisheye_cameras_uninit(id); }
  static int copy(int id, Record* r) { return qz_get_fisheye_cameras_data(id, r); }
  static int ref(int id, Ref* r) { return qz_get_fisheye_cameras_data_ref(id, r); }
  // The values are picked to expose narrowing: 3750000000 does not fit a signed 32-bit integer and
  // the frame number needs more than 32 bits. 3.75 is exact in binary, so comparing it with
  // EXPECT_EQ is sound.
  static Sample sample(std::vector<qz::GrayScaleImage> images) {
    Sample s;
    s.timestamp = 3.75;
    s.hostTimestamp = 3750000000;
    s.images = std::move(images);
    s.frameNumber = 0x0123456789ABLL;
    return s;
  }
  // A template because the copied record and the reference are different types that share these
  // trailer field names.
  template <typename R>
  static void expect_trailer(const R& r, const Sample& s) {
    EXPECT_EQ(s.timestamp, r.timestamp);
    EXPECT_EQ(s.hostTimestamp, r.timestamp_ticks);
    EXPECT_EQ(s.frameNumber, r.trailing_value);
  }
  // The 16 bytes from timestamp on are meant to take in timestamp_ticks as well, which relies on
  // two adjacent 8-byte fields. The frame number is compared on its own, so nothing is assumed
  // about where it lies.
  template <typename R>
  static bool trailer_untouched(const R& r, const R& before) {
    return std::memcmp(&r.timestamp, &before.timestamp, 16) == 0 &&
           std::memcmp(&r.trailing_value, &before.trailing_value, 8) == 0;
  }
};

// Has to offer the same names as Fisheye, since the typed tests are compiled once against each.
// This set carries no frame number, so its trailer is just the two time stamps.
struct Eyetracking {
  using Record = EyetrackingImageData;
  using Ref = EyetrackingImageDataRef;
  using Sample = qz::EyetrackingImage;
  static constexpr Kind kKind = Kind::EYETRACKING_CAMERA;
  static constexpr const char* kNoData = "Eye Tracking not started or no data received yet.";
  static constexpr const char* kWord = "eyetracking";
  static constexpr const char* kSizeText = "Eyetracking image size ";
  static int start(int id) { return qz_eyetracking_camera_init(id); }
  static int stop(int id) { return qz_eyetracking_camera_uninit(id); }
  static int copy(int id, Record* r) { return qz_get_eyetracking_camera_data(id, r); }
  static int ref(int id, Ref* r) { return qz_get_eyetracking_camera_data_ref(id, r); }
  // The negative host time shows whether the sign survives the trip through the library.
  static Sample sample(std::vector<qz::GrayScaleImage> images) {
    Sample s;
    s.timestamp = 8.125;
    s.hostTimestamp = -8125;
    s.images = std::move(images);
    return s;
  }
  template <typename R>
  static void expect_trailer(const R& r, const Sample& s) {
    EXPECT_EQ(s.timestamp, r.timestamp);
    EXPECT_EQ(s.hostTimestamp, r.timestamp_ticks);
  }
  // Same 16-byte comparison as for fisheye, without a trailing value to add.
  template <typename R>
  static bool trailer_untouched(const R& r, const R& before) {
    return std::memcmp(&r.timestamp, &before.timestamp, 16) == 0;
  }
};

// Fixture with one started camera. A test usually delivers a set through the simulator and then
// reads it with TypeParam::copy or TypeParam::ref. The base class depends on the template
// parameter, so test bodies must reach these members through this->.
template <typename Camera>
class ImageSetTest : public qztest::SimTest {
 protected:
  using Record = typename Camera::Record;
  using Ref = typename Camera::Ref;

  // The order matters: the device is attached before it is opened, and the id from open is what
  // the start call needs. A failed ASSERT here is fatal, and GoogleTest then skips the test body.
  void SetUp() override {
    SimTest::SetUp();
    attach(kSerial);
    id_ = open(kSerial);
    ASSERT_EQ(1, quietly([&] { return Camera::start(id_); }));
  }
  // Returns the sample so that the caller can check the trailer against it. It uses EXPECT because
  // GoogleTest's ASSERT macros return without a value and do not compile in a function that
  // returns one. The returned sample shares the image handles, so keeping it keeps the images
  // alive.
  typename Camera::Sample deliver(const std::vector<Picture>& pictures) {
    auto s = Camera::sample(images_of(pictures));
    EXPECT_EQ(1, qzsim::deliver(kSerial, Camera::kKind, s));
    return s;
  }
  // Images of exactly the capacity with consecutive seeds. Seed 10 and n = 5 give seeds 10 to 14,
  // so contents differ and entries filled in the wrong order show up.
  static std::vector<Picture> full_pictures(int n, uint32_t seed) {
    std::vector<Picture> out;
    for (int k = 0; k < n; ++k) out.push_back(picture(640, 480, seed + static_cast<uint32_t>(k)));
    return out;
  }
  // Fills with memset rather than field by field so that the padding gets the pattern too; one
  // test below checks padding bytes.
  Ref patterned_ref() {
    Ref r;
    std::memset(static_cast<void*>(&r), kPattern, sizeof r);
    return r;
  }
  int id_ = 0;
};

using SetCameras = ::testing::Types<Fisheye, Eyetracking>;
// Supplies the readable type suffix in test names. Whatever is not Fisheye is called Eyetracking,
// so a further type in SetCameras needs its own branch here.
class SetCameraNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, Fisheye> ? "Fisheye" : "Eyetracking";
  }
};
TYPED_TEST_SUITE(ImageSetTest, SetCameras, SetCameraNames);

// Before the first delivery both getters fail with -1 and print the camera's own message, one line
// per call. Neither may write to the caller's structure, which the whole-object comparisons at the
// end establish.
TYPED_TEST(ImageSetTest, NoSetYetAnswersMinusOneForCopyAndReference) {
  auto rec = patterned_record<typename TypeParam::Record>();
  const auto rec_before = copy_of(*rec);
  auto ref = this->patterned_ref();
  const auto ref_before = ref;
  qztest::Output out;
  EXPECT_EQ(-1, TypeParam::copy(this->id_, rec.get()));
  EXPECT_EQ(-1, TypeParam::ref(this->id_, &ref));
  EXPECT_EQ((std::vector<std::string>{TypeParam::kNoData, TypeParam::kNoData}), out.err_lines());
  out.finish();
  EXPECT_TRUE(same_bytes(*rec_before, *rec));
  EXPECT_TRUE(same_bytes(ref_before, ref));
}

// The copy's result is a byte total, not an image count: 307200 + 76800 = 384000. Entries beyond
// the delivered images keep their old contents instead of being cleared.
TYPED_TEST(ImageSetTest, TwoImagesFillTwoEntriesAndLeaveTheOthers) {
  const std::vector<Picture> pics = {picture(640, 480, 1), picture(320, 240, 2)};
  const auto sent = this->deliver(pics);
  auto rec = patterned_record<typename TypeParam::Record>();
  const auto before = copy_of(*rec);
  qztest::Output out;
  EXPECT_EQ(640 * 480 + 320 * 240, TypeParam::copy(this->id_, rec.get()));
  out.finish();
  EXPECT_TRUE(out.err().empty());
  expect_entry(rec->images[0], pics[0]);
  expect_entry(rec->images[1], pics[1]);
  EXPECT_TRUE(same_bytes(before->images[2], rec->images[2]));
  EXPECT_TRUE(same_bytes(before->images[3], rec->images[3]));
  TypeParam::expect_trailer(*rec, sent);
}

// A surplus image is a warning and not an error: the result is still the byte total, 4 x 307200 =
// 1228800, and the trailer is still written. Comparing with a one-element vector also proves that
// the warning is printed once.
TYPED_TEST(ImageSetTest, FiveImagesAreCutToFourWithOneWarning) {
  const auto pics = this->full_pictures(5, 10);
  const auto sent = this->deliver(pics);
  auto rec = patterned_record<typename TypeParam::Record>();
  qztest::Output out;
  EXPECT_EQ(4 * kFull, TypeParam::copy(this->id_, rec.get()));
  EXPECT_EQ(std::vector<std::string>{std::string("Warning: SDK returned 5 ") + TypeParam::kWord +
                                     " images, only 4 supported."},
            out.err_lines());
  out.finish();
  for (int k = 0; k < 4; ++k) expect_entry(rec->images[k], pics[static_cast<std::size_t>(k)]);
  TypeParam::expect_trailer(*rec, sent);
}

// Images are copied in order, and the size check happens per image. 640 x 481 = 307840 is 640
// bytes too many, so the first entry is complete, the second has its size but no pixels, and the
// third entry and the trailer are not reached.
TYPED_TEST(ImageSetTest, OversizedSecondImageStopsTheCopyAfterItsSize) {
  const std::vector<Picture> pics = {picture(640, 480, 20), picture(640, 481, 21)};
  this->deliver(pics);
  auto rec = patterned_record<typename TypeParam::Record>();
  const auto before = copy_of(*rec);
  qztest::Output out;
  EXPECT_EQ(-3, TypeParam::copy(this->id_, rec.get()));
  EXPECT_EQ(std::vector<std::string>{std::string(TypeParam::kSizeText) + "307840 exceeds buffer capacity 307200"},
            out.err_lines());
  out.finish();
  expect_entry(rec->images[0], pics[0]);
  // The refused image's size is written before the check fails, so the caller can read what was
  // too large.
  EXPECT_EQ(640, rec->images[1].width);
  EXPECT_EQ(481, rec->images[1].height);
  EXPECT_EQ(0, std::memcmp(rec->images[1].data, before->images[1].data, sizeof rec->images[1].data));
  EXPECT_TRUE(same_bytes(before->images[2], rec->images[2]));
  EXPECT_TRUE(TypeParam::trailer_untouched(*rec, *before));
}

// -1 x 1 gives -1, which is 4294967295 as an unsigned 32-bit number. Taken as unsigned it fails
// the capacity check with -3; taken as signed it would pass as less than 307200.
TYPED_TEST(ImageSetTest, NegativeWidthIsRefusedAsAHugeImage) {
  this->deliver({picture(4, 4, 30)});
  auto s = TypeParam::sample({});
  // Built by hand because picture() would turn the negative product into a huge allocation.
  qz::GrayScaleImage hostile;
  hostile.width = -1;
  hostile.height = 1;
  hostile.data = qzsim::make_buffer(16, 1);
  s.images.push_back(hostile);
  ASSERT_EQ(1, qzsim::deliver(kSerial, TypeParam::kKind, s));
  auto rec = patterned_record<typename TypeParam::Record>();
  qztest::Output out;
  EXPECT_EQ(-3, TypeParam::copy(this->id_, rec.get()));
  EXPECT_EQ(std::vector<std::string>{std::string(TypeParam::kSizeText) + "4294967295 exceeds buffer capacity 307200"},
            out.err_lines());
}

// A set without images is still a set: the result is 0 rather than -1, nothing is printed, and the
// time stamps are filled in. The four entries keep what they held.
TYPED_TEST(ImageSetTest, EmptySetWritesOnlyTheTrailer) {
  const auto sent = this->deliver({});
  auto rec = patterned_record<typename TypeParam::Record>();
  const auto before = copy_of(*rec);
  qztest::Output out;
  EXPECT_EQ(0, TypeParam::copy(this->id_, rec.get()));
  out.finish();
  EXPECT_TRUE(out.err().empty());
  TypeParam::expect_trailer(*rec, sent);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(same_bytes(before->images[k], rec->images[k])) << k;
}

// image_count is set to 0 while the entries keep their old contents, here the pattern. A reader
// must go by image_count and not by whether a pointer looks set.
TYPED_TEST(ImageSetTest, EmptySetReferenceFillsNoEntry) {
  const auto sent = this->deliver({});
  auto ref = this->patterned_ref();
  const auto before = ref;
  EXPECT_EQ(0, TypeParam::ref(this->id_, &ref));
  EXPECT_EQ(0, ref.image_count);
  TypeParam::expect_trailer(ref, sent);
  EXPECT_EQ(0, std::memcmp(ref.images, before.images, sizeof ref.images));
}

// The reference getter returns the number of images, 3 here, where the copy getter returns bytes.
TYPED_TEST(ImageSetTest, ReferenceHandsOutTheSdkBytes) {
  const std::vector<Picture> pics = {picture(64, 48, 40), picture(32, 24, 41), picture(16, 12, 42)};
  const auto sent = this->deliver(pics);
  auto ref = this->patterned_ref();
  const auto before = ref;
  qztest::Output out;
  EXPECT_EQ(3, TypeParam::ref(this->id_, &ref));
  out.finish();
  EXPECT_TRUE(out.err().empty());
  EXPECT_EQ(3, ref.image_count);
  for (int k = 0; k < 3; ++k) {
    const auto& p = pics[static_cast<std::size_t>(k)];
    // Compares addresses rather than contents, since equal contents would not rule out a copy.
    EXPECT_EQ(p.image.data.get(), ref.images[k].data);
    EXPECT_EQ(p.image.width, ref.images[k].width);
    EXPECT_EQ(p.image.height, ref.images[k].height);
  }
  EXPECT_TRUE(same_bytes(before.images[3], ref.images[3]));
  TypeParam::expect_trailer(ref, sent);
  // The four bytes between image_count and timestamp are never written.
  constexpr std::size_t kGap = offsetof(typename TypeParam::Ref, image_count) + sizeof ref.image_count;
  static_assert(offsetof(typename TypeParam::Ref, timestamp) == kGap + 4, "a 4-byte gap before the time stamp");
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<const unsigned char*>(&ref) + kGap,
                           reinterpret_cast<const unsigned char*>(&before) + kGap, 4));
}

// The reference is cut to four in the same way as the copy, with the same warning, and both the
// result and image_count give the reduced number. The last entry points at the fourth image, so it
// is the fifth that is dropped.
TYPED_TEST(ImageSetTest, ReferenceOfFiveImagesGivesFourWithOneWarning) {
  const auto pics = this->full_pictures(5, 50);
  this->deliver(pics);
  auto ref = this->patterned_ref();
  qztest::Output out;
  EXPECT_EQ(4, TypeParam::ref(this->id_, &ref));
  EXPECT_EQ(std::vector<std::string>{std::string("Warning: SDK returned 5 ") + TypeParam::kWord +
                                     " images, only 4 supported."},
            out.err_lines());
  out.finish();
  EXPECT_EQ(4, ref.image_count);
  EXPECT_EQ(pics[3].image.data.get(), ref.images[3].data);
}

// The device keeps a share of the referenced bytes per entry. A second call with two images
// replaces the shares of entries 0 and 1, while entries 2 and 3 still own images of the first set
// and their pointers stay readable.
TYPED_TEST(ImageSetTest, LaterReferenceCallReleasesOnlyTheEntriesItRefills) {
  // Weak pointers watch the images without keeping them alive. The contents are copied out
  // separately because the pictures themselves go away before the comparison.
  std::vector<std::weak_ptr<const uint8_t>> first_alive;
  std::vector<std::vector<uint8_t>> first_bytes;
  typename TypeParam::Ref ref = this->patterned_ref();
  {
    const auto pics = this->full_pictures(4, 60);
    for (const auto& p : pics) {
      first_alive.push_back(p.image.data);
      first_bytes.push_back(p.bytes);
    }
    // The returned sample is dropped at once on purpose: it shares the handles, and holding it
    // would keep the first set from expiring.
    this->deliver(pics);
    ASSERT_EQ(4, TypeParam::ref(this->id_, &ref));
  }  // our own handles on the first set are gone
  const auto first_call = ref;
  // This delivery takes the first set's place as the latest one, so from here on only the shares
  // taken for the reference can keep the old images alive.
  this->deliver({picture(8, 8, 70), picture(8, 8, 71)});
  ASSERT_EQ(2, TypeParam::ref(this->id_, &ref));

  EXPECT_TRUE(first_alive[0].expired());
  EXPECT_TRUE(first_alive[1].expired());
  for (int k = 2; k < 4; ++k) {
    // Has to come before the memcmp: if the image were gone, the fatal assertion ends the test
    // instead of reading freed memory.
    ASSERT_FALSE(first_alive[static_cast<std::size_t>(k)].expired()) << k;
    EXPECT_EQ(first_call.images[k].data, ref.images[k].data);
    EXPECT_EQ(0, std::memcmp(ref.images[k].data, first_bytes[static_cast<std::size_t>(k)].data(), kFull)) << k;
  }
}

TYPED_TEST(ImageSetTest, CopyKeepsNoShareOfTheImages) {
  const std::vector<Picture> pics = {picture(16, 16, 80), picture(16, 16, 81)};
  this->deliver(pics);
  // Counted after the delivery, so that shares taken by delivering are already included and the
  // comparison isolates the effect of the copy call.
  const long owners = pics[0].image.data.use_count();
  auto rec = patterned_record<typename TypeParam::Record>();
  // Two images of 16 x 16, so 256 + 256 bytes.
  ASSERT_EQ(512, TypeParam::copy(this->id_, rec.get()));
  EXPECT_EQ(owners, pics[0].image.data.use_count());
}

// The library's own rule, as for colour and depth: an image with an empty
// byte handle has no bytes, so its entry shows 0 x 0 (whatever its size says)
// in the copy and in the reference, keeps its place in the set and counts no
// bytes; its pixel bytes are left alone.
TYPED_TEST(ImageSetTest, ImageWithEmptyHandleShowsAsZeroByZeroWithNoBytesInTheCopy) {
  // Its handle is never set and stays empty, while the size claims 20 x 10 = 200 bytes.
  Picture hollow;
  hollow.image.width = 20;
  hollow.image.height = 10;
  const std::vector<Picture> pics = {picture(8, 8, 90), hollow};
  const auto sent = this->deliver(pics);
  auto rec = patterned_record<typename TypeParam::Record>();
  const auto before = copy_of(*rec);
  qztest::Output out;
  // 64 bytes come from the 8 x 8 image and none from the hollow one.
  EXPECT_EQ(64, TypeParam::copy(this->id_, rec.get()));
  out.finish();
  EXPECT_TRUE(out.err().empty());
  expect_entry(rec->images[0], pics[0]);
  EXPECT_EQ(0, rec->images[1].width);
  EXPECT_EQ(0, rec->images[1].height);
  EXPECT_EQ(0, std::memcmp(rec->images[1].data, before->images[1].data, sizeof rec->images[1].data));
  TypeParam::expect_trailer(*rec, sent);
}

// The caller's entry becomes null, yet the device's share for that entry is not given up. A
// pointer that the caller took from the earlier call therefore stays readable even though the new
// reference no longer shows it.
TYPED_TEST(ImageSetTest, ImageWithEmptyHandleIsReferencedAsNullZeroByZeroAndKeepsTheHolder) {
  std::weak_ptr<const uint8_t> earlier_second;
  typename TypeParam::Ref ref = this->patterned_ref();
  {
    const std::vector<Picture> pics = {picture(8, 8, 100), picture(8, 8, 101)};
    earlier_second = pics[1].image.data;
    this->deliver(pics);
    ASSERT_EQ(2, TypeParam::ref(this->id_, &ref));
  }
  // Saved now, because the second reference call overwrites the field with null.
  const uint8_t* earlier_pointer = ref.images[1].data;
  Picture hollow;
  hollow.image.width = 20;
  hollow.image.height = 10;
  const std::vector<Picture> next = {picture(8, 8, 102), hollow};
  this->deliver(next);
  // The hollow image still counts, so the result is 2 and not 1.
  EXPECT_EQ(2, TypeParam::ref(this->id_, &ref));
  EXPECT_EQ(next[0].image.data.get(), ref.images[0].data);
  EXPECT_EQ(nullptr, ref.images[1].data);
  EXPECT_EQ(0, ref.images[1].width);
  EXPECT_EQ(0, ref.images[1].height);
  // Entry 1's earlier bytes are still held: nothing replaced them.
  ASSERT_FALSE(earlier_second.expired());
  EXPECT_EQ(earlier_second.lock().get(), earlier_pointer);
}

// Stopping discards the latest set: the getters answer exactly as if nothing had ever been
// delivered, with the same text.
TYPED_TEST(ImageSetTest, StoppedCameraAnswersMinusOne) {
  this->deliver({picture(8, 8, 110)});
  ASSERT_EQ(1, quietly([&] { return TypeParam::stop(this->id_); }));
  auto rec = patterned_record<typename TypeParam::Record>();
  const auto before = copy_of(*rec);
  auto ref = this->patterned_ref();
  qztest::Output out;
  EXPECT_EQ(-1, TypeParam::copy(this->id_, rec.get()));
  EXPECT_EQ(-1, TypeParam::ref(this->id_, &ref));
  EXPECT_EQ((std::vector<std::string>{TypeParam::kNoData, TypeParam::kNoData}), out.err_lines());
  out.finish();
  EXPECT_TRUE(same_bytes(*before, *rec));
}

// The null check runs before the id lookup; otherwise id 9999 would give -9 and print a line.
TYPED_TEST(ImageSetTest, NullRecordWithUnknownIdIsMinusTwoAndSilent) {
  qztest::Output out;
  EXPECT_EQ(-2, TypeParam::copy(9999, nullptr));
  EXPECT_EQ(-2, TypeParam::ref(9999, nullptr));
  EXPECT_TRUE(out.err().empty());
}

// With valid pointers the unknown id is reported by the lookup, one line per call.
TYPED_TEST(ImageSetTest, UnknownIdIsMinusNine) {
  auto rec = patterned_record<typename TypeParam::Record>();
  auto ref = this->patterned_ref();
  qztest::Output out;
  EXPECT_EQ(-9, TypeParam::copy(9999, rec.get()));
  EXPECT_EQ(-9, TypeParam::ref(9999, &ref));
  EXPECT_EQ((std::vector<std::string>{"Invalid instance_id: 9999", "Invalid instance_id: 9999"}), out.err_lines());
}

// ---- fisheye metadata ------------------------------------------------------------------

class FisheyeMetadataTest : public ImageSetTest<Fisheye> {
 protected:
  // Start values that are neither zero nor equal to each other, so a test can tell zeroed from
  // untouched and widths from heights.
  std::array<int, 4> widths_{{7, 7, 7, 7}};
  std::array<int, 4> heights_{{9, 9, 9, 9}};
  // Hands over bare pointers without a length; each array must have room for four ints.
  int metadata(int id) { return qz_get_fisheye_metadata(id, widths_.data(), heights_.data()); }
};

constexpr std::array<int, 4> kZeros{{0, 0, 0, 0}};

// Unlike the copy and reference getters, which leave the caller's memory alone on -1, this one
// clears both arrays even when it fails.
TEST_F(FisheyeMetadataTest, NoSetYetZeroesBothArraysAndAnswersMinusOne) {
  qztest::Output out;
  EXPECT_EQ(-1, metadata(id_));
  EXPECT_EQ(std::vector<std::string>{Fisheye::kNoData}, out.err_lines());
  EXPECT_EQ(kZeros, widths_);
  EXPECT_EQ(kZeros, heights_);
}

// A full set was delivered before the stop, so this also shows that its 640 x 480 sizes are not
// reported any more.
TEST_F(FisheyeMetadataTest, StoppedCamerasZeroBothArrays) {
  deliver(full_pictures(4, 120));
  ASSERT_EQ(1, quietly([&] { return qz_fisheye_cameras_uninit(id_); }));
  qztest::Output out;
  EXPECT_EQ(-1, metadata(id_));
  out.finish();
  EXPECT_EQ(kZeros, widths_);
  EXPECT_EQ(kZeros, heights_);
}

// Success is 0, not an image count. Entries without an image read 0 x 0, which is how a caller can
// see where the set ends.
TEST_F(FisheyeMetadataTest, TwoImagesLeaveEntriesTwoAndThreeZero) {
  deliver({picture(64, 48, 130), picture(32, 24, 131)});
  EXPECT_EQ(0, metadata(id_));
  EXPECT_EQ((std::array<int, 4>{{64, 32, 0, 0}}), widths_);
  EXPECT_EQ((std::array<int, 4>{{48, 24, 0, 0}}), heights_);
}

// The fifth image, 14 x 24, is left out silently, whereas the copy and reference getters print a
// warning. The sizes differ from image to image, so the order is checked too.
TEST_F(FisheyeMetadataTest, FiveImagesGiveTheFirstFourWithoutWarning) {
  std::vector<Picture> pics;
  for (int k = 0; k < 5; ++k) pics.push_back(picture(10 + k, 20 + k, 140 + static_cast<uint32_t>(k)));
  deliver(pics);
  qztest::Output out;
  EXPECT_EQ(0, metadata(id_));
  out.finish();
  EXPECT_TRUE(out.err().empty());
  EXPECT_EQ((std::array<int, 4>{{10, 11, 12, 13}}), widths_);
  EXPECT_EQ((std::array<int, 4>{{20, 21, 22, 23}}), heights_);
}

// The null check comes first, ahead of both the id lookup (the second call would otherwise give
// -9) and the zeroing (widths_ still holds its 7s).
TEST_F(FisheyeMetadataTest, NullArrayIsMinusTwoAndSilent) {
  qztest::Output out;
  EXPECT_EQ(-2, qz_get_fisheye_metadata(id_, nullptr, heights_.data()));
  EXPECT_EQ(-2, qz_get_fisheye_metadata(9999, widths_.data(), nullptr));
  EXPECT_TRUE(out.err().empty());
  EXPECT_EQ((std::array<int, 4>{{7, 7, 7, 7}}), widths_);
}

// The one failure with valid pointers that leaves the arrays as they were, in contrast to the -1
// cases above.
TEST_F(FisheyeMetadataTest, UnknownIdIsMinusNineWithOneLine) {
  qztest::Output out;
  EXPECT_EQ(-9, metadata(9999));
  EXPECT_EQ(std::vector<std::string>{"Invalid instance_id: 9999"}, out.err_lines());
  // Zeroing is the device's first step; without a device nothing is written.
  EXPECT_EQ((std::array<int, 4>{{7, 7, 7, 7}}), widths_);
  EXPECT_EQ((std::array<int, 4>{{9, 9, 9, 9}}), heights_);
}

}  // namespace
