// The reference of the start-up benchmark: a plain C++ hello, linked with the
// program's libraries (bench/CMakeLists.txt).
#include <iostream>

int main() {
  std::cout << "hello\n";
  return 0;
}
