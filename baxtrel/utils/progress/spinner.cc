#include "baxtrel/utils/progress/spinner.h"

#include <atomic>

namespace baxtrel::progress {
namespace {

constexpr std::string_view kChars[] = {"/", "-", "\\"};

// The spinners whose cursor is hidden.
std::atomic<int> g_hiding{0};

}  // namespace

Spinner::Spinner(std::shared_ptr<term::Sink> out, std::chrono::milliseconds delay)
    : out_(std::move(out)), delay_(delay) {}

Spinner::~Spinner() { Stop(); }

std::unique_ptr<Spinner> NewSpinner() { return std::make_unique<Spinner>(term::Stdout()); }

void Spinner::Start() {
  std::lock_guard lock(mu_);
  if (active_ || !out_->IsTerminal()) return;
  active_ = true;
  // The colour decision reads the environment: take it here, on the caller's
  // thread, not on the drawing thread.
  colors_ = term::ColorsEnabled();
  out_->Write(term::kHideCursor);
  ++g_hiding;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void Spinner::Stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    if (!active_) return;
    active_ = false;
    thread = std::move(thread_);
  }
  thread.request_stop();
  thread.join();
  std::lock_guard lock(mu_);
  std::string text(term::kEraseLine);
  text += term::kShowCursor;
  text += final_msg_;
  final_msg_.clear();
  out_->Write(text);
  --g_hiding;
}

bool Spinner::AnyHidesTheCursor() { return g_hiding.load() > 0; }

void Spinner::Restart() {
  Stop();
  Start();
}

void Spinner::SetSuffix(std::string suffix) {
  std::lock_guard lock(mu_);
  suffix_ = std::move(suffix);
}

void Spinner::SetFinalMSG(std::string message) {
  std::lock_guard lock(mu_);
  final_msg_ = std::move(message);
}

bool Spinner::Active() const {
  std::lock_guard lock(mu_);
  return active_;
}

std::string Spinner::Frame(size_t i) const {
  static constexpr int kYellow[] = {static_cast<int>(term::Color::kYellow)};
  std::string_view ch = kChars[i % std::size(kChars)];
  std::string text(term::kEraseLine);
  text += colors_ ? term::Sgr(kYellow, ch) : std::string(ch);
  text += suffix_;
  return text;
}

void Spinner::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (size_t i = 0; !stop.stop_requested(); ++i) {
    out_->Write(Frame(i));
    wake_.wait_for(lock, stop, delay_, [] { return false; });
  }
}

}  // namespace baxtrel::progress
