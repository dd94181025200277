// DNS client (not built yet: placeholder).
#include "dns.h"

namespace nc {

serverList lookupAuthServers(const std::string&) { return std::vector<nameServer>{}; }

}  // namespace nc
