// Whether a change is served: the confirmation after a write and the `check`
// command, both asking the authoritative name servers directly.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "confirmation.h"
#include "dns.h"
#include "records.h"

namespace nc {

// The authoritative servers of each domain a run asks about: one look-up per
// domain and run, begun at the first need or ahead of it, and its outcome,
// servers or error, kept for the run's later commands. A resolver that stalls
// thus costs its deadline once a domain, not once a command.
template <class T>
struct pendingLookup;  // lookup.h

struct serverBook {
  std::map<std::string, std::shared_ptr<pendingLookup<serverList>>> lookups;
};

// The name servers' state in a run.
struct liveState {
  // How long the run's confirmations have waited so far: together they keep
  // within the run's budget.
  std::chrono::nanoseconds waited{0};
  // The run's look-ups of authoritative servers; a run without a book asks
  // the finder every time.
  std::unique_ptr<serverBook> authLookups;
};

[[nodiscard]] std::vector<expectation> expectations(const change& c);
[[nodiscard]] bool servedMatches(const record& r, bool checkTTL, const rr& served);
// "TYPE value[ pref N] ttl N", TXT and CAA values quoted.
[[nodiscard]] std::string servedString(const rr& r);

}  // namespace nc
