// Two processes of one member changing one domain at the same moment: each
// must start from the set the other left, so that neither change is lost.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "backup.h"
#include "fake_namecheap.h"
#include "harness.h"
#include "json.h"
#include "main.h"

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
  const auto lock = fs::path(dir.path) / "namecheap-backups" / ".example.com.lock";
  ASSERT_TRUE(fs::exists(lock));
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// --- The lock holds, or the change is refused --------------------------------------

const std::string lockPrefix = "Refused: the lock that keeps changes of example.com apart could not be taken in this member's workspace (namecheap-backups/.example.com.lock: ";
const std::string lockEnd = "), and without it two changes at once could lose one. A person makes sure the workspace is writable and that namecheap-backups holds no directory, link or other special file by that name; then send the same command again. Nothing was changed.";

std::string requestFor(const std::string& dir, const std::string& line) {
  return R"({"work":[{"instruction":)" + nc::jsonString(line) +
         R"(}],"config":{"domains":["example.com"],"mode":"apply"},"connections":{"namecheap":{"fields":{"apiUser":"alice","apiKey":"k","clientIp":"198.51.100.7"}}},"workingDirectory":)" +
         nc::jsonString(dir) + "}";
}

TEST(DomainLock, ChangeIsRefusedWhenTheLockCannotBeTaken) {
  struct row {
    const char* rule;
    std::function<void(const fs::path& backups, const fs::path& elsewhere)> make;
    std::string reason;
  };
  const row rows[] = {
      {"a directory where the lock goes",
       [](const fs::path& b, const fs::path&) { fs::create_directories(b / ".example.com.lock"); }, "Is a directory"},
      {"a FIFO where the lock goes",
       [](const fs::path& b, const fs::path&) {
         fs::create_directories(b);
         ::mkfifo((b / ".example.com.lock").c_str(), 0600);
       },
       "not a regular file"},
      {"a link where the lock goes: nothing is created where it points",
       [](const fs::path& b, const fs::path& elsewhere) {
         fs::create_directories(b);
         fs::create_symlink(elsewhere, b / ".example.com.lock");
       },
       "Too many levels of symbolic links"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    nctest::tempDir dir;
    const fs::path elsewhere = fs::path(dir.path) / "elsewhere";
    r.make(fs::path(dir.path) / "namecheap-backups", elsewhere);
    nctest::fakeClock clock;
    // No API call is made: the lock comes before the set is read.
    const auto out = nctest::runInProcess(requestFor(dir.path, "ensure example.com A www 192.0.2.10"), clock,
                                          nctest::offlineDeployment());
    EXPECT_EQ(out.status, 1);
    ASSERT_FALSE(out.lines.empty());
    const auto result = nc::parseJson(out.lines.back());
    ASSERT_TRUE(result);
    std::string error;
    for (const auto& m : result->members)
      if (m.name == "error") error = m.value.text;
    EXPECT_EQ(error, lockPrefix + r.reason + lockEnd) << out.lines.back();
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
    EXPECT_FALSE(fs::exists(fs::path(dir.path) / "namecheap-calls.json")) << "an API call was made";
  }
}

TEST(DomainLock, RefusedWithoutAFreeDescriptor) {
  nctest::tempDir dir;
  nc::plugin p;
  p.dir = dir.path;
  fs::create_directories(fs::path(dir.path) / "namecheap-backups");  // as after an earlier change
  // In a child, whose descriptors can all be used up.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit few{32, 32};
    ::setrlimit(RLIMIT_NOFILE, &few);
    while (::dup(0) >= 0) {
    }
    const auto locked = p.lockDomain("example.com");
    _exit(!locked && nc::message(locked.error()) == lockPrefix + "Too many open files" + lockEnd ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock was not refused with its text";
}

TEST(DomainLock, LockNeverStandsWhereAnotherDomainsBackupsGo) {
  nctest::tempDir dir;
  nc::plugin p;
  p.dir = dir.path;
  p.time.now = [] { return nc::timePoint{std::chrono::seconds{1767268800}}; };
  ASSERT_TRUE(p.lockDomain("example.com"));
  EXPECT_TRUE(p.saveBackup("example.com.lock", "ensure", {})) << "while example.com is locked";
  p.unlockDomain();
  EXPECT_TRUE(p.saveBackup("example.com.lock", "ensure", {})) << "after example.com was locked";
  EXPECT_EQ(p.recentBackups("example.com.lock", 5),
            (std::vector<std::string>{"20260101T120000Z-2", "20260101T120000Z"}));
  EXPECT_TRUE(p.recentBackups("example.com", 5).empty());
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(DomainLock, DirectoriesItCreatesArePrivateAndOthersKeepTheirMode) {
  const mode_t old = ::umask(022);
  nctest::tempDir dir;
  nc::plugin p;
  p.time.now = [] { return nc::timePoint{std::chrono::seconds{1767268800}}; };

  // A working directory whose parents are missing too.
  const fs::path work = fs::path(dir.path) / "a" / "b";
  p.dir = work.string();
  ASSERT_TRUE(p.lockDomain("example.com"));
  ASSERT_TRUE(p.saveBackup("example.com", "ensure", {}));
  p.unlockDomain();
  for (const fs::path& d : {fs::path(dir.path) / "a", work, work / "namecheap-backups",
                            work / "namecheap-backups" / "example.com"})
    EXPECT_EQ(modeOf(d), 0700u) << d;

  // namecheap-backups, or a domain's directory, as a link to a shared
  // directory: the link is followed, and the shared directory's mode stays.
  struct row {
    const char* rule;
    fs::path link;
    fs::path backupIn;
  };
  const fs::path shared = fs::path(dir.path) / "shared";
  const fs::path other = fs::path(dir.path) / "other";
  const row rows[] = {
      {"namecheap-backups is a link", other / "namecheap-backups", shared / "example.com"},
      {"the domain's directory is a link", other / "namecheap-backups" / "example.com", shared},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    fs::remove_all(shared);
    fs::remove_all(other);
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(0755));
    fs::create_directories(r.link.parent_path());
    fs::create_symlink(shared, r.link);
    p.dir = other.string();
    ASSERT_TRUE(p.lockDomain("example.com"));
    auto id = p.saveBackup("example.com", "ensure", {});
    p.unlockDomain();
    ASSERT_TRUE(id);
    EXPECT_EQ(modeOf(shared), 0755u);
    EXPECT_TRUE(fs::is_regular_file(r.backupIn / (*id + ".json")));
  }
  ::umask(old);
}

}  // namespace
