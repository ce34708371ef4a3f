/*
 * Builds each log line in memory and then writes it to standard error under a mutex, so lines from
 * threads that share a logger do not mix.
 */
#include "zarqsdk/zarq/logger.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace zarq {
namespace {

class DefaultLogger final : public Logger {
 public:
  using Logger::Log;
  void Log(std::span<const zarq::base::strfmt::Arg> values) override {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = stamp + JoinLogValues(values);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::lock_guard lock(mu_);
    // The write below bypasses stdio, so text still buffered there has to go out first to keep its
    // place.
    std::fflush(stderr);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      // write may take only part of the line; the loop sends the rest and drops it on an error.
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  std::mutex mu_;
};

}  // namespace

std::string JoinLogValues(std::span<const zarq::base::strfmt::Arg> values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += zarq::base::strfmt::Format("%v", values.subspan(i, 1));
  }
  return out;
}

std::shared_ptr<Logger> NewDefaultLogger() { return std::make_shared<DefaultLogger>(); }

}  // namespace zarq
