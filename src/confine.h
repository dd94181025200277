// The process's confinement: no new privileges, and a Landlock ruleset that
// leaves the process what its caller describes (an `allowance`: directories
// with the workspace's rights, files and directories to read, TCP ports to
// connect to) and nothing else. A fault in the parser of Namecheap's XML, of
// a DNS reply, of a backup or of the call log then reaches no other member's
// files and no other TCP service. This layer knows Landlock, the C library's
// name service and which link targets must never be granted; what a run
// needs is built above it (confine_run.h).
//
// Not held: UDP (the DNS questions), TCP by address (a port is open to every
// host), pathname UNIX sockets (Landlock has no rule for connecting to one,
// so a socket file any user may open stays reachable), and the descriptors
// the process starts with (standard input and output).
//
// Best effort: a kernel without Landlock, or with an older version of it,
// confines what it can and the process goes on as before.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace nc {

// A link in the workspace whose target is not granted, and why.
struct linkNotGranted {
  std::string link;    // beneath the workspace: "namecheap-backups/example.net"
  std::string target;  // where it leads
  std::string why;
};

// What a confined process may still reach.
struct allowance {
  std::string workspace;              // read, write, create, remove, link and rename beneath it
  std::vector<std::string> storage;   // directories elsewhere with the workspace's rights (`followLinks`)
  std::vector<linkNotGranted> notGranted;  // links in the workspace left out, for the caller to say
  std::vector<std::string> readable;  // files, and directories whose files may be read
  std::vector<std::string> listable;  // directories that may also be listed, with their files read
  std::vector<std::uint16_t> ports;   // TCP connect; TCP bind is refused everywhere
};

// A place beneath the workspace where a link to storage elsewhere may stand.
struct storageLink {
  std::string link;                    // beneath the workspace: "namecheap-backups/example.com"
  std::optional<std::string> refused;  // the caller's reason never to follow it, wherever it leads
};

// Where links in the workspace lead: the directories granted as storage, and
// the links that are not followed.
struct linkedStorage {
  std::vector<std::string> storage;  // each once, in order
  std::vector<linkNotGranted> notGranted;
};

// Where the links that stand at `links` lead now: each target that may be
// granted as storage, and each link that is not followed, in the order of
// `links`, with the caller's reason or the target's. A rule grants
// everything beneath its directory, so a target is refused where it is the
// root, holds the workspace, or is a system directory (one of the system's
// trees, such as `/etc` or `/usr`, with everything beneath it, or a directory
// of everyone's, such as `/home` or `/tmp`, itself). A target inside the
// workspace needs no rule of its own and is left out; so is what is not a
// link to a directory.
[[nodiscard]] linkedStorage followLinks(const std::string& workspace, const std::vector<storageLink>& links);

// What the confinement holds on the running kernel.
struct confinement {
  int abi = 0;           // the kernel's Landlock ABI version; 0 without Landlock
  bool files = false;    // file-system rights (ABI 1; truncation from 3, device ioctl from 5)
  bool network = false;  // TCP bind and connect (ABI 4)
  bool scoped = false;   // signals and abstract UNIX sockets stay inside the process (ABI 6)
};

// The running kernel's Landlock ABI version; 0 when it has none or it is off.
[[nodiscard]] int landlockVersion();

// Sets no_new_privs and restricts the calling thread, and every thread and
// process it starts afterwards, to `a`, as far as the kernel's Landlock
// version allows. Landlock never reaches threads that already run, so this
// comes before the process starts any. Before the ruleset is made, the name
// service modules /etc/nsswitch.conf names are loaded, with the libraries
// they need, so that no library needs a rule. A path that cannot be opened
// grants nothing. Without Landlock the answer has `abi` 0. Errors: the kernel
// has Landlock but refused the ruleset or its enforcement (the message names
// the step and errno); the process is then not confined by Landlock.
[[nodiscard]] std::expected<confinement, std::string> confine(const allowance& a);
// As `confine`, with only what Landlock's version `abi` knows, as on a kernel
// of that version; `abi` is at most the running kernel's. 0: no_new_privs only.
[[nodiscard]] std::expected<confinement, std::string> confineAs(const allowance& a, int abi);

// What a confinement holds on this kernel, and what it never holds, for
// `--version`.
[[nodiscard]] std::string confinementSummary();

}  // namespace nc
