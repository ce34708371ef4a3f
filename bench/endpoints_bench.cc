// The endpoint resolver: one resolution, and the start-up cost of the model.
//
// BM_Resolve resolves (service, region) pairs drawn from the built-in model
// (every service of every partition at one of its regions, and the system's
// own services with their options) through the default resolver. The
// reference, BM_BuildURL, builds the same URLs by plain concatenation: the
// work no resolver can avoid. Goal: a median resolution of at most 1 µs.
//
// Start-up: the probe program is started 200 times with the model linked in
// and 200 times without it, alternating; the medians of the wall times and of
// the children's CPU times are compared. Goal: at most 5 ms more with the
// model.
//
//   endpoints_bench [--benchmark_...]
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/median_reporter.h"
#include "zarqsdk/zarq/endpoints/endpoints.h"
#include "zarqsdk/zarq/endpoints/model.h"

extern char** environ;

namespace {

namespace ep = zarq::endpoints;

struct Pair {
  std::string service;
  std::string region;
  std::vector<ep::OptionFn> opts;
  std::string suffix;
};

const std::vector<Pair>& Pairs() {
  static const std::vector<Pair> pairs = [] {
    std::vector<Pair> out;
    for (const ep::partition& row : ep::DefaultResolver().List()) {
      const ep::partitionView p(row);
      if (p.Regions.empty()) continue;
      size_t i = 0;
      for (const ep::serviceRow& s : p.Services) {
        const ep::region r = p.Region(p.Regions[i++ % p.Regions.size()]);
        out.push_back(
            {std::string(p.Model->Text(s.ID)), std::string(r.ID), {}, std::string(p.DNSSuffix)});
      }
    }
    const ep::OptionFn regional = [](ep::Options& o) {
      o.ResolveUnknownService = true;
      o.IvrixRegionalEndpoint = ep::IvrixRegionalEndpoint::kRegional;
    };
    const ep::OptionFn fips = [](ep::Options& o) {
      o.UseFIPSEndpoint = ep::FIPSEndpointState::kEnabled;
    };
    for (const char* svc : {"ivrix", "kvarn", "portal.sso", "oidc"}) {
      out.push_back({svc, "eu-west-1", {regional}, "zarqapis.test"});
      out.push_back({svc, "us-east-2", {regional, fips}, "zarqapis.test"});
    }
    return out;
  }();
  return pairs;
}

void BM_Resolve(benchmark::State& state) {
  const auto& pairs = Pairs();
  size_t i = 0;
  for (auto _ : state) {
    const Pair& p = pairs[i++ % pairs.size()];
    auto r = ep::DefaultResolver().EndpointFor(p.service, p.region, p.opts);
    benchmark::DoNotOptimize(r);
  }
  state.counters["pairs"] = static_cast<double>(pairs.size());
}
BENCHMARK(BM_Resolve);

void BM_BuildURL(benchmark::State& state) {
  const auto& pairs = Pairs();
  size_t i = 0;
  for (auto _ : state) {
    const Pair& p = pairs[i++ % pairs.size()];
    std::string url = "https://" + p.service + "." + p.region + "." + p.suffix;
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_BuildURL);

struct Start {
  double wall_us;
  double cpu_us;  // user and system time of the child
};

// One start of `program`.
Start StartOnce(const char* program) {
  char* argv[] = {const_cast<char*>(program), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return {-1, -1};
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  const double wall =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return {wall, us(ru.ru_utime) + us(ru.ru_stime)};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void PrintSummary(const bench::MedianReporter& r) {
  const double resolve = r.CpuTime("BM_Resolve");
  if (double ref = r.CpuTime("BM_BuildURL"); ref > 0 && resolve > 0) {
    std::printf("one resolution: %.0f ns (goal <= 1000 ns); ratio to building the URL: %.1f\n",
                resolve, resolve / ref);
  }
  std::vector<double> with, without, with_cpu, without_cpu;
  for (int i = 0; i < 200; ++i) {
    Start a = StartOnce(BX_PROBE_WITH_MODEL), b = StartOnce(BX_PROBE_WITHOUT_MODEL);
    with.push_back(a.wall_us);
    with_cpu.push_back(a.cpu_us);
    without.push_back(b.wall_us);
    without_cpu.push_back(b.cpu_us);
  }
  const double w = Median(with), wo = Median(without);
  const double wc = Median(with_cpu), woc = Median(without_cpu);
  std::printf(
      "process start (wall): %.0f us with the model, %.0f us without; cost %.0f us "
      "(goal <= 5000 us), ratio %.2f\n",
      w, wo, w - wo, w / wo);
  std::printf(
      "process start (CPU):  %.0f us with the model, %.0f us without; cost %.0f us, "
      "ratio %.2f\n",
      wc, woc, wc - woc, wc / woc);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::MedianReporter reporter(PrintSummary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
