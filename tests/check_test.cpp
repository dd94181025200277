// The check command against real authoritative servers (NSD) on loopback.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "authdns.h"
#include "deployment.h"
#include "dns_fake.h"
#include "harness.h"
#include "json.h"
#include "plugin.h"
#include "test_run.h"

namespace {

using nctest::authServer;

// The zone as every server holds it, but for the SOA's MINIMUM.
std::string zone(int soaMinimum) {
  // The SOA's own TTL, 3600, is larger than either MINIMUM passed in (600 or 300). Negative
  // caching is bounded by the smaller of the two, so the MINIMUM decides the figure reported. The
  // mixed-case MX name and the unshortened AAAA address are deliberate inputs for the normalising
  // rows below, and the long TXT is split because one string holds at most 255 bytes.
  return "$ORIGIN example.test.\n"
         "$TTL 300\n"
         "@ 3600 IN SOA ns1 hostmaster 1 7200 3600 1209600 " + std::to_string(soaMinimum) + "\n"
         "@ IN NS ns1\n"
         "@ IN NS ns2\n"
         "ns1 IN A 127.0.0.2\n"
         "@ IN A 192.0.2.10\n"
         "www IN A 192.0.2.1\n"
         "www 600 IN AAAA 2001:DB8:0:0::1\n"
         "alias IN CNAME target.example.net.\n"
         "@ IN MX 10 Mail.example.test.\n"
         "@ IN MX 20 backup.example.net.\n"
         "long IN TXT \"" + std::string(200, 'a') + "\" \"" + std::string(100, 'b') + "\"\n"
         "quote IN TXT \"say \\\"hi\\\"\"\n"
         "@ IN CAA 0 issue \"ca.example.net\"\n";
}

// The form used when the servers that count agree on one value. It starts with a newline because
// the report appends it straight after the last server line.
const std::string negativeLine600 =
    "\nNegative TTL (from the SOA): 600 s. A look-up of a name before it exists is cached as no such name for up to "
    "that long by whatever resolver asked.";
const std::string servedEverywhere = "\nServed by every name server: live on the name servers.";

class Check : public ::testing::Test {
 protected:
  // Runs once, so no test may alter these servers; a test needing other behaviour swaps `servers`
  // or uses a fake. The first two hold identical zones, and the third differs only in its MINIMUM,
  // which is enough to make negative TTLs disagree.
  static void SetUpTestSuite() {
    ns1 = std::make_unique<authServer>("127.0.0.2", "example.test", zone(600));
    ns2 = std::make_unique<authServer>("127.0.0.3", "example.test", zone(600));
    ns3 = std::make_unique<authServer>("127.0.0.4", "example.test", zone(300));
  }
  // Destroys the servers when the suite ends instead of leaving them to static destruction at
  // program exit.
  static void TearDownTestSuite() {
    ns1.reset();
    ns2.reset();
    ns3.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(ns1 && ns2 && ns3) << "the name servers did not start";
    servers = {ns1->as("ns1.example.test"), ns2->as("ns2.example.test")};
    nc::deployment env;
    env.findAuthServers = [this](const std::string& domain) {
      asked.push_back(domain);
      if (findError) return nc::serverList(std::unexpected(*findError));
      return nc::serverList(servers);
    };
    nc::settings cfg;
    cfg.Domains = {"example.org", "example.test"};
    // The servers change between the checks of a test, each as in a run of
    // its own.
    nctest::startRun(p, {.out = [this](std::string_view line) { lines.emplace_back(line); },
                         .env = std::move(env),
                         .cfg = std::move(cfg),
                         .findServersOnce = false});
  }

  nc::result<std::string> check(std::vector<std::string> args) { return p.check(args); }
  // Turns either outcome into text so that one comparison covers both. An unexpected success
  // becomes a string no expected refusal equals, and returning there avoids reading error() from a
  // result that holds a value.
  std::string refusal(const nc::result<std::string>& r) {
    if (r) return "no refusal but: " + *r;
    EXPECT_TRUE(nc::isRefusal(r.error()));
    return nc::message(r.error());
  }

  static inline std::unique_ptr<authServer> ns1, ns2, ns3;
  nc::plugin p;
  std::vector<std::string> lines;
  // Domains handed to the server look-up, in order. Empty means check stopped before it looked for
  // any name server.
  std::vector<std::string> asked;
  std::vector<nc::nameServer> servers;
  std::optional<std::string> findError;
};

TEST_F(Check, RefusalsBeforeAnyServerIsAsked) {
  struct row {
    const char* rule;
    std::vector<std::string> args;
    std::string refusal;
  };
  const std::string usage = "Usage: check <domain> <host> <type>. Nothing was changed.";
  const std::vector<row> rows = {
      {"two words", {"example.test", "www"}, usage},
      {"four words", {"example.test", "www", "A", "extra"}, usage},
      {"domain not listed, shown normalised", {" Example.NET. ", "www", "A"},
       "Refused: example.net is not in this member's domains setting, so it may not read or change it. A person adds "
       "it to domains to allow it. Nothing was changed."},
      {"bad host", {"example.test", "a b", "A"},
       "Refused: \"a b\" is not a host; use @ for the domain itself, or a name below it such as www or _dmarc. "
       "Nothing was changed."},
      {"type outside the six, named as typed", {"example.test", "www", "srv"},
       "Refused: check asks for A, AAAA, CNAME, MX, TXT or CAA records, not srv. Nothing was changed."},
      {"a redirect type", {"example.test", "www", "Url301"},
       "Refused: check asks for A, AAAA, CNAME, MX, TXT or CAA records, not Url301. Nothing was changed."},
      {"the type before the host, as ensure takes them", {"Example.TEST", "txt", "@"},
       "Refused: check takes the host before the type, the other way round from ensure and remove: send `check "
       "example.test @ TXT`. Nothing was changed."},
      {"swapped, the host in its full name", {"example.test", "MX", "Mail.Example.Test."},
       "Refused: check takes the host before the type, the other way round from ensure and remove: send `check "
       "example.test mail MX`. Nothing was changed."},
      {"a host that is a type and a type that is no host", {"example.test", "txt", "a b"},
       "Refused: check asks for A, AAAA, CNAME, MX, TXT or CAA records, not a b. Nothing was changed."},
      {"a host that is a type check does not ask for", {"example.test", "srv", "_sip._tcp"},
       "Refused: check asks for A, AAAA, CNAME, MX, TXT or CAA records, not _sip._tcp. Nothing was changed."},
  };
  for (const auto& r : rows) EXPECT_EQ(refusal(check(r.args)), r.refusal) << r.rule;
  EXPECT_TRUE(asked.empty());
}

// The sandbox's domains are not delegated in public DNS: the public name
// servers would answer for records that are not the sandbox's.
TEST_F(Check, SandboxModeAsksNoNameServer) {
  // The host, type and domain are all valid here, so the mode alone causes the refusal. The
  // setting ends with this test, because each test gets a fresh fixture object.
  p.cfg.Sandbox = true;
  EXPECT_EQ(refusal(check({"example.test", "www", "A"})),
            "Refused: this member is in sandbox mode, and changes made in Namecheap's sandbox are not served by public "
            "name servers: the sandbox's domains are not delegated there, so what example.test's public name servers "
            "answer is not the sandbox's records (it may be another account's). `list example.test` shows what the "
            "sandbox holds. Nothing was changed.");
  EXPECT_TRUE(asked.empty());
  // Arguments are still checked first.
  EXPECT_EQ(refusal(check({"example.test", "www"})), "Usage: check <domain> <host> <type>. Nothing was changed.");
}

TEST_F(Check, ServersNotFound) {
  findError = "the resolver failed";
  EXPECT_EQ(refusal(check({"EXAMPLE.test.", "www", "A"})),
            "Refused: example.test's name servers could not be found (the resolver failed), so nothing could be "
            "asked. Nothing was changed.");
  // The look-up receives the normalised domain: EXAMPLE.test. was typed, example.test arrives.
  EXPECT_EQ(asked, std::vector<std::string>{"example.test"});

  // The second check reuses the same plugin and must see the new outcome. If a direct call to
  // check kept the earlier failure, this would still report the resolver's error instead of an
  // empty list.
  findError.reset();
  servers.clear();
  EXPECT_EQ(refusal(check({"example.test", "www", "A"})),
            "Refused: example.test's name servers could not be found (none was found), so nothing could be asked. "
            "Nothing was changed.");
}

TEST_F(Check, NoServerAnswered) {
  // Servers are found here but none answers, which is a refusal. When at least one answers, check
  // returns a report instead and names the silent ones in it. The lower-case type also comes back
  // as A.
  servers = {{"ns1.example.test", ""}, {"ns2.example.test", nctest::closedAddr()}};
  EXPECT_EQ(refusal(check({"example.test", "www", "a"})),
            "Refused: none of example.test's name servers (ns1.example.test, ns2.example.test) answered, so nothing "
            "is known about A www.example.test. Nothing was changed.");
}

TEST_F(Check, Reports) {
  struct row {
    const char* rule;
    std::string host, type;
    std::string lines;  // the server lines
    // Rows that leave this out expect the full verdict. Rows where the name lacks the type asked
    // for must give their own, even when every server answered properly.
    std::string verdict = servedEverywhere;
  };
  const std::string header = " on example.test's name servers, asked directly (this changes nothing):";
  // Expected values differ from the zone text where check normalises: 2001:DB8:0:0::1 is reported
  // as 2001:db8::1, and Mail.example.test. in lower case without its dot. The two TXT strings are
  // joined with nothing between them, giving 300 bytes. A missing name (NXDOMAIN) and an existing
  // name without the type are worded differently, though both count as not served.
  const std::vector<row> rows = {
      {"A at a host", "www", "A",
       "\n  ns1.example.test: A 192.0.2.1 ttl 300\n  ns2.example.test: A 192.0.2.1 ttl 300"},
      {"AAAA in its normal text", "www", "aaaa",
       "\n  ns1.example.test: AAAA 2001:db8::1 ttl 600\n  ns2.example.test: AAAA 2001:db8::1 ttl 600"},
      {"CNAME at a name asked for A", "alias", "A",
       "\n  ns1.example.test: serves no A record; the name holds CNAME target.example.net ttl 300"
       "\n  ns2.example.test: serves no A record; the name holds CNAME target.example.net ttl 300",
       "\nNot served by ns1.example.test and ns2.example.test."},
      {"MX with preferences, in served order", "@", "mx",
       "\n  ns1.example.test: MX mail.example.test pref 10 ttl 300; MX backup.example.net pref 20 ttl 300"
       "\n  ns2.example.test: MX mail.example.test pref 10 ttl 300; MX backup.example.net pref 20 ttl 300"},
      {"TXT longer than 255 bytes, joined and quoted", "long", "TXT",
       "\n  ns1.example.test: TXT \"" + std::string(200, 'a') + std::string(100, 'b') + "\" ttl 300"
       "\n  ns2.example.test: TXT \"" + std::string(200, 'a') + std::string(100, 'b') + "\" ttl 300"},
      {"TXT with quotes inside", "quote", "TXT",
       "\n  ns1.example.test: TXT \"say \\\"hi\\\"\" ttl 300\n  ns2.example.test: TXT \"say \\\"hi\\\"\" ttl 300"},
      {"CAA in its text form, quoted", "@", "CAA",
       "\n  ns1.example.test: CAA \"0 issue ca.example.net\" ttl 300"
       "\n  ns2.example.test: CAA \"0 issue ca.example.net\" ttl 300"},
      {"no such name", "nothing", "A",
       "\n  ns1.example.test: serves nothing - no such name (NXDOMAIN)"
       "\n  ns2.example.test: serves nothing - no such name (NXDOMAIN)",
       "\nNot served by ns1.example.test and ns2.example.test."},
      {"the name without the type", "www", "MX",
       "\n  ns1.example.test: serves nothing - the name exists but holds no MX record"
       "\n  ns2.example.test: serves nothing - the name exists but holds no MX record",
       "\nNot served by ns1.example.test and ns2.example.test."},
  };
  for (const auto& r : rows) {
    auto got = check({"example.test", r.host, r.type});
    // Fatal, because the comparison below dereferences the result.
    ASSERT_TRUE(got.has_value()) << r.rule << ": " << nc::message(got.error());
    const std::string name = r.host == "@" ? "example.test" : r.host + ".example.test";
    std::string type = r.type;
    // The cast matters because toupper is undefined for negative char values. Upper-casing is
    // needed since rows type aaaa and mx while the report opens with AAAA and MX.
    for (auto& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(*got, type + " " + name + header + r.lines + negativeLine600 + r.verdict) << r.rule;
  }
  EXPECT_TRUE(lines.empty()) << "check writes no message of its own";
}

TEST_F(Check, HostFormsAskTheSameName) {
  struct row {
    std::string host;
    std::string name;
  };
  const std::vector<row> rows = {
      {"@", "example.test"},          {"", "example.test"},         {"Example.TEST.", "example.test"},
      {"www", "www.example.test"},    {"WWW.example.test.", "www.example.test"},
      {"www.example.test", "www.example.test"},
  };
  for (const auto& r : rows) {
    auto got = check({"example.test", r.host, "A"});
    ASSERT_TRUE(got.has_value()) << r.host;
    EXPECT_TRUE(got->starts_with("A " + r.name + " on example.test's")) << r.host << ": " << *got;
    EXPECT_TRUE(got->ends_with(servedEverywhere)) << r.host << ": " << *got;
  }
}

TEST_F(Check, NegativeTTLForms) {
  // Servers whose SOA values differ give the list, in server order.
  servers = {ns1->as("ns1.example.test"), ns3->as("ns3.example.test")};
  auto got = check({"example.test", "www", "A"});
  ASSERT_TRUE(got.has_value());
  // 600 s and 300 s cannot share one figure, so each server is named with its own. The difference
  // does not touch the verdict, which concerns the record asked for.
  EXPECT_EQ(*got,
            "A www.example.test on example.test's name servers, asked directly (this changes nothing):"
            "\n  ns1.example.test: A 192.0.2.1 ttl 300\n  ns3.example.test: A 192.0.2.1 ttl 300"
            "\nNegative TTL (from the SOA): ns1.example.test 600 s, ns3.example.test 300 s. A look-up of a name before "
            "it exists is cached as no such name for up to that long by whatever resolver asked." +
                servedEverywhere);

  // A server that answers the name but has no SOA at the zone's apex adds
  // nothing, and with no SOA at all the line says so.
  auto noSOA = std::make_shared<nctest::fakeZone>("elsewhere.test");
  noSOA->set({{"www.example.test", 1, 300, nctest::addressData("192.0.2.1")}});
  // Type 6 is SOA: that question gets an error reply, and any other is answered from the zone. The
  // script holds the zone by shared pointer, so the zone lives as long as the script does.
  nctest::dnsFake fake([noSOA](const nctest::dnsQuery& q) {
    if (q.type == 6) {
      return std::vector<nc::bytes>{nctest::errorReply(q, 5)};
    }
    return std::vector<nc::bytes>{noSOA->answer(q)};
  });
  servers = {{"fake.example.test", fake.addr()}};
  got = check({"example.test", "www", "A"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            "A www.example.test on example.test's name servers, asked directly (this changes nothing):"
            "\n  fake.example.test: A 192.0.2.1 ttl 300"
            "\nNegative TTL: no name server answered the zone's SOA." +
                servedEverywhere);
}

TEST_F(Check, TheSOACountsOnlyFromAServerThatAnsweredTheName) {
  // ns2 gives no usable answer for the name but answers the zone's SOA with
  // another negative-caching time (300 s against ns1's 600 s): it is asked
  // both at once, and its SOA answer is not used.
  auto zone300 = std::make_shared<nctest::fakeZone>("example.test", 3600, 300);
  // Builds a script that answers SOA questions from zone300 and passes every other question to
  // `onName`, so each row states only how the server misbehaves on the name.
  auto onlySOA = [zone300](std::function<std::vector<nc::bytes>(const nctest::dnsQuery&)> onName) {
    return [zone300, onName](const nctest::dnsQuery& q) {
      return q.type == 6 ? std::vector<nc::bytes>{zone300->answer(q)} : onName(q);
    };
  };
  struct row {
    const char* rule;
    nctest::dnsScript udp;
    std::string reason;
  };
  // An empty list of replies means silence, which ends in the timeout wording; an error reply ends
  // the question with its code instead.
  const std::vector<row> rows = {
      {"silent on the name", onlySOA([](const nctest::dnsQuery&) { return std::vector<nc::bytes>{}; }),
       "it did not answer within 250ms"},
      {"refuses the name",
       onlySOA([](const nctest::dnsQuery& q) { return std::vector<nc::bytes>{nctest::errorReply(q, 5)}; }),
       "it answered error code 5"},
  };
  // This value sets the wait and also appears in the expected reason as 250ms, so the two must
  // change together.
  p.env.dnsTimeout = std::chrono::milliseconds(250);
  for (const auto& r : rows) {
    // Built afresh for each row, so the queries read below belong to that row alone.
    nctest::dnsFake fake(r.udp, nullptr);
    servers = {ns1->as("ns1.example.test"), {"ns2.example.test", fake.addr()}};
    auto got = check({"example.test", "www", "A"});
    ASSERT_TRUE(got.has_value()) << r.rule;
    // A single 600 s shows that the second server's SOA was dropped; had its 300 s counted, the
    // per-server list would appear.
    EXPECT_EQ(*got,
              "A www.example.test on example.test's name servers, asked directly (this changes nothing):"
              "\n  ns1.example.test: A 192.0.2.1 ttl 300"
              "\n  ns2.example.test: no answer (" + r.reason + ")" +
                  negativeLine600 + "\nNot served by ns2.example.test.")
        << r.rule;
    std::vector<std::string> asked;
    for (const auto& q : fake.queries()) asked.push_back(q.name + " " + nc::typeName(q.type));
    // Compares order and count: the name first, then the SOA, each asked once. The SOA question is
    // sent even to a server whose answer for the name turns out unusable.
    EXPECT_EQ(asked, (std::vector<std::string>{"www.example.test A", "example.test SOA"})) << r.rule;
  }
}

TEST_F(Check, TheDeploymentsDeadlineIsTheOneWaited) {
  // A run given a short DNS deadline waits that long for a server silent on
  // the name, and for one silent on the SOA that follows, and says how long.
  auto zone = std::make_shared<nctest::fakeZone>("example.test");
  zone->set({{"www.example.test", 1, 300, nctest::addressData("192.0.2.1")}});
  // Without a script the fake never replies, so the question runs to its deadline.
  nctest::dnsFake silent(nullptr, nullptr);
  // Answers the name but stays silent on the SOA. It therefore counts as serving the record and
  // adds nothing to the negative TTL, which leaves ns1's 600 s as the only value.
  nctest::dnsFake silentOnSOA([zone](const nctest::dnsQuery& q) {
    if (q.type == 6) return std::vector<nc::bytes>{};
    return std::vector<nc::bytes>{zone->answer(q)};
  });
  servers = {ns1->as("ns1.example.test"), {"ns2.example.test", silent.addr()},
             {"ns3.example.test", silentOnSOA.addr()}};
  p.env.dnsTimeout = std::chrono::milliseconds(250);
  // A steady clock, so a change of the system time cannot distort the measured wait.
  const auto start = std::chrono::steady_clock::now();
  auto got = check({"example.test", "www", "A"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.has_value()) << nc::message(got.error());
  EXPECT_EQ(*got,
            "A www.example.test on example.test's name servers, asked directly (this changes nothing):"
            "\n  ns1.example.test: A 192.0.2.1 ttl 300"
            "\n  ns2.example.test: no answer (it did not answer within 250ms)"
            "\n  ns3.example.test: A 192.0.2.1 ttl 300" +
                negativeLine600 + "\nNot served by ns2.example.test.");
  // Two seconds is eight times the 250 ms deadline, so even waiting for the name and then the SOA
  // in turn would fit; only a much longer deadline fails.
  EXPECT_LT(took, std::chrono::seconds(2)) << "the deployed deadline was waited";
}

TEST_F(Check, TheServersAreAskedTogether) {
  // Two servers that answer nothing until both have both questions, the
  // name and the zone's SOA: asked one after the other, or the SOA only
  // once the name is answered, the questions would wait out their deadline.
  auto zone = std::make_shared<nctest::fakeZone>("example.test");
  zone->set({{"www.example.test", 1, 300, nctest::addressData("192.0.2.1")}});
  // Four is two servers times two questions. With fewer outstanding at once the gate stays shut,
  // the questions time out, and the expected report cannot appear.
  auto gate = std::make_shared<nctest::replyGate>(4);
  nctest::dnsFake one(nctest::fakeZone::script(zone), nullptr, {.gate = gate});
  nctest::dnsFake two(nctest::fakeZone::script(zone), nullptr, {.gate = gate});
  servers = {{"ns1.example.test", one.addr()}, {"ns2.example.test", two.addr()}};
  p.env.dnsTimeout = std::chrono::milliseconds(250);
  auto got = check({"example.test", "www", "A"});
  ASSERT_TRUE(got.has_value()) << nc::message(got.error());
  // The 300 s comes from the fake zone's SOA, so the 600 s constant shared by other tests does not
  // apply.
  EXPECT_EQ(*got,
            "A www.example.test on example.test's name servers, asked directly (this changes nothing):"
            "\n  ns1.example.test: A 192.0.2.1 ttl 300\n  ns2.example.test: A 192.0.2.1 ttl 300"
            "\nNegative TTL (from the SOA): 300 s. A look-up of a name before it exists is cached as no such name for "
            "up to that long by whatever resolver asked." +
                servedEverywhere);
  for (const auto* server : {&one, &two}) {
    std::vector<std::string> asked;
    for (const auto& q : server->queries()) asked.push_back(q.name + " " + nc::typeName(q.type));
    EXPECT_EQ(asked, (std::vector<std::string>{"www.example.test A", "example.test SOA"}));
  }
}

TEST_F(Check, ServersAreFoundOncePerRun) {
  // Five lines of one run: a domain's servers, or the failure to find them,
  // are looked up once and serve every later line, so that a resolver that
  // stalls costs its deadline once a domain.
  nctest::fakeClock clock;
  nctest::tempDir dir;
  std::map<std::string, int> finds;
  // The run gets its own deployment, and the fixture's plugin takes no part. Only the server
  // look-up is replaced.
  nc::deployment env = nctest::offlineDeployment();
  const std::vector<nc::nameServer> found = servers;
  // `finds` is captured by reference to count across the run, so it must outlive the deployment's
  // use; the server list is captured by value. Indexing the map creates a zero count on first
  // sight of a domain.
  env.findAuthServers = [&finds, found](const std::string& domain) {
    ++finds[domain];
    if (domain == "example.org") return nc::serverList(std::unexpected(std::string("the resolver failed")));
    return nc::serverList(found);
  };
  std::string work;
  // Three lines concern example.test and two example.org. Example.TEST. must share the entry of
  // example.test, so remembering has to go by the normalised domain.
  for (const char* line : {"check example.test www A", "check example.org www A", "check Example.TEST. @ MX",
                           "check example.org www A", "check example.test www AAAA"})
    work += std::string(work.empty() ? "" : ",") + R"({"instruction":)" + nc::jsonString(line) + "}";
  const auto out = nctest::runInProcess(R"({"work":[)" + work +
                                            R"(],"config":{"domains":["example.test","example.org"],"mode":"apply"},)"
                                            R"("workingDirectory":)" + nc::jsonString(dir.path) + "}",
                                        clock, env);
  EXPECT_EQ(finds, (std::map<std::string, int>{{"example.org", 1}, {"example.test", 1}}));
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(out.lines.empty());
  const std::string result = out.lines.back();
  for (const char* served : {"A www.example.test on", "MX example.test on", "AAAA www.example.test on"})
    EXPECT_NE(result.find(served), std::string::npos) << served << " in " << result;
  // The failed domain does not stop the run: its refusal appears in the same result as the three
  // reports for the other domain.
  EXPECT_NE(result.find("could not be found (the resolver failed)"), std::string::npos) << result;
}

TEST(ServedString, Forms) {
  // Fills only the four fields the text is built from. The preference defaults to 0 and is
  // expected in the text for MX alone.
  auto rec = [](std::uint16_t type, std::string value, std::uint32_t ttl, long long pref = 0) {
    nc::rr r;
    r.Type = type;
    r.Value = std::move(value);
    r.TTL = ttl;
    r.Pref = pref;
    return r;
  };
  EXPECT_EQ(nc::servedString(rec(1, "192.0.2.1", 300)), "A 192.0.2.1 ttl 300");
  EXPECT_EQ(nc::servedString(rec(15, "mx.example.net", 60, 5)), "MX mx.example.net pref 5 ttl 60");
  // The quote, the backslash and the newline are each escaped, so a value containing a line break
  // still prints on one line.
  EXPECT_EQ(nc::servedString(rec(16, "a\"b\\c\n", 1)), "TXT \"a\\\"b\\\\c\\n\" ttl 1");
  EXPECT_EQ(nc::servedString(rec(257, "128 issue ;", 2)), "CAA \"128 issue ;\" ttl 2");
  // An empty value still leaves its separating space, hence two spaces before ttl.
  EXPECT_EQ(nc::servedString(rec(6, "", 3600)), "SOA  ttl 3600");
  // A type without a known name is written as TYPE and its number. The TTL is the largest 32-bit
  // unsigned value, which would print as -1 if it passed through a signed 32-bit integer.
  EXPECT_EQ(nc::servedString(rec(46, "", 4294967295u)), "TYPE46  ttl 4294967295");
}

}  // namespace
