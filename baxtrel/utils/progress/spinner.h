// A console spinner: the characters "/", "-" and "\" in turn, one every
// 70 ms, drawn in yellow in front of a suffix text, with the cursor hidden
// while it turns. Stop erases the spinner line, shows the cursor again and
// prints the final message (once: the message is cleared when printed).
// The spinner turns only when its sink is a terminal; elsewhere Start does
// nothing and nothing is ever written.
//
// Thread-safety: all operations may be called from any thread. The drawing
// thread, the suffix and the final message are guarded by the spinner's own
// lock; Stop returns only after the drawing thread has ended, so no frame
// follows what is written after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "baxtrel/utils/term/term.h"

namespace baxtrel::progress {

class Spinner {
 public:
  static constexpr std::chrono::milliseconds kDelay{70};

  explicit Spinner(std::shared_ptr<term::Sink> out, std::chrono::milliseconds delay = kDelay);
  // Stops the spinner.
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Starts turning; a running spinner goes on.
  void Start();
  // Stops turning, erases the line and prints the final message.
  void Stop();
  // Stop, then Start.
  void Restart();
  void SetSuffix(std::string suffix);
  void SetFinalMSG(std::string message);
  bool Active() const;
  // True while some spinner of the process has the cursor hidden (from its
  // Start until its Stop has shown it again).
  static bool AnyHidesTheCursor();

 private:
  void Run(std::stop_token stop);
  std::string Frame(size_t i) const;  // caller holds mu_

  const std::shared_ptr<term::Sink> out_;
  const std::chrono::milliseconds delay_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  bool active_ = false;
  bool colors_ = false;
  std::string suffix_;
  std::string final_msg_;
  std::jthread thread_;
};

// A new spinner over the console sink.
std::unique_ptr<Spinner> NewSpinner();

}  // namespace baxtrel::progress
