// The floor for process start-up: a C++ program that prints one line and exits.
#include <cstdio>
int main() {
  std::puts("trivial 0.0.0");
}
