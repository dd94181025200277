// Backups: ids, the file layout, loading, listing, refusals, and saves racing
// from several processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backup.h"
#include "clock.h"
#include "failing_call.h"
#include "fake_namecheap.h"
#include "harness.h"
#include "plugin.h"
#include "test_run.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// The clock's starting point in the fixture. It is built on sys_days and so is UTC whatever the
// machine's zone; the ids and takenAt texts expected below are worked out from it.
const nc::timePoint noon = sys_days{2026y / 1 / 1} + 12h;  // 20260101T120000Z

// A file that is missing or cannot be opened reads as "", so a test that expects empty content has
// to check separately that the file exists.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates or replaces the file but makes no parent directories and reports no failure, so callers
// create the directory first. The stream closes on return, so the content can be read straight
// away.
void writeAll(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Mind the order of the two numbers: the preference comes before the TTL. DDNS is not a parameter
// and stays at its default; a test that needs it sets it afterwards.
nc::record rec(std::string type, std::string host, std::string value, long long pref, long long ttl) {
  return nc::record{std::move(type), std::move(host), std::move(value), pref, ttl};
}

// Checks the kind of the error on the way to its text, so that comparing the text also proves it
// was a refusal. A wrong kind is reported without ending the test.
std::string refusalText(const nc::error& e) {
  EXPECT_TRUE(nc::isRefusal(e)) << nc::message(e);
  return nc::message(e);
}

// Gives each test its own directory under /tmp and a plugin whose clock is the member `now`. Time
// stands still unless a test moves it, which is why ids can be written out in full and several
// saves fall in one second.
class backups : public ::testing::Test {
 protected:
  fs::path work;
  nc::timePoint now = noon;
  nc::plugin p;

  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/backup-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    work = tmpl;
    nc::clock time;
    // The lambda captures the fixture, not a copy of the time, so a later `now += 1ms` in a test
    // is what the plugin reads next. Sleeping does nothing, so waits cost the tests no time.
    time.now = [this] { return now; };
    time.sleep = [](nanoseconds) {};
    nctest::startRun(p, {.time = std::move(time), .dir = work.string()});
  }
  // Children forked by the tests leave through _exit and never reach this, so the directory is
  // removed once, by the parent.
  void TearDown() override { fs::remove_all(work); }

  fs::path domainDir() const { return work / "namecheap-backups" / "example.com"; }

  // For saves that should succeed: a refusal is reported and gives "", and the test goes on. Tests
  // that expect a refusal call saveBackup themselves to get at the error.
  std::string save(const nc::hostSet& set, std::string_view verb = "ensure") {
    auto id = p.saveBackup("example.com", verb, set);
    EXPECT_TRUE(id.has_value()) << (id ? "" : nc::message(id.error()));
    return id.value_or("");
  }

  // Lists every entry, not only .json names, so a temporary file left behind is seen too. A
  // missing directory also gives an empty list, because the error goes into `ec`; tests that
  // expect no files therefore check the directory as well.
  std::vector<std::string> backupFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(domainDir(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// One text for every cause tested below: a directory that cannot be made, no free name, a failed
// write and a failed close.
const std::string notSaved =
    "Refused: the backup could not be saved in this member's workspace, so nothing was changed.";

// --- Ids ---------------------------------------------------------------------------

TEST(backupId, pattern) {
  struct row {
    const char* rule;
    std::string id;
    bool ok;
  };
  // Accepted are eight digits, T, six digits and Z, with an optional minus and one to three
  // digits. The match covers the whole text, so a trailing line feed spoils it, and digits are
  // ASCII only: U+0661 is a digit in Unicode but not here.
  const row rows[] = {
      {"plain id", "20260101T120000Z", true},
      {"suffix of one digit (looked up, never made)", "20260101T120000Z-1", true},
      {"suffix of three digits", "20260101T120000Z-999", true},
      {"suffix of four digits", "20260101T120000Z-1000", false},
      {"minus without digits", "20260101T120000Z-", false},
      {"seven date digits", "2026011T120000Z", false},
      {"nine date digits", "202601011T120000Z", false},
      {"five time digits", "20260101T12000Z", false},
      {"lower-case t and z", "20260101t120000z", false},
      {"dashed date", "2026-01-01", false},
      {"trailing blank", "20260101T120000Z ", false},
      {"trailing line feed", "20260101T120000Z\n", false},
      {"leading blank", " 20260101T120000Z", false},
      {"with .json", "20260101T120000Z.json", false},
      {"non-ASCII digit", "2026010\u0661T120000Z", false},
      {"path", "../20260101T120000Z", false},
      {"empty", "", false},
  };
  for (const auto& r : rows) EXPECT_EQ(nc::isBackupId(r.id), r.ok) << r.rule;
}

TEST_F(backups, firstSaveCreatesPrivateDirectoriesAndFile) {
  EXPECT_EQ(save({}), "20260101T120000Z");

  struct stat st {};
  for (const fs::path& d : {work / "namecheap-backups", domainDir()}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    // The mask drops the file type and keeps the permission and special bits, so the mode must be
    // exactly 0700: one bit for the group or others fails the test.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  ASSERT_EQ(::stat((domainDir() / "20260101T120000Z.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(backups, missingWorkingDirectoryIsCreatedToo) {
  // Neither a nor a/b exists yet, so the save has to make both before its own two directories.
  p.dir = (work / "a" / "b").string();
  EXPECT_EQ(save({}), "20260101T120000Z");
  EXPECT_TRUE(fs::exists(work / "a" / "b" / "namecheap-backups" / "example.com" / "20260101T120000Z.json"));
}

// The plain id counts as the first of its second, so the next save takes -2 and -1 is not given
// out.
TEST_F(backups, idsWithinOneSecondTakeSuffixes) {
  EXPECT_EQ(save({}), "20260101T120000Z");
  now += 999ms;  // still the same second
  EXPECT_EQ(save({}), "20260101T120000Z-2");
  EXPECT_EQ(save({}), "20260101T120000Z-3");
  // 999 ms and 1 ms add up to 12:00:01.000, a new second, so the next id is plain again.
  now += 1ms;
  EXPECT_EQ(save({}), "20260101T120001Z");
  // The list is in byte order, where "-" (0x2D) comes before "." (0x2E); that puts the suffixed
  // names ahead of the plain 20260101T120000Z.json.
  EXPECT_EQ(backupFiles(), (std::vector<std::string>{"20260101T120000Z-2.json", "20260101T120000Z-3.json",
                                                     "20260101T120000Z.json", "20260101T120001Z.json"}));
}

// Ids are unique within a domain only: a second domain saved in the same second gets the plain id,
// not -2.
TEST_F(backups, domainsHaveTheirOwnIds) {
  EXPECT_EQ(save({}), "20260101T120000Z");
  auto other = p.saveBackup("example.net", "ensure", {});
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, "20260101T120000Z");
}

TEST_F(backups, idAndTakenAtComeFromOneClockReading) {
  // A clock that moves on every reading shows a second reading at once.
  p.time.now = [this] {
    // The clock moves before it answers, so the first reading is 12:00:01. Had the save read it
    // twice, the id would say 120001 and TakenAt 12:00:02.
    now += 1s;
    return now;
  };
  const std::string id = save({});
  auto b = p.loadBackup("example.com", id);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(id, "20260101T120001Z");
  EXPECT_EQ(b->TakenAt, "2026-01-01T12:00:01Z");
}

TEST_F(backups, timesAreWrittenInUtcWithoutFractions) {
  // One millisecond before the year 2000: rounding instead of cutting off the fraction would turn
  // second, day and year over and give 20000101T000000Z.
  now = sys_days{1999y / 12 / 31} + 23h + 59min + 59s + 999ms;
  const std::string id = save({});
  EXPECT_EQ(id, "19991231T235959Z");
  EXPECT_EQ(p.loadBackup("example.com", id)->TakenAt, "1999-12-31T23:59:59Z");
}

// --- The file ------------------------------------------------------------------------

TEST_F(backups, fileLayoutByteForByte) {
  nc::hostSet set;
  set.EmailType = "MX";
  // The TXT value gathers the characters that JSON writers treat differently: markup, quotes, a
  // backslash, control characters, non-ASCII and the two Unicode line separators. The blank after
  // \x01 is needed, since a hex escape takes in every hex digit that follows and would swallow the
  // "caf".
  set.Records = {
      rec("MX", "@", "mail.example.com", 10, 1800),
      rec("TXT", "@", "v=spf1 a&b <x> \"q\" \\ \t\x01 caf\u00e9 \u2028\u2029", 0, 0),
      rec("A", "www", "203.0.113.7", 0, 1799),
      rec("CAA", "@", "0 issue \"letsencrypt.org\"", 0, 3600),
  };
  const std::string id = save(set);
  // Compared as bytes, so a change in member order, indentation or escaping fails here even when
  // the file would still load.
  EXPECT_EQ(readAll(domainDir() / (id + ".json")),
            readAll(fs::path(TEST_SOURCE_DIR) / "fixtures" / "backup-layout.json"));
}

TEST_F(backups, emptySetIsAnEmptyArray) {
  const std::string id = save({}, "remove");
  // The list is written as [] and not as null or left out. That matters for loading, which refuses
  // a file whose records are null or missing.
  EXPECT_EQ(readAll(domainDir() / (id + ".json")),
            "{\n"
            "  \"id\": \"20260101T120000Z\",\n"
            "  \"domain\": \"example.com\",\n"
            "  \"takenAt\": \"2026-01-01T12:00:00Z\",\n"
            "  \"command\": \"remove\",\n"
            "  \"emailType\": \"\",\n"
            "  \"records\": []\n"
            "}\n");
}

TEST_F(backups, roundTrips) {
  struct row {
    const char* name;
    nc::hostSet set;
  };
  // rec has no parameter for the Dynamic DNS mark, so it is set on the finished record.
  nc::record dynamic = rec("A", "home", "198.51.100.9", 0, 60);
  dynamic.DDNS = true;
  const std::vector<row> rows = {
      {"empty set, empty mail setting", {"", true, {}}},
      {"a host kept up to date by Dynamic DNS", {"", true, {dynamic, rec("A", "@", "192.0.2.1", 0, 60)}}},
      {"markup and quotes",
       {"FWD", true, {rec("TXT", "@", "a&b<c>d \"e\" 'f' \\g", 0, 300), rec("TXT", "x", "&&&", 0, 300)}}},
      {"non-ASCII and separators",
       {"MXE", true, {rec("TXT", "\u00fcml", "\u65e5\u672c \U0001F600 \u2028\u2029 \u00e9", 0, 60)}}},
      {"control characters", {"", true, {rec("TXT", "@", "line\nnext\ttab\r\b\f\x1f", 0, 60)}}},
      {"preference and TTL 0", {"MX", true, {rec("MX", "@", "mx.example.net", 0, 0), rec("A", "@", "", 0, 0)}}},
      {"other types kept", {"", true, {rec("URL301", "old", "https://example.net/?a=1&b=2", 0, 1799)}}},
      {"duplicates in order",
       {"", true, {rec("A", "@", "192.0.2.2", 0, 60), rec("A", "@", "192.0.2.1", 0, 60), rec("A", "@", "192.0.2.2", 0, 60)}}},
  };
  for (const auto& r : rows) {
    // The clock stands still, so the eight rows get the ids from 20260101T120000Z to
    // 20260101T120000Z-8 and share one TakenAt. The second member of the set, true in each row, is
    // not compared after loading.
    const std::string id = save(r.set, "restore");
    auto b = p.loadBackup("example.com", id);
    ASSERT_TRUE(b.has_value()) << r.name << ": " << nc::message(b.error());
    EXPECT_EQ(b->ID, id) << r.name;
    EXPECT_EQ(b->Domain, "example.com") << r.name;
    EXPECT_EQ(b->TakenAt, "2026-01-01T12:00:00Z") << r.name;
    EXPECT_EQ(b->Command, "restore") << r.name;
    EXPECT_EQ(b->EmailType, r.set.EmailType) << r.name;
    EXPECT_EQ(b->Records, r.set.Records) << r.name;
  }
}

TEST(decodeBackup, readsLeniently) {
  // Member names match in any letter case, unknown members are skipped whatever they hold, and a
  // null text reads as "".
  auto b = nc::decodeBackup(R"({
    "ID": "20260101T120000Z", "DOMAIN": "example.com", "takenat": "2026-01-01T12:00:00Z",
    "Command": "ensure", "unknown": {"deep": [1, 2]}, "emailType": null,
    "Records": [{"TYPE": "MX", "Host": "@", "value": "mx.example.com", "MXPref": 5, "extra": true},
                {"type": "A", "type": "AAAA", "host": "v6", "value": "2001:db8::1", "ttl": 60}]
  })");
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(b->ID, "20260101T120000Z");
  EXPECT_EQ(b->Domain, "example.com");
  EXPECT_EQ(b->TakenAt, "2026-01-01T12:00:00Z");
  EXPECT_EQ(b->Command, "ensure");
  EXPECT_EQ(b->EmailType, "");
  // The first record has no TTL and gets 0. The second names its type twice and the last one,
  // AAAA, counts; its missing preference becomes 0.
  EXPECT_EQ(b->Records, (std::vector<nc::record>{rec("MX", "@", "mx.example.com", 5, 0),
                                                 rec("AAAA", "v6", "2001:db8::1", 0, 60)}));
}

TEST(decodeBackup, refusesWhatIsNotABackup) {
  struct row {
    const char* rule;
    const char* text;
  };
  // Leniency ends at the shape of known members: a value of the wrong JSON type is refused and not
  // converted, so the text "60" is no TTL and 1 is no Dynamic DNS mark. Text after the first
  // complete value is refused as well.
  const row rows[] = {
      {"not JSON", "{\"id\": "},
      {"trailing garbage", "{} {}"},
      {"an array", "[]"},
      {"a text member holding a number", R"({"domain": 5})"},
      {"records not a list", R"({"records": {}})"},
      {"a record not an object", R"({"records": ["A @ 1.2.3.4"]})"},
      {"a fractional TTL", R"({"records": [{"ttl": 1.5}]})"},
      {"a TTL as text", R"({"records": [{"ttl": "60"}]})"},
      {"the Dynamic DNS mark as a number", R"({"records": [{"ddns": 1}]})"},
      {"the Dynamic DNS mark as text", R"({"records": [{"ddns": "true"}]})"},
  };
  for (const auto& r : rows) EXPECT_FALSE(nc::decodeBackup(r.text).has_value()) << r.rule;
}

// --- What a restore may write ---------------------------------------------------

TEST(restorable, eachRecordAsNamecheapCouldHaveGivenIt) {
  struct row {
    const char* rule;
    nc::record r;
    bool ok;
  };
  // The rows fix the limits: a type known in upper case, a host and a value that are not empty, a
  // TTL of 0 or from 60 to 60000, and a preference from 0 to 65535. Each limit is tried on both
  // sides, for example 59 and 60.
  const row rows[] = {
      {"an A record", rec("A", "www", "192.0.2.1", 0, 1800), true},
      {"a type no command adds", rec("MXE", "@", "192.0.2.5", 0, 1800), true},
      {"ALIAS", rec("ALIAS", "@", "target.example.net", 0, 1800), true},
      {"NS", rec("NS", "sub", "ns1.example.net", 0, 1800), true},
      {"a URL redirect", rec("URL301", "old", "https://example.net", 0, 1799), true},
      {"an empty type", rec("", "www", "192.0.2.1", 0, 1800), false},
      {"a type Namecheap never gives", rec("SRV", "_sip._tcp", "10 5060 sip.example.net", 0, 1800), false},
      {"a type in lower case", rec("a", "www", "192.0.2.1", 0, 1800), false},
      {"an empty host", rec("A", "", "192.0.2.1", 0, 1800), false},
      {"an empty value", rec("A", "www", "", 0, 1800), false},
      {"TTL 0: none is sent", rec("A", "www", "192.0.2.1", 0, 0), true},
      {"TTL 59", rec("A", "www", "192.0.2.1", 0, 59), false},
      {"TTL 60", rec("A", "www", "192.0.2.1", 0, 60), true},
      {"TTL 60000", rec("A", "www", "192.0.2.1", 0, 60000), true},
      {"TTL 60001", rec("A", "www", "192.0.2.1", 0, 60001), false},
      {"a negative TTL", rec("A", "www", "192.0.2.1", 0, -1), false},
      {"preference 0", rec("MX", "@", "mx.example.net", 0, 1800), true},
      {"preference 65535", rec("MX", "@", "mx.example.net", 65535, 1800), true},
      {"preference 65536", rec("MX", "@", "mx.example.net", 65536, 1800), false},
      {"a negative preference", rec("MX", "@", "mx.example.net", -1, 1800), false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(nc::restorable({r.r}), r.ok) << r.rule;
    // One bad record spoils a set of good ones, wherever it stands.
    const std::vector<nc::record> set{rec("A", "@", "192.0.2.1", 0, 1800), r.r, rec("TXT", "@", "x", 0, 60)};
    // The record stands between two good ones, so a check that looks only at the first or the last
    // record would fail here.
    EXPECT_EQ(nc::restorable(set), r.ok) << r.rule << ", among others";
  }
  // A domain without records is a state a backup can hold, so the empty set has to pass; loading
  // accepts "records": [] for the same reason.
  EXPECT_TRUE(nc::restorable({}));
}

// --- Loading ---------------------------------------------------------------------------

TEST_F(backups, loadRefusesIdsNotInTheForm) {
  struct row {
    std::string id;
    std::string shown;
  };
  // `shown` is the id as the refusal quotes it, with quotes and line feeds escaped, so the message
  // stays on one line. The row with a path is refused for its form, with this text, and not as a
  // backup that does not exist.
  const row rows[] = {
      {"20260101T120000Z-1000", "\"20260101T120000Z-1000\""},
      {"2026-01-01", "\"2026-01-01\""},
      {"20260101T120000Z ", "\"20260101T120000Z \""},
      {"../example.net/20260101T120000Z", "\"../example.net/20260101T120000Z\""},
      {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
  };
  for (const auto& r : rows) {
    auto b = p.loadBackup("example.com", r.id);
    ASSERT_FALSE(b.has_value()) << r.id;
    EXPECT_EQ(refusalText(b.error()),
              "Refused: " + r.shown +
                  " is not a backup id; a backup id looks like 20260101T120000Z, as a change answers it. Nothing "
                  "was changed.");
  }
}

TEST_F(backups, loadRefusesWhatCannotBeRead) {
  const std::string missing = "Refused: there is no backup %s for example.com in this member's workspace. Nothing was changed.";
  const std::string unreadable = "Refused: backup %s for example.com could not be read. Nothing was changed.";
  // This call also makes the domain's directory, which the writeAll calls below need. Loading
  // treats a directory under a backup's name as no backup at all, not as one that cannot be read.
  fs::create_directories(domainDir() / "20260101T120003Z.json");  // a directory, not a file
  writeAll(domainDir() / "20260101T120004Z.json", "not json");
  writeAll(domainDir() / "20260101T120005Z.json", R"({"id": "20260101T120005Z", "domain": "example.net"})");
  writeAll(domainDir() / "20260101T120006Z.json", R"({"id": "20260101T120006Z", "domain": "Example.com"})");
  writeAll(domainDir() / "20260101T120007Z.json", R"({"id": "20260101T120007Z"})");
  writeAll(domainDir() / "20260101T120008Z.json", R"({"domain": "example.com", "records": [{"ttl": "x"}]})");
  struct row {
    const char* why;
    std::string id;
    // Refers to one of the two templates above, which outlive the table; the "%s" in it stands for
    // the id.
    const std::string& text;
  };
  const row rows[] = {
      {"no such file", "20260101T120001Z", missing},
      {"id with a suffix never made", "20260101T120000Z-1", missing},
      {"a directory", "20260101T120003Z", missing},
      {"not JSON", "20260101T120004Z", unreadable},
      {"another domain", "20260101T120005Z", unreadable},
      {"the domain in other letter case", "20260101T120006Z", unreadable},
      {"no domain", "20260101T120007Z", unreadable},
      {"a record of the wrong shape", "20260101T120008Z", unreadable},
  };
  for (const auto& r : rows) {
    auto b = p.loadBackup("example.com", r.id);
    ASSERT_FALSE(b.has_value()) << r.why;
    // A copy, because the template is shared with other rows and must keep its "%s" for them.
    std::string expected = r.text;
    expected.replace(expected.find("%s"), 2, r.id);
    EXPECT_EQ(refusalText(b.error()), expected) << r.why;
  }
}

TEST_F(backups, loadRefusesAFileWithoutOneRecordList) {
  // Restored as an empty set, any of these would remove every record of the
  // domain and reset its mail setting.
  struct row {
    const char* rule;
    // Pasted in right after the emailType member, so a text that is not empty has to begin with a
    // comma.
    const char* records;  // what follows the other members
    bool loads;
  };
  // The list is treated more strictly than other members: inside a record a repeated "type" takes
  // the last value, but a repeated "records" is refused, also when the two names differ only in
  // letter case.
  const row rows[] = {
      {"records missing", "", false},
      {"records null", R"(, "records": null)", false},
      {"records an object", R"(, "records": {})", false},
      {"records a text", R"(, "records": "[]")", false},
      {"records a number", R"(, "records": 0)", false},
      {"records twice, the last empty", R"(, "records": [{"type": "A", "host": "@", "value": "192.0.2.1", "ttl": 60}], "records": [])", false},
      {"records twice in other letter case", R"(, "records": [], "Records": [])", false},
      {"a later format with hosts instead", R"(, "hosts": [{"type": "A", "host": "@", "value": "192.0.2.1", "ttl": 60}])", false},
      {"an empty set", R"(, "records": [])", true},
      {"records in other letter case", R"(, "RECORDS": [{"type": "A", "host": "@", "value": "192.0.2.1", "ttl": 60}])", true},
  };
  // Starting at 10 keeps the seconds at two digits, as the form of an id demands; the ten rows use
  // 120010Z to 120019Z.
  int second = 10;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    const std::string id = "20260101T1200" + std::to_string(second++) + "Z";
    fs::create_directories(domainDir());
    // The id and the domain inside match the file's name and place, so only the records member can
    // decide between loading and refusal.
    writeAll(domainDir() / (id + ".json"),
             R"({"id": ")" + id + R"(", "domain": "example.com", "emailType": "MX")" + r.records + "}");
    auto b = p.loadBackup("example.com", id);
    if (r.loads) {
      EXPECT_TRUE(b.has_value()) << nc::message(b.error());
      continue;
    }
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(refusalText(b.error()), "Refused: backup " + id + " for example.com could not be read. Nothing was changed.");
  }
  // A file that is not an object at all holds no records either.
  EXPECT_FALSE(nc::decodeBackup("null").has_value());
}

// Runs `body` in a child process with an alarm, so that a read that blocks
// ends the child rather than the test; gives what the child answered, or
// nothing when it did not finish.
std::optional<std::string> inChild(const std::function<std::string()>& body) {
  // The child writes to answer[1] and the parent reads from answer[0]. Each closes the end it does
  // not use; if the parent kept the write end open, its read loop would not see the end of the
  // answer.
  int answer[2];
  if (::pipe(answer) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(answer[0]);
    ::alarm(20);
    // Runs on the child's copy of the memory: what the body changes is lost to the parent, and
    // only this text comes back.
    const std::string text = body();
    (void)!::write(answer[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string text;
  char buf[4096];
  // Reads to the end before waiting, so a child with a long answer cannot hang on a full pipe
  // while the parent waits for it. A child ended by the alarm closes its end too, which ends the
  // loop.
  for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(answer[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The alarm ends the child by a signal, so WIFEXITED is false and the caller gets nothing, even
  // if part of an answer arrived.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

TEST_F(backups, loadReadsOnlyRegularFilesOfBoundedSize) {
  fs::create_directories(domainDir());
  const fs::path elsewhere = work / "kept-elsewhere.json";
  // The id is that of the fourth row below, the one that links here: the seconds count up from 1,
  // so its name ends in 04Z. A row put in before it would shift the names and leave the two apart.
  writeAll(elsewhere, R"({"id": "20260101T120004Z", "domain": "example.com", "emailType": "MX", "records": []})");
  struct row {
    const char* rule;
    std::function<void(const fs::path&)> make;
    std::string answer;  // the refusal, "%s" for the id; or "loaded"
  };
  const std::string missing = "Refused: there is no backup %s for example.com in this member's workspace. Nothing was changed.";
  const std::string unreadable = "Refused: backup %s for example.com could not be read. Nothing was changed.";
  const row rows[] = {
      {"a FIFO is no backup and does not block", [](const fs::path& f) { ::mkfifo(f.c_str(), 0600); }, missing},
      {"a link to a device is no backup", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, missing},
      {"a file larger than any backup cannot be read",
       [](const fs::path& f) {
         writeAll(f, "{}");
         // 96 * 1024 * 1024 + 1 is 100663297 bytes. The file does exist as a regular file, so the
         // answer is that it could not be read, not that there is no backup.
         fs::resize_file(f, 96u * 1024 * 1024 + 1);  // sparse: nothing is written
       },
       unreadable},
      {"a link to a backup kept elsewhere is followed", [&](const fs::path& f) { fs::create_symlink(elsewhere, f); },
       "loaded"},
  };
  // One digit is appended to "20260101T12000", so this numbering has room for nine rows before the
  // ids lose their form.
  int second = 1;
  for (const auto& r : rows) {
    const std::string id = "20260101T12000" + std::to_string(second++) + "Z";
    r.make(domainDir() / (id + ".json"));
    // The load runs in a child because opening a FIFO without a writer can block, and /dev/zero
    // has no end; a plugin that tried either would otherwise hang the whole test run.
    const auto answer = inChild([&] {
      auto b = p.loadBackup("example.com", id);
      return b ? std::string("loaded") : nc::message(b.error());
    });
    if (!answer) {
      ADD_FAILURE() << r.rule << ": the load did not finish";
      continue;
    }
    std::string expected = r.answer;
    // The answer "loaded" has no "%s", and replace at npos would throw, hence the check.
    if (const auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, id);
    EXPECT_EQ(*answer, expected) << r.rule;
  }
}

TEST_F(backups, earlierLockFileInTheWayOfADomainsDirectory) {
  // An earlier version locked example.com with the file example.com.lock,
  // where the directory of a domain named example.com.lock must go.
  const fs::path backupsDir = work / "namecheap-backups";
  struct row {
    const char* rule;
    std::string domain;
    std::string content;
    bool heldByAProcess;
    bool saved;
  };
  const row rows[] = {
      {"an empty lock file that no process holds is taken away", "example.com.lock", "", false, true},
      {"a lock file held by a running change stays", "example.com.lock", "", true, false},
      {"a file with content is not a lock and stays", "example.com.lock", "x", false, false},
      {"an empty file for a domain not ending in .lock stays", "example.com", "", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    fs::remove_all(backupsDir);
    fs::create_directories(backupsDir);
    const fs::path file = backupsDir / r.domain;
    writeAll(file, r.content);
    // Opened in every row but locked in only one, so the first row also shows that a lock file
    // merely open somewhere does not count as held.
    const int held = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    if (r.heldByAProcess) {
      // A flock belongs to the open file description, not to the process, so it stands in the way
      // of the plugin's own open of the file although both happen in this process.
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    auto id = p.saveBackup(r.domain, "ensure", {});
    ::close(held);
    EXPECT_EQ(id.has_value(), r.saved);
    if (r.saved) {
      // The lock file's path now has to be a directory with the backup in it.
      EXPECT_TRUE(fs::is_regular_file(file / (*id + ".json")));
    } else {
      EXPECT_EQ(refusalText(id.error()), notSaved);
      EXPECT_TRUE(fs::is_regular_file(file));
      EXPECT_EQ(readAll(file), r.content);
    }
  }
}

TEST_F(backups, loadLooksOnlyInTheDomainsOwnDirectory) {
  // Both domains would get the same plain id at this time, so only the directory tells them apart.
  auto id = p.saveBackup("example.net", "ensure", {});
  ASSERT_TRUE(id.has_value());
  EXPECT_FALSE(p.loadBackup("example.com", *id).has_value());
  EXPECT_TRUE(p.loadBackup("example.net", *id).has_value());
}

// --- Listing ---------------------------------------------------------------------------

TEST_F(backups, recentBackupsNewestFirstInByteOrder) {
  fs::create_directories(domainDir());
  for (const char* name : {"20260101T120000Z.json", "20260101T120000Z-2.json", "20260101T120000Z-10.json",
                           "20260101T115959Z.json", "notes.txt", ".json", "20260101T120000Z.json.json",
                           "20260101T120009Z.JSON"})
    writeAll(domainDir() / name, "{}");
  fs::create_directories(domainDir() / "20260101T120000Z.bak");
  fs::create_directories(domainDir() / "20260101T120001Z");  // a directory with an id for its name still counts

  // Descending byte order, not order of saving: "-2" comes before "-10" because "2" is greater
  // than "1", and the plain id follows both because it is the start of each. Only names count,
  // since the files here hold just {} and could not be loaded.
  EXPECT_EQ(p.recentBackups("example.com", 10),
            (std::vector<std::string>{"20260101T120001Z", "20260101T120000Z-2", "20260101T120000Z-10",
                                      "20260101T120000Z", "20260101T115959Z"}));
  // The limit applies after sorting, so it keeps the newest ids and not the first ones the
  // directory happens to give.
  EXPECT_EQ(p.recentBackups("example.com", 2), (std::vector<std::string>{"20260101T120001Z", "20260101T120000Z-2"}));
  EXPECT_TRUE(p.recentBackups("example.com", 0).empty());
}

TEST_F(backups, recentBackupsOfADomainWithoutBackupsIsEmpty) {
  EXPECT_TRUE(p.recentBackups("example.com", 5).empty());
  writeAll(work / "namecheap-backups", "a file where the directory should be");
  EXPECT_TRUE(p.recentBackups("example.com", 5).empty());
}

// --- Refused saves ------------------------------------------------------------------------

TEST_F(backups, saveRefusesWhenTheDirectoryCannotBeMade) {
  struct row {
    const char* why;
    fs::path blocker;
  };
  const row rows[] = {
      {"a file where namecheap-backups should be", work / "namecheap-backups"},
      {"a file where the domain's directory should be", work / "namecheap-backups" / "example.com"},
  };
  for (const auto& r : rows) {
    fs::remove_all(work / "namecheap-backups");
    // For the first row the parent is the working directory, which exists; for the second this
    // makes namecheap-backups, so that only the last level is blocked.
    fs::create_directories(r.blocker.parent_path());
    writeAll(r.blocker, "x");
    auto id = p.saveBackup("example.com", "ensure", {});
    ASSERT_FALSE(id.has_value()) << r.why;
    EXPECT_EQ(refusalText(id.error()), notSaved) << r.why;
  }
}

TEST_F(backups, saveRefusesWhenEveryNameOfTheSecondIsTaken) {
  fs::create_directories(domainDir());
  writeAll(domainDir() / "20260101T120000Z.json", "{}");
  // With the plain name this takes 998 names and leaves only -999. The suffix ends there because a
  // fourth digit would no longer be a backup id.
  for (int k = 2; k <= 998; ++k) writeAll(domainDir() / ("20260101T120000Z-" + std::to_string(k) + ".json"), "{}");
  EXPECT_EQ(save({}), "20260101T120000Z-999");  // the last free name is still found

  // All 999 names are now taken and the clock stands still, so the save must refuse rather than
  // wait, reuse a name or go on to -1000.
  auto id = p.saveBackup("example.com", "ensure", {});
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(refusalText(id.error()), notSaved);
  EXPECT_EQ(backupFiles().size(), 999u);
  EXPECT_EQ(readAll(domainDir() / "20260101T120000Z.json"), "{}");  // nothing overwritten
}

TEST_F(backups, failedWriteLeavesNoPartialFile) {
  // A file size limit makes the write fail part way, as a full disk would.
  nc::hostSet set;
  // The record alone is far larger than the 100 bytes allowed below, so the write is bound to hit
  // the limit.
  set.Records = {rec("TXT", "@", std::string(4096, 'x'), 0, 60)};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ ends a process that writes past its limit; ignored, the write fails with
    // an error that the save can answer.
    std::signal(SIGXFSZ, SIG_IGN);
    // Set in the child only, since the limit holds for the whole process and would also cut short
    // the files the test itself writes.
    rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto id = p.saveBackup("example.com", "ensure", set);
    ::_exit(!id.has_value() && nc::message(id.error()) == notSaved ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save was not refused with the one text";
  // Needed next to the check below, because backupFiles is also empty when the directory was never
  // made.
  EXPECT_TRUE(fs::is_directory(domainDir()));
  EXPECT_TRUE(backupFiles().empty());
}

TEST_F(backups, failedCloseRefusesTheSaveAndLeavesNoFile) {
  // A file system may report a lost write only when the file is closed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Status 2 keeps a failed preparation apart from a wrong answer of the save, which is 1. The
    // child keeps the failing close away from the parent's own descriptors.
    if (!nctest::failSystemCall(SYS_close, EIO)) ::_exit(2);
    auto id = p.saveBackup("example.com", "ensure", {});
    ::_exit(!id.has_value() && nc::message(id.error()) == notSaved ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "the close could not be made to fail";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save was not refused with the one text";
  EXPECT_TRUE(fs::is_directory(domainDir()));
  EXPECT_TRUE(backupFiles().empty());
}

// The system calls of a change, as strace shows them with the paths of
// their descriptors: the backup's file is flushed before it takes its id,
// so that a power cut never leaves an empty backup guarding a write.
TEST(backupOnDisk, FlushedBeforeItIsLinkedUnderItsId) {
  nctest::fakeNamecheap fake;
  ASSERT_TRUE(fake.start());
  fake.putDomain({"example.com", true, "", {{"@", "A", "192.0.2.1", 10, 1800}}});
  nctest::tempDir dir;
  const std::string trace = dir.path + "/trace";
  const std::string work = dir.path + "/work";
  // The domain has no www record, so this ensure has a change to make, and in mode "apply" that
  // means a backup first.
  const std::string request =
      R"({"work":[{"instruction":"ensure example.com A www 192.0.2.10"}],"config":{"domains":["example.com"],)"
      R"("mode":"apply"},"connections":{"namecheap":{"fields":{"apiUser":"alice","apiKey":")" +
      fake.account().ApiKey + R"(","clientIp":"198.51.100.7"}}},"workingDirectory":")" + work + R"("})";
  const char* asan = std::getenv("ASAN_OPTIONS");  // LeakSanitizer cannot run under ptrace
  // strace follows child processes (-f), shows descriptors with their paths (-y) and writes to the
  // trace file, away from the program's own output. It ends with the program's status, so the
  // check below covers the program too. ASAN_OPTIONS already set are kept in front of the added
  // one.
  const auto out = nctest::runCommand(
      {"strace", "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,link,linkat", "-o", trace, nctest::runDeployed,
       fake.endpoint(), fake.addressService()},
      {std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0"}, request);
  ASSERT_EQ(out.status, 0) << (out.lines.empty() ? "" : out.lines.back());

  // The temporary file linked under the id, and whether it was flushed by
  // then.
  const std::regex linked(R"re(link(at)?\(.*"([^"]*/\.backup-[^"]*)", .*"[^"]*/\d{8}T\d{6}Z\.json"\) = 0)re");
  std::ifstream lines(trace);
  std::set<std::string> flushed;
  // Stays empty when no link is seen, so that a trace without a backup is not taken for one linked
  // too early.
  std::optional<bool> flushedWhenLinked;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // "sync(" is found in both fsync( and fdatasync(, and the ending "= 0" leaves out failed
    // calls. A line such as fsync(5</dir/file>) = 0 gives the path between the angle brackets.
    if (const auto at = line.find("sync("); at != std::string::npos && line.ends_with("= 0")) {
      const auto from = line.find('<', at), to = line.find('>', at);
      if (from != std::string::npos && to != std::string::npos) flushed.insert(line.substr(from + 1, to - from - 1));
    } else if (std::regex_search(line, m, linked)) {
      // Group 2 is the temporary file, as group 1 is the optional "at". The trace is read in
      // order, so `flushed` holds only what was flushed before this link.
      flushedWhenLinked = flushed.contains(m[2].str());
    }
  }
  ASSERT_TRUE(flushedWhenLinked.has_value()) << "no backup was linked under its id";
  EXPECT_TRUE(*flushedWhenLinked) << "the backup was linked under its id before it was flushed";
}

// --- Several processes in one second ----------------------------------------------------------

TEST_F(backups, concurrentSavesFromSeveralProcessesNeverOverwrite) {
  // Many saves each, so that the processes really do collide on names.
  constexpr int processes = 8, savesEach = 25;
  // The children read from `gate`, where nothing is ever written: the read returns once the last
  // write end is closed, which the parent does after the last fork. `results` carries their lines
  // back.
  int gate[2], results[2];
  ASSERT_EQ(::pipe(gate), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int k = 0; k < processes; ++k) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(gate[1]);
      ::close(results[0]);
      char c;
      (void)::read(gate[0], &c, 1);  // all start together when the gate closes
      bool ok = true;
      for (int j = 0; j < savesEach; ++j) {
        // Names the save, as in "3/17" for process 3 and its save 17. It goes into the record and
        // onto the result line, so the file can be matched with the save that was given its id.
        const std::string mine = std::to_string(k) + "/" + std::to_string(j);
        nc::hostSet set;
        set.Records = {rec("TXT", "@", mine, 0, 60)};
        // Every child has its own copy of the halted clock, so all the saves want the same second
        // and must settle the names through the directory alone.
        auto id = p.saveBackup("example.com", "ensure", set);
        ok = ok && id.has_value();
        const std::string line = (id ? *id : "refused") + " " + mine + "\n";
        (void)::write(results[1], line.data(), line.size());  // short enough to be written whole
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  ::close(results[1]);
  std::string out;
  char buf[4096];
  // Emptying the pipe before waitpid keeps the children from blocking on a full one; the loop ends
  // when the last of them has exited.
  for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(results[0]);
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(c, &status, 0), c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::map<std::string, std::string> owner;  // id -> the save that was given it
  std::istringstream lines(out);
  std::string id, mine;
  while (lines >> id >> mine) EXPECT_TRUE(owner.emplace(id, mine).second) << "id given twice: " << id;
  std::set<std::string> expected{"20260101T120000Z"};
  // 8 * 25 = 200 saves, so the ids must be the plain one and -2 to -200 with no gap, well below
  // the last suffix, -999.
  for (int n = 2; n <= processes * savesEach; ++n) expected.insert("20260101T120000Z-" + std::to_string(n));
  std::set<std::string> got;
  for (const auto& [i, _] : owner) got.insert(i);
  EXPECT_EQ(got, expected);
  // Each file still holds the set of the save that was given its id.
  for (const auto& [i, who] : owner) {
    auto b = p.loadBackup("example.com", i);
    ASSERT_TRUE(b.has_value()) << i;
    EXPECT_EQ(b->ID, i) << "the id inside the file is the one it was saved under";
    ASSERT_EQ(b->Records.size(), 1u);
    EXPECT_EQ(b->Records[0].Value, who) << i;
  }
  // Nothing but the backups: no temporary file outlived its save.
  EXPECT_EQ(backupFiles().size(), expected.size());
}

}  // namespace
