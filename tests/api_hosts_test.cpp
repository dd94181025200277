// The account's domain list and a domain's host set, read and written through
// the fake Namecheap server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "fake_namecheap.h"
#include "harness.h"
#include "plugin.h"
#include "test_run.h"
#include "text.h"

namespace {

using nc::record;
using namespace std::chrono_literals;

// Gives each test its own temporary directory, fake server, fake clock and plugin, joined in
// SetUp, so that neither accounts nor call logs carry over from one test to the next. Tests drive
// the client through p.api, then look at what the fake received and at what the clock was asked to
// sleep.
struct apiHosts : ::testing::Test {
  nctest::tempDir dir;
  nctest::fakeNamecheap fake;
  nctest::fakeClock clock;
  nc::plugin p;
  // Filled by the output callback in SetUp, in the order the lines were written.
  std::vector<std::string> progress;  // the status of each progress line

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // server.
    ASSERT_TRUE(fake.start());
    // Keeps only the text between head and tail, so a line {"status":"waiting 2s","t":"progress"}
    // adds "waiting 2s". The match is on exact bytes, key order and final newline included; output
    // of another shape is passed over, not reported.
    const auto collectProgress = [this](std::string_view line) {
      constexpr std::string_view head = R"({"status":")", tail = R"(","t":"progress"})" "\n";
      if (line.starts_with(head) && line.ends_with(tail))
        progress.emplace_back(line.substr(head.size(), line.size() - head.size() - tail.size()));
    };
    // With the fake clock as the run's time, a wait of 60 s costs the test nothing and can be read
    // from clock.sleeps. The address in sec spares the calls a question to the address service;
    // tests of that service clear it first.
    nctest::startRun(p, {.out = collectProgress,
                         .time = clock.get(),
                         .env = nctest::deploymentFor(fake),
                         .dir = dir.path,
                         .sec = {"alice", fake.account().ApiKey, "198.51.100.7"}});
  }

  // Appends n domains to those the account already has, named from domain0.com up, those with an
  // even number using Namecheap's DNS. Numbering starts at 0 on each call, so a second call
  // repeats names unless the account is emptied in between.
  void addDomains(int n) {
    nctest::fakeAccount a = fake.account();
    for (int i = 0; i < n; ++i) a.Domains.push_back({"domain" + std::to_string(i) + ".com", i % 2 == 0, "", {}});
    fake.setAccount(a);
  }
  // The parameters of the one call made, by name as sent.
  std::map<std::string, std::string> sent() const {
    // Call this while the fake has seen exactly one call: with none or several the test fails,
    // though a map still comes back. EXPECT is used because gtest's ASSERT macros return without a
    // value and so cannot stand in a function that returns one.
    const auto calls = fake.calls();
    EXPECT_EQ(calls.size(), 1u);
    std::map<std::string, std::string> m;
    // back() on an empty vector is undefined, and the failed EXPECT above does not stop the
    // function.
    if (!calls.empty())
      for (const auto& [k, v] : calls.back().params) m[k] = v;
    return m;
  }
};

// The whole message a caller sees for either form of the limit, HTTP 405 or error 500000; the
// tests below compare it word for word.
const std::string limitText =
    "Namecheap refused the call for its limit of 20 calls a minute, 700 an hour and 8,000 a day, which every member "
    "and tool using this account shares";

// Puts the Domain elements and the Paging element into an answer as they stand, without escaping.
// An empty paging gives an answer with no Paging element at all.
std::string listPage(std::string_view domains, std::string_view paging) {
  return "<ApiResponse Status=\"OK\"><CommandResponse><DomainGetListResult>" + std::string(domains) +
         "</DomainGetListResult>" + std::string(paging) + "</CommandResponse></ApiResponse>";
}

// Both arguments go in unescaped, so a row that needs a quote or an ampersand in a value must
// write it as an XML entity itself.
std::string hostsAnswer(std::string_view attributes, std::string_view hosts) {
  return "<ApiResponse Status=\"OK\"><CommandResponse><DomainDNSGetHostsResult " + std::string(attributes) + ">" +
         std::string(hosts) + "</DomainDNSGetHostsResult></CommandResponse></ApiResponse>";
}

// --- domains -------------------------------------------------------------------

TEST_F(apiHosts, DomainsReadInPagesOfAHundred) {
  // 250 domains at 100 a page take three calls: 100, 100 and 50.
  addDomains(250);
  auto listed = p.api->domains();
  ASSERT_TRUE(listed) << nc::message(listed.error());
  ASSERT_EQ(listed->Domains.size(), 250u);
  EXPECT_TRUE(listed->Complete);
  // The last name at the last index shows that pages are joined in order, with nothing dropped or
  // doubled at their borders.
  EXPECT_EQ(listed->Domains[249].Name, "domain249.com");
  EXPECT_TRUE(listed->Domains[0].OurDNS);
  EXPECT_FALSE(listed->Domains[1].OurDNS);
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  // Pages count from 1, so the call at index 0 asks for Page 1.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].command(), "namecheap.domains.getList");
    EXPECT_EQ(calls[i].param("PageSize"), "100");
    EXPECT_EQ(calls[i].param("Page"), std::to_string(i + 1));
  }
}

TEST_F(apiHosts, DomainsStopAtFiftyPages) {
  // 5050 domains would need 51 pages. The reading stops after 50 and gives the 5000 it has as a
  // success, with Complete false as the only sign that some are left out.
  addDomains(5050);
  auto listed = p.api->domains();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->Domains.size(), 5000u);
  EXPECT_FALSE(listed->Complete) << "Namecheap counts 5050";
  EXPECT_EQ(fake.calls().size(), 50u);

  // Exactly as many as fifty pages hold: the list is whole.
  fake.clearRequests();
  // addDomains appends, so without this the account would hold 10050 domains and the list would
  // again be cut short.
  fake.setAccount({});
  addDomains(5000);
  listed = p.api->domains();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->Domains.size(), 5000u);
  // Reaching the page cap does not by itself make a list incomplete; what counts is whether all
  // 5000 of the counted domains were read.
  EXPECT_TRUE(listed->Complete);
}

TEST_F(apiHosts, DomainsEndOfList) {
  // Each row gives the answers in the order they are served, then how many domains and calls must
  // come of them.
  struct row {
    const char* rule;
    std::vector<std::string> pages;
    std::size_t domains, calls;
  };
  const std::string one = R"(<Domain Name="a.com" IsOurDNS="true"/>)";
  // In the first row a total of 300 and one domain on page 1 lead to a second call: a short page
  // does not end the list, but an empty one does, so the result is 1 domain after 2 calls. Without
  // a total, in the second row, no further page is asked for.
  const row rows[] = {
      {"a page without Domain ends the list whatever TotalItems promises",
       {listPage(one, "<Paging><TotalItems>300</TotalItems></Paging>"),
        listPage("", "<Paging><TotalItems>300</TotalItems></Paging>")},
       1, 2},
      {"an answer without Paging is the first page alone", {listPage(one + one, "")}, 2, 1},
      {"an empty account", {listPage("", "<Paging><TotalItems>0</TotalItems></Paging>")}, 0, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    // The rows share one fake, so the calls of the row before must go or the count below would
    // include them.
    fake.clearRequests();
    fake.cannedAnswers(r.pages);
    auto listed = p.api->domains();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->Domains.size(), r.domains);
    EXPECT_EQ(fake.calls().size(), r.calls);
  }
}

// The name loses its outer spaces, its capitals and its final dot, so that " Example.COM. " can be
// matched with "example.com". The flag is true for "true" in any case and for no looser word:
// "yes" reads as false.
TEST_F(apiHosts, DomainNamesAreNormalisedAndFlagsReadWithoutCase) {
  fake.cannedAnswers({listPage(R"(<Domain Name=" Example.COM. " IsOurDNS="TRUE"/><Domain Name="b.net" IsOurDNS="yes"/>)",
                               "<Paging><TotalItems>2</TotalItems></Paging>")});
  auto listed = p.api->domains();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->Domains.size(), 2u);
  EXPECT_EQ(listed->Domains[0].Name, "example.com");
  EXPECT_TRUE(listed->Domains[0].OurDNS);
  EXPECT_FALSE(listed->Domains[1].OurDNS);
}

TEST_F(apiHosts, DomainsGiveALaterPageFailureAlone) {
  const std::string limited =
      R"(<ApiResponse Status="ERROR"><Errors><Error Number="500000">Too many requests</Error></Errors></ApiResponse>)";
  // The first page succeeds, then the limit answers all three tries of the second. One limited
  // answer fewer would let the read go on to another try.
  fake.cannedAnswers({listPage(R"(<Domain Name="a.com"/>)", "<Paging><TotalItems>300</TotalItems></Paging>"),
                      limited, limited, limited});
  auto listed = p.api->domains();
  // The domain already read from page 1 is not handed back as a partial list; the caller gets the
  // error alone.
  ASSERT_FALSE(listed);
  EXPECT_EQ(nc::message(listed.error()), limitText);
}

// --- getHosts ------------------------------------------------------------------

TEST_F(apiHosts, GetHostsFromTheLiveForm) {
  // Each host is given as name, type, value, preference and TTL. The preference of 10 on hosts
  // other than MX is there to be dropped: the records expected below have 0 in its place.
  fake.putDomain({"example.co.uk",
                  true,
                  "MXE",
                  {{"@", "A", "192.0.2.1", 10, 1200},
                   {"WWW.Example.co.uk.", "cname", "example.co.uk.", 10, 1799},
                   {"example.co.uk", "MX", "mail.example.net", 20, 1800},
                   {"mail.example.co.uk", "A", "192.0.2.25", 10, 1800},
                   {"@", "CAA", "0 ISSUE \"letsencrypt.org\"", 10, 3600},
                   {"xyz", "URL", "https://example.net", 10, 1799}}});
  auto set = p.api->getHosts("example.co.uk");
  ASSERT_TRUE(set) << nc::message(set.error());
  EXPECT_EQ(set->EmailType, "MXE");
  EXPECT_TRUE(set->OurDNS);
  // Each host as the name where it is served, beside the form Namecheap
  // holds when that differs (a host spelling the domain out is served below
  // it again); the CAA value as Namecheap gave it.
  const std::vector<record> want{{"A", "@", "192.0.2.1", 0, 1200},
                                 {"CNAME", "www.example.co.uk", "example.co.uk.", 0, 1799, "WWW.Example.co.uk."},
                                 {"MX", "@", "mail.example.net", 20, 1800, "example.co.uk"},
                                 {"A", "mail.example.co.uk", "192.0.2.25", 0, 1800},
                                 {"CAA", "@", "0 ISSUE \"letsencrypt.org\"", 0, 3600},
                                 {"URL", "xyz", "https://example.net", 0, 1799}};
  EXPECT_EQ(set->Records, want);
  // sent() expects a single call, so this also shows that getHosts needed only one request.
  const auto s = sent();
  EXPECT_EQ(s.at("Command"), "namecheap.domains.dns.getHosts");
  EXPECT_EQ(s.at("SLD"), "example");
  EXPECT_EQ(s.at("TLD"), "co.uk");
}

// Canned answers are used here because these attribute spellings must reach the parser exactly as
// written.
TEST_F(apiHosts, GetHostsAttributeReading) {
  struct row {
    const char* rule;
    std::string attributes, host;
    bool ourDNS;
    std::vector<record> records;
  };
  // A number counts only if the whole attribute is an integer: "ten", an empty value, " 1800" with
  // its leading space and "1e3" all give 0, while "+300" gives 300. A bad number does not fail the
  // read or drop the record. The type is matched without case, so "mx" comes back as "MX" and
  // keeps its preference.
  const row rows[] = {
      {"IsUsingOurDNS True", R"(IsUsingOurDNS="True")", "", true, {}},
      {"IsUsingOurDNS false", R"(IsUsingOurDNS="false")", "", false, {}},
      {"IsUsingOurDNS missing", "", "", false, {}},
      {"lower-case mx keeps its preference",
       "",
       R"(<host Name="@" Type="mx" Address="m.example.net" MXPref="10" TTL="1800"/>)",
       false,
       {{"MX", "@", "m.example.net", 10, 1800}}},
      {"an A record drops its preference",
       "",
       R"(<host Name="a" Type="A" Address="192.0.2.1" MXPref="10" TTL="1800"/>)",
       false,
       {{"A", "a", "192.0.2.1", 0, 1800}}},
      {"numbers that are not integers read as 0",
       "",
       R"(<host Name="@" Type="MX" Address="m.example.net" MXPref="ten" TTL=""/><host Name="b" Type="A" Address="192.0.2.2" TTL=" 1800"/><host Name="c" Type="A" Address="192.0.2.3" TTL="1e3"/>)",
       false,
       {{"MX", "@", "m.example.net", 0, 0}, {"A", "b", "192.0.2.2", 0, 0}, {"A", "c", "192.0.2.3", 0, 0}}},
      {"a signed TTL is an integer",
       "",
       R"(<host Name="a" Type="A" Address="192.0.2.1" TTL="+300"/>)",
       false,
       {{"A", "a", "192.0.2.1", 0, 300}}},
      {"escaped attribute values",
       "",
       R"(<host Name="@" Type="TXT" Address="v=spf1 &quot;a&quot; &amp; b" TTL="60"/>)",
       false,
       {{"TXT", "@", "v=spf1 \"a\" & b", 0, 60}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    fake.cannedAnswers({hostsAnswer(r.attributes, r.host)});
    auto set = p.api->getHosts("example.com");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->OurDNS, r.ourDNS);
    EXPECT_EQ(set->Records, r.records);
  }
}

// --- setHosts ------------------------------------------------------------------

TEST(setHostsParams, ThreeRecordExample) {
  // The three records differ in what they send: MX alone adds an MXPref, the TXT record's TTL of 0
  // goes out as 1799, and the CAA value gains quotes round its last part.
  const std::vector<record> set{{"MX", "@", "mail.example.net", 10, 1800},
                                {"TXT", "@", "v=spf1 -all", 0, 0},
                                {"CAA", "@", "0 issue letsencrypt.org", 0, 3600}};
  // The order is compared too: the two parts of the domain, EmailType, then each record's
  // parameters in turn, numbered from 1 in the order of the set.
  const nc::formParams want{{"SLD", "example"},       {"TLD", "com"},          {"EmailType", "MX"},
                            {"HostName1", "@"},       {"RecordType1", "MX"},   {"Address1", "mail.example.net"},
                            {"TTL1", "1800"},         {"MXPref1", "10"},       {"HostName2", "@"},
                            {"RecordType2", "TXT"},   {"Address2", "v=spf1 -all"}, {"TTL2", "1799"},
                            {"HostName3", "@"},       {"RecordType3", "CAA"},  {"Address3", "0 issue \"letsencrypt.org\""},
                            {"TTL3", "3600"}};
  EXPECT_EQ(nc::setHostsParams("example.com", "MX", set), want);
}

TEST(setHostsParams, Rules) {
  // The rows call setHostsParams directly, with no server or client, for example.com each time.
  struct row {
    const char* rule;
    std::string emailType;
    std::vector<record> records;
    nc::formParams want;
  };
  // With an empty mail setting no EmailType parameter is sent at all, not an empty one. A
  // preference of 0 is a real value and goes out, whereas a TTL of 0 means none was given and
  // becomes 1799. Other TTLs are held between 60 and 60000: 30 goes as 60 and 86400 as 60000.
  const row rows[] = {
      {"an empty set and no mail setting", "", {}, {{"SLD", "example"}, {"TLD", "com"}}},
      {"MX preference 0 is sent",
       "",
       {{"MX", "@", "m.example.net", 0, 60}},
       {{"SLD", "example"},
        {"TLD", "com"},
        {"HostName1", "@"},
        {"RecordType1", "MX"},
        {"Address1", "m.example.net"},
        {"TTL1", "60"},
        {"MXPref1", "0"}}},
      {"a CAA value goes as Namecheap holds it, and a missing TTL as the automatic one",
       "",
       {{"CAA", "@", "0 ISSUE \"ca.example.net\"", 0, 0}},
       {{"SLD", "example"},
        {"TLD", "com"},
        {"HostName1", "@"},
        {"RecordType1", "CAA"},
        {"Address1", "0 ISSUE \"ca.example.net\""},
        {"TTL1", "1799"}}},
      {"a bare CAA value (an older backup's) goes with its value part in quotes",
       "",
       {{"CAA", "@", "0 issue ca.example.net", 0, 300}},
       {{"SLD", "example"},
        {"TLD", "com"},
        {"HostName1", "@"},
        {"RecordType1", "CAA"},
        {"Address1", "0 issue \"ca.example.net\""},
        {"TTL1", "300"}}},
      {"a host goes as Namecheap holds it",
       "",
       {{"A", "mail", "192.0.2.1", 0, 300, "mail.example.com"}},
       {{"SLD", "example"},
        {"TLD", "com"},
        {"HostName1", "mail.example.com"},
        {"RecordType1", "A"},
        {"Address1", "192.0.2.1"},
        {"TTL1", "300"}}},
      {"a TTL outside Namecheap's range goes within it",
       "",
       {{"A", "a", "192.0.2.1", 0, 30}, {"A", "b", "192.0.2.2", 0, 86400}},
       {{"SLD", "example"},
        {"TLD", "com"},
        {"HostName1", "a"},
        {"RecordType1", "A"},
        {"Address1", "192.0.2.1"},
        {"TTL1", "60"},
        {"HostName2", "b"},
        {"RecordType2", "A"},
        {"Address2", "192.0.2.2"},
        {"TTL2", "60000"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    EXPECT_EQ(nc::setHostsParams("example.com", r.emailType, r.records), r.want);
  }
  // Numbers run on past 9 without leading zeros.
  std::vector<record> many(12, record{"A", "a", "192.0.2.1", 0, 300});
  const auto params = nc::setHostsParams("example.com", "", many);
  // SLD and TLD take the first two places and each A record takes four, so the tenth record starts
  // at 2 + 4 * 9 = 38. An MX record or an EmailType would shift this.
  EXPECT_EQ(params[2 + 4 * 9].first, "HostName10");
  EXPECT_EQ(params.back().first, "TTL12");
}

// The cut at the first dot keeps a two-part ending such as co.uk whole, but expects a registered
// domain: a name with a subdomain in front would be split after the subdomain. Without a dot the
// whole name comes first and the second part is empty.
TEST(splitDomain, CutAtTheFirstDot) {
  using pair = std::pair<std::string, std::string>;
  EXPECT_EQ(nc::splitDomain("example.com"), (pair{"example", "com"}));
  EXPECT_EQ(nc::splitDomain("example.co.uk"), (pair{"example", "co.uk"}));
  EXPECT_EQ(nc::splitDomain("localhost"), (pair{"localhost", ""}));
}

TEST_F(apiHosts, SetHostsWritesTheWholeSetAndReadsBack) {
  // The record "old" is not in the set written below, so its absence on reading back shows that a
  // write replaces the hosts and does not merge them.
  fake.putDomain({"example.com", true, "", {{"old", "A", "192.0.2.9", 10, 1799}}});
  const std::vector<record> set{{"MX", "@", "mail.example.net", 10, 1800},
                                {"TXT", "@", "v=spf1 -all", 0, 0},
                                {"CAA", "@", "0 issue letsencrypt.org", 0, 3600},
                                {"A", "www", "192.0.2.1", 0, 300}};
  auto written = p.api->setHosts("example.com", "MX", set);
  ASSERT_TRUE(written) << nc::message(written.error());
  // Taken before the getHosts below, since sent() allows for one call only.
  const auto s = sent();
  EXPECT_EQ(s.at("Command"), "namecheap.domains.dns.setHosts");
  EXPECT_EQ(s.at("EmailType"), "MX");
  EXPECT_EQ(s.at("TTL2"), "1799");
  // Record 4 is an A record, so it has no preference parameter, while record 1, the MX, does.
  EXPECT_EQ(s.count("MXPref4"), 0u);

  auto back = p.api->getHosts("example.com");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->EmailType, "MX");
  // The old record is gone, a record without a TTL was written with the
  // automatic one, and the CAA value reads back as it was written.
  const std::vector<record> want{{"MX", "@", "mail.example.net", 10, 1800},
                                 {"TXT", "@", "v=spf1 -all", 0, 1799},
                                 {"CAA", "@", "0 issue \"letsencrypt.org\"", 0, 3600},
                                 {"A", "www", "192.0.2.1", 0, 300}};
  EXPECT_EQ(back->Records, want);
}

TEST_F(apiHosts, SetHostsUnconfirmed) {
  fake.putDomain({"example.com", true, "", {{"keep", "A", "192.0.2.9", 10, 1799}}});
  // The fault applies to one call. That call gets an answer, but without the confirmation, and
  // setHosts must not take the answer alone for success.
  fake.misbehave({nctest::fault::notSuccess, 1});
  auto written = p.api->setHosts("example.com", "", {{"A", "www", "192.0.2.1", 0, 300}});
  ASSERT_FALSE(written);
  const nc::apiError* e = nc::asApiError(written.error());
  ASSERT_NE(e, nullptr);
  // The error is the client's own finding and not one Namecheap numbered, so Number stays empty
  // and the text has no "answered error" part.
  EXPECT_EQ(e->Number, "");
  EXPECT_EQ(e->Error(), "Namecheap did not confirm the write (IsSuccess was not true)");
}

TEST_F(apiHosts, SetHostsPassesCallErrorsUp) {
  // No domain was put into the account, so the fake itself refuses; the message joins the number
  // and the text it answered with.
  auto written = p.api->setHosts("unknown.com", "", {});
  ASSERT_FALSE(written);
  EXPECT_EQ(nc::message(written.error()), "Namecheap answered error 2019166: Domain not found");
}

}  // namespace

namespace {

// --- Trying again ----------------------------------------------------------------

struct passingFault {
  const char* rule;
  nctest::fault kind;
  std::chrono::seconds wait;  // before the second try
  // The reason as it stands in brackets at the end of the progress line.
  std::string why;
};

// Passed to misbehave to tie a fault to one command, so that calls of another command are answered
// normally.
const std::string getHostsCommand = "namecheap.domains.dns.getHosts";
const std::string setHostsCommand = "namecheap.domains.dns.setHosts";

// Ordinary faults are tried again after 2 s, the call limit after 60 s, because that limit is
// counted by the minute.
const passingFault passingFaults[] = {
    {"no answer within the time-out", nctest::fault::slowHead, 2s, "Namecheap's API could not be reached"},
    {"an answer cut off", nctest::fault::cutAfterWrite, 2s, "Namecheap's answer could not be read"},
    {"HTTP 500", nctest::fault::http500, 2s, "Namecheap's API answered HTTP 500"},
    {"an answer that is no XML", nctest::fault::notXml, 2s, "Namecheap's answer could not be read"},
    {"Namecheap's unknown error", nctest::fault::unknownError, 2s, "Namecheap answered error 2050900: Unknown error"},
    {"HTTP 405: the call limit", nctest::fault::limited, 60s, limitText},
    {"error 500000: the call limit", nctest::fault::limitedError, 60s, limitText},
};

// Adds to the fixture a short time-out, one known domain and a reset between the rows of a table,
// which share one fixture.
struct apiRetry : apiHosts {
  void SetUp() override {
    // The fake server and the run must exist before the settings below can change them.
    apiHosts::SetUp();
    p.env.httpTimeout = 500ms;  // the slow head outlasts it
    // The client is built anew once the time-out has changed, and again in reset for each case.
    p.api = nc::newClient(p);
    fake.putDomain({"example.com", true, "", {{"@", "A", "192.0.2.1", 10, 1800}}});
  }
  // Each case starts afresh, as a run of its own, its calls not held back by
  // earlier ones.
  void reset(nctest::misbehaviour m) {
    // A new client is needed because one that has used up its tries on the call limit refuses its
    // later calls. The call log on disk goes as well, since it would still count earlier cases
    // against the hour's budget. A test that sets anything on p.api or writes its own log must do
    // so after reset.
    p.api = nc::newClient(p);
    std::filesystem::remove(dir.path + "/namecheap-calls.json");
    fake.clearRequests();
    progress.clear();
    clock.sleeps.clear();
    fake.misbehave(m);
  }
};

TEST_F(apiRetry, ReadOutlastsOnePassingFault) {
  for (const auto& f : passingFaults) {
    SCOPED_TRACE(f.rule);
    // The fault strikes one getHosts call. The 3000 ms matter to the slow head, which must outlast
    // the 500 ms time-out set in SetUp.
    reset({f.kind, 1, 3000ms, 0, getHostsCommand});
    auto set = p.api->getHosts("example.com");
    ASSERT_TRUE(set) << nc::message(set.error());
    EXPECT_EQ(set->Records, (std::vector<record>{{"A", "@", "192.0.2.1", 0, 1800}}));
    // The failed try counts as a call too: one that met the fault and one that succeeded.
    EXPECT_EQ(fake.calls().size(), 2u);
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{f.wait}));
    // The line names the call without its "namecheap.domains.dns." part, as in "waiting 2s before
    // calling getHosts again (Namecheap's API answered HTTP 500)".
    EXPECT_EQ(progress, (std::vector<std::string>{"waiting " + nc::durationText(f.wait) +
                                                  " before calling getHosts again (" + f.why + ")"}));
  }
}

TEST_F(apiRetry, DomainListOutlastsOnePassingFault) {
  // No command is named here, so the fault falls on the first call made, which is getList. The one
  // domain listed is the one SetUp added.
  reset({nctest::fault::http500, 1});
  auto listed = p.api->domains();
  ASSERT_TRUE(listed) << nc::message(listed.error());
  EXPECT_EQ(listed->Domains.size(), 1u);
  EXPECT_EQ(progress, (std::vector<std::string>{
                          "waiting 2s before calling getList again (Namecheap's API answered HTTP 500)"}));
}

TEST_F(apiRetry, ReadGivesUpAfterThreeTries) {
  // Three tries have two waits between them, so each row lists two sleeps; no wait follows the
  // last try.
  struct row {
    const char* rule;
    nctest::fault kind;
    std::vector<std::chrono::nanoseconds> sleeps;
    nc::callFailure failure;
    std::string text;
  };
  // After an ordinary fault the second wait grows from 2 s to 5 s; for the call limit both stay at
  // 60 s. Either form of the limit must end as the same callLimit failure with the same text.
  const row rows[] = {
      {"a passing fault", nctest::fault::http500, {2s, 5s}, nc::callFailure::httpStatus,
       "Namecheap's API answered HTTP 500"},
      {"the call limit", nctest::fault::limited, {60s, 60s}, nc::callFailure::callLimit, limitText},
      {"the call limit in the older form", nctest::fault::limitedError, {60s, 60s}, nc::callFailure::callLimit,
       limitText},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    // Three faults are just enough to spoil each try; a fourth call would succeed and show up as a
    // wrong result here.
    reset({r.kind, 3, 0ms, 0, getHostsCommand});
    auto set = p.api->getHosts("example.com");
    ASSERT_FALSE(set);
    const nc::apiError* e = nc::asApiError(set.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Failure, r.failure);
    EXPECT_EQ(e->Error(), r.text);
    // Neither an outage nor a used-up limit is to be reported as something wrong with the setup.
    EXPECT_FALSE(e->setupProblem());
    EXPECT_EQ(fake.calls().size(), 3u);
    EXPECT_EQ(clock.sleeps, r.sleeps);
    EXPECT_EQ(progress.size(), 2u);
  }
}

// A call limit that outlasts a call's tries is the hour's or the day's: the
// run's later calls, reads and writes alike, end at once with the same
// reason, making no call of their own and waiting no more. A fault that
// passes leaves later calls alone.
TEST_F(apiRetry, ACallLimitThatOutlastsTheTriesEndsTheRunsLaterCalls) {
  // A count of -1 keeps the fault on for good and no command is named, so a later call that did go
  // out would meet it and be counted.
  reset({nctest::fault::limited, -1});
  ASSERT_FALSE(p.api->getHosts("example.com"));
  ASSERT_EQ(fake.calls().size(), 3u);
  // Drops the waits and lines of the first read, so that the empty checks below speak of the later
  // calls alone. The fake's calls are kept, and their count must stay at 3.
  clock.sleeps.clear();
  progress.clear();
  const std::vector<record> set{{"A", "www", "192.0.2.2", 0, 300}};
  const auto list = p.api->domains();
  const auto read = p.api->getHosts("example.com");
  const auto written = p.api->setHosts("example.com", "", set);
  for (const auto* failed : {&list.error(), &read.error(), &written.error()}) {
    const nc::apiError* e = nc::asApiError(*failed);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Failure, nc::callFailure::callLimit);
    EXPECT_EQ(e->Error(), limitText);
  }
  EXPECT_FALSE(list || read || written);
  EXPECT_EQ(fake.calls().size(), 3u);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_TRUE(progress.empty());

  // Three faults use up the first read's tries. The second read then succeeds at its first, which
  // makes 3 + 1 = 4 calls.
  reset({nctest::fault::http500, 3, 0ms, 0, getHostsCommand});
  ASSERT_FALSE(p.api->getHosts("example.com"));
  EXPECT_TRUE(p.api->getHosts("example.com"));
  EXPECT_EQ(fake.calls().size(), 4u);
}

TEST_F(apiRetry, ErrorsThatDoNotPassAreNotTriedAgain) {
  // The first read uses up the one fault; the second is refused because the account has no
  // example.org. One call each makes two, with no wait between them.
  reset({nctest::fault::errorNoError, 1, 0ms, 0, getHostsCommand});
  EXPECT_FALSE(p.api->getHosts("example.com"));
  EXPECT_FALSE(p.api->getHosts("example.org"));  // not in the account
  EXPECT_EQ(fake.calls().size(), 2u);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_TRUE(progress.empty());
}

// A write is sent again only when Namecheap cannot have carried it out.
TEST_F(apiRetry, WriteIsSentAgainOnlyAfterTheCallLimit) {
  // sent counts the calls that reached the fake, so 2 means the write was repeated. outcome is
  // looked at only when the write failed.
  struct row {
    const char* rule;
    nctest::fault kind;
    bool written;
    std::size_t sent;
    nc::callOutcome outcome;  // of a failed write
  };
  // After a call limit nothing was carried out, so a second sending cannot overwrite anything.
  // When the answer is lost the write may have happened, and the caller is told so by answerLost.
  // Error 2050900 is tried again for a read but not for a write, where it counts as an answer.
  const row rows[] = {
      {"HTTP 405", nctest::fault::limited, true, 2, {}},
      {"error 500000", nctest::fault::limitedError, true, 2, {}},
      {"HTTP 500", nctest::fault::http500, false, 1, nc::callOutcome::answerLost},
      {"an answer that is no XML", nctest::fault::notXml, false, 1, nc::callOutcome::answerLost},
      {"an answer cut off after the write", nctest::fault::cutAfterWrite, false, 1, nc::callOutcome::answerLost},
      {"no answer within the time-out", nctest::fault::slowHead, false, 1, nc::callOutcome::answerLost},
      {"error 2050900 names a value it refused", nctest::fault::unknownError, false, 1,
       nc::callOutcome::answered},
  };
  const std::vector<record> set{{"A", "www", "192.0.2.2", 0, 300}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    // The fault is tied to setHosts and strikes once, so any second sending would succeed and be
    // seen in the count.
    reset({r.kind, 1, 3000ms, 0, setHostsCommand});
    auto written = p.api->setHosts("example.com", "", set);
    EXPECT_EQ(written.has_value(), r.written);
    if (!written) {
      const nc::apiError* e = nc::asApiError(written.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Outcome, r.outcome);
    }
    EXPECT_EQ(fake.calls().size(), r.sent);
    // Each repeated sending is announced by one progress line, and a first sending by none.
    EXPECT_EQ(progress.size(), r.sent - 1);
    if (r.written) {
      EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{60s}));
      // The set has one record, so SetUp's "@" host must be gone; a repeated write does not leave
      // "www" twice.
      EXPECT_EQ(fake.domain("example.com")->Hosts.size(), 1u);
      EXPECT_EQ(fake.domain("example.com")->Hosts[0].Name, "www");
    }
  }
}

// A write the hour's budget has no room for never went out, yet waiting would
// not make room: it is not sent again, and no wait is made.
TEST_F(apiRetry, AWriteOverTheHoursBudgetIsNotTriedAgain) {
  // Must come before the log is written, since reset deletes that file.
  reset({});
  std::string log = "[";
  // The log is a JSON array of call times in milliseconds; a comma goes before each entry but the
  // first. These 630 entries fill the client's own budget for the hour, which lies below the 700
  // Namecheap allows.
  for (int i = 0; i < 630; ++i) log += (i ? ",1767267000000" : "1767267000000");  // 11:30
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before setHosts needs it.
  std::ofstream(dir.path + "/namecheap-calls.json") << log + "]";
  auto written = p.api->setHosts("example.com", "", {{"A", "www", "192.0.2.2", 0, 300}});
  ASSERT_FALSE(written);
  const nc::apiError* e = nc::asApiError(written.error());
  ASSERT_NE(e, nullptr);
  // overBudget is the client's own refusal before sending, kept apart from callLimit, which is
  // Namecheap's answer.
  EXPECT_EQ(e->Failure, nc::callFailure::overBudget);
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_TRUE(progress.empty());
}

TEST_F(apiRetry, AddressServiceIsAskedThreeTimes) {
  // Without a configured address the client has to ask the address service for one.
  p.sec.ClientIP.clear();
  struct row {
    const char* rule;
    int status;
    std::string body;
    std::vector<std::string> progress;
  };
  // The 503 row carries a usable address in its body, which must be ignored because of the status.
  // In the second row the answer arrived properly but is of the wrong kind, so it is final after
  // one question.
  const row rows[] = {
      {"HTTP 503 passes",
       503,
       "198.51.100.7",
       {"waiting 2s before asking the address service again (it answered HTTP 503)",
        "waiting 5s before asking the address service again (it answered HTTP 503)"}},
      {"an IPv6 answer would be the same again", 200, "2001:db8::7", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    reset({});
    fake.setAddressAnswer(r.status, r.body);
    auto a = p.api->address();
    ASSERT_FALSE(a);
    EXPECT_TRUE(nc::isRefusal(a.error()));
    // requests() includes questions to the address service, which calls() does not. Each progress
    // line stands for one repeated question, so two lines mean three questions.
    EXPECT_EQ(fake.requests().size(), r.progress.size() + 1);
    EXPECT_EQ(progress, r.progress);
  }
}

// Within a read's try, the address service is asked again only while the
// read could still go out by its deadline after the wait and one more
// question. With the time-out at 500 ms, a read may go out until 500 ms
// before its bound ends, and a question after a wait, counted at the whole
// time-out, must end by then.
TEST_F(apiRetry, AddressServiceIsAskedAgainOnlyWhileTheReadCanStillGoOut) {
  p.sec.ClientIP.clear();
  struct row {
    const char* rule;
    std::chrono::milliseconds left;  // of the command's bound when the read begins
    std::vector<std::chrono::nanoseconds> sleeps;
  };
  // The first wait needs 2 s, 0.5 s for the question and 0.5 s for the read: 3000 ms, so 2999 is
  // too little. After it 2 s have gone, and the second needs 5 + 0.5 + 0.5 s more: 8000 ms in all,
  // so 7999 allows only the first.
  const row rows[] = {
      {"room for both waits, the second just", 8000ms, {2s, 5s}},
      {"room for the first wait but not the second", 7999ms, {2s}},
      {"room for the first wait, just", 3000ms, {2s}},
      {"no room for a wait", 2999ms, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    reset({});
    fake.setAddressAnswer(503, "198.51.100.7");
    // Set after reset, which replaces p.api, and measured on the fake clock, which the waits move
    // forward.
    p.api->commandEnds = p.time.monotonic() + r.left;
    auto set = p.api->getHosts("example.com");
    ASSERT_FALSE(set);
    EXPECT_TRUE(nc::isRefusal(set.error()));
    EXPECT_EQ(clock.sleeps, r.sleeps);
    EXPECT_EQ(progress.size(), r.sleeps.size());
    EXPECT_EQ(fake.requests().size(), r.sleeps.size() + 1) << "the address service asked once, then after each wait";
    // Without an address the read is never sent, so Namecheap sees no call in any row.
    EXPECT_TRUE(fake.calls().empty());
  }
}

}  // namespace
