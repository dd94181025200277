// The run of one request, which the process entry calls.
#pragma once

#include <istream>

#include "clock.h"
#include "deployment.h"
#include "output.h"

namespace nc {

// Prepares the process before it reads the request: a closed standard output
// does not end it by a signal, and it leaves no core file that could carry the
// API key.
void prepareProcess();

// Runs one request and gives the exit status, 0 or 1.
[[nodiscard]] int run(std::istream& in, sink out, clock time, deployment env = defaultDeployment());

}  // namespace nc
