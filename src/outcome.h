// What a command did, as a value. The commands return it, and one renderer
// (`render`, output.cpp) makes from it both the command's answer and the
// events the platform is told of, so that an event and a text can never
// disagree. Each alternative holds the facts of its case, never its words.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "errors.h"
#include "live.h"
#include "records.h"

namespace nc {

// An answer that is its text alone: list, check and setup, and a remove or a
// restore that finds nothing to do.
struct plainAnswer {
  std::string text;
};

// The set already holds what was asked: nothing is written.
struct alreadyAsAsked {
  std::size_t records = 0;  // in the set
};

// The mail setting a change writes along with its set, when it switches it.
struct mailChange {
  std::string from;  // as Namecheap gave it; may be empty
  std::string to;
};

// Mode dryrun: the change that mode apply would make.
struct dryRun {
  change Change;
  std::optional<mailChange> Mail;
};

// Namecheap answered the write with an error of its own (the first write, or
// the one sent again after a lost answer): nothing was written.
struct writeRefused {
  std::string BackupID;
  error Error;
};

// The write was made and reading the set back failed.
struct readBackFailed {
  error Error;
};

// What the set read back after a write holds beside the set written, each
// record compared by its normal form.
struct readBackDifference {
  std::vector<record> lost;   // written, but not held
  std::vector<record> extra;  // held, but not written
};

// The write was made and the set read back holds every record written.
struct madeVerified {
  change Change;
  std::optional<mailChange> Mail;
  std::string BackupID;
  std::vector<record> Held;   // the set read back
  std::vector<record> Extra;  // held beyond the set written
  confirmation Confirmed;     // each edit's verdict on the name servers
};

// The write was made, but reading the set back failed or shows records
// missing (`lost` not empty).
struct madeUnverified {
  change Change;
  std::string BackupID;
  std::variant<readBackFailed, readBackDifference> Seen;
};

// A lost write whose read-back shows neither the set before nor the set
// written: what Namecheap holds now.
struct heldNeither {
  std::vector<record> Held;
};

// A lost write, sent again and lost again, while the set before is still
// held.
struct heldBefore {};

// Namecheap's answer to the write was lost and reading the set back could
// not settle whether it was made.
struct writeNotKnown {
  std::string BackupID;
  error Lost;  // the last write's failure
  std::variant<readBackFailed, heldNeither, heldBefore> Seen;
};

// The command was refused, or failed before anything was written.
struct refused {
  error Error;
};

// The line named no command, or one that does not exist (`typed`, empty for
// none).
struct notACommand {
  std::string typed;
};

using outcome = std::variant<plainAnswer, alreadyAsAsked, dryRun, writeRefused, madeVerified, madeUnverified,
                             writeNotKnown, refused, notACommand>;

}  // namespace nc
