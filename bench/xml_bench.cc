// The XML codec on object listings read into generated records, paired with
// expat's bare parse of the same bytes (no handlers at all: the work of the
// parser the codec reads with where its own scanner gives up; these
// listings the scanner reads), with the allocator as the program sets it:
//   - 1,000 keys (about 390 KB, one full listing page), goal: at most 1.5;
//   - 10,000 keys (about 2.8 MB, the generated Kvarn ListObjectsV2Output),
//     goal: at most 1.5.
//
// With --table also the benchmark table: expat with no-op handlers, the
// reader's tree alone (with its page faults per tree), the filling of
// records from a tree read before, and MB/s of each, and the heap bytes one
// tree holds against the document's size.
//
//   xml_bench [--rounds=N] [--pairs=N] [--rows=TEXT] [--table [--benchmark_...]]
#include <benchmark/benchmark.h>
#include <expat.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "baxtrel/utils/heap/heap.h"
#include "bench/paired.h"
#include "zarqsdk/private/protocol/xml/xmlutil/testdata/records.h"
#include "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"
#include "zarqsdk/service/kvarn/records.h"

namespace {

namespace xmlutil = zarq::protocol::xml::xmlutil;
using xmlutil::testdata::ListObjectsOutput;

constexpr int kKeys = 1000;

const std::string& Answer() {
  static const std::string text = [] {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ListBucketResult xmlns=\"http://kvarn.zarqapis.test/doc/2006-03-01/\">"
        "<Name>baxtrel-artifacts</Name><Prefix>workspace/apps/</Prefix><KeyCount>1000</KeyCount>"
        "<MaxKeys>1000</MaxKeys><IsTruncated>true</IsTruncated>"
        "<NextContinuationToken>1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=</"
        "NextContinuationToken>";
    char buf[512];
    for (int i = 0; i < kKeys; ++i) {
      std::snprintf(buf, sizeof buf,
                    "<Contents><Key>workspace/apps/iis-default-web-site-%05d/ContainerFiles &amp; "
                    "logs.zip</Key><LastModified>2024-03-%02dT15:04:%02d.%03dZ</LastModified>"
                    "<ETag>&quot;%032x&quot;</ETag><Size>%d</Size><Owner><ID>"
                    "75aa57f09aa0c8caeab4f8c24e99d10f8e7faeebf76c078efc7c6caea54ba06a</ID>"
                    "<DisplayName>ops</DisplayName></Owner><StorageClass>STANDARD</StorageClass>"
                    "</Contents>",
                    i, 1 + i % 28, i % 60, i % 1000, i * 2654435761u, 1048576 + i * 37);
      out += buf;
    }
    return out + "</ListBucketResult>";
  }();
  return text;
}

// One expat parse of `text`, with no-op handlers or none at all.
void ExpatParse(const std::string& text, bool handlers) {
  XML_Parser p = XML_ParserCreate("UTF-8");
  if (handlers) {
    XML_SetElementHandler(
        p, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
    XML_SetCharacterDataHandler(p, [](void*, const XML_Char*, int) {});
  }
  if (XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK) {
    std::abort();
  }
  XML_ParserFree(p);
}

void ParseWithExpat(benchmark::State& state, bool handlers, const std::string& text = Answer()) {
  for (auto _ : state) ExpatParse(text, handlers);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ExpatBareParse(benchmark::State& state) { ParseWithExpat(state, false); }
void BM_ExpatNoOpHandlers(benchmark::State& state) { ParseWithExpat(state, true); }

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void BM_TreeOnly(benchmark::State& state) {
  const std::string& text = Answer();
  const long faults = MinorFaults();
  for (auto _ : state) {
    auto tree = xmlutil::XMLToStruct(text);
    if (!tree) std::abort();
    benchmark::DoNotOptimize(tree);
  }
  state.counters["faults/iter"] = benchmark::Counter(static_cast<double>(MinorFaults() - faults),
                                                     benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_FillFromTree(benchmark::State& state) {
  const std::string& text = Answer();
  auto tree = xmlutil::XMLToStruct(text);
  if (!tree || (*tree)->top().Children().empty()) std::abort();
  const xmlutil::XMLNode& root = *(*tree)->top().Children()[0];
  for (auto _ : state) {
    ListObjectsOutput out;
    if (auto err = xmlutil::UnmarshalNode(out, root)) {
      state.SkipWithError(err->Error().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DecodeIntoRecords(benchmark::State& state) {
  const std::string& text = Answer();
  for (auto _ : state) {
    ListObjectsOutput out;
    if (auto err = xmlutil::UnmarshalXML(out, text, "")) {
      state.SkipWithError(err->Error().c_str());
      return;
    }
    if (!out.Contents || out.Contents->size() != kKeys ||
        !(*out.Contents)[kKeys - 1]->LastModified) {
      std::abort();
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ExpatBareParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExpatNoOpHandlers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TreeOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FillFromTree)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeIntoRecords)->Unit(benchmark::kMicrosecond);

// A listing of 10,000 objects (ListObjectsV2, the generated Kvarn records),
// next to a bare expat parse of the same bytes.
constexpr int kKvarnKeys = 10000;

const std::string& KvarnListing() {
  static const std::string text = [] {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ListBucketResult xmlns=\"http://kvarn.zarqapis.test/doc/2006-03-01/\">"
        "<Name>baxtrel-artifacts</Name><Prefix>workspace/</Prefix><KeyCount>10000</KeyCount>"
        "<MaxKeys>10000</MaxKeys><IsTruncated>false</IsTruncated>";
    char buf[512];
    for (int i = 0; i < kKvarnKeys; ++i) {
      std::snprintf(buf, sizeof buf,
                    "<Contents><Key>workspace/apps/app-%05d/artifacts.zip</Key>"
                    "<LastModified>2024-03-%02dT15:04:%02d.000Z</LastModified>"
                    "<ETag>&quot;%032x&quot;</ETag><ChecksumAlgorithm>CRC32</ChecksumAlgorithm>"
                    "<Size>%d</Size><StorageClass>STANDARD</StorageClass></Contents>",
                    i, 1 + i % 28, i % 60, i * 2654435761u, 1048576 + i * 37);
      out += buf;
    }
    return out +
           "<CommonPrefixes><Prefix>workspace/logs/</Prefix></CommonPrefixes></ListBucketResult>";
  }();
  return text;
}

void BM_KvarnListingExpatBareParse(benchmark::State& state) {
  ParseWithExpat(state, false, KvarnListing());
}

void BM_KvarnListingDecode(benchmark::State& state) {
  const std::string& text = KvarnListing();
  for (auto _ : state) {
    zarq::service::kvarn::ListObjectsV2Output out;
    if (auto err = xmlutil::UnmarshalXML(out, text, "")) {
      state.SkipWithError(err->Error().c_str());
      return;
    }
    if (!out.Contents || out.Contents->size() != kKvarnKeys ||
        !(*out.Contents)[kKvarnKeys - 1]->Size) {
      std::abort();
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_KvarnListingExpatBareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvarnListingDecode)->Unit(benchmark::kMillisecond);

// The paired rows: the decode into records against the bare parse of the
// same bytes, at both sizes, with the process's allocator as the program
// sets it.
constexpr std::string_view kBareExpat =
    "expat parses the same bytes from memory in one piece, no handlers set; a new parser per "
    "call";

void DecodeAnswer() {
  ListObjectsOutput out;
  if (xmlutil::UnmarshalXML(out, Answer(), "")) std::abort();
  benchmark::DoNotOptimize(out);
}

void DecodeKvarnListing() {
  zarq::service::kvarn::ListObjectsV2Output out;
  if (xmlutil::UnmarshalXML(out, KvarnListing(), "")) std::abort();
  benchmark::DoNotOptimize(out);
}

void PrintRows() {
  const std::string small =
      "xml decode, 1,000 keys (" + bench::SizeText(Answer().size()) + "), warm";
  if (bench::Wanted(small)) {
    bench::PrintRow(small, "decode into records",
                    bench::Pair(5, DecodeAnswer, [] { ExpatParse(Answer(), false); }), {1.5},
                    kBareExpat);
  }
  const std::string large =
      "xml decode, 10,000 keys (" + bench::SizeText(KvarnListing().size()) + "), warm";
  if (bench::Wanted(large)) {
    bench::PrintRow(large, "ListObjectsV2Output decode",
                    bench::Pair(1, DecodeKvarnListing, [] { ExpatParse(KvarnListing(), false); }),
                    {1.5}, kBareExpat);
  }
}

void PrintTableSummary(const bench::MedianReporter& r) {
  const double bare = r.CpuTime("BM_ExpatBareParse");
  const double noop = r.CpuTime("BM_ExpatNoOpHandlers");
  const double tree = r.CpuTime("BM_TreeOnly");
  const double decode = r.CpuTime("BM_DecodeIntoRecords");
  if (bare <= 0 || decode <= 0) return;
  // The times are in microseconds.
  const double mb = static_cast<double>(Answer().size()) / 1e6;
  std::printf("answer: %zu bytes, %d keys\n", Answer().size(), kKeys);
  std::printf(
      "MB/s (CPU): bare expat %.0f, expat with no-op handlers %.0f, tree %.0f, "
      "decode into records %.0f\n",
      mb / (bare * 1e-6), noop > 0 ? mb / (noop * 1e-6) : 0.0, tree > 0 ? mb / (tree * 1e-6) : 0.0,
      mb / (decode * 1e-6));
  // What one tree of the answer holds on the heap.
  auto doc = xmlutil::XMLToStruct(Answer());
  if (!doc) return;
  size_t nodes = 0;
  std::vector<const xmlutil::XMLNode*> pending{&(*doc)->top()};
  while (!pending.empty()) {
    const xmlutil::XMLNode* n = pending.back();
    pending.pop_back();
    ++nodes;
    pending.insert(pending.end(), n->Children().begin(), n->Children().end());
  }
  const size_t held = (*doc)->MemoryUsed() + sizeof(xmlutil::XMLDocument);
  std::printf("tree memory: %zu bytes for %zu nodes (%.0f per node), %.2f x the document\n", held,
              nodes, static_cast<double>(held) / static_cast<double>(nodes),
              static_cast<double>(held) / static_cast<double>(Answer().size()));
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the program sets it.
  baxtrel::heap::KeepFreedMemory();
  return bench::RunTableAndRows(argc, argv, PrintTableSummary, PrintRows);
}
