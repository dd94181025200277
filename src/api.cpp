// Namecheap API client (not built yet: placeholder).
#include "api.h"

#include "main.h"

namespace nc {

struct httpSession {};

client::client(plugin& owner) : p(owner) {}
client::~client() = default;

std::unique_ptr<client> newClient(plugin& p) { return std::make_unique<client>(p); }

void plugin::waitForCallRoom() {}

}  // namespace nc

namespace nc {
deployment defaultDeployment() {
  return deployment{NAMECHEAP_PRODUCTION_ENDPOINT, NAMECHEAP_SANDBOX_ENDPOINT, ADDRESS_SERVICE, "", lookupAuthServers};
}
}  // namespace nc
