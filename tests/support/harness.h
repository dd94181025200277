// Running requests in tests: through the built program as its own process,
// or in-process through `run` with a fake clock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "deployment.h"

namespace nctest {

struct runOutput {
  std::vector<std::string> lines;  // each message line without its line feed
  int status = -1;
};

// Starts the built namecheap-dns, writes `input` to its stdin and collects
// its stdout and exit status.
runOutput runProgram(const std::string& input);
// Runs a command (looked up in PATH) with NAME=VALUE entries added to the
// environment, writes `input` to its stdin and collects its stdout and exit
// status.
runOutput runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& input);
// The tool that runs the program with its endpoints and address service at a
// test's fake: run-deployed <endpoint> <address service> [--ca <trusted
// certificates>] [--ns <name server IP:port>].
inline const std::string runDeployed = std::string(TOOLS_DIR) + "/run-deployed";

// A clock that only moves when the run sleeps, starting at `start`. Its
// monotonic time is `t`; its wall time is `t` plus `wallStep`, which a test
// sets to step the wall clock apart, as a time service or a person does.
struct fakeClock {
  nc::timePoint t;
  std::chrono::nanoseconds wallStep{0};
  std::vector<std::chrono::nanoseconds> sleeps;
  std::function<void(std::chrono::nanoseconds)> onSleep;  // called before each sleep, when set
  explicit fakeClock(nc::timePoint start = nc::timePoint{std::chrono::seconds{1767268800}})  // 2026-01-01T12:00:00Z
      : t(start) {}
  nc::clock get();
};

// Runs `input` in-process through `run`.
runOutput runInProcess(const std::string& input, fakeClock& clock, nc::deployment env);

// A deployment that reaches nothing: endpoints on a closed loopback port and
// no name servers.
nc::deployment offlineDeployment();

// A fresh empty directory under the system's temporary directory, removed
// with everything in it when the object goes.
struct tempDir {
  std::string path;
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
};

}  // namespace nctest
