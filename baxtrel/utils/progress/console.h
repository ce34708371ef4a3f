// The console steps of a command.
//
// A command shows its progress as steps: StartSpinnerf/Initf starts a step
// (a yellow line, or the suffix of the spinner on a terminal), Waypointf and
// Errorpointf print finished sub-steps above it, AddFinalF collects lines for
// the end, and Donef (green) or ErrorMessage (red "Failed" and the step, then
// the error text) ends the run and stops the spinner; EndStep ends a step
// without a line. Every line is also written to the log at INFO level, the
// error text at ERROR level; the red line is printed only.
//
// Every step function takes a format and arguments: without arguments the
// format is used unchanged, with arguments it is applied once, and the
// result is printed as it is (a "%" in it stays).
//
// The spinner: created by the first StartSpinnerf unless the settings'
// disableTermNiceties is on (term::TermNicetiesDisabled), it lives to the
// end of the process and turns only on a terminal. It stops on every way
// out: Donef and ErrorMessage stop it, StopSpinner stops it, and the
// process-wide console writer stops it when it is destroyed at exit. Code
// that ends the process with _Exit or quick_exit calls StopSpinner first.
//
// Thread-safety: the step functions are meant for the main thread but are
// safe from any thread (one lock per console writer); the spinner draws from
// a thread of its own (see spinner.h).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/progress/spinner.h"
#include "baxtrel/utils/term/term.h"
#include "zarqsdk/base/errors/error.h"

namespace baxtrel::progress {

class ConsoleWriter {
 public:
  // Writes to `out`, or to the console sink when null.
  explicit ConsoleWriter(std::shared_ptr<term::Sink> out = nullptr);
  // Stops the spinner.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  void StartSpinnerf(std::string_view format, log::Args args);
  void Initf(std::string_view format, log::Args args);
  void Waypointf(std::string_view format, log::Args args);
  void Errorpointf(std::string_view format, log::Args args);
  void AddFinalF(std::string_view format, log::Args args);
  void Donef(std::string_view format, log::Args args);
  void ErrorMessage(const zarq::base::Error& err);
  // Ends the current step without a result line: a running spinner stops
  // (its line is erased) and no step is current any more, so a failure
  // shown afterwards reads "Failed" alone, or the step started after this.
  // For a batch whose items each start a step of their own.
  void EndStep();
  void StopSpinner();

  // The current step text (it begins with a blank; empty before a step).
  std::string SpinnerMsg() const;

 private:
  void InitfLocked(std::string_view format, log::Args args);
  void PointLocked(std::string_view mark, std::string_view format, log::Args args);
  void PrintFinalLocked(std::string text);

  mutable std::mutex mu_;
  const std::shared_ptr<term::Sink> out_;
  std::unique_ptr<Spinner> s_;
  std::string spinner_msg_;
  std::string end_msg_;
};

// The process-wide console writer (over the console sink it found when it
// was made).
std::shared_ptr<ConsoleWriter> Console();
// Replaces the process-wide console writer by a fresh one over the current
// console sink; the old one's spinner is stopped. For tests and for the
// command layer when it redirects the console.
void ResetConsole();
// Stops the process-wide spinner, if one runs.
void StopSpinner();
// For an exit that cannot wait for the console (the exit at once): says
// `line` as the console's last line. On a terminal, first, while a spinner
// has the cursor hidden, its line is erased and the cursor shown again;
// otherwise, with `end_line` (the terminal echoed the interrupt key there,
// "^C"), the current line is ended, so that `line` and then the shell's
// prompt start lines of their own. One write (Sink::WriteNow): it takes
// neither the console writer's lock nor the sink's and does not wait for
// the drawing thread.
void SayNow(bool end_line, std::string_view line);

template <class... A>
void StartSpinnerf(std::string_view format, const A&... args) {
  auto list = log::ArgArray(args...);
  Console()->StartSpinnerf(format, log::Args(list.data(), sizeof...(A)));
}

template <class... A>
void Initf(std::string_view format, const A&... args) {
  auto list = log::ArgArray(args...);
  Console()->Initf(format, log::Args(list.data(), sizeof...(A)));
}

template <class... A>
void Waypointf(std::string_view format, const A&... args) {
  auto list = log::ArgArray(args...);
  Console()->Waypointf(format, log::Args(list.data(), sizeof...(A)));
}

template <class... A>
void Errorpointf(std::string_view format, const A&... args) {
  auto list = log::ArgArray(args...);
  Console()->Errorpointf(format, log::Args(list.data(), sizeof...(A)));
}

template <class... A>
void AddFinalF(std::string_view format, const A&... args) {
  auto list = log::ArgArray(args...);
  Console()->AddFinalF(format, log::Args(list.data(), sizeof...(A)));
}

template <class... A>
void Donef(std::string_view format, const A&... args) {
  auto list = log::ArgArray(args...);
  Console()->Donef(format, log::Args(list.data(), sizeof...(A)));
}

inline void ErrorMessage(const zarq::base::Error& err) { Console()->ErrorMessage(err); }

inline void EndStep() { Console()->EndStep(); }

}  // namespace baxtrel::progress
