// The shipped program end to end, as a person meets it: the built
// namecheap-dns, unchanged, talking HTTPS to Namecheap's own host names and
// asking the registrar's name servers through the system resolver, all inside
// the local world of scripts/world (fake Namecheap API, NSD and Knot).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "harness.h"
#include "world.h"

namespace nctest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

// Loopback addresses handed to dig, so that the tests can ask each name server themselves instead
// of relying on what the program reports.
constexpr const char* dns1 = "127.0.0.11";
constexpr const char* dns2 = "127.0.0.12";

// What both name servers serve for a name and type, when they agree.
std::vector<std::string> servedByBoth(const world& w, const std::string& name, const std::string& type) {
  // A disagreement is only recorded as a failure; the first server's answer is returned all the
  // same, so the caller's own comparison still runs. Two empty answers count as agreement, which
  // is how the tests below show that a record is gone.
  auto one = w.dig(dns1, name, type);
  auto two = w.dig(dns2, name, type);
  // Name servers may give the records of one answer in any order, so both lists are sorted before
  // they are compared. Callers that expect several records must write them in sorted order.
  std::sort(one.begin(), one.end());
  std::sort(two.begin(), two.end());
  EXPECT_EQ(one, two) << "the two name servers disagree on " << name << " " << type;
  return one;
}

// Counts the calls of one command from index `from` on. A test notes the size of the call list
// before a run and passes it here, so calls made by earlier tests do not count; with nothing added
// since, the result is 0.
std::size_t commandsSince(const std::vector<world::call>& calls, std::size_t from, std::string_view command) {
  std::size_t n = 0;
  for (std::size_t i = from; i < calls.size(); ++i) n += calls[i].command == command;
  return n;
}

// Fixture for runs against the world. GoogleTest builds a new fixture object for each test, so
// every test has a working directory of its own and finds no backups or call log from another one.
class e2eWorld : public worldTest {
 protected:
  tempDir work;

  // Dry run is the default, so a test that means to write has to say apply. No clientIp is set
  // here; a test that needs a given address sets it on the result.
  requestSpec spec(std::vector<std::string> lines, std::vector<std::string> domains, std::string mode = "dryrun") {
    requestSpec r;
    r.lines = std::move(lines);
    r.config = {{"domains", domains}, {"mode", mode}};
    r.workingDirectory = work.path;
    return r;
  }
};

// The second domain is given with capitals and a final dot but reported as example.net, so this
// also holds the program to bringing a domain from the settings into its plain form.
TEST_F(e2eWorld, setupReportsReadyWhenEveryCheckPasses) {
  // No clientIp anywhere: the address comes from the world's address service.
  const auto r = w().run(spec({"setup"}, {"example.com", "Example.NET."}, "apply"));
  ASSERT_EQ(r.status, 0) << r.errors;
  // The whole text is compared, so an extra, missing or reordered check fails the test.
  EXPECT_EQ(r.text(),
            "Namecheap setup:\n"
            "ok       the namecheap connection holds an API user and API key\n"
            "ok       this computer's internet address is 127.0.0.1\n"
            "ok       API access is on for the account\n"
            "ok       127.0.0.1 is on Namecheap's API allow-list\n"
            "ok       example.com is in the account and uses Namecheap DNS\n"
            "ok       example.net is in the account and uses Namecheap DNS\n"
            "mode     apply: changes are made\n"
            "Ready: every check passed. `list <domain>` shows a domain's records.");
  EXPECT_THAT(r.progress(), ElementsAre("namecheap: 1 command(s), mode apply"));
}

// Each row gives setup a different obstacle and lists the lines a person must then see. An
// obstacle is something to report, not a failure of the run, so the status stays 0.
TEST_F(e2eWorld, setupNamesWhatAPersonHasToDo) {
  // `lines` holds output lines without their line breaks; the loop below adds them.
  struct row {
    const char* name;
    std::vector<std::string> domains;
    std::string apiKey, clientIp;
    std::vector<std::string> lines;
  };
  // The rows tell apart what is wrong from what cannot be known yet: with a wrong key only API
  // access is MISSING, while the allow-list and domain checks, which need a working API, say "not
  // yet". A row that sets clientIp expects the address to be shown with the connection's setting
  // as its source.
  const std::vector<row> rows = {
      {"a domain on other name servers and one outside the account",
       {"example.edu", "example.co.uk"},
       "",
       "",
       {"MISSING  example.edu is in the account but does not use Namecheap DNS",
        "MISSING  example.co.uk is not in this Namecheap account",
        "Next step: In Namecheap, Domain List, example.edu, Manage, Nameservers, choose Namecheap BasicDNS - only if "
        "its records are meant to be served by Namecheap: switching moves where the domain's records come from.",
        "Then: Take example.co.uk out of the domains setting, or use the API user and key of the Namecheap account "
        "that holds it."}},
      {"a wrong API key",
       {"example.com"},
       "0000000000000000wrongwrongwrong00",
       "",
       {"MISSING  API access is off for the account, or the API user or key is wrong (Namecheap answered error "
        "1011102: API Key is invalid or API access has not been enabled)",
        "not yet  127.0.0.1 is on Namecheap's API allow-list (checked once API access works)",
        "not yet  example.com is in the account and uses Namecheap DNS (checked once the API answers)"}},
      {"an address that is not on the allow-list",
       {"example.com"},
       "",
       "203.0.113.7",
       {"ok       this computer's internet address is 203.0.113.7 (the namecheap connection's Whitelisted IP)",
        "MISSING  203.0.113.7 is not on Namecheap's API allow-list",
        "Next step: Add 203.0.113.7 to Namecheap's API allow-list: Profile, Tools, Namecheap API Access, "
        "Whitelisted IPs, Edit, Add IP."}},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto s = spec({"setup"}, c.domains);
    s.apiKey = c.apiKey;
    s.clientIp = c.clientIp;
    const auto r = w().run(s);
    EXPECT_EQ(r.status, 0) << "setup never fails";
    EXPECT_THAT(r.text(), StartsWith("Namecheap setup:\n"));
    // The added line break pins the end of each expected line, so extra words after it fail the
    // test. It also means that the very last line of the text cannot be listed in a row, because
    // nothing follows it.
    for (const auto& line : c.lines) EXPECT_THAT(r.text(), HasSubstr(line + "\n"));
  }
}

// The tests of this fixture write to example.net, example.org and example.info but only read
// example.com, so these six records stand whatever order the tests run in. Keep it so when adding
// a test, or this text and the "Before (6 records)" of the dry run no longer hold.
TEST_F(e2eWorld, listShowsTheWholeSetAsNamecheapHoldsIt) {
  const auto r = w().run(spec({"list example.com"}, {"example.com"}));
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.text(),
            "example.com: 6 records on Namecheap DNS (mail setting MX, mode dryrun).\n"
            "  A @ 192.0.2.10 ttl 1800\n"
            "  CNAME www example.com. ttl 1800\n"
            "  MX @ mail.example.com. pref 10 ttl 1800\n"
            "  A mail 192.0.2.25 ttl 1800\n"
            "  TXT @ \"v=spf1 mx -all\" ttl 1799\n"
            "  CAA @ \"0 issue letsencrypt.org\" ttl 1799");
  // The call log paces later runs; a read leaves nothing else behind.
  for (const auto& f : filesUnder(work.path))
    EXPECT_THAT(f, StartsWith(work.path + "/namecheap-calls.json"));
}

TEST_F(e2eWorld, dryRunShowsTheChangeAndWritesNothing) {
  // Taken before the run, so that the calls after it can be told from those of earlier tests.
  const auto before = w().calls();
  // An SOA record carries the zone's serial number, which goes up when a changed zone is
  // published, so an equal SOA before and after shows that no new zone was served.
  const auto soa = servedByBoth(w(), "example.com", "SOA");
  const auto r = w().run(spec({"ensure example.com TXT @ \"google-site-verification=4Kx\""}, {"example.com"}));
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_THAT(r.text(), StartsWith("Dry run for example.com: nothing was changed. adds TXT @ "
                                   "\"google-site-verification=4Kx\" ttl 1799.\nBefore (6 records):\n"));
  EXPECT_THAT(r.text(), HasSubstr("\nAfter (7 records):\n"));
  EXPECT_THAT(r.text(), HasSubstr("To make the change, a person sets this member's mode to apply; then send the "
                                  "same command again."));
  EXPECT_TRUE(r.published("changed").empty());
  const auto after = w().calls();
  // One call in all, and the next line shows that it was the read of the hosts. Together they
  // leave no room for a write.
  EXPECT_EQ(after.size() - before.size(), 1u);
  EXPECT_EQ(commandsSince(after, before.size(), "namecheap.domains.dns.getHosts"), 1u);
  EXPECT_EQ(servedByBoth(w(), "example.com", "SOA"), soa) << "the zone changed";
  EXPECT_FALSE(std::filesystem::exists(work.path + "/namecheap-backups"));
}

// ensure, remove and restore in mode apply, each written, read back and
// confirmed on both name servers; the last puts the first backup back.
TEST_F(e2eWorld, applyEnsureRemoveRestoreGoLiveOnBothServers) {
  // Eight digits, T, six digits and Z, with an optional hyphen and one to three digits after it,
  // such as -7. regex_match must match the whole id, so anything before or after fails.
  const std::regex backupId(R"(\d{8}T\d{6}Z(-\d{1,3})?)");
  const std::string servers =
      "\nOn the name servers (dns1.registrar-servers.com, dns2.registrar-servers.com), asked directly:";
  // Backup ids in the order they were made: [0] holds the set before the ensure, [1] the one
  // before the remove, [2] the one before the restore.
  std::vector<std::string> backups;

  // Checks shared by the three changes; it also files the backup id and returns the "changed"
  // event. It uses EXPECT throughout because GoogleTest's ASSERT macros return without a value,
  // which does not compile in a lambda that returns one. The backup path names example.net, so it
  // serves runs on that domain only.
  auto changed = [&](const worldRun& r) {
    EXPECT_EQ(r.status, 0) << r.text() << r.errors;
    const auto events = r.published("changed");
    EXPECT_EQ(events.size(), 1u);
    // Without exactly one event there is nothing to look into, so a null value goes back and no
    // backup id is added.
    if (events.size() != 1) return json();
    EXPECT_TRUE(std::regex_match(events[0].value("backupId", ""), backupId));
    // The default is false, so an event that lacks "live" fails just as one that says false.
    EXPECT_TRUE(events[0].value("live", false)) << r.text();
    for (const auto& record : r.published("record")) EXPECT_TRUE(record.value("live", false)) << record.dump();
    backups.push_back(events[0].value("backupId", ""));
    EXPECT_TRUE(std::filesystem::exists(work.path + "/namecheap-backups/example.net/" + backups.back() + ".json"));
    return events[0];
  };

  auto ensured = w().run(spec({"ensure example.net A app 192.0.2.80"}, {"example.net"}, "apply"));
  auto e = changed(ensured);
  // Stops here if changed() found no single event: backups[0] would not exist, and value() on a
  // null JSON value throws.
  ASSERT_EQ(backups.size(), 1u) << ensured.text();
  EXPECT_EQ(e.value("command", ""), "ensure");
  EXPECT_EQ(e.value("added", json()), json({"A app 192.0.2.80 ttl 1799"}));
  // The domain starts with two records, the URL redirect and the www CNAME. Adding one gives 3,
  // because a write sends the whole set and not just the new record.
  EXPECT_THAT(ensured.progress(), ::testing::Contains("writing 3 records for example.net (backup " + backups[0] + ")"));
  EXPECT_THAT(ensured.progress(),
              ::testing::Contains("asking example.net's name servers for 1 record(s), for up to 60 s"));
  // Joining the heading and the result in one string checks that the result comes directly under
  // the heading.
  EXPECT_THAT(ensured.text(), HasSubstr(servers + "\n  live on the name servers: adds A app 192.0.2.80 ttl 1799"));
  EXPECT_EQ(servedByBoth(w(), "app.example.net", "A"), std::vector<std::string>{"192.0.2.80"});

  auto removed = w().run(spec({"remove example.net CNAME www"}, {"example.net"}, "apply"));
  e = changed(removed);
  // The command named only type and name; the event must give the full record that went, with its
  // value and TTL.
  EXPECT_EQ(e.value("removed", json()), json({"CNAME www parkingpage.namecheap.com. ttl 1799"}));
  EXPECT_THAT(removed.text(),
              HasSubstr(servers + "\n  live on the name servers: removes CNAME www parkingpage.namecheap.com. ttl 1799"));
  EXPECT_TRUE(servedByBoth(w(), "www.example.net", "CNAME").empty());

  ASSERT_FALSE(backups.empty());
  // The first backup was taken before both changes, so one restore undoes the two: it adds the
  // CNAME that was removed and removes the A record that was added.
  auto restored = w().run(spec({"restore example.net " + backups[0]}, {"example.net"}, "apply"));
  e = changed(restored);
  EXPECT_EQ(e.value("added", json()), json({"CNAME www parkingpage.namecheap.com. ttl 1799"}));
  EXPECT_EQ(e.value("removed", json()), json({"A app 192.0.2.80 ttl 1799"}));
  EXPECT_TRUE(servedByBoth(w(), "app.example.net", "A").empty());
  EXPECT_EQ(servedByBoth(w(), "www.example.net", "CNAME"), std::vector<std::string>{"parkingpage.namecheap.com."});

  // The fake holds the set of the start again, its URL redirect carried
  // through every write untouched.
  std::vector<std::string> held;
  // TTLs are left out on purpose of this comparison: only type, name and address are joined, such
  // as "CNAME www parkingpage.namecheap.com.".
  for (const auto& h : w().records("example.net").value("hosts", json::array()))
    held.push_back(h.value("type", "") + " " + h.value("name", "") + " " + h.value("address", ""));
  EXPECT_THAT(held, ::testing::UnorderedElementsAre("URL @ http://www.example.net/",
                                                    "CNAME www parkingpage.namecheap.com."));

  // The restore made a backup of its own as well, hence three; the list below must name them
  // newest first.
  ASSERT_EQ(backups.size(), 3u);
  const auto listed = w().run(spec({"list example.net"}, {"example.net"}, "apply"));
  EXPECT_THAT(listed.text(),
              ::testing::EndsWith("\nNewest backups: " + backups[2] + ", " + backups[1] + ", " + backups[0] + "."));
}

TEST_F(e2eWorld, checkAsksEachServerDirectly) {
  struct row {
    std::string line, text;
  };
  const std::string dns1Says = "\n  dns1.registrar-servers.com: ", dns2Says = "\n  dns2.registrar-servers.com: ";
  const std::string negative =
      "\nNegative TTL (from the SOA): 3601 s. A look-up of a name before it exists is cached as no such name for up "
      "to that long by whatever resolver asked.";
  // The four cases are a record that is served, the same with the domain in capitals with a final
  // dot and the type in small letters, a name that does not exist, and a name that exists but
  // holds another type. The last two must read differently, although both end in "Not served by".
  const std::vector<row> rows = {
      {"check example.com www CNAME",
       "CNAME www.example.com on example.com's name servers, asked directly (this changes nothing):" + dns1Says +
           "CNAME example.com ttl 1800" + dns2Says + "CNAME example.com ttl 1800" + negative +
           "\nServed by every name server: live on the name servers."},
      {"check Example.COM. @ txt",
       "TXT example.com on example.com's name servers, asked directly (this changes nothing):" + dns1Says +
           "TXT \"v=spf1 mx -all\" ttl 1799" + dns2Says + "TXT \"v=spf1 mx -all\" ttl 1799" + negative +
           "\nServed by every name server: live on the name servers."},
      {"check example.com nothere A",
       "A nothere.example.com on example.com's name servers, asked directly (this changes nothing):" + dns1Says +
           "serves nothing - no such name (NXDOMAIN)" + dns2Says + "serves nothing - no such name (NXDOMAIN)" +
           negative + "\nNot served by dns1.registrar-servers.com and dns2.registrar-servers.com."},
      {"check example.com www A",
       "A www.example.com on example.com's name servers, asked directly (this changes nothing):" + dns1Says +
           "serves no A record; the name holds CNAME example.com ttl 1800" + dns2Says +
           "serves no A record; the name holds CNAME example.com ttl 1800" + negative +
           "\nNot served by dns1.registrar-servers.com and dns2.registrar-servers.com."},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.line);
    const auto r = w().run(spec({c.line}, {"example.com"}));
    // Finding nothing is still a completed check, so the status is 0 in every row.
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.text(), c.text);
  }
  // check reads nothing from Namecheap.
  EXPECT_FALSE(std::filesystem::exists(work.path + "/namecheap-calls.json"));
}

TEST_F(e2eWorld, aChangeServedLateGoesLiveOnALaterPass) {
  // The name servers serve each write 2 seconds after it is answered, so the
  // first pass finds the record missing and the one 5 seconds later finds it.
  ASSERT_EQ(w().script("delay", {"2"}), 0);
  const auto r = w().run(spec({"ensure example.org TXT late \"served on the second pass\""}, {"example.org"}, "apply"));
  // The delay is taken off before any assertion about the run: a failing ASSERT leaves the test at
  // once and would hand the delay on to later tests.
  EXPECT_EQ(w().script("delay", {"0"}), 0);
  ASSERT_EQ(r.status, 0) << r.text() << r.errors;
  EXPECT_THAT(r.text(), HasSubstr("\n  live on the name servers: adds TXT late \"served on the second pass\" ttl 1799"));
  const auto events = r.published("changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].value("live", false));
  EXPECT_GE(r.took, std::chrono::seconds(5)) << "live already on the first pass: the delay did not hold the change back";
  // Confirmation may go on for up to 60 s, so ending well before that shows that it stops once the
  // record is found.
  EXPECT_LT(r.took, std::chrono::seconds(30));
}

// One run with the whole round of commands: the key is sent with every call
// and stands in no line written and in no file left behind.
TEST_F(e2eWorld, theApiKeyIsNeverWrittenAnywhere) {
  // Noted before the run, so that only this run's calls are counted below.
  const auto calls = w().calls().size();
  const auto r = w().run(spec({"setup", "list example.info", "ensure example.info TXT _probe \"key check\"",
                               "check example.info _probe TXT", "remove example.info TXT _probe", "list example.biz"},
                              {"example.info"}, "apply"));
  // One refused item makes the status of the whole run 1, even though the items before it were
  // carried out.
  EXPECT_EQ(r.status, 1) << "the last item refuses an unlisted domain";
  EXPECT_THAT(r.text(), HasSubstr("1. Namecheap setup:\n"));
  EXPECT_THAT(r.text(), HasSubstr("\n\n6. Refused: example.biz is not in this member's domains setting"));
  // The ensure and the remove alone make six, each with a read, a write and a read back. Without
  // this bound the search for the key could pass on a run that never used it.
  EXPECT_GE(w().calls().size() - calls, 6u) << "the fake did not see the calls that carry the key";
  // A very short key might turn up in some text by chance; at this length a match means the key
  // itself was written.
  ASSERT_GE(w().apiKey().size(), 16u);
  for (const auto& line : r.lines) EXPECT_THAT(line, ::testing::Not(HasSubstr(w().apiKey())));
  EXPECT_THAT(r.errors, ::testing::Not(HasSubstr(w().apiKey())));
  const auto files = filesUnder(work.path);
  // Makes sure that the loop below has files to search; over an empty list it would pass without
  // looking at anything.
  EXPECT_GE(files.size(), 3u) << "the call log and two backups";
  for (const auto& f : files) EXPECT_THAT(readWhole(f), ::testing::Not(HasSubstr(w().apiKey()))) << f;
}

// The shipped program confines itself and is refused nothing it uses: traced
// through a round of every kind of command in mode apply, it restricts itself
// before its first look-up, and afterwards reads the resolver's files and the
// certificate store and connects to the API and the name servers, with no
// open or connect refused. The time-zone file is the one exception: the C
// library looks for it when OpenSSL asks for UTC, and only local time needs it.
TEST_F(e2eWorld, theProgramIsConfinedAndRefusedNothingItUses) {
  // The request and the trace stay out of the working directory, so they do not mix with the files
  // the program keeps there.
  tempDir scratch;
  // These paths reach the shell below as arguments and not as part of its script: after the "sh"
  // that fills $0, $1 is the trace, $2 the program and $3 the request. Quoted there, they work
  // whatever characters they contain.
  const std::string requestFile = scratch.path + "/request.json", traceFile = scratch.path + "/trace";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the traced program reads it.
  std::ofstream(requestFile) << w().request(spec({"setup", "list example.info",
                                                  "ensure example.info TXT _confined \"held in\"",
                                                  "check example.info _confined TXT", "remove example.info TXT _confined"},
                                                 {"example.info"}, "apply"));
  // strace writes to its own file through -o, so its trace does not mix with the program's output
  // collected here.
  std::string out;
  // The leak checker of a sanitizer build cannot attach to a traced process.
  const int status = w().script(
      "exec", {"sh", "-c", "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 exec strace -f -qq -o \"$1\" "
                           "-e trace=%file,%network,landlock_restrict_self \"$2\" < \"$3\"",
               "sh", traceFile, PROGRAM_PATH, requestFile},
      &out);
  // 127 is the shell's status for a command it cannot find.
  if (status == 127) GTEST_SKIP() << "strace is not installed";
  ASSERT_EQ(status, 0) << out;
  // Takes the last line, which holds the result. The search starts at size - 2 to pass over the
  // final line break: in "a\nb\n" it finds the break at index 1 and parsing starts at 2. With a
  // single line rfind gives npos, and npos + 1 wraps to 0, which takes the whole text. Text that
  // is not JSON gives a discarded value instead of an exception, and the next check reports it.
  const auto result = json::parse(out.substr(out.rfind('\n', out.size() - 2) + 1), nullptr, false);
  EXPECT_TRUE(result.is_object() && result.value("ok", false)) << out;

  std::ifstream in(traceFile);
  bool confined = false, resolverRead = false, storeRead = false, apiReached = false, dnsAsked = false;
  for (std::string line; std::getline(in, line);) {
    // Every such call must succeed, and from the first one on the lines count as confined.
    if (line.find("landlock_restrict_self(") != std::string::npos) {
      EXPECT_THAT(line, ::testing::EndsWith("= 0"));
      confined = true;
      continue;
    }
    // What happened before the restriction says nothing about what the restriction allows, so
    // those lines are passed over.
    if (!confined) continue;
    const bool ok = line.find(" = -1 ") == std::string::npos;
    // Only EACCES and EPERM count as refusals. Other errors, such as ENOENT for a file that is not
    // there, are ordinary while libraries try several paths.
    if (line.find("\"/etc/localtime\"") == std::string::npos) {
      EXPECT_TRUE(line.find(" EACCES ") == std::string::npos && line.find(" EPERM ") == std::string::npos) << line;
    }
    // Once set, a flag stays set. The open has to succeed, because a failed attempt would not show
    // that the file can be read while confined.
    resolverRead = resolverRead || (ok && line.find("openat(AT_FDCWD, \"/etc/resolv.conf\"") != std::string::npos);
    storeRead = storeRead || (ok && line.find("openat(AT_FDCWD, \"/etc/ssl/certs/") != std::string::npos);
    // A connect counts without regard to `ok`: on a non-blocking socket it normally returns -1
    // with EINPROGRESS. A refused one is still caught by the check above. strace prints the port
    // as htons(443) or htons(53).
    const bool connect = line.find("connect(") != std::string::npos;
    apiReached = apiReached || (connect && line.find("htons(443)") != std::string::npos);
    dnsAsked = dnsAsked || (connect && line.find("htons(53)") != std::string::npos);
  }
  EXPECT_TRUE(confined) << "the run never restricted itself";
  EXPECT_TRUE(resolverRead) << "the resolver's configuration was not read while confined";
  EXPECT_TRUE(storeRead) << "the certificate store was not read while confined";
  EXPECT_TRUE(apiReached) << "the API was not reached while confined";
  EXPECT_TRUE(dnsAsked) << "the name servers were not asked while confined";
}

TEST_F(e2eWorld, badSettingsEndTheRunBeforeAnything) {
  const auto calls = w().calls().size();
  // Three settings are wrong at once: a domain without a dot, an unknown mode and a TTL below 60.
  // One message has to name them all, so that a person can correct them in one go.
  auto s = spec({"list example.com"}, {"example.com", "example"});
  s.config["mode"] = "test";
  s.config["defaultTtl"] = 5;
  const auto r = w().run(s);
  EXPECT_EQ(r.status, 1);
  // A single line means that not even the progress line of a normal run came before the refusal.
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.text(),
            "This member's settings cannot be used: `defaultTtl` must be a whole number from 60 to 60000; `domains` "
            "holds \"example\", which is not a domain name such as example.com; `mode` must be dryrun or apply. A "
            "person corrects them in this member's settings; nothing was changed.");
  EXPECT_EQ(w().calls().size(), calls);
  // Not even the call log may exist, since no call was made.
  EXPECT_TRUE(filesUnder(work.path).empty());
}

// A world whose account holds domains as Namecheap's customers have them:
// Private Email with its provider's MX records, a Dynamic DNS host and a
// host held spelt out (example.com), a wildcard (example.net), a parked new
// domain (example.org).
class e2eCustomers : public e2eWorld {
 protected:
  // GoogleTest runs this once before the first test of this fixture, and it hides a function of
  // that name in a base class. The tests therefore share one account, and each keeps to a domain
  // of its own so that their order does not matter.
  static void SetUpTestSuite() {
    startWorld({"--account", std::string(TEST_SOURCE_DIR) + "/world/customers-account.json"});
  }
};

TEST_F(e2eCustomers, aWildcardGoesOnAnsweringANameGivenItsOwnRecordsFirst) {
  // Settles the starting point: nobody gave chat a record, so this answer comes from the wildcard.
  EXPECT_EQ(servedByBoth(w(), "chat.example.net", "A"), std::vector<std::string>{"192.0.2.90"});
  // In DNS a record at _acme-challenge.chat makes chat an existing name, and a wildcard does not
  // answer for names that exist. The change would silently take away chat's address, so it has to
  // be refused with the command that keeps it.
  const auto refused = w().run(spec({"ensure example.net TXT _acme-challenge.chat token"}, {"example.net"}, "apply"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.text(), HasSubstr("Give it records of its own first: `ensure example.net A chat 192.0.2.90`, "
                                        "then ensure again. Nothing was changed."));
  EXPECT_FALSE(std::filesystem::exists(work.path + "/namecheap-backups/example.net")) << "no backup";

  // The order matters: the A record of chat has to be there when the second command is judged, or
  // that one is refused as above.
  const auto made = w().run(spec({"ensure example.net A chat 192.0.2.90",
                                  "ensure example.net TXT _acme-challenge.chat token"},
                                 {"example.net"}, "apply"));
  EXPECT_EQ(made.status, 0) << made.text();
  // The same answer as at the start, now from chat's own record.
  EXPECT_EQ(servedByBoth(w(), "chat.example.net", "A"), std::vector<std::string>{"192.0.2.90"});
  EXPECT_EQ(servedByBoth(w(), "_acme-challenge.chat.example.net", "TXT"), std::vector<std::string>{"\"token\""});
}

TEST_F(e2eCustomers, aParkedDomainIsPointedAtAServerInTwoChanges) {
  const auto r = w().run(
      spec({"ensure example.org A @ 192.0.2.50", "ensure example.org A www 192.0.2.50"}, {"example.org"}, "apply"));
  EXPECT_EQ(r.status, 0) << r.text();
  EXPECT_THAT(r.text(), HasSubstr("Namecheap's parking record goes"));
  EXPECT_EQ(servedByBoth(w(), "example.org", "A"), std::vector<std::string>{"192.0.2.50"});
  EXPECT_EQ(servedByBoth(w(), "www.example.org", "A"), std::vector<std::string>{"192.0.2.50"});
  // DNS does not let a CNAME share its name with other records, so the parked www CNAME has to be
  // gone once www has an A record.
  EXPECT_TRUE(servedByBoth(w(), "www.example.org", "CNAME").empty());
}

TEST_F(e2eCustomers, privateEmailDynamicDNSAndAHostSpeltOutSurviveAChange) {
  const auto listed = w().run(spec({"list example.com"}, {"example.com"}));
  EXPECT_THAT(listed.text(), HasSubstr("(mail setting OX, mode dryrun)"));
  EXPECT_THAT(listed.text(), HasSubstr("\n  A home 203.0.113.5 ttl 300 (kept up to date by Dynamic DNS)"));
  // Host names are held relative to the domain, so one held as mail.example.com is served with the
  // domain twice. The list shows both forms, or the record would look as if it served
  // mail.example.com.
  EXPECT_THAT(listed.text(),
              HasSubstr("\n  A mail.example.com (served at mail.example.com.example.com) 192.0.2.25 ttl 1800"));

  // The address equals that of the host held spelt out, yet this must be an addition: the plain
  // name mail was not served until now.
  const auto r = w().run(spec({"ensure example.com A mail 192.0.2.25"}, {"example.com"}, "apply"));
  EXPECT_EQ(r.status, 0) << r.text();
  EXPECT_THAT(r.text(), StartsWith("example.com: adds A mail 192.0.2.25 ttl 1799.\nDynamic DNS kept home up to date"));
  EXPECT_THAT(r.text(), HasSubstr("\n  live on the name servers: adds A mail 192.0.2.25 ttl 1799"));
  EXPECT_EQ(servedByBoth(w(), "mail.example.com", "A"), std::vector<std::string>{"192.0.2.25"});
  // The mail provider's records were not part of the command, so finding them here shows that the
  // write carried them along.
  EXPECT_EQ(servedByBoth(w(), "example.com", "MX"),
            (std::vector<std::string>{"10 mx1.privateemail.com.", "10 mx2.privateemail.com."}));
  // The mail setting is kept beside the records, so it is checked separately: a write that sent
  // the records but changed the setting would pass the checks above.
  EXPECT_EQ(w().records("example.com").value("emailType", ""), "OX");
}

}  // namespace
}  // namespace nctest
