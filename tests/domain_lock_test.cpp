// Two processes of one member changing one domain at the same moment: each
// must start from the set the other left, so that neither change is lost.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backup.h"
#include "fake_namecheap.h"
#include "harness.h"
#include "json.h"

namespace fs = std::filesystem;

namespace {

struct child {
  pid_t pid;
  int out;
};

// Starts run-deployed with the request on its stdin.
child start(const std::string& endpoint, const std::string& address, const std::string& request) {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  const std::string tool = std::string(TOOLS_DIR) + "/run-deployed";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    execl(tool.c_str(), tool.c_str(), endpoint.c_str(), address.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  EXPECT_EQ(write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  close(in[1]);
  return {pid, out[0]};
}

int finish(child c, std::string& output) {
  char buf[4096];
  for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
  close(c.out);
  int status = 0;
  waitpid(c.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DomainLock, TwoProcessesAddingRecordsToOneDomainLoseNothing) {
  nctest::tempDir dir;
  nctest::fakeNamecheap fake;
  ASSERT_TRUE(fake.start());
  fake.putDomain({"example.com", true, "", {nctest::fakeHost{"@", "A", "192.0.2.1", 10, 1800}}});
  // Every call takes a while, so that without the lock both processes would
  // read the set before either wrote it.
  fake.misbehave({nctest::fault::slowHead, -1, std::chrono::milliseconds(400)});

  auto request = [&](const std::string& line) {
    return R"({"work":[{"instruction":)" + nc::jsonString(line) +
           R"(}],"config":{"domains":["example.com"],"mode":"apply"},"connections":{"namecheap":{"fields":{"apiUser":"alice","apiKey":)" +
           nc::jsonString(fake.account().ApiKey) + R"(,"clientIp":"198.51.100.7"}}},"workingDirectory":)" +
           nc::jsonString(dir.path) + "}";
  };
  child a = start(fake.endpoint(), fake.addressService(), request("ensure example.com A www 192.0.2.10"));
  child b = start(fake.endpoint(), fake.addressService(), request("ensure example.com A mail 192.0.2.20"));
  std::string outA, outB;
  EXPECT_EQ(finish(a, outA), 0) << outA;
  EXPECT_EQ(finish(b, outB), 0) << outB;

  // Both records arrived.
  std::vector<std::string> hosts;
  const auto domain = fake.domain("example.com");
  for (const auto& h : domain->Hosts) hosts.push_back(h.Name);
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"@", "mail", "www"}));

  // Each backup holds the set its own write replaced: one the first set, the
  // other the first set and the other process's record.
  std::vector<std::size_t> sizes;
  for (const auto& entry : fs::directory_iterator(fs::path(dir.path) / "namecheap-backups" / "example.com")) {
    std::ifstream f(entry.path());
    std::stringstream text;
    text << f.rdbuf();
    auto b = nc::decodeBackup(text.str());
    ASSERT_TRUE(b) << entry.path();
    sizes.push_back(b->Records.size());
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2}));

  // The lock file stays private to the member.
  const auto lock = fs::path(dir.path) / "namecheap-backups" / "example.com.lock";
  ASSERT_TRUE(fs::exists(lock));
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
