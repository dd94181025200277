// What a confirmation found: one expectation per edit of a change, with its
// verdict on the name servers. Plain values, facts only, with nothing of the
// DNS client, so that what a command did can hold them; their words are made
// where the outcome is rendered (output.cpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "records.h"

namespace nc {

// A name server that did not yet answer as an edit has it.
struct laggingServer {
  std::string name;
  std::string noAnswer;  // why it gave no answer; empty when it answered otherwise
};

// What the servers answer once one edit of a change is served, and the verdict.
struct expectation {
  editKind kind = editKind::added;  // of the edit it came from
  record r;                         // the edit's record: added, new form, or removed
  std::optional<record> old;        // the old form of a changed record
  bool present = true;              // served once live; false for a record removed
  bool checkTTL = false;            // the edit changed the TTL alone, which the servers must then serve
  bool live = false;
  std::vector<laggingServer> lagging;
};

// Why a confirmation did not ask the name servers.
enum class notAsked {
  none,       // they were asked
  sandbox,    // the member is in sandbox mode, whose changes no public server serves
  noServers,  // the domain's name servers could not be found
};

struct confirmation {
  std::vector<expectation> expected;  // one per edit, in the edits' order, each with its verdict
  notAsked skipped = notAsked::none;
  std::string noServersBecause;        // of notAsked::noServers: why none were found
  std::vector<std::string> servers;    // the names of the servers asked
  std::chrono::nanoseconds budget{0};  // the most the asking might spend
};

}  // namespace nc
