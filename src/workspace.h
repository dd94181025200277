// The layout of the member's working directory that more than one module
// keeps to.
#pragma once

#include <string_view>

namespace nc {

// The directory under the working directory that holds every domain's
// backups, and the domain locks beside them.
constexpr std::string_view backupsDirName = "namecheap-backups";

}  // namespace nc
