// The program's run with its Namecheap endpoints and address service pointed
// at a test's fake, for tests that need several real processes at once:
//
//   run-deployed <endpoint> <address service> < request
//
// The name servers are never found, so a change is not confirmed. The run
// confines itself as the program does.
#include <unistd.h>

#include <iostream>

#include "main.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: run-deployed <endpoint> <address service> < request\n";
    return 2;
  }
  nc::prepareProcess();
  nc::deployment env;
  env.productionEndpoint = env.sandboxEndpoint = argv[1];
  env.addressService = argv[2];
  env.findAuthServers = [](const std::string&) { return nc::serverList(std::unexpected(std::string("none was found"))); };
  // Confined as the program itself is, to the ports of the given URLs.
  env.confine = true;

  return nc::run(std::cin, nc::standardOutput(), nc::systemClock(), env);
}
