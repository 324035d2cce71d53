// The console reporter of the run, which also keeps every result so that the
// table of ratios can be printed once the run is over.
#ifndef QZBENCH_SUMMARY_H
#define QZBENCH_SUMMARY_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qzbench {

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& runs) override;

  // The table of ratios against the baselines measured in this run.
  // `library_allocations`: what the counter saw of one discovery call, the
  // proof that allocations inside the library are counted.
  void print_summary(std::ostream& out, uint64_t library_allocations) const;
  // qzbench_record's table: the recorder and the viewer at real rates.
  void print_record_summary(std::ostream& out) const;
  // qzbench_dds's table: the DDS publisher on loopback.
  void print_dds_summary(std::ostream& out) const;

  struct Row {
    std::string figure, measured, baseline, ratio, spread, target, verdict;
  };

 private:
  static void print_rows(std::ostream& out, const std::vector<Row>& rows);
  struct Result {
    double real_ns = 0;
    std::map<std::string, double> counters;
  };
  // Key: name, arguments and threads, e.g. "scaling/library/threads:4";
  // the median over repetitions when there were several.
  std::optional<Result> find(const std::string& key) const;
  std::optional<double> counter(const std::string& key, const std::string& name) const;
  // One value per repetition: the counter `name`, or the real time when
  // `name` is empty.
  std::vector<double> per_repetition(const std::string& key, const std::string& name) const;

  std::map<std::string, Result> medians_;
  std::map<std::string, std::vector<Result>> runs_;
};

}  // namespace qzbench

#endif  // QZBENCH_SUMMARY_H
