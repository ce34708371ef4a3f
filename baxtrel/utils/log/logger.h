// The process-wide logger of the application.
//
// Every module logs through the free functions Debugf, Infof and Errorf
// below. They do nothing until a logger is installed (the log start of a
// command installs the file logger). A call without arguments writes its
// format text unformatted; with arguments the format is applied first.
//
// Thread-safety: Install is called on the main thread while no other thread
// logs; everything else may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/base/strfmt/strfmt.h"

namespace baxtrel::log {

using Args = std::span<const zarq::base::strfmt::Arg>;

// The logging interface. Implementations must write each line whole when
// called from several threads at once.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debugf(std::string_view format, Args args) = 0;
  virtual void Errorf(std::string_view format, Args args) = 0;
  virtual void Infof(std::string_view format, Args args) = 0;
};

// Installs the process-wide logger (null removes it).
void Install(std::shared_ptr<Logger> logger);
// The installed logger, or null.
std::shared_ptr<Logger> Installed();

// The debug switch (the persistent option --debug, on by default).
void SetDebugEnabled(bool on);
bool DebugEnabled();

// The full path of the log file of the latest start; empty before one.
void SetCurrentLogPath(std::string path);
std::string CurrentLogPath();

// The text a log call writes: the format unformatted without arguments,
// else the formatted text.
std::string MessageText(std::string_view format, Args args);

// The argument list of a call, for the functions that take Args: the
// values are referred to, so the array must not outlive the call.
template <class... A>
std::array<zarq::base::strfmt::Arg, sizeof...(A) + 1> ArgArray(const A&... args) {
  return {zarq::base::strfmt::Arg(args)..., zarq::base::strfmt::Arg()};
}

template <class... A>
void Debugf(std::string_view format, const A&... args) {
  if (!DebugEnabled()) return;
  if (auto l = Installed()) {
    auto list = ArgArray(args...);
    l->Debugf(format, Args(list.data(), sizeof...(A)));
  }
}

template <class... A>
void Infof(std::string_view format, const A&... args) {
  if (auto l = Installed()) {
    auto list = ArgArray(args...);
    l->Infof(format, Args(list.data(), sizeof...(A)));
  }
}

template <class... A>
void Errorf(std::string_view format, const A&... args) {
  if (auto l = Installed()) {
    auto list = ArgArray(args...);
    l->Errorf(format, Args(list.data(), sizeof...(A)));
  }
}

// A plain error with the formatted text, also logged at ERROR level.
template <class... A>
zarq::base::Error NewErrorf(std::string_view format, const A&... args) {
  auto list = ArgArray(args...);
  std::string text = MessageText(format, Args(list.data(), sizeof...(A)));
  Errorf("%v", text);
  return zarq::base::NewError(std::move(text));
}

// Writes the calling thread's call stack as one DEBUG line (nothing while
// debug output is off or no logger is installed). See stack.h.
void DumpStackTrace();

}  // namespace baxtrel::log
