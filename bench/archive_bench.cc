// The archive writer on a large tree: 70,000 small files and one 5 GiB
// sparse file (ZIP64 for the entry size, the offsets and the entry count).
//
// Figures: the time and peak resident memory of the archiving (in a child
// process, so the figure is the writer's own), the ratio of the archiving
// time to a bare zlib deflate of the same number of bytes, and whether
// `unzip -t` and Python's zipfile accept the result.
//
//   archive_bench [--benchmark_...]      (needs about 6 GiB of free disk)
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "baxtrel/utils/compress/compress.h"
#include "baxtrel/utils/compress/zip_testing.h"

namespace {

using namespace baxtrel::compress::testing;

constexpr int64_t kSparseSize = int64_t{5} << 30;
constexpr int kFolders = 70;
constexpr int kFilesPerFolder = 1000;

void BuildTree(const std::string& src) {
  MakeSmallFilesTree(src, kFolders, kFilesPerFolder);
  std::string sparse = src + "/big.bin";
  WriteFile(sparse, "");
  if (truncate(sparse.c_str(), kSparseSize) != 0) std::abort();
}

// Seconds for zlib to deflate `bytes` zero bytes at the default level.
double RawDeflateSeconds(int64_t bytes) {
  std::vector<unsigned char> in(1 << 16, 0), out(1 << 16);
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  auto start = std::chrono::steady_clock::now();
  uLong crc = crc32(0, nullptr, 0);
  for (int64_t left = bytes; left > 0; left -= static_cast<int64_t>(in.size())) {
    uInt n = static_cast<uInt>(std::min<int64_t>(left, static_cast<int64_t>(in.size())));
    crc = crc32(crc, in.data(), n);
    zs.next_in = in.data();
    zs.avail_in = n;
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      deflate(&zs, Z_NO_FLUSH);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  benchmark::DoNotOptimize(crc);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ArchiveLargeTree(benchmark::State& state) {
  TempDir dir;
  std::string src = dir / "Artifacts";
  BuildTree(src);
  std::string out = dir / "big.zip";
  for (auto _ : state) {
    ChildRun run = RunInChild([&] {
      return baxtrel::compress::compressUtilsImpl().CompressWithNameWind(zarq::Background(), src,
                                                                         out) == nullptr
                 ? 0
                 : 1;
    });
    state.SetIterationTime(run.seconds);
    if (!run.ok) {
      state.SkipWithError("archiving failed");
      return;
    }
    state.counters["archive_s"] = run.seconds;
    state.counters["archive_cpu_s"] = run.cpu_seconds;
    state.counters["peak_rss_MiB"] = static_cast<double>(run.peak_rss_kib) / 1024.0;
    state.counters["vs_raw_deflate"] = run.seconds / RawDeflateSeconds(kSparseSize);
  }
  state.counters["archive_MiB"] =
      static_cast<double>(std::filesystem::file_size(out)) / (1024.0 * 1024.0);

  auto start = std::chrono::steady_clock::now();
  std::string unzip_output;
  bool unzip_ok = UnzipAccepts(out, &unzip_output);
  state.counters["unzip_t_s"] =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["unzip_t_ok"] = unzip_ok ? 1 : 0;
  CommandResult py = RunCommand(
      BX_PYTHON3
      " -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
      "i = z.infolist(); print(len(i), z.getinfo(\"Artifacts\\\\big.bin\").file_size)' " +
      ShellQuote(out));
  const std::string want = std::to_string(2 + kFolders * (1 + kFilesPerFolder)) + " " +
                           std::to_string(kSparseSize) + "\n";
  state.counters["python_zipfile_ok"] = py.status == 0 && py.output == want ? 1 : 0;
  if (!unzip_ok) state.SkipWithError(("unzip -t: " + unzip_output).c_str());
  if (py.output != want) state.SkipWithError(("python zipfile: " + py.output).c_str());
}

BENCHMARK(BM_ArchiveLargeTree)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
