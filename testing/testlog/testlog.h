// A logger for tests that keeps every line in memory, with its level, so
// that a test can assert what was logged.
//
// Thread-safety: lines may be logged from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "baxtrel/utils/log/logger.h"

namespace testlog {

class CapturingLogger final : public baxtrel::log::Logger {
 public:
  struct Line {
    std::string level;  // "DEBUG", "INFO" or "ERROR"
    std::string text;
  };

  void Debugf(std::string_view format, baxtrel::log::Args args) override {
    Add("DEBUG", format, args);
  }
  void Errorf(std::string_view format, baxtrel::log::Args args) override {
    Add("ERROR", format, args);
  }
  void Infof(std::string_view format, baxtrel::log::Args args) override {
    Add("INFO", format, args);
  }

  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The texts logged at one level, in order.
  std::vector<std::string> At(const std::string& level) const {
    std::vector<std::string> out;
    for (const Line& l : Lines()) {
      if (l.level == level) out.push_back(l.text);
    }
    return out;
  }
  // True when some line at `level` contains `part`.
  bool Has(const std::string& level, const std::string& part) const {
    for (const Line& l : Lines()) {
      if (l.level == level && l.text.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  void Add(const char* level, std::string_view format, baxtrel::log::Args args) {
    std::string text = baxtrel::log::MessageText(format, args);
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::move(text)});
  }
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Installs a capturing logger for the lifetime of the object.
class ScopedCapture {
 public:
  ScopedCapture() : logger_(std::make_shared<CapturingLogger>()) { baxtrel::log::Install(logger_); }
  ~ScopedCapture() { baxtrel::log::Install(nullptr); }
  CapturingLogger& operator*() const { return *logger_; }
  CapturingLogger* operator->() const { return logger_.get(); }

 private:
  std::shared_ptr<CapturingLogger> logger_;
};

}  // namespace testlog
