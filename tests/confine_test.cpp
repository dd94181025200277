// The process's confinement: a child process confined by the program's own
// functions is refused everything outside what a run needs and granted all
// it does need; a confined child carries out an applied change end to end,
// also with its backups kept through a link to storage elsewhere; and the ports of the endpoints and of proxies are read as libcurl reads them.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "confine.h"
#include "confine_run.h"
#include "deployment.h"
#include "dns_fake.h"
#include "fake_namecheap.h"
#include "harness.h"
#include "json.h"
#include "testcerts.h"

namespace fs = std::filesystem;

namespace {

// A child's exit status when confine() did not confine it.
constexpr int notConfined = 125;

// Runs `probe` in a child process confined to `a` and gives what the probe
// gave: 0 when what it tried succeeded, else the errno (capped at 120).
// With `abi`, confined as a kernel of that Landlock version would confine it.
int inConfinedChild(const nc::allowance& a, const std::function<int()>& probe, int abi = nc::landlockVersion()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const auto held = nc::confineAs(a, abi);
    const bool asKnown = held && held->abi == abi && held->files && held->network == (abi >= 4) &&
                         held->scoped == (abi >= 6);
    if (!asKnown) ::_exit(notConfined);
    ::_exit(std::min(probe(), 120));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int failed(int rc) { return rc < 0 ? errno : 0; }

int openFile(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno ? errno : EIO;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return in.bad() ? EIO : 0;
}

// A TCP listener on a free loopback port, closed when it goes. The kernel
// completes a connection to it without an accept, but only while its queue
// has room: once full, a further connection waits out TCP's retries. So each
// probe that connects takes its connection off the queue again (`drain`),
// however many probes a test makes.
struct listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  std::uint16_t port = 0;
  listener() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0)
      port = ntohs(at.sin_port);
  }
  ~listener() { ::close(fd); }
  void drain() const {
    for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(c);
  }
};

// Connects to the listener's port and takes what it connected off the
// listener's queue (through the descriptor the child inherits: Landlock
// rules no accept), so that no number of probes fills the queue.
int connectTcp(const listener& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(to.port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int e = failed(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at));
  ::close(fd);
  to.drain();
  return e;
}

// A listening UNIX socket in the abstract namespace, which has no file for
// Landlock's file rules to hold.
struct abstractListener {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  socklen_t size = 0;
  abstractListener() {
    at.sun_family = AF_UNIX;
    const std::string name = "ncdns-confine-test-" + std::to_string(::getpid());
    name.copy(at.sun_path + 1, name.size());
    size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd, 8) != 0) size = 0;
  }
  ~abstractListener() { ::close(fd); }
  int connectFrom() const {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int e = failed(::connect(c, reinterpret_cast<const sockaddr*>(&at), size));
    ::close(c);
    return e;
  }
};

// A certificate of the system's store reached through one of the store's
// links into another directory (Debian's /etc/ssl/certs into
// /usr/share/ca-certificates), or nothing where the store has none.
std::optional<std::string> linkedCertificate() {
  std::error_code ec;
  const fs::path store = "/etc/ssl/certs";
  for (auto it = fs::directory_iterator(store, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e;
    if (it->is_symlink(e) && fs::canonical(it->path(), e).parent_path() != fs::canonical(store, e) && !e)
      return it->path().string();
  }
  return std::nullopt;
}

// The name service modules /etc/nsswitch.conf names that this process has not
// loaded and that stand in the C library's directory, and those it does not
// name that stand there.
struct nameServiceModules {
  std::vector<std::string> named, unnamed;
};

nameServiceModules moduleFiles() {
  std::ifstream conf("/etc/nsswitch.conf");
  std::set<std::string> names;
  for (std::string line; std::getline(conf, line);) {
    line = line.substr(0, line.find('#'));
    if (line.find(':') == std::string::npos) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;)
      if (w.front() != '[' && w.back() != ']') names.insert("libnss_" + w + ".so.2");
  }
  Dl_info where{};
  if (::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &where) == 0) return {};
  const fs::path dir = fs::path(where.dli_fname).parent_path();
  nameServiceModules found;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("libnss_") || !name.ends_with(".so.2")) continue;
    if (void* loaded = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
      ::dlclose(loaded);
      continue;
    }
    (names.contains(name) ? found.named : found.unnamed).push_back(name);
  }
  return found;
}

// Loads each module: 0 when all of them load.
int loadEach(const std::vector<std::string>& modules) {
  for (const auto& m : modules)
    if (!::dlopen(m.c_str(), RTLD_NOW)) return EACCES;
  return 0;
}

struct confineTest : ::testing::Test {
  nctest::tempDir work, other, certs;
  listener allowed, notAllowed;

  void SetUp() override {
    if (nc::landlockVersion() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
    ASSERT_NE(allowed.port, 0);
    ASSERT_NE(notAllowed.port, 0);
    std::ofstream(other.path + "/secret") << "another member's file\n";
    std::ofstream(certs.path + "/ca.pem") << "a deployment's CA file\n";
    std::ofstream(work.path + "/kept") << "in the workspace\n";
  }

  // The run's own allowance, for a deployment whose endpoints are on the
  // allowed port and whose CA file lies in a directory of its own.
  nc::allowance allowance() const {
    nc::deployment env;
    env.productionEndpoint = env.sandboxEndpoint = "https://127.0.0.1:" + std::to_string(allowed.port) + "/xml.response";
    env.addressService = "https://127.0.0.1:" + std::to_string(allowed.port) + "/ip";
    env.caFile = certs.path + "/ca.pem";
    return nc::allowanceFor(env, work.path, {"example.com"});
  }
};

TEST_F(confineTest, EachRightOutsideTheRunIsRefusedAndEachNeededOneGranted) {
  const int abi = nc::landlockVersion();
  const std::string w = work.path, o = other.path;
  fs::copy_file("/bin/true", w + "/true");
  fs::permissions(w + "/true", fs::perms::owner_all);
  const abstractListener abstract;
  ASSERT_NE(abstract.size, 0u);
  const pid_t parent = ::getpid();
  const auto certificate = linkedCertificate();
  const nameServiceModules modules = moduleFiles();

  struct row {
    const char* rule;
    std::function<int()> probe;
    bool granted;
    int needsAbi = 1;
    bool present = true;  // false: what the row needs is not on this machine
  };
  const std::vector<row> rows = {
      // Refused: everything outside what a run needs.
      {"a file cannot be created outside the workspace", [&] { return openFile(o + "/new", O_WRONLY | O_CREAT); }, false},
      {"a file in another directory cannot be read", [&] { return openFile(o + "/secret", O_RDONLY); }, false},
      {"a file in another directory cannot be written", [&] { return openFile(o + "/secret", O_WRONLY); }, false},
      {"another directory cannot be listed", [&] { return openFile(o, O_RDONLY | O_DIRECTORY); }, false},
      {"a file beside the resolver's cannot be read", [] { return openFile("/etc/passwd", O_RDONLY); }, false},
      {"/bin/true cannot be executed", [] { ::execl("/bin/true", "true", nullptr); return errno; }, false},
      {"nothing in the workspace can be executed",
       [&] { ::execl((w + "/true").c_str(), "true", nullptr); return errno; }, false},
      {"no symbolic link can be made in the workspace",
       [&] { return failed(::symlink("/etc/passwd", (w + "/link").c_str())); }, false},
      {"a loopback port other than the endpoints' cannot be connected to",
       [&] { return connectTcp(notAllowed); }, false, 4},
      {"no TCP port can be bound",
       [] {
         const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_in at{};
         at.sin_family = AF_INET;
         at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         const int e = failed(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at));
         ::close(fd);
         return e;
       },
       false, 4},
      {"a name service module nsswitch.conf does not name cannot be loaded",
       [&] { return loadEach({modules.unnamed.front()}); }, false, 1, !modules.unnamed.empty()},
      {"a process outside cannot be signalled", [&] { return failed(::kill(parent, 0)); }, false, 6},
      {"an abstract UNIX socket outside cannot be connected to", [&] { return abstract.connectFrom(); }, false, 6},

      // Granted: everything a run does.
      {"a file in the workspace can be read", [&] { return readWhole(w + "/kept"); }, true},
      {"a file in the workspace can be created exclusively and written",
       [&] { return openFile(w + "/new", O_WRONLY | O_CREAT | O_EXCL); }, true},
      {"a file in the workspace can be truncated", [&] { return openFile(w + "/kept", O_WRONLY | O_TRUNC); }, true},
      {"the workspace can be listed", [&] { return openFile(w, O_RDONLY | O_DIRECTORY); }, true},
      {"directories can be made, a file renamed into one and everything removed",
       [&] {
         if (::mkdir((w + "/a").c_str(), 0700) != 0 || ::mkdir((w + "/a/b").c_str(), 0700) != 0) return errno;
         if (::rename((w + "/kept").c_str(), (w + "/a/b/kept").c_str()) != 0) return errno;
         if (::unlink((w + "/a/b/kept").c_str()) != 0 || ::rmdir((w + "/a/b").c_str()) != 0) return errno;
         return 0;
       },
       true},
      {"the resolver's configuration can be read", [] { return readWhole("/etc/resolv.conf"); }, true, 1,
       fs::exists("/etc/resolv.conf")},
      {"the hosts file can be read", [] { return readWhole("/etc/hosts"); }, true, 1, fs::exists("/etc/hosts")},
      {"the name service's configuration can be read", [] { return readWhole("/etc/nsswitch.conf"); }, true, 1,
       fs::exists("/etc/nsswitch.conf")},
      {"localhost resolves through the name service",
       [] {
         addrinfo* list = nullptr;
         const int rc = ::getaddrinfo("localhost", "443", nullptr, &list);
         if (list) ::freeaddrinfo(list);
         return rc == 0 ? 0 : EHOSTUNREACH;
       },
       true},
      // glibc loads the modules nsswitch.conf names on the first look-up that
      // needs them, and the loader what they need in turn (systemd's module
      // needs libcap, which the program itself does not load).
      {"each name service module nsswitch.conf names loads, with the libraries it needs",
       [&] { return loadEach(modules.named); }, true, 1, !modules.named.empty()},
      {"the system's CA bundle can be read", [] { return readWhole("/etc/ssl/certs/ca-certificates.crt"); }, true, 1,
       fs::exists("/etc/ssl/certs/ca-certificates.crt")},
      {"a certificate the store links to elsewhere can be read",
       [&] { return readWhole(certificate.value_or("")); }, true, 1, certificate.has_value()},
      {"the deployment's CA file can be read", [&] { return readWhole(certs.path + "/ca.pem"); }, true},
      {"/dev/urandom can be read", [] { return openFile("/dev/urandom", O_RDONLY); }, true},
      {"the endpoints' port can be connected to", [&] { return connectTcp(allowed); }, true, 4},
  };

  const nc::allowance a = allowance();
  for (const auto& r : rows) {
    if (!r.present || abi < r.needsAbi) continue;
    const int got = inConfinedChild(a, r.probe);
    ASSERT_NE(got, notConfined) << r.rule;
    if (r.granted)
      EXPECT_EQ(got, 0) << r.rule << ": " << std::strerror(got);
    else
      EXPECT_TRUE(got == EACCES || got == EPERM) << r.rule << ": " << (got == 0 ? "granted" : std::strerror(got));
  }
  // The refused rows left nothing behind outside the workspace.
  EXPECT_FALSE(fs::exists(o + "/new"));
}

TEST_F(confineTest, AnOlderLandlockHoldsWhatItKnowsAndNoMore) {
  // Each version the running kernel knows, taken as the newest: files from
  // the first, TCP ports from the fourth, signals from the sixth.
  const pid_t parent = ::getpid();
  const std::string w = work.path, o = other.path;
  for (int abi = 1; abi <= nc::landlockVersion(); ++abi) {
    SCOPED_TRACE("Landlock ABI " + std::to_string(abi));
    const nc::allowance a = allowance();
    EXPECT_EQ(inConfinedChild(a, [&] { return openFile(o + "/secret", O_RDONLY); }, abi), EACCES);
    EXPECT_EQ(inConfinedChild(a, [&] { return openFile(w + "/kept", O_RDWR); }, abi), 0);
    EXPECT_EQ(inConfinedChild(a, [&] { return connectTcp(allowed); }, abi), 0);
    EXPECT_EQ(inConfinedChild(a, [&] { return connectTcp(notAllowed); }, abi), abi >= 4 ? EACCES : 0);
    EXPECT_EQ(inConfinedChild(a, [&] { return failed(::kill(parent, 0)); }, abi), abi >= 6 ? EPERM : 0);
  }
}

// The links of the backups grant their targets only where they may lead:
// `namecheap-backups` and the directory of a listed domain, never the root,
// a directory that holds the workspace or a system directory. What is not
// granted is named with the reason.
TEST_F(confineTest, BackupLinksAreGrantedOnlyWhereTheyMayLead) {
  const std::string storage = other.path + "/storage";
  fs::create_directories(storage);
  const std::string parent = fs::path(work.path).parent_path().string();
  struct row {
    const char* rule;
    std::string link;    // beneath the workspace
    std::string target;
    bool granted;
    std::string why;  // of a link not granted
  };
  const row rows[] = {
      {"the backups directory", "namecheap-backups", storage, true, ""},
      {"a listed domain's directory", "namecheap-backups/example.com", storage, true, ""},
      {"the directory of a domain not listed", "namecheap-backups/example.net", storage, false,
       "example.net is no listed domain"},
      {"a name like no domain", "namecheap-backups/.hidden", storage, false, ".hidden is no listed domain"},
      {"the root", "namecheap-backups/example.com", "/", false, "it is the root directory"},
      {"the workspace's parent, and with it all beside the workspace", "namecheap-backups", parent, false,
       "it holds the working directory"},
      {"a system directory", "namecheap-backups/example.com", "/etc", false, "it is a system directory"},
      {"beneath a system directory", "namecheap-backups/example.com", "/usr/share", false,
       "it is a system directory"},
      {"a directory of every user", "namecheap-backups/example.com", "/home", false, "it is a system directory"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    fs::remove_all(work.path + "/namecheap-backups");
    fs::create_directories(fs::path(work.path + "/" + r.link).parent_path());
    fs::create_directory_symlink(r.target, work.path + "/" + r.link);
    const nc::allowance a = allowance();
    const std::vector<std::string> granted = r.granted ? std::vector<std::string>{storage} : std::vector<std::string>{};
    EXPECT_EQ(a.storage, granted);
    if (r.granted) {
      EXPECT_TRUE(a.notGranted.empty());
      continue;
    }
    ASSERT_EQ(a.notGranted.size(), 1u);
    EXPECT_EQ(a.notGranted[0].link, r.link);
    EXPECT_EQ(a.notGranted[0].target, fs::canonical(r.target).string());
    EXPECT_EQ(a.notGranted[0].why, r.why);
  }

  // A link to the workspace's parent leaves what lies beside the workspace
  // out of reach; one to the root, the system's files.
  fs::remove_all(work.path + "/namecheap-backups");
  fs::create_directories(work.path + "/namecheap-backups");
  fs::create_directory_symlink(parent, work.path + "/namecheap-backups/example.com");
  fs::create_directory_symlink("/", work.path + "/namecheap-backups/example.org");
  const nc::allowance a = nc::allowanceFor([&] {
    nc::deployment env;
    env.productionEndpoint = env.sandboxEndpoint = "https://127.0.0.1:" + std::to_string(allowed.port) + "/x";
    env.addressService = env.productionEndpoint;
    return env;
  }(), work.path, {"example.com", "example.org"});
  EXPECT_EQ(inConfinedChild(a, [&] { return openFile(other.path + "/secret", O_RDONLY); }), EACCES);
  EXPECT_EQ(inConfinedChild(a, [&] { return openFile("/etc/passwd", O_RDONLY); }), EACCES);
  EXPECT_EQ(inConfinedChild(a, [&] { return openFile(work.path + "/kept", O_RDWR); }), 0);
}

TEST_F(confineTest, AProxyFromTheEnvironmentKeepsItsPortOpen) {
  if (nc::landlockVersion() < 4) GTEST_SKIP() << "this kernel's Landlock has no network rules";
  const char* before = std::getenv("HTTPS_PROXY");
  const std::string saved = before ? before : "";
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(notAllowed.port)).c_str(), 1);
  const nc::allowance withProxy = allowance();
  if (before)
    ::setenv("HTTPS_PROXY", saved.c_str(), 1);
  else
    ::unsetenv("HTTPS_PROXY");

  EXPECT_EQ(inConfinedChild(withProxy, [&] { return connectTcp(notAllowed); }), 0);
  EXPECT_EQ(inConfinedChild(allowance(), [&] { return connectTcp(notAllowed); }), EACCES);
}

// The program's run as its own process (tests/tools/run-deployed, which
// confines itself as the program does), its request from `requestFile`.
// `hideLandlock` runs it under a seccomp filter that answers Landlock's
// system calls ENOSYS, as a kernel without Landlock does. Only system calls
// stand between fork and exec: the test process has the fakes' threads.
struct deployedRun {
  int status = -1;
  std::string out;
};

deployedRun runDeployed(const std::string& requestFile, const std::string& outFile, std::vector<std::string> args,
                        bool hideLandlock) {
  args.insert(args.begin(), std::string(TOOLS_DIR) + "/run-deployed");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  sock_filter noLandlock[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(noLandlock)), noLandlock};

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(requestFile.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0) ::_exit(126);
    if (hideLandlock && (::prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0 ||
                         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0))
      ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(outFile, std::ios::binary);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
}

struct confinedRunTest : confineTest {
  nctest::fakeNamecheap fake;
  std::shared_ptr<nctest::fakeZone> zone = std::make_shared<nctest::fakeZone>("example.com");
  nctest::dnsFake ns{nctest::fakeZone::script(zone), nctest::fakeZone::script(zone)};
  nctest::tempDir scratch;

  void SetUp() override {
    confineTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(fake.start());
    fake.putDomain({"example.com", true, "", {{"@", "A", "192.0.2.1", 10, 1800}}});
    // The name server serves what the fake holds after each write.
    fake.onSetHosts([zone = zone](const nctest::fakeDomain& d) {
      std::vector<nctest::fakeRR> rrs;
      for (const auto& h : d.Hosts)
        if (h.Type == "A")
          rrs.push_back({h.Name == "@" ? d.Name : h.Name + "." + d.Name, 1, static_cast<std::uint32_t>(h.TTL),
                         nctest::addressData(h.Address)});
      zone->set(rrs);
    });
  }

  // An ensure in mode apply, run by the program in `workspace`.
  deployedRun ensure(const std::string& workspace, bool hideLandlock) {
    return command(workspace, "ensure example.com A www 192.0.2.10 300", hideLandlock);
  }

  // One command in mode apply, run by the program in `workspace`.
  deployedRun command(const std::string& workspace, const std::string& line, bool hideLandlock = false) {
    const std::string requestFile = scratch.path + "/request.json";
    std::ofstream(requestFile)
        << R"({"work":[{"instruction":)" + nc::jsonString(line) + R"(}],)"
           R"("config":{"domains":["example.com"],"mode":"apply"},)"
           R"("connections":{"namecheap":{"fields":{"apiUser":"alice","apiKey":)" +
               nc::jsonString(fake.account().ApiKey) + R"(,"clientIp":"198.51.100.7"}}},"workingDirectory":)" +
               nc::jsonString(workspace) + "}";
    return runDeployed(requestFile, scratch.path + "/out", {fake.endpoint(), fake.addressService(), "--ns", ns.addr()},
                       hideLandlock);
  }
};

TEST_F(confinedRunTest, AConfinedRunAppliesAChangeAndConfirmsIt) {
  // A workspace that does not exist yet: the run makes it before it confines
  // itself to it.
  const std::string member = work.path + "/member";
  const auto r = ensure(member, false);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(R"x("status":"writing 2 records for example.com (backup )x"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("live":true)"), std::string::npos) << "confirmed on the name server:\n" << r.out;
  EXPECT_NE(r.out.find("live on the name servers: adds A www 192.0.2.10 ttl 300"), std::string::npos) << r.out;
  std::error_code ec;
  EXPECT_EQ(std::distance(fs::directory_iterator(member + "/namecheap-backups/example.com", ec), {}), 1);
  EXPECT_TRUE(fs::exists(member + "/namecheap-calls.json"));
  EXPECT_EQ(fake.domain("example.com")->Hosts.size(), 2u);
}

TEST_F(confinedRunTest, WithoutLandlockARunGoesOnAsBefore) {
  const auto r = ensure(work.path, true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("live on the name servers: adds A www 192.0.2.10 ttl 300"), std::string::npos) << r.out;
  EXPECT_EQ(fake.domain("example.com")->Hosts.size(), 2u);
}

TEST_F(confinedRunTest, ALinkThatIsNotGrantedIsSaidAndTheRunGoesOn) {
  const std::string member = work.path + "/member";
  fs::create_directories(member + "/namecheap-backups");
  fs::create_directory_symlink("/", member + "/namecheap-backups/example.com");
  const auto listed = command(member, "list example.com");
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("the link namecheap-backups/example.com in the working directory leads to /, which this "
                            "run does not reach (it is the root directory), so nothing is read or saved through it"),
            std::string::npos)
      << listed.out;
}

TEST_F(confinedRunTest, BackupsKeptThroughALinkToStorageElsewhereAreWrittenListedAndRestored) {
  // The backups directory, or one domain's directory in it, a link to a
  // directory outside the workspace.
  struct row {
    const char* rule;
    std::string link;  // beneath the member's workspace
  };
  const std::vector<row> rows = {
      {"the backups directory is a link", "namecheap-backups"},
      {"the domain's directory is a link", "namecheap-backups/example.com"},
  };
  for (std::size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(rows[k].rule);
    const std::string member = work.path + "/member" + std::to_string(k);
    const std::string storage = other.path + "/storage" + std::to_string(k);
    fs::create_directories(fs::path(member + "/" + rows[k].link).parent_path());
    fs::create_directories(storage);
    fs::create_directory_symlink(storage, member + "/" + rows[k].link);
    const std::string backups = rows[k].link == "namecheap-backups" ? storage + "/example.com" : storage;

    const auto changed = ensure(member, false);
    EXPECT_EQ(changed.status, 0) << changed.out;
    const auto id = changed.out.find(R"("backupId":")");
    ASSERT_NE(id, std::string::npos) << changed.out;
    const std::string backupId = changed.out.substr(id + 12, changed.out.find('"', id + 12) - id - 12);
    EXPECT_TRUE(fs::exists(backups + "/" + backupId + ".json")) << "the backup is kept in the storage";

    const auto listed = command(member, "list example.com");
    EXPECT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find("Newest backups: " + backupId), std::string::npos) << listed.out;

    const auto restored = command(member, "restore example.com " + backupId);
    EXPECT_EQ(restored.status, 0) << restored.out;
    EXPECT_NE(restored.out.find("removes A www 192.0.2.10 ttl 300"), std::string::npos) << restored.out;
    EXPECT_EQ(fake.domain("example.com")->Hosts.size(), 1u);
    std::error_code ec;
    EXPECT_EQ(std::distance(fs::directory_iterator(backups, ec), {}), 2) << "each write's backup, in the storage";
  }
}

// --- Ports ---------------------------------------------------------------------------

TEST(confinePorts, EachUrlAndProxyGivesThePortLibcurlConnectsTo) {
  struct row {
    const char* rule;
    std::string text;
    bool proxy;
    std::optional<std::uint16_t> port;
  };
  const std::vector<row> rows = {
      {"https without a port: 443", "https://api.namecheap.com/xml.response", false, 443},
      {"http without a port: 80", "http://127.0.0.1/ip", false, 80},
      {"an explicit port", "https://127.0.0.1:8443/xml.response", false, 8443},
      {"the scheme in upper case", "HTTPS://API.IPIFY.ORG", false, 443},
      {"an IPv6 literal with a port", "https://[::1]:4443/", false, 4443},
      {"no URL at all", "not a url", false, std::nullopt},
      {"a port beyond 65535", "https://127.0.0.1:70000/", false, std::nullopt},
      {"a proxy without a scheme: its port", "proxy.example:3128", true, 3128},
      {"a proxy without a scheme or port: 1080", "proxy.example", true, 1080},
      {"an HTTP proxy without a port: 1080, not 80", "http://proxy.example", true, 1080},
      {"an HTTPS proxy without a port: 443", "https://proxy.example", true, 443},
      {"a SOCKS proxy without a port: 1080", "socks5h://127.0.0.1", true, 1080},
      {"a proxy with credentials and a port", "http://user:secret@proxy.example:8080/", true, 8080},
  };
  for (const auto& r : rows) {
    const auto got = r.proxy ? nc::proxyPort(r.text) : nc::urlPort(r.text);
    EXPECT_EQ(got, r.port) << r.rule;
  }

  EXPECT_EQ(nc::tcpPorts({"https://api.namecheap.com/xml.response", "https://api.sandbox.namecheap.com/xml.response",
                          "https://api.ipify.org"},
                         {}),
            (std::vector<std::uint16_t>{53, 443}))
      << "the defaults: HTTPS and DNS over TCP";
  EXPECT_EQ(nc::tcpPorts({"http://127.0.0.1:9/xml.response", "not a url"}, {"proxy.example:3128"}),
            (std::vector<std::uint16_t>{9, 53, 3128}));
}

TEST(confinePorts, ProxiesAreTakenFromTheEnvironmentAsLibcurlTakesThem) {
  const std::vector<std::string> names = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                          "ALL_PROXY"};
  std::vector<std::optional<std::string>> saved;
  for (const auto& n : names) {
    const char* v = std::getenv(n.c_str());
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  struct row {
    const char* rule;
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> urls;
    std::vector<std::string> proxies;
  };
  const std::vector<row> rows = {
      {"none set", {}, {"https://a.example/"}, {}},
      {"HTTPS_PROXY for https", {{"HTTPS_PROXY", "p:1"}}, {"https://a.example/"}, {"p:1"}},
      {"https_proxy for https", {{"https_proxy", "p:2"}}, {"https://a.example/"}, {"p:2"}},
      {"http_proxy not for https", {{"http_proxy", "p:3"}}, {"https://a.example/"}, {}},
      {"http_proxy for http", {{"http_proxy", "p:3"}}, {"http://a.example/"}, {"p:3"}},
      {"HTTP_PROXY never: libcurl ignores the upper-case one", {{"HTTP_PROXY", "p:4"}}, {"http://a.example/"}, {}},
      {"all_proxy for either", {{"all_proxy", "p:5"}}, {"https://a.example/"}, {"p:5"}},
      {"one proxy named twice is one", {{"https_proxy", "p:6"}, {"ALL_PROXY", "p:6"}}, {"https://a.example/"}, {"p:6"}},
  };
  for (const auto& r : rows) {
    for (const auto& n : names) ::unsetenv(n.c_str());
    for (const auto& [n, v] : r.set) ::setenv(n.c_str(), v.c_str(), 1);
    EXPECT_EQ(nc::proxiesFor(r.urls), r.proxies) << r.rule;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (saved[i])
      ::setenv(names[i].c_str(), saved[i]->c_str(), 1);
    else
      ::unsetenv(names[i].c_str());
  }
}

}  // namespace
