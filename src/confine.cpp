#include "confine.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <linux/landlock.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "api_http.h"
#include "backup.h"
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

// --- The name service's modules and what they load ---------------------------------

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

// Reads exactly `size` bytes at `offset`; false when the file holds fewer.
bool readAt(int fd, void* to, std::size_t size, off_t offset) {
  auto* at = static_cast<char*>(to);
  while (size > 0) {
    const ssize_t n = ::pread(fd, at, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// The C library as this process loaded it: its directory, and its ELF header
// (mapped at its base), whose class and machine every library the process
// loads shares.
struct cLibrary {
  std::string dir;
  const ElfW(Ehdr)* header = nullptr;
};

cLibrary theCLibrary() {
  Dl_info where{};
  if (::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &where) == 0 || !where.dli_fname ||
      !where.dli_fbase)
    return {};
  return {std::filesystem::path(where.dli_fname).parent_path().string(),
          static_cast<const ElfW(Ehdr)*>(where.dli_fbase)};
}

// What a shared object asks of the dynamic loader: the libraries it names
// (DT_NEEDED) and the directories it names for them (DT_RUNPATH, else
// DT_RPATH), split at colons, as written.
struct dependencies {
  std::vector<std::string> needed;
  std::vector<std::string> searchPath;
};

// The dependencies of the shared object at `path`, read from its dynamic
// section. Nothing for a file that is not an ELF object of the C library's
// class and machine, which the loader would not load into this process.
std::optional<dependencies> dependenciesOf(const std::string& path, const ElfW(Ehdr)& like) {
  constexpr std::size_t most = 4096;  // program headers and dynamic entries read at most
  const fileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  ElfW(Ehdr) header{};
  if (!fd || !readAt(fd.get(), &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != like.e_ident[EI_CLASS] || header.e_ident[EI_DATA] != like.e_ident[EI_DATA] ||
      header.e_machine != like.e_machine || header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum > most)
    return std::nullopt;
  std::vector<ElfW(Phdr)> segments(header.e_phnum);
  if (!readAt(fd.get(), segments.data(), segments.size() * sizeof(ElfW(Phdr)), static_cast<off_t>(header.e_phoff)))
    return std::nullopt;
  const auto dynamic = std::find_if(segments.begin(), segments.end(), [](const auto& s) { return s.p_type == PT_DYNAMIC; });
  if (dynamic == segments.end()) return dependencies{};
  std::vector<ElfW(Dyn)> entries(std::min<std::size_t>(dynamic->p_filesz / sizeof(ElfW(Dyn)), most));
  if (!readAt(fd.get(), entries.data(), entries.size() * sizeof(ElfW(Dyn)), static_cast<off_t>(dynamic->p_offset)))
    return std::nullopt;

  ElfW(Addr) stringsAt = 0;
  std::size_t stringsSize = 0;
  std::vector<std::size_t> needed;
  std::optional<std::size_t> runpath, rpath;
  for (const auto& e : entries) {
    if (e.d_tag == DT_NULL) break;
    if (e.d_tag == DT_STRTAB) stringsAt = e.d_un.d_ptr;
    if (e.d_tag == DT_STRSZ) stringsSize = e.d_un.d_val;
    if (e.d_tag == DT_NEEDED) needed.push_back(e.d_un.d_val);
    if (e.d_tag == DT_RUNPATH) runpath = e.d_un.d_val;
    if (e.d_tag == DT_RPATH) rpath = e.d_un.d_val;
  }
  // The string table is named by its address once loaded: the segment that
  // loads it tells where it is in the file.
  const auto load = std::find_if(segments.begin(), segments.end(), [&](const auto& s) {
    return s.p_type == PT_LOAD && stringsAt >= s.p_vaddr && stringsAt - s.p_vaddr < s.p_filesz;
  });
  if (load == segments.end() || stringsSize > (1U << 20)) return std::nullopt;
  std::string strings(stringsSize, '\0');
  if (!readAt(fd.get(), strings.data(), strings.size(), static_cast<off_t>(stringsAt - load->p_vaddr + load->p_offset)))
    return std::nullopt;
  const auto text = [&](std::size_t at) -> std::string {
    if (at >= strings.size()) return {};
    return std::string(strings.c_str() + at, strnlen(strings.c_str() + at, strings.size() - at));
  };

  dependencies d;
  for (const auto at : needed)
    if (auto name = text(at); !name.empty()) d.needed.push_back(std::move(name));
  if (const auto at = runpath ? runpath : rpath) {
    const std::string dirs = text(*at);
    for (const auto dir : split(dirs, ':'))
      if (!dir.empty()) d.searchPath.emplace_back(dir);
  }
  return d;
}

// Every path the loader's cache (/etc/ld.so.cache, glibc's format "1.1")
// holds for the library named `name`, whatever hardware or kind each entry is
// for: granting all of them that this process could load grants whichever the
// loader picks.
std::vector<std::string> cachedPaths(std::string_view cache, std::string_view name) {
  constexpr std::string_view magic = "glibc-ld.so.cache1.1";
  constexpr std::size_t headerSize = 48, entrySize = 24;  // struct cache_file_new, file_entry_new
  std::vector<std::string> paths;
  if (!cache.starts_with(magic) || cache.size() < headerSize) return paths;
  const auto word = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, cache.data() + at, sizeof v);
    return v;
  };
  const auto text = [&](std::uint32_t at) -> std::string_view {
    if (at >= cache.size()) return {};
    const std::string_view rest = cache.substr(at);
    const auto end = rest.find('\0');
    return end == std::string_view::npos ? std::string_view() : rest.substr(0, end);
  };
  const std::size_t count = word(magic.size());
  for (std::size_t k = 0; k < count && headerSize + (k + 1) * entrySize <= cache.size(); ++k) {
    const std::size_t entry = headerSize + k * entrySize;
    if (text(word(entry + 4)) == name)
      if (const auto path = text(word(entry + 8)); !path.empty()) paths.emplace_back(path);
  }
  return paths;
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

// The files the loader may open for the name service's modules: each module
// /etc/nsswitch.conf names, and every library it needs that this process has
// not loaded already, found as the loader finds them (LD_LIBRARY_PATH, the
// object's run path, the cache, the C library's directory). A library loaded
// already is never opened again, so it and what it needs are left out.
std::vector<std::string> nameServiceLibraries() {
  const cLibrary libc = theCLibrary();
  if (!libc.header) return {};
  const auto conf = readBounded("/etc/nsswitch.conf", 1 << 20, links::follow);
  const auto cache = readBounded("/etc/ld.so.cache", 64 << 20, links::follow);
  std::vector<std::string> libraryPath;
  if (const char* value = std::getenv("LD_LIBRARY_PATH"); value && ::getauxval(AT_SECURE) == 0)
    for (const auto dir : split(value, ':'))
      if (!dir.empty()) libraryPath.emplace_back(dir);

  std::vector<std::string> granted;
  std::vector<std::pair<std::string, std::vector<std::string>>> pending;  // a name, and its object's run path
  for (auto& module : namedModules(conf ? *conf : "")) pending.push_back({std::move(module), {}});
  while (!pending.empty()) {
    const auto [name, runPath] = std::move(pending.back());
    pending.pop_back();
    if (void* loaded = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
      ::dlclose(loaded);
      continue;
    }
    std::vector<std::string> found;
    const auto lookIn = [&](const std::vector<std::string>& dirs) {
      for (const auto& dir : dirs)
        if (std::error_code ec; std::filesystem::is_regular_file(joinPath(dir, name), ec))
          found.push_back(joinPath(dir, name));
    };
    if (name.find('/') != std::string::npos) {
      found.push_back(name);
    } else {
      lookIn(libraryPath);
      lookIn(runPath);
      for (auto& path : cachedPaths(cache ? *cache : "", name)) found.push_back(std::move(path));
      lookIn({libc.dir});
    }
    for (const auto& path : found) {
      if (std::find(granted.begin(), granted.end(), path) != granted.end()) continue;
      // The loader passes over a library of another class or machine (the
      // cache also names the 32-bit ones); so does the grant.
      const auto needs = dependenciesOf(path, *libc.header);
      if (!needs) continue;
      granted.push_back(path);
      std::vector<std::string> itsRunPath;
      const std::string origin = std::filesystem::path(path).parent_path().string();
      for (auto dir : needs->searchPath) {
        for (std::size_t at; (at = dir.find("$ORIGIN")) != std::string::npos;) dir.replace(at, 7, origin);
        itsRunPath.push_back(std::move(dir));
      }
      for (const auto& next : needs->needed) pending.push_back({next, itsRunPath});
    }
  }
  std::sort(granted.begin(), granted.end());
  return granted;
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

// Directories that hold the system: neither they nor anything beneath them
// is storage for backups.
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

// The storage elsewhere that links in the working directory lead to: the
// backups directory and the directory of each listed domain in it may be
// links. A rule holds the directory a path leads to, not the names on the
// way, so a link's target lies outside the workspace's rule and needs one of
// its own. Only links that stand there when the run starts are followed, and
// a run can make none (it has no right to).
void linkedStorage(allowance& a, const std::vector<std::string>& domains) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string workspace = fs::weakly_canonical(a.workspace, ec).string();
  const auto follow = [&](const fs::path& link, const std::string& name) {
    std::error_code e;
    if (!fs::is_symlink(link, e) || !fs::is_directory(link, e)) return;
    const auto target = fs::canonical(link, e).string();
    if (e || target == workspace || beneath(target, workspace)) return;  // the workspace's rule holds it
    const bool listed = name.empty() || std::find(domains.begin(), domains.end(), name) != domains.end();
    const auto refused =
        listed ? refusedStorage(target, workspace) : std::optional<std::string>(name + " is no listed domain");
    if (refused) {
      const std::string shown = name.empty() ? std::string(backupsDirName) : joinPath(backupsDirName, name);
      a.notGranted.push_back({shown, target, *refused});
    } else if (std::find(a.storage.begin(), a.storage.end(), target) == a.storage.end()) {
      a.storage.push_back(target);
    }
  };
  const fs::path backups = fs::path(a.workspace) / backupsDirName;
  follow(backups, "");
  std::vector<fs::path> entries;
  for (auto it = fs::directory_iterator(backups, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) follow(entry, entry.filename().string());
  std::sort(a.storage.begin(), a.storage.end());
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

allowance allowanceFor(const deployment& env, const std::string& dir, const std::vector<std::string>& domains) {
  allowance a;
  a.workspace = dir.empty() ? "." : dir;
  linkedStorage(a, domains);
  a.readable.assign(std::begin(systemFiles), std::end(systemFiles));
  for (auto& library : nameServiceLibraries()) a.readable.push_back(std::move(library));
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

std::vector<std::string> confineRun(const deployment& env, const std::string& dir,
                                    const std::vector<std::string>& domains) {
  if (!env.confine) return {};
  (void)makeDirectories(dir);
  // The HTTPS client's set-up reads OpenSSL's configuration (and takes the
  // key log's name out of the environment first); done here, before the
  // ruleset, so that it needs no rule and cannot be skipped unseen.
  prepareHttpExchange();
  const allowance a = allowanceFor(env, dir, domains);
  const auto held = confine(a);
  std::vector<std::string> said;
  if (!held || !held->files) return said;
  for (const auto& n : a.notGranted)
    said.push_back(format("the link %s in the working directory leads to %s, which this run does not reach (%s), "
                          "so nothing is read or saved through it",
                          n.link, n.target, n.why));
  return said;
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
