// Runs of the program killed at each system call that writes, renames, links
// or flushes a file: whatever the instant of the kill, the runs after it find
// a whole call log and only backups they can read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fake_namecheap.h"
#include "harness.h"
#include "json.h"
#include "plugin.h"
#include "test_run.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// The calls that put bytes or names of files in place. A name strace does
// not know on this machine is passed over ("?").
const std::vector<std::string> fileCalls = {"write",  "pwrite64", "fsync",    "fdatasync", "ftruncate",
                                            "rename", "renameat", "renameat2", "link",     "linkat",
                                            "unlink", "unlinkat"};

std::string traceSet() {
  std::string set;
  for (const auto& c : fileCalls) set += (set.empty() ? "?" : ",?") + c;
  return set;
}

std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs run-deployed under strace with `extra` options, the request on its
// standard input; gives the wait status.
int runTraced(const std::vector<std::string>& extra, const std::string& requestFile, const std::string& endpoint,
              const std::string& address) {
  const std::string tool = std::string(TOOLS_DIR) + "/run-deployed";
  std::vector<std::string> args = {"strace", "-f", "-qq"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {tool, endpoint, address});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A run that is not killed ends normally; the leak checker of a sanitizer
  // build cannot attach to a traced process, so it stays off here.
  std::vector<std::string> env;
  std::string asan = "ASAN_OPTIONS=detect_leaks=0";
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
      asan = std::string(*e) + ":detect_leaks=0";
    else
      env.emplace_back(*e);
  }
  env.push_back(asan);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, requestFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "strace", &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

bool killed(int status) {
  // strace passes the tracee's death on by killing itself the same way.
  return (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
}

struct killedRuns : ::testing::Test {
  nctest::fakeNamecheap fake;
  nctest::tempDir scratch;  // requests and traces, outside the working directories
  const nctest::fakeDomain before{"example.com", true, "", {nctest::fakeHost{"@", "A", "192.0.2.1", 10, 1800}}};

  void SetUp() override { ASSERT_TRUE(fake.start()); }

  // A fresh working directory whose call log holds two calls of a second
  // ago, and the request of an ensure in mode apply that works in it.
  std::string prepare(const nctest::tempDir& dir) {
    fake.putDomain(before);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() -
        1000;
    std::ofstream(fs::path(dir.path) / "namecheap-calls.json") << "[" << ms << "," << ms << "]";
    const std::string request =
        R"({"work":[{"instruction":"ensure example.com A www 192.0.2.10"}],"config":{"domains":["example.com"],"mode":"apply"},"connections":{"namecheap":{"fields":{"apiUser":"alice","apiKey":)" +
        nc::jsonString(fake.account().ApiKey) + R"(,"clientIp":"198.51.100.7"}}},"workingDirectory":)" +
        nc::jsonString(dir.path) + "}";
    const std::string file = scratch.path + "/request.json";
    std::ofstream(file) << request;
    return file;
  }

  // What the next runs find: a call log that is a whole array of integers
  // still holding the two earlier calls, and backups that all load.
  void expectWholeFiles(const nctest::tempDir& dir) {
    const std::string log = fileText(fs::path(dir.path) / "namecheap-calls.json");
    const auto stamps = nc::parseJson(log);
    EXPECT_TRUE(stamps && stamps->t == nc::jsonValue::type::array) << "call log: \"" << log << "\"";
    if (stamps && stamps->t == nc::jsonValue::type::array) {
      EXPECT_GE(stamps->items.size(), 2u) << "call log: " << log;
      for (const auto& s : stamps->items) EXPECT_TRUE(s.integral) << "call log: " << log;
    }

    nc::plugin p;
    nctest::startRun(p, {.dir = dir.path});
    for (const auto& id : p.recentBackups("example.com", 10000)) {
      auto b = p.loadBackup("example.com", id);
      EXPECT_TRUE(b) << "backup " << id << " is listed but cannot be restored: " << nc::message(b.error());
    }
  }
};

TEST_F(killedRuns, EveryInstantLeavesWholeFiles) {
  // A first run, traced only, counts the calls of each kind.
  std::map<std::string, int> counts;
  {
    nctest::tempDir dir;
    const std::string request = prepare(dir);
    const std::string trace = scratch.path + "/trace";
    const int status = runTraced({"-o", trace, "-e", "trace=" + traceSet()}, request, fake.endpoint(),
                                 fake.addressService());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the untouched run failed: " << status;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
      // "1234  rename(…" : the name stands between the process id and "(".
      const auto from = line.find_first_not_of(' ', line.find_first_not_of("0123456789"));
      const auto to = line.find('(', from);
      if (to == std::string::npos) continue;
      const std::string name = line.substr(from, to - from);
      if (std::find(fileCalls.begin(), fileCalls.end(), name) != fileCalls.end()) ++counts[name];
    }
    ASSERT_TRUE(fake.domain("example.com")->Hosts.size() == 2) << "the untouched run changed nothing";
    expectWholeFiles(dir);
  }
  ASSERT_FALSE(counts.empty());
  std::string swept;
  for (const auto& [call, count] : counts) swept += call + " " + std::to_string(count) + "; ";
  RecordProperty("swept", swept);

  // Then one run killed at each of those calls in turn.
  int kills = 0;
  for (const auto& [call, count] : counts) {
    for (int n = 1; n <= count; ++n) {
      SCOPED_TRACE(call + " number " + std::to_string(n));
      nctest::tempDir dir;
      const std::string request = prepare(dir);
      const int status =
          runTraced({"-o", "/dev/null", "-e", "trace=" + call, "-e",
                     "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)},
                    request, fake.endpoint(), fake.addressService());
      kills += killed(status);
      expectWholeFiles(dir);
    }
  }
  EXPECT_GE(kills, static_cast<int>(counts.size())) << "the runs were not killed where they were meant to be";
}

}  // namespace
