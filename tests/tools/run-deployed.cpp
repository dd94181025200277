// The program's run with its Namecheap endpoints and address service pointed
// at a test's fake, for tests that need several real processes at once:
//
//   run-deployed <endpoint> <address service> [<name server IP:port>] < request
//
// Without a name server none is found, so a change is not confirmed. The run
// confines itself as the program does.
#include <unistd.h>

#include <iostream>

#include "main.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: run-deployed <endpoint> <address service> [<name server IP:port>] < request\n";
    return 2;
  }
  nc::prepareProcess();
  nc::deployment env;
  env.productionEndpoint = env.sandboxEndpoint = argv[1];
  env.addressService = argv[2];
  env.findAuthServers = [](const std::string&) { return nc::serverList(std::unexpected(std::string("none was found"))); };
  if (argc == 4) {
    const std::string server = argv[3];
    env.findAuthServers = [server](const std::string&) {
      return nc::serverList(std::vector<nc::nameServer>{{"ns1.example.com", server}});
    };
  }
  // Confined as the program itself is, to the ports of the given URLs.
  env.confine = true;

  return nc::run(std::cin, nc::standardOutput(), nc::systemClock(), env);
}
