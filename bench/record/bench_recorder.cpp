// The recorder's figures: recording every readable stream of the default
// simulated device at its nominal rates (colour 1280x720 RGB at 30 Hz, depth,
// fisheye, eye tracking, IMU, poses, ...), the MB/s it writes, the
// compression ratio of the payloads, the CPU it costs per recorded second,
// and the samples it dropped (the goal is none). The CPU is counted twice:
// the recorder's own threads (its pumps and writer, by their thread CPU
// clocks), which is what the limit below does too; and the whole process
// beyond the same streams running without a recorder, which adds what
// recording costs on the SDK's threads (the library queuing every sample)
// and the run-to-run noise of the simulator's own threads.
//
// Its limit, in the same run: the CPU time zstd at the recorder's level and
// SQLite in WAL mode need for the same bytes alone, measured by compressing
// and inserting every sample of the finished recording again on one thread
// (thread CPU clock around just those calls, commits as often as the
// recorder's). One such pass takes a fraction of a second, so the machine's
// moment decides much of it: the limit is the median of kLimitPasses passes
// (their least and greatest are reported). The recorder is also run on frames
// with sensor-like noise (qzsim::set_frame_noise), which compress as real
// images do, and so on two cores, where it must still keep up.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qzlib.h"
#include "qzrec.h"
#include "qzrec_records.h"
#include "qzsim.h"
#include "record_support.h"
#include "recorder.h"
#include "thread_cpu.h"
#ifdef QZBENCH_HAVE_MCAP
#include "clock.h"
#include "ros_sink.h"
#endif

namespace qzbench {
namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Start {
  const char* stem;
  int stream;
  int (*start)(int);
  int (*stop)(int);
};

int start_sgbm(int id) { return qz_sgbm_camera_init(id, ""); }

std::vector<Start> readable_streams() {
  std::vector<Start> out;
#define QZBENCH_START_PLAIN(stem) &qz_##stem##_init
#define QZBENCH_START_CONFIG(stem) &start_sgbm
#define QZBENCH_STREAM(stem, ENUM, name, start) \
  if (qzrec::kept_row(#stem) >= 0)                                               \
    out.push_back({#stem, jb_qz::QZ_STREAM_##ENUM, QZ_START_FORM(start, QZBENCH_START_PLAIN, QZBENCH_START_CONFIG)(stem), &qz_##stem##_uninit});
  QZ_STREAM_TABLE(QZBENCH_STREAM)
#undef QZBENCH_STREAM
  return out;
}

// The CPU seconds zstd and SQLite alone need for the recording's bytes: each
// sample's payload compressed as the recorder compresses it (only where the
// stream stores it compressed) and inserted with its record into a fresh WAL
// database, committing every `per_commit` samples.
double limit_seconds(const std::string& path, uint64_t per_commit) {
  const std::string db_path = temp_file("limit.db");
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return 0;
  // The recording's own settings (recording/file.cpp).
  sqlite3_exec(db, "PRAGMA page_size=65536; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
               nullptr);
  sqlite3_exec(db,
               "CREATE TABLE samples(stream INTEGER, sequence INTEGER, stored_ns INTEGER, record BLOB, payload BLOB, "
               "PRIMARY KEY (stream, sequence))",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO samples VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr);
  qzrec::Reader reader(path, qzrec::Check::kHeader);
  qzrec::Compressor compressor;
  std::vector<uint8_t> encoded;
  qzrec::Sample sample;
  double cpu = 0;
  uint64_t in_transaction = 0;
  for (const qzrec::StreamInfo& info : reader.streams()) {
    qzrec::Reader::Cursor cursor(reader, info.id);
    const bool zstd = info.desc.payload == qzrec::Payload::kZstd;
    while (cursor.next(sample)) {
      const double t0 = thread_cpu_seconds();
      if (in_transaction == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      const void* payload = sample.payload.data();
      std::size_t payload_size = sample.payload.size();
      if (zstd && payload_size > 0) {
        payload_size = compressor.compress_into(sample.payload.data(), sample.payload.size(), encoded);
        payload = encoded.data();
      }
      sqlite3_bind_int(insert, 1, info.id);
      sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(sample.sequence));
      sqlite3_bind_int64(insert, 3, sample.stored_ns);
      sqlite3_bind_blob(insert, 4, sample.record.data(), static_cast<int>(sample.record.size()), SQLITE_STATIC);
      sqlite3_bind_blob(insert, 5, payload, static_cast<int>(payload_size), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      if (++in_transaction >= per_commit) {
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        in_transaction = 0;
      }
      cpu += thread_cpu_seconds() - t0;
    }
  }
  const double t0 = thread_cpu_seconds();
  if (in_transaction) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  cpu += thread_cpu_seconds() - t0;
  std::filesystem::remove(db_path);
  std::filesystem::remove(db_path + "-wal");
  std::filesystem::remove(db_path + "-shm");
  return cpu;
}

}  // namespace

// Opens the default-like device with its readable streams running for
// `seconds`, recording them when `path` is given (into a recording file, or
// an MCAP file with `mcap`); answers the CPU seconds.
double run(double seconds, const std::string* path, benchmark::State& state, int noise, bool mcap) {
  qzsim::reset();
  qzsim::set_frame_noise(noise);
  qzsim::DeviceSpec spec;
  spec.serial = "QZBENCH-REC";
  spec.info = {{"model", "bench"}};
  qzsim::attach(spec);
  qzsim::set_generation(true, 1.0);
  qz_set_log_level(QZ_LOG_ERROR);  // no progress lines in the figures
  const int id = qz_init("QZBENCH-REC", false, false, false, false);
  const std::vector<Start> streams = readable_streams();
  std::unique_ptr<qzrec::Sink> writer;
  std::unique_ptr<qzrec::Recorder> recorder;
  std::vector<std::string> stems;
  for (const Start& s : streams) stems.push_back(s.stem);
  if (path) {
#ifdef QZBENCH_HAVE_MCAP
    qzros::Context context;
    context.serial = "QZBENCH-REC";
    if (mcap)
      writer = std::make_unique<qzmcap::RosSink>(*path, context, qzros::Stamps::live(id), "qzbench_record");
    else
#endif
      writer = std::make_unique<qzrec::Writer>(*path);
    for (const Start& s : streams) qz_enable_queue(id, s.stream, qzrec::Recorder::queue_capacity(s.stem));
    recorder = std::make_unique<qzrec::Recorder>(id, *writer, stems);
  }
  const double cpu0 = cpu_seconds();
  for (const Start& s : streams) s.start(id);
  if (recorder) recorder->start();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  for (const Start& s : streams) s.stop(id);
  if (recorder) {
    recorder->finish();
    writer->close();
  }
  const double cpu = cpu_seconds() - cpu0;
  if (recorder) state.counters["recorder_threads_cpu_s"] = recorder->thread_cpu_seconds();
  if (recorder && mcap) {
    uint64_t samples = 0;
    for (const auto& t : recorder->totals()) samples += t.samples;
    state.counters["file_MB"] = double(std::filesystem::file_size(*path)) / 1e6;
    state.counters["samples_per_s"] = double(samples) / seconds;
    state.counters["dropped"] = double(recorder->dropped());
  } else if (recorder) {
    uint64_t raw = 0, stored = 0, payload_raw = 0, payload_stored = 0, samples = 0;
    qzrec::Reader reader(*path);
    for (const auto& s : reader.streams()) {
      payload_raw += s.raw_payload_bytes;
      payload_stored += s.payload_bytes;
    }
    for (const auto& t : recorder->totals()) {
      raw += t.raw_bytes;
      stored += t.stored_bytes;
      samples += t.samples;
    }
    state.counters["written_MB_per_s"] = double(stored) / 1e6 / seconds;
    state.counters["raw_MB_per_s"] = double(raw) / 1e6 / seconds;
    state.counters["payload_ratio"] = payload_stored ? double(payload_raw) / double(payload_stored) : 0;
    state.counters["file_MB"] = double(reader.file_bytes()) / 1e6;
    state.counters["samples_per_s"] = double(samples) / seconds;
    state.counters["dropped"] = double(recorder->dropped());
  }
  qz_uninit(id);
  qzsim::reset();
  qz_set_log_level(QZ_LOG_INFO);
  return cpu;
}

namespace {

constexpr int kLimitPasses = 5;

// `noise`: the frames' noise in LSB; `cores`: CPUs the figure may use (0 all).
void recorder_figure(benchmark::State& state, int noise, int cores) {
  const double seconds = figure_seconds(5.0);
  for (auto _ : state) {
    Cores pinned(cores);
    const double idle = run(seconds, nullptr, state, noise, false);
    const std::string path = temp_file("recorder.qzrec");
    const double busy = run(seconds, &path, state, noise, false);
    // The process's CPU beyond the streams alone: the recorder's threads,
    // and what recording adds on the SDK's threads (the library queuing
    // every sample, and the simulator's own threads running beside more
    // busy threads).
    state.counters["cpu_s_per_recorded_s"] = (busy - idle) / seconds;
    state.counters["cpu_s_per_s_streams_alone"] = idle / seconds;
    // The recorder's own threads (pumps and writer), what the limit compares with.
    state.counters["recorder_threads_cpu_s_per_recorded_s"] = state.counters["recorder_threads_cpu_s"] / seconds;
    // The recorder commits every kCommitInterval: as many samples per commit.
    const double per_commit = state.counters["samples_per_s"] * std::chrono::duration<double>(qzrec::kCommitInterval).count();
    std::vector<double> passes;
    for (int pass = 0; pass < kLimitPasses; ++pass)
      passes.push_back(limit_seconds(path, static_cast<uint64_t>(std::max(1.0, per_commit))) / seconds);
    std::sort(passes.begin(), passes.end());
    state.counters["limit_cpu_s_per_recorded_s"] = passes[passes.size() / 2];
    state.counters["limit_least_cpu_s_per_recorded_s"] = passes.front();
    state.counters["limit_greatest_cpu_s_per_recorded_s"] = passes.back();
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
  }
}

void recorder_default_device(benchmark::State& state) { recorder_figure(state, 0, 0); }
BENCHMARK(recorder_default_device)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kSensorNoise = 4;
void recorder_noisy_frames(benchmark::State& state) { recorder_figure(state, kSensorNoise, 0); }
BENCHMARK(recorder_noisy_frames)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void recorder_noisy_two_cores(benchmark::State& state) { recorder_figure(state, kSensorNoise, 2); }
BENCHMARK(recorder_noisy_two_cores)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qzbench
