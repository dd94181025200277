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
  EXPECT_THAT(r.text(), HasSubstr("\n  not yet served by dns2.registrar-servers.com (no answer: it did not answer "
                                  "within 3s) after 60 s: adds A down 192.0.2.81 ttl 1799"));
  EXPECT_THAT(r.text(), HasSubstr("\nNot yet live is not a failure: Namecheap holds the change"));
  const auto events = r.published("changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].value("live", true));
  EXPECT_GE(r.took, std::chrono::seconds(60));

  const auto c = w().run(spec({"check example.net down A"}, "example.net"));
  ASSERT_EQ(c.status, 0) << c.text();
  EXPECT_THAT(c.text(), HasSubstr("\n  dns1.registrar-servers.com: A 192.0.2.81 ttl 1799\n"));
  EXPECT_THAT(c.text(), HasSubstr("\n  dns2.registrar-servers.com: no answer (it did not answer within 3s)\n"));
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
  const std::vector<row> rows = {
      {"unreachable", {}, "Namecheap's API could not be reached."},
      {"HTTP 500", {"--misbehave", "http500"}, "Namecheap's API answered HTTP 500."},
      {"garbage", {"--misbehave", "notXml"}, "Namecheap's answer could not be read."},
      {"slower than 30 seconds", {"--misbehave", "slowHead:35000"}, "Namecheap's API could not be reached.",
       std::chrono::seconds(29)},
  };
  restoreWorld again{w(), "fake", {"restart"}};
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{c.fake.empty() ? "stop" : "restart"};
    args.insert(args.end(), c.fake.begin(), c.fake.end());
    ASSERT_EQ(w().script("fake", args), 0);
    const auto r = w().run(spec({"ensure example.com A @ 192.0.2.11"}, "example.com", "apply"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.text(), "Refused: example.com's records could not be read (" + c.reason +
                            "), so nothing was changed. Run setup to see what is missing.");
    EXPECT_GE(r.took, c.least);
    EXPECT_LT(r.took, c.least + std::chrono::seconds(10)) << "the call was not ended by its time-out";
    EXPECT_FALSE(std::filesystem::exists(work.path + "/namecheap-backups"));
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
  ASSERT_EQ(after.size(), before.size() + 1) << "only the read of the set reaches Namecheap";
  EXPECT_EQ(after.back().command, "namecheap.domains.dns.getHosts");
  EXPECT_EQ(w().records("example.com"), hosts);
  EXPECT_TRUE(r.published("changed").empty());
  EXPECT_TRUE(filesUnder(work.path).empty());
}

// 30 processes of one member started at once, each making the same change:
// they share the call log and the backup directory.
TEST_F(e2eFaults, thirtyProcessesAtOnceKeepToTheCallLimitAndKeepEveryBackup) {
  const auto before = w().calls().size();
  const std::string request =
      w().request(spec({"ensure example.org TXT @ \"thirty at once\""}, "example.org", "apply"));
  std::vector<worldProcess> started;
  for (int i = 0; i < 30; ++i) started.push_back(w().start(request));
  std::vector<worldRun> runs;
  for (auto& p : started) runs.push_back(world::finish(p));

  std::set<std::string> ids;
  std::size_t written = 0;
  for (const auto& r : runs) {
    ASSERT_EQ(r.status, 0) << r.text() << r.errors;
    for (const auto& e : r.published("changed")) {
      ++written;
      ids.insert(e.value("backupId", ""));
    }
  }
  EXPECT_GE(written, 1u);
  EXPECT_EQ(ids.size(), written) << "two processes were given one backup id";

  // Every backup is its own file and holds the set as it was before any
  // write: the one A record of the account.
  const std::string dir = work.path + "/namecheap-backups/example.org";
  std::set<std::string> files;
  for (const auto& f : filesUnder(dir)) {
    const auto id = std::filesystem::path(f).stem().string();
    files.insert(id);
    const auto b = json::parse(readWhole(f), nullptr, false);
    ASSERT_TRUE(b.is_object()) << f;
    EXPECT_EQ(b.value("id", ""), id);
    EXPECT_EQ(b.value("records", json()), json::parse(R"([{"type":"A","host":"@","value":"192.0.2.30","ttl":1799}])"))
        << f;
  }
  EXPECT_EQ(files, ids);

  // Namecheap's view: no 60 seconds hold more than 18 calls.
  const auto calls = w().calls();
  std::vector<long long> at;
  for (std::size_t i = before; i < calls.size(); ++i) at.push_back(calls[i].at);
  std::sort(at.begin(), at.end());
  for (std::size_t i = 0; i < at.size(); ++i) {
    const auto inWindow = std::lower_bound(at.begin(), at.end(), at[i] + 60000) - (at.begin() + i);
    EXPECT_LE(inWindow, 18) << "calls in the 60 seconds from call " << i;
  }
  EXPECT_THAT(w().dig("127.0.0.12", "example.org", "TXT"), ::testing::Contains("\"thirty at once\""));
}

}  // namespace
}  // namespace nctest
