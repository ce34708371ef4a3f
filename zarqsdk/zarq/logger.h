// The SDK's debug log level and log sink.
//
// LogLevelType is a bit set: LogLevelDebug (0x1000) and values that add one
// bit to it. The configuration's LogLevel is optional; the helpers below read
// an unset level as LogLevelOff. A Logger is the one-operation sink every SDK
// log line goes to.
//
// Thread-safety: loggers must write each line whole when called from several
// threads; the default logger does.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "zarqsdk/base/strfmt/strfmt.h"

namespace zarq {

struct LogLevelType {
  uint32_t value = 0;

  // True when every bit of `v` is set in this level.
  constexpr bool Matches(LogLevelType v) const { return (value & v.value) == v.value; }
  // True when this level, as a number, is at least `v`.
  constexpr bool AtLeast(LogLevelType v) const { return value >= v.value; }
  constexpr LogLevelType operator|(LogLevelType o) const { return {value | o.value}; }
  constexpr bool operator==(const LogLevelType&) const = default;
};

inline constexpr LogLevelType LogLevelOff{0};
inline constexpr LogLevelType LogLevelDebug{0x1000};
inline constexpr LogLevelType LogLevelDebugSigning{0x1001};
inline constexpr LogLevelType LogLevelDebugHTTPBody{0x1002};
inline constexpr LogLevelType LogLevelDebugRetries{0x1004};
inline constexpr LogLevelType LogLevelDebugRequestErrors{0x1008};
inline constexpr LogLevelType LogLevelDebugEventStreamBody{0x1010};
inline constexpr LogLevelType LogLevelDebugDeprecated{0x1020};

// The operations on an optional level (unset reads as 0).
inline uint32_t LogLevelValue(const std::optional<LogLevelType>& l) { return l ? l->value : 0; }
inline bool LogLevelMatches(const std::optional<LogLevelType>& l, LogLevelType v) {
  return l.value_or(LogLevelOff).Matches(v);
}
inline bool LogLevelAtLeast(const std::optional<LogLevelType>& l, LogLevelType v) {
  return l.value_or(LogLevelOff).AtLeast(v);
}

// The log sink: writes the values, in their default text form separated by
// blanks, as one line.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(std::span<const zarq::base::strfmt::Arg> values) = 0;
  void Log(std::initializer_list<zarq::base::strfmt::Arg> values) {
    Log(std::span<const zarq::base::strfmt::Arg>(values.begin(), values.size()));
  }
};

// A Logger over a function.
class LoggerFunc final : public Logger {
 public:
  using Fn = std::function<void(std::span<const zarq::base::strfmt::Arg>)>;
  explicit LoggerFunc(Fn fn) : fn_(std::move(fn)) {}
  using Logger::Log;
  void Log(std::span<const zarq::base::strfmt::Arg> values) override { fn_(values); }

 private:
  Fn fn_;
};

// The values joined by blanks, each printed as "%v" prints it.
std::string JoinLogValues(std::span<const zarq::base::strfmt::Arg> values);

// The default logger: one line on standard error per call, "YYYY/MM/DD
// HH:MM:SS " (local time) before the values. Standard output belongs to the
// program that uses the SDK (its own output may be a document), so nothing
// of the SDK writes there.
std::shared_ptr<Logger> NewDefaultLogger();

}  // namespace zarq
