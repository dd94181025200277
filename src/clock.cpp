// The system's clock.
#include "clock.h"

#include <thread>

namespace nc {

// Wraps the standard library's clocks in captureless lambdas, so copies share no state; sleeping
// blocks the calling thread.
clock systemClock() {
  return clock{[] { return std::chrono::system_clock::now(); },
               [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
               [] { return std::chrono::steady_clock::now(); }};
}

}  // namespace nc
