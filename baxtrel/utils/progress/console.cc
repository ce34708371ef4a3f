/*
 * Shows the progress of a command on the terminal and copies the same messages to the log when a
 * logger is installed. A step sets the spinner's text, points are printed while it runs, and a
 * final message or an error ends it; without an active spinner the texts go to the sink as plain
 * lines. Methods of the writer hold its mutex, and the helpers ending in Locked expect it to be
 * held. One writer is shared by the whole process through a guarded slot.
 */
#include "baxtrel/utils/progress/console.h"

#include "baxtrel/utils/errors/errors.h"

namespace baxtrel::progress {
namespace {

void LogInfo(std::string_view format, log::Args args) {
  if (auto logger = log::Installed()) logger->Infof(format, args);
}

void LogError(std::string_view text) {
  if (auto logger = log::Installed()) logger->Errorf(text, {});
}

// A function-local static is built at first use, so the order in which files initialise their
// globals does not matter.
std::mutex& ConsoleMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<ConsoleWriter>& ConsoleSlot() {
  static std::shared_ptr<ConsoleWriter> slot;
  return slot;
}

}  // namespace

ConsoleWriter::ConsoleWriter(std::shared_ptr<term::Sink> out)
    : out_(out ? std::move(out) : term::Stdout()) {}

ConsoleWriter::~ConsoleWriter() { StopSpinner(); }

void ConsoleWriter::StartSpinnerf(std::string_view format, log::Args args) {
  std::lock_guard lock(mu_);
  // The spinner is made once and kept for later steps. With terminal niceties disabled it stays
  // null, and messages are written as lines.
  if (!term::TermNicetiesDisabled() && !s_) s_ = std::make_unique<Spinner>(out_);
  InitfLocked(format, args);
}

void ConsoleWriter::Initf(std::string_view format, log::Args args) {
  std::lock_guard lock(mu_);
  InitfLocked(format, args);
}

void ConsoleWriter::InitfLocked(std::string_view format, log::Args args) {
  // The leading space parts the text from the spinner's sign, and later from "Failed": " Copying"
  // gives "Failed Copying".
  std::string t = " ";
  t.append(format);
  LogInfo(t, args);
  spinner_msg_ = log::MessageText(t, args);
  std::string yellow = term::Colorize(term::Color::kYellow, spinner_msg_);
  // A spinner may exist while the sink is not a terminal; the message is then written as a plain
  // line.
  if (s_ && out_->IsTerminal()) {
    s_->SetSuffix(std::move(yellow));
    s_->Start();
  } else {
    out_->Write(yellow + "\n");
  }
}

void ConsoleWriter::Waypointf(std::string_view format, log::Args args) {
  std::lock_guard lock(mu_);
  PointLocked("\u221a ", format, args);
}

void ConsoleWriter::Errorpointf(std::string_view format, log::Args args) {
  std::lock_guard lock(mu_);
  PointLocked("", format, args);
}

void ConsoleWriter::PointLocked(std::string_view mark, std::string_view format, log::Args args) {
  std::string text = log::MessageText(format, args);
  LogInfo(text, {});
  std::string line(mark);
  line += text;
  line += '\n';
  // While the spinner is active the line is handed to it and not written straight to the sink they
  // share.
  if (s_ && s_->Active()) {
    s_->SetFinalMSG(std::move(line));
    s_->Restart();
  } else {
    out_->Write(line);
  }
}

void ConsoleWriter::AddFinalF(std::string_view format, log::Args args) {
  std::lock_guard lock(mu_);
  std::string text = log::MessageText(format, args) + "\n";
  // Only collected and logged here; the console shows it below the next final message.
  end_msg_ += text;
  LogInfo(text, {});
}

void ConsoleWriter::Donef(std::string_view format, log::Args args) {
  std::lock_guard lock(mu_);
  // PrintFinalLocked adds another line end, which leaves a blank line before the collected final
  // texts.
  std::string text = log::MessageText(format, args) + "\n";
  LogInfo(text, {});
  PrintFinalLocked(term::Colorize(term::Color::kGreen, text));
}

void ConsoleWriter::ErrorMessage(const zarq::base::Error& err) {
  std::lock_guard lock(mu_);
  // Goes first, because it stops an active spinner before the error text is written.
  PrintFinalLocked(term::Colorize(term::Color::kRed, "Failed" + spinner_msg_) + "\n");
  std::string composed = errors::FailedCommandText(err);
  out_->Write(composed + "\n");
  LogError(composed);
  if (auto e = std::dynamic_pointer_cast<const errors::Err>(err)) {
    if (const auto& sub = e->SubError(); sub && !sub->IsHiddenMsg()) LogError(sub->Error());
  }
}

void ConsoleWriter::PrintFinalLocked(std::string text) {
  text += "\n";
  text += end_msg_;
  if (s_ && s_->Active()) {
    s_->SetFinalMSG(std::move(text));
    s_->Stop();
  } else {
    out_->Write(text);
  }
}

void ConsoleWriter::EndStep() {
  std::lock_guard lock(mu_);
  // A failure after the step has ended then reads just "Failed", without the old step's text.
  spinner_msg_.clear();
  if (s_) s_->Stop();
}

void ConsoleWriter::StopSpinner() {
  std::lock_guard lock(mu_);
  if (s_) s_->Stop();
}

std::string ConsoleWriter::SpinnerMsg() const {
  std::lock_guard lock(mu_);
  return spinner_msg_;
}

std::shared_ptr<ConsoleWriter> Console() {
  std::lock_guard lock(ConsoleMutex());
  auto& slot = ConsoleSlot();
  if (!slot) slot = std::make_shared<ConsoleWriter>();
  return slot;
}

void ResetConsole() {
  std::shared_ptr<ConsoleWriter> old;
  {
    std::lock_guard lock(ConsoleMutex());
    old = std::exchange(ConsoleSlot(), std::make_shared<ConsoleWriter>());
  }
  // Stopping takes the writer's own mutex, so it waits until the console lock is released; other
  // callers of Console() are not held up by it.
  if (old) old->StopSpinner();
}

void StopSpinner() {
  std::shared_ptr<ConsoleWriter> writer;
  {
    std::lock_guard lock(ConsoleMutex());
    // Unlike Console(), this does not create a writer when there is none.
    writer = ConsoleSlot();
  }
  if (writer) writer->StopSpinner();
}

// Takes neither the console lock nor a writer's lock, so it does not wait for a thread that holds
// one. The text is built whole and passed to the sink in one call.
void SayNow(bool end_line, std::string_view line) {
  const std::shared_ptr<term::Sink> out = term::Stdout();
  std::string text;
  if (out->IsTerminal()) {
    // A spinner's line is erased and the cursor shown again; otherwise `end_line` moves off a line
    // already begun. A sink that is not a terminal gets only the line itself.
    if (Spinner::AnyHidesTheCursor()) {
      text += term::kEraseLine;
      text += term::kShowCursor;
    } else if (end_line) {
      // The terminal ends its lines with CR LF itself.
      text += "\n";
    }
  }
  text.append(line);
  text += "\n";
  out->WriteNow(text);
}

}  // namespace baxtrel::progress
