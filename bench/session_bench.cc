// A session made from a shared credentials file of 200,000 small sections
// (2.7 MB), paired with one made from a file of 200 such sections. Both are
// made as the program makes its session for a named profile: the shared
// config file on, the profile's keys through the shared credentials
// provider, and those keys fetched, so that every read of the files a
// session makes is in the figure.
//   - warm, one after the other in this process: a later session of a run,
//     the files unchanged (goal: at most 3);
//   - cold, each once in a new process: the first session of a run, which
//     parses the file (no goal: 2.7 MB of text against 2 KB), and the same
//     from a file at the 16 MiB limit (1.1 million sections).
//
// With the program's allocator settings.
//
//   session_bench [--rounds=N] [--pairs=N] [--rows=TEXT]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "baxtrel/utils/heap/heap.h"
#include "bench/paired.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/credentials/shared_credentials_provider.h"
#include "zarqsdk/zarq/session/session.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLargeSections = 200000;
constexpr int kSmallSections = 200;
// The file at the size limit: as many such sections as 16 MiB hold.
constexpr int kHugeSections = 1 << 30;
constexpr size_t kSizeLimit = size_t{16} << 20;

constexpr std::string_view kReference =
    "the same session and credentials from a file of 200 such sections";

// The folder of the files, made by the parent and left to its children.
fs::path Folder() {
  static const fs::path dir = [] {
    if (const char* d = std::getenv("BX_SESSION_BENCH_DIR")) return fs::path(d);
    fs::path made = fs::temp_directory_path() / ("session_bench." + std::to_string(getpid()));
    fs::create_directories(made);
    setenv("BX_SESSION_BENCH_DIR", made.c_str(), 1);
    return made;
  }();
  return dir;
}

fs::path CredentialsFile(int sections) {
  return Folder() / ("credentials." + std::to_string(sections));
}

// "[default]" with the keys, then up to `sections` small profiles within
// the size limit; how many.
int WriteCredentials(int sections) {
  std::string text =
      "[default]\nzarq_access_key_id = QKIDBENCHMARK0000001\n"
      "zarq_secret_access_key = bench/secret/key/of/forty/characters/0000\n";
  int i = 0;
  for (; i < sections; ++i) {
    const std::string section = "[p" + std::to_string(i) + "]\nk=v\n";
    if (text.size() + section.size() > kSizeLimit) break;
    text += section;
  }
  std::ofstream(CredentialsFile(sections), std::ios::binary) << text;
  return i;
}

void MakeSession(int sections) {
  const std::string file = CredentialsFile(sections).string();
  zarq::session::Options options;
  options.SharedConfigState = zarq::session::SharedConfigState::kEnable;
  options.SharedConfigFiles = std::vector<std::string>{(Folder() / "config").string(), file};
  options.Profile = "default";
  options.Config.Credentials = zarq::credentials::NewCredentials(
      std::make_shared<zarq::credentials::SharedCredentialsProvider>(file, "default"));
  options.Config.IvrixRegionalEndpoint = zarq::IvrixRegionalEndpoint::kRegional;
  auto session = zarq::session::NewSessionWithOptions(zarq::Background(), std::move(options));
  if (!session) {
    std::fprintf(stderr, "session: %s\n", zarq::base::ErrorText(session.error()).c_str());
    std::exit(1);
  }
  auto creds = (*session)->Config->Credentials->GetWithContext(zarq::Background());
  if (creds.err || creds.value.AccessKeyID.empty()) {
    std::fprintf(stderr, "credentials: %s\n", zarq::base::ErrorText(creds.err).c_str());
    std::exit(1);
  }
}

void Large() { MakeSession(kLargeSections); }
void Small() { MakeSession(kSmallSections); }
void Huge() { MakeSession(kHugeSections); }

const std::vector<bench::ColdCase> kColdCases = {
    {"large", [] { return Large; }},
    {"small", [] { return Small; }},
    {"huge", [] { return Huge; }},
};

// "1,192,547".
std::string Thousands(int n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// A row without a goal, in PrintRow's form.
void PrintFigure(std::string_view name, const bench::Figures& f, std::string_view why) {
  std::printf(
      "%.*s: session %s (%.0f faults), reference %s (%.0f faults); ratio %.2f (rounds "
      "%.2f-%.2f), no goal (%.*s)\n",
      static_cast<int>(name.size()), name.data(), bench::TimeText(f.work.seconds).c_str(),
      f.work.faults, bench::TimeText(f.reference.seconds).c_str(), f.reference.faults, f.ratio,
      f.low, f.high, static_cast<int>(why.size()), why.data());
  std::printf("  reference: %.*s\n", static_cast<int>(kReference.size()), kReference.data());
  std::printf("  %d rounds of %d pairs, cold (each side one call in a new process)\n", f.rounds,
              f.pairs);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  baxtrel::heap::KeepFreedMemory();  // as the program sets it
  // No probe of the instance metadata service, no file of the user's.
  setenv("ZARQ_NODRA_METADATA_DISABLED", "true", 1);
  if (bench::RunColdChild(argc, argv, kColdCases)) return 0;
  bench::ParseFlags(&argc, argv);
  setenv("HOME", Folder().c_str(), 1);
  { std::ofstream(Folder() / "config") << "[profile default]\nregion = zi-voro-1\n"; }
  WriteCredentials(kLargeSections);
  WriteCredentials(kSmallSections);
  const int huge_sections = WriteCredentials(kHugeSections);
  // A file changed within the last two seconds is compared byte for byte
  // at each read (two writes in that time may leave the same stamp); the
  // user's files are older than that.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  const std::string name = "session from a credentials file of 200,000 sections (" +
                           bench::SizeText(fs::file_size(CredentialsFile(kLargeSections))) + ")";
  if (bench::Wanted(name + ", warm")) {
    bench::PrintRow(name + ", warm", "session", bench::Pair(1, Large, Small), {3}, kReference);
  }
  if (bench::Wanted(name + ", cold")) {
    PrintFigure(name + ", cold", bench::PairCold("large", "small"),
                "the first read parses the file");
  }
  const std::string huge = "session from a credentials file of " + Thousands(huge_sections) +
                           " sections (" +
                           bench::SizeText(fs::file_size(CredentialsFile(kHugeSections))) + ")";
  if (bench::Wanted(huge + ", cold")) {
    PrintFigure(huge + ", cold", bench::PairCold("huge", "small"), "the size limit");
  }
  fs::remove_all(Folder());
  return 0;
}
