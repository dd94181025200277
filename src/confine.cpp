#include "confine.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "files.h"
#include "text.h"

namespace nc {

namespace {

// --- Landlock's interface --------------------------------------------------------

// The C library's kernel headers know Landlock's first versions only; what
// later versions added is the kernel's stable interface, spelled out here.
using u64 = std::uint64_t;

constexpr u64 fsExecute = LANDLOCK_ACCESS_FS_EXECUTE;
constexpr u64 fsWriteFile = LANDLOCK_ACCESS_FS_WRITE_FILE;
constexpr u64 fsReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr u64 fsReadDir = LANDLOCK_ACCESS_FS_READ_DIR;
constexpr u64 fsRemoveDir = LANDLOCK_ACCESS_FS_REMOVE_DIR;
constexpr u64 fsRemoveFile = LANDLOCK_ACCESS_FS_REMOVE_FILE;
constexpr u64 fsMakeDir = LANDLOCK_ACCESS_FS_MAKE_DIR;
constexpr u64 fsMakeReg = LANDLOCK_ACCESS_FS_MAKE_REG;
constexpr u64 fsMakeSym = LANDLOCK_ACCESS_FS_MAKE_SYM;
constexpr u64 fsRefer = 1ULL << 13;     // ABI 2
constexpr u64 fsTruncate = 1ULL << 14;  // ABI 3
constexpr u64 fsIoctlDev = 1ULL << 15;  // ABI 5
constexpr u64 netBindTcp = 1ULL << 0;     // ABI 4
constexpr u64 netConnectTcp = 1ULL << 1;  // ABI 4
constexpr u64 scopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr u64 scopeSignal = 1ULL << 1;              // ABI 6
constexpr int ruleNetPort = 2;                      // LANDLOCK_RULE_NET_PORT, ABI 4

// Rights that make sense on a file; the rest only on a directory.
constexpr u64 fileRights = fsExecute | fsWriteFile | fsReadFile | fsTruncate | fsIoctlDev;

// struct landlock_ruleset_attr as of ABI 6; older kernels read only its start.
struct rulesetAttr {
  u64 handledAccessFs = 0;
  u64 handledAccessNet = 0;
  u64 scoped = 0;
};

// struct landlock_net_port_attr (ABI 4).
struct netPortAttr {
  u64 allowedAccess = 0;
  u64 port = 0;
};

// Every file-system right the kernel's version knows: all of them handled,
// so that none is left open by being unknown to the ruleset.
u64 handledFsRights(int abi) {
  u64 rights = (1ULL << 13) - 1;  // ABI 1: execute to make_sym
  if (abi >= 2) rights |= fsRefer;
  if (abi >= 3) rights |= fsTruncate;
  if (abi >= 5) rights |= fsIoctlDev;
  return rights;
}

// What the working directory allows: reading, writing, creating files and
// directories, removing, linking and renaming; never executing, devices,
// FIFOs, sockets or symbolic links.
constexpr u64 workspaceRights =
    fsReadFile | fsReadDir | fsWriteFile | fsTruncate | fsMakeReg | fsMakeDir | fsRemoveFile | fsRemoveDir | fsRefer;

static_assert((workspaceRights & (fsExecute | fsMakeSym)) == 0);

int createRuleset(const rulesetAttr* attr, std::size_t size, unsigned flags) {
  return static_cast<int>(::syscall(SYS_landlock_create_ruleset, attr, size, flags));
}

int addRule(int ruleset, int type, const void* attr) {
  return static_cast<int>(::syscall(SYS_landlock_add_rule, ruleset, type, attr, 0U));
}

int restrictSelf(int ruleset) { return static_cast<int>(::syscall(SYS_landlock_restrict_self, ruleset, 0U)); }

// Grants `rights` on the file or beneath the directory at `path`, as it
// resolves now: a rule holds the file itself, not its name, so the target of
// a link is what is granted. What cannot be opened is granted nothing.
void allowBeneath(int ruleset, const std::string& path, u64 rights) {
  const fileDescriptor target(::open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  if (!target || ::fstat(target.get(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) rights &= fileRights;
  if (rights == 0) return;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = target.get();
  (void)addRule(ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule);
}

void allowConnect(int ruleset, std::uint16_t port) {
  const netPortAttr rule{netConnectTcp, port};
  (void)addRule(ruleset, ruleNetPort, &rule);
}

// --- The name service's modules --------------------------------------------------

// The pieces of `text` between each `separator`, empty ones included.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    const auto at = text.find(separator, from);
    pieces.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return pieces;
    from = at + 1;
  }
}

// The name service modules /etc/nsswitch.conf names ("libnss_systemd.so.2"
// for "passwd: files systemd"): the C library loads each on the first look-up
// that reaches it. Actions in brackets are not modules.
std::vector<std::string> namedModules(std::string_view conf) {
  std::vector<std::string> modules;
  for (auto line : split(conf, '\n')) {
    line = line.substr(0, line.find('#'));
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    int depth = 0;
    std::string word;
    for (const char c : std::string(line.substr(colon + 1)) + " ") {
      if (c == '[') ++depth;
      if (c == ']' && depth > 0) --depth;
      if (depth == 0 && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) {
        word += c;
        continue;
      }
      if (!word.empty() && std::find(modules.begin(), modules.end(), "libnss_" + word + ".so.2") == modules.end())
        modules.push_back("libnss_" + word + ".so.2");
      word.clear();
    }
  }
  return modules;
}

// Loads every module /etc/nsswitch.conf names, and with it every library it
// needs, for the rest of the process. The C library would load a module on
// the first look-up that reaches it, which may come after the ruleset, but
// the loader finds a library the process holds by its name and never opens
// it again; loaded here, no module and no library it needs wants a rule.
// They are loaded as the C library loads them (lazily, in a scope of their
// own) and never closed. A module named but not installed is left to the C
// library, which tries it on its look-up, finds no file (the loader's cache
// is for the caller to grant) and goes on to the next service, as it would
// unconfined; one that is installed but cannot load (a library it needs is
// missing) fails there too, refused its file this time.
void loadNameServiceModules() {
  const auto conf = readBounded("/etc/nsswitch.conf", 1 << 20, links::follow);
  if (!conf) return;
  for (const auto& module : namedModules(*conf))
    if (!::dlopen(module.c_str(), RTLD_LAZY)) (void)::dlerror();  // so that no later caller reads this failure
}

// --- Links to storage elsewhere ------------------------------------------------------

// Directories that hold the system: neither they nor anything beneath them
// is storage.
constexpr std::string_view systemTrees[] = {"/bin",   "/boot", "/dev",  "/etc",   "/lib", "/lib32",
                                            "/lib64", "/libx32", "/proc", "/sbin", "/sys", "/usr"};
// Directories that hold what belongs to others (every user, every service):
// storage may lie beneath them, but they are not storage themselves.
constexpr std::string_view sharedTops[] = {"/home", "/media", "/mnt", "/opt",     "/root",    "/run",
                                           "/srv",  "/tmp",   "/var", "/var/lib", "/var/tmp", "/run/user"};

bool beneath(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// Why a link's target may not be granted as storage, or nothing when it may.
// A rule grants everything beneath the directory it names, so a link to the
// root, to a directory that holds the workspace (and with it whatever lies
// beside it) or to one of the system's would undo the confinement.
std::optional<std::string> refusedStorage(const std::string& target, const std::string& workspace) {
  if (target == "/") return "it is the root directory";
  if (beneath(workspace, target)) return "it holds the working directory";
  for (const auto dir : systemTrees)
    if (target == dir || beneath(target, dir)) return "it is a system directory";
  for (const auto dir : sharedTops)
    if (target == dir) return "it is a system directory";
  return std::nullopt;
}

}  // namespace

// A rule holds the directory a path leads to, not the names on the way, so a
// link's target lies outside the workspace's rule and needs one of its own.
// Only links that stand when the process confines itself are followed, and a
// confined process can make none (it has no right to).
linkedStorage followLinks(const std::string& workspace, const std::vector<storageLink>& links) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string root = fs::weakly_canonical(workspace, ec).string();
  linkedStorage found;
  for (const auto& l : links) {
    const fs::path at = fs::path(workspace) / l.link;
    std::error_code e;
    if (!fs::is_symlink(at, e) || !fs::is_directory(at, e)) continue;
    const auto target = fs::canonical(at, e).string();
    if (e || target == root || beneath(target, root)) continue;  // the workspace's rule holds it
    if (const auto refused = l.refused ? l.refused : refusedStorage(target, root))
      found.notGranted.push_back({l.link, target, *refused});
    else if (std::find(found.storage.begin(), found.storage.end(), target) == found.storage.end())
      found.storage.push_back(target);
  }
  std::sort(found.storage.begin(), found.storage.end());
  return found;
}

// --- Confinement ----------------------------------------------------------------------

int landlockVersion() {
  const int abi = createRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? abi : 0;
}

std::expected<confinement, std::string> confine(const allowance& a) { return confineAs(a, landlockVersion()); }

std::expected<confinement, std::string> confineAs(const allowance& a, int abi) {
  // Landlock asks for it of a process without privileges; it also keeps any
  // program this process could start from gaining privileges.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0)
    return std::unexpected(format("no_new_privs could not be set: %s", std::strerror(errno)));

  confinement held;
  held.abi = std::max(abi, 0);
  if (held.abi == 0) return held;

  loadNameServiceModules();
  rulesetAttr attr;
  attr.handledAccessFs = handledFsRights(held.abi);
  std::size_t size = sizeof attr.handledAccessFs;
  if (held.abi >= 4) {
    attr.handledAccessNet = netBindTcp | netConnectTcp;
    size += sizeof attr.handledAccessNet;
  }
  if (held.abi >= 6) {
    attr.scoped = scopeAbstractUnixSocket | scopeSignal;
    size += sizeof attr.scoped;
  }
  const fileDescriptor ruleset(createRuleset(&attr, size, 0));
  if (!ruleset) return std::unexpected(format("landlock_create_ruleset failed: %s", std::strerror(errno)));

  allowBeneath(ruleset.get(), a.workspace, workspaceRights & attr.handledAccessFs);
  for (const auto& path : a.storage) allowBeneath(ruleset.get(), path, workspaceRights & attr.handledAccessFs);
  for (const auto& path : a.readable) allowBeneath(ruleset.get(), path, fsReadFile);
  for (const auto& path : a.listable) allowBeneath(ruleset.get(), path, fsReadFile | fsReadDir);
  if (attr.handledAccessNet != 0)
    for (const auto port : a.ports) allowConnect(ruleset.get(), port);

  if (restrictSelf(ruleset.get()) != 0)
    return std::unexpected(format("landlock_restrict_self failed: %s", std::strerror(errno)));
  held.files = true;
  held.network = attr.handledAccessNet != 0;
  held.scoped = attr.scoped != 0;
  return held;
}

std::string confinementSummary() {
  const int abi = landlockVersion();
  if (abi == 0) return "not confined: this kernel offers no Landlock";
  const char* held = abi >= 6   ? "files, TCP ports, signals, abstract sockets, but not UDP or pathname sockets"
                     : abi >= 4 ? "files, TCP ports, but not UDP, signals or sockets"
                                : "files, but not the network, signals or sockets";
  return format("confined by Landlock ABI %d: %s", abi, held);
}

}  // namespace nc
