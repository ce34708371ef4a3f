// A small program that drives the console steps, for the terminal tests:
//   console_demo steps   a step with a sub-step, an end message and the result
//   console_demo fail    a step that ends in a failure display
//   console_demo exit    a step still turning when the process exits
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/progress/console.h"

namespace progress = baxtrel::progress;

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "steps";
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  progress::StartSpinnerf("Analyzing application %v", "app-1");
  pause();
  if (mode == "exit") std::exit(3);
  progress::Waypointf("Analyzed %v (100%%)", "app-1");
  progress::Initf("Packing");
  pause();
  if (mode == "fail") {
    progress::ErrorMessage(baxtrel::errors::InvalidArguments());
    return 1;
  }
  progress::AddFinalF("Summary: %d application", 1);
  progress::Donef("Done");
  return 0;
}
