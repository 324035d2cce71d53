#include "summary.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "world.h"

namespace qzbench {

namespace {

std::string key_of(const benchmark::BenchmarkReporter::Run& run) {
  std::string key = run.run_name.function_name;
  if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
  if (!run.run_name.threads.empty()) key += "/" + run.run_name.threads;
  return key;
}

std::string format(const char* fmt, double value) {
  char text[64];
  std::snprintf(text, sizeof text, fmt, value);
  return text;
}

std::string nanos(std::optional<double> ns) {
  if (!ns) return "not run";
  if (*ns >= 1e6) return format("%.3f ms", *ns / 1e6);
  if (*ns >= 1e4) return format("%.2f us", *ns / 1e3);
  return format("%.1f ns", *ns);
}

std::string rate(std::optional<double> per_second, const char* unit) {
  if (!per_second) return "not run";
  return format("%.3g", *per_second) + " " + unit;
}

std::string count(std::optional<double> n) {
  if (!n) return "not run";
  return format("%.3g", *n);
}

}  // namespace

void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    if (run.error_occurred) continue;
    if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
    Result result;
    result.real_ns = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    for (const auto& entry : run.counters) result.counters[entry.first] = entry.second.value;
    if (run.run_type == Run::RT_Aggregate)
      medians_[key_of(run)] = std::move(result);
    else
      runs_[key_of(run)].push_back(std::move(result));
  }
  ConsoleReporter::ReportRuns(runs);
}

std::optional<SummaryReporter::Result> SummaryReporter::find(const std::string& key) const {
  auto median = medians_.find(key);
  if (median != medians_.end()) return median->second;
  auto single = runs_.find(key);
  if (single == runs_.end() || single->second.empty()) return std::nullopt;
  return single->second.front();
}

std::optional<double> SummaryReporter::counter(const std::string& key, const std::string& name) const {
  auto result = find(key);
  if (!result) return std::nullopt;
  auto it = result->counters.find(name);
  if (it == result->counters.end()) return std::nullopt;
  return it->second;
}

void SummaryReporter::print_summary(std::ostream& out, uint64_t library_allocations) const {
  struct Row {
    std::string figure, measured, baseline, ratio, target, verdict;
  };
  std::vector<Row> rows;
  using Check = std::function<bool(double)>;
  auto ratio_row = [&rows](const std::string& figure, std::string measured, std::string baseline,
                           std::optional<double> a, std::optional<double> b, const std::string& target,
                           const Check& met) {
    Row row{figure, std::move(measured), std::move(baseline), "n/a", target, "not run"};
    if (a && b && *b > 0) {
      const double r = *a / *b;
      row.ratio = format("%.2fx", r);
      row.verdict = met ? (met(r) ? "met" : "MISSED") : "reported";
    }
    rows.push_back(std::move(row));
  };

  // A row whose ratio was measured side by side (bench_pairs.cpp).
  auto pair_row = [&](const std::string& figure, const std::string& key, const std::string& ratio_name,
                      const std::function<std::string(std::optional<double>)>& show, const std::string& against,
                      const std::string& target, const Check& met) {
    const auto r = counter(key, ratio_name);
    Row row{figure, show(counter(key, "measured_ns")), show(counter(key, "baseline_ns")) + " " + against, "n/a",
            target, "not run"};
    if (r && *r > 0) {
      row.ratio = format("%.2fx", *r);
      row.verdict = met ? (met(*r) ? "met" : "MISSED") : "reported";
    }
    rows.push_back(std::move(row));
  };
  auto bandwidth = [](std::optional<double> ns) {
    return rate(ns && *ns > 0 ? std::optional<double>(kLargeFrameBytes / *ns) : std::nullopt, "GB/s");
  };

  pair_row("Pose getter round trip", "pair/pose_getter", "ratio", nanos, "hand-written", "<= 1.25x",
           [](double r) { return r <= 1.25; });
  pair_row("Colour copy (bandwidth)", "pair/color_copy", "bandwidth_ratio", bandwidth, "memcpy", ">= 0.90x",
           [](double r) { return r >= 0.9; });
  pair_row("Reference getter 4915200 B", "pair/color_ref", "ratio", nanos, "at 1 KB", "<= 1.10x",
           [](double r) { return r <= 1.1; });
  pair_row("Plain callback (IMU)", "pair/plain_callback", "ratio", nanos, "mutex+assign", "<= 1.25x",
           [](double r) { return r <= 1.25; });
  const auto copied = counter("image_callback/library", "image_bytes_copied");
  pair_row("Image callback (colour)", "pair/image_callback", "ratio", nanos, "plain callback", "<= 2x", 
           [](double r) { return r <= 2.0; });
  {
    Row row{"Image bytes copied per colour frame", copied ? format("%.0f B", *copied) : "not run", "-", "-", "0 B",
            "not run"};
    if (copied) row.verdict = *copied == 0 ? "met" : "MISSED";
    rows.push_back(std::move(row));
  }

  pair_row("Callback with a queue (IMU)", "pair/queued_callback", "ratio", nanos, "no queue", "<= 1.30x",
           [](double r) { return r <= 1.3; });
  pair_row("  (against a stamped callback)", "pair/queued_callback_stamped", "ratio", nanos, "stamped", "-", nullptr);
  pair_row("Batch pop of 256 IMU (throughput)", "pair/queue_pop_256", "throughput_ratio", nanos, "memcpy",
           ">= 0.50x", [](double r) { return r >= 0.5; });

  const std::string idle_key = "store_delay/no_readers";
  const std::string busy_key = "store_delay/copy_readers";
  const auto p99_busy = counter(busy_key, "p99_ns");
  const auto p99_idle = counter(idle_key, "p99_ns");
  ratio_row("SDK thread delay p99, 4 readers", nanos(p99_busy), nanos(p99_idle) + " no readers", p99_busy, p99_idle,
            "<= 2x, < 10 us", [p99_busy](double r) { return r <= 2.0 && *p99_busy < 10000.0; });

  const auto p99_other = counter("store_delay/copy_readers_other_device", "p99_ns");
  ratio_row("  (readers copy another device)", nanos(p99_other), nanos(p99_idle) + " no readers", p99_other, p99_idle,
            "-", nullptr);
  const auto p99_ref = counter("store_delay/reference_readers", "p99_ns");
  ratio_row("  (readers take references)", nanos(p99_ref), nanos(p99_idle) + " no readers", p99_ref, p99_idle, "-",
            nullptr);

  const auto scale4 = counter("scaling/library/threads:" + std::to_string(kDevices), "items_per_second");
  const auto scale1 = counter("scaling/library/threads:1", "items_per_second");
  ratio_row("Scaling, 4 threads / 4 devices", rate(scale4, "calls/s"), rate(scale1, "calls/s") + " 1 thread", scale4,
            scale1, "goal >= 3x", [](double r) { return r >= 3.0; });
  const auto hand4 = counter("scaling/hand_written/threads:" + std::to_string(kDevices), "items_per_second");
  const auto hand1 = counter("scaling/hand_written/threads:1", "items_per_second");
  ratio_row("  (hand-written, same test)", rate(hand4, "calls/s"), rate(hand1, "calls/s") + " 1 thread", hand4, hand1,
            "-", nullptr);
  const auto direct4 = counter("scaling/device_handle/threads:" + std::to_string(kDevices), "items_per_second");
  const auto direct1 = counter("scaling/device_handle/threads:1", "items_per_second");
  ratio_row("  (device handle, no registry)", rate(direct4, "calls/s"), rate(direct1, "calls/s") + " 1 thread",
            direct4, direct1, "-", nullptr);

  auto alloc_row = [&](const std::string& figure, const std::string& key, bool required) {
    const auto n = counter(key, "allocs_per_call");
    Row row{figure, count(n), "-", "-", required ? "0" : "(0 expected)", "not run"};
    if (n) row.verdict = *n == 0 ? "met" : (required ? "MISSED" : "reported");
    rows.push_back(std::move(row));
  };
  rows.push_back(Row{"Allocation counter check", format("%.0f", static_cast<double>(library_allocations)),
                     "in one qz_get_devices", "-", "> 0", library_allocations > 0 ? "met" : "MISSED"});
  alloc_row("Allocations / plain callback", "plain_callback/library", true);
  alloc_row("Allocations / pose getter", "pose_getter/library", true);
  alloc_row("Allocations / IMU getter", "imu_getter/library", true);
  alloc_row("Allocations / colour-frame callback", "image_callback/library", true);
  alloc_row("Allocations / colour store, 4 readers", busy_key, true);
  alloc_row("Allocations / queued callback", "queued_callback/library", true);
  alloc_row("Allocations / pop of 256 IMU", "queue_pop/library_256", true);
  alloc_row("Allocations / colour copy getter", "color_copy/library", false);
  alloc_row("Allocations / colour reference getter", "color_ref/library/" + std::to_string(kSmallFrameBytes), false);
  alloc_row("Allocations / simulator IMU delivery", "plain_callback/simulator_delivery", false);

  std::size_t width[6] = {6, 8, 8, 5, 6, 7};
  for (const Row& row : rows) {
    const std::string* cells[6] = {&row.figure, &row.measured, &row.baseline, &row.ratio, &row.target, &row.verdict};
    for (int c = 0; c < 6; ++c) width[c] = std::max(width[c], cells[c]->size());
  }
  auto print = [&](const std::string* cells[6]) {
    std::string line;
    for (int c = 0; c < 6; ++c) {
      std::string cell = *cells[c];
      if (c < 5) cell.resize(width[c] + 2, ' ');
      line += cell;
    }
    out << line << '\n';
  };
  const std::string head[6] = {"Figure", "Measured", "Baseline (same run)", "Ratio", "Target", "Verdict"};
  const std::string* head_cells[6] = {&head[0], &head[1], &head[2], &head[3], &head[4], &head[5]};
  for (int c = 0; c < 6; ++c) width[c] = std::max(width[c], head[c].size());
  out << "\nqzbench summary: ratios of figures measured in this run (medians over repetitions;\n"
         "the first five rows measured side by side, in alternating blocks on one thread)\n";
  print(head_cells);
  for (const Row& row : rows) {
    const std::string* cells[6] = {&row.figure, &row.measured, &row.baseline, &row.ratio, &row.target, &row.verdict};
    print(cells);
  }
  out.flush();
}

}  // namespace qzbench
