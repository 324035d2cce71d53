/*
 * Collects the results that Google Benchmark reports and turns them into tables that set a figure
 * beside a baseline, a target and a verdict. ReportRuns files every successful run under a text
 * key, medians in one map and single repetitions in another; find, counter and per_repetition read
 * those maps back. The print functions build rows from these lookups and leave the layout to
 * print_rows, so they have something to show only after the benchmarks have run. A benchmark that
 * was filtered out or failed comes back as an empty optional and shows as "not run". The clock
 * rows also draw on one ClockFigures object shared by the whole process.
 */
#include "summary.h"

#include "bench_clock.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <vector>

#include "world.h"

namespace qzbench {

namespace {

// The row code looks figures up by literal strings such as "scaling/library/threads:4", so this
// layout and those strings must change together. Other parts of the run name, such as a repetition
// count or minimum time, are left out, so the same key is found whatever those options are.
std::string key_of(const benchmark::BenchmarkReporter::Run& run) {
  std::string key = run.run_name.function_name;
  // Empty parts add no slash: a benchmark without arguments or threads is keyed by its function
  // name alone.
  if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
  if (!run.run_name.threads.empty()) key += "/" + run.run_name.threads;
  return key;
}

// The format must consume exactly one double. Text beyond 63 characters is cut by snprintf rather
// than overflowing the buffer.
std::string format(const char* fmt, double value) {
  char text[64];
  std::snprintf(text, sizeof text, fmt, value);
  return text;
}

}  // namespace

// The object is created on the first call and lives until the process ends. It is returned by
// reference, so what a caller stores in it is what print_summary later reads.
ClockFigures& clock_figures() {
  static ClockFigures figures;
  return figures;
}

namespace {

// Microseconds start at 10,000 ns, not 1,000, so short times keep their nanoseconds: 9,500 prints
// as "9500.0 ns", 12,300 as "12.30 us" and 2,500,000 as "2.500 ms".
std::string nanos(std::optional<double> ns) {
  if (!ns) return "not run";
  if (*ns >= 1e6) return format("%.3f ms", *ns / 1e6);
  if (*ns >= 1e4) return format("%.2f us", *ns / 1e3);
  return format("%.1f ns", *ns);
}

// Three significant digits, switching to an exponent for large values: 1,234,567 with the unit
// "calls/s" gives "1.23e+06 calls/s".
std::string rate(std::optional<double> per_second, const char* unit) {
  if (!per_second) return "not run";
  return format("%.3g", *per_second) + " " + unit;
}

// Zero prints as a bare "0", which matches the target text of the allocation rows; a fraction such
// as 0.0125 stays visible as "0.0125".
std::string count(std::optional<double> n) {
  if (!n) return "not run";
  return format("%.3g", *n);
}

}  // namespace

// Google Benchmark calls this with the finished runs of a benchmark, the repetitions in one call
// and their aggregates in another. Storing and showing are separate decisions: hidden runs are
// still stored, and failed runs are still passed to the console.
void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
  // Every repetition is kept for the spread; the console shows the
  // aggregates of repeated figures, or the single run.
  bool show = true;
  // One unaggregated run out of several repetitions hides the whole batch, which works because the
  // aggregates arrive in a batch of their own.
  for (const Run& run : runs)
    if (run.run_type != Run::RT_Aggregate && run.repetitions > 1) show = false;
  for (const Run& run : runs) {
    // A failed run leaves no entry, so its figure reads "not run" instead of giving a ratio from a
    // meaningless time.
    if (run.error_occurred) continue;
    // The key does not hold the aggregate's name, so a mean or standard deviation let through here
    // would overwrite the median under the same key.
    if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
    Result result;
    // The adjusted time is per iteration in the run's own unit, and the multiplier is the number
    // of those units in a second. For 2.5 us this gives 2.5 / 1e6 * 1e9 = 2500 ns, so figures
    // declared in different units can be compared.
    result.real_ns = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    // Only the final number of each counter is kept, not its flags; the library has already
    // applied rates and averages by this point.
    for (const auto& entry : run.counters) result.counters[entry.first] = entry.second.value;
    // A median replaces an earlier one of the same key, while repetitions are appended in the
    // order they ran. The spread code relies on that order to pair repetitions of two benchmarks.
    if (run.run_type == Run::RT_Aggregate)
      medians_[key_of(run)] = std::move(result);
    else
      runs_[key_of(run)].push_back(std::move(result));
  }
  if (show) ConsoleReporter::ReportRuns(runs);
}

// An empty name selects the real time in nanoseconds, otherwise the named counter. An unknown key
// gives an empty list.
std::vector<double> SummaryReporter::per_repetition(const std::string& key, const std::string& name) const {
  std::vector<double> values;
  auto it = runs_.find(key);
  if (it == runs_.end()) return values;
  for (const Result& run : it->second) {
    if (name.empty()) {
      values.push_back(run.real_ns);
      continue;
    }
    // A repetition without the counter is skipped, not filled in, so the list can be shorter than
    // the number of repetitions and an index need not be the repetition's number.
    auto c = run.counters.find(name);
    if (c != run.counters.end()) values.push_back(c->second);
  }
  return values;
}

// Prefers the median over repetitions and falls back to the first stored run, which is the case
// when a benchmark ran only once and has no aggregates. The result is a copy, so it stays valid
// whatever happens to the maps.
std::optional<SummaryReporter::Result> SummaryReporter::find(const std::string& key) const {
  auto median = medians_.find(key);
  if (median != medians_.end()) return median->second;
  auto single = runs_.find(key);
  if (single == runs_.end() || single->second.empty()) return std::nullopt;
  return single->second.front();
}

// A benchmark that did not run and one that lacks this counter both give an empty optional, so the
// row code needs a single test for either.
std::optional<double> SummaryReporter::counter(const std::string& key, const std::string& name) const {
  auto result = find(key);
  if (!result) return std::nullopt;
  auto it = result->counters.find(name);
  if (it == result->counters.end()) return std::nullopt;
  return it->second;
}

// Rows are appended in the order they are to be printed; an indented figure in parentheses gives
// detail on the row above it, so the two must stay together.
void SummaryReporter::print_summary(std::ostream& out, uint64_t library_allocations) const {
  std::vector<Row> rows;
  using Check = std::function<bool(double)>;
  using Show = std::function<std::string(std::optional<double>)>;
  // With fewer than two values there is no spread to show, and the early return also ensures that
  // both iterators point at an element.
  auto spread_of = [](const std::vector<double>& values, const char* fmt) -> std::string {
    if (values.size() < 2) return "-";
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    return format(fmt, *lo) + ".." + format(fmt, *hi);
  };

  // measured / baseline of two figures of this run; the spread pairs the
  // repetitions of the two in order.
  struct Side {
    std::string key, name;
  };
  // Adds a row that divides figures of two separate benchmarks. An empty name in a Side means real
  // time instead of a counter. A null check gives the verdict "reported", so the row informs
  // without passing or failing. The row is added even when a side is absent, so the table keeps
  // its shape.
  auto ratio_row = [&](const std::string& figure, const Side& a, const Side& b, const Show& show,
                       const std::string& against, const std::string& target, const Check& met,
                       bool inverse = false) {
    const auto va = a.name.empty() ? (find(a.key) ? std::optional<double>(find(a.key)->real_ns) : std::nullopt)
                                   : counter(a.key, a.name);
    const auto vb = b.name.empty() ? (find(b.key) ? std::optional<double>(find(b.key)->real_ns) : std::nullopt)
                                   : counter(b.key, b.name);
    // The braces fill the row in the order figure, measured, baseline, ratio, spread, target,
    // verdict. It starts out as "not run" and is upgraded below only when both sides are present
    // and positive.
    Row row{figure, show(va), show(vb) + " " + against, "n/a", "-", target, "not run"};
    if (va && vb && *va > 0 && *vb > 0) {
      // The inverse serves sides that are stored as times but shown as bandwidths: 100 ns against
      // a baseline of 80 ns is 80 / 100 = 0.80x of the bandwidth.
      const double r = inverse ? *vb / *va : *va / *vb;
      row.ratio = format("%.2fx", r);
      row.verdict = met ? (met(r) ? "met" : "MISSED") : "reported";
      const auto ra = per_repetition(a.key, a.name), rb = per_repetition(b.key, b.name);
      std::vector<double> ratios;
      // Pairs by position up to the shorter list, then takes the extremes of the ratios.
      // Repetitions of 10 and 12 over 5 and 4 give 2.00 and 3.00, so the spread reads
      // "2.00..3.00".
      for (std::size_t i = 0; i < std::min(ra.size(), rb.size()); ++i)
        if (ra[i] > 0 && rb[i] > 0) ratios.push_back(inverse ? rb[i] / ra[i] : ra[i] / rb[i]);
      row.spread = spread_of(ratios, "%.2f");
    }
    rows.push_back(std::move(row));
  };

  // A ratio measured side by side in one benchmark (bench_pairs.cpp).
  auto pair_row = [&](const std::string& figure, const std::string& key, const std::string& ratio_name,
                      const Show& show, const std::string& against, const std::string& target, const Check& met) {
    // The ratio is a counter that the benchmark computed itself, not a division done here. With
    // repetitions, each of the three counters has its own median, so the two times shown need not
    // divide to exactly the ratio shown.
    const auto r = counter(key, ratio_name);
    Row row{figure, show(counter(key, "measured_ns")), show(counter(key, "baseline_ns")) + " " + against, "n/a",
            spread_of(per_repetition(key, ratio_name), "%.2f"), target, "not run"};
    if (r && *r > 0) {
      row.ratio = format("%.2fx", *r);
      row.verdict = met ? (met(*r) ? "met" : "MISSED") : "reported";
    }
    rows.push_back(std::move(row));
  };

  // An absolute figure against a bound, with the idle figure beside it.
  auto bound_row = [&](const std::string& figure, const Side& a, const Side& idle, double bound,
                       const std::string& target) {
    // The verdict rests on the measured value alone; the idle figure only supplies the ratio, so a
    // missing idle run does not prevent a verdict. With a bound of 5,000 ns, 4,200 against 1,400
    // idle shows "3.00x" and is met, while exactly 5,000 is missed.
    const auto va = counter(a.key, a.name);
    const auto vi = counter(idle.key, idle.name);
    Row row{figure, nanos(va), nanos(vi) + " idle", "n/a", "-", target, "not run"};
    if (va) {
      if (vi && *vi > 0) row.ratio = format("%.2fx", *va / *vi);
      row.verdict = *va < bound ? "met" : "MISSED";
      // The stored values are nanoseconds and the spread is shown in microseconds. The unit is
      // added only when there are two or more values, so that a lone "-" carries none.
      std::vector<double> us;
      for (double v : per_repetition(a.key, a.name)) us.push_back(v / 1e3);
      row.spread = spread_of(us, "%.1f") + (us.size() > 1 ? " us" : "");
    }
    rows.push_back(std::move(row));
  };

  // Bytes per nanosecond equal 1e9 bytes per second, so the quotient is already in GB/s: 5,000,000
  // bytes in 500,000 ns give 10 GB/s. An absent or zero time gives "not run" and avoids the
  // division.
  auto bandwidth = [](std::optional<double> ns) {
    return rate(ns && *ns > 0 ? std::optional<double>(kLargeFrameBytes / *ns) : std::nullopt, "GB/s");
  };
  auto calls = [](std::optional<double> per_second) { return rate(per_second, "calls/s"); };
  // Builds the suffix that key_of takes from the run name. The one-thread baseline is looked up
  // with "/threads:1" as well, not without a suffix.
  auto threads = [](const std::string& family, int n) { return family + "/threads:" + std::to_string(n); };
  const Check at_most_1_1 = [](double r) { return r <= 1.1; };

  // ---- scaling ----
  const std::string ips = "items_per_second";
  // n threads against one, of the library's getter and of the floor's
  // (floor/floor.h, the ideal seqlock) in this run; the row is the first
  // scaling over the second.
  auto scaling_row = [&](const std::string& figure, const std::string& family, const std::string& floor_family,
                         int n) {
    // Throughput of n threads over that of one thread in the same family: 36 million items a
    // second against 10 million is 3.60x. A missing or zero baseline yields no value.
    auto scaling = [&](const std::string& f) -> std::optional<double> {
      const auto many = counter(threads(f, n), ips), one = counter(threads(f, 1), ips);
      if (!many || !one || *one <= 0) return std::nullopt;
      return *many / *one;
    };
    // The same quotient for each repetition, so the spread compares scalings and not raw
    // throughputs.
    auto per_rep = [&](const std::string& f) {
      const auto many = per_repetition(threads(f, n), ips), one = per_repetition(threads(f, 1), ips);
      std::vector<double> out;
      for (std::size_t i = 0; i < std::min(many.size(), one.size()); ++i)
        if (one[i] > 0) out.push_back(many[i] / one[i]);
      return out;
    };
    const auto lib = scaling(family), ideal = scaling(floor_family);
    auto times = [](std::optional<double> v) { return v ? format("%.2fx", *v) : std::string("not run"); };
    Row row{figure, times(lib), times(ideal) + " ideal seqlock", "n/a", "-", ">= 0.90x", "not run"};
    if (lib && ideal && *ideal > 0) {
      // Measuring against the ideal takes the machine's own limit out of the verdict: a scaling of
      // 3.60x where the floor reaches 3.80x gives 0.95x and is met, though neither reaches 4x.
      const double r = *lib / *ideal;
      row.ratio = format("%.2fx", r);
      row.verdict = r >= 0.9 ? "met" : "MISSED";
      const auto a = per_rep(family), b = per_rep(floor_family);
      std::vector<double> ratios;
      // A second pairing by position, now of the library's scaling with the floor's from the same
      // place in the two lists.
      for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (b[i] > 0) ratios.push_back(a[i] / b[i]);
      row.spread = spread_of(ratios, "%.2f");
    }
    rows.push_back(std::move(row));
  };
  // The "scaling" and "scaling_shared" families are each compared with their own floor, so the
  // sharing of one device counts on both sides of the ratio.
  scaling_row("Getters, 4 threads on 4 devices / ideal", "scaling/library", "scaling/floor", 4);
  scaling_row("Getters, 8 threads on 8 devices / ideal", "scaling/library", "scaling/floor", 8);
  scaling_row("Getters, 4 threads on one device / ideal", "scaling_shared/library", "scaling_shared/floor", 4);
  scaling_row("Getters, 8 threads on one device / ideal", "scaling_shared/library", "scaling_shared/floor", 8);
  const Side one{threads("scaling/library", 1), ips};
  // The null check makes these rows "reported" only. They show the plain speed-up over one thread,
  // which the ratio to the ideal above does not reveal.
  ratio_row("  (4 threads on 4 devices)", {threads("scaling/library", 4), ips}, one, calls, "1 thread", "-", nullptr);
  ratio_row("  (8 threads on 8 devices)", {threads("scaling/library", 8), ips}, one, calls, "1 thread", "-", nullptr);
  ratio_row("  (2 threads on 2 devices)", {threads("scaling/library", 2), ips}, one, calls, "1 thread", "-", nullptr);
  ratio_row("  (16 threads on 16 devices)", {threads("scaling/library", 16), ips}, one, calls, "1 thread", "-",
            nullptr);
  const Side floor_one{threads("scaling/floor", 1), ips};
  for (int n : {4, 8})
    ratio_row("  (ideal seqlock, " + std::to_string(n) + " threads)", {threads("scaling/floor", n), ips}, floor_one,
              calls, "1 thread", "-", nullptr);
  const Side handle_one{threads("scaling/device_handle", 1), ips};
  for (int n : {4, 8, 16})
    ratio_row("  (device handle, " + std::to_string(n) + " threads)", {threads("scaling/device_handle", n), ips},
              handle_one, calls, "1 thread", "-", nullptr);
  ratio_row("  (hand-written mutex+map, 4 threads)", {threads("scaling/hand_written", 4), ips},
            {threads("scaling/hand_written", 1), ips}, calls, "1 thread", "-", nullptr);
  const Side shared_one{threads("scaling_shared/library", 1), ips};
  ratio_row("  (4 threads on one device)", {threads("scaling_shared/library", 4), ips}, shared_one, calls,
            "1 thread", "-", nullptr);
  ratio_row("  (8 threads on one device)", {threads("scaling_shared/library", 8), ips}, shared_one, calls,
            "1 thread", "-", nullptr);
  ratio_row("  (device handle, 4 threads on one)", {threads("scaling_shared/device_handle", 4), ips},
            {threads("scaling_shared/device_handle", 1), ips}, calls, "1 thread", "-", nullptr);
  // The target text and the check are separate arguments that nothing ties together; a changed
  // limit must be edited in both. The same holds for the other rows with a check.
  pair_row("Held-handle getter / floor", "pair/pose_getter_held_floor", "ratio", nanos, "floor", "<= 2.0x",
           [](double r) { return r <= 2.0; });
  pair_row("Getter by id / floor", "pair/pose_getter_id_floor", "ratio", nanos, "floor", "<= 2.5x",
           [](double r) { return r <= 2.5; });
  pair_row("1-thread getter, id / held handle", "pair/pose_getter", "ratio", nanos, "handle", "<= 1.3x",
           [](double r) { return r <= 1.3; });

  // ---- the SDK thread ----
  const Side motion_idle{"store_delay/motion_no_readers", "p99_ns"};
  ratio_row("SDK store p99, 4 pollers / bare seqlock", {"store_delay/motion_pollers", "p99_ns"},
            {"store_delay/floor_pollers", "p99_ns"}, nanos, "bare seqlock", "<= 1.5x",
            [](double r) { return r <= 1.5; });
  ratio_row("  (SDK store p99, 4 polling pose+IMU)", {"store_delay/motion_pollers", "p99_ns"}, motion_idle, nanos,
            "idle", "-", nullptr);
  ratio_row("  (bare seqlock store p99, 4 pollers)", {"store_delay/floor_pollers", "p99_ns"},
            {"store_delay/floor_no_readers", "p99_ns"}, nanos, "idle", "-", nullptr);
  {
    const std::string key = "store_delay/motion_pollers";
    // This row bypasses the helpers because its second column holds the maximum of the same run,
    // not a baseline. Its verdict is fixed, and absent counters show as "not run" in their own
    // cells.
    Row row{"  (pollers' own call p99.9 / max)", nanos(counter(key, "reader_p999_ns")),
            nanos(counter(key, "reader_max_ns")) + " max", "-", "-", "-", "reported"};
    rows.push_back(std::move(row));
  }
  const Side colour_idle{"store_delay/no_readers", "p99_ns"};
  // The bound is in nanoseconds, the unit of the p99 counter: 5,000 is the 5 us of the target
  // text.
  bound_row("SDK store p99, 4 reference readers", {"store_delay/reference_readers", "p99_ns"}, colour_idle, 5000.0,
            "< 5 us");
  {
    const std::string key = "store_delay/reference_readers";
    rows.push_back(Row{"  (readers' own call p99.9 / max)", nanos(counter(key, "reader_p999_ns")),
                       nanos(counter(key, "reader_max_ns")) + " max", "-", "-", "-", "reported"});
  }
  // Fetched beforehand because the check receives only the ratio, while this target also has an
  // absolute limit. 8,000 ns over 5,000 idle is 1.6x and met; 12,000 over 8,000 is only 1.5x but
  // missed, being above 10,000 ns.
  const auto p99_copy = counter("store_delay/copy_readers", "p99_ns");
  ratio_row("SDK store p99, 4 copy readers", {"store_delay/copy_readers", "p99_ns"}, colour_idle, nanos, "idle",
            "<= 2x, < 10 us", [p99_copy](double r) { return r <= 2.0 && p99_copy && *p99_copy < 10000.0; });
  ratio_row("  (readers copy another device)", {"store_delay/copy_readers_other_device", "p99_ns"}, colour_idle,
            nanos, "idle", "-", nullptr);
  ratio_row("  (qzmon viewer, one reading page)", {"store_delay/viewer_reading_page", "p99_ns"}, colour_idle, nanos,
            "idle", "-", nullptr);
  ratio_row("  (qzmon viewer, 8 stalled pages more)", {"store_delay/viewer_stalled_pages", "p99_ns"}, colour_idle,
            nanos, "idle", "-", nullptr);
  pair_row("Plain callback (IMU) / same work", "pair/plain_callback", "ratio", nanos, "by hand", "<= 1.1x",
           at_most_1_1);
  pair_row("Image callback (colour)", "pair/image_callback", "ratio", nanos, "plain callback", "<= 2x",
           [](double r) { return r <= 2.0; });
  {
    const auto copied = counter("image_callback/library", "image_bytes_copied");
    // There is no baseline, since the target is exactly zero bytes and a ratio to zero would mean
    // nothing.
    Row row{"Image bytes copied per colour frame", copied ? format("%.0f B", *copied) : "not run", "-", "-", "-",
            "0 B", "not run"};
    if (copied) row.verdict = *copied == 0 ? "met" : "MISSED";
    rows.push_back(std::move(row));
  }

  // ---- sample queues ----
  pair_row("Callback with a queue / stamped (IMU)", "pair/queued_callback_stamped", "ratio", nanos, "stamped",
           "<= 1.30x", [](double r) { return r <= 1.3; });
  pair_row("  (against an unstamped callback)", "pair/queued_callback", "ratio", nanos, "no queue", "-", nullptr);
  pair_row("  (steady-clock read / plain callback)", "pair/steady_clock_read", "ratio", nanos, "no queue", "-",
           nullptr);
  pair_row("  (TSC read / plain callback)", "pair/tsc_read", "ratio", nanos, "no queue", "-", nullptr);
  ratio_row("Paced push p99.9 / boost spsc_queue", {"queue_push_paced/library", "p999_ns"},
            {"queue_push_paced/boost_spsc", "p999_ns"}, nanos, "spsc", "<= 2x", [](double r) { return r <= 2.0; });
  {
    const std::string key = "queue_push_paced/library";
    rows.push_back(Row{"  (paced push p99 / max)", nanos(counter(key, "p99_ns")),
                       nanos(counter(key, "max_ns")) + " max", "-", "-", "-", "reported"});
  }
  ratio_row("  (p99.9 timed to the push's return)", {"queue_push_paced/library", "p999_plain_ns"},
            {"queue_push_paced/boost_spsc", "p999_plain_ns"}, nanos, "spsc", "-", nullptr);
  // This ratio is one of throughputs, where higher is better, so the check is a lower limit,
  // unlike the time ratios around it.
  pair_row("Batch pop of 256 IMU (throughput)", "pair/queue_pop_256", "throughput_ratio", nanos, "memcpy",
           ">= 0.50x", [](double r) { return r >= 0.5; });

  // ---- one clock (bench_clock.cpp; not in qzbench_record) ----
  if (clock_figures().measured || find("pair/clock_model_store") || find("pair/set_pop")) {
    // The section appears if any one of its sources ran, so the clock figures may still be
    // unmeasured here when only a pair benchmark was selected. That is why p99_row tests the
    // measured flag again.
    const ClockFigures& c = clock_figures();
    auto p99_row = [&](const std::string& figure, const Percentiles& p, const std::string& baseline,
                       const std::string& ratio, const std::string& target, bool met) {
      // The caller works out "met" before the call, and it counts only when there are samples;
      // without them the row reads "not run" whatever was passed.
      rows.push_back(Row{figure, c.measured && p.count ? nanos(p.p99) : "not run", baseline, ratio, "-", target,
                         c.measured && p.count ? (met ? "met" : "MISSED") : "not run"});
    };
    // How many times worse the naive mapping is: 600 us against 40 us gives 15.0x. A mapping p99
    // of zero gives 0.0 instead of dividing by zero, and so fails the tenfold condition.
    const double naive_over = c.mapping.p99 > 0 ? c.naive.p99 / c.mapping.p99 : 0.0;
    // Both halves of the target must hold: the mapping within 100e3 ns, which is 100 us, and the
    // naive figure at least ten times larger.
    p99_row("Clock mapping p99 / naive (default latencies)", c.mapping, nanos(c.naive.p99) + " naive",
            format("%.1fx", naive_over), "<= 100 us, naive >= 10x",
            c.mapping.p99 <= 100e3 && naive_over >= 10.0);
    rows.push_back(Row{"  (mapping p50 / max)", nanos(c.mapping.p50), nanos(c.mapping.max) + " max",
                       format("%.0f samples", static_cast<double>(c.mapping.count)), "-", "-", "reported"});
    rows.push_back(Row{"  (floor: quickest delivery, p50 / p99)", nanos(c.floor.p50), nanos(c.floor.p99) + " p99",
                       "-", "-", "-", "reported"});
    rows.push_back(Row{"  (naive p50 / max)", nanos(c.naive.p50), nanos(c.naive.max) + " max", "-", "-", "-",
                       "reported"});
    rows.push_back(Row{"  (unseen latency subtracted / drift)", nanos(c.fastest_latency_ns),
                       format("%.2f ppm", c.drift_ppm) + format(" (true %.0f)", c.true_drift_ppm), "-", "-", "-",
                       "reported"});
    p99_row("Clock mapping p99, latency set by caller", c.mapping_latency_set,
            nanos(c.mapping_latency_set.max) + " max", "-", "<= 100 us", c.mapping_latency_set.p99 <= 100e3);
    pair_row("Clock model update / plain callback", "pair/clock_model_store", "ratio", nanos, "stamped store",
             "<= 0.10x", [](double r) { return r <= 0.10; });
    pair_row("Matched set pop / by hand (colour+ToF+pose+IMU)", "pair/set_pop", "ratio", nanos, "queue pops",
             "<= 2x", [](double r) { return r <= 2.0; });
    const auto allocs = counter("pair/set_pop", "allocs_per_set");
    rows.push_back(Row{"  (allocations per set)", allocs ? format("%.2f", *allocs) : "not run", "-", "-", "-", "0",
                       allocs ? (*allocs == 0 ? "met" : "MISSED") : "not run"});
  }

  // ---- close ----
  bound_row("qz_uninit p99, 4 threads polling it", {"close_latency/pollers", "p99_ns"},
            {"close_latency/idle", "p99_ns"}, 1e6, "< 1 ms");
  {
    const std::string key = "close_latency/pollers";
    rows.push_back(Row{"  (qz_uninit p50 / max under pollers)", nanos(counter(key, "p50_ns")),
                       nanos(counter(key, "max_ns")) + " max", "-", "-", "-", "reported"});
  }

  // Uses the same idle baseline and the same 1e6 ns (1 ms) bound as the other close row, so the
  // two can be compared directly.
  bound_row("qz_uninit p99, pollers > cores", {"close_latency/pollers_oversubscribed", "p99_ns"},
            {"close_latency/idle", "p99_ns"}, 1e6, "< 1 ms");
  {
    const std::string key = "close_latency/pollers_oversubscribed";
    rows.push_back(Row{"  (p50 / max, pollers > cores)", nanos(counter(key, "p50_ns")),
                       nanos(counter(key, "max_ns")) + " max", "-", "-", "-", "reported"});
    rows.push_back(Row{"  (qz_uninit CPU p50, pollers > cores)", nanos(counter(key, "cpu_p50_ns")),
                       nanos(counter("close_latency/idle", "cpu_p50_ns")) + " idle", "-", "-", "-", "reported"});
    const std::string floor = "close_latency/plain_work_oversubscribed";
    rows.push_back(Row{"  (50 us of plain work p99 / max, same)", nanos(counter(floor, "p99_ns")),
                       nanos(counter(floor, "max_ns")) + " max", "-", "-", "-", "reported"});
  }

  // ---- images ----
  pair_row("Colour copy (bandwidth)", "pair/color_copy", "bandwidth_ratio", bandwidth, "memcpy", ">= 0.90x",
           [](double r) { return r >= 0.9; });
  // The empty names select real time. Since the cells show bandwidth, the final argument inverts
  // the ratio, so that higher is better and the limit is a lower one.
  ratio_row("Colour copy, frame not in cache", {"color_copy_cold/library", ""},
            {"color_copy_cold/memcpy", ""}, bandwidth, "DRAM memcpy", ">= 0.90x",
            [](double r) { return r >= 0.9; }, true);
  pair_row("Reference getter 4915200 B", "pair/color_ref", "ratio", nanos, "at 1 KB", "<= 1.10x", at_most_1_1);

  // ---- allocations ----
  auto alloc_row = [&](const std::string& figure, const std::string& key, bool required) {
    // With "required" false, a count above zero is only "reported", while zero counts as "met" in
    // either case. The comparison is exact, so even a small fraction of an allocation per call
    // fails a required row.
    const auto n = counter(key, "allocs_per_call");
    Row row{figure, count(n), "-", "-", "-", required ? "0" : "(0 expected)", "not run"};
    if (n) row.verdict = *n == 0 ? "met" : (required ? "MISSED" : "reported");
    rows.push_back(std::move(row));
  };
  // The zeros in the rows below mean something only if the counter can see the library's
  // allocations at all, so this row demands a count above zero.
  rows.push_back(Row{"Allocation counter check", format("%.0f", static_cast<double>(library_allocations)),
                     "in one qz_get_devices", "-", "-", "> 0", library_allocations > 0 ? "met" : "MISSED"});
  alloc_row("Allocations / plain callback", "plain_callback/library", true);
  alloc_row("Allocations / pose getter", "pose_getter/library", true);
  alloc_row("Allocations / IMU getter", "imu_getter/library", true);
  alloc_row("Allocations / colour-frame callback", "image_callback/library", true);
  alloc_row("Allocations / colour store, 4 readers", "store_delay/copy_readers", true);
  alloc_row("Allocations / pose+IMU store, 4 pollers", "store_delay/motion_pollers", true);
  alloc_row("Allocations / queued callback", "queued_callback/library", true);
  alloc_row("Allocations / pop of 256 IMU", "queue_pop/library_256", true);
  alloc_row("Allocations / colour copy getter", "color_copy/library", false);
  // The frame size is part of the benchmark's key as its argument; building the key from the
  // constant keeps the two in step.
  alloc_row("Allocations / colour reference getter", "color_ref/library/" + std::to_string(kSmallFrameBytes), false);
  alloc_row("Allocations / simulator IMU delivery", "plain_callback/simulator_delivery", false);

  out << "\nqzbench summary: ratios of figures measured in this run (medians over repetitions;\n"
         "pair rows measured side by side in alternating blocks on one thread; Spread is the\n"
         "lowest..highest ratio, or value, over the repetitions)\n";
  print_rows(out, rows);
}

// Unlike most rows of print_summary, each ratio here divides two counters of the same benchmark,
// so a limit was measured in the same run as the figure it judges and no repetitions need pairing.
void SummaryReporter::print_record_summary(std::ostream& out) const {
  std::vector<Row> rows;
  // counter `a` over counter `b` of one figure, against `bound`.
  auto counter_row = [&](const std::string& figure, const std::string& key, const std::string& a,
                         const std::string& b, const char* fmt, const std::string& against, const std::string& target,
                         const std::function<bool(double)>& met) {
    // One format serves both cells and carries the unit, so the two counters must be in the same
    // unit. A baseline of zero is shown, but the ratio stays "n/a" and the verdict "not run".
    const auto va = counter(key, a), vb = counter(key, b);
    Row row{figure, va ? format(fmt, *va) : "not run", (vb ? format(fmt, *vb) : "not run") + " " + against, "n/a",
            "-", target, "not run"};
    if (va && vb && *vb > 0) {
      const double r = *va / *vb;
      row.ratio = format("%.2fx", r);
      row.verdict = met ? (met(r) ? "met" : "MISSED") : "reported";
    }
    rows.push_back(std::move(row));
  };
  auto value_row = [&](const std::string& figure, const std::string& key, const std::string& name, const char* fmt,
                       const std::string& target, const std::function<bool(double)>& met) {
    const auto v = counter(key, name);
    Row row{figure, v ? format(fmt, *v) : "not run", "-", "-", "-", target, "not run"};
    if (v) row.verdict = met ? (met(*v) ? "met" : "MISSED") : "reported";
    rows.push_back(std::move(row));
  };
  const auto at_most_2 = [](double r) { return r <= 2.0; };
  // Exact comparison is right here because the value is a count: a single dropped sample misses
  // the target.
  const auto none = [](double v) { return v == 0; };
  // The recorder's own threads against the limit (the median of its passes,
  // whose least..greatest is the spread); the whole process's figure beside it.
  auto recorder_rows = [&](const std::string& figure, const std::string& key, const std::string& target,
                           const std::function<bool(double)>& met) {
    counter_row(figure, key, "recorder_threads_cpu_s_per_recorded_s", "limit_cpu_s_per_recorded_s", "%.3f s",
                "zstd+SQLite", target, met);
    const auto least = counter(key, "limit_least_cpu_s_per_recorded_s");
    const auto greatest = counter(key, "limit_greatest_cpu_s_per_recorded_s");
    // counter_row adds a row even when its figure did not run, so the last row is the one to
    // annotate. This must happen before the next call adds another. The spread shown is that of
    // the limit, not of the recorder's own figure.
    if (least && greatest) rows.back().spread = "limit " + format("%.3f", *least) + ".." + format("%.3f", *greatest);
    counter_row("  (whole process beyond the streams alone)", key, "cpu_s_per_recorded_s",
                "limit_cpu_s_per_recorded_s", "%.3f s", "zstd+SQLite", "-", nullptr);
  };
  recorder_rows("Recorder CPU per recorded second", "recorder_default_device", "<= 2x", at_most_2);
  value_row("  (samples dropped)", "recorder_default_device", "dropped", "%.0f", "0", none);
  recorder_rows("Recorder CPU, frames with 4 LSB noise", "recorder_noisy_frames", "<= 2x", at_most_2);
  // The format supplies the notation of a compression ratio: 3.5 prints as "3.50:1".
  value_row("  (payload compression ratio, noise)", "recorder_noisy_frames", "payload_ratio", "%.2f:1", "-",
            nullptr);
  value_row("  (samples dropped, noise)", "recorder_noisy_frames", "dropped", "%.0f", "0", none);
  // With two cores the CPU time has no target and is only reported; the dropped samples in the row
  // after it are still judged.
  recorder_rows("Recorder CPU, noise, on 2 cores", "recorder_noisy_two_cores", "-", nullptr);
  value_row("  (samples dropped, noise, 2 cores)", "recorder_noisy_two_cores", "dropped", "%.0f", "0", none);
  // Compares speeds in MB/s, so the limit is a minimum: 200 against 350 gives 0.57x and is met.
  counter_row("MCAP export, MB/s of samples (noise)", "mcap_export", "export_MB_per_s", "zstd1_MB_per_s",
              "%.0f MB/s", "zstd -1 alone", ">= 0.5x", [](double r) { return r >= 0.5; });
  counter_row("record --format mcap CPU, 2 cores", "mcap_record_two_cores", "mcap_cpu_s_per_recorded_s",
              "sqlite_cpu_s_per_recorded_s", "%.3f s", "SQLite recorder", "<= 1.5x",
              [](double r) { return r <= 1.5; });
  value_row("  (samples dropped, MCAP, 2 cores)", "mcap_record_two_cores", "dropped", "%.0f", "0", none);
  counter_row("Viewer fps per client (cap 30)", "viewer_colour_page", "client_fps", "expected_fps", "%.1f fps",
              "min(cap, camera)", ">= 0.95x", [](double r) { return r >= 0.95; });
  counter_row("Viewer CPU per encoded frame", "viewer_colour_page", "cpu_ms_per_frame", "bare_encode_cpu_ms",
              "%.2f ms", "bare libjpeg-turbo", "<= 1.2x", [](double r) { return r <= 1.2; });
  out << "\nqzbench_record summary: figures at real rates, against limits measured in this run\n";
  print_rows(out, rows);
}

// Most rows read a single publishing benchmark; the others divide a counter by the counter of the
// same name in a second benchmark that serves as the limit.
void SummaryReporter::print_dds_summary(std::ostream& out) const {
  std::vector<Row> rows;
  const std::string publish = "dds/publish_imu_colour", bare = "dds/bare_cyclone_same_sizes";
  auto value_row = [&](const std::string& figure, const std::string& key, const std::string& name, const char* fmt,
                       const std::string& target, const std::function<bool(double)>& met) {
    const auto v = counter(key, name);
    Row row{figure, v ? format(fmt, *v) : "not run", "-", "-", "-", target, "not run"};
    if (v) row.verdict = met ? (met(*v) ? "met" : "MISSED") : "reported";
    rows.push_back(std::move(row));
  };
  // counter `name` of figure `a` over the same counter of figure `b`; no
  // verdict for a bound of 0.
  auto ratio_row = [&](const std::string& figure, const std::string& a, const std::string& b, const std::string& name,
                       const char* fmt, const std::string& against, const std::string& target, double bound) {
    const auto va = counter(a, name), vb = counter(b, name);
    Row row{figure, va ? format(fmt, *va) : "not run", (vb ? format(fmt, *vb) : "not run") + " " + against, "n/a",
            "-", target, "not run"};
    if (va && vb && *vb > 0) {
      const double r = *va / *vb;
      row.ratio = format("%.2fx", r);
      // A bound of 1.3 accepts 0.24 s against 0.20 s, which is 1.20x; a bound of zero or less
      // selects "reported" before any comparison is made.
      row.verdict = bound <= 0 ? "reported" : r <= bound ? "met" : "MISSED";
    }
    rows.push_back(std::move(row));
  };
  const auto none = [](double v) { return v == 0; };
  value_row("DDS IMU 1 kHz reliable: lost", publish, "imu_lost", "%.0f", "0", none);
  // The number written shows how many messages the loss count above it is out of.
  value_row("  (IMU messages written)", publish, "imu_written", "%.0f", "-", nullptr);
  value_row("  (IMU latency p50, store to receipt)", publish, "imu_p50_ms", "%.2f ms", "-", nullptr);
  value_row("  (IMU latency p99, store to receipt)", publish, "imu_p99_ms", "%.2f ms", "-", nullptr);
  value_row("DDS colour 1280x720 RGB 30 Hz: lost", publish, "colour_lost", "%.0f", "0", none);
  value_row("  (colour frames written)", publish, "colour_written", "%.0f", "-", nullptr);
  value_row("  (colour latency p50, store to receipt)", publish, "colour_p50_ms", "%.2f ms", "-", nullptr);
  value_row("  (colour latency p99, store to receipt)", publish, "colour_p99_ms", "%.2f ms", "-", nullptr);
  ratio_row("qzmon publish CPU per published second", publish, bare, "cpu_s_per_s", "%.3f s", "bare Cyclone",
            "<= 1.3x", 1.3);
  ratio_row("SDK store p99 while publishing", "dds/store_published", "dds/store_popped_and_dropped", "store_p99_us",
            "%.2f us", "popped, dropped", "<= 1.2x", 1.2);
  // Shares its baseline with the row above, so the two ratios differ only through their
  // numerators.
  ratio_row("  (the same, no subscriber matched)", "dds/store_published_no_reader", "dds/store_popped_and_dropped",
            "store_p99_us", "%.2f us", "popped, dropped", "-", 0);
  out << "\nqzbench_dds summary: the DDS publisher on loopback, against limits measured in this run\n";
  print_rows(out, rows);
}

// Works in two passes, since a column's width is known only once every row has been seen.
void SummaryReporter::print_rows(std::ostream& out, const std::vector<Row>& rows) {
  constexpr int kColumns = 7;
  const std::string head[kColumns] = {"Figure", "Measured", "Baseline (same run)", "Ratio",
                                      "Spread", "Target", "Verdict"};
  std::size_t width[kColumns];
  for (int c = 0; c < kColumns; ++c) width[c] = head[c].size();
  auto cells_of = [](const Row& row) {
    // Holds pointers to avoid copying the cells, so the rows must outlive the array. The order
    // must match the headings, because the columns are matched by position alone.
    return std::array<const std::string*, kColumns>{&row.figure, &row.measured,
                                                    &row.baseline, &row.ratio, &row.spread, &row.target,
                                                    &row.verdict};
  };
  for (const Row& row : rows) {
    const auto cells = cells_of(row);
    // Widths are counted in bytes, so a cell with multi-byte characters would push its row out of
    // line.
    for (int c = 0; c < kColumns; ++c) width[c] = std::max(width[c], cells[c]->size());
  }
  auto print = [&](const std::array<const std::string*, kColumns>& cells) {
    std::string line;
    for (int c = 0; c < kColumns; ++c) {
      std::string cell = *cells[c];
      // The resize only ever pads, as the width is at least the longest cell of the column. If
      // that cell has 6 characters, the column takes 8. The last column is left unpadded so that
      // lines do not end in spaces.
      if (c < kColumns - 1) cell.resize(width[c] + 2, ' ');
      line += cell;
    }
    out << line << '\n';
  };
  print({&head[0], &head[1], &head[2], &head[3], &head[4], &head[5], &head[6]});
  for (const Row& row : rows) print(cells_of(row));
  // Pushes the table out at once, so it is not left in the stream's buffer while the program goes
  // on to shut down.
  out.flush();
}

}  // namespace qzbench
