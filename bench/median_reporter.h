// A console reporter that also keeps the CPU time per iteration of each
// benchmark (of a single run, or the median of repeated runs), so that a
// program can print ratios after the table; and a paired ratio, for ratio
// lines that a drift of the machine's speed between two benchmarks must not
// move.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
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

// The CPU time of the calling thread, in seconds.
inline double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs `reference` and `work` in turn, `pairs` times, each `batch` times in
// a row, and gives the median of the pairs' ratios work / reference (CPU
// time of the thread).
template <class Work, class Reference>
double PairedRatio(int pairs, int batch, Work&& work, Reference&& reference) {
  std::vector<double> ratios;
  for (int i = 0; i < pairs; ++i) {
    double t0 = ThreadCpuSeconds();
    for (int n = 0; n < batch; ++n) reference();
    const double ref = ThreadCpuSeconds() - t0;
    t0 = ThreadCpuSeconds();
    for (int n = 0; n < batch; ++n) work();
    ratios.push_back((ThreadCpuSeconds() - t0) / ref);
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

}  // namespace bench
