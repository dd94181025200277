// The guarded read of a domain's set and the apply pipeline that turns a
// computed change into its outcome: a dry run, or a change backed up,
// written, read back and confirmed (or what stopped it on the way).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records.h"

namespace nc {

// Whether a change may switch the domain's mail setting away from one under
// which Namecheap serves its mail: a restore puts back the records and the
// setting of a backup, so it may (and writes the backup's own setting when
// the backup holds one); ensure and remove may not.
enum class mailSwitching { refused, allowed, backupsOwn };

// The mail setting to write with the new set: `starting` itself for a
// backup's own setting, and for a setting under which Namecheap serves the
// mail itself (its provider's MX records in the set) when the change touches
// no record of a mail type; otherwise the setting of the first mail type (in
// the table's order) that `after` holds; else none where `starting` is such a
// setting, or `starting` as it is.
[[nodiscard]] std::string emailType(std::string_view starting, const change& c, mailSwitching switching);
// Namecheap's name of a mail setting it serves itself, or empty.
[[nodiscard]] std::string managedMail(std::string_view setting);
// The refusal of a change that would switch such a setting away, or switch a
// mail type's setting away while `after` keeps a record of that type.
[[nodiscard]] result<void> mailSwitch(std::string_view domain, std::string_view current, std::string_view next,
                                      const std::vector<record>& after);
// The text, or "none" when it is empty.
[[nodiscard]] std::string orNone(std::string_view text);

}  // namespace nc
