// `list` and the guarded read through whole runs against the fake Namecheap
// server: the listing, its backups line, and every refusal of the read with the
// API calls it may or may not make.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fake_namecheap.h"
#include "harness.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string key = "0123456789abcdef0123456789abcdef";  // the fake account's key
const std::string allowed = "198.51.100.7";                  // on the fake account's allow-list

// What one run gave. The defaults describe a run that wrote no line at all: not ok, empty text,
// and a status of -1 that no test here expects.
struct outcome {
  int status = -1;
  bool ok = false;
  std::string text;  // the output, or the error
  std::size_t calls = 0;
};

class listRuns : public ::testing::Test {
 protected:
  // One server for the suite: stopping one waits out the program's kept-alive
  // connection.
  static inline std::unique_ptr<nctest::fakeNamecheap> server;
  // Bound when each test's fixture is constructed, which googletest does after SetUpTestSuite, so
  // `server` is already set by then.
  nctest::fakeNamecheap& fake = *server;
  nctest::tempDir work;
  nctest::fakeClock clock;
  nc::deployment env;
  // elsewhere.net and example.org are listed so that they pass the domains check and are refused
  // only after the read. No mode is given, and the expected texts then say dryrun.
  json config = {{"domains", {"example.com", "example.org", "elsewhere.net"}}};
  // Tests overwrite this to change the connection; a null value makes list() leave `connections`
  // out of the request altogether.
  json fields = {{"apiUser", "alice"}, {"apiKey", key}, {"clientIp", allowed}};

  static void SetUpTestSuite() {
    server = std::make_unique<nctest::fakeNamecheap>();
    ASSERT_TRUE(server->start());
  }
  // Stops the server at the end of the suite, not during the destruction of static objects at
  // program exit.
  static void TearDownTestSuite() { server.reset(); }

  // The server outlives each test, so everything a test may have changed on it is set again here:
  // the address answer, the faults, the recorded requests and the account.
  void SetUp() override {
    fake.setAddressAnswer(200, allowed + "\n");
    fake.misbehave({});
    fake.clearRequests();
    nctest::fakeAccount account;
    // The three domains cover a full record set, an empty one, and one that is not on Namecheap
    // DNS (the false). example.org is left out on purpose, so reading it gives Namecheap's own
    // error.
    account.Domains = {
        {"example.com",
         true,
         "MX",
         {{"@", "A", "192.0.2.1", 10, 1800},
          {"www", "CNAME", "example.com.", 10, 1799},
          {"@", "MX", "mail.example.com", 20, 1800},
          {"@", "TXT", "v=spf1 include:_spf.example.net \"x\" -all", 10, 1799},
          {"@", "CAA", "0 issue \"letsencrypt.org\"", 10, 3600},
          {"old", "URL301", "https://example.net/", 10, 1799}}},
        {"empty.example", true, "", {}},
        {"elsewhere.net", false, "", {{"@", "A", "192.0.2.9", 10, 1799}}},
    };
    fake.setAccount(account);
    // The assignment replaces the whole deployment, so the fake's three addresses must be filled
    // in after it.
    env = nctest::offlineDeployment();
    env.productionEndpoint = fake.endpoint();
    env.sandboxEndpoint = fake.sandboxEndpoint();
    env.addressService = fake.addressService();
  }

  // Runs one command line in-process with the current `config` and `fields`, and reduces the run
  // to its status, its final text and the number of API calls it made.
  outcome list(const std::string& line) {
    // Some tests call this several times against the same server; clearing first makes `calls`
    // count this run alone.
    fake.clearRequests();
    // The innermost braces are a key and its value, the next make an object of them, the outer
    // ones an array, giving "work":[{"instruction":"list example.com"}].
    json request = {{"work", {{{"instruction", line}}}}, {"config", config}, {"workingDirectory", work.path}};
    if (!fields.is_null()) request["connections"] = {{"namecheap", {{"fields", fields}}}};
    auto run = nctest::runInProcess(request.dump(), clock, env);
    outcome o;
    o.status = run.status;
    // The result is the last line a run writes; lines before it are passed over. A last line that
    // is not JSON makes parse throw, which fails the test.
    if (!run.lines.empty()) {
      const json result = json::parse(run.lines.back());
      o.ok = result.value("ok", false);
      o.text = o.ok ? result.value("output", "") : result.value("error", "");
    }
    o.calls = fake.calls().size();
    return o;
  }

  // Creates a backup by name only. The content is a bare {}, so the tests that use it rest on the
  // file names and not on what a backup holds.
  void touchBackup(const std::string& domain, const std::string& id) {
    const fs::path d = fs::path(work.path) / "namecheap-backups" / domain;
    fs::create_directories(d);
    std::ofstream(d / (id + ".json")) << "{}";
  }
};

// The listing of the example.com set in SetUp. Quotes inside the TXT value come out escaped, those
// around the CAA value are dropped, and only the MX line shows its preference. There is no newline
// at the end, so a backups line has to bring its own.
const std::string exampleLines =
    "  A @ 192.0.2.1 ttl 1800\n"
    "  CNAME www example.com. ttl 1799\n"
    "  MX @ mail.example.com pref 20 ttl 1800\n"
    "  TXT @ \"v=spf1 include:_spf.example.net \\\"x\\\" -all\" ttl 1799\n"
    "  CAA @ \"0 issue letsencrypt.org\" ttl 3600\n"
    "  URL301 old https://example.net/ ttl 1799";

TEST_F(listRuns, showsTheWholeSetInNamecheapsOrder) {
  const outcome o = list("list example.com");
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.ok);
  // Every record counts, also those no command changes; without backups the
  // text ends with the last record.
  EXPECT_EQ(o.text, "example.com: 6 records on Namecheap DNS (mail setting MX, mode dryrun).\n" + exampleLines);
  // The whole listing costs a single API call.
  EXPECT_EQ(o.calls, 1u);
}

TEST_F(listRuns, emptySetAndSingleRecord) {
  // Replaces the whole config, so only empty.example is allowed, and the mode in the heading
  // changes to apply.
  config = {{"domains", {"empty.example"}}, {"mode", "apply"}};
  outcome o = list("list empty.example");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.text, "empty.example: 0 records on Namecheap DNS (mail setting none, mode apply).\n  (no records)");

  // Gives the domain one record and another mail setting, so the second run must show what the
  // server holds now.
  fake.putDomain({"empty.example", true, "FWD", {{"@", "TXT", "hello", 10, 300}}});
  o = list("list empty.example");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.text, "empty.example: 1 records on Namecheap DNS (mail setting FWD, mode apply).\n  TXT @ \"hello\" ttl 300");
}

// Namecheap serves a host as it holds it: one that repeats the domain is
// served below it, and the listing says where.
TEST_F(listRuns, aHostHeldInAnotherFormSaysWhereItIsServed) {
  // Three forms of host: one that repeats the domain and is served at the doubled name, one in
  // capitals that is only shown in lower case, and one with a trailing dot, shown as held with the
  // place it is served.
  fake.putDomain({"example.com",
                  true,
                  "",
                  {{"mail.example.com", "A", "192.0.2.25", 10, 1800},
                   {"WWW2", "A", "192.0.2.2", 10, 1800},
                   {"legacy.", "CNAME", "target.example.net.", 10, 1799}}});
  const outcome o = list("list example.com");
  EXPECT_EQ(o.text,
            "example.com: 3 records on Namecheap DNS (mail setting none, mode dryrun).\n"
            "  A mail.example.com (served at mail.example.com.example.com) 192.0.2.25 ttl 1800\n"
            "  A www2 192.0.2.2 ttl 1800\n"
            "  CNAME legacy. (served at legacy.example.com) target.example.net. ttl 1799");
}

TEST_F(listRuns, namesTheFiveNewestBackups) {
  // Seven ids, given out of order. Five are shown, so the two oldest, 20251231T235959Z and
  // 20260101T115959Z, must drop out.
  for (const char* id : {"20260101T115959Z", "20260101T120000Z", "20260101T120000Z-2", "20260101T120000Z-10",
                         "20260102T080000Z", "20251231T235959Z", "20260101T120000Z-3"})
    touchBackup("example.com", id);
  // Its id is later than all the others, so it would come first in the line if the domains were
  // mixed.
  touchBackup("example.org", "20270101T000000Z");  // another domain's backup is not shown

  const outcome o = list("list example.com");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.text, "example.com: 6 records on Namecheap DNS (mail setting MX, mode dryrun).\n" + exampleLines +
                        "\nNewest backups: 20260102T080000Z, 20260101T120000Z-3, 20260101T120000Z-2, "
                        "20260101T120000Z-10, 20260101T120000Z.");
}

TEST_F(listRuns, unreadableBackupDirectoryLeavesTheLineOut) {
  // The parent must exist first, or the stream below could not create its file and the test would
  // only repeat the case without backups.
  fs::create_directories(fs::path(work.path) / "namecheap-backups");
  std::ofstream(fs::path(work.path) / "namecheap-backups" / "example.com") << "a file, not a directory";
  const outcome o = list("list example.com");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.text, "example.com: 6 records on Namecheap DNS (mail setting MX, mode dryrun).\n" + exampleLines);
}

// A getHosts answer of Namecheap's with one error, as live answers carry it.
std::string errorAnswer(const std::string& number, const std::string& text) {
  return R"(<?xml version="1.0" encoding="utf-8"?><ApiResponse Status="ERROR" )"
         R"(xmlns="http://api.namecheap.com/xml.response"><Errors><Error Number=")" +
         number + R"(">)" + text +
         R"(</Error></Errors><RequestedCommand>namecheap.domains.dns.gethosts</RequestedCommand>)"
         R"(<CommandResponse Type="namecheap.domains.dns.getHosts"><DomainDNSGetHostsResult ID="0" />)"
         R"(</CommandResponse></ApiResponse>)";
}

TEST_F(listRuns, refusalsOfTheGuardedRead) {
  const std::string credentials =
      "Refused: no Namecheap API user and API key are bound: a person binds a Namecheap API-key connection (API user, "
      "API key, Whitelisted IP) to this member's `namecheap` slot; the connection is added and assigned to the team "
      "in Team settings, Connections, then runs setup. Nothing was changed.";
  struct row {
    const char* name;
    json fields;
    std::function<void(nctest::fakeNamecheap&)> arrange;
    std::string line;
    std::string error;
    std::size_t calls;
  };
  const json noAddress = {{"apiUser", "alice"}, {"apiKey", key}};
  const row rows[] = {
      {"not listed, checked before the credentials", nullptr, nullptr, "list Example.NET.",
       "Refused: example.net is not in this member's domains setting, so it may not read or change it. A person adds "
       "it to domains to allow it. Nothing was changed.",
       0},
      {"a host given as the domain, before the credentials", nullptr, nullptr, "list WWW.example.com",
       "Refused: www.example.com is not in this member's domains setting, but example.com is, and www is a host of "
       "it. Name the domain and the host apart, such as `list example.com` or `ensure example.com A www <address>`. "
       "Nothing was changed.",
       0},
      {"no connection", nullptr, nullptr, "list example.com", credentials, 0},
      {"key without user", {{"apiKey", key}, {"clientIp", allowed}}, nullptr, "list example.com", credentials, 0},
      {"user without key", {{"apiUser", "alice"}, {"clientIp", allowed}}, nullptr, "list example.com", credentials, 0},
      {"address not found: the refusal passes through",
       noAddress,
       [](auto& f) { f.setAddressAnswer(503, ""); },
       "list example.com",
       "This computer's internet address could not be found from the address service; a person sets it as the "
       "Whitelisted IP of the namecheap connection in Team settings, Connections. Nothing was changed.",
       0},
      {"Namecheap answers an error",
       {{"apiUser", "alice"}, {"apiKey", key}, {"clientIp", allowed}},
       nullptr,
       "list example.org",
       "Refused: example.org's records could not be read (Namecheap answered error 2019166: Domain not found), so "
       "nothing was changed. Run setup to see what is missing.",
       1},
      {"Namecheap answers HTTP 500 three times",
       {{"apiUser", "alice"}, {"apiKey", key}, {"clientIp", allowed}},
       [](auto& f) { f.misbehave({nctest::fault::http500}); },
       "list example.com",
       "Refused: example.com's records could not be read: Namecheap did not answer properly (Namecheap's API "
       "answered HTTP 500), so nothing was changed. Try again in a few minutes.",
       3},
      {"Namecheap's call limit lasts past the tries",
       {{"apiUser", "alice"}, {"apiKey", key}, {"clientIp", allowed}},
       [](auto& f) { f.misbehave({nctest::fault::limited}); },
       "list example.com",
       "Refused: example.com's records could not be read: Namecheap refused the call for its limit of 20 calls a "
       "minute, 700 an hour and 8,000 a day, which every member and tool using this account shares, so nothing was "
       "changed. Try again later.",
       3},
      {"the domain is invalid: what getHosts answers for a domain the account does not hold",
       {{"apiUser", "alice"}, {"apiKey", key}, {"clientIp", allowed}},
       [](auto& f) { f.cannedAnswers({errorAnswer("2030166", "Domain is invalid")}); },
       "list example.com",
       "Refused: example.com's records could not be read (Namecheap answered error 2030166: Domain is invalid), so "
       "nothing was changed. Run setup to see what is missing.",
       1},
      {"too many login attempts: wait, and check the key",
       {{"apiUser", "alice"}, {"apiKey", key}, {"clientIp", allowed}},
       [](auto& f) { f.cannedAnswers({errorAnswer("1017411", "Too many login attempts")}); },
       "list example.com",
       "Refused: example.com's records could not be read (Namecheap answered error 1017411: Too many login attempts; "
       "wait before trying again, since every call while Namecheap refuses counts as another attempt, and check that "
       "the namecheap connection's API key is the one Namecheap shows under Profile, Tools, \"Namecheap API "
       "Access\"), so nothing was changed.",
       1},
      {"Namecheap answers an error setup cannot explain",
       {{"apiUser", "alice"}, {"apiKey", key}, {"clientIp", allowed}},
       [](auto& f) { f.misbehave({nctest::fault::errorNoError}); },
       "list example.com",
       "Refused: example.com's records could not be read (Namecheap answered error unknown: no reason given), so "
       "nothing was changed.",
       1},
      {"not on Namecheap DNS, refused after the read",
       {{"apiUser", "alice"}, {"apiKey", key}, {"clientIp", allowed}},
       nullptr,
       "list elsewhere.net",
       "Refused: elsewhere.net does not use Namecheap DNS, so its records are not Namecheap's to change. Nothing was "
       "changed.",
       1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fields = r.fields;
    fake.setAddressAnswer(200, allowed + "\n");
    fake.misbehave({});
    if (r.arrange) r.arrange(fake);
    const outcome o = list(r.line);
    EXPECT_EQ(o.status, 1);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, r.error);
    EXPECT_EQ(o.calls, r.calls);
  }
}

}  // namespace
