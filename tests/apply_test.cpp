// The record-changing commands through `run`, in both modes, against the fake
// Namecheap server: the dry run, the whole road of an applied change with its
// lines in order, the failures after a backup, and the refusals that must
// leave everything untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

#include "dns_fake.h"
#include "fake_namecheap.h"
#include "harness.h"
#include "json.h"
#include "main.h"
#include "text.h"
#include "tries.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using nctest::fakeDomain;
using nctest::fakeHost;

// One decoded message line.
struct message {
  nc::jsonValue v;
  [[nodiscard]] std::string text(std::string_view name) const {
    for (const auto& m : v.members)
      if (m.name == name) return m.value.text;
    return "";
  }
  [[nodiscard]] const nc::jsonValue* member(std::string_view name) const {
    for (const auto& m : v.members)
      if (m.name == name) return &m.value;
    return nullptr;
  }
  [[nodiscard]] std::string kind() const {
    std::string t = text("t");
    return t == "publish" ? "publish " + text("type") : t;
  }
};

const std::string notChecked =
    "Not checked on the name servers: example.com's name servers could not be found (none was found). `check "
    "example.com <host> <type>` asks them later.";

struct applyTest : ::testing::Test {
  nctest::tempDir dir;
  nctest::fakeNamecheap fake;
  nctest::fakeClock clock;  // 2026-01-01T12:00:00Z
  std::chrono::milliseconds httpTimeout = nc::deployedHTTPTimeout;  // as the program runs
  bool sandbox = false;

  void SetUp() override {
    ASSERT_TRUE(fake.start());
    fake.putDomain(fakeDomain{"example.com", true, "", {fakeHost{"@", "A", "192.0.2.1", 10, 1800}}});
  }

  std::string request(const std::vector<std::string>& lines, const std::string& mode) const {
    std::string work;
    for (const auto& l : lines) work += std::string(work.empty() ? "" : ",") + R"({"instruction":)" + nc::jsonString(l) + "}";
    return R"({"work":[)" + work + R"(],"config":{"domains":["example.com"],"mode":")" + mode +
           (sandbox ? R"(","sandbox":true)" : R"(")") + R"(},"connections":{"namecheap":{"fields":{"apiUser":"alice","apiKey":)" +
           nc::jsonString(fake.account().ApiKey) + R"(,"clientIp":"198.51.100.7"}}},"workingDirectory":)" +
           nc::jsonString(dir.path) + "}";
  }

  std::vector<message> run(const std::vector<std::string>& lines, const std::string& mode, int wantStatus = 0) {
    nc::deployment env = nctest::deploymentFor(fake);
    env.findAuthServers = [](const std::string&) { return nc::serverList(std::unexpected(std::string("none was found"))); };
    env.httpTimeout = httpTimeout;
    auto out = nctest::runInProcess(request(lines, mode), clock, env);
    EXPECT_EQ(out.status, wantStatus);
    std::vector<message> msgs;
    for (const auto& l : out.lines) {
      auto v = nc::parseJson(l);
      EXPECT_TRUE(v) << l;
      if (v) msgs.push_back({std::move(*v)});
    }
    return msgs;
  }

  std::vector<std::string> kinds(const std::vector<message>& msgs) const {
    std::vector<std::string> k;
    for (const auto& m : msgs) k.push_back(m.kind());
    return k;
  }

  std::size_t writes() const {
    std::size_t n = 0;
    for (const auto& c : fake.calls()) n += c.command() == "namecheap.domains.dns.setHosts";
    return n;
  }

  bool backupsExist() const { return fs::exists(fs::path(dir.path) / "namecheap-backups" / "example.com"); }

  // A backup of example.com, as an earlier run (or a person) left it.
  void putBackup(const std::string& id, const std::string& records, const std::string& emailType = "") const {
    const fs::path bdir = fs::path(dir.path) / "namecheap-backups" / "example.com";
    fs::create_directories(bdir);
    std::ofstream(bdir / (id + ".json")) << R"({"id":")" << id << R"(","domain":"example.com","emailType":")"
                                         << emailType << R"(","records":[)" << records << "]}";
  }

  // The hosts the fake holds for example.com, as it holds them.
  std::vector<std::string> heldNames() const {
    std::vector<std::string> names;
    const auto held = fake.domain("example.com");
    for (const auto& h : held->Hosts) names.push_back(h.Name);
    return names;
  }

  // The parameter of the last write.
  std::string written(std::string_view name) const {
    const auto calls = fake.calls();
    for (auto c = calls.rbegin(); c != calls.rend(); ++c)
      if (c->command() == setHosts) return c->param(name).value_or("(not sent)");
    return "(no write)";
  }

  // Whether a change of example.com in another process would find its lock
  // held: an flock(2) belongs to an open file, so one opened here is kept
  // apart from the run's as another process's would be.
  bool domainLocked() const {
    const fs::path lockFile = fs::path(dir.path) / "namecheap-backups" / ".example.com.lock";
    const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
  }

  // Writes the fake holds back (`lateWrite`) land once the run's clock
  // passes `at`, in the sleep that passes it; `lockedAtLanding` tells, for
  // each landing, whether the domain was locked then.
  std::vector<bool> lockedAtLanding;
  void landWritesAt(nc::timePoint at) {
    lockedAtLanding.clear();
    clock.onSleep = [this, at](std::chrono::nanoseconds d) {
      if (clock.t + d >= at && fake.landLateWrites() > 0) lockedAtLanding.push_back(domainLocked());
    };
  }

  static constexpr const char* getHosts = "namecheap.domains.dns.getHosts";
  static constexpr const char* setHosts = "namecheap.domains.dns.setHosts";
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& c : fake.calls()) out.push_back(c.command());
    return out;
  }
  void resetDomain() {
    fake.misbehave({});
    fake.onSetHosts({});
    fake.putDomain(fakeDomain{"example.com", true, "", {fakeHost{"@", "A", "192.0.2.1", 10, 1800}}});
    fake.clearRequests();
  }

  // The domain as it began, at 12:01 with no backup and no calls logged (a
  // run of its own), its first write failing with `first` (whose fault lasts
  // `delay`) and the same set written again with `again`.
  void failTwoWrites(nctest::fault first, std::chrono::milliseconds delay, nctest::fault again) {
    resetDomain();
    clock.t = nc::timePoint{std::chrono::seconds{1767268800 + 60}};
    fs::remove_all(fs::path(dir.path) / "namecheap-backups");
    fs::remove(fs::path(dir.path) / "namecheap-calls.json");
    fake.misbehave({first, 1, delay, 0, setHosts});
    fake.planFaults([again](const nctest::fakeRequest& q) {
      return q.command() == setHosts ? nctest::misbehaviour{again} : nctest::misbehaviour{};
    });
  }
};

TEST_F(applyTest, DryRunShowsTheChangeAndTouchesNothing) {
  auto msgs = run({"ensure example.com A www 192.0.2.10"}, "dryrun");
  ASSERT_EQ(kinds(msgs), (std::vector<std::string>{"progress", "result"}));
  EXPECT_EQ(msgs[1].text("output"),
            "Dry run for example.com: nothing was changed. adds A www 192.0.2.10 ttl 1799.\nBefore (1 records):\n  A @ "
            "192.0.2.1 ttl 1800\nAfter (2 records):\n  A @ 192.0.2.1 ttl 1800\n  A www 192.0.2.10 ttl 1799\nTo make "
            "the change, a person sets this member's mode to apply; then send the same command again.");
  EXPECT_EQ(writes(), 0u);
  EXPECT_FALSE(backupsExist());
  EXPECT_EQ(fake.domain("example.com")->Hosts.size(), 1u);
}

// A dry run of a request whose items build on each other shows each on the
// set as the earlier ones would leave it, as the apply makes them; the set is
// read once, and an item on another domain or a refused one changes nothing.
TEST_F(applyTest, ADryRunOfAWholeRequestShowsWhatTheApplyWouldDo) {
  fake.putDomain(fakeDomain{"example.com", true, "", {fakeHost{"www", "CNAME", "example.net.", 10, 1800}}});
  auto msgs = run({"remove example.com CNAME www", "ensure example.com A www 192.0.2.300",
                   "ensure example.com A www 192.0.2.7", "ensure example.com TXT www hello"},
                  "dryrun", 1);
  const std::string out = msgs.back().text("error");
  EXPECT_NE(out.find("1. Dry run for example.com: nothing was changed. removes CNAME www example.net. ttl 1800.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n\n2. Refused: an A record's value"), std::string::npos) << out;
  // The set emptied gets the parking records, which give way.
  EXPECT_NE(out.find("3. Dry run for example.com: nothing was changed. adds A www 192.0.2.7 ttl 1799; removes CNAME "
                     "www parkingpage.namecheap.com. ttl 1799.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("4. Dry run for example.com: nothing was changed. adds TXT www \"hello\" ttl 1799.\nBefore (2 "
                     "records):\n  URL @ http://www.example.com/ ttl 1799\n  A www 192.0.2.7 ttl 1799\nAfter"),
            std::string::npos)
      << out;
  EXPECT_EQ(commands(), std::vector<std::string>{getHosts});
  EXPECT_EQ(writes(), 0u);
}

TEST_F(applyTest, EnsureInModeApplyFollowsTheWholeRoad) {
  auto msgs = run({"ensure example.com A www 192.0.2.10 300"}, "apply");
  ASSERT_EQ(kinds(msgs), (std::vector<std::string>{"progress", "progress", "publish changed", "publish record", "result"}));
  EXPECT_EQ(msgs[0].text("status"), "namecheap: 1 command(s), mode apply");
  EXPECT_EQ(msgs[1].text("status"), "writing 2 records for example.com (backup 20260101T120000Z)");

  const nc::jsonValue* changed = msgs[2].member("payload");
  ASSERT_NE(changed, nullptr);
  message payload{*changed};
  EXPECT_EQ(payload.text("domain"), "example.com");
  EXPECT_EQ(payload.text("command"), "ensure");
  EXPECT_EQ(payload.text("backupId"), "20260101T120000Z");
  ASSERT_EQ(payload.member("added")->items.size(), 1u);
  EXPECT_EQ(payload.member("added")->items[0].text, "A www 192.0.2.10 ttl 300");
  EXPECT_TRUE(payload.member("changed")->items.empty());
  EXPECT_EQ(payload.member("changed")->t, nc::jsonValue::type::array) << "an empty list is an array, never null";
  EXPECT_FALSE(payload.member("live")->boolean);

  message record{*msgs[3].member("payload")};
  EXPECT_EQ(record.text("action"), "added");
  EXPECT_EQ(record.text("recordType"), "A");
  EXPECT_EQ(record.text("host"), "www");
  EXPECT_EQ(record.text("value"), "192.0.2.10");

  EXPECT_EQ(msgs[4].text("output"),
            "example.com: adds A www 192.0.2.10 ttl 300.\nBackup 20260101T120000Z holds the set before; `restore "
            "example.com 20260101T120000Z` puts it back.\nNow (2 records, every earlier record checked present):\n  A @ "
            "192.0.2.1 ttl 1800\n  A www 192.0.2.10 ttl 300\n" +
                notChecked);

  // The fake now holds the new set, and the backup holds the old one.
  const auto d = fake.domain("example.com");
  ASSERT_EQ(d->Hosts.size(), 2u);
  EXPECT_EQ(d->Hosts[1].Address, "192.0.2.10");
  EXPECT_TRUE(fs::exists(fs::path(dir.path) / "namecheap-backups" / "example.com" / "20260101T120000Z.json"));
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].command(), "namecheap.domains.dns.getHosts");
  EXPECT_EQ(calls[1].command(), "namecheap.domains.dns.setHosts");
  EXPECT_EQ(calls[2].command(), "namecheap.domains.dns.getHosts");
}

TEST_F(applyTest, RemoveAndRestoreOfABackupMadeByAnEarlierRun) {
  run({"ensure example.com TXT @ \"v=spf1 -all\""}, "apply");
  clock.t += std::chrono::seconds(5);
  auto msgs = run({"remove example.com A @"}, "apply");
  ASSERT_FALSE(msgs.empty());
  EXPECT_TRUE(msgs.back().text("output").starts_with("example.com: removes A @ 192.0.2.1 ttl 1800.\nBackup 20260101T120005Z"))
      << msgs.back().text("output");
  ASSERT_EQ(fake.domain("example.com")->Hosts.size(), 1u);

  // The first backup holds the set before both changes.
  msgs = run({"restore example.com 20260101T120000Z"}, "apply");
  const std::string out = msgs.back().text("output");
  EXPECT_TRUE(out.starts_with("example.com: adds A @ 192.0.2.1 ttl 1800; removes TXT @ \"v=spf1 -all\" ttl 1799.")) << out;
  const auto d = fake.domain("example.com");
  ASSERT_EQ(d->Hosts.size(), 1u);
  EXPECT_EQ(d->Hosts[0].Address, "192.0.2.1");

  msgs = run({"restore example.com 20260101T120000Z"}, "apply");
  EXPECT_EQ(msgs.back().text("output"), "example.com already holds backup 20260101T120000Z's records; nothing was changed.");
}

TEST_F(applyTest, ARestoreWithEveryKindOfEditPublishesEachInItsPlace) {
  fake.putDomain(fakeDomain{"example.com", true, "",
                            {fakeHost{"@", "A", "192.0.2.1", 10, 1800}, fakeHost{"old", "A", "192.0.2.5", 10, 1800}}});
  run({"ensure example.com A @ 192.0.2.1 600"}, "apply");
  clock.t += std::chrono::seconds(5);
  run({"remove example.com A old"}, "apply");
  clock.t += std::chrono::seconds(5);
  run({"ensure example.com TXT www x 300"}, "apply");

  // The first backup: A old comes back, A @ gets its TTL back, the TXT goes.
  auto msgs = run({"restore example.com 20260101T120000Z"}, "apply");
  ASSERT_EQ(kinds(msgs), (std::vector<std::string>{"progress", "progress", "publish changed", "publish record",
                                                   "publish record", "publish record", "result"}));
  EXPECT_TRUE(msgs.back().text("output").starts_with(
      "example.com: adds A old 192.0.2.5 ttl 1800; changes A @ 192.0.2.1 ttl 600 to A @ 192.0.2.1 ttl 1800; removes "
      "TXT www \"x\" ttl 300.\n"))
      << msgs.back().text("output");

  message changed{*msgs[2].member("payload")};
  auto texts = [&](std::string_view list) {
    std::vector<std::string> out;
    for (const auto& item : changed.member(list)->items) out.push_back(item.text);
    return out;
  };
  EXPECT_EQ(texts("added"), std::vector<std::string>{"A old 192.0.2.5 ttl 1800"});
  EXPECT_EQ(texts("changed"), std::vector<std::string>{"A @ 192.0.2.1 ttl 600 -> A @ 192.0.2.1 ttl 1800"});
  EXPECT_EQ(texts("removed"), std::vector<std::string>{"TXT www \"x\" ttl 300"});

  std::vector<std::string> records;
  for (std::size_t i = 3; i < 6; ++i) {
    message record{*msgs[i].member("payload")};
    records.push_back(record.text("action") + " " + record.text("recordType") + " " + record.text("host") + " " +
                      record.text("value"));
  }
  EXPECT_EQ(records, (std::vector<std::string>{"added A old 192.0.2.5", "changed A @ 192.0.2.1", "removed TXT www x"}));
}

TEST_F(applyTest, NothingToDoAnswers) {
  auto msgs = run({"ensure example.com A @ 192.0.2.1", "remove example.com MX @"}, "apply");
  EXPECT_EQ(msgs.back().text("output"),
            "1. example.com: already as asked; nothing was changed (1 records).\n\n2. example.com: there is no such MX "
            "record on @; nothing was changed.");
  EXPECT_EQ(writes(), 0u);
  EXPECT_FALSE(backupsExist());
}

TEST_F(applyTest, MailSwitchIsRefusedExceptByRestore) {
  fake.putDomain(fakeDomain{"example.com", true, "gmail", {fakeHost{"@", "A", "192.0.2.1", 10, 1800}}});
  const std::string refusal =
      "Refused: example.com's mail setting is Google Workspace through Namecheap (gmail), so Namecheap serves its mail "
      "records itself. This change would switch it to MX and stop them, so it is not made. A person who means to move "
      "the domain's mail changes its mail setting in Namecheap (Domain List, Manage, Advanced DNS, Mail Settings) "
      "first. Nothing was changed.";
  for (const std::string mode : {"dryrun", "apply"}) {
    auto msgs = run({"ensure example.com MX @ mail.example.net"}, mode, 1);
    ASSERT_EQ(kinds(msgs), (std::vector<std::string>{"progress", "publish refused", "result"})) << mode;
    EXPECT_EQ(msgs.back().text("error"), refusal) << mode;
  }
  EXPECT_EQ(writes(), 0u);
  EXPECT_FALSE(backupsExist());

  // A backup holding an MX record, restored: the restore is not refused.
  const fs::path bdir = fs::path(dir.path) / "namecheap-backups" / "example.com";
  fs::create_directories(bdir);
  std::ofstream(bdir / "20250101T000000Z.json")
      << R"({"id":"20250101T000000Z","domain":"example.com","takenAt":"2025-01-01T00:00:00Z","command":"ensure",)"
      << R"("emailType":"MX","records":[{"type":"MX","host":"@","value":"mail.example.net","mxpref":10,"ttl":1800}]})";
  auto msgs = run({"restore example.com 20250101T000000Z"}, "apply");
  EXPECT_TRUE(msgs.back().text("output").find("\nMail setting (EmailType): gmail -> MX.") != std::string::npos)
      << msgs.back().text("output");
  EXPECT_EQ(fake.domain("example.com")->EmailType, "MX");
}

TEST_F(applyTest, MxeIsNotSwitchedOffByAnMxRecord) {
  fake.putDomain(fakeDomain{"example.com", true, "MXE", {fakeHost{"@", "MXE", "192.0.2.5", 10, 1800}}});
  const std::string refusal =
      "Refused: example.com's mail setting is MXE, so Namecheap forwards its mail through its MXE record (MXE @ "
      "192.0.2.5 ttl 1800). This change would switch it to MX, and the MXE record would stay but forward nothing, so "
      "it is not made. A person who means to move the domain's mail to MX records changes its mail setting in "
      "Namecheap (Domain List, Manage, Advanced DNS, Mail Settings) from MXE to custom MX first, then sends the "
      "change again. Nothing was changed.";
  for (const std::string mode : {"dryrun", "apply"}) {
    auto msgs = run({"ensure example.com MX @ mx.example.com"}, mode, 1);
    ASSERT_EQ(kinds(msgs), (std::vector<std::string>{"progress", "publish refused", "result"})) << mode;
    EXPECT_EQ(msgs.back().text("error"), refusal) << mode;
  }
  EXPECT_EQ(writes(), 0u);
  EXPECT_FALSE(backupsExist());

  // A change that keeps the setting goes ahead, and the forwarding with it.
  auto msgs = run({"ensure example.com A www 192.0.2.10"}, "apply");
  EXPECT_TRUE(msgs.back().text("output").starts_with("example.com: adds A www 192.0.2.10 ttl 1799.\nBackup "))
      << msgs.back().text("output");
  EXPECT_EQ(fake.domain("example.com")->EmailType, "MXE");
}

// Under Namecheap's own mail (Private Email, Google Workspace) getHosts lists
// the provider's MX records while the setting stays: a change of other
// records keeps the setting and writes those records back as read; only a
// change of the MX records meets the refusal.
TEST_F(applyTest, NamecheapsOwnMailIsKeptByAChangeOfOtherRecords) {
  for (const std::string setting : {"OX", "GMAIL"}) {
    SCOPED_TRACE(setting);
    // Held with another TTL than the one Namecheap lists them with after a
    // write: the read-back leaves them to Namecheap all the same.
    std::vector<fakeHost> hosts{{"@", "A", "192.0.2.1", 10, 1800}};
    for (fakeHost h : nctest::providerMX(setting)) {
      h.TTL = 3600;
      hosts.push_back(h);
    }
    fake.putDomain(fakeDomain{"example.com", true, setting, hosts});
    fake.clearRequests();

    auto msgs = run({"ensure example.com A www 192.0.2.50"}, "apply");
    const std::string out = msgs.back().text("output");
    EXPECT_TRUE(out.starts_with("example.com: adds A www 192.0.2.50 ttl 1799.\nBackup ")) << out;
    EXPECT_EQ(out.find("Mail setting"), std::string::npos) << out;
    EXPECT_EQ(out.find("not written"), std::string::npos) << out;
    EXPECT_EQ(written("EmailType"), setting);
    EXPECT_EQ(written("RecordType2"), "MX") << "the provider's records go back as read";
    EXPECT_EQ(fake.domain("example.com")->EmailType, setting);

    auto refused = run({"ensure example.com MX @ mx.example.net"}, "apply", 1);
    EXPECT_TRUE(refused.back().text("error").starts_with("Refused: example.com's mail setting is ")) << setting;
    auto removed = run({"remove example.com MX @ " + hosts[1].Address}, "dryrun", 1);
    EXPECT_TRUE(removed.back().text("error").find("would switch it to MX") != std::string::npos) << setting;
  }
  // A backup's own mail setting goes back with it, whatever its records.
  fake.putDomain(fakeDomain{"example.com", true, "MX", {fakeHost{"@", "MX", "mail.example.net", 10, 1800}}});
  putBackup("20250101T000000Z",
            R"({"type":"A","host":"@","value":"192.0.2.1","ttl":1800},)"
            R"({"type":"MX","host":"@","value":"mx1.privateemail.com","mxpref":10,"ttl":1799})",
            "OX");
  auto msgs = run({"restore example.com 20250101T000000Z"}, "apply");
  EXPECT_TRUE(msgs.back().text("output").find("\nMail setting (EmailType): MX -> OX.") != std::string::npos)
      << msgs.back().text("output");
  EXPECT_EQ(written("EmailType"), "OX");
}

// A new domain holds Namecheap's parking records; pointing it at a server
// replaces them, each answer saying so, and a person's own redirect stays
// protected.
TEST_F(applyTest, AParkedDomainIsPointedAtAServer) {
  fake.putDomain(fakeDomain{"example.com", true, "", nctest::parkingHosts("example.com")});
  auto dry = run({"ensure example.com A @ 192.0.2.50"}, "dryrun");
  EXPECT_TRUE(dry.back().text("output").starts_with(
      "Dry run for example.com: nothing was changed. adds A @ 192.0.2.50 ttl 1799; removes URL @ "
      "http://www.example.com/ ttl 1799.\nNamecheap's parking record goes, which Namecheap puts in a new domain's "
      "set and which holds nobody's data: URL @ http://www.example.com/ ttl 1799.\nBefore (2 records):"))
      << dry.back().text("output");

  auto msgs = run({"ensure example.com A @ 192.0.2.50", "ensure example.com A www 192.0.2.50"}, "apply");
  const std::string out = msgs.back().text("output");
  EXPECT_NE(out.find("Namecheap's parking record goes, which Namecheap puts in a new domain's set and which holds "
                     "nobody's data: CNAME www parkingpage.namecheap.com. ttl 1799."),
            std::string::npos)
      << out;
  std::vector<std::string> held;
  const auto parked = fake.domain("example.com");
  for (const auto& h : parked->Hosts) held.push_back(h.Type + " " + h.Name + " " + h.Address);
  EXPECT_EQ(held, (std::vector<std::string>{"A @ 192.0.2.50", "A www 192.0.2.50"}));

  // A person's own redirect stays protected, and a set left empty gets the
  // parking records back, as the dry run says.
  fake.putDomain(fakeDomain{"example.com", true, "", {fakeHost{"@", "URL", "https://shop.example.net/", 10, 1799}}});
  auto own = run({"ensure example.com A @ 192.0.2.50"}, "apply", 1);
  EXPECT_TRUE(own.back().text("error").starts_with("Refused: @ holds a URL redirect record")) << "a person's own";
  auto last = run({"remove example.com URL @"}, "dryrun");
  EXPECT_NE(last.back().text("output").find(
                "\nThe set would be left empty, and Namecheap then puts its parking records there: CNAME www "
                "parkingpage.namecheap.com. ttl 1799; URL @ http://www.example.com/ ttl 1799.\nBefore"),
            std::string::npos)
      << last.back().text("output");
}

// Namecheap's Dynamic DNS mark, which no write through the API keeps: listed,
// named with the step a person takes in a dry run and after a write, and
// kept in the backup.
TEST_F(applyTest, DynamicDNSHostsAreNamedAndTheirMarkIsBackedUp) {
  fakeHost home{"home", "A", "203.0.113.5", 10, 300};
  home.DDNS = true;
  fake.putDomain(fakeDomain{"example.com", true, "", {fakeHost{"@", "A", "192.0.2.1", 10, 1800}, home}});
  auto listed = run({"list example.com"}, "dryrun");
  EXPECT_NE(listed.back().text("output").find("\n  A home 203.0.113.5 ttl 300 (kept up to date by Dynamic DNS)"),
            std::string::npos)
      << listed.back().text("output");

  const std::string step =
      " A person switches Dynamic DNS on again for it in Namecheap (Domain List, Manage, Advanced DNS) and checks that "
      "the Dynamic DNS client still updates it.";
  auto dry = run({"ensure example.com TXT _acme-challenge token"}, "dryrun");
  EXPECT_NE(dry.back().text("output").find("\nDynamic DNS kept home up to date, and Namecheap ends that with every "
                                           "write through its API: this change would end it." + step),
            std::string::npos)
      << dry.back().text("output");
  auto msgs = run({"ensure example.com TXT _acme-challenge token"}, "apply");
  EXPECT_NE(msgs.back().text("output").find("this change ended it." + step), std::string::npos)
      << msgs.back().text("output");
  EXPECT_FALSE(fake.domain("example.com")->Hosts[1].DDNS) << "the write ended the mark";

  std::ifstream in(fs::path(dir.path) / "namecheap-backups" / "example.com" / "20260101T120000Z.json");
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(saved.find("\"host\": \"home\",\n      \"value\": \"203.0.113.5\",\n      \"ttl\": 300,\n      \"ddns\": true"),
            std::string::npos)
      << saved;
  // After the write nothing is kept up to date any more: nothing more to say.
  auto after = run({"ensure example.com TXT @ hello"}, "dryrun");
  EXPECT_EQ(after.back().text("output").find("Dynamic DNS"), std::string::npos);
}

// Refused before anything is saved or written: a record that would end a
// wildcard's answers, and a value Namecheap cannot keep as written.
TEST_F(applyTest, ChangesThatWouldSilentlyDamageAreRefusedBeforeAnyBackup) {
  fake.putDomain(fakeDomain{"example.com", true, "", {fakeHost{"*", "A", "192.0.2.90", 10, 1799}}});
  struct row {
    const char* rule;
    std::string line;
    std::string starts;
    std::size_t calls;
  } rows[] = {
      {"below a name only the wildcard answers", "ensure example.com TXT _acme-challenge.chat token",
       "Refused: chat.example.com has no records of its own and is answered by the wildcard *", 1},
      {"a bell in a text", "ensure example.com TXT @ \"a\abell\"", "Refused: \"a\\abell\" holds a control character", 0},
      {"a NUL in a text", std::string("ensure example.com TXT @ \"a\0b\"", 30), "Refused: \"a\\x00b\" holds", 0},
      {"an MX at an address", "ensure example.com MX @ 192.0.2.25", "Refused: a MX record's value is a host name, never", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    fake.clearRequests();
    auto msgs = run({r.line}, "apply", 1);
    EXPECT_TRUE(msgs.back().text("error").starts_with(r.starts)) << msgs.back().text("error");
    EXPECT_EQ(fake.calls().size(), r.calls);
    EXPECT_FALSE(backupsExist());
  }
  // The commands the refusal gives make the change possible.
  auto msgs = run({"ensure example.com A chat 192.0.2.90", "ensure example.com TXT _acme-challenge.chat token"},
                  "apply");
  EXPECT_EQ(writes(), 2u);
}

// A host Namecheap holds spelt out serves another name: a record asked for at
// the short name is made there, and the one at the other name is left as it is.
TEST_F(applyTest, AHostHeldSpeltOutIsNotTakenForTheShortName) {
  fake.putDomain(fakeDomain{"example.com", true, "", {fakeHost{"mail.example.com", "A", "192.0.2.25", 10, 1800}}});
  auto msgs = run({"ensure example.com A mail 192.0.2.25"}, "apply");
  EXPECT_TRUE(msgs.back().text("output").starts_with("example.com: adds A mail 192.0.2.25 ttl 1799.\n"))
      << msgs.back().text("output");
  EXPECT_EQ(heldNames(), (std::vector<std::string>{"mail.example.com", "mail"}));
  auto other = run({"ensure example.com A mail 192.0.2.26"}, "apply");
  EXPECT_TRUE(other.back().text("output").starts_with(
      "example.com: changes A mail 192.0.2.25 ttl 1799 to A mail 192.0.2.26 ttl 1799.\n"))
      << other.back().text("output");
  EXPECT_EQ(fake.domain("example.com")->Hosts[0].Address, "192.0.2.25");
}

// Namecheap keeps a host as it was typed and serves it so: an unrelated change
// writes every record back exactly as it was read, the backup holds that
// form, and a restore puts it back.
TEST_F(applyTest, UntouchedRecordsGoBackAsNamecheapHoldsThem) {
  fake.putDomain(fakeDomain{"example.com",
                            true,
                            "",
                            {fakeHost{"@", "A", "192.0.2.1", 10, 1800}, fakeHost{"mail", "A", "192.0.2.25", 10, 1800},
                             fakeHost{"mail.example.com", "A", "192.0.2.26", 10, 1800},
                             fakeHost{"WWW2", "A", "192.0.2.2", 10, 1800},
                             fakeHost{"legacy.", "CNAME", "target.example.net.", 10, 1800},
                             fakeHost{"Example.COM", "CAA", "0 issue \"letsencrypt.org\"", 10, 3600}}});
  const std::vector<std::string> held = heldNames();

  auto msgs = run({"ensure example.com TXT @ \"v=spf1 -all\""}, "apply");
  EXPECT_TRUE(msgs.back().text("output").starts_with("example.com: adds TXT @ \"v=spf1 -all\" ttl 1799.\n"))
      << msgs.back().text("output");
  std::vector<std::string> want = held;
  want.push_back("@");
  EXPECT_EQ(heldNames(), want);
  EXPECT_EQ(written("Address6"), "0 issue \"letsencrypt.org\"");

  // The backup holds each host as Namecheap held it.
  std::ifstream file(fs::path(dir.path) / "namecheap-backups" / "example.com" / "20260101T120000Z.json");
  const auto saved = nc::parseJson(std::string(std::istreambuf_iterator<char>(file), {}));
  ASSERT_TRUE(saved);
  std::vector<std::string> inBackup;
  for (const auto& m : saved->members)
    if (m.name == "records")
      for (const auto& r : m.value.items)
        for (const auto& f : r.members)
          if (f.name == "host") inBackup.push_back(f.value.text);
  EXPECT_EQ(inBackup, held);

  clock.t += std::chrono::seconds(5);
  run({"remove example.com A www2"}, "apply");
  clock.t += std::chrono::seconds(5);
  msgs = run({"restore example.com 20260101T120000Z"}, "apply");
  EXPECT_TRUE(msgs.back().text("output").starts_with(
      "example.com: adds A www2 192.0.2.2 ttl 1800; removes TXT @ \"v=spf1 -all\" ttl 1799.\n"))
      << msgs.back().text("output");
  EXPECT_EQ(heldNames(), held);
}

TEST_F(applyTest, ANewCaaValueIsWrittenWithItsValueInQuotes) {
  auto msgs = run({"ensure example.com CAA @ \"0 ISSUE letsencrypt.org\""}, "apply");
  EXPECT_TRUE(msgs.back().text("output").starts_with("example.com: adds CAA @ \"0 issue letsencrypt.org\" ttl 1799.\n"))
      << msgs.back().text("output");
  EXPECT_EQ(written("Address2"), "0 issue \"letsencrypt.org\"");
}

TEST_F(applyTest, NamecheapsLimitOf150RecordsIsKeptBeforeAnyBackup) {
  fakeDomain full{"example.com", true, "", {}};
  for (int i = 0; i < 149; ++i) full.Hosts.push_back(fakeHost{"t" + std::to_string(i), "TXT", "x", 10, 1799});
  fake.putDomain(full);
  auto msgs = run({"ensure example.com TXT @ one"}, "apply");
  EXPECT_TRUE(msgs.back().text("output").starts_with("example.com: adds TXT @ \"one\" ttl 1799.\n"))
      << "150 records are within the limit: " << msgs.back().text("output");

  const auto backups = [&] {
    return std::distance(fs::directory_iterator(fs::path(dir.path) / "namecheap-backups" / "example.com"),
                         fs::directory_iterator());
  };
  for (const std::string mode : {"dryrun", "apply"}) {
    msgs = run({"ensure example.com TXT @ two"}, mode, 1);
    EXPECT_EQ(msgs.back().text("error"),
              "Refused: example.com would hold 151 records after this change, and Namecheap keeps at most 150 for a "
              "domain, so it is not made. A person removes records that are no longer needed first, then ensures "
              "again. Nothing was changed.")
        << mode;
  }
  EXPECT_EQ(backups(), 1) << "no backup for the refused change";
  EXPECT_EQ(writes(), 1u);
  EXPECT_EQ(fake.domain("example.com")->Hosts.size(), 150u);
}

// A record Namecheap gave without a TTL is written with its automatic TTL,
// and compared so: a restore of it whose answer was lost, and that was not
// made, is not taken for made, but written again.
TEST_F(applyTest, RestoreWithoutATTLWhoseAnswerWasLostAndWasNotMade) {
  httpTimeout = 1500ms;
  fake.putDomain(fakeDomain{"example.com", true, "", {fakeHost{"@", "A", "192.0.2.1", 10, 300}}});
  putBackup("20250101T000000Z", R"({"type":"A","host":"@","value":"192.0.2.1","ttl":0})");
  fake.misbehave({nctest::fault::slowHead, 1, 60s, 0, setHosts});
  auto msgs = run({"restore example.com 20250101T000000Z"}, "apply");
  EXPECT_EQ(commands(), (std::vector<std::string>{getHosts, setHosts, getHosts, getHosts, setHosts, getHosts}));
  EXPECT_EQ(written("TTL1"), "1799");
  EXPECT_EQ(fake.domain("example.com")->Hosts.at(0).TTL, 1799);
}

TEST_F(applyTest, FailedWriteNamesTheBackup) {
  fake.misbehave({nctest::fault::notSuccess});
  auto msgs = run({"ensure example.com A www 192.0.2.10"}, "apply", 1);
  ASSERT_EQ(kinds(msgs), (std::vector<std::string>{"progress", "progress", "publish refused", "result"}));
  EXPECT_EQ(msgs.back().text("error"),
            "The write to example.com failed (Namecheap did not confirm the write (IsSuccess was not true)). The set "
            "before is saved as backup 20260101T120000Z; check it with `list example.com` and, if anything is lost, "
            "`restore example.com 20260101T120000Z`.");
  EXPECT_TRUE(backupsExist());
  EXPECT_EQ(commands(), (std::vector<std::string>{getHosts, setHosts})) << "an answer is believed: no read-back";
}

// Namecheap received the write but its answer was lost: the set read back
// once tells whether the write was made.
TEST_F(applyTest, WriteWhoseAnswerWasLostButWasMade) {
  httpTimeout = 1500ms;
  struct row {
    const char* rule;
    nctest::fault kind;
    std::string line;
    std::string reason;
    std::string summary;
  };
  const std::string unreached = "Namecheap's API could not be reached";
  const row rows[] = {
      {"answer held past the time-out", nctest::fault::heldAfterWrite, "ensure example.com A www 192.0.2.10",
       unreached, "example.com: adds A www 192.0.2.10 ttl 1799."},
      {"answer cut off after its head", nctest::fault::cutAfterWrite, "ensure example.com A www 192.0.2.10",
       "Namecheap's answer could not be read", "example.com: adds A www 192.0.2.10 ttl 1799."},
      {"connection closed without an answer", nctest::fault::closedAfterWrite, "ensure example.com A www 192.0.2.10",
       unreached, "example.com: adds A www 192.0.2.10 ttl 1799."},
      {"a change of TTL alone", nctest::fault::heldAfterWrite, "ensure example.com A @ 192.0.2.1 300", unreached,
       "example.com: changes A @ 192.0.2.1 ttl 1800 to A @ 192.0.2.1 ttl 300."},
      {"a set written empty, held with the parking records", nctest::fault::heldAfterWrite, "remove example.com A @",
       unreached, "example.com: removes A @ 192.0.2.1 ttl 1800." "\nThe set was left empty, and Namecheap then puts its parking records there: CNAME www "
       "parkingpage.namecheap.com. ttl 1799; URL @ http://www.example.com/ ttl 1799."},
      {"a gateway's HTTP 503 in front of a write made", nctest::fault::http500, "ensure example.com A www 192.0.2.10",
       "Namecheap's API answered HTTP 503", "example.com: adds A www 192.0.2.10 ttl 1799."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    resetDomain();
    clock.t += std::chrono::minutes(1);
    fake.misbehave({r.kind, -1, 60s, 0, setHosts, 503});
    clock.sleeps.clear();
    auto msgs = run({r.line}, "apply");
    ASSERT_EQ(kinds(msgs), (std::vector<std::string>{"progress", "progress", "progress", "progress",
                                                     "publish changed", "publish record", "result"}));
    EXPECT_EQ(msgs[2].text("status"), "waiting 2s before reading the set of example.com back: Namecheap's answer to "
                                      "the write was lost (" + r.reason + ")");
    EXPECT_EQ(msgs[3].text("status"), "Namecheap's answer to the write of example.com was lost (" + r.reason +
                                          "); reading the set back shows the write was made");
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{2s})) << "one pause before the read-back";
    const std::string out = msgs.back().text("output");
    EXPECT_TRUE(out.starts_with(r.summary + "\nBackup ")) << out;
    EXPECT_TRUE(out.find("every earlier record checked present") != std::string::npos) << out;
    // The set is read back once after the (last) write, and not again.
    const auto sent = commands();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.front(), getHosts);
    EXPECT_EQ(sent[sent.size() - 2], setHosts);
    EXPECT_EQ(sent.back(), getHosts);
  }
}

// A write whose answer was lost and that the set read back twice shows not
// made is written again, once, under the same lock: a first write carried
// out late then writes the same set. The domain stays locked until two
// minutes after the first answer was given up on, and the set read then is
// the one the answer reports.
TEST_F(applyTest, WriteWhoseAnswerWasLostAndWasNotMadeIsWrittenAgain) {
  httpTimeout = 1500ms;
  const std::vector<std::string> writtenTwice{getHosts, setHosts, getHosts, getHosts, setHosts, getHosts};
  struct row {
    const char* rule;
    std::string line;
    std::string summary;
    std::size_t hostsAfter;
  };
  const row rows[] = {
      {"an addition", "ensure example.com A www 192.0.2.10", "example.com: adds A www 192.0.2.10 ttl 1799.", 2},
      {"a removal", "remove example.com A @", "example.com: removes A @ 192.0.2.1 ttl 1800." "\nThe set was left empty, and Namecheap then puts its parking records there: CNAME www "
       "parkingpage.namecheap.com. ttl 1799; URL @ http://www.example.com/ ttl 1799.", 2},
      {"a change of TTL alone", "ensure example.com A @ 192.0.2.1 300",
       "example.com: changes A @ 192.0.2.1 ttl 1800 to A @ 192.0.2.1 ttl 300.", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    resetDomain();
    clock.t += std::chrono::minutes(1);
    clock.sleeps.clear();
    // Namecheap sits on the first write past the time-out; the second is answered.
    fake.misbehave({nctest::fault::slowHead, 1, 60s, 0, setHosts});
    auto msgs = run({r.line}, "apply");
    ASSERT_EQ(kinds(msgs), (std::vector<std::string>{"progress", "progress", "progress", "progress", "progress",
                                                     "progress", "publish changed", "publish record", "result"}));
    EXPECT_EQ(msgs[3].text("status"), "example.com still holds the set before the write; reading it again in 5s");
    EXPECT_EQ(msgs[4].text("status"), "example.com still holds the set before the write; writing the same set again");
    EXPECT_EQ(msgs[5].text("status"),
              "waiting 1m53s before reading the set of example.com back once more: a write whose answer was lost may "
              "still be carried out, so example.com stays locked until 2m0s after its answer was given up on");
    EXPECT_TRUE(msgs.back().text("output").starts_with(r.summary + "\nBackup ")) << msgs.back().text("output");
    ASSERT_GE(clock.sleeps.size(), 3u);
    EXPECT_EQ(std::vector(clock.sleeps.begin(), clock.sleeps.begin() + 2), (std::vector<std::chrono::nanoseconds>{2s, 5s}));
    std::chrono::nanoseconds slept{0};
    for (const auto d : clock.sleeps) slept += d;
    EXPECT_EQ(slept, 120s) << "the last read-back two minutes after the first answer was given up on";
    EXPECT_EQ(commands(), writtenTwice);
    EXPECT_EQ(fake.domain("example.com")->Hosts.size(), r.hostsAfter);
  }
}

// A first write that Namecheap carries out after its answer was given up on
// writes the set that was written again: the change is kept.
TEST_F(applyTest, AWriteCarriedOutLateWritesTheSameSet) {
  httpTimeout = 1000ms;
  std::mutex m;
  std::condition_variable landed;
  int writesMade = 0;
  fake.onSetHosts([&](const fakeDomain&) {
    std::lock_guard g(m);
    ++writesMade;
    landed.notify_all();
  });
  fake.misbehave({nctest::fault::slowHead, 1, 1500ms, 0, setHosts});
  auto msgs = run({"ensure example.com A www 192.0.2.10"}, "apply");
  EXPECT_TRUE(msgs.back().text("output").starts_with("example.com: adds A www 192.0.2.10 ttl 1799.\n"));
  {
    std::unique_lock g(m);
    ASSERT_TRUE(landed.wait_for(g, 10s, [&] { return writesMade == 2; })) << "the late first write";
  }
  EXPECT_EQ(heldNames(), (std::vector<std::string>{"@", "www"}));
  fake.onSetHosts({});
}

// Whenever the read-back cannot tell, the outcome is not known, never
// "failed"; and no "refused" event tells the platform that nothing changed.
TEST_F(applyTest, WriteWhoseOutcomeIsNotKnown) {
  httpTimeout = 1500ms;
  const std::string backup = "The set before is saved as backup 20260101T120100Z; check it with `list example.com` "
                             "and, if anything is lost, `restore example.com 20260101T120100Z`.";
  struct row {
    const char* rule;
    nctest::misbehaviour fault;
    std::function<void(applyTest&)> meanwhile;  // what Namecheap does on the write
    std::string error;
    std::vector<std::string> commands;
  };
  const row rows[] = {
      {"neither set", {nctest::fault::heldAfterWrite, 1, 60s, 0, setHosts},
       [](applyTest& t) {
         t.fake.putDomain(fakeDomain{"example.com", true, "", {fakeHost{"@", "TXT", "other", 10, 1799}}});
       },
       "Namecheap's answer to the write of example.com was lost (Namecheap's API could not be reached), and reading "
       "the set back shows neither the set before nor the set written. Namecheap now holds (1 records):\n  TXT @ "
       "\"other\" ttl 1799\n" + backup,
       {getHosts, setHosts, getHosts, getHosts}},
      {"the read-back fails too", {nctest::fault::heldAfterWrite, 1, 60s, 0, setHosts},
       [](applyTest& t) { t.fake.misbehave({nctest::fault::errorNoError, -1, 0ms, 0, getHosts}); },
       "Namecheap's answer to the write of example.com was lost (Namecheap's API could not be reached), and reading "
       "the set back failed too (Namecheap answered error unknown: no reason given), so it is not known whether the "
       "write was made. " +
           backup,
       {getHosts, setHosts, getHosts, getHosts}},
      {"written twice, both answers unreadable, the set before still held",
       {nctest::fault::notXml, -1, 0ms, 0, setHosts}, {},
       "Namecheap's answer to the write of example.com was lost (Namecheap's answer could not be read), also when the "
       "same set was written again, and reading the set back still shows the set before, so it is not known whether "
       "the write will yet be made. The set before is saved as backup 20260101T120100Z; check it with `list "
       "example.com` in a few minutes and, if anything is lost, `restore example.com 20260101T120100Z`.",
       {getHosts, setHosts, getHosts, getHosts, setHosts, getHosts}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    resetDomain();
    clock.t = nc::timePoint{std::chrono::seconds{1767268800 + 60}};
    fs::remove_all(fs::path(dir.path) / "namecheap-backups");
    fake.onSetHosts([this, &r](const fakeDomain&) {
      if (r.meanwhile) r.meanwhile(*this);
    });
    fake.misbehave(r.fault);
    auto msgs = run({"ensure example.com A www 192.0.2.10"}, "apply", 1);
    for (const auto& m : msgs) EXPECT_NE(m.kind(), "publish refused");
    EXPECT_EQ(msgs.back().text("error"), r.error);
    EXPECT_EQ(commands(), r.commands);
  }
  fake.onSetHosts({});  // the hook holds a row
}

// Namecheap states no bound on how late a write whose answer was lost is
// carried out. Here the first write lands 70 s after it was sent, long after
// the same set was written again: the domain is still locked then, so the
// change that comes next in the workspace starts from the set it leaves, and
// no late write of the first change can wipe it.
TEST_F(applyTest, AWriteCarriedOutAMinuteLateCannotWipeALaterChange) {
  fake.misbehave({nctest::fault::lateWrite, 1, 1h, 0, setHosts});
  landWritesAt(clock.t + 70s);
  auto first = run({"ensure example.com A www 192.0.2.10"}, "apply");
  clock.onSleep = {};
  EXPECT_EQ(lockedAtLanding, std::vector<bool>{true}) << "the late write lands while the domain is locked";
  EXPECT_TRUE(first.back().text("output").starts_with("example.com: adds A www 192.0.2.10 ttl 1799.\nBackup "))
      << first.back().text("output");
  EXPECT_EQ(writes(), 2u);
  ASSERT_FALSE(clock.sleeps.empty());
  EXPECT_LE(*std::ranges::max_element(clock.sleeps), 10s) << "the lock is touched at least every 10 s";

  auto second = run({"ensure example.com A mail 192.0.2.25"}, "apply");
  EXPECT_TRUE(second.back().text("output").starts_with("example.com: adds A mail 192.0.2.25 ttl 1799.\n"))
      << second.back().text("output");
  fake.landLateWrites();  // what is still held lands now, after the second change
  EXPECT_EQ(heldNames(), (std::vector<std::string>{"@", "www", "mail"}));
}

// Once an answer to a write was lost, no answer to the same set written again
// makes the change failed: the first write may yet land, and in the last row
// it does, 70 s after it was sent. No "refused" event is published.
TEST_F(applyTest, OnceAWritesAnswerWasLostNoLaterAnswerMakesItFailed) {
  const std::string lost =
      "Namecheap's answer to the write of example.com was lost (Namecheap's answer could not be read); the same set, "
      "written again, was refused (";
  const std::string stillBefore =
      "), and reading the set back still shows the set before, so it is not known whether the write will yet be "
      "made. The set before is saved as backup 20260101T120100Z; check it with `list example.com` in a few minutes "
      "and, if anything is lost, `restore example.com 20260101T120100Z`.";
  const std::string limit =
      "Namecheap refused the call for its limit of 20 calls a minute, 700 an hour and 8,000 a day, which every "
      "member and tool using this account shares";
  struct row {
    const char* rule;
    nctest::fault first, again;
    std::string error;  // empty: the first write lands late, and the change is made
  };
  const row rows[] = {
      {"Namecheap's unknown error", nctest::fault::notXml, nctest::fault::unknownError,
       lost + "Namecheap answered error 2050900: Unknown error" + stillBefore},
      // A limit that outlasts the waits of a call ends the run's later calls
      // too, the last read-back among them.
      {"the call limit through every try", nctest::fault::notXml, nctest::fault::limited,
       lost + limit + "), and reading the set back failed too (" + limit +
           "), so it is not known whether the write was made. The set before is saved as backup 20260101T120100Z; "
           "check it with `list example.com` and, if anything is lost, `restore example.com 20260101T120100Z`."},
      {"not confirmed", nctest::fault::notXml, nctest::fault::notSuccess,
       lost + "Namecheap did not confirm the write (IsSuccess was not true)" + stillBefore},
      {"Namecheap's unknown error, and the first write lands 70 s late", nctest::fault::lateWrite,
       nctest::fault::unknownError, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    failTwoWrites(r.first, 1h, r.again);
    landWritesAt(clock.t + 70s);
    auto msgs = run({"ensure example.com A www 192.0.2.10"}, "apply", r.error.empty() ? 0 : 1);
    clock.onSleep = {};
    for (const auto& m : msgs) EXPECT_NE(m.kind(), "publish refused");
    if (r.error.empty())
      EXPECT_TRUE(msgs.back().text("output").starts_with("example.com: adds A www 192.0.2.10 ttl 1799.\nBackup "))
          << msgs.back().text("output");
    else
      EXPECT_EQ(msgs.back().text("error"), r.error);
  }
  fake.planFaults({});  // the plan holds a row
}

// Namecheap answers its error 2050900 both to writes it did not carry out for
// a passing reason and to values it refuses. The set read back tells: made,
// or still the set before, which is then written once more under the same
// lock; refused so again while the set before is still held, the write failed
// in Namecheap's own words.
TEST_F(applyTest, NamecheapsUnknownErrorToAWriteIsSettledByTheSetReadBack) {
  struct row {
    const char* rule;
    nctest::fault first;
    nctest::fault again;  // the fault of the same set written again
    std::vector<std::string> commands;
    std::string answer;  // the error, or the beginning of the output
    bool refusedEvent;
  };
  const std::string added = "example.com: adds A www 192.0.2.10 ttl 1799.\nBackup ";
  const row rows[] = {
      {"not carried out, and made when written again", nctest::fault::unknownError, nctest::fault::none,
       {getHosts, setHosts, getHosts, setHosts, getHosts}, added, false},
      {"carried out all the same", nctest::fault::unknownErrorAfterWrite, nctest::fault::none,
       {getHosts, setHosts, getHosts}, added, false},
      {"not carried out, then carried out despite the error when written again", nctest::fault::unknownError,
       nctest::fault::unknownErrorAfterWrite, {getHosts, setHosts, getHosts, setHosts, getHosts}, added, false},
      {"a value Namecheap refuses, twice", nctest::fault::unknownError, nctest::fault::unknownError,
       {getHosts, setHosts, getHosts, setHosts, getHosts},
       "The write to example.com failed (Namecheap answered error 2050900: Unknown error). The set before is saved "
       "as backup 20260101T120100Z; check it with `list example.com` and, if anything is lost, `restore example.com "
       "20260101T120100Z`.",
       true},
      {"written again, its answer lost", nctest::fault::unknownError, nctest::fault::notXml,
       {getHosts, setHosts, getHosts, setHosts, getHosts},
       "Namecheap's answer to the write of example.com was an error that may pass (Namecheap answered error 2050900: "
       "Unknown error); its answer to the same set written again was lost (Namecheap's answer could not be read), and "
       "reading the set back still shows the set before, so it is not known whether the write will yet be made. The "
       "set before is saved as backup 20260101T120100Z; check it with `list example.com` in a few minutes and, if "
       "anything is lost, `restore example.com 20260101T120100Z`.",
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    failTwoWrites(r.first, 0ms, r.again);
    const bool ok = r.answer.starts_with(added);
    auto msgs = run({"ensure example.com A www 192.0.2.10"}, "apply", ok ? 0 : 1);
    EXPECT_EQ(msgs[2].text("status"), "waiting 2s before reading the set of example.com back: Namecheap's answer to "
                                      "the write was an error that may pass (Namecheap answered error 2050900: " +
                                          std::string(r.first == nctest::fault::unknownError
                                                          ? "Unknown error)"
                                                          : "Unknown error when processing request)"));
    if (ok)
      EXPECT_TRUE(msgs.back().text("output").starts_with(r.answer)) << msgs.back().text("output");
    else
      EXPECT_EQ(msgs.back().text("error"), r.answer);
    EXPECT_EQ(std::ranges::count(kinds(msgs), "publish refused"), r.refusedEvent ? 1 : 0);
    EXPECT_EQ(commands(), r.commands);
    EXPECT_EQ(fake.domain("example.com")->Hosts.size(), ok ? 2u : 1u);
  }
  fake.planFaults({});  // the plan holds a row
}

// A change that waits on Namecheap while it holds its domain's lock (here a
// write refused for the call limit, sent again after the minute) touches the
// lock file all the while, so that the changes queued behind it, whose wait
// is bounded by the file's time, go on waiting for it.
TEST_F(applyTest, AChangeThatWaitsOnNamecheapKeepsItsLockAlive) {
  const fs::path lockFile = fs::path(dir.path) / "namecheap-backups" / ".example.com.lock";
  const timespec longAgo[2] = {{0, 0}, {0, 0}};
  std::vector<bool> touched;  // before each sleep: whether the file was touched since the last
  clock.onSleep = [&](std::chrono::nanoseconds) {
    struct stat st {};
    if (::stat(lockFile.c_str(), &st) != 0) return;
    touched.push_back(st.st_mtim.tv_sec != 0);
    ::utimensat(AT_FDCWD, lockFile.c_str(), longAgo, 0);
  };
  fake.misbehave({nctest::fault::limited, 1, 0ms, 0, setHosts});
  auto msgs = run({"ensure example.com A www 192.0.2.10"}, "apply");
  clock.onSleep = {};
  EXPECT_TRUE(msgs.back().text("output").starts_with("example.com: adds A www 192.0.2.10 ttl 1799.\n"));
  EXPECT_EQ(commands(), (std::vector<std::string>{getHosts, setHosts, setHosts, getHosts}));
  std::chrono::nanoseconds slept{0}, longest{0};
  for (const auto d : clock.sleeps) slept += d, longest = std::max(longest, d);
  EXPECT_GE(slept, 60s);
  EXPECT_LE(longest, 10s) << "no stretch without a touch is longer than the heartbeat";
  EXPECT_EQ(touched, std::vector<bool>(touched.size(), true)) << "touched before every sleep";
}

// A write that never left, since Namecheap stopped taking connections after
// the read of the set, was not made: it failed, and nothing is settled as if
// its answer had been lost.
TEST_F(applyTest, AWriteWhoseConnectionIsRefusedAfterAGoodReadWasNotSent) {
  fake.stopListeningAfter(getHosts);
  auto msgs = run({"ensure example.com A www 192.0.2.10"}, "apply", 1);
  ASSERT_EQ(kinds(msgs), (std::vector<std::string>{"progress", "progress", "progress", "progress",
                                                   "publish refused", "result"}));
  EXPECT_EQ(msgs[2].text("status"), "waiting 2s before calling setHosts again (Namecheap's API could not be reached)");
  EXPECT_EQ(msgs.back().text("error"),
            "The write to example.com failed (Namecheap's API could not be reached). The set before is saved as backup "
            "20260101T120000Z; check it with `list example.com` and, if anything is lost, `restore example.com "
            "20260101T120000Z`.");
  EXPECT_EQ(commands(), (std::vector<std::string>{getHosts}));
}

// The hour's budget of the call log spent: a change is refused at once,
// before its backup, saying which budget and when room comes; a list too.
TEST_F(applyTest, ASpentBudgetOfTheHourRefusesAtOnceBeforeAnyBackup) {
  std::string log = "[";
  for (int i = 0; i < 618; ++i) log += (i ? ",1767267000000" : "1767267000000");  // 11:30
  fs::create_directories(dir.path);
  std::ofstream(fs::path(dir.path) / "namecheap-calls.json") << log + "]";
  const std::string why =
      "this workspace has made 618 calls to Namecheap's API in the last hour and makes at most 618 an hour, under "
      "Namecheap's limit of 700 calls an hour, which every member and tool using this account shares; the next call "
      "has room at 2026-01-01 12:30:01 UTC";
  for (const std::string line : {"ensure example.com A www 192.0.2.10", "list example.com"}) {
    SCOPED_TRACE(line);
    auto msgs = run({line}, "apply", 1);
    EXPECT_EQ(msgs.back().text("error"), "Refused: example.com's records could not be read (" + why +
                                             "), so nothing was changed.");
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_FALSE(backupsExist());
  }
}

// The calls of the hour's budget kept for a change past its backup: a change
// whose read takes the last call before them writes and reads back on them,
// and the next change of the request, no longer past a backup, is refused
// before its own.
TEST_F(applyTest, TheCallsKeptForAWriteServeOnlyTheChangePastItsBackup) {
  std::string log = "[";
  for (int i = 0; i < 617; ++i) log += (i ? ",1767267000000" : "1767267000000");  // 11:30
  fs::create_directories(dir.path);
  std::ofstream(fs::path(dir.path) / "namecheap-calls.json") << log + "]";
  auto msgs = run({"ensure example.com A www 192.0.2.10", "ensure example.com A api 192.0.2.11"}, "apply", 1);
  EXPECT_EQ(commands(), (std::vector<std::string>{getHosts, setHosts, getHosts}));
  const std::string result = msgs.back().text("error");
  EXPECT_NE(result.find("1. example.com: adds A www 192.0.2.10 ttl 1799.\nBackup "), std::string::npos) << result;
  EXPECT_NE(result.find("2. Refused: example.com's records could not be read (this workspace has made 620 calls to "
                        "Namecheap's API in the last hour and makes at most 618 an hour"),
            std::string::npos)
      << result;
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(dir.path) / "namecheap-backups" / "example.com"),
                          fs::directory_iterator{}),
            1);
}

// A call limit that does not lift ends the request's later items at once
// with the same reason: the first item's three tries are its only calls.
TEST_F(applyTest, ACallLimitThatDoesNotLiftEndsTheLaterItemsAtOnce) {
  fake.misbehave({nctest::fault::limited});
  auto msgs = run({"ensure example.com A www 192.0.2.10", "remove example.com A @", "list example.com",
                   "ensure example.com TXT @ x"},
                  "apply", 1);
  EXPECT_EQ(fake.calls().size(), 3u);
  std::chrono::nanoseconds slept{0};
  for (const auto d : clock.sleeps) slept += d;
  EXPECT_EQ(slept, 120s) << "the first item's two waits of a minute, and no more";
  const std::string why =
      "example.com's records could not be read: Namecheap refused the call for its limit of 20 calls a minute, 700 "
      "an hour and 8,000 a day, which every member and tool using this account shares, so nothing was changed. Try "
      "again later.";
  const std::string result = msgs.back().text("error");
  for (int item = 1; item <= 4; ++item)
    EXPECT_NE(result.find(std::to_string(item) + ". Refused: " + why), std::string::npos) << item << ": " << result;
  EXPECT_FALSE(backupsExist());
}

// --- The bound on waiting on Namecheap ----------------------------------------

// Runs whose calls take time on the run's clock, as a slow Namecheap's
// answers do: the calls of the script are answered in order, each with its
// fault after the time it gives; every later call at once, as it should be.
struct slowNamecheapTest : applyTest {
  struct slowCall {
    nctest::fault fault;
    std::chrono::seconds takes;
  };
  // The time the calls took and the run slept, on its clock, since the test
  // began; and when the last run began.
  std::atomic<long long> tookMs{0}, sleptMs{0}, beganMs{0};
  // Each call's command and when it arrived, since its run began.
  std::mutex m;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> arrivals;
  // A write the fake holds back (`lateWrite`) lands in the sleep that passes
  // this long after the run began; whether the domain was locked then.
  std::optional<std::chrono::seconds> landAt;
  std::vector<bool> lockedAtLanding;

  // The time the last run has spent, on its clock.
  [[nodiscard]] std::chrono::milliseconds spent() const {
    return std::chrono::milliseconds(tookMs.load() + sleptMs.load() - beganMs.load());
  }

  std::vector<message> runSlow(const std::vector<std::string>& lines, std::vector<slowCall> script, int wantStatus) {
    resetDomain();
    beganMs = tookMs + sleptMs;
    arrivals.clear();
    lockedAtLanding.clear();
    std::size_t next = 0;
    fake.planFaults([this, script, next](const nctest::fakeRequest& q) mutable {
      const slowCall c = next < script.size() ? script[next++] : slowCall{nctest::fault::none, 0s};
      {
        std::lock_guard g(m);
        arrivals.emplace_back(q.command(), spent());
      }
      tookMs += std::chrono::milliseconds(c.takes).count();
      return nctest::misbehaviour{c.fault, -1, 1h, 0, "", 503};
    });
    clock.onSleep = [this](std::chrono::nanoseconds d) {
      const auto after = spent() + std::chrono::duration_cast<std::chrono::milliseconds>(d);
      if (landAt && after >= *landAt && fake.landLateWrites() > 0) lockedAtLanding.push_back(domainLocked());
      sleptMs += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    const nc::clock base = clock.get();
    nc::clock slow = base;
    slow.now = [this, base] { return base.now() + std::chrono::milliseconds(tookMs.load()); };
    slow.monotonic = [this, base] { return base.monotonic() + std::chrono::milliseconds(tookMs.load()); };
    nc::deployment env = nctest::deploymentFor(fake);
    env.findAuthServers = [](const std::string&) { return nc::serverList(std::unexpected(std::string("none was found"))); };
    std::istringstream in(request(lines, "apply"));
    std::string out;
    const int status = nc::run(in, [&out](std::string_view l) { out += l; }, slow, env);
    clock.onSleep = {};
    fake.planFaults({});
    EXPECT_EQ(status, wantStatus);
    std::vector<message> msgs;
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t end = out.find('\n', at);
      auto v = nc::parseJson(std::string_view(out).substr(at, end - at));
      EXPECT_TRUE(v);
      if (v) msgs.push_back({std::move(*v)});
      at = end + 1;
    }
    return msgs;
  }

  // The backup a run announced.
  static std::string backupOf(const std::vector<message>& msgs) {
    for (const auto& m : msgs) {
      const std::string status = m.text("status");
      if (const auto at = status.find("(backup "); status.starts_with("writing ") && at != std::string::npos)
        return status.substr(at + 8, status.find(')', at) - at - 8);
    }
    return "(none)";
  }

  // When the calls of a command arrived.
  [[nodiscard]] std::vector<std::chrono::milliseconds> arrivalsOf(std::string_view command) {
    std::lock_guard g(m);
    std::vector<std::chrono::milliseconds> at;
    for (const auto& [c, t] : arrivals)
      if (c == command) at.push_back(t);
    return at;
  }
};

const std::string commandBoundWords = "Namecheap did not answer within 6m0s, the most one command waits on it";

// The words on the backup of a write that is not known to be made, as it
// stood (`check`) or as it may yet be made (`later`).
std::string backupWordsFor(const std::string& id, bool later) {
  return "The set before is saved as backup " + id + "; check it with `list example.com`" +
         (later ? " in a few minutes" : "") + " and, if anything is lost, `restore example.com " + id + "`.";
}

// The case that took 1,465 s, its domain locked all the while: reads and
// writes each answered after 29 s with the call limit twice and then not at
// all (a gateway's 503). A change's read keeps room for its write: the read
// is cut, nothing changed. Read at once, the change's write goes out while
// the whole wait for a late write still fits; it waits it out, and what the
// last reads cannot tell ends not known, never failed. Each ends within its
// bound.
TEST_F(slowNamecheapTest, TheWorstCaseOfSlowAnswersEndsWithinTheBound) {
  const slowCall limit{nctest::fault::limited, 29s}, lost{nctest::fault::http500, 29s};
  struct row {
    const char* rule;
    std::vector<slowCall> script;
    std::vector<std::string> commands;
    std::string error;  // before the backup's words
  };
  const row rows[] = {
      {"the change's read cut before its backup", {limit, limit, lost}, {getHosts, getHosts},
       "Refused: example.com's records could not be read (" + commandBoundWords + "), so nothing was changed."},
      {"the change read at once, the rest slow",
       {{nctest::fault::none, 0s}, limit, limit, lost, limit, limit, lost, limit, limit, lost},
       {getHosts, setHosts, setHosts, setHosts, getHosts, getHosts, getHosts},
       "Namecheap's answer to the write of example.com was lost (Namecheap's API answered HTTP 503), and reading the "
       "set back failed too (" + commandBoundWords + "), so it is not known whether the write was made. "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    auto msgs = runSlow({"ensure example.com A www 192.0.2.10"}, r.script, 1);
    EXPECT_EQ(commands(), r.commands);
    EXPECT_LE(spent(), 6min);
    const auto writes = arrivalsOf(setHosts);
    if (writes.empty()) {
      EXPECT_EQ(msgs.back().text("error"), r.error);
      EXPECT_EQ(std::ranges::count(kinds(msgs), "publish refused"), 1);
      EXPECT_FALSE(backupsExist());
      continue;
    }
    EXPECT_EQ(msgs.back().text("error"), r.error + backupWordsFor(backupOf(msgs), false));
    for (const auto& m : msgs) EXPECT_NE(m.kind(), "publish refused");
    // The lost answer was given up on 29 s after the last write went out.
    EXPECT_GE(arrivalsOf(getHosts).back(), writes.back() + 29s + 2min) << "the wait for a late write was cut";
  }
}

// A change whose answer is lost late in its bound waits the whole two
// minutes for a late write all the same; a second send that could not end
// within the bound with that wait behind it is not made, and the change is
// not known, never failed, whatever Namecheap answered to the first.
TEST_F(slowNamecheapTest, AWriteWhoseAnswerIsLostNearTheBoundEndsNotKnown) {
  // The change's read takes two minutes: the call limit once, then an answer.
  const slowCall limit{nctest::fault::limited, 29s}, slow{nctest::fault::none, 30s},
      timedOut{nctest::fault::http500, 30s}, lostNotMade{nctest::fault::notXml, 30s};
  const std::string unread = "Namecheap's answer could not be read";
  struct row {
    const char* rule;
    std::vector<slowCall> script;
    std::optional<std::chrono::seconds> landAt;
    std::vector<std::string> commands;
    std::string error;  // before the backup's words; empty: made
    bool later;         // the write may yet be made
  };
  const row rows[] = {
      {"lost, the set before read back twice: no room to send it again",
       {limit, slow, lostNotMade, slow, slow},
       std::nullopt,
       {getHosts, getHosts, setHosts, getHosts, getHosts, getHosts},
       "Namecheap's answer to the write of example.com was lost (" + unread + "); the same set, written again, could "
       "not be sent (" + commandBoundWords + "), and reading the set back still shows the set before, so it is not "
       "known whether the write will yet be made. ",
       true},
      {"lost, and every read after it failed until the bound",
       {limit, slow, lostNotMade, timedOut, timedOut, timedOut, timedOut, timedOut},
       std::nullopt,
       {getHosts, getHosts, setHosts, getHosts, getHosts, getHosts, getHosts, getHosts},
       "Namecheap's answer to the write of example.com was lost (" + unread + "), and reading the set back failed too "
       "(" + commandBoundWords + "), so it is not known whether the write was made. ",
       false},
      {"Namecheap's unknown error, the set before read back: no room to send it again",
       {limit, slow, {nctest::fault::unknownError, 30s}, slow},
       std::nullopt,
       {getHosts, getHosts, setHosts, getHosts},
       "Namecheap's answer to the write of example.com was an error that may pass (Namecheap answered error 2050900: "
       "Unknown error); the same set, written again, could not be sent (" + commandBoundWords + "), and reading the "
       "set back still shows the set before, so it is not known whether the write will yet be made. ",
       true},
      {"lost, and carried out late, near the end of the wait",
       {limit, slow, {nctest::fault::lateWrite, 30s}, slow, slow},
       4min + 20s,
       {getHosts, getHosts, setHosts, getHosts, getHosts, getHosts},
       "",
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    landAt = r.landAt;
    auto msgs = runSlow({"ensure example.com A www 192.0.2.10"}, r.script, r.error.empty() ? 0 : 1);
    if (r.error.empty())
      EXPECT_TRUE(msgs.back().text("output").starts_with("example.com: adds A www 192.0.2.10 ttl 1799.\nBackup "))
          << msgs.back().text("output");
    else
      EXPECT_EQ(msgs.back().text("error"), r.error + backupWordsFor(backupOf(msgs), r.later));
    for (const auto& m : msgs) EXPECT_NE(m.kind(), "publish refused");
    EXPECT_EQ(commands(), r.commands);
    EXPECT_LE(spent(), 6min);
    if (r.landAt) {
      EXPECT_EQ(lockedAtLanding, std::vector<bool>{true}) << "the late write landed while the domain was locked";
    }
  }
  landAt.reset();
}

// The request's bound holds its commands together: once a try of a later
// command could no longer end within it, that command and every one after
// it end at once, making no call and waiting no more. Here each `list` is
// refused after its three tries, each answered after 29 s with a gateway's
// 503.
TEST_F(slowNamecheapTest, ALaterCommandAfterTheRequestsBoundEndsAtOnce) {
  const std::vector<std::string> lists(12, "list example.com");
  auto msgs = runSlow(lists, std::vector<slowCall>(40, {nctest::fault::http500, 29s}), 1);
  // Nine lists of 94 s; the tenth's second try would end past 15 minutes.
  EXPECT_EQ(fake.calls().size(), 9u * 3 + 1);
  EXPECT_LE(spent(), 15min);
  const std::string result = msgs.back().text("error");
  const std::string outOfTime = "Refused: example.com's records could not be read (Namecheap did not answer within "
                                "15m0s, the most one request waits on it), so nothing was changed.";
  for (int item = 10; item <= 12; ++item)
    EXPECT_NE(result.find(std::to_string(item) + ". " + outOfTime), std::string::npos) << item << ": " << result;
  EXPECT_NE(result.find("9. Refused: example.com's records could not be read: Namecheap did not answer properly"),
            std::string::npos)
      << result;
}

TEST_F(applyTest, FailedReadBack) {
  // Every try of the read-back fails.
  fake.onSetHosts([this](const fakeDomain&) { fake.misbehave({nctest::fault::http500, 3}); });
  auto msgs = run({"ensure example.com A www 192.0.2.10"}, "apply", 1);
  EXPECT_EQ(msgs.back().text("error"),
            "example.com was written, but reading it back failed (Namecheap's API answered HTTP 500), so it is not "
            "known whether every record is still there. The set before is backup 20260101T120000Z; check with `list "
            "example.com` and restore with `restore example.com 20260101T120000Z` if anything is lost.");
}

TEST_F(applyTest, ReadBackMissingARecord) {
  // Namecheap answers the write as done but keeps only the old record.
  fake.onSetHosts([this](const fakeDomain& d) {
    fakeDomain kept = d;
    kept.Hosts.resize(1);
    fake.putDomain(kept);
  });
  auto msgs = run({"ensure example.com A www 192.0.2.10"}, "apply", 1);
  EXPECT_EQ(msgs.back().text("error"),
            "example.com was written, but reading it back shows 1 record(s) missing:\n  A www 192.0.2.10 ttl 1799\nThe "
            "set before is backup 20260101T120000Z; `restore example.com 20260101T120000Z` puts it back.");
}

// Namecheap answers some writes as made that it did not make (a change of an
// MX preference alone, say). The read-back checks that every record the
// change takes away is gone and every field of each record written is held,
// and says what is still there or held otherwise: the write is made but not
// verified, published as changed and never as refused. The settling's look
// at a set read back after a lost answer judges it the same way.
TEST_F(applyTest, TheReadBackSeesWhatAWriteAnsweredAsMadeDidNotDo) {
  const std::string backup = "The set before is backup 20260101T120100Z; `restore example.com 20260101T120100Z` puts "
                             "it back.";
  const std::string sendAgain =
      "Namecheap answered the write as made: check with `list example.com`, and while it still shows them so, send "
      "the same command again. " + backup;
  const fakeHost apex{"@", "A", "192.0.2.1", 10, 1800};
  const fakeHost txt{"@", "TXT", "old", 10, 1799};
  const fakeHost mx{"@", "MX", "mx.example.net", 10, 1800};
  struct row {
    const char* rule;
    std::vector<fakeHost> hosts;
    std::string emailType;
    std::string backup;  // records of a backup to restore, when the line restores one
    std::string line;
    nctest::misbehaviour fault;
    std::function<void(applyTest&, const fakeDomain&)> meanwhile;  // what Namecheap does on the write
    std::string unverified;
    std::string error;
  };
  const row rows[] = {
      {"a remove not made", {apex, txt}, "", "", "remove example.com TXT @",
       {nctest::fault::successNotMade, 1, 0ms, 0, setHosts}, {},
       "reading the set back shows 1 record(s) still there that the change takes away: TXT @ \"old\" ttl 1799",
       "example.com was written, but reading it back shows 1 record(s) still there that the change takes away:\n"
       "  TXT @ \"old\" ttl 1799\n" + sendAgain},
      {"a TTL alone not changed", {apex}, "", "", "ensure example.com A @ 192.0.2.1 300",
       {nctest::fault::successNotMade, 1, 0ms, 0, setHosts}, {},
       "reading the set back shows 1 record(s) not held as written: A @ 192.0.2.1 ttl 300, which Namecheap holds "
       "with ttl 1800",
       "example.com was written, but reading it back shows 1 record(s) not held as written:\n  A @ 192.0.2.1 ttl "
       "300, which Namecheap holds with ttl 1800\n" + sendAgain},
      {"an MX preference alone not changed", {apex, mx}, "MX", "", "ensure example.com MX @ mx.example.net 1800 20",
       {nctest::fault::successNotMade, 1, 0ms, 0, setHosts}, {},
       "reading the set back shows 1 record(s) not held as written: MX @ mx.example.net pref 20 ttl 1800, which "
       "Namecheap holds with pref 10",
       "example.com was written, but reading it back shows 1 record(s) not held as written:\n  MX @ mx.example.net "
       "pref 20 ttl 1800, which Namecheap holds with pref 10\n" + sendAgain},
      {"a restore whose record added is made, and whose TTL changed is not", {fakeHost{"@", "A", "192.0.2.1", 10, 600}},
       "", R"({"type":"A","host":"@","value":"192.0.2.1","ttl":1800},{"type":"A","host":"new","value":"192.0.2.5","ttl":1800})",
       "restore example.com 20250101T000000Z", {nctest::fault::ttlKept, 1, 0ms, 0, setHosts}, {},
       "reading the set back shows 1 record(s) not held as written: A @ 192.0.2.1 ttl 1800, which Namecheap holds "
       "with ttl 600",
       "example.com was written, but reading it back shows 1 record(s) not held as written:\n  A @ 192.0.2.1 ttl "
       "1800, which Namecheap holds with ttl 600\n" + sendAgain},
      {"a lost answer, and the set read back holds the record added beside the one removed", {apex, txt}, "",
       R"({"type":"A","host":"@","value":"192.0.2.1","ttl":1800},{"type":"A","host":"new","value":"192.0.2.5","ttl":1800})",
       "restore example.com 20250101T000000Z", {nctest::fault::cutAfterWrite, 1, 0ms, 0, setHosts},
       [](applyTest& t, const fakeDomain& d) {
         fakeDomain kept = d;
         kept.Hosts.push_back(fakeHost{"@", "TXT", "old", 10, 1799});
         t.fake.putDomain(kept);
       },
       "reading the set back shows 1 record(s) still there that the change takes away: TXT @ \"old\" ttl 1799",
       "example.com was written, but reading it back shows 1 record(s) still there that the change takes away:\n"
       "  TXT @ \"old\" ttl 1799\n" + sendAgain},
      {"a value changed in place not changed", {apex}, "", "", "ensure example.com A @ 192.0.2.9",
       {nctest::fault::successNotMade, 1, 0ms, 0, setHosts}, {},
       "reading the set back shows 1 record(s) not held as written: A @ 192.0.2.9 ttl 1800, which Namecheap holds "
       "as A @ 192.0.2.1 ttl 1800",
       "example.com was written, but reading it back shows 1 record(s) not held as written:\n  A @ 192.0.2.9 ttl "
       "1800, which Namecheap holds as A @ 192.0.2.1 ttl 1800\n" + sendAgain},
      // In a set not left empty, a parking record still there is no record
      // Namecheap put back.
      {"a parking record given way to not removed", nctest::parkingHosts("example.com"), "", "",
       "ensure example.com A @ 192.0.2.50", {nctest::fault::successNotMade, 1, 0ms, 0, setHosts}, {},
       "reading the set back shows 1 record(s) missing: A @ 192.0.2.50 ttl 1799; 1 record(s) still there that the "
       "change takes away: URL @ http://www.example.com/ ttl 1799",
       "example.com was written, but reading it back shows 1 record(s) missing:\n  A @ 192.0.2.50 ttl 1799\n1 "
       "record(s) still there that the change takes away:\n  URL @ http://www.example.com/ ttl 1799\n" + sendAgain},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    resetDomain();
    clock.t = nc::timePoint{std::chrono::seconds{1767268800 + 60}};
    fs::remove_all(fs::path(dir.path) / "namecheap-backups");
    fs::remove(fs::path(dir.path) / "namecheap-calls.json");  // each row a run of its own
    fake.putDomain(fakeDomain{"example.com", true, r.emailType, r.hosts});
    if (!r.backup.empty()) putBackup("20250101T000000Z", r.backup, r.emailType);
    fake.onSetHosts([this, &r](const fakeDomain& d) {
      if (r.meanwhile) r.meanwhile(*this, d);
    });
    fake.misbehave(r.fault);
    auto msgs = run({r.line}, "apply", 1);
    const std::vector<std::string> k = kinds(msgs);
    EXPECT_EQ(std::ranges::count(k, "publish changed"), 1);
    EXPECT_EQ(std::ranges::count(k, "publish refused"), 0);
    EXPECT_EQ(msgs.back().text("error"), r.error);
    for (const auto& m : msgs)
      if (m.kind() == "publish changed") {
        EXPECT_EQ(message{*m.member("payload")}.text("unverified"), r.unverified);
      }
  }
  fake.onSetHosts({});  // the hook holds a row
}

// A set written empty gets Namecheap's parking records back: a parking record
// the change removed that comes back so is Namecheap's own, not a removal
// left undone.
TEST_F(applyTest, AParkingRecordRemovedFromASetLeftEmptyComesBackAsNamecheapsOwn) {
  fake.putDomain(fakeDomain{"example.com", true, "", {fakeHost{"@", "URL", "http://www.example.com/", 10, 1799}}});
  auto msgs = run({"remove example.com URL @"}, "apply");
  const std::string out = msgs.back().text("output");
  EXPECT_TRUE(out.starts_with("example.com: removes URL @ http://www.example.com/ ttl 1799.\n")) << out;
  EXPECT_NE(out.find("\nNamecheap holds 2 record(s) that were not written:\n"), std::string::npos) << out;
}

// The set read back is compared with the set written both ways: what
// Namecheap holds that was not written is named, and a write that landed
// with such extras is made.
TEST_F(applyTest, ReadBackNamesWhatNamecheapAddedOnItsOwn) {
  struct row {
    const char* rule;
    std::string line;
    std::function<void(applyTest&, const fakeDomain&)> meanwhile;  // what Namecheap does on the write
    std::string summary;
    std::vector<std::string> extra;
  };
  const row rows[] = {
      {"a set written empty gets the parking records", "remove example.com A @", {},
       "example.com: removes A @ 192.0.2.1 ttl 1800.",
       {"CNAME www parkingpage.namecheap.com. ttl 1799", "URL @ http://www.example.com/ ttl 1799"}},
      {"a record put beside the set written", "ensure example.com A www 192.0.2.10",
       [](applyTest& t, const fakeDomain& d) {
         fakeDomain more = d;
         more.Hosts.push_back(fakeHost{"other", "TXT", "kept", 10, 1799});
         t.fake.putDomain(more);
       },
       "example.com: adds A www 192.0.2.10 ttl 1799.", {"TXT other \"kept\" ttl 1799"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    resetDomain();
    clock.t += std::chrono::minutes(1);
    fake.onSetHosts([this, &r](const fakeDomain& d) {
      if (r.meanwhile) r.meanwhile(*this, d);
    });
    auto msgs = run({r.line}, "apply");
    ASSERT_EQ(kinds(msgs), (std::vector<std::string>{"progress", "progress", "publish changed", "publish record",
                                                     "result"}));
    const message changed{*msgs[2].member("payload")};
    ASSERT_NE(changed.member("extra"), nullptr);
    std::vector<std::string> extra;
    for (const auto& item : changed.member("extra")->items) extra.push_back(item.text);
    EXPECT_EQ(extra, r.extra);

    std::string listed;
    for (const auto& e : r.extra) listed += "\n  " + e;
    const std::string out = msgs.back().text("output");
    EXPECT_TRUE(out.starts_with(r.summary + "\n")) << out;
    EXPECT_TRUE(out.ends_with("\nNamecheap holds " + std::to_string(r.extra.size()) + " record(s) that were not written:" + listed +
                              "\n" + notChecked))
        << out;
  }
  fake.onSetHosts({});  // the hook holds a row
}

// A write that was made but not verified tells the platform that the domain
// changed, and what is not known; it is never published as refused.
TEST_F(applyTest, AMadeWriteThatIsNotVerifiedIsPublishedAsChanged) {
  const std::string backup = "The set before is backup 20260101T120100Z; ";
  struct row {
    const char* rule;
    std::function<void(applyTest&, const fakeDomain&)> meanwhile;  // what Namecheap does on the write
    std::string unverified;
    std::vector<std::string> extra;
    std::string error;
  };
  const row rows[] = {
      {"the read-back fails",
       [](applyTest& t, const fakeDomain&) {
         t.fake.misbehave({nctest::fault::errorNoError, 1, 0ms, 0, getHosts});
       },
       "reading the set back failed (Namecheap answered error unknown: no reason given): whether every record is "
       "there is not known",
       {},
       "example.com was written, but reading it back failed (Namecheap answered error unknown: no reason given), so "
       "it is not known "
       "whether every record is still there. " + backup +
           "check with `list example.com` and restore with `restore example.com 20260101T120100Z` if anything is "
           "lost."},
      {"the read-back lacks a record written and holds one not written",
       [](applyTest& t, const fakeDomain& d) {
         fakeDomain other = d;
         other.Hosts.back() = fakeHost{"www", "A", "192.0.2.99", 10, 1799};
         t.fake.putDomain(other);
       },
       "reading the set back shows 1 record(s) missing: A www 192.0.2.10 ttl 1799",
       {"A www 192.0.2.99 ttl 1799"},
       "example.com was written, but reading it back shows 1 record(s) missing:\n  A www 192.0.2.10 ttl 1799\n"
       "Namecheap holds 1 record(s) that were not written:\n  A www 192.0.2.99 ttl 1799\n" + backup +
           "`restore example.com 20260101T120100Z` puts it back."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    resetDomain();
    clock.t = nc::timePoint{std::chrono::seconds{1767268800 + 60}};
    fs::remove_all(fs::path(dir.path) / "namecheap-backups");
    fake.onSetHosts([this, &r](const fakeDomain& d) { r.meanwhile(*this, d); });
    auto msgs = run({"ensure example.com A www 192.0.2.10"}, "apply", 1);
    ASSERT_EQ(kinds(msgs), (std::vector<std::string>{"progress", "progress", "publish changed", "result"}));
    EXPECT_EQ(msgs.back().text("error"), r.error);

    message changed{*msgs[2].member("payload")};
    EXPECT_EQ(changed.text("command"), "ensure");
    EXPECT_EQ(changed.text("backupId"), "20260101T120100Z");
    ASSERT_EQ(changed.member("added")->items.size(), 1u);
    EXPECT_EQ(changed.member("added")->items[0].text, "A www 192.0.2.10 ttl 1799");
    EXPECT_FALSE(changed.member("live")->boolean);
    EXPECT_EQ(changed.text("unverified"), r.unverified);
    std::vector<std::string> extra;
    if (const auto* listed = changed.member("extra"))
      for (const auto& item : listed->items) extra.push_back(item.text);
    EXPECT_EQ(extra, r.extra);
  }
  fake.onSetHosts({});  // the hook holds a row
}

TEST_F(applyTest, ThirtyRecordsPublishTwentyFiveRecordEvents) {
  const fs::path bdir = fs::path(dir.path) / "namecheap-backups" / "example.com";
  fs::create_directories(bdir);
  std::string records = R"({"type":"A","host":"@","value":"192.0.2.1","ttl":1800})";
  for (int i = 0; i < 30; ++i)
    records += R"(,{"type":"TXT","host":"t)" + std::to_string(i) + R"(","value":"x","ttl":300})";
  std::ofstream(bdir / "20250101T000000Z.json")
      << R"({"id":"20250101T000000Z","domain":"example.com","emailType":"","records":[)" << records << "]}";
  auto msgs = run({"restore example.com 20250101T000000Z"}, "apply");
  std::size_t recordEvents = 0;
  for (const auto& m : msgs) recordEvents += m.kind() == "publish record";
  EXPECT_EQ(recordEvents, 25u);
  const message* changed = nullptr;
  for (const auto& m : msgs)
    if (m.kind() == "publish changed") changed = &m;
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(message{*changed->member("payload")}.member("added")->items.size(), 30u);
}

TEST_F(applyTest, RefusedChangesSendNothing) {
  struct row {
    const char* name;
    std::string line;
  } rows[] = {
      {"a CNAME beside other records", "ensure example.com CNAME @ target.example.net"},
      {"an unlisted domain", "ensure example.org A www 192.0.2.10"},
      {"a bad value", "ensure example.com A www 192.0.2.300"},
  };
  for (const auto& r : rows) {
    fake.clearRequests();
    auto msgs = run({r.line}, "apply", 1);
    EXPECT_EQ(writes(), 0u) << r.name;
    EXPECT_FALSE(backupsExist()) << r.name;
    EXPECT_TRUE(msgs.back().text("error").starts_with("Refused: ")) << r.name;
  }
}

TEST_F(applyTest, UnwritableWorkspaceRefusesBeforeAnythingIsSent) {
  // A file where the backup directory should go: no directory can be made
  // there, whoever runs the test.
  std::ofstream(fs::path(dir.path) / "namecheap-backups") << "in the way";
  auto msgs = run({"ensure example.com A www 192.0.2.10"}, "apply", 1);
  EXPECT_EQ(msgs.back().text("error"),
            "Refused: the backup could not be saved in this member's workspace, so nothing was changed.");
  EXPECT_EQ(writes(), 0u);
  EXPECT_EQ(fake.domain("example.com")->Hosts.size(), 1u);
}

// Two name servers that serve whatever the fake Namecheap holds after each
// write, as Namecheap's own servers would.
struct servedTest : applyTest {
  std::shared_ptr<nctest::fakeZone> zone = std::make_shared<nctest::fakeZone>("example.com");
  nctest::dnsFake ns1{nctest::fakeZone::script(zone), nctest::fakeZone::script(zone)};
  nctest::dnsFake ns2{nctest::fakeZone::script(zone), nctest::fakeZone::script(zone)};

  static std::vector<nctest::fakeRR> served(const fakeDomain& d) {
    std::vector<nctest::fakeRR> rrs;
    for (const auto& h : d.Hosts) {
      const std::string name = h.Name == "@" ? d.Name : h.Name + "." + d.Name;
      const auto ttl = static_cast<std::uint32_t>(h.TTL);
      if (h.Type == "A") rrs.push_back({name, 1, ttl, nctest::addressData(h.Address)});
      if (h.Type == "TXT") rrs.push_back({name, 16, ttl, nctest::txtData({h.Address})});
      if (h.Type == "MX") rrs.push_back({name, 15, ttl, nctest::mxData(static_cast<std::uint16_t>(h.MXPref), h.Address)});
    }
    return rrs;
  }

  void SetUp() override {
    applyTest::SetUp();
    zone->set(served(*fake.domain("example.com")));
    fake.onSetHosts([this](const fakeDomain& d) { zone->set(served(d)); });
  }

  std::vector<message> runServed(const std::vector<std::string>& lines) {
    nc::deployment env = nctest::deploymentFor(fake);
    const std::string a1 = ns1.addr(), a2 = ns2.addr();
    env.findAuthServers = [a1, a2](const std::string&) {
      return nc::serverList(std::vector<nc::nameServer>{{"ns1.example.com", a1}, {"ns2.example.com", a2}});
    };
    auto out = nctest::runInProcess(request(lines, "apply"), clock, env);
    EXPECT_EQ(out.status, 0);
    std::vector<message> msgs;
    for (const auto& l : out.lines)
      if (auto v = nc::parseJson(l)) msgs.push_back({std::move(*v)});
    return msgs;
  }
};

TEST_F(servedTest, ARestoreWithoutATTLIsLiveWithTheAutomaticOneAndThenDone) {
  putBackup("20250101T000000Z", R"({"type":"A","host":"@","value":"192.0.2.1","ttl":0})");
  auto msgs = runServed({"restore example.com 20250101T000000Z"});
  EXPECT_TRUE(message{*msgs[msgs.size() - 3].member("payload")}.member("live")->boolean);
  EXPECT_TRUE(msgs.back().text("output").ends_with(
      "\n  live on the name servers: changes A @ 192.0.2.1 ttl 1800 to A @ 192.0.2.1 ttl 0"))
      << msgs.back().text("output");
  EXPECT_TRUE(clock.sleeps.empty()) << "live on the first pass: no pause";
  EXPECT_EQ(written("TTL1"), "1799");

  msgs = runServed({"restore example.com 20250101T000000Z"});
  EXPECT_EQ(msgs.back().text("output"),
            "example.com already holds backup 20250101T000000Z's records; nothing was changed.");
}

TEST_F(servedTest, AppliedChangesAreReportedLive) {
  auto msgs = runServed({"ensure example.com TXT www \"hello world\" 300"});
  ASSERT_EQ(kinds(msgs), (std::vector<std::string>{"progress", "progress", "progress", "publish changed",
                                                   "publish record", "result"}));
  EXPECT_EQ(msgs[2].text("status"), "asking example.com's name servers for 1 record(s), for up to 60 s");
  EXPECT_TRUE(message{*msgs[3].member("payload")}.member("live")->boolean);
  EXPECT_TRUE(message{*msgs[4].member("payload")}.member("live")->boolean);
  const std::string out = msgs.back().text("output");
  EXPECT_TRUE(out.ends_with("\nOn the name servers (ns1.example.com, ns2.example.com), asked directly:\n  live on the "
                            "name servers: adds TXT www \"hello world\" ttl 300"))
      << out;
  EXPECT_TRUE(clock.sleeps.empty()) << "live on the first pass: no pause";

  // A removal is live once no server answers the record any more.
  msgs = runServed({"remove example.com A @"});
  EXPECT_TRUE(msgs.back().text("output").ends_with("\n  live on the name servers: removes A @ 192.0.2.1 ttl 1800"))
      << msgs.back().text("output");
}

// The sandbox's domains are not delegated in public DNS: a change made there
// is not asked about on any name server.
TEST_F(servedTest, SandboxChangesAreNotAskedAboutOnNameServers) {
  sandbox = true;
  int finds = 0;
  nc::deployment env = nctest::deploymentFor(fake);
  const std::string a1 = ns1.addr();
  env.findAuthServers = [a1, &finds](const std::string&) {
    ++finds;
    return nc::serverList(std::vector<nc::nameServer>{{"ns1.example.com", a1}});
  };
  auto out = nctest::runInProcess(request({"ensure example.com TXT www hello"}, "apply"), clock, env);
  EXPECT_EQ(out.status, 0);
  std::vector<message> msgs;
  for (const auto& l : out.lines)
    if (auto v = nc::parseJson(l)) msgs.push_back({std::move(*v)});
  ASSERT_EQ(kinds(msgs), (std::vector<std::string>{"progress", "progress", "publish changed", "publish record",
                                                   "result"}));
  EXPECT_FALSE(message{*msgs[2].member("payload")}.member("live")->boolean);
  const std::string text = msgs.back().text("output");
  EXPECT_TRUE(text.ends_with("\n  TXT www \"hello\" ttl 1799\nNot checked on the name servers: this member is in "
                             "sandbox mode, and changes made in Namecheap's sandbox are not served by public name "
                             "servers. `list example.com` shows what the sandbox holds."))
      << text;
  EXPECT_EQ(finds, 0);
  EXPECT_TRUE(ns1.queries().empty());
  EXPECT_TRUE(clock.sleeps.empty());
  for (const auto& c : fake.calls()) EXPECT_EQ(c.path, "/sandbox/xml.response");
}

}  // namespace

