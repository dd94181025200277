// What a confirmation found: one expectation per edit of a change, with its
// verdict on the name servers. Plain values, with nothing of the DNS client,
// so that what a command did can hold them.
#pragma once

#include <string>
#include <vector>

#include "records.h"

namespace nc {

// What the servers answer once one edit of a change is served, and the verdict.
struct expectation {
  editKind kind = editKind::added;  // of the edit it came from
  std::string verb;                 // the edit's words
  record r;                         // the edit's record: added, new form, or removed
  bool present = true;
  bool checkTTL = false;
  bool live = false;
  std::vector<std::string> lagging;
};

struct confirmation {
  std::vector<expectation> expected;  // one per edit, in the edits' order, each with its verdict
  std::string report;
};

}  // namespace nc
