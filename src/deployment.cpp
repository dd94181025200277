// The deployment the program itself runs with, from the build's settings.
#include "deployment.h"

namespace nc {

deployment defaultDeployment() {
  deployment env;
  env.productionEndpoint = NAMECHEAP_PRODUCTION_ENDPOINT;
  env.sandboxEndpoint = NAMECHEAP_SANDBOX_ENDPOINT;
  env.addressService = ADDRESS_SERVICE;
  env.findAuthServers = [deadline = env.lookupDeadline](const std::string& domain) {
    return lookupAuthServers(domain, deadline);
  };
  env.confine = true;
  return env;
}

}  // namespace nc
