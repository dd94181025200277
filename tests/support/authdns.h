// A real authoritative DNS server (NSD) for tests: started as a child process
// on a loopback address and a free port, serving one zone written into a
// temporary directory, and stopped on every way out.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "dns.h"
#include "dns_internal.h"
#include "harness.h"

namespace nctest {

class authServer {
 public:
  // Serves the zone text for the origin on the address (127.0.0.x, so that
  // several can run side by side). Throws when the server does not come up.
  authServer(const std::string& ip, const std::string& origin, const std::string& zoneText);
  ~authServer();
  authServer(const authServer&) = delete;
  authServer& operator=(const authServer&) = delete;

  // "127.0.0.x:PORT"
  [[nodiscard]] std::string addr() const;
  // The server under a name, as a finder gives it.
  [[nodiscard]] nc::nameServer as(const std::string& name) const;

 private:
  void stop();

  std::unique_ptr<tempDir> dir_;
  std::string ip_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace nctest
