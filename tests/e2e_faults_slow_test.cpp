// The shipped program in the local world when things go wrong: a name server
// down or losing every packet, Namecheap unreachable, failing, answering
// garbage or too slowly, a working directory that cannot be written, and a
// crowd of processes of one member at once. These take minutes of real time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "harness.h"
#include "world.h"

namespace nctest {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// Undoes a change to the world when the test ends, however it ends.
struct restoreWorld {
  const world& w;
  std::string verb;
  std::vector<std::string> args;
  ~restoreWorld() { w.script(verb, args); }
};

class e2eFaults : public worldTest {
 protected:
  tempDir work;

  requestSpec spec(std::vector<std::string> lines, std::string domain, std::string mode = "dryrun") {
    requestSpec r;
    r.lines = std::move(lines);
    r.config = {{"domains", {domain}}, {"mode", mode}};
    r.workingDirectory = work.path;
    // The address is given, so that only the API is at stake.
    r.clientIp = "127.0.0.1";
    return r;
  }
};

TEST_F(e2eFaults, aServerThatIsDownKeepsTheChangeFromGoingLive) {
  ASSERT_EQ(w().script("dns", {"2", "stop"}), 0);
  restoreWorld again{w(), "dns", {"2", "start"}};

  // The write succeeds; the confirmation spends its whole minute on the
  // server that refuses every question, and says so.
  const auto r = w().run(spec({"ensure example.net A down 192.0.2.81"}, "example.net", "apply"));
  ASSERT_EQ(r.status, 0) << r.text() << r.errors;
  EXPECT_THAT(r.text(), HasSubstr("\n  not yet served by dns2.registrar-servers.com (no answer: it refused the "
                                  "question: its port is closed) after 60 s: adds A down 192.0.2.81 ttl 1799"));
  EXPECT_THAT(r.text(), HasSubstr("\nNot yet live is not a failure: Namecheap holds the change"));
  const auto events = r.published("changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].value("live", true));
  EXPECT_GE(r.took, std::chrono::seconds(60));

  const auto c = w().run(spec({"check example.net down A"}, "example.net"));
  ASSERT_EQ(c.status, 0) << c.text();
  EXPECT_THAT(c.text(), HasSubstr("\n  dns1.registrar-servers.com: A 192.0.2.81 ttl 1799\n"));
  EXPECT_THAT(c.text(), HasSubstr("\n  dns2.registrar-servers.com: no answer (it refused the question: its port is "
                                  "closed)\n"));
  EXPECT_THAT(c.text(), ::testing::EndsWith("\nNot served by dns2.registrar-servers.com."));
}

TEST_F(e2eFaults, aServerThatDropsEveryPacketCostsThreeSecondsAQuestion) {
  ASSERT_EQ(w().script("dns", {"2", "freeze"}), 0);
  restoreWorld again{w(), "dns", {"2", "thaw"}};

  const auto r = w().run(spec({"check example.com www CNAME"}, "example.com"));
  ASSERT_EQ(r.status, 0) << r.text();
  EXPECT_THAT(r.text(), HasSubstr("\n  dns1.registrar-servers.com: CNAME example.com ttl 1800\n"));
  EXPECT_THAT(r.text(), HasSubstr("\n  dns2.registrar-servers.com: no answer (it did not answer within 3s)\n"));
  EXPECT_THAT(r.text(), ::testing::EndsWith("\nNot served by dns2.registrar-servers.com."));
  // One question to the silent server, bounded at 3 seconds; the one that
  // answers costs next to nothing.
  EXPECT_GE(r.took, std::chrono::milliseconds(2900));
  EXPECT_LT(r.took, std::chrono::seconds(9));
}

TEST_F(e2eFaults, namecheapFailingIsReportedAndNothingIsWritten) {
  struct row {
    const char* name;
    std::vector<std::string> fake;  // empty: the fake is stopped
    std::string reason;
    std::chrono::seconds least{0};
  };
  // The read is tried three times, 2 s and then 5 s apart.
  const std::vector<row> rows = {
      {"unreachable", {}, "Namecheap's API could not be reached", std::chrono::seconds(7)},
      {"HTTP 500", {"--misbehave", "http500"}, "Namecheap's API answered HTTP 500", std::chrono::seconds(7)},
      {"garbage", {"--misbehave", "notXml"}, "Namecheap's answer could not be read", std::chrono::seconds(7)},
      {"slower than 30 seconds", {"--misbehave", "slowHead:35000"}, "Namecheap's API could not be reached",
       std::chrono::seconds(3 * 29 + 7)},
  };
  restoreWorld again{w(), "fake", {"restart"}};
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{c.fake.empty() ? "stop" : "restart"};
    args.insert(args.end(), c.fake.begin(), c.fake.end());
    ASSERT_EQ(w().script("fake", args), 0);
    const auto r = w().run(spec({"ensure example.com A @ 192.0.2.11"}, "example.com", "apply"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.text(), "Refused: example.com's records could not be read: Namecheap did not answer properly (" +
                            c.reason + "), so nothing was changed. Try again in a few minutes.");
    EXPECT_GE(r.took, c.least);
    EXPECT_LT(r.took, c.least + std::chrono::seconds(10)) << "the call was not ended by its time-out";
    EXPECT_FALSE(std::filesystem::exists(work.path + "/namecheap-backups/example.com")) << "a backup was made";
  }
  ASSERT_EQ(w().script("fake", {"restart"}), 0);
  EXPECT_EQ(w().dig("127.0.0.11", "example.com", "A"), std::vector<std::string>{"192.0.2.10"});
}

TEST_F(e2eFaults, aReadOnlyWorkingDirectoryRefusesTheChangeBeforeAnyWrite) {
  const auto before = w().calls();
  const auto hosts = w().records("example.com");
  const auto r = w().run(w().request(spec({"ensure example.com A @ 192.0.2.12"}, "example.com", "apply")), work.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.text(), "Refused: the backup could not be saved in this member's workspace, so nothing was changed.");
  const auto after = w().calls();
  // The domain's lock, taken before the set is read, cannot be made there
  // either: nothing at all reaches Namecheap.
  EXPECT_EQ(after.size(), before.size()) << "a call reached Namecheap";
  EXPECT_EQ(w().records("example.com"), hosts);
  EXPECT_TRUE(r.published("changed").empty());
  EXPECT_TRUE(filesUnder(work.path).empty());
}

// 30 processes of one member started at once, each adding its own record to
// one domain: they share the call log and the backup directory.
TEST_F(e2eFaults, thirtyProcessesAtOnceKeepToTheCallLimitAndKeepEveryBackup) {
  // Namecheap's own limit at the fake: a call over 20 a minute gets HTTP 405.
  ASSERT_EQ(w().script("fake", {"restart", "--limit", "20"}), 0);
  restoreWorld again{w(), "fake", {"restart"}};
  const auto before = w().calls().size();
  std::vector<worldProcess> started;
  for (int i = 0; i < 30; ++i)
    started.push_back(w().start(w().request(
        spec({"ensure example.org TXT p" + std::to_string(i) + " \"one of thirty\""}, "example.org", "apply"))));
  std::vector<worldRun> runs;
  for (auto& p : started) runs.push_back(world::finish(p));

  std::set<std::string> ids;
  for (const auto& r : runs) {
    EXPECT_EQ(r.status, 0) << r.text() << r.errors;
    for (const auto& e : r.published("changed")) ids.insert(e.value("backupId", ""));
  }
  EXPECT_EQ(ids.size(), 30u) << "each change names a backup of its own";

  // Every backup is a file of its own holding the set its process read: the
  // account's A record and the records that the processes before it added,
  // so their sizes run from 1 to 30 when none was lost or overwritten.
  std::set<std::string> files;
  std::multiset<std::size_t> sizes;
  for (const auto& f : filesUnder(work.path + "/namecheap-backups/example.org")) {
    const auto id = std::filesystem::path(f).stem().string();
    files.insert(id);
    const auto b = json::parse(readWhole(f), nullptr, false);
    ASSERT_TRUE(b.is_object()) << f;
    EXPECT_EQ(b.value("id", ""), id);
    sizes.insert(b.value("records", json::array()).size());
  }
  EXPECT_EQ(files, ids);
  std::multiset<std::size_t> expected;
  for (std::size_t n = 1; n <= 30; ++n) expected.insert(n);
  EXPECT_EQ(sizes, expected);
  EXPECT_EQ(w().records("example.org").value("hosts", json::array()).size(), 31u) << "a change was lost";

  // Namecheap's view: no minute holds more than 18 arrivals. A process
  // started among thirty takes a few hundred milliseconds to set up its
  // connection, longer than the pacing's margin, so this holds only because
  // a call is stamped when its request goes out.
  const auto calls = w().calls();
  std::vector<long long> at;
  for (std::size_t i = before; i < calls.size(); ++i) at.push_back(calls[i].at);
  std::sort(at.begin(), at.end());
  EXPECT_EQ(at.size(), 90u) << "a read, a write and a read back for each";
  std::string arrivals;
  for (auto t : at) arrivals += std::to_string(t - at.front()) + " ";
  for (std::size_t i = 0; i < at.size(); ++i) {
    const auto inWindow = std::lower_bound(at.begin(), at.end(), at[i] + 60000) - (at.begin() + i);
    EXPECT_LE(inWindow, 18) << "calls in the minute from call " << i << "; arrivals in ms: " << arrivals;
  }
}

}  // namespace
}  // namespace nctest
