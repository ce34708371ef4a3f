// Test helpers for code that writes files and archives: a temporary folder,
// small file utilities, and independent checks of a ZIP archive (unzip -t
// and Python's zipfile). Test code only.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace baxtrel::compress::testing {

// A fresh folder under the temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bxtest-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void MakeDir(const std::string& path, mode_t mode = 0755) {
  std::filesystem::create_directories(path);
  chmod(path.c_str(), mode);
}

// Single-quotes a word for /bin/sh.
inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct CommandResult {
  int status = -1;     // exit status, or -1 when it did not exit normally
  std::string output;  // standard output and standard error
};

inline CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// One entry as Python's zipfile sees it.
struct ZipEntry {
  std::string name;  // the stored bytes
  int method = -1;
  long long size = -1;
  unsigned mode = 0;
  bool utf8 = false;
  std::string date_time;  // "YYYY-MM-DD HH:MM:SS"
};

struct ZipReport {
  bool ok = false;  // zipfile opened it and its CRC test passed
  std::string error;
  std::vector<ZipEntry> entries;
  std::string content;  // of the entry asked for
};

inline std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Reads the archive with Python's zipfile (and its CRC test); `content_of`
// names an entry whose bytes go into the report.
inline ZipReport InspectZip(const std::string& archive, const std::string& content_of = "") {
  ZipReport report;
  std::string cmd =
      ShellQuote(BX_PYTHON3) + " " +
      ShellQuote(std::string(BX_SOURCE_DIR) + "/baxtrel/utils/compress/zip_entries.py") + " " +
      ShellQuote(archive);
  if (!content_of.empty()) cmd += " " + ShellQuote(content_of);
  CommandResult r = RunCommand(cmd);
  report.ok = r.status == 0;
  if (!report.ok) report.error = r.output;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("content:", 0) == 0) {
      report.content = line.substr(8);
      continue;
    }
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, '|')) f.push_back(part);
    if (f.size() != 6) continue;
    report.entries.push_back(ZipEntry{FromHex(f[0]), std::stoi(f[1]), std::stoll(f[2]),
                                      static_cast<unsigned>(std::stoul(f[3], nullptr, 8)),
                                      f[4] == "1", f[5]});
  }
  return report;
}

// True when `unzip -t` accepts the archive.
inline bool UnzipAccepts(const std::string& archive, std::string* output = nullptr) {
  CommandResult r = RunCommand("unzip -tq " + ShellQuote(archive));
  if (output != nullptr) *output = r.output;
  return r.status == 0;
}

// `folders` folders d0, d1, ... under `root`, each with `files` small files.
inline void MakeSmallFilesTree(const std::string& root, int folders, int files) {
  for (int d = 0; d < folders; ++d) {
    std::string folder = root + "/d" + std::to_string(d);
    MakeDir(folder);
    for (int f = 0; f < files; ++f) {
      WriteFile(folder + "/f" + std::to_string(f) + ".txt", "file " + std::to_string(f) + "\n");
    }
  }
}

struct ChildRun {
  bool ok = false;  // exited with status 0
  double seconds = 0;
  double cpu_seconds = 0;
  long peak_rss_kib = 0;
};

// Runs `fn` in a child process (its result is the exit status) and measures
// the child alone: wall time, processor time and peak resident size.
inline ChildRun RunInChild(const std::function<int()>& fn) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  ChildRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.peak_rss_kib = usage.ru_maxrss;
  return run;
}

inline std::vector<std::string> Names(const ZipReport& report) {
  std::vector<std::string> names;
  for (const auto& e : report.entries) names.push_back(e.name);
  return names;
}

}  // namespace baxtrel::compress::testing
