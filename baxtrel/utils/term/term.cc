/*
 * Sends console text to a replaceable process-wide sink and decides whether that text gets
 * colours. Colorize passes its one code to Styled, which asks ColorsEnabled and hands over to Sgr
 * only when colours are on. ColorsEnabled in turn asks the current sink whether it is a terminal,
 * so replacing the sink can change the styling of text built afterwards. The sink slot has its own
 * mutex, apart from the one a sink holds while writing.
 */
#include "baxtrel/utils/term/term.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace baxtrel::term {
namespace {

std::atomic<bool> g_colors_on{true};
std::atomic<bool> g_niceties_disabled{false};

std::mutex& StdoutMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Sink>& StdoutSlot() {
  static std::shared_ptr<Sink> slot;
  return slot;
}

}  // namespace

std::shared_ptr<FdSink> FdSink::Detect(int fd) {
  return std::make_shared<FdSink>(fd, isatty(fd) == 1);
}

void FdSink::Write(std::string_view text) {
  // Held over the whole loop, since one text may take several partial writes and another thread's
  // bytes could land between them.
  std::lock_guard lock(mu_);
  // Text printed through stdio or std::cout (synced with stdio) comes first.
  if (fd_ == STDOUT_FILENO) std::fflush(stdout);
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    // A signal that arrives before a byte is written isn't a failure; the same rest is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void FdSink::WriteNow(std::string_view text) {
  while (!text.empty()) {
    // A pipe nobody reads, or a terminal stopped by flow control, would
    // hold the write: the text is dropped instead.
    pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
    // The zero timeout makes poll answer at once. It is asked again before each write, because a
    // partial write may have filled the pipe.
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return;
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void StringSink::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  text_.append(text);
}

std::string StringSink::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::shared_ptr<Sink> Stdout() {
  std::lock_guard lock(StdoutMutex());
  auto& slot = StdoutSlot();
  // An empty slot triggers detection, so it runs again after SetStdout(nullptr).
  if (!slot) slot = FdSink::Detect(STDOUT_FILENO);
  return slot;
}

void SetStdout(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(StdoutMutex());
  StdoutSlot() = std::move(sink);
}

void SetColorsEnabled(bool on) { g_colors_on.store(on); }
void SetTermNicetiesDisabled(bool disabled) { g_niceties_disabled.store(disabled); }
bool TermNicetiesDisabled() { return g_niceties_disabled.load(); }

bool ColorsEnabled() {
  if (!g_colors_on.load()) return false;
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return Stdout()->IsTerminal();
}

std::string Styled(std::span<const int> attributes, std::string_view text) {
  if (!ColorsEnabled()) return std::string(text);
  return Sgr(attributes, text);
}

std::string Sgr(std::span<const int> attributes, std::string_view text) {
  if (attributes.empty()) return std::string(text);
  std::string out = "\x1b[";
  for (size_t i = 0; i < attributes.size(); ++i) {
    if (i > 0) out += ';';
    out += std::to_string(attributes[i]);
  }
  out += 'm';
  out.append(text);
  out += "\x1b[0m";
  return out;
}

std::string Colorize(Color color, std::string_view text) {
  const int attribute[] = {static_cast<int>(color)};
  return Styled(attribute, text);
}

}  // namespace baxtrel::term
