// The program's run with its Namecheap endpoints and address service pointed
// at a test's fake, for tests that need several real processes at once:
//
//   run-deployed <endpoint> <address service> [<trusted certificates>] < request
//
// The name servers are never found, so a change is not confirmed.
#include <unistd.h>

#include <iostream>

#include "main.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: run-deployed <endpoint> <address service> [<trusted certificates>] < request\n";
    return 2;
  }
  nc::prepareProcess();
  nc::deployment env;
  env.productionEndpoint = env.sandboxEndpoint = argv[1];
  env.addressService = argv[2];
  if (argc == 4) env.caFile = argv[3];
  env.findAuthServers = [](const std::string&) { return nc::serverList(std::unexpected(std::string("none was found"))); };

  return nc::run(std::cin, nc::standardOutput(), nc::systemClock(), env);
}
