// The process entry: one request on stdin, JSON lines on stdout.
#include <iostream>

#include "main.h"

int main() {
  nc::prepareProcess();
  return nc::run(std::cin, nc::standardOutput(), nc::systemClock());
}
