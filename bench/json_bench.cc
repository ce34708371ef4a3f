// The JSON codec on a large answer: a listing of 50,000 records (about 5 MB)
// read into generated records, paired with nlohmann/json's parse of the same
// text into its own document, with the allocator as the program sets it:
//   - warm, one after the other in this process (goal: at most 1.2);
//   - cold, each once in a new process, as a program that decodes one answer
//     and ends (goal: at most 1.2).
//
// With --table also the benchmark table: the document alone and the JSON
// writer on the records, with MB/s.
//
//   json_bench [--rounds=N] [--pairs=N] [--rows=TEXT] [--table [--benchmark_...]]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "baxtrel/utils/heap/heap.h"
#include "bench/paired.h"
#include "zarqsdk/base/json/document.h"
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

void BM_DocumentOnly(benchmark::State& state) {
  const std::string& text = Answer();
  for (auto _ : state) {
    auto doc = zarq::base::json::Document::ReadFirst(text);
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
BENCHMARK(BM_DocumentOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeIntoRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildFromRecords)->Unit(benchmark::kMillisecond);

// The paired rows: the decode into records against nlohmann's parse of the
// same text into its own document, warm (one after the other in this
// process) and cold (each once in a new process), with the allocator as the
// program sets it.
constexpr std::string_view kNlohmann =
    "nlohmann::json::parse of the same text from memory into its document (a new one per call), "
    "freed after the call as the decode frees its records";

void Decode() {
  ListThingsOutput out;
  if (jsonutil::UnmarshalJSONText(out, Answer())) std::abort();
  if (!out.Things || out.Things->size() != kRecords) std::abort();
  benchmark::DoNotOptimize(out);
}

void NlohmannParse() {
  auto doc = nlohmann::json::parse(Answer());
  benchmark::DoNotOptimize(doc);
}

const std::vector<bench::ColdCase> kColdCases = {
    {"decode",
     [] {
       Answer();
       return Decode;
     }},
    {"nlohmann",
     [] {
       Answer();
       return NlohmannParse;
     }},
};

void PrintRows() {
  const std::string name = "json decode, 50,000 records (" + bench::SizeText(Answer().size()) + ")";
  if (bench::Wanted(name + ", warm")) {
    bench::PrintRow(name + ", warm", "decode into records", bench::Pair(1, Decode, NlohmannParse),
                    {1.2}, kNlohmann);
  }
  if (bench::Wanted(name + ", cold")) {
    bench::PrintRow(name + ", cold", "decode into records", bench::PairCold("decode", "nlohmann"),
                    {1.2}, kNlohmann);
  }
}

void PrintTableSummary(const bench::MedianReporter& r) {
  const double parse = r.CpuTime("BM_NlohmannParse");
  const double decode = r.CpuTime("BM_DecodeIntoRecords");
  const double doc = r.CpuTime("BM_DocumentOnly");
  if (parse > 0 && decode > 0) {
    std::printf("answer: %zu bytes, %d records\n", Answer().size(), kRecords);
    std::printf("decode into records / nlohmann parse (CPU time): %.2f (document alone %.2f)\n",
                decode / parse, doc / parse);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the program sets it.
  baxtrel::heap::KeepFreedMemory();
  if (bench::RunColdChild(argc, argv, kColdCases)) return 0;
  return bench::RunTableAndRows(argc, argv, PrintTableSummary, PrintRows);
}
