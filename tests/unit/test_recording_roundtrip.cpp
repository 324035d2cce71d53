// Recording and playback end to end: the recorder takes every sample of a
// simulated device running at ten times its rates through the sample
// queues; the recording, played back as fast as possible, gives the same
// samples again out of the queues, in order, with the same numbers.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "qzrec.h"
#include "recording_support.h"
#include "qzrec_records.h"
#include "qztest.h"
#include "recorder.h"

namespace {

namespace fs = std::filesystem;
using qztest::TempDir;
using qztest::quietly;
using Clock = std::chrono::steady_clock;


// Streams small enough per sample that the recorder keeps up at ten times
// their rates on a small machine: every fixed record, and depth images and
// audio for the payload path. (The large cameras are played back by the
// playback tests from recordings made at their own rates.)
const std::vector<std::string> kStems = {"slam",          "imu_sensor",          "event_stream",
                                         "orientation_stream", "external_stream",  "clamp_stream",
                                         "spheretrack_stream", "gaze_stream",      "gesture_stream",
                                         "gps_distance_stream", "terrestrial_magnetism_stream", "tof_camera",
                                         "mic_stream"};

int stream_of(const std::string& stem) {
  for (qzsim::Kind k : qzsim::all_kinds())
    if (stem == qzsim::kind_name(k)) return static_cast<int>(k);
  return -1;
}

int start(int id, int stream) { return quietly([&] { return qztest::start_stream(id, stream); }); }
int stop(int id, int stream) { return quietly([&] { return qztest::stop_stream(id, stream); }); }

template <typename R, typename = void>
struct has_bookkeeping : std::false_type {};
template <typename R>
struct has_bookkeeping<R, std::void_t<decltype(std::declval<R&>().sequence), decltype(std::declval<R&>().stored_at_ns)>>
    : std::true_type {};

struct Popped {
  uint64_t sequence = 0;
  std::vector<uint8_t> record;
  std::vector<uint8_t> payload;
};

// A record's own number and store time are the library's bookkeeping of the
// run that read it: cleared on both sides before comparing.
template <typename Record>
void clear_bookkeeping(std::vector<uint8_t>& bytes) {
  if constexpr (has_bookkeeping<Record>::value) {
    Record r;
    if (bytes.size() != sizeof r) return;
    std::memcpy(static_cast<void*>(&r), bytes.data(), sizeof r);
    r.sequence = 0;
    r.stored_at_ns = 0;
    std::memcpy(bytes.data(), &r, sizeof r);
  } else {
    (void)bytes;
  }
}

// Pops one stream's queue until `want` samples came or the stream ends,
// each flattened as the recorder stores it.
struct Popper {
  std::function<std::vector<Popped>(int id, std::size_t want)> pop;
  void (*clear)(std::vector<uint8_t>&);
};

template <typename Record>
Popper popper(int (*pop)(int, Record*, jb_qz::QZSampleInfo*, int, int)) {
  return {[pop](int id, std::size_t want) {
    std::vector<Popped> out;
    std::vector<Record> records(QZ_QUEUE_MAX_STAGED);
    std::vector<jb_qz::QZSampleInfo> infos(QZ_QUEUE_MAX_STAGED);
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
    while (out.size() < want && Clock::now() < give_up) {
      std::memset(static_cast<void*>(records.data()), 0, records.size() * sizeof(Record));
      const int n = quietly([&] { return pop(id, records.data(), infos.data(), QZ_QUEUE_MAX_STAGED, 200); });
      if (n < 0) break;
      for (int i = 0; i < n; ++i) {
        Record flat;
        qzrec::Piece pieces[QZ_MAX_IMAGES];
        const std::size_t count = qzrec::flatten(records[static_cast<std::size_t>(i)], flat, pieces);
        Popped p;
        p.sequence = infos[static_cast<std::size_t>(i)].sequence;
        // Sized first, then copied: GCC's -O3 range assign warns of a null destination that cannot occur.
        p.record.resize(sizeof flat);
        std::memcpy(p.record.data(), &flat, sizeof flat);
        clear_bookkeeping<Record>(p.record);
        qzrec::gather(pieces, count, p.payload);
        out.push_back(std::move(p));
      }
    }
    return out;
  },
          &clear_bookkeeping<Record>};
}

const std::map<std::string, Popper>& poppers() {
  static const std::map<std::string, Popper> table = [] {
    std::map<std::string, Popper> t;
    const auto& rows = qzrec::reader_rows();
#define QZROUND_POPPER(reader, stem, Record, kind)                                           \
  if (qzrec::kept_row(#stem) >= 0 && rows[qzrec::kept_row(#stem)].getter == std::string(#reader)) \
    t[#stem] = popper<jb_qz::Record>(&qz_pop_##reader);
    QZREC_READER_TABLE(QZROUND_POPPER)
#undef QZROUND_POPPER
    return t;
  }();
  return table;
}

class RoundTrip : public qztest::SimTest {};

TEST_F(RoundTrip, EverySampleAndNumberComesBackFromTheQueues) {
  TempDir dir;
  const std::string path = dir.file("round.qzrec");
  // Record: ten times the nominal rates, for about two seconds and on until
  // every stream has more than two samples in the file, however late a
  // loaded machine delivers them.
  {
    attach("QZREC-ROUND", qzsim::all_kinds(), {{"model", "round trip"}});
    qzsim::set_generation(true, 10.0);
    const int id = open("QZREC-ROUND");
    qzrec::Writer writer(path);
    writer.set_meta("serial", std::string("QZREC-ROUND"));
    for (const std::string& stem : kStems)
      ASSERT_EQ(qz_enable_queue(id, stream_of(stem), qzrec::Recorder::queue_capacity(stem)), 0) << stem;
    qzrec::Recorder recorder(id, writer, kStems);
    for (const std::string& stem : kStems) ASSERT_EQ(start(id, stream_of(stem)), 1) << stem;
    recorder.start();
    const auto enough = [&recorder] {
      for (const qzrec::RecorderTotals& t : recorder.totals())
        if (t.samples <= 2) return false;
      return true;
    };
    const Clock::time_point begun = Clock::now();
    while (Clock::now() - begun < std::chrono::seconds(2) ||
           (!enough() && Clock::now() - begun < std::chrono::seconds(60)))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const std::string& stem : kStems) ASSERT_EQ(stop(id, stream_of(stem)), 1) << stem;
    recorder.finish();
    EXPECT_EQ(recorder.failure(), "");
    writer.close();
    close(id);
  }
  qzsim::reset();

  qzrec::Reader reader(path);
  qzsim::PlaybackOptions fast;
  fast.speed = 0;
  ASSERT_EQ(qzsim::attach_recording(path, fast), "QZREC-ROUND");
  const int id = open("QZREC-ROUND");
  for (const std::string& stem : kStems) {
    SCOPED_TRACE(stem);
    const qzrec::StreamInfo* info = reader.stream(stem);
    ASSERT_NE(info, nullptr);
    ASSERT_GT(info->samples, 2u);
    // A fixed record's queue holds more than the whole run: nothing may be
    // missing from those streams, whatever the machine's load.
    if (info->desc.payload == qzrec::Payload::kNone) {
      EXPECT_EQ(info->gaps(), 0u);
      EXPECT_EQ(info->dropped, 0u);
      EXPECT_EQ(info->first_sequence, 1u);
    }
    const int stream = stream_of(stem);
    // Room for the whole recording: the replay does not wait for the reader.
    ASSERT_EQ(qz_enable_queue(id, stream, static_cast<int>(info->samples) + 16), 0);
    ASSERT_EQ(start(id, stream), 1);
    const Popper& popper = poppers().at(stem);
    const std::vector<Popped> got = popper.pop(id, info->samples);
    ASSERT_EQ(got.size(), info->samples);
    qzrec::Reader::Cursor cursor(reader, info->id);
    qzrec::Sample stored;
    uint64_t rank = 0;
    for (const Popped& p : got) {
      ASSERT_TRUE(cursor.next(stored));
      ++rank;
      // The library numbers what it stores: with no gap in the recording,
      // the numbers are the recorded ones, counted from where the recording
      // of that stream began (a loaded recorder may miss its first samples).
      EXPECT_EQ(p.sequence, rank);
      if (info->gaps() == 0) {
        EXPECT_EQ(p.sequence + info->first_sequence - 1, stored.sequence);
      }
      std::vector<uint8_t> expected = stored.record;
      popper.clear(expected);
      EXPECT_EQ(p.record, expected) << "sample " << rank;
      EXPECT_EQ(p.payload, stored.payload) << "sample " << rank;
      if (::testing::Test::HasFailure()) break;
    }
    ASSERT_EQ(stop(id, stream), 1);
  }
}

// A recorder that cannot keep up (a stream far faster than its pump's
// rounds, into a small image-sized queue): the queue drops its oldest
// samples, and the file counts every sample the library stored but the
// recording lacks, the ones before its first as well as the gaps.
TEST_F(RoundTrip, TheFileCountsEverySampleTheQueueDropped) {
  TempDir dir;
  const std::string path = dir.file("behind.qzrec");
  attach("QZREC-BEHIND", qzsim::all_kinds(), {{"model", "behind"}});
  qzsim::set_generation(true, 100.0);  // audio at 5 kHz, its queue holds a few ms
  const int id = open("QZREC-BEHIND");
  const int mic = stream_of("mic_stream");
  uint64_t dropped = 0;
  {
    qzrec::Writer writer(path);
    ASSERT_EQ(qz_enable_queue(id, mic, qzrec::Recorder::queue_capacity("mic_stream")), 0);
    qzrec::Recorder recorder(id, writer, {"mic_stream"});
    ASSERT_EQ(start(id, mic), 1);
    recorder.start();
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
    while (recorder.totals()[0].samples < 200 && Clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(stop(id, mic), 1);
    recorder.finish();
    EXPECT_EQ(recorder.failure(), "");
    dropped = recorder.dropped();
    writer.close();
  }
  close(id);
  const qzrec::Reader reader(path);
  const qzrec::StreamInfo* info = reader.stream("mic_stream");
  ASSERT_NE(info, nullptr);
  EXPECT_GT(info->dropped, 0u);
  EXPECT_EQ(info->dropped, dropped);
  // The library numbers every sample it stores from 1, and the queue was on
  // before the stream started: what the file lacks is what was dropped.
  EXPECT_EQ(info->dropped, info->last_sequence - info->samples);
}

}  // namespace
