// Confirmation and check (not built yet: placeholder).
#include "live.h"

#include "main.h"

namespace nc {

result<std::string> plugin::check(const std::vector<std::string>&) { return refuse("Refused: check is not built yet. Nothing was changed."); }

}  // namespace nc
