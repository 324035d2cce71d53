// The recording file on its own: what a Writer stores a Reader gives back
// byte for byte, and every kind of damaged or foreign file is refused with
// one line naming the file and the problem.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "qzlib.h"
#include "qzrec.h"
#include "damaged.h"
#include "recording_support.h"
#include "qzrec_records.h"

namespace {

namespace fs = std::filesystem;
using qztest::TempDir;


// Checks the recording file without a device: content goes in through qzrec::Writer, the file is
// reopened with qzrec::Reader, and a Cursor walks one stream at a time. The helpers compute
// records and pixels from the sample number alone, so the reading side can rebuild the expected
// bytes without keeping a copy. Image records first go through qzrec::flatten, which splits them
// into a storable record and the pieces of memory holding their pixels. The last tests alter
// finished files and look at the error that comes out.
jb_qz::ImuData imu_record(uint64_t n) {
  jb_qz::ImuData r;
  // Clears padding as well as fields: the read-back test compares whole records with memcmp, so
  // stray padding bytes would make equal records differ.
  std::memset(&r, 0, sizeof r);
  // Both stamps name the same instant, n milliseconds: n = 40 gives 0.04 here and 40000000 in the
  // nanosecond count below.
  const double t = 0.001 * static_cast<double>(n);
  const int64_t ns = static_cast<int64_t>(n) * 1000000;
  std::memcpy(reinterpret_cast<unsigned char*>(&r) + offsetof(jb_qz::ImuData, timestamp), &t, sizeof t);
  std::memcpy(reinterpret_cast<unsigned char*>(&r) + offsetof(jb_qz::ImuData, timestamp_ticks), &ns, sizeof ns);
  r.flags[0] = static_cast<uint8_t>(n);
  return r;
}

// Runs of seven equal bytes that climb by one and wrap at 256. For n = 250, bytes 0 to 6 are 250
// and byte 42 is 0 (42 / 7 + 250 = 256). The number shifts the whole pattern, so neighbouring
// frames differ, and the runs keep it compressible.
std::vector<uint8_t> pixels(uint64_t n, std::size_t size) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i / 7 + n) & 0xff);
  return bytes;
}

// 9216 bytes; must agree with the width and height write_fixture puts in the image record.
constexpr std::size_t kImageBytes = 64 * 48 * 3;
constexpr int kSamples = 40;

// A small recording: an IMU-like fixed record and a colour image stream.
void write_fixture(const std::string& path, int samples = kSamples) {
  qzrec::Writer w(path);
  w.set_meta("serial", std::string("QZREC01"));
  w.set_device_info({{"model", "test"}, {"serial", "QZREC01"}});
  const int imu = w.add_stream(qzrec::describe<jb_qz::ImuData>("imu_sensor", "Imu Sensor", "ImuData"));
  const int color =
      w.add_stream(qzrec::describe<jb_qz::ColorImageDataRef>("color_camera", "Color Camera", "ColorImageDataRef"));
  for (int i = 1; i <= samples; ++i) {
    const jb_qz::ImuData r = imu_record(static_cast<uint64_t>(i));
    qzrec::SampleIn s;
    s.sequence = static_cast<uint64_t>(i);
    s.has_device_time = qzrec::stamps_of(r, s.device_time, s.device_ns);
    s.stored_ns = 1000 + i * 1000000;
    // The sample only points at r, which dies with this iteration, while commits come every tenth
    // one. The fixture therefore relies on add taking the bytes before it returns.
    s.record = &r;
    s.record_size = sizeof r;
    w.add(imu, s);

    const std::vector<uint8_t> image = pixels(static_cast<uint64_t>(i), kImageBytes);
    jb_qz::ColorImageDataRef ref{};
    ref.data = image.data();
    ref.size = static_cast<uint32_t>(image.size());
    ref.width = 64;
    ref.height = 48;
    ref.timestamp = 0.5 * i;
    // The LL suffix matters: at i = 40 the value is 20000000000, beyond 32 bits.
    ref.timestamp_ticks = 500000000LL * i;
    jb_qz::ColorImageDataRef stored;
    qzrec::Piece pieces[QZ_MAX_IMAGES];
    const std::size_t n = qzrec::flatten(ref, stored, pieces);
    // A failed ASSERT returns from this helper only; the calling test carries on with an
    // unfinished file.
    ASSERT_EQ(n, 1u);
    qzrec::SampleIn c;
    c.sequence = static_cast<uint64_t>(2 * i);  // every other number: gaps
    c.has_device_time = qzrec::stamps_of(stored, c.device_time, c.device_ns);
    c.stored_ns = 2000 + i * 1000000;
    c.record = &stored;
    c.record_size = sizeof stored;
    c.payload = pieces[0].bytes;
    c.payload_size = pieces[0].size;
    w.add(color, c);
    // Forty samples commit at 10, 20, 30 and 40. With fewer than ten this never fires, and the
    // content reaches the file through close alone.
    if (i % 10 == 0) w.commit();
  }
  w.add_setting(5000, "color_camera", "brightness", "7");
  // A count handed in by the caller, independent of the sequence numbers: the IMU stream reads
  // back 3 dropped yet no gaps.
  w.set_dropped(imu, 3);
  w.close();
}

// Reads every sample of every stream; returns how many.
uint64_t read_all(const std::string& path) {
  // Errors from opening or reading are left to propagate, which the damage test depends on to tell
  // refused files from readable ones.
  qzrec::Reader r(path);
  uint64_t n = 0;
  for (const auto& s : r.streams()) {
    qzrec::Reader::Cursor c(r, s.id);
    qzrec::Sample sample;
    while (c.next(sample)) ++n;
  }
  return n;
}

TEST(RecordingFile, WhatIsWrittenIsReadBackByteForByte) {
  TempDir dir;
  const std::string path = dir.file("a.qzrec");
  write_fixture(path);
  qzrec::Reader r(path);
  EXPECT_EQ(r.schema_version(), qzrec::kSchemaVersion);
  EXPECT_EQ(r.meta_text("serial"), "QZREC01");
  EXPECT_EQ(r.device_info().at("model"), "test");
  ASSERT_EQ(r.streams().size(), 2u);

  const qzrec::StreamInfo* imu = r.stream("imu_sensor");
  ASSERT_NE(imu, nullptr);
  EXPECT_EQ(imu->samples, uint64_t{kSamples});
  EXPECT_EQ(imu->dropped, 3u);
  EXPECT_EQ(imu->gaps(), 0u);
  EXPECT_EQ(imu->desc.record_size, sizeof(jb_qz::ImuData));
  EXPECT_EQ(imu->desc.payload, qzrec::Payload::kNone);
  {
    qzrec::Reader::Cursor c(r, imu->id);
    qzrec::Sample s;
    for (int i = 1; i <= kSamples; ++i) {
      ASSERT_TRUE(c.next(s));
      const jb_qz::ImuData expected = imu_record(static_cast<uint64_t>(i));
      EXPECT_EQ(s.sequence, static_cast<uint64_t>(i));
      // Has to stop the test on a mismatch, because the memcmp below reads sizeof expected bytes
      // from the record.
      ASSERT_EQ(s.record.size(), sizeof expected);
      EXPECT_EQ(std::memcmp(s.record.data(), &expected, sizeof expected), 0) << i;
      EXPECT_TRUE(s.has_device_time);
      EXPECT_EQ(s.device_ns, static_cast<int64_t>(i) * 1000000);
      EXPECT_EQ(s.stored_ns, 1000 + i * 1000000);
      EXPECT_TRUE(s.payload.empty());
    }
    EXPECT_FALSE(c.next(s));
  }

  const qzrec::StreamInfo* color = r.stream("color_camera");
  ASSERT_NE(color, nullptr);
  EXPECT_EQ(color->desc.payload, qzrec::Payload::kZstd);
  // Sequences run 2, 4, ... 80, so one number is missing between each neighbouring pair: 39 for 40
  // samples. The missing 1 before the first sample is not counted.
  EXPECT_EQ(color->gaps(), uint64_t{kSamples - 1});
  EXPECT_EQ(color->raw_payload_bytes, uint64_t{kSamples} * kImageBytes);
  EXPECT_LT(color->payload_bytes, color->raw_payload_bytes);  // the pattern compresses
  {
    qzrec::Reader::Cursor c(r, color->id);
    qzrec::Sample s;
    for (int i = 1; i <= kSamples; ++i) {
      ASSERT_TRUE(c.next(s));
      EXPECT_EQ(s.sequence, static_cast<uint64_t>(2 * i));
      EXPECT_EQ(s.payload, pixels(static_cast<uint64_t>(i), kImageBytes)) << i;
      jb_qz::ColorImageDataRef stored;
      ASSERT_EQ(s.record.size(), sizeof stored);
      std::memcpy(&stored, s.record.data(), sizeof stored);
      // The writer's address would mean nothing in a file, so flatten leaves 1 in the pointer as a
      // mark. It must not be dereferenced; the pixels are in the sample's payload.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(stored.data), 1u);  // had bytes
      EXPECT_EQ(stored.size, kImageBytes);
      EXPECT_EQ(stored.timestamp_ticks, 500000000LL * i);
    }
    EXPECT_FALSE(c.next(s));
  }
  const auto settings = r.settings();
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].name, "brightness");
  EXPECT_EQ(settings[0].value, "7");
}

TEST(RecordingFile, ShapesFollowTheRecordTypes) {
  EXPECT_EQ(qzrec::shape_of<jb_qz::PoseData>(), qzrec::Shape::kFixed);
  EXPECT_EQ(qzrec::shape_of<jb_qz::ImuData>(), qzrec::Shape::kFixed);
  EXPECT_EQ(qzrec::shape_of<jb_qz::ColorImageDataRef>(), qzrec::Shape::kImage);
  EXPECT_EQ(qzrec::shape_of<jb_qz::DepthImageDataRef>(), qzrec::Shape::kImage);
  EXPECT_EQ(qzrec::shape_of<jb_qz::FisheyeImagesDataRef>(), qzrec::Shape::kImageSet);
  EXPECT_EQ(qzrec::shape_of<jb_qz::EyetrackingImageDataRef>(), qzrec::Shape::kImageSet);
  double t;
  int64_t ns;
  // A clamp record carries no device time, so the result is false; t and ns are uninitialised and
  // must not be read after it.
  EXPECT_FALSE(qzrec::stamps_of(jb_qz::ClampData{1, 2}, t, ns));
}

TEST(RecordingFile, ImageSetsStoreOnlyTheEntriesWithBytes) {
  std::vector<uint8_t> a(4 * 3, 0xaa), c(2 * 2, 0xcc);
  jb_qz::FisheyeImagesDataRef ref{};
  ref.image_count = 3;
  ref.images[0] = {a.data(), 4, 3};
  ref.images[1] = {nullptr, 5, 5};  // an image without bytes
  ref.images[2] = {c.data(), 2, 2};
  ref.images[3] = {a.data(), 4, 3};  // past image_count: not part of the set
  jb_qz::FisheyeImagesDataRef stored;
  qzrec::Piece pieces[QZ_MAX_IMAGES];
  // Pieces are packed: slot 1 has no bytes and is skipped, so pieces[1] belongs to images[2].
  ASSERT_EQ(qzrec::flatten(ref, stored, pieces), 2u);
  EXPECT_EQ(pieces[0].bytes, a.data());
  EXPECT_EQ(pieces[0].size, 12u);
  EXPECT_EQ(pieces[1].bytes, c.data());
  EXPECT_EQ(pieces[1].size, 4u);
  // Unlike the pieces, the marks stay at their original slots, which is how a reader can tell
  // which image each stretch of payload belongs to.
  const uintptr_t flags[4] = {1, 0, 1, 0};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(reinterpret_cast<uintptr_t>(stored.images[k].data), flags[k]) << k;
  std::vector<uint8_t> payload;
  // Joins the pieces in order with nothing between them: 12 bytes of 0xaa, then 4 of 0xcc, so the
  // seam lies between offsets 11 and 12.
  qzrec::gather(pieces, 2, payload);
  EXPECT_EQ(payload.size(), 16u);
  EXPECT_EQ(payload[11], 0xaa);
  EXPECT_EQ(payload[12], 0xcc);
}

TEST(RecordingFile, WriterRefusesToOverwriteAndWrongRecordSizes) {
  TempDir dir;
  const std::string path = dir.file("a.qzrec");
  {
    qzrec::Writer w(path);
    const int imu = w.add_stream(qzrec::describe<jb_qz::ImuData>("imu_sensor", "Imu Sensor", "ImuData"));
    const jb_qz::PoseData wrong{};
    qzrec::SampleIn s;
    s.sequence = 1;
    s.record = &wrong;
    s.record_size = sizeof wrong;
    EXPECT_THROW(w.add(imu, s), qzrec::Error);
    // An id that add_stream never returned is refused with the same exception type as a bad
    // record.
    EXPECT_THROW(w.add(imu + 7, s), qzrec::Error);
  }
  try {
    qzrec::Writer again(path);
    // Reached only if the constructor did not throw.
    FAIL() << "an existing file was opened for writing";
  } catch (const qzrec::Error& e) {
    EXPECT_EQ(std::string(e.what()), path + ": already exists; not overwritten");
  }
}

// Readers see every commit while the writer goes on; the uncommitted rest
// is invisible.
TEST(RecordingFile, ReadersSeeCommittedSamplesWhileRecording) {
  TempDir dir;
  const std::string path = dir.file("live.qzrec");
  qzrec::Writer w(path);
  const int clamp = w.add_stream(qzrec::describe<jb_qz::ClampData>("clamp_stream", "Clamp Stream", "ClampData"));
  auto add = [&](uint64_t seq) {
    const jb_qz::ClampData r{double(seq), 1.0 - double(seq)};
    qzrec::SampleIn s;
    s.sequence = seq;
    s.stored_ns = static_cast<int64_t>(seq);
    s.record = &r;
    s.record_size = sizeof r;
    w.add(clamp, s);
  };
  for (uint64_t i = 1; i <= 5; ++i) add(i);
  w.commit();
  // Samples 6 to 9 stay in the open transaction, so the reader below must still count 5.
  for (uint64_t i = 6; i <= 9; ++i) add(i);
  {
    qzrec::Reader r(path);
    ASSERT_NE(r.stream("clamp_stream"), nullptr);
    EXPECT_EQ(r.stream("clamp_stream")->samples, 5u);
    EXPECT_FALSE(r.stream("clamp_stream")->desc.payload != qzrec::Payload::kNone);
  }
  // A zero interval makes any open batch due at once: this call commits the four pending samples
  // and returns true.
  EXPECT_TRUE(w.commit_if_due(std::chrono::seconds(0)));
  EXPECT_FALSE(w.commit_if_due(std::chrono::seconds(0)));  // nothing open
  // Opened after the second commit, so its stream totals include all nine samples.
  qzrec::Reader r(path);
  EXPECT_EQ(r.stream("clamp_stream")->samples, 9u);
}

// ---- damaged and foreign files ---------------------------------------------------------

void write_bytes(const std::string& path, const std::string& bytes) {
  // Truncation matters because the damage test reuses one path: a shorter cut must not keep the
  // tail of the previous attempt.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The table the Python reader's tests and the fuzzer use too (damaged.h).
TEST(RecordingFile, DamagedFilesGiveOneLineNamingFileAndProblem) {
  for (const qzdamage::Damage& d : qzdamage::damages()) {
    SCOPED_TRACE(d.name);
    // A new directory for each damage, so nothing left beside one damaged file can affect the
    // next.
    TempDir dir;
    const std::string path = dir.file("damaged.qzrec");
    qzdamage::write_fixture(path);
    d.apply(path);
    const std::string line = qzdamage::read_everything(path);
    // rfind with position 0 matches only at the start of the line, so this is a prefix test;
    // further detail may follow the problem text.
    EXPECT_EQ(line.rfind(path + ": " + d.problem, 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  // The fixture itself reads.
  TempDir dir;
  qzdamage::write_fixture(dir.file("good.qzrec"));
  EXPECT_EQ(qzdamage::read_everything(dir.file("good.qzrec")), "ok");
}

// Every single-byte change and every cut of a small recording either reads
// or is refused with an Error: never a crash, never another exception.
TEST(RecordingFile, NoDamageCrashesTheReader) {
  TempDir dir;
  const std::string good = dir.file("good.qzrec");
  write_fixture(good, 6);
  const std::string bytes = read_bytes(good);
  const std::string path = dir.file("bad.qzrec");
  int refused = 0, read = 0;
  // Catches qzrec::Error alone. Any other exception escapes the lambda and fails the test.
  auto attempt = [&](const std::string& damaged) {
    write_bytes(path, damaged);
    try {
      read_all(path);
      ++read;
    } catch (const qzrec::Error&) {
      ++refused;
    }
  };
  // Tries offsets 0, 997, 1994 and so on. The step is odd, so successive hits land at different
  // places within the database pages.
  for (std::size_t at = 0; at < bytes.size(); at += 997) {
    std::string damaged = bytes;
    // XOR with a non-zero value always changes the byte, whatever it held.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
    attempt(damaged);
  }
  // Adding 1 keeps the step above zero for tiny files. A 26000-byte file gives a step of 2001 and
  // 13 cuts, from the empty file up to 24012 bytes; the full length is never tried.
  for (std::size_t cut = 0; cut < bytes.size(); cut += bytes.size() / 13 + 1) attempt(bytes.substr(0, cut));
  // Both counters must move: if all attempts ended the same way, one of the two outcomes would
  // have gone untested.
  EXPECT_GT(refused, 0);
  EXPECT_GT(read, 0);  // a flipped byte in unused space is no damage
}

}  // namespace
