// Where the program finds the world outside: Namecheap's endpoints, the
// address service, the trusted certificates, the finder of a domain's name
// servers, the deadlines of HTTP, DNS and the resolver, and whether a run
// confines itself.
#pragma once

#include <chrono>
#include <string>

#include "dns.h"
#include "tries.h"

namespace nc {

// Where the program finds the world outside. The process entry passes the
// build's defaults; tests pass loopback fakes.
struct deployment {
  std::string productionEndpoint;
  std::string sandboxEndpoint;
  std::string addressService;
  std::string caFile;  // trusted certificates for HTTPS; empty: the system's
  authFinder findAuthServers;
  // One HTTP exchange, connecting and the whole answer included.
  std::chrono::milliseconds httpTimeout = deployedHTTPTimeout;
  std::chrono::milliseconds dnsTimeout = deployedDNSTimeout;  // each leg of one exchange with a name server
  // The resolver's look-ups of a domain's name servers (`lookupAuthServers`):
  // the NS records, then their addresses together. The build's finder is made
  // with it, in `defaultDeployment`.
  std::chrono::milliseconds lookupDeadline = deployedLookupDeadline;
  // Whether a run confines the process (confine.h) once it knows its working
  // directory: on for the program itself, off where a test runs `run` inside
  // its own process, which has to go on afterwards.
  bool confine = false;
};

// The build's settings: its endpoints, address service and name-server
// finder, and a confined run.
[[nodiscard]] deployment defaultDeployment();

}  // namespace nc
