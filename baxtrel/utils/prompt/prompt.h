// The console questions of init: yes/no and free text, each with a default.
//
// A question is printed without a line feed, then one line of input is read
// up to and including its line feed. The answer is trimmed of white space;
// an empty answer takes the default. Input that fails, or ends before a line
// feed, is the catalogue error InitWrongAns.
//
// The input is read one byte at a time, so nothing past the answer's line is
// consumed: several questions can be answered from one piped input.
//
// Thread-safety: a promptImpl asks one question at a time.
#pragma once

#include <unistd.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "baxtrel/utils/term/term.h"
#include "zarqsdk/base/errors/error.h"

namespace baxtrel::prompt {

class prompter {
 public:
  virtual ~prompter() = default;
  // Prints `question` + "[default: <default>]: " (or `question` + ": " when
  // the default is empty) and returns the trimmed answer, case kept.
  virtual std::expected<std::string, zarq::base::Error> GetAnswer(
      std::string_view question, std::string_view default_answer) = 0;
  // Prints `question` + "[default: y]: " (or "n") and returns true for "Y"
  // or "YES", false for "N" or "NO" (any case); anything else is
  // InitWrongAns.
  virtual std::expected<bool, zarq::base::Error> GetYorN(std::string_view question,
                                                         bool default_answer) = 0;
};

class promptImpl final : public prompter {
 public:
  // Reads from `input_fd` (not owned) and prints to `out` (the console sink
  // when null).
  explicit promptImpl(int input_fd = STDIN_FILENO, std::shared_ptr<term::Sink> out = nullptr);

  std::expected<std::string, zarq::base::Error> GetAnswer(std::string_view question,
                                                          std::string_view default_answer) override;
  std::expected<bool, zarq::base::Error> GetYorN(std::string_view question,
                                                 bool default_answer) override;

 private:
  // The next input line without its line feed, or nothing when reading
  // failed or the input ended before a line feed.
  std::expected<std::string, zarq::base::Error> ReadLine();
  void Print(std::string_view text);

  int input_fd_;
  std::shared_ptr<term::Sink> out_;
};

}  // namespace baxtrel::prompt
