// The console output of the application: where standard output goes, whether
// it is a terminal, and the colours of the step lines.
//
// All console text of the application goes through one process-wide Sink
// (Stdout()), so that tests and the command layer can capture it and so that
// concurrent writers (the spinner thread, the main thread) never mix bytes.
// Text written through a Sink bypasses C stdio and iostream buffers; the
// standard-output sink flushes stdio (and so std::cout, which is synced with
// it) before each write, so mixed output keeps its order. New code prints
// through Stdout()->Write.
//
// Colours (escape character, "[", attribute, "m", text, escape, "[0m") are
// used only when all of these hold:
//   - NO_COLOR is unset or empty, and TERM is not "dumb";
//   - the console sink is a terminal;
//   - the command layer has not switched colours off (SetColorsEnabled).
// The settings' disableTermNiceties switch (SetTermNicetiesDisabled) is kept
// here too; the step functions read it to leave the spinner out.
//
// Thread-safety: Sinks are thread-safe. The switches are atomic. Stdout() and
// SetStdout() may be called from any thread; ColorsEnabled() reads the
// environment and so belongs to the main thread.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace baxtrel::term {

// A destination for console text.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes the text whole: concurrent writes never interleave their bytes.
  // Write failures are ignored (a closed console must not stop a command).
  virtual void Write(std::string_view text) = 0;
  // For an exit that cannot wait for other threads: writes the text at
  // once, taking no lock that a writer may hold. The console's text
  // buffered in stdio is not flushed first, and a destination that cannot
  // take text now drops it rather than wait. By default Write.
  virtual void WriteNow(std::string_view text) { Write(text); }
  // True when the destination is an interactive terminal.
  virtual bool IsTerminal() const = 0;
};

// Writes to a file descriptor it does not own.
class FdSink final : public Sink {
 public:
  FdSink(int fd, bool is_terminal) : fd_(fd), is_terminal_(is_terminal) {}
  // A sink over `fd` whose terminal flag comes from isatty.
  static std::shared_ptr<FdSink> Detect(int fd);

  void Write(std::string_view text) override;
  void WriteNow(std::string_view text) override;
  bool IsTerminal() const override { return is_terminal_; }

 private:
  std::mutex mu_;
  int fd_;
  bool is_terminal_;
};

// Collects the text in memory (tests, and callers that capture output).
class StringSink final : public Sink {
 public:
  explicit StringSink(bool is_terminal = false) : is_terminal_(is_terminal) {}

  void Write(std::string_view text) override;
  bool IsTerminal() const override { return is_terminal_; }
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
  bool is_terminal_;
};

// The console: standard output (descriptor 1, terminal flag from isatty)
// until SetStdout replaces it. Never null.
std::shared_ptr<Sink> Stdout();
// Replaces the console sink; null goes back to standard output.
void SetStdout(std::shared_ptr<Sink> sink);

// The command layer's colour switch (on at start).
void SetColorsEnabled(bool on);
// The settings' disableTermNiceties switch (off at start): no spinner.
void SetTermNicetiesDisabled(bool disabled);
bool TermNicetiesDisabled();

// True when colours are used now (see the rules above).
bool ColorsEnabled();

// The colours of the step lines.
enum class Color { kRed = 91, kGreen = 32, kYellow = 33 };

// The text with the attributes set ("\x1b[1;4m" text "\x1b[0m"), or the text
// unchanged when colours are off or no attribute is given.
std::string Styled(std::span<const int> attributes, std::string_view text);
// The same, whether colours are on or not.
std::string Sgr(std::span<const int> attributes, std::string_view text);
// The text in a colour, or unchanged when colours are off.
std::string Colorize(Color color, std::string_view text);

// Control sequences of a terminal.
inline constexpr std::string_view kEraseLine = "\r\x1b[K";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";

}  // namespace baxtrel::term
