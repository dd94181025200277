// Backups of a domain's whole set, saved before every write, one JSON file
// each under the working directory.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"
#include "workspace.h"

namespace nc {

struct backup {
  std::string ID;
  std::string Domain;
  std::string TakenAt;
  std::string Command;
  std::string EmailType;
  std::vector<record> Records;
};

// Eight digits, T, six digits, Z, and optionally "-" and one to three digits.
[[nodiscard]] bool isBackupId(std::string_view id);

// The file's text: two-space indent, members in the order of `backup`, the
// extra escapes of <, >, &, U+2028 and U+2029, one line break at the end.
[[nodiscard]] std::string encodeBackup(const backup& b);
// Whether a backup's records can be written back as they are: each one a
// record Namecheap could have given (a type it holds, a host and a value,
// numbers a write can carry), and the whole set small enough for the answer
// that reads it back to be read.
[[nodiscard]] bool restorable(const std::vector<record>& records);
// The refusal of a backup that cannot be used, whatever the reason.
[[nodiscard]] error backupUnreadable(std::string_view id, std::string_view domain);

// Member names match without regard to case; missing members stay empty,
// except "records", which must stand there once, as a list.
[[nodiscard]] std::expected<backup, std::string> decodeBackup(std::string_view text);

}  // namespace nc
