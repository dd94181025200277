// The fake Namecheap API as a program of its own, for tests that start the
// real program against it.
//
//   fake-namecheap [--listen HOST:PORT] [--cert FILE --key FILE]
//                  [--account FILE] [--limit N] [--hook COMMAND] [--records DIR]
//                  [--address-service caller] [--calls FILE] [--misbehave KIND[:N]]
//
// Prints "listening PORT" once it accepts connections and serves until
// SIGTERM or SIGINT. With --hook, after every setHosts the domain and its new
// records are written as JSON to DIR/<domain>.json and COMMAND runs through
// /bin/sh with the domain as $1 and that file as $2; the answer waits for it,
// and one hook runs at a time. --address-service caller answers each caller of
// the address service with its own address. With --calls, every SIGUSR1
// writes the API calls received so far to FILE, one a line: the time of
// arrival in milliseconds since the epoch and the command. --misbehave makes
// every API call misbehave: http500, notXml, errorNoError, notSuccess,
// slowHead:MILLISECONDS, slowBody:MILLISECONDS or oversize:BYTES.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "fake_namecheap.h"

extern char** environ;

namespace {

int usage() {
  std::cerr << "usage: fake-namecheap [--listen HOST:PORT] [--cert FILE --key FILE] [--account FILE] "
               "[--limit N] [--hook COMMAND] [--records DIR] [--address-service caller] [--calls FILE] "
               "[--misbehave KIND[:N]]\n";
  return 2;
}

// KIND or KIND:N, N being the delay in milliseconds or the size in bytes.
std::optional<nctest::misbehaviour> misbehaviourFrom(const std::string& text) {
  using nctest::fault;
  static const std::map<std::string, fault> kinds = {
      {"http500", fault::http500},       {"notXml", fault::notXml},         {"oversize", fault::oversize},
      {"slowHead", fault::slowHead},     {"slowBody", fault::slowBody},     {"errorNoError", fault::errorNoError},
      {"notSuccess", fault::notSuccess}};
  const auto colon = text.find(':');
  const auto kind = kinds.find(text.substr(0, colon));
  if (kind == kinds.end()) return std::nullopt;
  nctest::misbehaviour m;
  m.kind = kind->second;
  if (colon != std::string::npos) {
    const long long n = std::atoll(text.c_str() + colon + 1);
    m.delay = std::chrono::milliseconds(n);
    m.size = static_cast<std::size_t>(n);
  }
  return m;
}

// Written whole under another name and renamed, so that a reader never sees
// half of it.
void writeCalls(const nctest::fakeNamecheap& fake, const std::string& file) {
  const std::string partial = file + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    for (const auto& c : fake.calls())
      out << std::chrono::duration_cast<std::chrono::milliseconds>(c.at.time_since_epoch()).count() << " "
          << c.command() << "\n";
  }
  std::error_code ec;
  std::filesystem::rename(partial, file, ec);
}

void runHook(const std::string& hook, const std::string& records, const nctest::fakeDomain& d) {
  // Writes come from the server's threads: one domain file and one hook at a
  // time, so that a hook never reads a file half written.
  static std::mutex oneAtATime;
  std::lock_guard held(oneAtATime);
  const std::string file = (std::filesystem::path(records) / (d.Name + ".json")).string();
  {
    std::ofstream out(file, std::ios::trunc);
    out << nctest::domainJson(d);
  }
  const char* argv[] = {"/bin/sh", "-c", hook.c_str(), "hook", d.Name.c_str(), file.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    std::cerr << "fake-namecheap: the hook could not be started\n";
    return;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::cerr << "fake-namecheap: the hook failed for " << d.Name << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  nctest::fakeNamecheap::options opt;
  std::string accountFile, hook, records, callsFile;
  bool callerAddress = false;
  std::optional<nctest::misbehaviour> fault;
  int limit = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--listen") {
      const auto colon = v.rfind(':');
      if (colon == std::string::npos) return usage();
      opt.host = v.substr(0, colon);
      opt.port = std::atoi(v.c_str() + colon + 1);
    } else if (a == "--cert") {
      opt.certFile = v;
      opt.https = true;
    } else if (a == "--key") {
      opt.keyFile = v;
    } else if (a == "--account") {
      accountFile = v;
    } else if (a == "--limit") {
      limit = std::atoi(v.c_str());
    } else if (a == "--hook") {
      hook = v;
    } else if (a == "--records") {
      records = v;
    } else if (a == "--address-service" && v == "caller") {
      callerAddress = true;
    } else if (a == "--calls") {
      callsFile = v;
    } else if (a == "--misbehave") {
      fault = misbehaviourFrom(v);
      if (!fault) return usage();
    } else {
      return usage();
    }
  }

  // Signals are taken by sigwait below; the server's threads inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  nctest::fakeNamecheap fake(opt);
  if (!accountFile.empty()) {
    std::ifstream in(accountFile);
    std::stringstream text;
    text << in.rdbuf();
    auto account = nctest::accountFromJson(text.str());
    if (!account) {
      std::cerr << "fake-namecheap: " << accountFile << " holds no readable account\n";
      return 1;
    }
    fake.setAccount(std::move(*account));
  }
  fake.limitCallsPerMinute(limit);
  fake.answerCallerAddress(callerAddress);
  if (fault) fake.misbehave(*fault);
  if (!hook.empty()) {
    if (records.empty()) {
      char dir[] = "/tmp/fake-namecheap-XXXXXX";
      if (!mkdtemp(dir)) return 1;
      records = dir;
    }
    fake.onSetHosts([hook, records](const nctest::fakeDomain& d) { runHook(hook, records, d); });
  }
  if (!fake.start()) {
    std::cerr << "fake-namecheap: cannot listen on " << opt.host << ":" << opt.port << "\n";
    return 1;
  }
  std::cout << "listening " << fake.port() << std::endl;

  int sig = 0;
  while (sigwait(&stopSignals, &sig) == 0 && sig == SIGUSR1)
    if (!callsFile.empty()) writeCalls(fake, callsFile);
  fake.stop();
  return 0;
}
