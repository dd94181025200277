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

#include "confirmation.h"
#include "errors.h"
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

// Namecheap answered the write with an error of its own, and no answer of a
// write of the change was lost: the first write, or, after its unknown
// error and the set before read back, the one sent again. Nothing was
// written.
struct writeRefused {
  std::string BackupID;
  error Error;
};

// The write was made and reading the set back failed.
struct readBackFailed {
  error Error;
};

// A record of the change held otherwise than written: another TTL, MX
// preference or value at its type and host.
struct heldOtherwise {
  record written;
  record held;
};

// What the set read back after a write holds beside the set written, each
// record compared by every field it is written with (its value by its normal
// form, the TTL as written).
struct readBackDifference {
  std::vector<record> lost;   // written, but not held (nor held otherwise)
  std::vector<record> extra;  // held, but neither written nor taken away by the change
  std::vector<record> kept = {};  // taken away by the change (removed or replaced), but still held
  std::vector<heldOtherwise> otherwise = {};  // a changed record held with other fields than written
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

// The write was made (or answered as made), but reading the set back failed
// or shows what the change did not do: records missing, still there, or held
// otherwise.
struct madeUnverified {
  change Change;
  std::string BackupID;
  std::variant<readBackFailed, readBackDifference> Seen;
};

// A write of unknown outcome whose read-back shows neither the set before
// nor the set written: what Namecheap holds now.
struct heldNeither {
  std::vector<record> Held;
};

// A write whose answer was lost, sent again and not made, while the set
// before is still held at the end of the wait for a late write.
struct heldBefore {};

// A write whose outcome is not known: an answer of it was lost, or Namecheap
// answered its unknown error and the set read back could not tell. No
// answer to a later send makes it failed.
struct writeNotKnown {
  std::string BackupID;
  error First;  // the first write's failure: its answer lost, or Namecheap's unknown error
  std::variant<readBackFailed, heldNeither, heldBefore> Seen;
  std::optional<error> Again = std::nullopt;  // the failure of the same set written again, when it was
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
