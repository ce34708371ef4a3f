// The uploads of `extract-all --output kvarn --separate-files` next to the
// upload manager sending the same objects, inside the network sandbox (the
// real program over HTTPS to the fake cloud, as an administrator runs it):
//
//   testing/sandbox/run --bucket xa -- build/bench/extract_all_bench [APPS] [MIB] [ROUNDS] [BEFORE]
//
// or, with the files and the fake's objects in memory (no writeback in the
// figures), as one command line:
//
//   testing/sandbox/run --bucket xa --storage /dev/shm/xa-objects
//     --env BX_BENCH_DIR=/dev/shm/xa-files -- build/bench/extract_all_bench ...
//
// A stand-in server (testing/winhost/make-host) with APPS services (default
// 100), each extracting MIB MiB (default 8) of random artifacts, is
// inventoried and analysed once. Then, ROUNDS times (default 3), in turn:
//   reference  one upload manager (one session, one client, the default
//              uploader) in a child process puts objects of the sizes the
//              last extract-all run uploaded, one after another;
//   program    `baxtrel extract-all --output kvarn --separate-files`;
//   before     the same with BEFORE, when given: another build of the
//              program (an earlier one), copied beside it.
// The reference child then also puts one object of all those bytes together
// (what the upload manager reaches with large objects; printed beside).
// Both are timed on the fake's own clock, from its request log: an upload
// of the program runs from the start of its GetBucketLocation to the answer
// to its last request, an upload of the reference from its first request to
// its last answer; the rate is the bytes over the sum of those times.
// Printed: both rates, the ratio program / reference and its spread over the
// rounds, requests and connections of each run, and the program's wall time.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "baxtrel/utils/heap/heap.h"
#include "bench/rounds.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/service/kvarn/client.h"
#include "zarqsdk/service/kvarn/kvarnmanager/file.h"
#include "zarqsdk/service/kvarn/kvarnmanager/upload.h"
#include "zarqsdk/zarq/http/http.h"
#include "zarqsdk/zarq/session/session.h"

extern char** environ;

namespace fs = std::filesystem;
namespace kvarn = zarq::service::kvarn;
namespace km = zarq::service::kvarn::kvarnmanager;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kBucket[] = "xa";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "extract_all_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs `args` with `env` added, output to `log`; the exit status.
int Run(const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::string& log) {
  std::vector<std::string> envs(env);
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto named = [&](const std::string& v) {
      return entry.substr(0, entry.find('=') + 1) == v.substr(0, v.find('=') + 1);
    };
    if (std::none_of(env.begin(), env.end(), named)) envs.emplace_back(entry);
  }
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Die("cannot start " + args[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The fake's control interface.
std::string Control(const std::string& method, const std::string& path) {
  auto client = zarq::http::NewClient();
  zarq::http::Request r;
  r.Method = method;
  r.URL = *zarq::http::URL::Parse(Env("FAKEZARQ_CONTROL") + path);
  auto resp = client->Do(r);
  if (!resp) Die("control: " + zarq::base::ErrorText(resp.error()));
  auto [body, err] = zarq::ReadAll(*(*resp)->Body);
  (void)(*resp)->Body->Close();
  if ((*resp)->StatusCode != 200) Die("control " + path + ": " + body);
  return body;
}

struct Recorded {
  std::string operation, path, connection, service;
  int64_t started = 0, finished = 0, body_size = 0;
};

std::vector<Recorded> Requests() {
  auto doc = zarq::base::json::Parse(Control("GET", "/requests"));
  if (!doc) Die("the request log is not JSON");
  std::vector<Recorded> out;
  for (const auto& r : doc->items()) {
    Recorded rec;
    rec.operation = r.Find("operation")->text();
    rec.path = r.Find("path")->text();
    rec.connection = r.Find("connection")->text();
    rec.service = r.Find("service")->text();
    rec.started = r.Find("started_us")->AsInt().value_or(0);
    rec.finished = r.Find("finished_us")->AsInt().value_or(0);
    rec.body_size = r.Find("body_size")->AsInt().value_or(0);
    out.push_back(std::move(rec));
  }
  return out;
}

// One upload as the fake saw it.
struct Upload {
  std::string path;
  int64_t bytes = 0;
  double seconds = 0;
};

struct RunFigures {
  std::vector<Upload> uploads;
  size_t requests = 0, connections = 0;
  // For each upload that creates a multipart upload: the seconds from the
  // answer to the request before CreateMultipartUpload (the bucket's
  // location, or the last request of the object before) to its start: what
  // the client does between them.
  std::vector<double> setup;
  double Seconds() const {
    double s = 0;
    for (const auto& u : uploads) s += u.seconds;
    return s;
  }
  int64_t Bytes() const {
    int64_t b = 0;
    for (const auto& u : uploads) b += u.bytes;
    return b;
  }
};

// Groups the Kvarn requests into uploads: a new one begins at each request
// named in `starts`.
RunFigures Uploads(const std::vector<Recorded>& log, const std::set<std::string>& starts) {
  RunFigures f;
  std::set<std::string> connections;
  int64_t begin = 0, end = 0;
  Upload current;
  bool open = false;
  auto close = [&] {
    if (!open) return;
    current.seconds = static_cast<double>(end - begin) * 1e-6;
    f.uploads.push_back(current);
    open = false;
  };
  int64_t last_finished = 0;
  for (const auto& r : log) {
    if (r.service != "kvarn") continue;
    ++f.requests;
    connections.insert(r.connection);
    if (r.operation == "CreateMultipartUpload" && last_finished > 0)
      f.setup.push_back(static_cast<double>(r.started - last_finished) * 1e-6);
    last_finished = r.finished;
    if (starts.count(r.operation)) {
      close();
      current = Upload{};
      begin = r.started;
      open = true;
    }
    if (!open) continue;
    end = std::max(end, r.finished);
    if (r.operation == "PutObject" || r.operation == "UploadPart") current.bytes += r.body_size;
    if (r.operation == "PutObject" || r.operation == "CreateMultipartUpload") current.path = r.path;
  }
  close();
  f.connections = connections.size();
  return f;
}

// The child: one session, one client, one uploader with the manager's
// defaults; puts the objects of `list` ("key path" lines) one after another.
int Child(const std::string& list, const std::string& whole) {
  baxtrel::heap::KeepFreedMemory();  // as the program runs
  zarq::Config cfg;
  cfg.WithRegion("zi-voro-1");
  auto sess = zarq::session::NewSession({&cfg});
  if (!sess) Die("session: " + zarq::base::ErrorText(sess.error()));
  auto up = km::NewUploaderWithClient(kvarn::New(**sess));
  std::ifstream in(list);
  std::vector<std::pair<std::string, std::string>> objects;
  for (std::string key, path; in >> key >> path;) objects.emplace_back(key, path);
  objects.emplace_back("ref-whole", whole);
  for (const auto& [key, path] : objects) {
    auto file = km::File::Open(path);
    if (!file) Die("open " + path);
    auto input = std::make_shared<km::UploadInput>();
    input->Bucket = kBucket;
    input->Key = key;
    input->Body = *file;
    if (auto out = up.Upload(input); !out) Die("upload: " + zarq::base::ErrorText(out.error()));
    (void)(*file)->Close();
  }
  return 0;
}

// Random bytes, `n` of them, in `path`.
void RandomFile(const std::string& path, int64_t n) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(n);
  for (int64_t done = 0; done < n;) {
    for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&chunk[i], &x, 8);
    }
    const int64_t k = std::min<int64_t>(n - done, static_cast<int64_t>(chunk.size()));
    out.write(chunk.data(), k);
    done += k;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3]);
  const int apps = argc > 1 ? std::atoi(argv[1]) : 100;
  const int mib = argc > 2 ? std::atoi(argv[2]) : 8;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string before = argc > 4 ? argv[4] : "";
  if (Env("FAKEZARQ_CONTROL").empty()) Die("run me inside testing/sandbox/run");
  // The run's files (the stand-in server, its workspace, the reference's
  // objects) go under BX_BENCH_DIR when it is set, say a memory file system
  // (with the fake's --storage there too, writeback stays out of the
  // figures), else under the sandbox's folder.
  const fs::path dir =
      Env("BX_BENCH_DIR").empty()
          ? fs::path(Env("SANDBOX_DIR").empty() ? "/tmp" : Env("SANDBOX_DIR")) / "xa"
          : fs::path(Env("BX_BENCH_DIR"));
  fs::create_directories(dir / "ref");
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  // The stand-in server: APPS services, MIB MiB of artifacts each.
  {
    std::ostringstream fx;
    fx << R"({"machineGuid": "M", "iis": {"sites": []}, "services": [)";
    for (int i = 0; i < apps; ++i) fx << (i ? "," : "") << R"({"name": "App)" << i << R"("})";
    fx << R"(], "extract": {)";
    for (int i = 0; i < apps; ++i)
      fx << (i ? "," : "") << R"("service-app)" << i << R"(": {"bytes": )" << (mib << 20) << "}";
    fx << "}}";
    std::ofstream(dir / "fixture.json") << fx.str();
  }
  const fs::path host = dir / "host";
  if (Run({BX_PYTHON3, BX_SOURCE_DIR "/testing/winhost/make-host", (dir / "fixture.json").string(),
           host.string(), "--program", BX_BAXTREL, "--settings"},
          {}, (dir / "make-host.log").string()) != 0)
    Die("make-host failed, see " + (dir / "make-host.log").string());
  std::ofstream(host / "LocalAppData" / ".baxtrel-config" / "baxtrel.conf")
      << R"({"q2VTemplateVersion":"1.0","workspace":")" << (host / "workspace").string()
      << R"(","zarqProfile":"default","profileRegion":"zi-voro-1","useInstanceProfile":false,)"
      << R"("kvarnBucket":")" << kBucket << R"(","kvarnPrefix":"runs/","checkUpgrade":false,)"
      << R"("metricsReportPermission":false,"supportBundleUploadPermission":false,)"
      << R"("disableTermNiceties":true})";
  fs::create_directories(fs::path(Env("HOME")) / ".zarq");
  std::ofstream(fs::path(Env("HOME")) / ".zarq" / "config") << "[default]\nregion = zi-voro-1\n";
  const std::vector<std::string> env = {"SystemRoot=" + (host / "Windows").string(),
                                        "LOCALAPPDATA=" + (host / "LocalAppData").string(),
                                        "ZARQ_NODRA_METADATA_DISABLED=true",
                                        "ENABLE_EXTRACT_ALL=true"};
  const std::string program = (host / "bin" / "baxtrel").string();
  const std::string before_program = (host / "bin" / "baxtrel-before").string();
  if (!before.empty()) fs::copy_file(before, before_program, fs::copy_options::overwrite_existing);
  for (const char* cmd : {"inventory", "analyze-all"}) {
    if (Run({program, cmd}, env, (dir / (std::string(cmd) + ".log")).string()) != 0)
      Die(std::string(cmd) + " failed, see " + (dir / (std::string(cmd) + ".log")).string());
  }
  Control("PUT", std::string("/buckets/") + kBucket);

  auto extract_all = [&](double& wall, const std::string& binary = "") {
    Control("DELETE", "/requests");
    const auto t0 = Clock::now();
    const std::string log = (dir / "extract-all.log").string();
    if (Run({binary.empty() ? program : binary, "extract-all", "--output", "kvarn",
             "--separate-files"},
            env, log) != 0)
      Die("extract-all failed, see " + log);
    wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return Uploads(Requests(), {"GetBucketLocation"});
  };
  // The objects of the first run, as files of the same sizes.
  double wall = 0;
  RunFigures first = extract_all(wall);
  const std::string list = (dir / "ref.list").string();
  const std::string whole = (dir / "ref" / "whole").string();
  {
    std::ofstream out(list);
    int n = 0;
    for (const auto& u : first.uploads) {
      const std::string path = (dir / "ref" / std::to_string(n++)).string();
      RandomFile(path, u.bytes);
      out << "ref" << u.path << " " << path << "\n";
    }
    RandomFile(whole, first.Bytes());
  }
  // The objects one after another, and the one of all their bytes.
  auto reference = [&](RunFigures& one_object) {
    Control("DELETE", "/requests");
    ::sync();
    const std::string log = (dir / "reference.log").string();
    if (Run({self, "--child", list, whole}, {}, log) != 0) Die("the reference failed, see " + log);
    RunFigures f = Uploads(Requests(), {"PutObject", "CreateMultipartUpload"});
    one_object = RunFigures{};
    one_object.uploads.push_back(f.uploads.back());
    f.uploads.pop_back();
    return f;
  };

  auto mbps = [](const RunFigures& f) {
    return 1e-6 * static_cast<double>(f.Bytes()) / f.Seconds();
  };
  bench::Paired rate, rate_before, rate_whole;
  RunFigures last_program, last_reference, last_before, one_object;
  std::vector<double> walls, walls_before;
  for (int r = 0; r < rounds; ++r) {
    last_reference = reference(one_object);
    ::sync();
    last_program = extract_all(wall);
    walls.push_back(wall);
    rate.Add(mbps(last_program), mbps(last_reference));
    rate_whole.Add(mbps(last_program), mbps(one_object));
    if (!before.empty()) {
      ::sync();
      last_before = extract_all(wall, before_program);
      walls_before.push_back(wall);
      rate_before.Add(mbps(last_before), mbps(last_reference));
    }
  }
  std::printf(
      "extract-all --output kvarn --separate-files: %d applications, %d MiB of artifacts "
      "each, %zu uploads, %.1f MB, HTTPS in the sandbox\n",
      apps, mib, last_program.uploads.size(), 1e-6 * static_cast<double>(last_program.Bytes()));
  std::printf(
      "reference: the upload manager (one session, one client, the default uploader) putting "
      "objects of the same sizes one after another, timed on the fake's clock like the program\n");
  bench::PrintPaired("upload rate, extract-all / upload manager (goal >= 0.5)", "MB/s", rate);
  bench::PrintPaired(
      "beside: extract-all / the upload manager putting one object of all those bytes", "MB/s",
      rate_whole);
  if (!before.empty()) {
    bench::PrintPaired("before: upload rate, extract-all / upload manager", "MB/s", rate_before);
  }
  // A run's uploads: their time, requests and connections, and what the
  // client did between the answer before a CreateMultipartUpload and it.
  auto describe = [](const char* who, const RunFigures& f, const std::vector<double>& runs) {
    std::printf(
        "%s: %.1f s in uploads (%.1f ms an upload), %zu requests over %zu connections; "
        "%.2f ms from the answer before a CreateMultipartUpload to it",
        who, f.Seconds(), 1e3 * f.Seconds() / static_cast<double>(f.uploads.size()), f.requests,
        f.connections, 1e3 * bench::Paired::Median(f.setup));
    if (!runs.empty()) std::printf("; run %.1f s", bench::Paired::Median(runs));
    std::printf("\n");
  };
  describe("program", last_program, walls);
  if (!before.empty()) describe("before", last_before, walls_before);
  describe("reference", last_reference, {});
  return 0;
}
