// `restore` of damaged and hand-made backups through `run`, against the fake
// Namecheap server: a backup that could not have been saved from a set
// Namecheap holds is refused before anything is read or written, and the
// domain keeps every record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api.h"
#include "backup.h"
#include "fake_namecheap.h"
#include "harness.h"
#include "json.h"

namespace fs = std::filesystem;

namespace {

using nctest::fakeDomain;
using nctest::fakeHost;

const std::string unreadable = "Refused: backup 20250101T000000Z for example.com could not be read. Nothing was changed.";

std::string field(const std::string& line, std::string_view name) {
  auto v = nc::parseJson(line);
  if (!v) return "";
  for (const auto& m : v->members)
    if (m.name == name) return m.value.text;
  return "";
}

// `count` TXT records at the hosts t00000, t00001, …, each holding `length`
// letters, with Namecheap's automatic TTL.
std::vector<nc::record> txtRecords(std::size_t count, std::size_t length) {
  std::vector<nc::record> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string host = std::to_string(i);
    host = "t" + std::string(5 - host.size(), '0') + host;
    records.push_back({"TXT", host, std::string(length, 'x'), 0, 1799});
  }
  return records;
}

std::string backupText(const std::string& records) {
  return R"({"id": "20250101T000000Z", "domain": "example.com", "takenAt": "2025-01-01T00:00:00Z", )"
         R"("command": "ensure", "emailType": "NONE")" +
         records + "}";
}

struct restoreTest : ::testing::Test {
  nctest::tempDir dir;
  nctest::fakeNamecheap fake;
  nctest::fakeClock clock;  // 2026-01-01T12:00:00Z
  const fakeDomain before{"example.com", true, "MX",
                          {fakeHost{"@", "A", "192.0.2.1", 10, 1800}, fakeHost{"@", "MX", "mx.example.net", 10, 1800}}};

  void SetUp() override {
    ASSERT_TRUE(fake.start());
    fake.putDomain(before);
  }

  fs::path backupsOfTheDomain() const { return fs::path(dir.path) / "namecheap-backups" / "example.com"; }

  void putBackup(const std::string& text) const {
    fs::create_directories(backupsOfTheDomain());
    std::ofstream(backupsOfTheDomain() / "20250101T000000Z.json") << text;
  }

  nctest::runOutput run(const std::string& line) {
    const std::string request =
        R"({"work":[{"instruction":)" + nc::jsonString(line) +
        R"(}],"config":{"domains":["example.com"],"mode":"apply"},"connections":{"namecheap":{"fields":{"apiUser":"alice","apiKey":)" +
        nc::jsonString(fake.account().ApiKey) + R"(,"clientIp":"198.51.100.7"}}},"workingDirectory":)" +
        nc::jsonString(dir.path) + "}";
    nc::deployment env = nctest::deploymentFor(fake);
    env.findAuthServers = [](const std::string&) { return nc::serverList(std::unexpected(std::string("none"))); };
    return nctest::runInProcess(request, clock, env);
  }

  // The restore is refused with the could-not-be-read text, and neither
  // Namecheap nor the workspace saw anything of it.
  void expectRefusedUntouched(const char* rule) {
    SCOPED_TRACE(rule);
    fake.clearRequests();
    const auto out = run("restore example.com 20250101T000000Z");
    EXPECT_EQ(out.status, 1);
    ASSERT_FALSE(out.lines.empty());
    EXPECT_EQ(field(out.lines.back(), "error"), unreadable);
    EXPECT_TRUE(fake.calls().empty()) << "a call reached Namecheap";
    const auto now = fake.domain("example.com");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->Hosts.size(), before.Hosts.size());
    EXPECT_EQ(now->EmailType, before.EmailType);
    std::size_t backups = 0;
    for (const auto& e : fs::directory_iterator(backupsOfTheDomain())) backups += e.is_regular_file();
    EXPECT_EQ(backups, 1u) << "a backup was saved for a write";
  }
};

TEST_F(restoreTest, BackupWithoutOneRecordListRemovesNothing) {
  const char* const rows[][2] = {
      {"records missing", ""},
      {"records null", R"(, "records": null)"},
      {"records twice, the last empty", R"(, "records": [{"type": "A", "host": "@", "value": "192.0.2.1", "ttl": 1800}], "records": [])"},
      {"hosts in place of records", R"(, "hosts": [{"type": "A", "host": "@", "value": "192.0.2.1", "ttl": 1800}])"},
  };
  for (const auto& [rule, records] : rows) {
    putBackup(backupText(records));
    expectRefusedUntouched(rule);
  }
}

// A backup is this domain's only when it says so: one of another domain, or
// of none, in this domain's directory is refused even when its records could
// all be written.
TEST_F(restoreTest, BackupOfAnotherDomainIsRefusedWhateverItHolds) {
  const std::string records =
      R"("records": [{"type": "A", "host": "@", "value": "192.0.2.9", "ttl": 1800}, )"
      R"({"type": "TXT", "host": "@", "value": "v=spf1 -all", "ttl": 1800}])";
  const char* const rows[][2] = {
      {"another domain", R"("domain": "example.org", )"},
      {"a name that only begins like it", R"("domain": "example.com.example.org", )"},
      {"the domain in other letter case", R"("domain": "Example.com", )"},
      {"no domain", ""},
  };
  for (const auto& [rule, domain] : rows) {
    putBackup(std::string(R"({"id": "20250101T000000Z", )") + domain + records + "}");
    expectRefusedUntouched(rule);
  }
}

TEST_F(restoreTest, BackupOfAnEmptySetStillRestores) {
  putBackup(backupText(R"(, "records": [])"));
  const auto out = run("restore example.com 20250101T000000Z");
  EXPECT_EQ(out.status, 0) << out.lines.back();
  const auto now = fake.domain("example.com");
  ASSERT_TRUE(now);
  // Namecheap puts its parking records into a set written empty; the answer
  // names them.
  std::vector<std::string> held;
  for (const auto& h : now->Hosts) held.push_back(h.Type + " " + h.Name);
  EXPECT_EQ(held, (std::vector<std::string>{"CNAME www", "URL @"}));
  EXPECT_NE(out.lines.back().find("Namecheap holds 2 record(s) that were not written"), std::string::npos)
      << out.lines.back();
  EXPECT_EQ(now->EmailType, "NONE");
}

TEST_F(restoreTest, RecordsNamecheapNeverGivesAreRefusedBeforeAnyWrite) {
  const char* const rows[][2] = {
      {"an empty type", R"({"type": "", "host": "@", "value": "192.0.2.1", "ttl": 1800})"},
      {"an empty host", R"({"type": "A", "host": "", "value": "192.0.2.1", "ttl": 1800})"},
      {"an empty value", R"({"type": "A", "host": "www", "value": "", "ttl": 1800})"},
      {"a record of no member at all", R"({})"},
      {"a type Namecheap never gives", R"({"type": "SPF", "host": "@", "value": "v=spf1 -all", "ttl": 1800})"},
      {"a TTL below 60", R"({"type": "A", "host": "www", "value": "192.0.2.1", "ttl": 30})"},
      {"a TTL above 60000", R"({"type": "A", "host": "www", "value": "192.0.2.1", "ttl": 86400})"},
      {"an MX preference above 65535",
       R"({"type": "MX", "host": "@", "value": "mx.example.net", "mxpref": 70000, "ttl": 1800})"},
  };
  for (const auto& [rule, bad] : rows) {
    // The bad record stands among good ones.
    putBackup(backupText(std::string(R"(, "records": [{"type": "A", "host": "@", "value": "192.0.2.1", "ttl": 1800}, )") +
                         bad + "]"));
    expectRefusedUntouched(rule);
  }
}

TEST_F(restoreTest, SetTooLargeToReadBackIsNeverWritten) {
  // 20,005 records of 100 letters: their getHosts answer would outgrow the
  // limit, and no later command could read the domain again.
  std::string records = R"(, "records": [)";
  for (const auto& r : txtRecords(20005, 100)) {
    if (records.back() == '}') records += ",";
    records += nc::encodeJson(nc::recordJson(r));
  }
  putBackup(backupText(records + "]"));
  expectRefusedUntouched("20,005 records");
  EXPECT_EQ(run("list example.com").status, 0) << "the domain can still be read";
}

// Namecheap keeps at most 150 records for a domain: a larger backup is refused
// before anything is read, saved or written.
TEST_F(restoreTest, BackupBeyondNamecheapsLimitOfRecordsIsRefusedWithItsCount) {
  auto withRecords = [](std::size_t n) {
    std::string records = R"(, "records": [)";
    for (const auto& r : txtRecords(n, 10)) {
      if (records.back() == '}') records += ",";
      records += nc::encodeJson(nc::recordJson(r));
    }
    return backupText(records + "]");
  };
  putBackup(withRecords(151));
  fake.clearRequests();
  auto out = run("restore example.com 20250101T000000Z");
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(field(out.lines.back(), "error"),
            "Refused: backup 20250101T000000Z holds 151 records, and Namecheap keeps at most 150 for a domain, so it "
            "cannot be put back whole. Nothing was changed.");
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(fake.domain("example.com")->Hosts.size(), before.Hosts.size());
  EXPECT_EQ(std::distance(fs::directory_iterator(backupsOfTheDomain()), fs::directory_iterator()), 1);

  putBackup(withRecords(150));
  out = run("restore example.com 20250101T000000Z");
  EXPECT_EQ(out.status, 0) << out.lines.back();
  EXPECT_EQ(fake.domain("example.com")->Hosts.size(), 150u);
}

// The bound refuses only what cannot be read: a set just small enough for
// the fake's answer to be read passes it, and one just too large does not.
TEST_F(restoreTest, SizeBoundLiesBetweenReadableAndUnreadableSets) {
  auto readable = [&](const std::vector<nc::record>& records) {
    fakeDomain d{"example.com", true, "", {}};
    for (const auto& r : records) d.Hosts.push_back(fakeHost{r.Host, r.Type, r.Value, 10, r.TTL});
    fake.putDomain(d);
    return run("list example.com").status == 0;
  };
  // Each host element of the fake's answer takes 367 bytes: 11,400 of them
  // stay under 4 MiB, 11,700 do not. The bound counts 351 of them, so it
  // refuses 12,000.
  const auto fits = txtRecords(11400, 200), tooMany = txtRecords(11700, 200);
  ASSERT_TRUE(readable(fits));
  ASSERT_FALSE(readable(tooMany));
  EXPECT_TRUE(nc::restorable(fits));
  EXPECT_FALSE(nc::restorable(txtRecords(12000, 200)));
  EXPECT_FALSE(nc::restorable(txtRecords(1, nc::answerLimit)));
}

}  // namespace
