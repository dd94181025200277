// Whether a change is served: the confirmation after a write and the `check`
// command, both asking the authoritative name servers directly.
#pragma once

#include <chrono>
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

[[nodiscard]] std::vector<expectation> expectations(const change& c);
[[nodiscard]] bool servedMatches(const record& r, bool checkTTL, const rr& served);
// Whole seconds followed by " s".
[[nodiscard]] std::string waitWords(std::chrono::nanoseconds d);
// "TYPE value[ pref N] ttl N", TXT and CAA values quoted.
[[nodiscard]] std::string servedString(const rr& r);

}  // namespace nc
