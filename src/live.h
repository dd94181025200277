// Whether a change is served: the confirmation after a write and the `check`
// command, both asking the authoritative name servers directly.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dns.h"
#include "records.h"

namespace nc {

struct expectation {
  std::string verb;
  record r;
  bool present = true;
  bool checkTTL = false;
  bool live = false;
  std::vector<std::string> lagging;
};

struct confirmation {
  std::vector<bool> live;  // one per expectation: added, changed, removed
  std::string report;
};

// The authoritative servers of each domain a run asks about: one look-up per
// domain and run, begun at the first need or ahead of it, and its outcome,
// servers or error, kept for the run's later commands. A resolver that stalls
// thus costs its deadline once a domain, not once a command.
struct serverBook {
  std::map<std::string, std::shared_ptr<pendingLookup<serverList>>> lookups;
};

[[nodiscard]] std::vector<expectation> expectations(const change& c);
[[nodiscard]] bool servedMatches(const record& r, bool checkTTL, const rr& served);
// Whole seconds followed by " s".
[[nodiscard]] std::string waitWords(std::chrono::nanoseconds d);
// "TYPE value[ pref N] ttl N", TXT and CAA values quoted.
[[nodiscard]] std::string servedString(const rr& r);

}  // namespace nc
