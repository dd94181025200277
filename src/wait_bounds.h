// How long a run waits: on Namecheap, the most one command and one request
// spend on it, and how long a write whose answer was lost is still waited
// for; on the name servers, the most a confirmation asks them. The one place
// these numbers are written; the client's tries, the pacing, the settling of
// a lost write, the confirmation and every text that names one take them
// from here.
#pragma once

#include <chrono>
#include <string_view>

namespace nc {

// Namecheap states no bound on how late a write whose answer was lost may
// still be carried out; writes were seen carried out 18 s and 50 s after
// they were sent. After such a write the domain stays locked until this long
// after its answer was given up on (so at least this long after its send,
// and 2m30s after it when the deployed 30 s time-out ran out: three times
// the latest seen), and its set is read once more then. No later change of
// this workspace starts from a set that a late write landing within the
// bound could still replace; one landing later still is not guarded against.
inline constexpr std::chrono::minutes lateWriteBound{2};

// A bound on the time a run spends waiting on Namecheap (its tries, the
// waits between them, the pacing's waits and the settling of a write whose
// answer was lost), counted on the run's monotonic clock from the first call
// it bounds. No try starts that could not end within it, its HTTP time-out
// counted; a call that would is not made, and fails as `outOfTime`.
struct waitBound {
  std::string_view whose;  // "one command": "the most one command waits on it"
  std::chrono::seconds length;
};

// One command, from its first call: 3 minutes for a change's read (three
// tries, a minute's wait after each of two refusals for the call limit) and 3
// for its write and the settling of a lost answer (the write's 30 s, the
// late write's 2 minutes, kept whole, and the last read's 30 s). A write is
// sent only while that settling still fits, and a change's read before its
// backup only while the write after it does too.
inline constexpr waitBound commandBound{"one command", std::chrono::minutes(6)};
// One request, from its first call: its commands together, the waits between
// them for the domain's lock and the confirmations included. A command that
// would call Namecheap after it ends at once.
inline constexpr waitBound requestBound{"one request", std::chrono::minutes(15)};

static_assert(requestBound.length >= commandBound.length);

// The most one confirmation of a change spends asking the name servers
// whether it is served, the most all of a run's confirmations spend
// together, and the pause between two passes of questions.
inline constexpr std::chrono::seconds confirmationBound{60};
inline constexpr std::chrono::seconds confirmationsBound{300};
inline constexpr std::chrono::seconds confirmationPause{5};

}  // namespace nc
