// Runs a program as a child process for end-to-end tests: argument vector,
// environment and working folder chosen by the test, standard input given
// as text, standard output and error captured separately.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Result {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct Options {
  // Environment of the child: the test process's own, with these set (an
  // empty optional removes the variable).
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;
  std::string input;
  // When not zero: a child still running after this long is killed (its
  // status is then 128 + SIGKILL).
  std::chrono::milliseconds time_limit{0};
};

Result RunProcess(const std::vector<std::string>& argv, const Options& options = {});

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// How often `part` occurs in `text`, counting occurrences that do not overlap.
size_t Count(const std::string& text, const std::string& part);
// Writes `text` as the file's content, making its folders first.
void WriteFile(const std::string& path, const std::string& text);

// A fresh temporary folder, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace e2e
