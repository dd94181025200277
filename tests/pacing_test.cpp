// The call log that paces API calls across processes, its decisions driven
// by a fake clock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "clock.h"
#include "fake_namecheap.h"
#include "harness.h"
#include "plugin.h"
#include "test_run.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr long long startMs = 1767268800000;  // 2026-01-01T12:00:00Z

// A clock that moves only when slept on; `duringSleep` stands for what other
// processes do meanwhile, or for a step of the wall clock, which leaves the
// monotonic reading alone.
struct sleepyClock {
  nc::timePoint t{milliseconds(startMs)};
  nc::steadyPoint steady{};
  std::vector<nanoseconds> sleeps;
  std::function<void()> duringSleep;

  nc::clock get() {
    return {[this] { return t; },
            [this](nanoseconds d) {
              sleeps.push_back(d);
              t += std::chrono::duration_cast<nc::timePoint::duration>(d);
              steady += d;
              if (duringSleep) duringSleep();
            },
            [this] { return steady; }};
  }
};

struct pacing : ::testing::Test {
  nctest::tempDir dir;
  sleepyClock clock;
  nc::plugin p;
  // The pacing as a run's client holds it: the plugin's directory and clock,
  // its progress lines and pauses.
  nc::pacing pace{p.dir, p.time, nc::waitingOf(p)};
  std::vector<std::string> lines;

  void SetUp() override {
    nctest::startRun(p, {.out = [this](std::string_view l) { lines.emplace_back(l); },
                         .time = clock.get(),
                         .dir = dir.path});
  }
  std::string logPath() const { return dir.path + "/namecheap-calls.json"; }
  void writeLog(const std::string& text) const { std::ofstream(logPath(), std::ios::trunc) << text; }
  std::string readLog() const {
    std::ifstream in(logPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// The stamp of a call that found room: every call here does.
long long callRoom(nc::pacing& pace) {
  auto stamp = nc::waitForCallRoom(pace);
  EXPECT_TRUE(stamp) << nc::message(stamp.error());
  return stamp.value_or(0);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Stamps as milliseconds relative to the start of the test's clock.
std::string logOf(const std::vector<long long>& offsets) {
  std::string s = "[";
  for (std::size_t i = 0; i < offsets.size(); ++i) s += (i ? "," : "") + std::to_string(startMs + offsets[i]);
  return s + "]";
}

std::vector<long long> repeat(long long offset, int n) { return std::vector<long long>(n, offset); }

std::vector<long long> operator+(std::vector<long long> a, const std::vector<long long>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string unwritableLine(const std::string& file, const std::string& reason) {
  return R"({"status":"the call log )" + file + " could not be written (" + reason +
         R"(), so this member's runs cannot keep their calls under Namecheap's limit of 20 calls a minute","t":"progress"})";
}

std::string waitingLine(std::string_view shown) {
  return "{\"status\":\"waiting " + std::string(shown) +
         " to stay under Namecheap's limit of 20 calls a minute\",\"t\":\"progress\"}\n";
}

struct pacingCase {
  const char* rule;
  std::optional<std::string> log;  // nothing: no file
  std::vector<nanoseconds> sleeps;
  std::vector<std::string> shown;
  std::string after;
};

std::vector<long long> steps(long long from, long long to, long long step) {
  std::vector<long long> v;
  for (long long x = from; x <= to; x += step) v.push_back(x);
  return v;
}

TEST_F(pacing, Decisions) {
  const pacingCase cases[] = {
      {"no log: no wait, one stamp", std::nullopt, {}, {}, logOf({0})},
      {"17 in the window: no wait", logOf(steps(-17000, -1000, 1000)), {}, {}, logOf(steps(-17000, 0, 1000))},
      {"18, the oldest 50 s old: 10.1 s", logOf(std::vector<long long>{-50000} + repeat(-10000, 17)), {10100ms},
       {"10s"}, logOf(std::vector<long long>{-50000} + repeat(-10000, 17) + std::vector<long long>{10100})},
      {"25 in the window: the eighth-oldest decides", logOf(steps(-59000, -35000, 1000)), {8100ms}, {"8s"},
       logOf(steps(-59000, -35000, 1000) + std::vector<long long>{8100})},
      {"60 s old or older no longer counts, and is kept for the day",
       logOf(std::vector<long long>{-60000, -61000} + repeat(-1000, 16)), {}, {},
       logOf(std::vector<long long>{-61000, -60000} + repeat(-1000, 16) + std::vector<long long>{0})},
      {"a day old or older is dropped", logOf({-86400001, -86400000, -86399999}), {}, {}, logOf({-86399999, 0})},
      {"a wait under a second is slept in full and not told of", logOf(repeat(-59101, 18)), {999ms}, {},
       logOf(repeat(-59101, 18) + std::vector<long long>{999})},
      {"a wait of a second is told of", logOf(repeat(-59100, 18)), {1000ms}, {"1s"},
       logOf(repeat(-59100, 18) + std::vector<long long>{1000})},
      {"a half second rounds away from zero", logOf(std::vector<long long>{-49600} + repeat(-1000, 17)), {10500ms},
       {"11s"}, logOf(std::vector<long long>{-49600} + repeat(-1000, 17) + std::vector<long long>{10500})},
      // Past the capped wait they are kept as calls of a minute ago.
      {"stamps from a clock ahead: a minute and its margin at most, then they no longer count",
       logOf(repeat(30000, 18)), {60100ms}, {"1m0s"}, logOf(repeat(100, 18) + std::vector<long long>{60100})},
      {"a wall clock an hour behind the stamps waits no longer", logOf(repeat(3600000, 18)), {60100ms}, {"1m0s"},
       logOf(repeat(100, 18) + std::vector<long long>{60100})},
      {"a stamp from a clock ahead is kept in order", logOf({-1000, 5000}), {}, {}, logOf({-1000, 0, 5000})},
      {"stamps out of order come back sorted", logOf({-3000, -1000, -2000}), {}, {}, logOf({-3000, -2000, -1000, 0})},
      {"null counts as empty", "null", {}, {}, logOf({0})},
      {"an object counts as empty", "{\"a\":1}", {}, {}, logOf({0})},
      {"text that is not JSON counts as empty", "[1,2", {}, {}, logOf({0})},
      {"an array of other things counts as empty", logOf(repeat(-1000, 18)).replace(1, 0, "\"x\","), {}, {},
       logOf({0})},
      {"a fraction counts as empty", "[1767268799000.5]", {}, {}, logOf({0})},
      {"an exponent counts as empty", "[1767268799e3]", {}, {}, logOf({0})},
      {"a leading zero counts as empty", "[01767268799000]", {}, {}, logOf({0})},
      {"an integer out of range counts as empty", "[99999999999999999999]", {}, {}, logOf({0})},
      {"a trailing comma counts as empty", std::string("[1767268799000,]"), {}, {}, logOf({0})},
      {"a nested array counts as empty", "[[1767268799000]]", {}, {}, logOf({0})},
      {"text after the array counts as empty", logOf({-1000}) + "x", {}, {}, logOf({0})},
      {"an empty file counts as empty", "", {}, {}, logOf({0})},
      {"white space between the stamps is read", " [ 1767268799000 ,\n1767268799500 ]\n", {}, {},
       logOf({-1000, -500, 0})},
      {"the empty array is read", "[]", {}, {}, logOf({0})},
      {"the most negative integer is read, and dropped as old", "[-9223372036854775808]", {}, {}, logOf({0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    clock = sleepyClock{};
    lines.clear();
    std::filesystem::remove(logPath());
    if (c.log) writeLog(*c.log);
    callRoom(pace);
    EXPECT_EQ(clock.sleeps, c.sleeps);
    std::vector<std::string> shown;
    for (const auto& s : c.shown) shown.push_back(waitingLine(s));
    EXPECT_EQ(lines, shown);
    EXPECT_EQ(readLog(), c.after);
  }
}

// The hour's and the day's budgets: 630 and 7,200 calls, of which a call
// before a change's backup leaves 12 to the change's write and read-backs.
struct budgetCase {
  const char* rule;
  std::string log;
  bool pastBackup;
  std::vector<nanoseconds> sleeps;
  std::vector<std::string> shown;
  std::string refusal;  // empty: the call is logged
};

std::string refusalOf(const char* made, const char* window, const char* kept, const char* rate, const char* allowed,
                      const char* roomAt) {
  return "this workspace has made " + std::string(made) + " calls to Namecheap's API in the last " + window +
         " and makes at most " + kept + " " + rate + ", under Namecheap's limit of " + allowed +
         " calls " + rate + ", which every member and tool using this account shares; the next call has room at " +
         roomAt;
}

TEST_F(pacing, HourAndDayBudgets) {
  const auto hourLine = [](const char* wait) {
    return "{\"status\":\"waiting " + std::string(wait) +
           " to stay under Namecheap's limit of 700 calls an hour\",\"t\":\"progress\"}\n";
  };
  const budgetCase cases[] = {
      {"617 in the hour: a call before a backup goes", logOf(repeat(-1800000, 617)), false, {}, {}, ""},
      {"618 in the hour: a call before a backup is refused at once, with when room comes",
       logOf(repeat(-1800000, 618)), false, {}, {},
       refusalOf("618", "hour", "618", "an hour", "700", "2026-01-01 12:30:01 UTC")},
      {"618 in the hour: a call past the backup goes", logOf(repeat(-1800000, 618)), true, {}, {}, ""},
      {"630 in the hour: a call past the backup is refused too", logOf(repeat(-1800000, 630)), true, {}, {},
       refusalOf("630", "hour", "630", "an hour", "700", "2026-01-01 12:30:01 UTC")},
      {"an hour old no longer counts for the hour", logOf(repeat(-3600000, 630)), false, {}, {}, ""},
      {"room in the hour within the minute's wait is waited for, told as the hour's",
       logOf(std::vector<long long>{-3550000} + repeat(-1800000, 617)), false, {50100ms}, {hourLine("50s")}, ""},
      {"room in the hour just past the minute's wait is refused",
       logOf(std::vector<long long>{-3539899} + repeat(-1800000, 617)), false, {}, {},
       refusalOf("618", "hour", "618", "an hour", "700", "2026-01-01 12:01:01 UTC")},
      {"7,188 in the day: a call before a backup is refused, with the morning's time",
       logOf(repeat(-43200000, 7188)), false, {}, {},
       refusalOf("7,188", "day", "7,188", "a day", "8,000", "2026-01-02 00:00:01 UTC")},
      {"7,199 in the day: a call past the backup goes", logOf(repeat(-43200000, 7199)), true, {}, {}, ""},
      {"the minute full and the hour spent: refused without a wait",
       logOf(repeat(-1800000, 600) + repeat(-1000, 18)), false, {}, {},
       refusalOf("618", "hour", "618", "an hour", "700", "2026-01-01 12:30:01 UTC")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    clock = sleepyClock{};
    lines.clear();
    pace.pastBackup = c.pastBackup;
    writeLog(c.log);
    const auto stamp = nc::waitForCallRoom(pace);
    EXPECT_EQ(clock.sleeps, c.sleeps);
    EXPECT_EQ(lines, c.shown);
    if (c.refusal.empty()) {
      EXPECT_TRUE(stamp) << nc::message(stamp.error());
      continue;
    }
    ASSERT_FALSE(stamp);
    const nc::apiError* e = nc::asApiError(stamp.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Failure, nc::callFailure::overBudget);
    EXPECT_EQ(e->Outcome, nc::callOutcome::notSent);
    EXPECT_EQ(e->Error(), c.refusal);
    EXPECT_EQ(readLog(), c.log) << "a refused call is not logged";
  }
}

TEST_F(pacing, StampIsTruncatedToTheMillisecond) {
  clock.t += 999us;
  callRoom(pace);
  EXPECT_EQ(readLog(), logOf({0}));
}

TEST_F(pacing, LogIsCreatedForTheOwnerOnly) {
  callRoom(pace);
  struct stat st {};
  ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(pacing, StampsLoggedDuringTheSleepAreKeptAndCounted) {
  // The oldest stamp leaves after 10.1 s; meanwhile another process logs two
  // calls. On waking the window holds 17 + 2, so the call waits again, for
  // the next of the old stamps, and the other process's stamps stay.
  writeLog(logOf(std::vector<long long>{-50000} + repeat(-40000, 17)));
  clock.duringSleep = [this] {
    if (clock.sleeps.size() == 1) writeLog(logOf(repeat(-40000, 17) + repeat(5000, 2)));
  };
  callRoom(pace);
  EXPECT_EQ(clock.sleeps, (std::vector<nanoseconds>{10100ms, 10000ms}));
  EXPECT_EQ(lines, (std::vector<std::string>{waitingLine("10s"), waitingLine("10s")}));
  EXPECT_EQ(readLog(), logOf(repeat(-40000, 17) + std::vector<long long>{5000, 5000, 20100}));
}

TEST_F(pacing, OneProcessMakesAtMost18CallsAMinute) {
  std::vector<long long> made;
  for (int i = 0; i < 60; ++i) {
    const std::size_t before = clock.sleeps.size();
    callRoom(pace);
    EXPECT_LE(clock.sleeps.size() - before, 1u) << "a single wait per call, no polling";
    made.push_back(std::chrono::duration_cast<milliseconds>(clock.t.time_since_epoch()).count());
    clock.t += 700ms;  // the call itself
  }
  for (std::size_t i = 0; i + 18 < made.size(); ++i) EXPECT_GE(made[i + 18] - made[i], 60000) << "at call " << i;
  EXPECT_EQ(lines.size(), clock.sleeps.size());
}

struct restampCase {
  const char* rule;
  std::optional<std::string> log;  // before; nothing: no file
  long long stamp;                 // the call's stamp, as an offset
  milliseconds later;              // how long after the start its exchange ends
  std::string after;
};

TEST_F(pacing, StampMovesToTheEndOfTheExchange) {
  const restampCase cases[] = {
      {"the call's own stamp moves", logOf({-1000, 0}), 0, 250ms, logOf({-1000, 250})},
      {"one of equal stamps moves, the others stay", logOf({0, 0, 100}), 0, 250ms, logOf({0, 100, 250})},
      {"a stamp lost meanwhile is logged again", std::nullopt, 0, 250ms, logOf({250})},
      {"a damaged log counts as empty", std::string("[1,"), 0, 250ms, logOf({250})},
      {"stamps a day old are dropped, those of the day kept", logOf({-86400000, -61000, 0}), 0, 1500ms,
       logOf({-61000, 1500})},
      {"no time passed: nothing changes", logOf({0, 0}), 0, 0ms, logOf({0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    std::filesystem::remove(logPath());
    if (c.log) writeLog(*c.log);
    clock.t = nc::timePoint{milliseconds(startMs) + c.later};
    nc::restampCall(pace, {startMs + c.stamp});
    EXPECT_EQ(readLog(), c.after);
  }
}

TEST_F(pacing, WallClockSteppedBackDuringTheWaitAddsNoMoreThanTheMinute) {
  // 18 calls 10 s ago: a wait of 50.1 s. During it the wall clock is set back
  // an hour and another process logs two calls at the new time, so every old
  // stamp now looks an hour ahead. The call still goes once a minute and its
  // margin of real time have passed; by then the old calls have left
  // Namecheap's minute and are kept for the hour and the day as calls of a
  // minute ago, and the other process's are kept as they are.
  writeLog(logOf(repeat(-10000, 18)));
  clock.duringSleep = [this] {
    if (clock.sleeps.size() != 1) return;
    clock.t -= std::chrono::hours(1);
    writeLog(logOf(repeat(-10000, 18) + repeat(50100 - 3600000, 2)));
  };
  callRoom(pace);
  EXPECT_EQ(clock.sleeps, (std::vector<nanoseconds>{50100ms, 10000ms}));
  EXPECT_EQ(lines, (std::vector<std::string>{waitingLine("50s"), waitingLine("10s")}));
  EXPECT_EQ(readLog(), logOf(repeat(100 - 3600000, 18) + repeat(50100 - 3600000, 2) +
                             std::vector<long long>{60100 - 3600000}));
}

TEST_F(pacing, CallsLoggedDuringACappedWaitStillCount) {
  // As above, but the other processes log 18 calls at the new time during
  // the wait: dropping the old stamps leaves a full window, so the call waits
  // for the eighteenth newest of those instead of going past them.
  writeLog(logOf(repeat(-10000, 18)));
  clock.duringSleep = [this] {
    if (clock.sleeps.size() != 1) return;
    clock.t -= std::chrono::hours(1);
    writeLog(logOf(repeat(-10000, 18) + repeat(50100 - 3600000, 18)));
  };
  callRoom(pace);
  EXPECT_EQ(clock.sleeps, (std::vector<nanoseconds>{50100ms, 10000ms, 50100ms}));
  // By then the other processes' calls have left the minute too.
  EXPECT_EQ(readLog(), logOf(repeat(50100 - 3600000, 18) + repeat(50200 - 3600000, 18) +
                             std::vector<long long>{110200 - 3600000}));
}

TEST_F(pacing, LogIsReplacedWholeNotRewrittenInPlace) {
  // A second name for the old log's file keeps the old content: the new log
  // is a new file put in its place, so no reader ever meets a cut one.
  writeLog(logOf({-1000}));
  const std::string other = dir.path + "/other-name";
  ASSERT_EQ(::link(logPath().c_str(), other.c_str()), 0);
  callRoom(pace);
  EXPECT_EQ(readLog(), logOf({-1000, 0}));
  EXPECT_EQ(fileText(other), logOf({-1000}));

  // Nothing but the log, its lock and that other name is left in the directory.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"namecheap-calls.json", "namecheap-calls.json.lock", "other-name"}));
}

struct oddLogCase {
  const char* rule;
  std::function<void(const std::string& log, const std::string& elsewhere)> make;
};

TEST_F(pacing, OnlyARegularFileOfBoundedSizeIsReadAndALinkIsReplaced) {
  const std::string elsewhere = dir.path + "/elsewhere";
  const oddLogCase cases[] = {
      {"a FIFO does not block the call", [](const std::string& log, const std::string&) { ::mkfifo(log.c_str(), 0600); }},
      {"a link to /dev/zero counts as empty",
       [](const std::string& log, const std::string&) { std::filesystem::create_symlink("/dev/zero", log); }},
      {"a link to a file: the file is never written",
       [](const std::string& log, const std::string& other) {
         std::ofstream(other) << logOf(repeat(-1000, 18));
         std::filesystem::create_symlink(other, log);
       }},
      {"a dangling link: no file is created where it points",
       [](const std::string& log, const std::string& other) { std::filesystem::create_symlink(other, log); }},
      {"a log of 50 MB counts as damaged",
       [](const std::string& log, const std::string&) {
         std::ofstream out(log);
         out << '[';
         const std::string stamp = std::to_string(startMs - 1000) + ",";
         for (std::size_t n = 0; n < 50'000'000 / stamp.size(); ++n) out << stamp;
         out << startMs - 1000 << ']';
       }},
      {"a log just over 512 KiB counts as damaged",
       [](const std::string& log, const std::string&) {
         std::string text = logOf(repeat(-1000, 18));
         text.insert(1, 512 * 1024 - text.size() + 1, ' ');
         std::ofstream(log) << text;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    std::filesystem::remove(logPath());
    std::filesystem::remove(elsewhere);
    c.make(logPath(), elsewhere);
    const bool elsewhereBefore = std::filesystem::exists(elsewhere);
    const std::string elsewhereText = elsewhereBefore ? fileText(elsewhere) : "";

    // In a child of its own, so that a call that blocks ends in the alarm
    // rather than in a hung test.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(20);
      callRoom(pace);
      ::_exit(clock.sleeps.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "the call did not go ahead (signal " << WTERMSIG(status) << ")";
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the call waited";
    }

    // Read only when it is a plain file: opening a FIFO here would block the test.
    const bool regular = std::filesystem::is_regular_file(std::filesystem::symlink_status(logPath()));
    EXPECT_TRUE(regular) << "the log was not replaced by a plain file";
    if (regular) {
      const std::string text = readLog();
      EXPECT_EQ(text.size() < 4096 ? text : std::to_string(text.size()) + " bytes", logOf({0}));
    }
    EXPECT_EQ(std::filesystem::exists(elsewhere), elsewhereBefore);
    if (elsewhereBefore) {
      EXPECT_EQ(fileText(elsewhere), elsewhereText);
    }
  }
}

TEST_F(pacing, LogThatCannotBeReplacedLeavesNoTemporaryFile) {
  // A directory where the log goes: the new log cannot be put in its place,
  // the call still goes at once, and the temporary file is taken away.
  std::filesystem::create_directory(logPath());
  callRoom(pace);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_TRUE(std::filesystem::is_directory(logPath()));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"namecheap-calls.json", "namecheap-calls.json.lock"}));
}

TEST_F(pacing, UnwritableDirectoryDoesNotStopTheCall) {
  p.dir = dir.path + "/no/such/directory";
  callRoom(pace);
  nc::restampCall(pace, {callRoom(pace) - 1});
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_FALSE(std::filesystem::exists(p.dir));
  // Said once a run, however often the log fails.
  EXPECT_EQ(lines, (std::vector<std::string>{unwritableLine(p.dir + "/namecheap-calls.json",
                                                            "No such file or directory") +
                                             "\n"}));
}

// Whole runs of the program whose call log cannot be written, each for a
// reason of its own; the calls still go out.
TEST(callLogUnwritable, SaidOnceARunWithTheFileAndTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  nctest::fakeNamecheap fake;
  ASSERT_TRUE(fake.start());
  fake.putDomain({"example.com", true, "", {{"@", "A", "192.0.2.1", 10, 1800}}});
  struct row {
    const char* rule;
    std::vector<std::string> wrapper;  // the program runs under it
    std::string reason;
    bool traced = false;  // LeakSanitizer cannot run under ptrace
  };
  const row rows[] = {
      {"a read-only working directory",
       {"unshare", "--mount", "/bin/sh", "-c", "mount -o bind,ro \"$1\" \"$1\" && shift && exec \"$@\"", "sh",
        "DIR"},
       "Read-only file system"},
      {"a full disk",
       {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync", "-e", "inject=fdatasync:error=ENOSPC"},
       "No space left on device", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    nctest::tempDir dir;
    std::vector<std::string> argv;
    for (const auto& w : r.wrapper) argv.push_back(w == "DIR" ? dir.path : w);
    argv.insert(argv.end(), {nctest::runDeployed, fake.endpoint(), fake.addressService()});
    const std::string request =
        R"({"work":[{"instruction":"list example.com"},{"instruction":"list example.com"}],)"
        R"("config":{"domains":["example.com"]},"connections":{"namecheap":{"fields":{"apiUser":"alice",)"
        R"("apiKey":")" + fake.account().ApiKey + R"(","clientIp":"198.51.100.7"}}},"workingDirectory":")" + dir.path +
        R"("})";
    fake.clearRequests();
    std::vector<std::string> env;
    if (r.traced) {
      const char* asan = std::getenv("ASAN_OPTIONS");
      env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
    }
    const auto out = nctest::runCommand(argv, env, request);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(fake.calls().size(), 2u);
    std::vector<std::string> said;
    for (const auto& l : out.lines)
      if (l.find("call log") != std::string::npos) said.push_back(l);
    EXPECT_EQ(said, (std::vector<std::string>{unwritableLine(dir.path + "/namecheap-calls.json", r.reason)}));
  }
}

}  // namespace
