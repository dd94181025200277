// The program's run with its Namecheap endpoints and address service pointed
// at a test's fake, for tests that need several real processes at once:
//
//   run-deployed <endpoint> <address service> [--ca <trusted certificates>] [--ns <name server IP:port>]
//                [--http-timeout <milliseconds>] < request
//
// Without a name server none is found, so a change is not confirmed. The run
// confines itself as the program does.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "main.h"

namespace {

int usage() {
  std::cerr << "usage: run-deployed <endpoint> <address service> [--ca <trusted certificates>] "
               "[--ns <name server IP:port>] [--http-timeout <milliseconds>] < request\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  nc::prepareProcess();
  nc::deployment env;
  env.productionEndpoint = env.sandboxEndpoint = argv[1];
  env.addressService = argv[2];
  env.findAuthServers = [](const std::string&) { return nc::serverList(std::unexpected(std::string("none was found"))); };
  for (int k = 3; k < argc; k += 2) {
    const std::string_view option = argv[k];
    if (k + 1 >= argc) return usage();
    const std::string value = argv[k + 1];
    if (option == "--ca") {
      env.caFile = value;
    } else if (option == "--ns") {
      env.findAuthServers = [value](const std::string&) {
        return nc::serverList(std::vector<nc::nameServer>{{"ns1.example.com", value}});
      };
    } else if (option == "--http-timeout") {
      const long long ms = std::atoll(value.c_str());
      if (ms <= 0) return usage();
      env.httpTimeout = std::chrono::milliseconds(ms);
    } else {
      return usage();
    }
  }
  // Confined as the program itself is, to the ports of the given URLs.
  env.confine = true;

  return nc::run(std::cin, nc::standardOutput(), nc::systemClock(), env);
}
