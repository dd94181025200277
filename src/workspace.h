// The layout of the member's working directory that more than one module
// keeps to.
#pragma once

#include <string_view>

#include "errors.h"

namespace nc {

// The directory under the working directory that holds every domain's
// backups, and the domain locks beside them.
constexpr std::string_view backupsDirName = "namecheap-backups";

// Why a change stops when its backup cannot be saved there: the backup's own
// refusal, and the domain lock's when that directory cannot be made.
[[nodiscard]] inline refusal backupNotSaved() {
  return refusedAfter("the backup could not be saved in this member's workspace");
}

}  // namespace nc
