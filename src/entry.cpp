// The process entry: one request on stdin, JSON lines on stdout.
#include <chrono>
#include <iostream>
#include <thread>

#include "main.h"

int main() {
  return nc::run(std::cin, nc::standardOutput(), [] { return std::chrono::system_clock::now(); },
                 [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); });
}
