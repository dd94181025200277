// A throw-away certificate authority and a server certificate for the HTTPS
// fakes: valid for 127.0.0.1, ::1, localhost and the names of the deployment
// (api.namecheap.com, api.sandbox.namecheap.com, api.ipify.org).
#pragma once

#include <optional>
#include <string>

namespace nctest {

struct testCerts {
  std::string caFile;    // the authority's certificate (PEM), to trust
  std::string certFile;  // the server's certificate (PEM)
  std::string keyFile;   // the server's private key (PEM)
};

// Writes the three files into `dir`, which must exist. Nothing on failure.
[[nodiscard]] std::optional<testCerts> makeTestCerts(const std::string& dir);

}  // namespace nctest
