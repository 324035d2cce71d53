// The MCAP figures.
//
// mcap_export: a recording of the default-like device (every readable
// stream at its real rate, frames with sensor-like noise so that they
// compress as a camera's do) exported to MCAP, in MB/s of recorded samples
// (records and raw payloads) from the recording to the finished file,
// against zstd at level 1 compressing the same bytes alone, in memory, in
// the same run (in 4 MB blocks, as the exporter's chunks). Both by the wall
// clock: the exporter reads and encodes on one thread while a second
// compresses and writes. Its CPU time (all threads) is reported too.
//
// mcap_record_two_cores: `record --format mcap` of the default device with
// the whole process on two CPUs: whether it keeps up (0 dropped), and its CPU
// per recorded second against the SQLite recorder's on the same two CPUs in
// the same run.
#include <benchmark/benchmark.h>
#include <time.h>
#include <zstd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "export.h"
#include "qzrec.h"
#include "record_support.h"

namespace qzbench {
namespace {

double clock_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
double wall() { return clock_seconds(CLOCK_MONOTONIC); }
double process_cpu() { return clock_seconds(CLOCK_PROCESS_CPUTIME_ID); }

void remove_recording(const std::string& path) {
  for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path + end);
}

// zstd level 1 over every sample's record and payload, in 4 MB blocks
// gathered beforehand (the seconds of the compress calls alone).
double zstd_seconds(const std::string& path, uint64_t& bytes) {
  qzrec::Reader reader(path, qzrec::Check::kHeader);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::vector<uint8_t> block, packed;
  double cpu = 0;
  bytes = 0;
  const auto flush = [&] {
    const double t0 = wall();
    packed.resize(ZSTD_compressBound(block.size()));
    ZSTD_compressCCtx(cctx, packed.data(), packed.size(), block.data(), block.size(), 1);
    cpu += wall() - t0;
    block.clear();
  };
  qzrec::Sample s;
  for (const auto& info : reader.streams()) {
    qzrec::Reader::Cursor cursor(reader, info.id);
    while (cursor.next(s)) {
      block.insert(block.end(), s.record.begin(), s.record.end());
      block.insert(block.end(), s.payload.begin(), s.payload.end());
      bytes += s.record.size() + s.payload.size();
      if (block.size() >= (std::size_t{4} << 20)) flush();
    }
  }
  if (!block.empty()) flush();
  ZSTD_freeCCtx(cctx);
  return cpu;
}

void mcap_export(benchmark::State& state) {
  const double seconds = figure_seconds(5.0);
  for (auto _ : state) {
    const std::string rec = temp_file("export.qzrec");
    run(seconds, &rec, state, 4, false);
    const std::string out = temp_file("export.mcap");
    qzrec::Reader reader(rec, qzrec::Check::kHeader);
    const double t0 = wall(), c0 = process_cpu();
    const qzmcap::ExportTotals totals = qzmcap::export_recording(reader, out, qzros::Context{}, {}, "qzbench_record");
    const double seconds_taken = wall() - t0, cpu = process_cpu() - c0;
    uint64_t bytes = 0;
    const double zstd = zstd_seconds(rec, bytes);
    state.counters["export_MB_per_s"] = double(totals.raw_bytes) / 1e6 / seconds_taken;
    state.counters["export_cpu_s_per_GB"] = cpu / (double(totals.raw_bytes) / 1e9);
    state.counters["zstd1_MB_per_s"] = double(bytes) / 1e6 / zstd;
    state.counters["samples_MB"] = double(totals.raw_bytes) / 1e6;
    state.counters["mcap_MB"] = double(totals.file_bytes) / 1e6;
    state.counters["refused"] = double(totals.refused);
    std::filesystem::remove(out);
    remove_recording(rec);
  }
}
BENCHMARK(mcap_export)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void mcap_record_two_cores(benchmark::State& state) {
  const double seconds = figure_seconds(5.0);
  for (auto _ : state) {
    Cores pinned(2);
    const double idle = run(seconds, nullptr, state, 0, false);
    const std::string rec = temp_file("two_cores.qzrec");
    const double sqlite = run(seconds, &rec, state, 0, false);
    const double sqlite_dropped = state.counters["dropped"];
    remove_recording(rec);
    const std::string out = temp_file("two_cores.mcap");
    const double mcap = run(seconds, &out, state, 0, true);
    std::filesystem::remove(out);
    state.counters["mcap_cpu_s_per_recorded_s"] = (mcap - idle) / seconds;
    state.counters["sqlite_cpu_s_per_recorded_s"] = (sqlite - idle) / seconds;
    state.counters["sqlite_dropped"] = sqlite_dropped;
  }
}
BENCHMARK(mcap_record_two_cores)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qzbench
