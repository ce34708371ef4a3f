#include "baxtrel/utils/prompt/prompt.h"

#include <gtest/gtest.h>

#include "baxtrel/utils/errors/errors.h"

namespace baxtrel::prompt {
namespace {

// Standard input stand-in: a pipe holding `input`, closed after it.
class PipeInput {
 public:
  explicit PipeInput(const std::string& input) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    fd_ = fds[0];
  }
  ~PipeInput() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool IsInitWrongAns(const zarq::base::Error& err) {
  return zarq::base::Is(err, errors::InitWrongAns());
}

TEST(PromptTest, GetYorNAnswers) {
  struct Case {
    const char* input;
    bool default_answer;
    bool want;
    bool wrong;
  };
  const Case cases[] = {
      {"yes\n", false, true, false},  {"  Y  \n", false, true, false},
      {"No\n", true, false, false},   {"n\r\n", true, false, false},
      {"\n", true, true, false},      {"\n", false, false, false},
      {"maybe\n", true, false, true}, {"", true, false, true},
      {"y", true, false, true},  // the input ends before a line feed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.input << "\" default " << c.default_answer);
    PipeInput in(c.input);
    auto out = std::make_shared<term::StringSink>();
    promptImpl p(in.fd(), out);
    auto got = p.GetYorN("Enable metrics? (Y/N)", c.default_answer);
    EXPECT_EQ(out->Text(), std::string("Enable metrics? (Y/N)[default: ") +
                               (c.default_answer ? "y" : "n") + "]: ");
    if (c.wrong) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(IsInitWrongAns(got.error()));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error()->Error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(PromptTest, GetAnswerDefaultsAndTrimming) {
  struct Case {
    const char* input;
    const char* default_answer;
    const char* printed;
    const char* want;
  };
  const Case cases[] = {
      {"\n", "", "Workspace: ", ""},
      {"\n", "C:\\ws", "Workspace[default: C:\\ws]: ", "C:\\ws"},
      {"  My Bucket \t\n", "b", "Workspace[default: b]: ", "My Bucket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    PipeInput in(c.input);
    auto out = std::make_shared<term::StringSink>();
    auto got = promptImpl(in.fd(), out).GetAnswer("Workspace", c.default_answer);
    EXPECT_EQ(out->Text(), c.printed);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  PipeInput eof("");
  auto got = promptImpl(eof.fd(), std::make_shared<term::StringSink>()).GetAnswer("Q", "d");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsInitWrongAns(got.error()));
}

TEST(PromptTest, SuccessiveQuestionsReadOneLineEach) {
  PipeInput in("bucket-1\n\nyes\n");
  promptImpl p(in.fd(), std::make_shared<term::StringSink>());
  EXPECT_EQ(p.GetAnswer("Bucket", "").value(), "bucket-1");
  EXPECT_EQ(p.GetAnswer("Prefix", "p").value(), "p");
  EXPECT_EQ(p.GetYorN("Upload? (Y/N)", false).value(), true);
}

}  // namespace
}  // namespace baxtrel::prompt
