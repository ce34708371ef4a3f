// The JSON codec on a large answer: a listing of 50,000 records (about
// 5 MB) read into generated records, next to nlohmann/json's bare parse of
// the same bytes into its own document, and the JSON writer on the records.
//
// Figures: MB/s of each, and the ratio of the decoding CPU time to the bare
// parse (the codec reads the text with base/json's reader into a tree that
// keeps number texts and member order, then walks the record descriptors).
//
//   json_bench [--benchmark_...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/median_reporter.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/private/protocol/json/jsonutil/jsonutil.h"
#include "zarqsdk/private/protocol/json/testdata/records.h"

namespace {

using zarq::protocol::json::testdata::ListThingsOutput;
namespace jsonutil = zarq::protocol::json::jsonutil;

constexpr int kRecords = 50000;

const std::string& Answer() {
  static const std::string text = [] {
    std::string out = R"({"NextToken":"next-page-token","Things":[)";
    for (int i = 0; i < kRecords; ++i) {
      if (i) out += ',';
      out += R"({"Id":"owner-)" + std::to_string(i) +
             R"(-5f1c2d3e","DisplayName":"Owner \"number\" )" + std::to_string(i) +
             R"( \u00e9","Since":)" + std::to_string(1709651045 + i) + ".125}";
    }
    return out + "]}";
  }();
  return text;
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = Answer();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_TreeOnly(benchmark::State& state) {
  const std::string& text = Answer();
  for (auto _ : state) {
    auto doc = zarq::base::json::ParseFirst(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DecodeIntoRecords(benchmark::State& state) {
  const std::string& text = Answer();
  for (auto _ : state) {
    ListThingsOutput out;
    if (auto err = jsonutil::UnmarshalJSONText(out, text)) {
      state.SkipWithError(err->Error().c_str());
      return;
    }
    if (!out.Things || out.Things->size() != kRecords) std::abort();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_BuildFromRecords(benchmark::State& state) {
  ListThingsOutput out;
  if (jsonutil::UnmarshalJSONText(out, Answer())) std::abort();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = jsonutil::BuildJSON(&out);
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeIntoRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildFromRecords)->Unit(benchmark::kMillisecond);

// The ratio lines after the table.
void PrintSummary(const bench::MedianReporter& r) {
  const double parse = r.CpuTime("BM_NlohmannParse");
  const double decode = r.CpuTime("BM_DecodeIntoRecords");
  const double tree = r.CpuTime("BM_TreeOnly");
  if (parse > 0 && decode > 0) {
    std::printf("answer: %zu bytes, %d records\n", Answer().size(), kRecords);
    std::printf("decode into records / bare nlohmann parse (CPU time): %.2f (tree alone %.2f)\n",
                decode / parse, tree / parse);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::MedianReporter reporter(PrintSummary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
