/*
 * Runs a real NSD process for the length of a test. The constructor writes the zone and a
 * configuration into a temporary directory, picks a port with freePort, forks, and polls the child
 * until it answers for the zone. port_ and pid_ carry the state: addr() is built from the port,
 * and stop() acts only while pid_ is positive. Both the destructor and a failed start go through
 * stop(), which sets pid_ back to -1 so that a second call does nothing.
 */
#include "authdns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace nctest {

namespace {

// A port free for UDP and TCP on the address, as far as can be seen now.
int freePort(const std::string& ip) {
  // The address is rebuilt with port 0 on each attempt, so the kernel picks a new UDP port.
  // getsockname writes that port into a, and the TCP bind then asks for the same number. Both
  // sockets are closed before returning, so another process can still take the port; the
  // constructor retries for that reason.
  for (int attempt = 0; attempt < 50; ++attempt) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      port = ntohs(a.sin_port);
    ::close(udp);
    ::close(tcp);
    if (port != 0) return port;
  }
  throw std::runtime_error("no free port on " + ip);
}

// A file that can't be opened gives an empty string, so a log that was never created adds nothing
// to the failure text.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string nsdPath() {
  for (const char* p : {"/usr/sbin/nsd", "/usr/local/sbin/nsd"})
    if (::access(p, X_OK) == 0) return p;
  // A bare name makes execlp search PATH.
  return "nsd";
}

}  // namespace

authServer::authServer(const std::string& ip, const std::string& origin, const std::string& zoneText)
    : dir_(std::make_unique<tempDir>()), ip_(ip) {
  const std::string& d = dir_->path;
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // server starts.
  std::ofstream(d + "/zone") << zoneText;

  // Run unprivileged: when the tests run as root, the server runs as nobody
  // and owns its directory.
  const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;

  std::string failure;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freePort(ip_);
    std::ofstream(d + "/nsd.conf") << "server:\n"
                                   << "  ip-address: " << ip_ << "@" << port_ << "\n"
                                   << "  do-ip6: no\n  username: \"\"\n  chroot: \"\"\n"
                                   << "  zonesdir: \"" << d << "\"\n  database: \"\"\n"
                                   << "  zonelistfile: \"" << d << "/zone.list\"\n"
                                   << "  pidfile: \"" << d << "/nsd.pid\"\n"
                                   << "  xfrdfile: \"" << d << "/xfrd.state\"\n"
                                   << "  xfrdir: \"" << d << "\"\n"
                                   << "  logfile: \"" << d << "/nsd.log\"\n"
                                   << "  server-count: 1\n  verbosity: 1\n  hide-version: yes\n"
                                   << "remote-control:\n  control-enable: no\n"
                                   << "zone:\n  name: " << origin << "\n  zonefile: zone\n";
    // The files so far were created by root; without the change of owner the server could not
    // write its log and state here.
    if (nobody) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(d))
        (void)!::chown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid);
      (void)!::chown(d.c_str(), nobody->pw_uid, nobody->pw_gid);
    }

    const pid_t parent = ::getpid();
    // These strings are built before the fork: another thread may hold the allocator's lock at
    // that moment, and a child that allocates could then hang.
    const std::string program = nsdPath();
    const std::string conf = d + "/nsd.conf";
    const std::string out = d + "/nsd.out";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Its own process group, so that stopping it reaches the processes it
      // starts; and killed with the test process should that die first.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, no signal would follow, so the child leaves
      // by itself.
      if (::getppid() != parent) ::_exit(127);
      // The copies on 1 and 2 survive the exec, while the original descriptor closes with it.
      if (int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      // Groups go first and the user last, because after setuid the process may no longer change
      // its groups.
      if (nobody && (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0))
        ::_exit(126);
      ::execlp(program.c_str(), "nsd", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }

    // Ready once it answers the zone's SOA with authority.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Tells the two failures apart: an early exit may mean the port was taken, so another is
    // tried, while a timeout ends the loop.
    bool exited = false;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        // The child has been reaped and its number may be reused, so stop() must not signal it.
        pid_ = -1;
        break;
      }
      auto reply = nc::dnsExchange(addr(), origin, 6);
      if (reply && reply->AA && !reply->Answer.empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    failure = readFile(out) + readFile(d + "/nsd.log");
    // A constructor that throws gets no destructor call, so the child has to be stopped here.
    stop();
    if (!exited) break;  // it ran and never answered: no other port helps
  }
  throw std::runtime_error("NSD did not come up on " + ip_ + ":\n" + failure);
}

authServer::~authServer() { stop(); }

void authServer::stop() {
  // Also guards the calls below: kill with -1 would signal every process the user may signal.
  if (pid_ <= 0) return;
  // The server stops its own helper processes and waits for them; whatever
  // of its group is left after that is killed.
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // Zero means still running; any other result ends the wait, with the child reaped or no longer
  // there to wait for.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  pid_ = -1;
}

std::string authServer::addr() const { return ip_ + ":" + std::to_string(port_); }

nc::nameServer authServer::as(const std::string& name) const { return {name, addr()}; }

}  // namespace nctest
