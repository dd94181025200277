#include "confine.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "api_http.h"
#include "deployment.h"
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

// --- What a run reads ----------------------------------------------------------------

// The resolver's and the name service's files, and the devices the libraries
// open when a system call they prefer is missing.
constexpr const char* systemFiles[] = {
    "/etc/resolv.conf", "/etc/hosts",   "/etc/nsswitch.conf", "/etc/gai.conf",
    "/etc/host.conf",   "/etc/ld.so.cache",  // where dlopen finds a name service module
    "/dev/null",        "/dev/urandom",
};

// The name service's modules (libnss_*.so*), which the C library loads on
// the first look-up that names them in nsswitch.conf: those in the directory
// the C library itself was loaded from.
std::vector<std::string> nameServiceModules() {
  Dl_info where{};
  if (::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &where) == 0 || !where.dli_fname) return {};
  const std::filesystem::path dir = std::filesystem::path(where.dli_fname).parent_path();
  std::vector<std::string> modules;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("libnss_") && name.find(".so") != std::string::npos) modules.push_back(it->path().string());
  }
  std::sort(modules.begin(), modules.end());
  return modules;
}

// The certificates libcurl trusts by default: its CA bundle and CA directory
// as built, and the directories the directory's links point into (Debian's
// /etc/ssl/certs links each certificate to /usr/share/ca-certificates).
std::vector<std::string> trustStore() {
  std::vector<std::string> paths;
  CURL* h = ::curl_easy_init();
  if (!h) return paths;
  const char* bundle = nullptr;
  const char* directory = nullptr;
  if (::curl_easy_getinfo(h, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle) paths.emplace_back(bundle);
  if (::curl_easy_getinfo(h, CURLINFO_CAPATH, &directory) == CURLE_OK && directory) paths.emplace_back(directory);
  const std::string dir = directory ? directory : "";
  ::curl_easy_cleanup(h);
  if (dir.empty()) return paths;

  std::error_code ec;
  const std::filesystem::path self = std::filesystem::canonical(dir, ec);
  std::vector<std::string> targets;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code linkError;
    if (!it->is_symlink(linkError)) continue;
    const auto target = std::filesystem::canonical(it->path(), linkError);
    if (!linkError && target.parent_path() != self) targets.push_back(target.parent_path().string());
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  paths.insert(paths.end(), targets.begin(), targets.end());
  return paths;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

std::optional<std::uint16_t> portNumber(const char* text) {
  if (!text) return std::nullopt;
  const std::string_view s(text);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A URL parsed by libcurl's own parser, so that the port is the one libcurl
// will connect to.
struct parsedUrl {
  std::unique_ptr<CURLU, decltype(&::curl_url_cleanup)> handle{::curl_url(), &::curl_url_cleanup};
  bool ok = false;
  parsedUrl(std::string_view url, unsigned flags) {
    ok = handle && ::curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), flags) == CURLUE_OK;
  }
  // The part, or nothing; freed by libcurl's allocator.
  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
    char* text = nullptr;
    if (!ok || ::curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string copy(text);
    ::curl_free(text);
    return copy;
  }
};

}  // namespace

// --- Ports ----------------------------------------------------------------------------

std::optional<std::uint16_t> urlPort(std::string_view url) {
  const parsedUrl u(url, 0);
  const auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return port ? portNumber(port->c_str()) : std::nullopt;
}

std::optional<std::uint16_t> proxyPort(std::string_view proxy) {
  // libcurl takes a proxy without a scheme for an HTTP proxy, and one of any
  // scheme without a port on 1080, but an HTTPS proxy on 443.
  const parsedUrl u(proxy, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (!u.ok) return std::nullopt;
  if (const auto port = u.part(CURLUPART_PORT)) return portNumber(port->c_str());
  const auto scheme = u.part(CURLUPART_SCHEME);
  return static_cast<std::uint16_t>(scheme && *scheme == "https" ? 443 : 1080);
}

std::vector<std::string> proxiesFor(const std::vector<std::string>& urls) {
  // libcurl's own reading of the environment: https_proxy or HTTPS_PROXY for
  // an https URL, only the lower-case http_proxy for an http one (the upper
  // case one can be set by a CGI request's header), then all_proxy or
  // ALL_PROXY for either.
  std::vector<const char*> names;
  for (const auto& url : urls) {
    if (startsWithNoCase(url, "https:")) names.insert(names.end(), {"https_proxy", "HTTPS_PROXY"});
    else if (startsWithNoCase(url, "http:")) names.push_back("http_proxy");
  }
  names.insert(names.end(), {"all_proxy", "ALL_PROXY"});
  std::vector<std::string> proxies;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && *value && std::find(proxies.begin(), proxies.end(), value) == proxies.end()) proxies.emplace_back(value);
  }
  return proxies;
}

std::vector<std::uint16_t> tcpPorts(const std::vector<std::string>& urls, const std::vector<std::string>& proxies) {
  std::vector<std::uint16_t> ports{53};  // DNS over TCP, for replies too long for UDP
  for (const auto& url : urls)
    if (const auto port = urlPort(url)) ports.push_back(*port);
  for (const auto& proxy : proxies)
    if (const auto port = proxyPort(proxy)) ports.push_back(*port);
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

// --- The allowance --------------------------------------------------------------------

allowance allowanceFor(const deployment& env, const std::string& dir) {
  allowance a;
  a.workspace = dir.empty() ? "." : dir;
  a.readable.assign(std::begin(systemFiles), std::end(systemFiles));
  for (auto& module : nameServiceModules()) a.readable.push_back(std::move(module));
  for (auto& path : trustStore()) a.readable.push_back(std::move(path));
  if (!env.caFile.empty()) a.readable.push_back(env.caFile);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime reads the process's maps and threads for the
  // leak check at exit, and the program itself to symbolise a report.
  a.listable.push_back("/proc/self");
  a.readable.push_back("/proc/self/exe");
#endif
  const std::vector<std::string> urls{env.productionEndpoint, env.sandboxEndpoint, env.addressService};
  a.ports = tcpPorts(urls, proxiesFor(urls));
  return a;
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

void confineRun(const deployment& env, const std::string& dir) {
  if (!env.confine) return;
  (void)makeDirectories(dir);
  // The HTTPS client's set-up reads OpenSSL's configuration (and takes the
  // key log's name out of the environment first); done here, before the
  // ruleset, so that it needs no rule and cannot be skipped unseen.
  prepareExchange();
  (void)confine(allowanceFor(env, dir));
}

std::string confinementSummary() {
  const int abi = landlockVersion();
  if (abi == 0) return "not confined: this kernel offers no Landlock";
  const char* held = abi >= 6 ? "files, TCP ports, signals, abstract sockets" : abi >= 4 ? "files, TCP ports" : "files";
  return format("confined by Landlock ABI %d: %s", abi, held);
}

}  // namespace nc
