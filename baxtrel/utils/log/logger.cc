/*
 * Holds the process-wide logging state: one mutex guards the installed logger and the log path,
 * while the debug switch is a separate atomic.
 */
#include "baxtrel/utils/log/logger.h"

#include <mutex>

namespace baxtrel::log {
namespace {

std::mutex& StateMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Logger>& Slot() {
  static std::shared_ptr<Logger> slot;
  return slot;
}
std::string& PathSlot() {
  static std::string path;
  return path;
}
std::atomic<bool> g_debug{true};

}  // namespace

void Install(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(StateMutex());
  Slot() = std::move(logger);
}

// Returns a shared copy, so the logger lives on while a caller uses it, and the lock is not held
// during writing.
std::shared_ptr<Logger> Installed() {
  std::lock_guard lock(StateMutex());
  return Slot();
}

// Relaxed order is enough because the flag guards no other data.
void SetDebugEnabled(bool on) { g_debug.store(on, std::memory_order_relaxed); }
bool DebugEnabled() { return g_debug.load(std::memory_order_relaxed); }

void SetCurrentLogPath(std::string path) {
  std::lock_guard lock(StateMutex());
  PathSlot() = std::move(path);
}

std::string CurrentLogPath() {
  std::lock_guard lock(StateMutex());
  return PathSlot();
}

std::string MessageText(std::string_view format, Args args) {
  if (args.empty()) return std::string(format);
  return zarq::base::strfmt::Format(format, args);
}

}  // namespace baxtrel::log
