#include "baxtrel/utils/prompt/prompt.h"

#include <cerrno>

#include "baxtrel/utils/errors/errors.h"
#include "zarqsdk/base/strings/strings.h"

namespace baxtrel::prompt {
namespace {

using zarq::base::strings::Trim;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

promptImpl::promptImpl(int input_fd, std::shared_ptr<term::Sink> out)
    : input_fd_(input_fd), out_(std::move(out)) {}

void promptImpl::Print(std::string_view text) { (out_ ? out_ : term::Stdout())->Write(text); }

std::expected<std::string, zarq::base::Error> promptImpl::ReadLine() {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(input_fd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errors::InitWrongAns());
    if (c == '\n') return line;
    line += c;
  }
}

std::expected<std::string, zarq::base::Error> promptImpl::GetAnswer(
    std::string_view question, std::string_view default_answer) {
  std::string text(question);
  if (!default_answer.empty()) {
    text += "[default: ";
    text.append(default_answer);
    text += "]: ";
  } else {
    text += ": ";
  }
  Print(text);
  auto line = ReadLine();
  if (!line) return std::unexpected(line.error());
  std::string_view answer = Trim(*line);
  if (answer.empty()) return std::string(default_answer);
  return std::string(answer);
}

std::expected<bool, zarq::base::Error> promptImpl::GetYorN(std::string_view question,
                                                           bool default_answer) {
  std::string text(question);
  text += default_answer ? "[default: y]: " : "[default: n]: ";
  Print(text);
  auto line = ReadLine();
  if (!line) return std::unexpected(line.error());
  std::string_view answer = Trim(*line);
  if (answer.empty()) return default_answer;
  std::string upper = Upper(answer);
  if (upper == "Y" || upper == "YES") return true;
  if (upper == "N" || upper == "NO") return false;
  return std::unexpected(errors::InitWrongAns());
}

}  // namespace baxtrel::prompt
