// The guarded read of a domain's set and the apply pipeline that turns a
// computed change into a dry run or a written, verified, published and
// confirmed change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records.h"

namespace nc {

// The mail setting to write with the new set.
[[nodiscard]] std::string emailType(std::string_view starting, const std::vector<record>& after);
// Namecheap's name of a mail setting it serves itself, or empty.
[[nodiscard]] std::string managedMail(std::string_view setting);
// The refusal of a change that would switch such a setting away, or switch
// MXE away while `after` keeps an MXE record (not on restore).
[[nodiscard]] result<void> mailSwitch(std::string_view verb, std::string_view domain, std::string_view current,
                                      std::string_view next, const std::vector<record>& after);
// "adds …; changes … to …; removes …."
[[nodiscard]] std::string summarise(const change& c);
// The text, or "none" when it is empty.
[[nodiscard]] std::string orNone(std::string_view text);

}  // namespace nc
