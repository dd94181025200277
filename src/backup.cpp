// Backups (not built yet: placeholder).
#include "backup.h"

#include "main.h"

namespace nc {

std::vector<std::string> plugin::recentBackups(std::string_view, std::size_t) { return {}; }

}  // namespace nc
