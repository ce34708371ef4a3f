// baxtrel: prepares the applications of a Windows server for containers.
#include <iostream>
#include <string>
#include <vector>

#include "baxtrel/cmd/err_handler.h"
#include "baxtrel/cmd/root.h"
#include "baxtrel/utils/heap/heap.h"
#include "baxtrel/utils/rootutil/rootutil.h"

int main(int argc, char** argv) {
  baxtrel::heap::KeepFreedMemory();
  auto root = baxtrel::cmd::NewRootCmd();
  // Administrator rights come before anything else, even a help request.
  if (zarq::base::Error err = baxtrel::rootutil::CheckRoot()) {
    std::cout << zarq::base::ErrorText(err) << "\n";
    return 255;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  // Support-bundle uploads that were abandoned may still be running: the
  // process ends without running static destructors under them.
  baxtrel::cmd::ExitProcess(baxtrel::cmd::Execute(*root, args));
}
