// Two processes of one member changing one domain at the same moment: each
// must start from the set the other left, so that neither change is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <csignal>
#include <functional>
#include <sstream>

#include "backup.h"
#include "clock.h"
#include "deployment.h"
#include "fake_namecheap.h"
#include "harness.h"
#include "json.h"
#include "main.h"
#include "plugin.h"
#include "test_run.h"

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
  nctest::startRun(p, {.dir = dir.path});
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
  nctest::fakeClock clock;  // at 2026-01-01T12:00:00Z, which the ids name
  nc::plugin p;
  nctest::startRun(p, {.time = clock.get(), .dir = dir.path});
  ASSERT_TRUE(p.lockDomain("example.com"));
  EXPECT_TRUE(p.saveBackup("example.com.lock", "ensure", {})) << "while example.com is locked";
  p.unlockDomain();
  EXPECT_TRUE(p.saveBackup("example.com.lock", "ensure", {})) << "after example.com was locked";
  EXPECT_EQ(p.recentBackups("example.com.lock", 5),
            (std::vector<std::string>{"20260101T120000Z-2", "20260101T120000Z"}));
  EXPECT_TRUE(p.recentBackups("example.com", 5).empty());
}

// --- A lock held by another change ------------------------------------------------

const std::string waitLine = "waiting for another change of example.com in this workspace to finish";
const std::string heldTooLong =
    "Refused: another change of example.com in this workspace is still running, or has hung, after a wait of 60 s "
    "for it to finish. Send the same command again once it has finished; a hung change keeps the domain until its "
    "process is stopped. Nothing was changed.";

// The lock file of example.com in the workspace, made as an earlier change
// left it.
std::string lockFile(const std::string& dir) {
  const fs::path backups = fs::path(dir) / "namecheap-backups";
  fs::create_directories(backups);
  return (backups / ".example.com.lock").string();
}

// Takes the lock through a descriptor of its own, as a running change holds it.
int holdLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A child that takes the lock, says so, and then stops, as a hung change
// does. Between fork and exit it makes only system calls.
pid_t hungHolder(const std::string& path) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (holdLock(path) < 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the child could not take the lock";
  ::close(ready[0]);
  return pid;
}

std::string member(const std::string& line, std::string_view name) {
  const auto v = nc::parseJson(line);
  if (!v) return "";
  for (const auto& m : v->members)
    if (m.name == name) return m.value.text;
  return "";
}

struct heldLock : ::testing::Test {
  nctest::tempDir dir;
  nctest::fakeNamecheap fake;
  nctest::fakeClock clock;

  void SetUp() override {
    ASSERT_TRUE(fake.start());
    fake.putDomain({"example.com", true, "", {nctest::fakeHost{"@", "A", "192.0.2.1", 10, 1800}}});
  }

  std::string request() const {
    return R"({"work":[{"instruction":"ensure example.com A www 192.0.2.10"}],"config":{"domains":["example.com"],"mode":"apply"},"connections":{"namecheap":{"fields":{"apiUser":"alice","apiKey":)" +
           nc::jsonString(fake.account().ApiKey) + R"(,"clientIp":"198.51.100.7"}}},"workingDirectory":)" +
           nc::jsonString(dir.path) + "}";
  }

  // Runs the ensure on the fake clock; `afterSleep` sees the clock after
  // each of the run's sleeps.
  nctest::runOutput run(const std::function<void()>& afterSleep) {
    nc::clock c = clock.get();
    c.sleep = [this, sleep = c.sleep, afterSleep](std::chrono::nanoseconds d) {
      sleep(d);
      afterSleep();
    };
    nc::deployment env = nctest::deploymentFor(fake);
    env.findAuthServers = [](const std::string&) { return nc::serverList(std::unexpected(std::string("none"))); };
    std::istringstream in(request());
    std::string output;
    const int status = nc::run(in, [&](std::string_view line) { output += line; }, c, env);
    nctest::runOutput out;
    out.status = status;
    std::istringstream lines(output);
    for (std::string l; std::getline(lines, l);) out.lines.push_back(l);
    return out;
  }

  [[nodiscard]] std::size_t waitLines(const nctest::runOutput& out) const {
    std::size_t n = 0;
    for (const auto& l : out.lines) n += member(l, "status") == waitLine;
    return n;
  }

  [[nodiscard]] std::chrono::nanoseconds slept() const {
    std::chrono::nanoseconds total{0};
    for (auto d : clock.sleeps) total += d;
    return total;
  }
};

TEST_F(heldLock, HeldForLongerThanTheBoundIsRefusedAfterSixtySeconds) {
  struct row {
    const char* rule;
    bool inAnotherProcess;
  };
  const row rows[] = {
      {"a change in another process that has stopped", true},
      {"another descriptor of this process", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    clock.sleeps.clear();
    const std::string path = lockFile(dir.path);
    const pid_t holder = r.inAnotherProcess ? hungHolder(path) : -1;
    const int held = r.inAnotherProcess ? -1 : holdLock(path);
    ASSERT_TRUE(holder > 0 || held >= 0);
    const auto out = run([] {});
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    if (held >= 0) ::close(held);

    EXPECT_EQ(out.status, 1);
    ASSERT_EQ(out.lines.size(), 4u) << "the start, one wait line, the refusal event and the result";
    EXPECT_EQ(member(out.lines[1], "status"), waitLine);
    EXPECT_EQ(member(out.lines.back(), "error"), heldTooLong);
    EXPECT_EQ(waitLines(out), 1u);
    // On the run's clock: a minute, not a moment longer; no real time passed.
    EXPECT_EQ(slept(), std::chrono::seconds(60));
    EXPECT_TRUE(fake.calls().empty()) << "Namecheap was called";
    EXPECT_EQ(fake.domain("example.com")->Hosts.size(), 1u);
  }
}

TEST_F(heldLock, ReleasedDuringTheWaitLetsTheChangeProceed) {
  int held = holdLock(lockFile(dir.path));
  ASSERT_GE(held, 0);
  const auto start = clock.t;
  // The other change ends after 25 s of the wait.
  const auto out = run([&] {
    if (held >= 0 && clock.t - start >= std::chrono::seconds(25)) {
      ::close(held);
      held = -1;
    }
  });
  EXPECT_EQ(out.status, 0) << out.lines.back();
  EXPECT_EQ(waitLines(out), 1u);
  EXPECT_EQ(held, -1);
  EXPECT_LT(slept(), std::chrono::seconds(26)) << "the change went on as soon as the lock was free";
  const auto d = fake.domain("example.com");
  ASSERT_EQ(d->Hosts.size(), 2u);
  EXPECT_EQ(d->Hosts[1].Address, "192.0.2.10");
}

TEST_F(heldLock, AQueueOfChangesThatMovesIsWaitedForBeyondTheBound) {
  int held = holdLock(lockFile(dir.path));
  ASSERT_GE(held, 0);
  const auto start = clock.t;
  // Other changes take the lock in turn, each for 40 s: the wait stands still
  // for no more than 40 s at a time, and the change goes on after 130 s.
  int handovers = 0;
  const auto out = run([&] {
    const auto spent = clock.t - start;
    if (held >= 0 && spent >= std::chrono::seconds(40 * (handovers + 1))) {
      ::close(held);
      held = -1;
      if (handovers < 2) {
        held = holdLock(lockFile(dir.path));
        // As a change that takes the lock touches it; a time of its own, as
        // the real seconds between two changes would give.
        const timespec at[2] = {{1000 + handovers, 0}, {1000 + handovers, 0}};
        ::futimens(held, at);
      }
      ++handovers;
    }
  });
  EXPECT_EQ(out.status, 0) << out.lines.back();
  EXPECT_EQ(waitLines(out), 1u);
  EXPECT_EQ(handovers, 3);
  EXPECT_GE(slept(), std::chrono::seconds(120));
  ASSERT_EQ(fake.domain("example.com")->Hosts.size(), 2u);
}

TEST_F(heldLock, RefusalBehindAQueueThatStopsMovingStatesTheWholeWait) {
  int held = holdLock(lockFile(dir.path));
  ASSERT_GE(held, 0);
  const auto start = clock.t;
  // Two changes take the lock in turn after 40 s each; the third never ends:
  // the bound of a minute runs out 140 s after the wait began.
  int handovers = 0;
  const auto out = run([&] {
    if (handovers < 2 && clock.t - start >= std::chrono::seconds(40 * (handovers + 1))) {
      ::close(held);
      held = holdLock(lockFile(dir.path));
      const timespec at[2] = {{1000 + handovers, 0}, {1000 + handovers, 0}};
      ::futimens(held, at);
      ++handovers;
    }
  });
  ::close(held);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(slept(), std::chrono::seconds(140));
  std::string text = heldTooLong;
  text.replace(text.find("60 s"), 4, "140 s");
  EXPECT_EQ(member(out.lines.back(), "error"), text);
  EXPECT_EQ(fake.domain("example.com")->Hosts.size(), 1u);
}

// --- The command's guard ------------------------------------------------------------

TEST(DomainLock, GuardHoldsTheLockOfAChangeUntilItsEnd) {
  struct row {
    const char* rule;
    nc::mode mode;
    std::string listed;
    bool locks;
  };
  const row rows[] = {
      {"a change in mode apply of a listed domain", nc::mode::apply, "example.com", true},
      {"a dry run writes nothing and takes no lock", nc::mode::dryrun, "example.com", false},
      {"an unlisted domain names no lock", nc::mode::apply, "example.net", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    nctest::tempDir dir;
    nc::settings cfg;
    cfg.Mode = r.mode;
    cfg.Domains = {r.listed};
    nc::plugin p;
    nctest::startRun(p, {.dir = dir.path, .cfg = std::move(cfg)});
    const std::string path = (fs::path(dir.path) / "namecheap-backups" / ".example.com.lock").string();
    {
      const nc::lockGuard guard(p, "example.com");
      EXPECT_TRUE(guard.held);
      EXPECT_EQ(fs::exists(path), r.locks);
      if (r.locks) {
        EXPECT_LT(holdLock(path), 0) << "another change could take the lock";
      }
    }
    if (r.locks) {
      const int fd = holdLock(path);
      EXPECT_GE(fd, 0) << "the lock outlived the command";
      if (fd >= 0) ::close(fd);
    }
  }
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(DomainLock, DirectoriesItCreatesArePrivateAndOthersKeepTheirMode) {
  const mode_t old = ::umask(022);
  nctest::tempDir dir;
  nctest::fakeClock clock;
  nc::plugin p;
  // A working directory whose parents are missing too.
  const fs::path work = fs::path(dir.path) / "a" / "b";
  nctest::startRun(p, {.time = clock.get(), .dir = work.string()});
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
