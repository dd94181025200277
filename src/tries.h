// How often and how long the program tries the world outside: the tries of a
// call that may be tried again and the waits before the later ones, and the
// limit of one HTTP exchange. The one place these numbers are written; the
// client's tries of its calls and of the address service, the settling's
// looks after a write of unknown outcome, the HTTP client and the deployment
// take them from here.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

namespace nc {

// A call that may be tried again is tried at most this often: a fault that
// passes has mostly passed within the waits below, and one that lasts longer
// is the caller's to report.
inline constexpr std::size_t maxTries = 3;

// The waits before the second and the third try: a short one, then a longer
// one for a fault that takes a few seconds to pass.
inline constexpr std::chrono::seconds waitBeforeSecondTry{2};
inline constexpr std::chrono::seconds waitBeforeThirdTry{5};

// The wait before each try after the first, in turn.
inline constexpr std::array<std::chrono::seconds, maxTries - 1> retryWaits{waitBeforeSecondTry, waitBeforeThirdTry};

// The limit of one HTTP exchange, connecting, sending and reading the whole
// answer included, as the program itself runs.
inline constexpr std::chrono::milliseconds deployedHTTPTimeout{30000};

}  // namespace nc
