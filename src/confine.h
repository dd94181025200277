// The process's confinement: no new privileges, and a Landlock ruleset that
// leaves a run its working directory (and the storage its backup links lead
// to), the few files it reads to resolve names and to trust certificates, the
// libraries the name service loads, and TCP connections to its endpoints'
// ports and to DNS. A fault in the parser of Namecheap's XML, of a DNS reply,
// of a backup or of the call log then reaches no other member's files and no
// other TCP service. The request itself is read and decoded before: the
// working directory the ruleset grants comes from it, so its parser runs
// unconfined.
//
// Not held: UDP (the DNS questions), TCP by address (a port is open to every
// host), pathname UNIX sockets (Landlock has no rule for connecting to one,
// so a socket file any user may open stays reachable), and the descriptors
// the process starts with (standard input and output).
//
// Best effort: a kernel without Landlock, or with an older version of it,
// confines what it can and the run goes on as before.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nc {

struct deployment;

// A link in the workspace whose target is not granted, and why.
struct linkNotGranted {
  std::string link;    // beneath the workspace: "namecheap-backups/example.net"
  std::string target;  // where it leads
  std::string why;
};

// What a confined process may still reach.
struct allowance {
  std::string workspace;              // read, write, create, remove, link and rename beneath it
  // The directories that `namecheap-backups`, and the directory of each
  // listed domain in it, lead to where they are links, with the workspace's
  // rights; and the links in those places that lead to no such grant.
  std::vector<std::string> storage;
  std::vector<linkNotGranted> notGranted;
  std::vector<std::string> readable;  // files, and directories whose files may be read
  std::vector<std::string> listable;  // directories that may also be listed, with their files read
  std::vector<std::uint16_t> ports;   // TCP connect; TCP bind is refused everywhere
};

// What the confinement holds on the running kernel.
struct confinement {
  int abi = 0;           // the kernel's Landlock ABI version; 0 without Landlock
  bool files = false;    // file-system rights (ABI 1; truncation from 3, device ioctl from 5)
  bool network = false;  // TCP bind and connect (ABI 4)
  bool scoped = false;   // signals and abstract UNIX sockets stay inside the process (ABI 6)
};

// The running kernel's Landlock ABI version; 0 when it has none or it is off.
[[nodiscard]] int landlockVersion();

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
// resolver's and the name service's
// files, the name service's modules that nsswitch.conf names with the
// libraries they load, the trusted certificates (libcurl's store and the deployment's CA file), the
// random and null devices, and the ports of the endpoints, of the proxies in
// the environment and of DNS.
[[nodiscard]] allowance allowanceFor(const deployment& env, const std::string& dir,
                                     const std::vector<std::string>& domains);

// Sets no_new_privs and restricts the calling thread, and every thread and
// process it starts afterwards, to `a`, as far as the kernel's Landlock
// version allows. Landlock never reaches threads that already run, so this
// comes before the process starts any. A path that cannot be opened grants
// nothing. Without Landlock the answer has `abi` 0. Errors: the kernel has
// Landlock but refused the ruleset or its enforcement (the message names the
// step and errno); the process is then not confined by Landlock.
[[nodiscard]] std::expected<confinement, std::string> confine(const allowance& a);
// As `confine`, with only what Landlock's version `abi` knows, as on a kernel
// of that version; `abi` is at most the running kernel's. 0: no_new_privs only.
[[nodiscard]] std::expected<confinement, std::string> confineAs(const allowance& a, int abi);

// Confines the run of `env` in `dir` for the listed `domains` when the
// deployment asks for it. A working directory that does not exist yet is
// created first (0700, as the first backup would), since a rule can only name
// what exists. Best effort: a confinement that cannot be had leaves the run as
// it was. Gives a sentence for each link of the backups whose target the
// confined run cannot reach.
[[nodiscard]] std::vector<std::string> confineRun(const deployment& env, const std::string& dir,
                                                  const std::vector<std::string>& domains);

// What a run's confinement holds on this kernel, and what it never holds, for
// `--version`.
[[nodiscard]] std::string confinementSummary();

}  // namespace nc
