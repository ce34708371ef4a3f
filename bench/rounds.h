// Figures of rounds that ran a piece of work and its reference in turn, each
// in processes or runs of its own (a rate, a time, whatever the caller
// measured): one figure of each per round and each round's own ratio
// work / reference, so that a drift of the machine's speed between rounds
// lands in the spread, not in the ratio.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

namespace bench {

struct Paired {
  std::vector<double> work, reference, ratios;

  static double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double Work() const { return Median(work); }
  double Reference() const { return Median(reference); }
  double Ratio() const { return Median(ratios); }
  double LowRatio() const {
    return ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
  }
  double HighRatio() const {
    return ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
  }
  void Add(double w, double ref) {
    work.push_back(w);
    reference.push_back(ref);
    ratios.push_back(ref != 0 ? w / ref : 0);
  }
};

// One line of a paired figure: both medians, the median ratio and its range
// over the rounds. `unit` names the figures ("MB/s", "ms").
inline void PrintPaired(const char* what, const char* unit, const Paired& p) {
  std::printf("%s: %.3g %s, reference %.3g %s; ratio %.2f (rounds %zu, spread %.2f-%.2f)\n", what,
              p.Work(), unit, p.Reference(), unit, p.Ratio(), p.ratios.size(), p.LowRatio(),
              p.HighRatio());
}

}  // namespace bench
