// What a run is granted once it confines itself (confine.h), built from what
// the run knows: the deployment's endpoints and certificates, the backups'
// layout and the listed domains, and what the HTTP client reads and connects
// to; and the confining of a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "confine.h"

namespace nc {

struct deployment;

// The TCP port libcurl connects to for a URL: its own, else its scheme's.
// Nothing when the URL cannot be parsed.
[[nodiscard]] std::optional<std::uint16_t> urlPort(std::string_view url);
// The port of a proxy as libcurl reads it: its own, else 443 for an https://
// proxy and 1080 for every other kind (curl's default proxy port).
[[nodiscard]] std::optional<std::uint16_t> proxyPort(std::string_view proxy);
// The proxies libcurl takes from the environment for these URLs.
[[nodiscard]] std::vector<std::string> proxiesFor(const std::vector<std::string>& urls);
// The TCP ports a run connects to: each URL's, each proxy's and 53 (DNS over
// TCP), each once and in ascending order.
[[nodiscard]] std::vector<std::uint16_t> tcpPorts(const std::vector<std::string>& urls,
                                                  const std::vector<std::string>& proxies);

// Everything a run of `env` in `dir` for the listed `domains` needs: the
// working directory and the directories its backup links lead to (never the
// root, a directory that holds the workspace, or a system directory), the
// resolver's and the name service's files, the trusted certificates
// (libcurl's store and the deployment's CA file), the random and null
// devices, and the ports of the endpoints, of the proxies in the environment
// and of DNS. The name service's modules need no rule (`confine` loads them).
[[nodiscard]] allowance allowanceFor(const deployment& env, const std::string& dir,
                                     const std::vector<std::string>& domains);

// Confines the run of `env` in `dir` for the listed `domains` when the
// deployment asks for it. A working directory that does not exist yet is
// created first (0700, as the first backup would), since a rule can only name
// what exists. Best effort: a confinement that cannot be had leaves the run as
// it was. Gives a sentence for each link of the backups whose target the
// confined run cannot reach.
[[nodiscard]] std::vector<std::string> confineRun(const deployment& env, const std::string& dir,
                                                  const std::vector<std::string>& domains);

}  // namespace nc
