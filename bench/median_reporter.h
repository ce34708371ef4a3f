// A console reporter that also keeps the CPU time per iteration of each
// benchmark (of a single run, or the median of repeated runs), so that a
// program can print figures after the table. Ratios against a reference are
// measured in pairs instead (paired.h), which a drift of the machine's speed
// between two benchmarks does not move.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench {

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  // Called after the table with the reporter, whose CpuTime() then answers.
  explicit MedianReporter(std::function<void(const MedianReporter&)> summary)
      : summary_(std::move(summary)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name.empty() || r.aggregate_name == "median") {
        times_[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (summary_) summary_(*this);
  }

  // The CPU time per iteration of a benchmark, in its display unit; 0 when
  // it did not run.
  double CpuTime(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::function<void(const MedianReporter&)> summary_;
  std::map<std::string, double> times_;
};

}  // namespace bench
