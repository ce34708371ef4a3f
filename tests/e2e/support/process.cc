/*
 * Runs a child process on three pipes and collects its output, next to small helpers for files,
 * text and temporary folders. The child's environment is built first, then it is spawned, and a
 * single poll loop feeds its input, gathers both outputs and applies the time limit. The exit
 * status is collected only after that loop has ended.
 */
#include "tests/e2e/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zarqsdk/base/errors/errno_text.h"

extern char** environ;

namespace e2e {

Result RunProcess(const std::vector<std::string>& argv, const Options& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // These arrays only point into env_text and argv_copy, so each string vector is complete before
  // its pointers are taken and stays alive through the spawn.
  std::vector<char*> envp, args;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the new program; the dup2 copies on 0, 1 and
  // 2 do not inherit the flag.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copies of the child's ends: with a write end still open here, the
  // reads below would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Result r;
  // posix_spawnp returns the error number itself, and status keeps its initial -1.
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    r.err = "spawn failed: " + zarq::base::ErrnoMessage(rc);
    return r;
  }
  // Feed standard input and drain both outputs without blocking on either.
  size_t written = 0;
  int in_fd = in[1];
  // Closing at once gives the child end of file on its input; poll skips an entry whose descriptor
  // is negative.
  if (options.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
  int open_count = 2;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  bool killed = false;
  while (open_count > 0 || fds[2].fd >= 0) {
    int wait_ms = -1;
    if (options.time_limit.count() > 0 && !killed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(pid, SIGKILL);
        killed = true;
      } else {
        // The cast drops the fraction, so 250.7 ms left becomes 250 and the wait 251, which ends
        // after the deadline and not just before it.
        wait_ms = static_cast<int>(left.count()) + 1;
      }
    }
    if (poll(fds, 3, wait_ms) < 0) break;
    for (int k = 0; k < 2; ++k) {
      // A hangup can arrive with text still in the pipe, so only a read that returns nothing
      // closes it.
      if (fds[k].fd >= 0 && (fds[k].revents & (POLLIN | POLLHUP))) {
        const ssize_t n = read(fds[k].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[k].fd);
          fds[k].fd = -1;
          --open_count;
        } else {
          (k == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n =
          write(fds[2].fd, options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n <= 0 || written == options.input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by SIGKILL (9) gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so tmpl then holds the real name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "bx-e2e-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

// Resumes after each match, so "aa" is found twice in "aaaa"; `part` must not be empty, or the
// search would not advance.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

}  // namespace e2e
