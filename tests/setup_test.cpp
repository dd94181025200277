// The setup report through whole runs against the fake Namecheap server: every
// line, status word, step and closing text.
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "errors.h"
#include "fake_namecheap.h"
#include "harness.h"

using nlohmann::json;

namespace {

const std::string key = "0123456789abcdef0123456789abcdef";  // the fake account's key
const std::string allowed = "198.51.100.7";                  // on the fake account's allow-list

// Given when either half of the login is missing: a connection with only apiUser and one with only
// apiKey both lead here.
const std::string connectionStep =
    "In Team settings, Connections, add a Namecheap API-key connection - API user (your Namecheap user name), API key "
    "(Profile, Tools, Namecheap API Access) and Whitelisted IP - assign it to this team and bind it to this member's "
    "`namecheap` slot.";
// Given when neither the connection nor the clientIp setting has an address and asking for one
// brings no IPv4 address, as with a 503 answer or the answer "2001:db8::1".
const std::string addressStep =
    "The namecheap connection has no Whitelisted IP: set this computer's public IPv4 address in this member's "
    "`clientIp` setting, or bind a Namecheap API-key connection whose Whitelisted IP is that address (Team settings, "
    "Connections).";
// Goes with the line saying that access is off or the key is wrong. The allow-list step follows it
// in that report, since the refused login left the list unchecked.
const std::string accessStep =
    "Turn API access on in Namecheap (Profile, Tools, Namecheap API Access, ON) and put that page's API key and your "
    "Namecheap user name in the namecheap connection (Team settings, Connections). The README says what Namecheap "
    "asks of an account before it turns API access on.";
const std::string domainsStep =
    "List the domains this member may change in its domains setting, such as example.com.";
// Used where a failed call leaves the state unknown, such as an unreachable API or HTTP 500. The
// call limit and too many logins have their own wording, because trying again after a minute is
// the wrong advice there.
const std::string retryStep = "Run setup again in a minute; if it says the same, check Namecheap's status page.";
// The mode line stands between the checks and the steps in each report. Being in dryrun is no
// failed check, so a report can show it and still end with the ready line.
const std::string dryrun = "mode     dryrun: changes are shown, not made; a person sets mode to apply to make them";
// Closes a report that has no steps; a report with at least one step ends with the line below
// instead.
const std::string ready = "Ready: every check passed. `list <domain>` shows a domain's records.";
const std::string again = "Run setup again after each step.";

// Takes the address that the report itself shows, so the person adds exactly the one that was
// checked.
std::string allowStep(const std::string& address) {
  return "Add " + address +
         " to Namecheap's API allow-list: Profile, Tools, Namecheap API Access, Whitelisted IPs, Edit, Add IP.";
}

// Puts a line break before each line rather than after it, so the text ends without one:
// report({"a", "b"}) gives "Namecheap setup:\na\nb". The tests compare whole outputs, so this
// matters.
std::string report(std::initializer_list<std::string> lines) {
  std::string out = "Namecheap setup:";
  for (const auto& l : lines) out += "\n" + l;
  return out;
}

// What one run leaves behind: its exit status and its last output line, parsed. The status starts
// at -1 so that an unfilled outcome cannot pass for success, which is 0.
struct outcome {
  int status = -1;
  json result;
};

// Runs the whole program in process against the fake server. The working directory, clock and
// deployment are new for each test, but the server is shared, so whatever a test changes on it
// must be put back by SetUp.
class setupRuns : public ::testing::Test {
 protected:
  // One server for the suite: stopping one waits out the program's kept-alive
  // connection.
  static inline std::unique_ptr<nctest::fakeNamecheap> server;
  // Bound when the fixture is built, which happens after SetUpTestSuite has made the server. It
  // must not outlive TearDownTestSuite, which destroys it.
  nctest::fakeNamecheap& fake = *server;
  nctest::tempDir work;
  nctest::fakeClock clock;
  nc::deployment env;

  static void SetUpTestSuite() {
    server = std::make_unique<nctest::fakeNamecheap>();
    ASSERT_TRUE(server->start());
  }
  static void TearDownTestSuite() { server.reset(); }

  // Brings the shared server back to a known state: a usable address, no faults, no recorded
  // requests and an account with two domains. Of these, example.com uses Namecheap DNS and
  // example.net does not, which the rows on domain lines rely on.
  void SetUp() override {
    // The line break belongs to the test: the reports show the address without it, so the program
    // has to trim the answer.
    fake.setAddressAnswer(200, allowed + "\n");
    fake.misbehave({});
    fake.clearRequests();
    nctest::fakeAccount account;
    account.Domains = {{"example.com", true, "MX", {}}, {"example.net", false, "", {}}};
    fake.setAccount(account);
    // Starts from a deployment that reaches nothing and then opens only the three endpoints the
    // fake serves. The production and sandbox endpoints differ in their path, which is how the
    // tests tell which one a run called.
    env = nctest::offlineDeployment();
    env.productionEndpoint = fake.endpoint();
    env.sandboxEndpoint = fake.sandboxEndpoint();
    env.addressService = fake.addressService();
  }

  // Runs "setup" for a member with these settings and connection fields
  // (null: no connection at all).
  outcome setup(const json& config, const json& fields, const std::string& line = "setup") {
    // The extra braces around the instruction make "work" a list with one object in it, not an
    // object.
    json request = {{"work", {{{"instruction", line}}}}, {"config", config}, {"workingDirectory", work.path}};
    // With null fields the "connections" key is left out entirely, which is a different case from
    // a connection that lacks a field.
    if (!fields.is_null()) request["connections"] = {{"namecheap", {{"kind", "apiKey"}, {"fields", fields}}}};
    auto run = nctest::runInProcess(request.dump(), clock, env);
    outcome o{run.status, json()};
    // Only the last line is the result; lines before it are ignored. A run that printed nothing
    // leaves result as JSON null.
    if (!run.lines.empty()) o.result = json::parse(run.lines.back());
    return o;
  }
};

TEST_F(setupRuns, reports) {
  // With clientIp the report names the connection's Whitelisted IP as its source. Without it, as
  // in the next constant, the address comes from the clientIp setting or from asking the address
  // service.
  const json bound = {{"apiUser", "alice"}, {"apiKey", key}, {"clientIp", allowed}};
  const json boundNoAddress = {{"apiUser", "alice"}, {"apiKey", key}};
  // A null arrange keeps the default server state. The text is the complete output, and callPath
  // also tells whether the run was allowed to call the API at all.
  struct row {
    const char* name;
    json config;
    json fields;
    std::function<void(nctest::fakeNamecheap&, nc::deployment&)> arrange;
    std::string text;
    std::string callPath;  // the path of every API call; empty: no call
  };
  // The checks build on each other: without a login or an address no API call is made, and what
  // depends on it reads "not yet" with the reason in brackets. In the first row the connection,
  // address and domains are MISSING, which gives three steps in that order, the first as "Next
  // step" and the others as "Then". The two "not yet" lines there add no step, since they may
  // settle themselves once the key is set.
  const row rows[] = {
      {"nothing bound, no address, no domains",
       json::object(),
       nullptr,
       [](auto& f, auto&) { f.setAddressAnswer(503, "busy"); },
       report({"MISSING  no Namecheap API user and API key are bound",
               "MISSING  this computer's internet address could not be found",
               "not yet  API access is on for the account (checked once the key is set)",
               "not yet  this computer's address is on Namecheap's API allow-list (checked once the key is set)",
               "MISSING  no domains are listed", dryrun, "Next step: " + connectionStep, "Then: " + addressStep,
               "Then: " + domainsStep, again}),
       ""},
      {"everything in place",
       {{"domains", {"example.com"}}},
       bound,
       nullptr,
       report({"ok       the namecheap connection holds an API user and API key",
               "ok       this computer's internet address is 198.51.100.7 (the namecheap connection's Whitelisted IP)",
               "ok       API access is on for the account", "ok       198.51.100.7 is on Namecheap's API allow-list",
               "ok       example.com is in the account and uses Namecheap DNS", dryrun, ready}),
       "/xml.response"},
      {"the address is not on the allow-list",
       {{"domains", {"example.com", "example.net"}}},
       boundNoAddress,
       [](auto& f, auto&) { f.setAddressAnswer(200, "203.0.113.9\n"); },
       report({"ok       the namecheap connection holds an API user and API key",
               "ok       this computer's internet address is 203.0.113.9", "ok       API access is on for the account",
               "MISSING  203.0.113.9 is not on Namecheap's API allow-list",
               "not yet  example.com is in the account and uses Namecheap DNS (checked once the API answers)",
               "not yet  example.net is in the account and uses Namecheap DNS (checked once the API answers)", dryrun,
               "Next step: " + allowStep("203.0.113.9"), again}),
       "/xml.response"},
      {"API access off or the key wrong",
       {{"domains", {"example.com"}}, {"clientIp", allowed}},
       {{"apiUser", "alice"}, {"apiKey", "not-the-key"}},
       nullptr,
       report({"ok       the namecheap connection holds an API user and API key",
               "ok       this computer's internet address is 198.51.100.7 (from the clientIp setting)",
               "MISSING  API access is off for the account, or the API user or key is wrong (Namecheap answered error "
               "1011102: API Key is invalid or API access has not been enabled)",
               "not yet  198.51.100.7 is on Namecheap's API allow-list (checked once API access works)",
               "not yet  example.com is in the account and uses Namecheap DNS (checked once the API answers)", dryrun,
               "Next step: " + accessStep, "Then: " + allowStep(allowed), again}),
       "/xml.response"},
      {"the API cannot be reached",
       {{"domains", {"example.com"}}},
       bound,
       [](auto&, auto& e) { e.productionEndpoint = nctest::offlineDeployment().productionEndpoint; },
       report({"ok       the namecheap connection holds an API user and API key",
               "ok       this computer's internet address is 198.51.100.7 (the namecheap connection's Whitelisted IP)",
               "MISSING  Namecheap's API did not answer as expected (Namecheap's API could not be reached)",
               "not yet  example.com is in the account and uses Namecheap DNS (checked once the API answers)", dryrun,
               "Next step: " + retryStep, again}),
       ""},
      {"Namecheap's call limit is no fault of the set-up",
       {{"domains", {"example.com"}}},
       bound,
       [](auto& f, auto&) { f.misbehave({nctest::fault::limited}); },
       report({"ok       the namecheap connection holds an API user and API key",
               "ok       this computer's internet address is 198.51.100.7 (the namecheap connection's Whitelisted IP)",
               "not yet  API access is on for the account (not checked: Namecheap refused the call for its limit of "
               "20 calls a minute, 700 an hour and 8,000 a day, which every member and tool using this account "
               "shares)",
               "not yet  198.51.100.7 is on Namecheap's API allow-list (checked once the API answers)",
               "not yet  example.com is in the account and uses Namecheap DNS (checked once the API answers)", dryrun,
               "Next step: Run setup again in a few minutes.", again}),
       "/xml.response"},
      {"too many login attempts: setup waits rather than trying again",
       {{"domains", {"example.com"}}},
       bound,
       [](auto& f, auto&) {
         // This error must read as a pause and not as a wrong key: API access stays "not yet"
         // instead of MISSING, and the step asks for a later run, since each further call would
         // count as another attempt.
         f.cannedAnswers({R"(<?xml version="1.0" encoding="utf-8"?><ApiResponse Status="ERROR" )"
                          R"(xmlns="http://api.namecheap.com/xml.response"><Errors><Error Number="1017411">Too many )"
                          R"(login attempts</Error></Errors><RequestedCommand /></ApiResponse>)"});
       },
       report({"ok       the namecheap connection holds an API user and API key",
               "ok       this computer's internet address is 198.51.100.7 (the namecheap connection's Whitelisted IP)",
               "not yet  API access is on for the account (not checked: Namecheap answered error 1017411: Too many "
               "login attempts; wait before trying again, since every call while Namecheap refuses counts as another "
               "attempt, and check that the namecheap connection's API key is the one Namecheap shows under Profile, "
               "Tools, \"Namecheap API Access\")",
               "not yet  198.51.100.7 is on Namecheap's API allow-list (checked once Namecheap takes logins again)",
               "not yet  example.com is in the account and uses Namecheap DNS (checked once the API answers)", dryrun,
               "Next step: Run setup again later, once the API key is checked.", again}),
       "/xml.response"},
      {"the API fails without a reason",
       {{"domains", {"example.com"}}},
       bound,
       [](auto& f, auto&) { f.misbehave({nctest::fault::errorNoError}); },
       report({"ok       the namecheap connection holds an API user and API key",
               "ok       this computer's internet address is 198.51.100.7 (the namecheap connection's Whitelisted IP)",
               "MISSING  Namecheap's API did not answer as expected (Namecheap answered error unknown: no reason "
               "given)",
               "not yet  example.com is in the account and uses Namecheap DNS (checked once the API answers)", dryrun,
               "Next step: " + retryStep, again}),
       "/xml.response"},
      {"key missing, address from the settings, apply and sandbox",
       {{"domains", {"example.com"}}, {"clientIp", "203.0.113.7"}, {"mode", "apply"}, {"sandbox", true}},
       {{"apiUser", "alice"}},
       nullptr,
       report({"MISSING  no Namecheap API user and API key are bound",
               "ok       this computer's internet address is 203.0.113.7 (from the clientIp setting)",
               "not yet  API access is on for the account (checked once the key is set)",
               "not yet  203.0.113.7 is on Namecheap's API allow-list (checked once the key is set)",
               "not yet  example.com is in the account and uses Namecheap DNS (checked once the API answers)",
               "mode     apply: changes are made",
               "sandbox  on: every call goes to Namecheap's sandbox, with the sandbox account's user and key",
               "Next step: " + connectionStep, again}),
       ""},
      {"user missing, address found by asking",
       json::object(),
       {{"apiKey", key}},
       nullptr,
       report({"MISSING  no Namecheap API user and API key are bound",
               "ok       this computer's internet address is 198.51.100.7",
               "not yet  API access is on for the account (checked once the key is set)",
               "not yet  198.51.100.7 is on Namecheap's API allow-list (checked once the key is set)",
               "MISSING  no domains are listed", dryrun, "Next step: " + connectionStep, "Then: " + domainsStep,
               again}),
       ""},
      {"key set, address missing",
       {{"domains", {"example.com"}}},
       boundNoAddress,
       [](auto& f, auto&) { f.setAddressAnswer(200, "2001:db8::1"); },
       report({"ok       the namecheap connection holds an API user and API key",
               "MISSING  this computer's internet address could not be found",
               "not yet  API access is on for the account (checked once the address is known)",
               "not yet  this computer's address is on Namecheap's API allow-list (checked once it is known)",
               "not yet  example.com is in the account and uses Namecheap DNS (checked once the API answers)", dryrun,
               "Next step: " + addressStep, again}),
       ""},
      {"every kind of domain line, in the order of the settings",
       {{"domains", {"example.org", "example.com", "example.net"}}, {"mode", "apply"}, {"sandbox", true}},
       bound,
       nullptr,
       report({"ok       the namecheap connection holds an API user and API key",
               "ok       this computer's internet address is 198.51.100.7 (the namecheap connection's Whitelisted IP)",
               "ok       API access is on for the account", "ok       198.51.100.7 is on Namecheap's API allow-list",
               "MISSING  example.org is not in this Namecheap account",
               "ok       example.com is in the account and uses Namecheap DNS",
               "MISSING  example.net is in the account but does not use Namecheap DNS",
               "mode     apply: changes are made",
               "sandbox  on: every call goes to Namecheap's sandbox, with the sandbox account's user and key",
               "Next step: Take example.org out of the domains setting, or use the API user and key of the Namecheap "
               "account that holds it.",
               "Then: In Namecheap, Domain List, example.net, Manage, Nameservers, choose Namecheap BasicDNS - only if "
               "its records are meant to be served by Namecheap: switching moves where the domain's records come "
               "from.",
               again}),
       "/sandbox/xml.response"},
  };
  // SetUp runs once for the whole table, so each row first undoes what the one before may have
  // changed: address answer, faults, recorded requests and production endpoint. A row whose
  // arrange touches anything else needs a reset here too.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake.setAddressAnswer(200, allowed + "\n");
    fake.misbehave({});
    fake.clearRequests();
    env.productionEndpoint = fake.endpoint();
    // Comes after the resets, or they would wipe out the row's own arrangement.
    if (r.arrange) r.arrange(fake, env);

    const outcome o = setup(r.config, r.fields);
    // Setup never fails, whatever it finds.
    EXPECT_EQ(o.status, 0);
    // The fallback is false, so a result without "ok" fails as well.
    EXPECT_EQ(o.result.value("ok", false), true);
    EXPECT_EQ(o.result.value("output", ""), r.text);

    // Holds API calls only. The row that finds its address by asking still expects an empty list
    // here.
    const auto calls = fake.calls();
    // The check for at least one call is needed because the loop below would pass without testing
    // anything on an empty list.
    if (r.callPath.empty()) EXPECT_TRUE(calls.empty()) << calls.size() << " calls";
    else EXPECT_FALSE(calls.empty());
    for (const auto& c : calls) {
      // Checked on each call, so a sandbox run that sent even one request to the production path
      // would fail.
      EXPECT_EQ(c.path, r.callPath);
      // A listed domain missing from the account's list has its set read once.
      if (c.command() == "namecheap.domains.dns.getHosts") EXPECT_EQ(c.param("SLD").value_or(""), "example");
      else EXPECT_EQ(c.command(), "namecheap.domains.getList");
    }
  }
}

// A domain registered at another registrar can use Namecheap DNS: it is not
// in the account's list, but its records can be read.
TEST_F(setupRuns, domainsMissingFromTheListHaveTheirSetReadOnce) {
  const json fields = {{"apiUser", "alice"}, {"apiKey", key}, {"clientIp", allowed}};
  // The login, address and access lines are the same in every row, so the rows hold only what
  // comes after them. There is no line break at the end, because each added line brings its own.
  const std::string head = "ok       the namecheap connection holds an API user and API key\n"
                           "ok       this computer's internet address is 198.51.100.7 (the namecheap connection's "
                           "Whitelisted IP)\nok       API access is on for the account\n"
                           "ok       198.51.100.7 is on Namecheap's API allow-list";
  // reads lists one entry per request, in order, so a read that is tried again appears again.
  struct row {
    const char* name;
    std::vector<std::string> domains;
    std::function<void(nctest::fakeNamecheap&)> arrange;
    std::vector<std::string> lines;  // after the head
    std::vector<std::string> reads;  // the domains whose set was read
  };
  // A domain absent from the list can end in three ways: its records can be read and it counts as
  // ok, Namecheap answers that it is not there and it is MISSING, or the read itself fails and it
  // stays "not yet". In the last row two domains fail alike, yet the retry step appears once.
  const row rows[] = {
      {"on Namecheap DNS, registered elsewhere",
       {"example.com", "elsewhere.example"},
       nullptr,
       {"ok       example.com is in the account and uses Namecheap DNS",
        "ok       elsewhere.example is on Namecheap DNS, registered elsewhere (not in this account's domain list)",
        dryrun, ready},
       {"elsewhere"}},
      {"neither in the list nor readable",
       {"nowhere.example"},
       nullptr,
       {"MISSING  nowhere.example is not in this Namecheap account", dryrun,
        "Next step: Take nowhere.example out of the domains setting, or use the API user and key of the Namecheap "
        "account that holds it.",
        again},
       {"nowhere"}},
      {"the read fails on the way: nothing is known",
       {"elsewhere.example", "nowhere.example"},
       [](nctest::fakeNamecheap& f) {
         // Limiting the fault to the getHosts command lets the domain list still be read, so the
         // head lines stay ok and only the reads of single domains fail.
         f.misbehave({nctest::fault::http500, -1, std::chrono::milliseconds(0), 0, "namecheap.domains.dns.getHosts"});
       },
       {"not yet  elsewhere.example uses Namecheap DNS (not checked: it is not in this account's domain list, and "
        "reading its records failed: Namecheap's API answered HTTP 500)",
        "not yet  nowhere.example uses Namecheap DNS (not checked: it is not in this account's domain list, and "
        "reading its records failed: Namecheap's API answered HTTP 500)",
        dryrun, "Next step: " + retryStep, again},
       // Each read is tried three times.
       {"elsewhere", "elsewhere", "elsewhere", "nowhere", "nowhere", "nowhere"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    nctest::fakeAccount account;
    account.Domains = {{"example.com", true, "", {}}};
    nctest::fakeDomain elsewhere{"elsewhere.example", true, "", {{"@", "A", "192.0.2.1", 10, 1799}}};
    // Makes the fake leave the domain out of its list while still answering for its records, as
    // happens with a domain registered elsewhere.
    elsewhere.Listed = false;
    account.Domains.push_back(elsewhere);
    fake.setAccount(account);
    fake.clearRequests();
    if (r.arrange) r.arrange(fake);

    const outcome o = setup({{"domains", r.domains}}, fields);
    // Lifted straight after the run, because the loop does not clear faults at its start and the
    // next row would inherit this one.
    fake.misbehave({});
    EXPECT_EQ(o.status, 0);
    std::string text = "Namecheap setup:\n" + head;
    for (const auto& l : r.lines) text += "\n" + l;
    EXPECT_EQ(o.result.value("output", ""), text);

    std::vector<std::string> reads;
    for (const auto& c : fake.calls())
      if (c.command() == "namecheap.domains.dns.getHosts") reads.push_back(c.param("SLD").value_or(""));
    // Compares number and order. A clear answer that the domain is not there is accepted after one
    // read, while HTTP 500 leads to three tries for each domain.
    EXPECT_EQ(reads, r.reads);
  }
}

// Setup reads at most 5,000 domains. A listed domain it did not find there
// is only known to be missing when Namecheap counted no more than it read.
TEST_F(setupRuns, domainsBeyondWhatSetupReadsAreNotChecked) {
  const json config = {{"domains", {"example.com", "far.example.org"}}};
  const json fields = {{"apiUser", "alice"}, {"apiKey", key}, {"clientIp", allowed}};
  // Includes the example.com line, since that domain comes first in both accounts and is therefore
  // within what setup reads.
  const std::string head = "ok       the namecheap connection holds an API user and API key\n"
                           "ok       this computer's internet address is 198.51.100.7 (the namecheap connection's "
                           "Whitelisted IP)\nok       API access is on for the account\n"
                           "ok       198.51.100.7 is on Namecheap's API allow-list\n"
                           "ok       example.com is in the account and uses Namecheap DNS";
  struct row {
    const char* name;
    int domains;  // in the account, example.com first and far.example.org last when there are 5,050
    std::vector<std::string> farAndAfter;
  };
  // Fifty pages of 100 make the 5,000 domains that setup reads. With 5,050 the last 50 stay
  // unread, so the absence of far.example.org proves nothing and the step points to `list`. With
  // exactly 5,000 everything was read, and the domain can be called missing.
  const row rows[] = {
      {"more than fifty pages hold: far.example.org lies beyond them",
       5050,
       {"not yet  far.example.org is in the account and uses Namecheap DNS (not checked: the account holds more "
        "domains than setup reads)",
        dryrun,
        "Next step: Run `list far.example.org`: it reads the domain directly and says whether the account holds it "
        "and whether it uses Namecheap DNS.",
        again}},
      {"exactly fifty pages: the whole account was read",
       5000,
       {"MISSING  far.example.org is not in this Namecheap account", dryrun,
        "Next step: Take far.example.org out of the domains setting, or use the API user and key of the Namecheap "
        "account that holds it.",
        again}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    nctest::fakeAccount account;
    account.Domains.push_back({"example.com", true, "", {}});
    // Fills the places between the first and the last domain. For 5,050 the loop runs from 1 to
    // 5,048, and the two fixed entries make up the total.
    for (int i = 1; i < r.domains - 1; ++i) account.Domains.push_back({"d" + std::to_string(i) + ".example", true, "", {}});
    // The domain looked for goes last so that it lies past the limit. In the smaller account
    // d0.example takes its place, a name the loop does not produce because it starts at 1.
    account.Domains.push_back({r.domains > 5000 ? "far.example.org" : "d0.example", true, "", {}});
    fake.setAccount(account);
    const outcome o = setup(config, fields);
    EXPECT_EQ(o.status, 0);
    std::string text = "Namecheap setup:\n" + head;
    for (const auto& l : r.farAndAfter) text += "\n" + l;
    EXPECT_EQ(o.result.value("output", ""), text);
  }
}

TEST_F(setupRuns, wordsAfterSetupAreIgnored) {
  const json config = {{"domains", {"example.com"}}};
  const json fields = {{"apiUser", "alice"}, {"apiKey", key}, {"clientIp", allowed}};
  const outcome alone = setup(config, fields);
  // Also covers the service name in front of the command and a capital letter in each word,
  // neither of which may change how the command is understood.
  const outcome more = setup(config, fields, "NameCheap Setup please now");
  EXPECT_EQ(more.status, 0);
  // Compares the whole result object, so a difference outside the output text would show too.
  EXPECT_EQ(more.result, alone.result);
}

// An error that names both a wrong key and a refused address counts as an
// address problem. The fake never answers that, so a one-answer server does.
TEST(setupReport, errorThatIsBothIsAnAddressProblem) {
  httplib::Server server;
  // Gives the same error to every POST on this path, whatever command it carries. The text speaks
  // of both the key and the request IP, which makes it ambiguous.
  server.Post("/xml.response", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><ApiResponse Status=\"ERROR\" "
        "xmlns=\"http://api.namecheap.com/xml.response\"><Errors><Error Number=\"1011150\">API Key or Invalid request "
        "IP: 198.51.100.7</Error></Errors></ApiResponse>",
        "text/xml");
  });
  server.set_keep_alive_max_count(1);  // so that stopping it need not wait for the connection
  const int port = server.bind_to_any_port("127.0.0.1");
  // Has to come before the thread starts: a failed ASSERT leaves the function, and destroying a
  // thread that was not joined ends the program.
  ASSERT_GT(port, 0);
  // Bound and listening already: a connection waits until the loop accepts it.
  std::thread serving([&] { server.listen_after_bind(); });

  nctest::tempDir work;
  nctest::fakeClock clock;
  nc::deployment env = nctest::offlineDeployment();
  // The path must be the one registered on the server above, or the run would get a 404 instead of
  // the error under test.
  env.productionEndpoint = "http://127.0.0.1:" + std::to_string(port) + "/xml.response";
  // There is no config, so no domains are listed either and the report carries further lines. That
  // is why the checks below look for parts of the output and not for the whole text.
  const json request = {
      {"work", {{{"instruction", "setup"}}}},
      {"workingDirectory", work.path},
      {"connections", {{"namecheap", {{"fields", {{"apiUser", "alice"}, {"apiKey", key}, {"clientIp", allowed}}}}}}}};
  auto run = nctest::runInProcess(request.dump(), clock, env);
  // Stopping comes first, because join waits until the listening loop returns. Both come before
  // the next ASSERT, which could otherwise leave the function with the thread still running.
  server.stop();
  serving.join();

  ASSERT_FALSE(run.lines.empty());
  const std::string output = json::parse(run.lines.back()).value("output", "");
  // The line breaks tie the two lines together: access must count as on, and the address line must
  // follow directly after it.
  EXPECT_NE(output.find("\nok       API access is on for the account\n"
                        "MISSING  198.51.100.7 is not on Namecheap's API allow-list\n"),
            std::string::npos)
      << output;
  // The allow-list step has to be the first one. The line break after it holds because the step
  // for the empty domain list comes next.
  EXPECT_NE(output.find("Next step: " + allowStep(allowed) + "\n"), std::string::npos) << output;
  // Guards the other reading of the error: the wrong-key line must not appear beside the address
  // line.
  EXPECT_EQ(output.find("API access is off"), std::string::npos) << output;
}

TEST(errorMessage, quotesEachKindOfError) {
  struct row {
    const char* name;
    nc::error e;
    std::string words;
  };
  // An API error with a number gets the "Namecheap answered error" prefix with that number. With
  // an empty number the text stands alone, as it does for refusals and plain failures, so that no
  // sentence names an error without its number.
  const row rows[] = {
      {"API error with a number", nc::apiError{"2019166", "Domain not found"},
       "Namecheap answered error 2019166: Domain not found"},
      {"API error without a number", nc::apiError{"", "Namecheap's API could not be reached."},
       "Namecheap's API could not be reached."},
      {"refusal", nc::refusal{"Refused: something."}, "Refused: something."},
      {"plain failure", nc::plainFailure{"timed out"}, "timed out"},
  };
  for (const auto& r : rows) EXPECT_EQ(nc::message(r.e), r.words) << r.name;
}

}  // namespace
