// The recorder's figures: recording every readable stream of the default
// simulated device at its nominal rates (colour 1280x720 RGB at 30 Hz, depth,
// fisheye, eye tracking, IMU, poses, ...), the MB/s it writes, the
// compression ratio of the payloads, the CPU it costs per recorded second
// (the process's CPU time beyond that of the same streams running without a
// recorder), and the samples it dropped (the goal is none).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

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
#define QZBENCH_START_SLAM(stem) &qz_##stem##_init
#define QZBENCH_START_CONFIG(stem) &start_sgbm
#define QZBENCH_STREAM(stem, ENUM, StreamType, SampleType, accessor, name, start) \
  if (qzrec::kept_row(#stem) >= 0)                                               \
    out.push_back({#stem, jb_qz::QZ_STREAM_##ENUM, QZBENCH_START_##start(stem), &qz_##stem##_uninit});
  QZ_STREAM_TABLE(QZBENCH_STREAM)
#undef QZBENCH_STREAM
  return out;
}

// Opens the default-like device with its readable streams running for
// `seconds`, recording them when `path` is given; answers the CPU seconds.
double run(double seconds, const std::string* path, benchmark::State& state) {
  qzsim::reset();
  qzsim::DeviceSpec spec;
  spec.serial = "QZBENCH-REC";
  spec.info = {{"model", "bench"}};
  qzsim::attach(spec);
  qzsim::set_generation(true, 1.0);
  qz_set_log_level(QZ_LOG_ERROR);  // no progress lines in the figures
  const int id = qz_init("QZBENCH-REC", false, false, false, false);
  const std::vector<Start> streams = readable_streams();
  std::unique_ptr<qzrec::Writer> writer;
  std::unique_ptr<qzrec::Recorder> recorder;
  std::vector<std::string> stems;
  for (const Start& s : streams) stems.push_back(s.stem);
  if (path) {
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
  if (recorder) {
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

void recorder_default_device(benchmark::State& state) {
  const double seconds = figure_seconds(5.0);
  for (auto _ : state) {
    const double idle = run(seconds, nullptr, state);
    const std::string path = temp_file("recorder.qzrec");
    const double busy = run(seconds, &path, state);
    state.counters["cpu_s_per_recorded_s"] = (busy - idle) / seconds;
    state.counters["cpu_s_per_s_streams_alone"] = idle / seconds;
    std::filesystem::remove(path);
  }
}
BENCHMARK(recorder_default_device)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qzbench
