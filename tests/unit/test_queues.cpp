// Sample queues: every sample in order, drop-oldest with an exact count,
// pops woken by stop, close and disable, image bytes kept exactly as long as
// documented, and the same records as the getters.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "qztest.h"

using namespace jb_qz;

namespace {

using qztest::Output;

constexpr const char* kSerial = "QUEUE-1";
constexpr int kImu = QZ_STREAM_IMU_SENSOR;
constexpr int kColor = QZ_STREAM_COLOR_CAMERA;
constexpr int kFisheye = QZ_STREAM_FISHEYE_CAMERAS;

// Spreads the sample number over several fields, so a record can be traced back to its sample and
// checked for mixed content. Sample 7 gets 7000000 ticks, timestamp 0.007 and temperature 27.
qz::Imu imu_sample(int64_t n) {
  qz::Imu imu{};
  imu.hostTimestamp = n * 1000000;
  imu.timestamp = static_cast<double>(n) / 1000.0;
  imu.temperature = 20.0 + static_cast<double>(n);
  imu.accelerometerValid = 1;
  return imu;
}

// Copies the ticks out byte by byte through their offset, so the read does not depend on how the
// field is aligned inside the record.
int64_t imu_ticks(const ImuData& record) {
  int64_t ticks;
  std::memcpy(&ticks, reinterpret_cast<const unsigned char*>(&record) + offsetof(ImuData, timestamp_ticks),
              sizeof ticks);
  return ticks;
}

// Builds a one-row image with every byte set to `fill`, so looking at the first and last byte is
// enough to recognise a frame. The buffer counts in qzsim::live_buffers() for as long as some
// holder keeps it.
qz::ColorImage color_frame(std::size_t bytes, uint8_t fill, int64_t ticks) {
  qz::ColorImage image;
  // The width repeats the byte count, which lets a test identify a frame from its header alone
  // when the pixels are not copied.
  image.width = static_cast<int64_t>(bytes);
  image.height = 1;
  image.data = qzsim::make_buffer(bytes, fill);
  image.dataSize = static_cast<uint32_t>(bytes);
  image.hostTimestamp = ticks;
  image.timestamp = static_cast<double>(ticks) / 1e9;
  return image;
}

// Fixture with one simulated device, attached and opened anew for each test. Samples enter by
// serial through qzsim::deliver, while the queue calls under test use id_.
class QueueTest : public qztest::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The device must be attached to the simulator before it can be opened by the same serial.
    attach(kSerial);
    id_ = open(kSerial);
  }

  // Takes any stream's init function. These answer 1 on success, unlike the queue functions, which
  // answer 0. A failed ASSERT here leaves only this helper; the test body goes on.
  void start(int (*init)(int)) {
    Output quiet;
    ASSERT_EQ(init(id_), 1);
  }
  void stop(int (*uninit)(int)) {
    Output quiet;
    ASSERT_EQ(uninit(id_), 1);
  }

  // Both ends are included: deliver_imu(9, 10) delivers two samples, and equal ends deliver one.
  void deliver_imu(int64_t from, int64_t to) {
    for (int64_t n = from; n <= to; ++n) qzsim::deliver(kSerial, qzsim::Kind::IMU_SENSOR, imu_sample(n));
  }

  // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. The
  // struct starts zeroed, so a failed call does not hand back indeterminate counters.
  QZQueueStats queue_stats(int stream) {
    QZQueueStats s{};
    EXPECT_EQ(qz_get_queue_stats(id_, stream, &s), 0);
    return s;
  }

  // Blocks until `n` pops wait on the stream's queue, so a test wakes them
  // knowingly. Bounded by a generous deadline.
  void await_waiting(int stream, int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The queue's own count of waiting pops is the signal. Knowing that the popping thread has
    // started would not be enough, as it might not have reached its wait yet.
    while (queue_stats(stream).waiting != n) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no pop started waiting";
      std::this_thread::yield();
    }
  }

  int id_ = 0;
};

// ---- order, completeness, overflow ----------------------------------------------------

TEST_F(QueueTest, EverySampleInOrderWithConsecutiveSequencesAndStoreTimes) {
  // The queue is enabled before the stream starts, so sample 1 already enters it, and 1000 places
  // for 600 samples rule out drops.
  ASSERT_EQ(qz_enable_queue(id_, kImu, 1000), 0);
  start(qz_imu_sensor_init);
  deliver_imu(1, 600);

  std::vector<ImuData> records(600);
  std::vector<QZSampleInfo> infos(600);
  // One single pop, one larger than a hold of the lock, then batches of odd
  // sizes: nothing lost, nothing twice.
  ASSERT_EQ(qz_pop_imu_sensor_data(id_, &records[0], &infos[0], 1, 0), 1);
  ASSERT_EQ(qz_pop_imu_sensor_data(id_, &records[1], &infos[1], 400, 0), 400);
  int got = 401;
  // A pop may answer fewer than asked, so the loop advances by what it got. With full batches the
  // counts run 401, 478, 555, and then the last 45.
  while (got < 600) {
    const int n = qz_pop_imu_sensor_data(id_, &records[got], &infos[got], 77, 0);
    ASSERT_GT(n, 0) << "after " << got;
    got += n;
  }
  EXPECT_EQ(qz_pop_imu_sensor_data(id_, records.data(), infos.data(), 1, 0), 0) << "queue drained: time-out";

  QZStreamStats stream{};
  ASSERT_EQ(qz_get_stream_stats(id_, kImu, &stream), 0);
  for (int k = 0; k < 600; ++k) {
    EXPECT_EQ(imu_ticks(records[k]), (k + 1) * 1000000LL) << k;
    // The stream's sequence is that of the newest sample, so record 599 must equal it and record 0
    // must lie 599 below. Counting back from the newest avoids assuming where numbering starts.
    EXPECT_EQ(infos[k].sequence, stream.sequence - 599 + static_cast<uint64_t>(k)) << k;
    EXPECT_GT(infos[k].stored_at_ns, 0) << k;
    if (k > 0) {
      // Equal store times are allowed, since two samples can fall on the same clock reading.
      EXPECT_GE(infos[k].stored_at_ns, infos[k - 1].stored_at_ns) << k;
    }
  }
  EXPECT_EQ(stream.stored_at_ns, infos[599].stored_at_ns) << "the cache and the queue share the store time";
  const QZQueueStats q = queue_stats(kImu);
  EXPECT_EQ(q.pushed, 600u);
  EXPECT_EQ(q.popped, 600u);
  EXPECT_EQ(q.dropped, 0u);
  EXPECT_EQ(q.queued, 0);
}

// Runs queues below, at and far beyond their capacity, and checks both the counters and which
// samples survive.
TEST_F(QueueTest, FullQueueDropsTheOldestAndCountsExactly) {
  struct Case {
    int capacity;
    int delivered;
  };
  // The cases cover a queue filled exactly (1/1, 4/4), one overrun by a part of its size (4/10)
  // and one overrun many times (16/1000, which keeps 16 and drops 984).
  for (const Case c : {Case{1, 1}, Case{1, 5}, Case{4, 4}, Case{4, 10}, Case{16, 1000}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", delivered " << c.delivered);
    ASSERT_EQ(qz_enable_queue(id_, kImu, c.capacity), 0);
    start(qz_imu_sensor_init);
    deliver_imu(1, c.delivered);
    const int kept = std::min(c.capacity, c.delivered);
    QZQueueStats q = queue_stats(kImu);
    EXPECT_EQ(q.dropped, static_cast<uint64_t>(c.delivered - kept));
    EXPECT_EQ(q.queued, kept);
    // The balance that holds for a queue at rest: each pushed sample is popped, dropped or still
    // queued. For 10 samples into 4 places it reads 10 = 0 + 6 + 4.
    EXPECT_EQ(q.pushed, q.popped + q.dropped + static_cast<uint64_t>(q.queued));

    // One place more than the queue holds, so the pop can be asked for kept + 1 and must still
    // answer exactly kept.
    std::vector<ImuData> records(static_cast<std::size_t>(kept) + 1);
    std::vector<QZSampleInfo> infos(records.size());
    ASSERT_EQ(qz_pop_imu_sensor_data(id_, records.data(), infos.data(), kept + 1, 0), kept);
    // With capacity 4 and 10 delivered, the survivors are samples 7 to 10, so record k carries (7
    // + k) * 1000000 ticks.
    for (int k = 0; k < kept; ++k) EXPECT_EQ(imu_ticks(records[k]), (c.delivered - kept + 1 + k) * 1000000LL);
    // Runs that wrap around the ring keep each record beside its own info.
    QZStreamStats stream{};
    ASSERT_EQ(qz_get_stream_stats(id_, kImu, &stream), 0);
    for (int k = 0; k < kept; ++k)
      EXPECT_EQ(infos[k].sequence, stream.sequence - static_cast<uint64_t>(kept - 1 - k)) << k;
    // Stopping and disabling end the round completely. Without the disable, the next enable would
    // only resize this queue and carry its counters into the next case.
    stop(qz_imu_sensor_uninit);
    ASSERT_EQ(qz_disable_queue(id_, kImu), 0);
  }
}

// Enabling a queue that already exists resizes it in place: the newest samples that fit stay, the
// others count as dropped, and the counters run on.
TEST_F(QueueTest, NewCapacityKeepsTheNewestAndCountsTheRestAsDropped) {
  ASSERT_EQ(qz_enable_queue(id_, kImu, 8), 0);
  start(qz_imu_sensor_init);
  deliver_imu(1, 8);
  // Of samples 1 to 8, only 6, 7 and 8 fit into three places, which makes five drops.
  ASSERT_EQ(qz_enable_queue(id_, kImu, 3), 0);
  QZQueueStats q = queue_stats(kImu);
  EXPECT_EQ(q.capacity, 3);
  EXPECT_EQ(q.queued, 3);
  EXPECT_EQ(q.dropped, 5u);
  ASSERT_EQ(qz_enable_queue(id_, kImu, 10), 0);  // growing keeps all
  deliver_imu(9, 10);
  ImuData records[10];
  QZSampleInfo infos[10];
  // The three survivors of the shrink and samples 9 and 10 come out as one run, 6 to 10, although
  // the ring was rebuilt twice.
  ASSERT_EQ(qz_pop_imu_sensor_data(id_, records, infos, 10, 0), 5);
  QZStreamStats stream{};
  ASSERT_EQ(qz_get_stream_stats(id_, kImu, &stream), 0);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(imu_ticks(records[k]), (6 + k) * 1000000LL) << k;
    EXPECT_EQ(infos[k].sequence, stream.sequence - static_cast<uint64_t>(4 - k)) << "infos move with their samples";
  }
  q = queue_stats(kImu);
  // All ten deliveries are counted across three enables: only a disable followed by an enable
  // starts the counters again.
  EXPECT_EQ(q.pushed, 10u);
  EXPECT_EQ(q.dropped, 5u);
}

// Of nine samples, only 6 and 7 arrive while the stream is running and the queue enabled, and only
// these two may be handed out.
TEST_F(QueueTest, SamplesDeliveredWhileStoppedOrBeforeEnableNeverEnter) {
  deliver_imu(1, 3);  // not started
  start(qz_imu_sensor_init);
  deliver_imu(4, 5);  // started, no queue yet
  ASSERT_EQ(qz_enable_queue(id_, kImu, 16), 0);
  deliver_imu(6, 7);
  stop(qz_imu_sensor_uninit);
  deliver_imu(8, 9);  // stopped again
  ImuData records[16];
  // The info array is optional, and null is passed here. Stopping the stream does not empty its
  // queue, so the pop still answers with samples rather than with the stopped code.
  ASSERT_EQ(qz_pop_imu_sensor_data(id_, records, nullptr, 16, 0), 2) << "queued before the stop: still handed out";
  EXPECT_EQ(imu_ticks(records[0]), 6000000);
  EXPECT_EQ(imu_ticks(records[1]), 7000000);
  // Once drained, an empty queue on a stopped stream answers -1; on a running stream the same poll
  // would answer 0.
  EXPECT_EQ(qz_pop_imu_sensor_data(id_, records, nullptr, 16, 0), -1) << "empty and stopped";
}

// ---- result codes ---------------------------------------------------------------------------

TEST_F(QueueTest, ResultCodes) {
  ImuData record;
  QZQueueStats stats;
  EXPECT_EQ(qz_pop_imu_sensor_data(id_, &record, nullptr, 1, 0), -5) << "no queue";
  // Bad arguments answer -2 even while no queue is enabled, so they are checked before the -5 of
  // the call above.
  EXPECT_EQ(qz_pop_imu_sensor_data(id_, nullptr, nullptr, 1, 0), -2);
  EXPECT_EQ(qz_pop_imu_sensor_data(id_, &record, nullptr, 0, 0), -2);
  EXPECT_EQ(qz_pop_imu_sensor_data(id_, &record, nullptr, -3, 0), -2);
  EXPECT_EQ(qz_enable_queue(id_, kImu, 0), -2);
  // One above the limit is refused, while the limit itself is accepted further down, so the range
  // is 1 to QZ_QUEUE_MAX_CAPACITY inclusive.
  EXPECT_EQ(qz_enable_queue(id_, kImu, QZ_QUEUE_MAX_CAPACITY + 1), -2);
  // Stream numbers run from 0 to QZ_STREAM_COUNT - 1; the values just outside both ends answer -4.
  EXPECT_EQ(qz_enable_queue(id_, -1, 4), -4);
  EXPECT_EQ(qz_enable_queue(id_, QZ_STREAM_COUNT, 4), -4);
  EXPECT_EQ(qz_disable_queue(id_, QZ_STREAM_COUNT), -4);
  EXPECT_EQ(qz_get_queue_stats(id_, QZ_STREAM_COUNT, &stats), -4);
  EXPECT_EQ(qz_get_queue_stats(id_, kImu, nullptr), -2);
  {
    Output quiet;
    // An id that was never opened answers -9 from each of the three calls, with arguments that are
    // otherwise valid.
    EXPECT_EQ(qz_enable_queue(id_ + 100, kImu, 4), -9);
    EXPECT_EQ(qz_pop_imu_sensor_data(id_ + 100, &record, nullptr, 1, 0), -9);
    EXPECT_EQ(qz_get_queue_stats(id_ + 100, kImu, &stats), -9);
  }
  ASSERT_EQ(qz_enable_queue(id_, kImu, QZ_QUEUE_MAX_CAPACITY), 0);
  EXPECT_EQ(qz_pop_imu_sensor_data(id_, &record, nullptr, 1, 0), -1) << "stream never started";
  // A timeout of -1 normally waits without limit, but a stream that was never started must answer
  // at once, or this call would hang the test.
  EXPECT_EQ(qz_pop_imu_sensor_data(id_, &record, nullptr, 1, -1), -1) << "never started: no wait at all";
  start(qz_imu_sensor_init);
  // The same empty queue now answers 0 instead of -1, because the stream is running and a sample
  // could still come.
  EXPECT_EQ(qz_pop_imu_sensor_data(id_, &record, nullptr, 1, 0), 0) << "running, empty: poll";
  EXPECT_EQ(qz_pop_imu_sensor_data(id_, &record, nullptr, 1, 5), 0) << "running, empty: time-out";
  ASSERT_EQ(qz_disable_queue(id_, kImu), 0);
  EXPECT_EQ(qz_disable_queue(id_, kImu), 0) << "disabling twice is harmless";
  EXPECT_EQ(qz_pop_imu_sensor_data(id_, &record, nullptr, 1, 0), -5);
  EXPECT_STREQ(qz_result_to_string(-5), "no sample queue enabled for this stream");
}

// ---- blocked pops are woken ---------------------------------------------------------------

TEST_F(QueueTest, StopCloseAndDisableWakeABlockedPopWithTheirCodes) {
  struct Case {
    const char* what;
    int expected;
  };
  // Close has to be the last case because it invalidates id_, which the other two still need.
  for (const Case c : {Case{"stop", -1}, Case{"disable", -5}, Case{"close", -1}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(qz_enable_queue(id_, kImu, 4), 0);
    start(qz_imu_sensor_init);
    // Starts at 1, which is none of the expected codes, so a result that was never stored cannot
    // pass as a correct one.
    std::atomic<int> result{1};
    std::thread popper([&] {
      ImuData record;
      result = qz_pop_imu_sensor_data(id_, &record, nullptr, 1, -1);
    });
    // Without this wait, the stop, disable or close could run before the pop does. The pop would
    // then answer straight away, and its wake-up would not be tested.
    await_waiting(kImu, 1);
    if (std::strcmp(c.what, "stop") == 0) {
      stop(qz_imu_sensor_uninit);
    } else if (std::strcmp(c.what, "disable") == 0) {
      ASSERT_EQ(qz_disable_queue(id_, kImu), 0);
    } else {
      close(id_);
    }
    popper.join();  // returns: the test would hang here otherwise
    EXPECT_EQ(result.load(), c.expected);
    // Disabling removes only the queue and leaves the stream running, so it is stopped here before
    // the next round starts it again.
    if (std::strcmp(c.what, "disable") == 0) stop(qz_imu_sensor_uninit);
  }
  ImuData record;
  Output quiet;
  // A pop already waiting when the device closes gets -1, while one that begins after the close
  // finds no such id and gets -9.
  EXPECT_EQ(qz_pop_imu_sensor_data(id_, &record, nullptr, 1, -1), -9) << "closed id";
}

// Asks for four samples but delivers one: the waiting pop must return with what is there instead
// of waiting until the array is full.
TEST_F(QueueTest, ABlockedPopReturnsTheFirstSampleDelivered) {
  ASSERT_EQ(qz_enable_queue(id_, kImu, 4), 0);
  start(qz_imu_sensor_init);
  std::vector<ImuData> records(4);
  std::atomic<int> result{0};
  std::thread popper([&] { result = qz_pop_imu_sensor_data(id_, records.data(), nullptr, 4, -1); });
  await_waiting(kImu, 1);
  // Delivered only after the pop is known to wait, so the sample has to wake it. Number 42 makes
  // the ticks 42000000 and cannot be confused with a zeroed record.
  deliver_imu(42, 42);
  popper.join();
  ASSERT_GE(result.load(), 1);
  EXPECT_EQ(imu_ticks(records[0]), 42000000);
}

// ---- images -------------------------------------------------------------------------------------

TEST_F(QueueTest, CopyPopsReleaseEachFrameAsTheyHandItOut) {
  ASSERT_EQ(qz_enable_queue(id_, kColor, 3), 0);
  start(qz_color_camera_init);
  // Later counts are taken relative to this, so buffers that exist once the stream has started do
  // not disturb them.
  const long before = qzsim::live_buffers();
  for (int k = 0; k < 5; ++k) qzsim::deliver(kSerial, qzsim::Kind::COLOR_CAMERA, color_frame(64, uint8_t(k), k + 1));
  // Three queued (two dropped, released) and one of them also the cache.
  EXPECT_EQ(qzsim::live_buffers() - before, 3);
  EXPECT_EQ(queue_stats(kColor).dropped, 2u);

  // On the heap because each record contains its pixel bytes, with room for 4915200 of them, which
  // is too much for the stack.
  auto records = std::make_unique<ColorImageData[]>(2);
  QZSampleInfo infos[2];
  ASSERT_EQ(qz_pop_color_camera_data(id_, records.get(), infos, 2, 0), 2);
  // Frames 0 and 1 were dropped, so the first record is frame 2 with fill 2 and ticks 3, and the
  // second is frame 3 with fill 3 and ticks 4.
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(records[k].size, 64u);
    EXPECT_EQ(records[k].data[0], k + 2);
    EXPECT_EQ(records[k].data[63], k + 2);
    EXPECT_EQ(records[k].timestamp_ticks, k + 3);
  }
  EXPECT_EQ(infos[1].sequence, infos[0].sequence + 1);
  EXPECT_EQ(qzsim::live_buffers() - before, 1) << "popped frames released; the last is cache and queue";
  ASSERT_EQ(qz_pop_color_camera_data(id_, records.get(), nullptr, 2, 0), 1);
  EXPECT_EQ(qzsim::live_buffers() - before, 1) << "the cache still holds the newest";
  stop(qz_color_camera_uninit);
  close(id_);
  EXPECT_EQ(qzsim::live_buffers(), 0);
}

// Reference records point into frames that the library holds for the caller. The test follows how
// long that loan lasts, by reading the bytes and by counting live buffers.
TEST_F(QueueTest, ReferencePopsKeepTheirBytesUntilTheNextReferencePopDisableOrClose) {
  ASSERT_EQ(qz_enable_queue(id_, kColor, 8), 0);
  start(qz_color_camera_init);
  for (int k = 0; k < 6; ++k) qzsim::deliver(kSerial, qzsim::Kind::COLOR_CAMERA, color_frame(32, uint8_t(10 + k), k));
  // Only the queue and the cache hold frames: the test's copies are gone.
  EXPECT_EQ(qzsim::live_buffers(), 6);

  ColorImageDataRef refs[2];
  // Lends frames 10 and 11. They leave the queue but not memory, so the count stays at six.
  ASSERT_EQ(qz_pop_color_camera_data_ref(id_, refs, nullptr, 2, 0), 2);
  EXPECT_EQ(refs[0].data[0], 10);
  EXPECT_EQ(refs[1].data[31], 11);
  EXPECT_EQ(qzsim::live_buffers(), 6) << "lent frames stay alive";

  // A copy pop and a getter's reference do not end them.
  auto copy = std::make_unique<ColorImageData>();
  // Takes frame 12 as a copy, which releases that one frame and brings the count from six to five.
  ASSERT_EQ(qz_pop_color_camera_data(id_, copy.get(), nullptr, 1, 0), 1);
  EXPECT_EQ(copy->data[0], 12);
  ColorImageDataRef latest;
  // The reference getter answers the byte count of the frame, 32, not a number of records.
  ASSERT_EQ(qz_get_color_camera_data_ref(id_, &latest), 32);
  EXPECT_EQ(refs[0].data[0], 10);
  EXPECT_EQ(refs[1].data[0], 11);
  EXPECT_EQ(qzsim::live_buffers(), 5);

  // The next reference pop that answers ends them.
  ColorImageDataRef next[2];
  // From here refs[] must not be read any more. Frames 10 and 11 are released, leaving 13 on loan,
  // 14 and 15 in the queue, and 15 in the cache as well: three buffers.
  ASSERT_EQ(qz_pop_color_camera_data_ref(id_, next, nullptr, 1, 0), 1);
  EXPECT_EQ(next[0].data[0], 13);
  EXPECT_EQ(qzsim::live_buffers(), 3) << "the first two lent frames released";

  // Releases the queued frames and the one on loan, so next[0] ends here too, although no further
  // pop was made.
  ASSERT_EQ(qz_disable_queue(id_, kColor), 0);
  // Left: the cache's newest frame (also the getter's reference).
  EXPECT_EQ(qzsim::live_buffers(), 1);
  stop(qz_color_camera_uninit);
  close(id_);
  EXPECT_EQ(qzsim::live_buffers(), 0);
}

// Only a reference pop that answers > 0 ends the references before it: one
// that consumes a frame it cannot hand out (-3), or finds nothing, does not.
TEST_F(QueueTest, AReferencePopThatHandsOutNothingKeepsTheReferencesBeforeIt) {
  ASSERT_EQ(qz_enable_queue(id_, kColor, 4), 0);
  start(qz_color_camera_init);
  qzsim::deliver(kSerial, qzsim::Kind::COLOR_CAMERA, color_frame(32, 10, 1));
  qz::ColorImage huge = color_frame(16, 20, 2);
  // One more than the largest 32-bit signed int, 2147483647, the type in which sizes are answered.
  // The real buffer has only 16 bytes, since just the stated size matters here.
  huge.dataSize = 0x80000000u;  // a byte count the result cannot carry
  qzsim::deliver(kSerial, qzsim::Kind::COLOR_CAMERA, huge);
  // Drops the test's own hold on the buffer, so the live count below shows only what the library
  // keeps.
  huge = {};

  ColorImageDataRef ref;
  ASSERT_EQ(qz_pop_color_camera_data_ref(id_, &ref, nullptr, 1, 0), 1);
  ColorImageDataRef none;
  {
    Output quiet;
    // The oversized frame is consumed although it is not handed out: the next pop finds the queue
    // empty and answers 0.
    EXPECT_EQ(qz_pop_color_camera_data_ref(id_, &none, nullptr, 1, 0), -3);
  }
  EXPECT_EQ(qz_pop_color_camera_data_ref(id_, &none, nullptr, 1, 0), 0);
  // The oversized frame has left the queue but is still the newest one, so the cache holds it
  // beside the lent frame.
  EXPECT_EQ(qzsim::live_buffers(), 2) << "the lent frame and the cache's newest";
  EXPECT_EQ(ref.data[0], 10);
  EXPECT_EQ(ref.data[31], 10);
}

// Closes a device with two running streams that have frames both queued and on loan, to show that
// close alone releases everything, with no stop or disable before it.
TEST_F(QueueTest, CloseReleasesEveryQueuedAndLentFrame) {
  ASSERT_EQ(qz_enable_queue(id_, kColor, 4), 0);
  ASSERT_EQ(qz_enable_queue(id_, kFisheye, 4), 0);
  start(qz_color_camera_init);
  start(qz_fisheye_cameras_init);
  for (int k = 0; k < 3; ++k) {
    qzsim::deliver(kSerial, qzsim::Kind::COLOR_CAMERA, color_frame(16, 1, k));
    // Built anew in each round, so the test's hold on the two image buffers ends with the round.
    // Three rounds create three color and six fisheye buffers.
    qz::FisheyeImages set;
    set.images.resize(2);
    for (auto& image : set.images) {
      image.width = 4;
      image.height = 2;
      image.data = qzsim::make_buffer(8, uint8_t(k));
    }
    qzsim::deliver(kSerial, qzsim::Kind::FISHEYE_CAMERAS, set);
  }
  ColorImageDataRef ref;
  ASSERT_EQ(qz_pop_color_camera_data_ref(id_, &ref, nullptr, 1, 0), 1);
  FisheyeImagesDataRef set_ref;
  ASSERT_EQ(qz_pop_fisheye_cameras_data_ref(id_, &set_ref, nullptr, 1, 0), 1);
  EXPECT_EQ(set_ref.image_count, 2);
  // The oldest set comes first and was filled with 0; index 7 is the last byte of its second
  // image.
  EXPECT_EQ(set_ref.images[1].data[7], 0);
  EXPECT_GT(qzsim::live_buffers(), 0);
  close(id_);  // streams still running, frames queued and lent
  EXPECT_EQ(qzsim::live_buffers(), 0);
}

// The large frame sits between two small ones, to show that it neither spoils the batch before it
// nor blocks the frame after it.
TEST_F(QueueTest, AnImageTooLargeIsHandedOutAloneWithMinusThree) {
  ASSERT_EQ(qz_enable_queue(id_, kColor, 4), 0);
  start(qz_color_camera_init);
  qzsim::deliver(kSerial, qzsim::Kind::COLOR_CAMERA, color_frame(8, 1, 1));
  // One byte more than a record can hold, the smallest size that must be refused.
  qzsim::deliver(kSerial, qzsim::Kind::COLOR_CAMERA, color_frame(QZ_COLOR_IMAGE_CAPACITY + 1, 2, 2));
  qzsim::deliver(kSerial, qzsim::Kind::COLOR_CAMERA, color_frame(8, 3, 3));
  auto records = std::make_unique<ColorImageData[]>(3);
  QZSampleInfo infos[3];
  ASSERT_EQ(qz_pop_color_camera_data(id_, records.get(), infos, 3, 0), 1) << "stops before the large one";
  EXPECT_EQ(records[0].data[0], 1);
  {
    Output out;
    // The large frame is now at the head of the queue. It is taken out and answered with -3, and
    // its header and info are filled so the caller can tell which sample was lost.
    EXPECT_EQ(qz_pop_color_camera_data(id_, records.get(), infos, 3, 0), -3);
    // The numbers are written out in the text, so a change of QZ_COLOR_IMAGE_CAPACITY must be made
    // here too.
    EXPECT_EQ(out.err_lines(), std::vector<std::string>{"Color image size 4915201 exceeds buffer capacity 4915200"});
  }
  EXPECT_EQ(records[0].width, QZ_COLOR_IMAGE_CAPACITY + 1);
  EXPECT_EQ(infos[0].sequence, 2u);
  // The queue goes on with sequence 3. A too small caller buffer behaves differently: there the
  // sample stays queued.
  ASSERT_EQ(qz_pop_color_camera_data(id_, records.get(), infos, 3, 0), 1);
  EXPECT_EQ(records[0].data[0], 3);
  EXPECT_EQ(infos[0].sequence, 3u);
}

// ---- the pops fill what the getters fill -----------------------------------------------------

template <typename Record>
std::unique_ptr<Record> getter_and_pop_agree(int id, int (*get)(int, Record*),
                                             int (*pop)(int, Record*, QZSampleInfo*, int, int)) {
  // Both records start with the same byte pattern. Bytes that neither call writes stay equal,
  // while a byte written by only one of them shows as a difference.
  auto from_getter = qztest::patterned_record<Record>(0xA5);
  auto from_pop = qztest::patterned_record<Record>(0xA5);
  // The getter reads the newest sample without consuming it, and the pop takes the oldest in the
  // queue. They can agree only if the queue holds exactly one sample, so callers deliver just one
  // beforehand.
  EXPECT_GE(get(id, from_getter.get()), 0);
  EXPECT_EQ(pop(id, from_pop.get(), nullptr, 1, 0), 1);
  EXPECT_TRUE(qztest::same_bytes(*from_getter, *from_pop));
  return from_pop;
}

// Delivers one sample to each stream, compares getter and pop byte for byte, then repeats this for
// the reference forms of the image streams.
TEST_F(QueueTest, EveryPopFillsTheGettersRecord) {
  // One sample per readable stream, enabled before the start.
  const std::vector<int> streams = {QZ_STREAM_SLAM, QZ_STREAM_EXTERNAL_STREAM, QZ_STREAM_SPHERETRACK_STREAM, kImu,
                                    QZ_STREAM_ORIENTATION_STREAM, QZ_STREAM_EVENT_STREAM, QZ_STREAM_CLAMP_STREAM,
                                    kColor, QZ_STREAM_TOF_CAMERA, kFisheye, QZ_STREAM_EYETRACKING_CAMERA};
  for (int stream : streams)
    ASSERT_EQ(qz_enable_queue(id_, stream, 4), 0);
  for (auto init : {qz_slam_init, qz_external_stream_init, qz_spheretrack_stream_init, qz_imu_sensor_init,
                    qz_orientation_stream_init, qz_event_stream_init, qz_clamp_stream_init, qz_color_camera_init,
                    qz_tof_camera_init, qz_fisheye_cameras_init, qz_eyetracking_camera_init})
    start(init);

  qz::Pose pose;
  pose.position[0] = 1.5;
  pose.quaternion[0] = 0.5;
  pose.confidence = 0.25;
  pose.hostTimestamp = 77;
  for (auto kind : {qzsim::Kind::SLAM, qzsim::Kind::EXTERNAL_STREAM, qzsim::Kind::SPHERETRACK_STREAM})
    qzsim::deliver(kSerial, kind, pose);
  qzsim::deliver(kSerial, qzsim::Kind::IMU_SENSOR, imu_sample(9));
  qz::Orientation orientation;
  orientation.rotation[1] = 0.125;
  qzsim::deliver(kSerial, qzsim::Kind::ORIENTATION_STREAM, orientation);
  qzsim::deliver(kSerial, qzsim::Kind::EVENT_STREAM, qz::Event{1.0, 5, 123});
  qzsim::deliver(kSerial, qzsim::Kind::CLAMP_STREAM, qz::ClampData{0.25, 0.75});
  qzsim::deliver(kSerial, qzsim::Kind::COLOR_CAMERA, color_frame(48, 7, 11));
  qz::DepthImage depth;
  depth.width = 4;
  depth.height = 3;
  depth.scale = 0.001;
  depth.data = qzsim::make_buffer(24, 9);
  depth.dataSize = 24;
  depth.hostTimestamp = 12;
  qzsim::deliver(kSerial, qzsim::Kind::TOF_CAMERA, depth);
  qz::FisheyeImages fisheye;
  qz::EyetrackingImage eyes;
  // Five images go in and four come out: the reference getters below answer 4 for both sets.
  for (int k = 0; k < 5; ++k) {  // one more than a record takes
    fisheye.images.push_back({8, 2, qzsim::make_buffer(16, uint8_t(k))});
    eyes.images.push_back({4, 4, qzsim::make_buffer(16, uint8_t(k + 50))});
  }
  fisheye.frameNumber = 31;
  qzsim::deliver(kSerial, qzsim::Kind::FISHEYE_CAMERAS, fisheye);
  qzsim::deliver(kSerial, qzsim::Kind::EYETRACKING_CAMERA, eyes);

  Output quiet;  // the image-set warnings
  getter_and_pop_agree(id_, qz_get_slam_data, qz_pop_slam_data);
  getter_and_pop_agree(id_, qz_get_external_stream_data, qz_pop_external_stream_data);
  getter_and_pop_agree(id_, qz_get_spheretrack_stream_data, qz_pop_spheretrack_stream_data);
  getter_and_pop_agree(id_, qz_get_imu_sensor_data, qz_pop_imu_sensor_data);
  getter_and_pop_agree(id_, qz_get_orientation_stream_data, qz_pop_orientation_stream_data);
  getter_and_pop_agree(id_, qz_get_event_stream_data, qz_pop_event_stream_data);
  getter_and_pop_agree(id_, qz_get_clamp_stream_data, qz_pop_clamp_stream_data);
  // Copy and reference forms read the same queue: one sample each, so
  // deliver the images again between them.
  getter_and_pop_agree(id_, qz_get_color_camera_data, qz_pop_color_camera_data);
  getter_and_pop_agree(id_, qz_get_tof_camera_data, qz_pop_tof_camera_data);
  getter_and_pop_agree(id_, qz_get_fisheye_cameras_data, qz_pop_fisheye_cameras_data);
  getter_and_pop_agree(id_, qz_get_eyetracking_camera_data, qz_pop_eyetracking_camera_data);
  // The copying pops above emptied these queues. The getters would still find the cached frames,
  // but the reference pops need new ones.
  qzsim::deliver(kSerial, qzsim::Kind::COLOR_CAMERA, color_frame(48, 7, 11));
  qzsim::deliver(kSerial, qzsim::Kind::TOF_CAMERA, depth);
  qzsim::deliver(kSerial, qzsim::Kind::FISHEYE_CAMERAS, fisheye);
  qzsim::deliver(kSerial, qzsim::Kind::EYETRACKING_CAMERA, eyes);
  // References point at the same bytes, not the same addresses: compare
  // every field but the pointers, then the bytes behind them.
  ColorImageDataRef color_get, color_pop;
  ASSERT_EQ(qz_get_color_camera_data_ref(id_, &color_get), 48);
  ASSERT_EQ(qz_pop_color_camera_data_ref(id_, &color_pop, nullptr, 1, 0), 1);
  // The pixel comparison must come before the pointers are cleared, as it reads through them.
  EXPECT_EQ(std::memcmp(color_get.data, color_pop.data, 48), 0);
  // Each delivered frame is held once, but the two records need not store the same address. With
  // both pointers null, the remaining fields can be compared as raw bytes.
  color_get.data = color_pop.data = nullptr;
  EXPECT_TRUE(qztest::same_bytes(color_get, color_pop));
  DepthImageDataRef depth_get, depth_pop;
  ASSERT_EQ(qz_get_tof_camera_data_ref(id_, &depth_get), 24);
  ASSERT_EQ(qz_pop_tof_camera_data_ref(id_, &depth_pop, nullptr, 1, 0), 1);
  EXPECT_EQ(std::memcmp(depth_get.data, depth_pop.data, 24), 0);
  depth_get.data = depth_pop.data = nullptr;
  EXPECT_TRUE(qztest::same_bytes(depth_get, depth_pop));
  FisheyeImagesDataRef fish_get{}, fish_pop{};
  ASSERT_EQ(qz_get_fisheye_cameras_data_ref(id_, &fish_get), 4);
  ASSERT_EQ(qz_pop_fisheye_cameras_data_ref(id_, &fish_pop, nullptr, 1, 0), 1);
  EyetrackingImageDataRef eyes_get{}, eyes_pop{};
  ASSERT_EQ(qz_get_eyetracking_camera_data_ref(id_, &eyes_get), 4);
  ASSERT_EQ(qz_pop_eyetracking_camera_data_ref(id_, &eyes_pop, nullptr, 1, 0), 1);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(std::memcmp(fish_get.images[k].data, fish_pop.images[k].data, 16), 0);
    EXPECT_EQ(std::memcmp(eyes_get.images[k].data, eyes_pop.images[k].data, 16), 0);
    // All four slots of both sets are cleared for the same reason, after the bytes behind them
    // have been compared.
    fish_get.images[k].data = fish_pop.images[k].data = eyes_get.images[k].data = eyes_pop.images[k].data = nullptr;
  }
  EXPECT_TRUE(qztest::same_bytes(fish_get, fish_pop));
  EXPECT_TRUE(qztest::same_bytes(eyes_get, eyes_pop));
  // The frame number set on the delivered fisheye images arrives in this field.
  EXPECT_EQ(fish_pop.trailing_value, 31);
}

// ---- the other streams ------------------------------------------------------------------------

TEST_F(QueueTest, ACallerBufferTooSmallLeavesTheSampleQueuedWithTheSizeItNeeds) {
  ASSERT_EQ(qz_enable_queue(id_, QZ_STREAM_GPS_STREAM, 4), 0);
  start(qz_gps_stream_init);
  const std::vector<unsigned char> short_line = {'$', 'A', '\r', '\n'};
  const std::vector<unsigned char> long_line(40, 'x');
  qzsim::deliver(kSerial, qzsim::Kind::GPS_STREAM, short_line);
  qzsim::deliver(kSerial, qzsim::Kind::GPS_STREAM, long_line);

  uint8_t small[2][8];
  // Each list starts with a buffer and its capacity of 8 bytes; the zeros after them are filled by
  // the pop. The 4-byte line fits and the 40-byte line does not.
  ByteListData lists[2] = {{small[0], 8, 0, 0, 0}, {small[1], 8, 0, 0, 0}};
  QZSampleInfo infos[2];
  ASSERT_EQ(qz_pop_gps_stream_data(id_, lists, infos, 2, 0), 1) << "stops before the line that does not fit";
  EXPECT_EQ(lists[0].size, 4u);
  EXPECT_EQ(std::memcmp(small[0], short_line.data(), 4), 0);
  EXPECT_EQ(lists[0].sequence, infos[0].sequence);

  // With the long line at the head there is nothing to hand out before it, so the answer is -3,
  // and size reports the 40 bytes that a retry needs.
  EXPECT_EQ(qz_pop_gps_stream_data(id_, lists, infos, 2, 0), -3);
  EXPECT_EQ(lists[0].size, 40u) << "the size it needs";
  EXPECT_EQ(queue_stats(QZ_STREAM_GPS_STREAM).queued, 1) << "still queued";
  uint8_t large[64];
  ByteListData big = {large, sizeof large, 0, 0, 0};
  ASSERT_EQ(qz_pop_gps_stream_data(id_, &big, infos, 1, 0), 1);
  EXPECT_EQ(big.size, 40u);
  EXPECT_EQ(large[39], 'x');
  // lists[0] still holds the sequence written by the refused pop, which proves that the retry got
  // that very sample and not a later one.
  EXPECT_EQ(infos[0].sequence, lists[0].sequence) << "the sample the -3 named";
  EXPECT_EQ(big.sequence, 2u);

  ByteListData invalid[2] = {{large, sizeof large, 0, 0, 0}, {nullptr, 8, 0, 0, 0}};
  // The first record is usable and the queue is empty, yet the second record's null buffer alone
  // makes the whole call fail.
  EXPECT_EQ(qz_pop_gps_stream_data(id_, invalid, nullptr, 2, 0), -2) << "every record's buffers are checked";
  Output output;
  EXPECT_EQ(qz_pop_gps_stream_data(id_ + 100, invalid, nullptr, 2, 0), -2) << "before the id, as the getter";
  EXPECT_EQ(output.err(), "");
}

// As for the getters, a NULL caller buffer with room is the caller's error
// whatever the id: -2 before the lookup, with nothing printed.
TEST_F(QueueTest, ANullCallerBufferIsMinusTwoBeforeTheIdIsLookedAt) {
  uint8_t byte = 0;
  ObjectData object{};
  Det2dObjectData det2d{};
  // Only the second entry is wrong, so the check must look past the first record.
  ByteListData lists[2] = {{&byte, 1, 0, 0, 0}, {nullptr, 8, 0, 0, 0}};
  // The right side is valid and the left has room for 4 without a buffer, so each side has to be
  // checked by itself.
  IrisData iris{};
  iris.right_iris = &byte;
  iris.right_capacity = 1;
  iris.left_capacity = 4;
  ObjectListData objects{nullptr, nullptr, 1, 0, 0, 0, 0, 0};
  // The object array is valid and only the keypoint array is missing, although room for one
  // keypoint is claimed.
  Det2dObjectListData boxes{&det2d, nullptr, 1, 1, 0, 0, 0, 0};
  // A null keypoint array is accepted here because its capacity is 0: null is an error only where
  // room is claimed.
  ObjectListData valid{&object, nullptr, 1, 0, 0, 0, 0, 0};
  ASSERT_EQ(qz_enable_queue(id_, QZ_STREAM_OBJECT_DETECTOR, 2), 0);
  attach("QUEUE-2");
  // Opened and closed again to obtain an id that was once valid, a different case from one that
  // was never given out.
  const int closed = open("QUEUE-2");
  ASSERT_GT(closed, id_);
  close(closed);
  // An open, an unknown, a closed and a zero id must all give the same answer, which shows that
  // the buffers are checked before the id.
  for (int id : {id_, id_ + 100, closed, 0}) {
    SCOPED_TRACE(id);
    Output output;
    // All the pops run before the first assertion, so the captured error text is compared after
    // the whole group has finished.
    const int codes[] = {qz_pop_gps_stream_data(id, lists, nullptr, 2, 0),  // the second record's buffer
                         qz_pop_device_status_stream_data(id, &lists[1], nullptr, 1, 5),
                         qz_pop_iris_stream_data(id, &iris, nullptr, 1, 0),
                         qz_pop_object_detector_data(id, &objects, nullptr, 1, -1),
                         qz_pop_object_detector_RKNN3588_data(id, &boxes, nullptr, 1, 0)};  // keypoints
    output.finish();
    for (int code : codes) EXPECT_EQ(code, -2);
    EXPECT_EQ(output.err(), "");
  }
  Output output;
  const int open_code = qz_pop_object_detector_data(id_, &valid, nullptr, 1, 0);
  const int unknown_code = qz_pop_object_detector_data(id_ + 100, &valid, nullptr, 1, 0);
  output.finish();
  // With valid buffers the id matters again: the open device answers -1 for its stopped stream and
  // the unknown one -9.
  EXPECT_EQ(open_code, -1) << "valid buffers: the queue's answer (not started)";
  EXPECT_EQ(unknown_code, -9);
}

// Covers gesture, microphone and object streams, whose records are a plain struct, a reference and
// a caller-filled list.
TEST_F(QueueTest, TheOtherStreamsPopWhatTheirGettersRead) {
  for (int stream : {int{QZ_STREAM_GESTURE_STREAM}, int{QZ_STREAM_MIC_STREAM}, int{QZ_STREAM_OBJECT_DETECTOR}})
    ASSERT_EQ(qz_enable_queue(id_, stream, 4), 0);
  start(qz_gesture_stream_init);
  start(qz_mic_stream_init);
  start(qz_object_detector_init);
  qz::GestureData gesture{};
  for (int k = 0; k < 10; ++k) gesture.values[k] = 1.0 + k;
  qzsim::deliver(kSerial, qzsim::Kind::GESTURE_STREAM, gesture);
  qz::MicData mic;
  mic.data = qzsim::make_buffer(6, 0x42);
  mic.dataSize = 6;
  mic.hostTimestamp = 7;
  qzsim::deliver(kSerial, qzsim::Kind::MIC_STREAM, mic);
  qz::Object object{};
  object.classId = 3;
  object.label = "cup";
  object.keypoints = {{1, 2, 0.5}};
  qzsim::deliver(kSerial, qzsim::Kind::OBJECT_DETECTOR, std::vector<qz::Object>{object, object});

  GestureData from_getter{}, from_pop{};
  ASSERT_EQ(qz_get_gesture_stream_data(id_, &from_getter), 0);
  ASSERT_EQ(qz_pop_gesture_stream_data(id_, &from_pop, nullptr, 1, 0), 1);
  // Both records start zeroed and carry their own sequence and store time, so equal bytes also
  // show that cache and queue describe the same sample.
  EXPECT_TRUE(qztest::same_bytes(from_getter, from_pop)) << "values, sequence and store time alike";

  MicDataRef mic_ref;
  ASSERT_EQ(qz_pop_mic_stream_data_ref(id_, &mic_ref, nullptr, 1, 0), 1);
  EXPECT_EQ(mic_ref.size, 6u);
  EXPECT_EQ(mic_ref.data[5], 0x42);
  EXPECT_EQ(mic_ref.timestamp_ticks, 7);

  ObjectData objects[2];
  KeypointData keypoints[2];
  // Room for two objects with one keypoint each. The keypoints lie in one flat array, so
  // keypoints[1] belongs to the second object.
  ObjectListData list{objects, keypoints, 2, 1, 0, 0, 0, 0};
  ASSERT_EQ(qz_pop_object_detector_data(id_, &list, nullptr, 1, 0), 1);
  EXPECT_EQ(list.object_count, 2u);
  EXPECT_STREQ(objects[1].label, "cup");
  EXPECT_EQ(keypoints[1].score, 0.5);
}

// ---- while samples flow ------------------------------------------------------------------------

TEST_F(QueueTest, EnableDisableReEnableWhileGeneratedSamplesFlow) {
  qzsim::set_generation(true, 10.0);
  start(qz_imu_sensor_init);
  std::vector<ImuData> records(512);
  std::vector<QZSampleInfo> infos(512);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Far more room than a round needs, so that no drops are expected and any gap in the sequences
    // is an error.
    ASSERT_EQ(qz_enable_queue(id_, kImu, 100000), 0);
    const QZQueueStats fresh = queue_stats(kImu);
    // Only popped is checked, since the generator may already have pushed samples between the
    // enable and this call.
    EXPECT_EQ(fresh.popped, 0u) << "counters start again at an enable";
    uint64_t last = 0;
    int got = 0;
    while (got < 1000) {
      const int n = qz_pop_imu_sensor_data(id_, records.data(), infos.data(), 512, 30000);  // returns at the first
      ASSERT_GT(n, 0) << "the generator delivers";
      for (int k = 0; k < n; ++k) {
        // Zero marks the first sample of a round. Samples produced while no queue was enabled are
        // missing from it, so sequences are compared only within a round.
        if (last != 0) {
          ASSERT_EQ(infos[k].sequence, last + 1) << "consecutive within one enable";
        }
        last = infos[k].sequence;
      }
      got += n;
    }
    ASSERT_EQ(qz_disable_queue(id_, kImu), 0);
    const QZQueueStats q = queue_stats(kImu);
    // The counters can still be read after the disable; a capacity of 0 shows that no queue is
    // there.
    EXPECT_EQ(q.capacity, 0);
    EXPECT_EQ(q.dropped, 0u);
    // The last batch can pass the goal: with 999 samples taken, another full batch of 512 ends at
    // 1511.
    EXPECT_GE(q.popped, 1000u);
    ImuData record;
    EXPECT_EQ(qz_pop_imu_sensor_data(id_, &record, nullptr, 1, 0), -5);
  }
  stop(qz_imu_sensor_uninit);
  // Switched off again so that generated samples do not mix with those that a later test delivers
  // itself.
  qzsim::set_generation(false);
}

// A small queue filled much faster than it is popped, with a pop running
// all the time: the SDK thread overwrites entries while pops copy them.
// Whatever a pop hands out is one whole sample, with its own number, in
// order, and every sample is either popped, dropped or still queued.
TEST_F(QueueTest, OverwritesRacingPopsHandOutWholeSamplesAndCountEveryOne) {
  constexpr int64_t kSamples = 60000;
  struct Case {
    int stream;
    int capacity;
  };
  // Both capacities are below the batch of 8 that each pop asks for, so pops reach the very
  // entries being overwritten.
  for (const Case c : {Case{kImu, 3}, Case{QZ_STREAM_EVENT_STREAM, 5}}) {
    SCOPED_TRACE(c.stream);
    const bool imu = c.stream == kImu;
    ASSERT_EQ(qz_enable_queue(id_, c.stream, c.capacity), 0);
    start(imu ? qz_imu_sensor_init : qz_event_stream_init);
    std::atomic<bool> done{false};
    std::thread sdk([&] {
      for (int64_t n = 1; n <= kSamples; ++n) {
        if (imu)
          qzsim::deliver(kSerial, qzsim::Kind::IMU_SENSOR, imu_sample(n));
        else
          qzsim::deliver(kSerial, qzsim::Kind::EVENT_STREAM, qz::Event{static_cast<double>(n), n * 7, n});
      }
      done.store(true);
    });
    uint64_t popped = 0, last_sequence = 0;
    // Drops make sequence and sample number jump by the same amount, so their difference stays
    // constant. A changed difference means that a sample came with another one's info.
    int64_t offset = 0;  // sequence - sample number, the same for all
    bool torn = false, disordered = false;
    // Checks one popped record: `other` must match what sample n was built with, and the sequence
    // must rise and keep its distance to n. It runs only on the popping thread, so its variables
    // need no lock.
    auto check = [&](int64_t n, int64_t other, int64_t expected_other, uint64_t sequence) {
      torn |= other != expected_other;
      if (popped == 0) offset = static_cast<int64_t>(sequence) - n;
      disordered |= sequence <= last_sequence || static_cast<int64_t>(sequence) - n != offset;
      last_sequence = sequence;
      ++popped;
    };
    for (bool finished = false; !finished;) {
      // The flag is read before the pop, not after. Read afterwards, it could end the loop while
      // samples delivered since that pop were still queued.
      finished = done.load();  // one more pop after the last delivery drains
      QZSampleInfo infos[8];
      int got;
      if (imu) {
        ImuData records[8];
        got = qz_pop_imu_sensor_data(id_, records, infos, 8, 0);
        for (int k = 0; k < got; ++k) {
          double temperature;
          std::memcpy(&temperature, reinterpret_cast<const unsigned char*>(&records[k]) + offsetof(ImuData, scalar),
                      sizeof temperature);
          const int64_t n = imu_ticks(records[k]) / 1000000;
          // Ticks and temperature were derived from the same n, so sample 7 must show 27 beside
          // its 7000000 ticks. A mixture of two samples fails this.
          check(n, static_cast<int64_t>(temperature), 20 + n, infos[k].sequence);
        }
      } else {
        EventData records[8];
        got = qz_pop_event_stream_data(id_, records, infos, 8, 0);
        for (int k = 0; k < got; ++k) check(records[k].code, records[k].timestamp_ticks, records[k].code * 7, infos[k].sequence);
      }
      ASSERT_GE(got, 0);
    }
    sdk.join();
    EXPECT_FALSE(torn) << "a sample overwritten while popped was handed out";
    EXPECT_FALSE(disordered);
    const QZQueueStats q = queue_stats(c.stream);
    // The queue was enabled and the stream started before the thread began, so every one of the
    // 60000 deliveries must have been pushed.
    EXPECT_EQ(q.pushed, static_cast<uint64_t>(kSamples));
    EXPECT_EQ(q.popped, popped);
    EXPECT_EQ(q.pushed, q.popped + q.dropped + static_cast<uint64_t>(q.queued));
    EXPECT_LE(q.queued, c.capacity);
    stop(imu ? qz_imu_sensor_uninit : qz_event_stream_uninit);
    ASSERT_EQ(qz_disable_queue(id_, c.stream), 0);
  }
}

// ---- C++ interface ------------------------------------------------------------------------------

TEST_F(QueueTest, DeviceClassHasTheSameOperations) {
  auto device = QZDeviceTool::get_instance(id_);
  ASSERT_TRUE(device);
  ASSERT_EQ(device->enable_queue(QZ_STREAM_EVENT_STREAM, 2), 0);
  start(qz_event_stream_init);
  for (int64_t code = 1; code <= 3; ++code) qzsim::deliver(kSerial, qzsim::Kind::EVENT_STREAM, qz::Event{0, 0, code});
  EventData events[3];
  QZSampleInfo infos[3];
  // Three events into two places drop code 1. The pop asks for three and gets codes 2 and 3.
  ASSERT_EQ(device->pop_event_stream_data(events, infos, 3, 0), 2);
  EXPECT_EQ(events[0].code, 2);
  EXPECT_EQ(events[1].code, 3);
  QZQueueStats stats;
  ASSERT_EQ(device->get_queue_stats(QZ_STREAM_EVENT_STREAM, &stats), 0);
  EXPECT_EQ(stats.dropped, 1u);
  EXPECT_EQ(stats.running, 1);
  EXPECT_EQ(device->pop_event_stream_data(nullptr, infos, 3, 0), -2);
  EXPECT_EQ(device->enable_queue(QZ_STREAM_COUNT, 2), -4);
  ASSERT_EQ(device->disable_queue(QZ_STREAM_EVENT_STREAM), 0);
  // The stream is still running, so -5 comes from the missing queue and not from a stop.
  EXPECT_EQ(device->pop_event_stream_data(events, infos, 3, 0), -5);
}

}  // namespace
