// The fake Namecheap API as a program of its own, for tests that start the
// real program against it.
//
//   fake-namecheap [--listen HOST:PORT] [--cert FILE --key FILE]
//                  [--account FILE] [--limit N] [--hook COMMAND] [--records DIR]
//
// Prints "listening PORT" once it accepts connections and serves until
// SIGTERM or SIGINT. With --hook, after every setHosts the domain and its new
// records are written as JSON to DIR/<domain>.json and COMMAND runs through
// /bin/sh with the domain as $1 and that file as $2; the answer waits for it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "fake_namecheap.h"

extern char** environ;

namespace {

int usage() {
  std::cerr << "usage: fake-namecheap [--listen HOST:PORT] [--cert FILE --key FILE] [--account FILE] "
               "[--limit N] [--hook COMMAND] [--records DIR]\n";
  return 2;
}

void runHook(const std::string& hook, const std::string& records, const nctest::fakeDomain& d) {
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
  std::string accountFile, hook, records;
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
    } else {
      return usage();
    }
  }

  // Signals are taken by sigwait below; the server's threads inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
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
  sigwait(&stopSignals, &sig);
  fake.stop();
  return 0;
}
