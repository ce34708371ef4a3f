#include "baxtrel/utils/interrupt/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace baxtrel::interrupt {
namespace {

TEST(OutcomeTest, OnceTheRunIsInterruptedEveryStepEndsWithTheInterrupt) {
  auto latch = std::make_shared<Latch>();
  const RunContext run(latch);
  const zarq::base::Error failed = zarq::base::NewError("failed to get account ID");
  EXPECT_EQ(run.Explain(failed).error(), failed);
  EXPECT_FALSE(run.Explain(nullptr));
  EXPECT_EQ(run.Explain(nullptr).Text(), "");

  ASSERT_TRUE(latch->Trip(SIGTERM));
  EXPECT_FALSE(latch->Trip(SIGINT));
  for (const zarq::base::Error& err : {failed, zarq::base::Error()}) {
    const Outcome outcome = run.Explain(err);
    EXPECT_EQ(outcome.Text(), "Interrupted by SIGTERM");
    EXPECT_EQ(outcome.Type(), "user-validation-error");
  }
  // The local context outlives the interrupt; the run's does not.
  EXPECT_TRUE(run.Context().Done());
  EXPECT_FALSE(run.LocalContext().Done());

  // Bound to no run: nothing may run, and nothing it records claims success.
  const RunContext unbound;
  EXPECT_TRUE(unbound.Context().Done());
  EXPECT_TRUE(unbound.LocalContext().Done());
  EXPECT_EQ(unbound.Explain(nullptr).Type(), "internal-error");
}

// What the hooks saw, in order.
struct Seen {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return events;
  }
};

std::string State() {
  return std::string(Process()->Tripped() ? "tripped" : "not tripped") +
         (Process()->Context().Done() ? ", done" : ", running");
}

// The one test of this program that installs the handlers (once per
// process): the announcement of the stop comes before anything can fail
// of it, and the children are stopped after the latch tripped.
TEST(InterruptTest, TheStopIsAnnouncedBeforeTheRunsContextIsCancelled) {
  static Seen seen;
  Install({.announce = [](int s) { seen.Add("announce " + SignalName(s) + ": " + State()); },
           .stop = [](int s) { seen.Add("stop " + SignalName(s) + ": " + State()); },
           .exit = [](int) { seen.Add("exit"); }});
  CancelScope watching;
  ASSERT_EQ(::raise(SIGINT), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen.Get().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(seen.Get(), (std::vector<std::string>{"announce SIGINT: not tripped, running",
                                                  "stop SIGINT: tripped, done"}));
  EXPECT_EQ(zarq::base::ErrorText(Process()->Err()), "Interrupted by SIGINT");
}

// An announcement that cannot reach the console (a pipe nobody reads) holds
// neither the stop's thread nor the watcher: a second interrupt still ends
// the process at once, and a hang-up does not.
TEST(InterruptDeathTest, ASecondInterruptEndsTheProcessWhileTheAnnouncementWaits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Install({.announce = [](int) { ::pause(); },
                 .stop = nullptr,
                 .exit =
                     [](int s) {
                       const std::string text = "exit at " + SignalName(s) + "\n";
                       static_cast<void>(::write(STDERR_FILENO, text.data(), text.size()));
                     }});
        CancelScope watching;
        ::raise(SIGINT);
        ::raise(SIGHUP);
        ::raise(SIGTERM);
        ::sleep(60);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(130), "^exit at SIGTERM\n$");
}

}  // namespace
}  // namespace baxtrel::interrupt
