// The clock of a run: how the pacing, the backups and the confirmation read
// and wait for time.
#pragma once

#include <chrono>
#include <functional>

namespace nc {

using timePoint = std::chrono::system_clock::time_point;
using steadyPoint = std::chrono::steady_clock::time_point;

// The only way the pacing, the backups and the confirmation read or wait for
// time, so that all three can run under a fake clock. `now` is the wall clock,
// for stamps, backup ids and takenAt; `monotonic` never steps, and every bound
// on waiting is measured on it.
struct clock {
  std::function<timePoint()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<steadyPoint()> monotonic;
};

// The system's wall clock, its monotonic clock and a real sleep.
[[nodiscard]] clock systemClock();

}  // namespace nc
