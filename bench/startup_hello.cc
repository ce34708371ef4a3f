// The reference of the start-up benchmark: a plain C++ hello.
#include <iostream>

int main() {
  std::cout << "hello\n";
  return 0;
}
