// The process entry: one request on stdin, JSON lines on stdout.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string_view>
#include <thread>

#include "main.h"

int main() {
  auto write = [](std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
      if (n <= 0) return;  // a failed write is ignored; the run goes on
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  return nc::run(std::cin, write, [] { return std::chrono::system_clock::now(); },
                 [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); });
}
