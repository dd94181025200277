// The confirmation after a write: expectations, matching a served record, and
// the passes over loopback servers under a fake clock.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "dns_fake.h"
#include "harness.h"
#include "plugin.h"
#include "test_run.h"
#include "text.h"

namespace {

using namespace std::chrono_literals;
using nc::record;
using nctest::fakeRR;

// Takes ttl before pref because most tests set at most a TTL; the record itself lists pref before
// ttl, so the two change places in the initializer below.
record rec(std::string type, std::string host, std::string value, long long ttl = 300, long long pref = 0) {
  return {std::move(type), std::move(host), std::move(value), pref, ttl};
}

// Builds an answer as a server would give it, with a numeric DNS type: 1 is A, 5 CNAME, 15 MX, 16
// TXT, 28 AAAA, 257 CAA. The name is fixed, so a row of the matching table that wants host "@"
// still gets an answer named www; the name plays no part in those verdicts.
nc::rr served(std::uint16_t type, std::string value, std::uint32_t ttl = 300, long long pref = 0) {
  nc::rr r;
  r.Name = "www.example.test";
  r.Type = type;
  r.Value = std::move(value);
  r.TTL = ttl;
  r.Pref = pref;
  return r;
}

// Each edit's verdict, in the order of the change's edits.
// What the answer of a made change says of the confirmation.
std::string reportOf(const nc::confirmation& c) { return nc::confirmationText("example.test", c); }

// An expectation's edit in the words of the answer.
std::string wordsOf(const nc::expectation& e) { return nc::editWords({e.kind, e.r, e.old}); }

// Each edit's verdict, in the order of the change's edits.
std::vector<bool> liveOf(const nc::confirmation& c) {
  std::vector<bool> out;
  for (const auto& e : c.expected) out.push_back(e.live);
  return out;
}

// --- Pure parts --------------------------------------------------------------------------

TEST(Expectations, FromAChange) {
  nc::change c;
  c.added = {rec("A", "www", "192.0.2.1")};
  c.changed = {{rec("A", "api", "192.0.2.2", 300), rec("A", "api", "192.0.2.2", 600)},
               {rec("MX", "@", "mx.example.net", 300, 10), rec("MX", "@", "mx.example.net", 300, 20)}};
  c.removed = {rec("TXT", "@", "old text")};
  c.before = {rec("A", "ignored", "192.0.2.99")};
  auto e = nc::expectations(c);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(wordsOf(e[0]), "adds A www 192.0.2.1 ttl 300");
  EXPECT_TRUE(e[0].present);
  EXPECT_FALSE(e[0].checkTTL);
  EXPECT_EQ(wordsOf(e[1]), "changes A api 192.0.2.2 ttl 300 to A api 192.0.2.2 ttl 600");
  EXPECT_EQ(e[1].r.TTL, 600);
  EXPECT_TRUE(e[1].checkTTL) << "only the TTL changed";
  EXPECT_FALSE(e[2].checkTTL) << "the preference changed";
  EXPECT_EQ(e[2].r.MXPref, 20);
  EXPECT_EQ(wordsOf(e[3]), "removes TXT @ \"old text\" ttl 300");
  EXPECT_FALSE(e[3].present);
  EXPECT_EQ(e[0].kind, nc::editKind::added);
  EXPECT_EQ(e[1].kind, nc::editKind::changed);
  EXPECT_EQ(e[2].kind, nc::editKind::changed);
  EXPECT_EQ(e[3].kind, nc::editKind::removed);
  for (const auto& x : e) {
    EXPECT_FALSE(x.live);
    EXPECT_TRUE(x.lagging.empty());
  }
}

TEST(ServedMatches, Rules) {
  struct row {
    const char* rule;
    record want;
    bool checkTTL;
    nc::rr got;
    bool match;
  };
  const std::vector<row> rows = {
      {"same address", rec("A", "www", "192.0.2.1"), false, served(1, "192.0.2.1", 60), true},
      {"another type", rec("A", "www", "192.0.2.1"), false, served(28, "192.0.2.1"), false},
      {"TTL counts when asked to", rec("A", "www", "192.0.2.1", 600), true, served(1, "192.0.2.1", 300), false},
      {"TTL equal when asked to", rec("A", "www", "192.0.2.1", 600), true, served(1, "192.0.2.1", 600), true},
      {"no TTL is served as the automatic one", rec("A", "www", "192.0.2.1", 0), true, served(1, "192.0.2.1", 1799),
       true},
      {"no TTL is not served as none", rec("A", "www", "192.0.2.1", 0), true, served(1, "192.0.2.1", 0), false},
      {"IPv4 and its mapped form", rec("AAAA", "www", "::ffff:192.0.2.1"), false, served(28, "192.0.2.1"), true},
      {"AAAA in capitals and zeros written out", rec("AAAA", "www", "2001:DB8:0:0:0:0:0:10"), false,
       served(28, "2001:db8::10"), true},
      {"another address", rec("AAAA", "www", "2001:db8::10"), false, served(28, "2001:db8::11"), false},
      {"an unparsable value never matches", rec("A", "www", "192.0.2.01"), false, served(1, "192.0.2.01"), false},
      {"MX preference must agree", rec("MX", "@", "mx.example.net", 300, 10), false,
       served(15, "mx.example.net", 300, 20), false},
      {"MX target ignores case and a trailing dot", rec("MX", "@", "MX.example.net.", 300, 10), false,
       served(15, "mx.example.net", 300, 10), true},
      {"CNAME target", rec("CNAME", "www", "Target.Example.NET."), false, served(5, "target.example.net"), true},
      {"TXT exactly", rec("TXT", "@", "v=spf1 -all"), false, served(16, "v=spf1 -all"), true},
      {"TXT case counts", rec("TXT", "@", "v=spf1 -all"), false, served(16, "V=spf1 -all"), false},
      {"CAA in normal forms", rec("CAA", "@", "0 issue \"ca.example.net\""), false,
       served(257, "0 issue ca.example.net"), true},
      // Served as records of Namecheap's own making, whose values are not the record's.
      {"a redirect as any address", rec("URL301", "www", "http://example.net/a"), false,
       served(1, "198.51.100.7"), true},
      {"a redirect as an address only", rec("URL", "www", "http://example.net"), false,
       served(5, "example.net"), false},
      {"MXE as any MX", rec("MXE", "@", "192.0.2.25"), false, served(15, "mx.example.net", 300, 10), true},
      {"TTL counts when asked to there too", rec("ALIAS", "www", "t.example.net", 600), true,
       served(1, "192.0.2.1", 300), false},
  };
  for (const auto& r : rows) EXPECT_EQ(nc::servedMatches(r.want, r.checkTTL, r.got), r.match) << r.rule;
}

TEST(WaitWords, WholeSecondsRoundedDown) {
  // Rounding down means that 59999 ms reads as 59 s, so the words never promise more time than
  // there is.
  EXPECT_EQ(nc::waitWords(60s), "60 s");
  EXPECT_EQ(nc::waitWords(59999ms), "59 s");
  EXPECT_EQ(nc::waitWords(0s), "0 s");
}

// --- Passes over loopback servers -------------------------------------------------------------

// Two servers answering from zones of their own, a fake clock, and a plugin
// that finds those servers.
class Confirm : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* z : {&zone1, &zone2}) *z = std::make_shared<nctest::fakeZone>("example.test");
    ns1 = std::make_unique<nctest::dnsFake>(nctest::fakeZone::script(zone1));
    ns2 = std::make_unique<nctest::dnsFake>(nctest::fakeZone::script(zone2));
    servers = {{"ns1.example.test", ns1->addr()}, {"ns2.example.test", ns2->addr()}};
    auto fake = clock.get();
    const auto sleep = [this, fake](std::chrono::nanoseconds d) {
      fake.sleep(d);
      if (onSleep) onSleep(clock.sleeps.size());
    };
    nc::deployment env;
    env.findAuthServers = [this](const std::string& domain) {
      finderCalls.push_back(domain);
      if (findError) return nc::serverList(std::unexpected(*findError));
      return nc::serverList(servers);
    };
    nc::settings cfg;
    cfg.Domains = {"example.test"};
    // The servers change between the confirmations of a test, each as in a
    // run of its own.
    nctest::startRun(p, {.out = [this](std::string_view line) { lines.emplace_back(line); },
                         .time = {fake.now, sleep, fake.monotonic},
                         .env = std::move(env),
                         .cfg = std::move(cfg),
                         .findServersOnce = false});
  }

  // Both zones hold the records.
  void serveEverywhere(const std::vector<fakeRR>& records) {
    zone1->set(records);
    zone2->set(records);
  }
  // UDP questions a server was asked, as "name type".
  static std::vector<std::string> questions(const nctest::dnsFake& server) {
    // Questions over TCP are left out, so the counts and lists in the tests are of UDP questions
    // only.
    std::vector<std::string> out;
    for (const auto& q : server.queries())
      if (!q.tcp) out.push_back(q.name + " " + nc::typeName(q.type));
    return out;
  }
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find("\"progress\"") != std::string::npos) out.push_back(l);
    return out;
  }

  // Members are destroyed in reverse order, so the plugin goes before the servers and zones it was
  // pointed at. The callbacks given to it capture `this` and use the fields around it.
  std::shared_ptr<nctest::fakeZone> zone1, zone2;
  std::unique_ptr<nctest::dnsFake> ns1, ns2;
  std::vector<nc::nameServer> servers;
  // When set, the finder fails with this text. Unset together with an empty `servers`, it stands
  // for a lookup that worked but found none.
  std::optional<std::string> findError;
  std::vector<std::string> finderCalls;
  nctest::fakeClock clock;
  std::function<void(std::size_t)> onSleep;  // called with the number of pauses so far
  nc::plugin p;
  std::vector<std::string> lines;
};

// The closing paragraph expected once at the end of a report that has at least one "not yet
// served" line. Reports in which everything is live, or was only not checked, end without it.
const std::string note =
    "\nNot yet live is not a failure: Namecheap holds the change, and its name servers usually serve it within "
    "minutes. `check example.test <host> <type>` asks them again; look nothing up any other way until check shows it "
    "live.";

// An A record as a zone holds it: the full name, not the host part that `rec` takes, and the
// address in wire form.
fakeRR a(std::string name, std::string ip, std::uint32_t ttl = 300) {
  return {std::move(name), 1, ttl, nctest::addressData(ip)};
}

TEST_F(Confirm, LiveInTheFirstPass) {
  serveEverywhere({a("www.example.test", "192.0.2.1"),
                   {"www.example.test", 16, 300, nctest::txtData({"one"})},
                   {"www.example.test", 16, 300, nctest::txtData({"two"})}});
  nc::change c;
  c.added = {rec("A", "www", "192.0.2.1"), rec("TXT", "www", "one"), rec("TXT", "www", "two")};
  auto got = p.confirm("example.test", c);
  EXPECT_EQ(liveOf(got), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(reportOf(got),
            "On the name servers (ns1.example.test, ns2.example.test), asked directly:"
            "\n  live on the name servers: adds A www 192.0.2.1 ttl 300"
            "\n  live on the name servers: adds TXT www \"one\" ttl 300"
            "\n  live on the name servers: adds TXT www \"two\" ttl 300");
  EXPECT_EQ(progress(), std::vector<std::string>{
                            R"({"status":"asking example.test's name servers for 3 record(s), for up to 60 s","t":"progress"})"
                            "\n"});
  // The two TXT records at one host cost one TXT question per server.
  const std::vector<std::string> asked = {"www.example.test A", "www.example.test TXT"};
  EXPECT_EQ(questions(*ns1), asked);
  EXPECT_EQ(questions(*ns2), asked);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_EQ(p.live.waited, 0ns);
}

TEST_F(Confirm, RedirectsAreNotAsked) {
  nc::change c;
  c.removed = {rec("URL301", "go", "https://example.net/"), rec("FRAME", "@", "https://example.net/")};
  auto got = p.confirm("example.test", c);
  EXPECT_EQ(liveOf(got), (std::vector<bool>{false, false}));
  EXPECT_EQ(reportOf(got),
            "On the name servers (ns1.example.test, ns2.example.test), asked directly:"
            "\n  not checked: removes URL301 go https://example.net/ ttl 300 (a URL redirect or URL301 record is not "
            "served under its own type)"
            "\n  not checked: removes FRAME @ https://example.net/ ttl 300 (a URL redirect or FRAME record is not "
            "served under its own type)");
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(ns1->queries().empty() && ns2->queries().empty());
  EXPECT_EQ(finderCalls, std::vector<std::string>{"example.test"});
}

TEST_F(Confirm, RemovalStillServed) {
  zone2->set({a("www.example.test", "192.0.2.1")});
  nc::change c;
  c.removed = {rec("A", "www", "192.0.2.1")};
  auto got = p.confirm("example.test", c);
  EXPECT_EQ(liveOf(got), std::vector<bool>{false});
  EXPECT_EQ(reportOf(got),
            "On the name servers (ns1.example.test, ns2.example.test), asked directly:"
            "\n  not yet served by ns2.example.test after 60 s: removes A www 192.0.2.1 ttl 300 (it still answers the "
            "record)" +
                note);
  // Passes at 0, 5, ... 60 seconds: the last ends at the deadline.
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::nanoseconds>(12, 5s));
  EXPECT_EQ(questions(*ns2).size(), 13u);
  EXPECT_EQ(p.live.waited, 60s);
}

TEST_F(Confirm, WhatCountsAsServed) {
  struct row {
    const char* rule;
    std::vector<fakeRR> ns1, ns2;
    nc::change c;
    std::vector<bool> live;
    std::string lagging;  // the not-yet line's server list, when not live
  };
  auto added = [](record r) {
    nc::change c;
    c.added = {std::move(r)};
    return c;
  };
  auto changed = [](record old, record now) {
    nc::change c;
    c.changed = {{std::move(old), std::move(now)}};
    return c;
  };
  const std::string longText = std::string(200, 'a') + std::string(100, 'b');
  const std::vector<row> rows = {
      {"TTL alone changed, one server on the old TTL",
       {a("www.example.test", "192.0.2.1", 600)}, {a("www.example.test", "192.0.2.1", 300)},
       changed(rec("A", "www", "192.0.2.1", 300), rec("A", "www", "192.0.2.1", 600)), {false}, "ns2.example.test"},
      {"value changed, served with any TTL",
       {a("www.example.test", "192.0.2.2", 60)}, {a("www.example.test", "192.0.2.2", 86400)},
       changed(rec("A", "www", "192.0.2.1"), rec("A", "www", "192.0.2.2")), {true}, ""},
      {"MX preference changed, one server on the old one",
       {{"example.test", 15, 300, nctest::mxData(20, "mx.example.net")}},
       {{"example.test", 15, 300, nctest::mxData(10, "mx.example.net")}},
       changed(rec("MX", "@", "mx.example.net", 300, 10), rec("MX", "@", "mx.example.net", 300, 20)), {false},
       "ns2.example.test"},
      {"AAAA written in capitals with zeros",
       {{"v6.example.test", 28, 300, nctest::addressData("2001:db8::10")}},
       {{"v6.example.test", 28, 300, nctest::addressData("2001:db8::10")}},
       added(rec("AAAA", "v6", "2001:DB8:0:0::0:10")), {true}, ""},
      {"TXT longer than 255 bytes in two strings",
       {{"example.test", 16, 300, nctest::txtData({std::string(200, 'a'), std::string(100, 'b')})}},
       {{"example.test", 16, 300, nctest::txtData({longText.substr(0, 255), longText.substr(255)})}},
       added(rec("TXT", "@", longText)), {true}, ""},
      {"CAA written with a quoted value",
       {{"example.test", 257, 300, nctest::caaData(0, "issue", "ca.example.net")}},
       {{"example.test", 257, 300, nctest::caaData(0, "ISSUE", "ca.example.net")}},
       added(rec("CAA", "@", "0 issue \"ca.example.net\"")), {true}, ""},
      {"a CNAME where an A is expected",
       {a("www.example.test", "192.0.2.1")}, {{"www.example.test", 5, 300, nctest::nameData("elsewhere.example.net")}},
       added(rec("A", "www", "192.0.2.1")), {false}, "ns2.example.test"},
      {"served by neither",
       {}, {}, added(rec("A", "www", "192.0.2.1")), {false}, "ns1.example.test and ns2.example.test"},
  };
  for (const auto& r : rows) {
    zone1->set(r.ns1);
    zone2->set(r.ns2);
    p.live.waited = 295s;  // a budget of 5 seconds: two passes
    auto got = p.confirm("example.test", r.c);
    EXPECT_EQ(liveOf(got), r.live) << r.rule;
    if (r.lagging.empty())
      EXPECT_EQ(reportOf(got).find("not yet"), std::string::npos) << r.rule << "\n" << reportOf(got);
    else
      EXPECT_NE(reportOf(got).find("\n  not yet served by " + r.lagging + " after 5 s: "), std::string::npos)
          << r.rule << "\n" << reportOf(got);
  }
}

TEST_F(Confirm, TheApexIsAskedUnderTheDomainsName) {
  serveEverywhere({a("example.test", "192.0.2.1")});
  nc::change c;
  // A host of "@" stands for the domain itself, so the question must be for example.test and not
  // for a name with "@" in it.
  c.added = {rec("A", "@", "192.0.2.1")};
  EXPECT_EQ(liveOf(p.confirm("example.test", c)), std::vector<bool>{true});
  EXPECT_EQ(questions(*ns1), std::vector<std::string>{"example.test A"});
}

TEST_F(Confirm, Budgets) {
  struct row {
    std::chrono::nanoseconds waited;
    std::string words;
    std::vector<std::chrono::nanoseconds> pauses;  // of a change never served
  };
  // The last pause is cut at the deadline, so a change never served spends
  // exactly its budget.
  const std::vector<row> rows = {
      {0s, "60 s", std::vector<std::chrono::nanoseconds>(12, 5s)},
      {250s, "50 s", std::vector<std::chrono::nanoseconds>(10, 5s)},
      {288s, "12 s", {5s, 5s, 2s}},
      {299s, "1 s", {1s}},
      {300s, "0 s", {}},
      {400s, "0 s", {}},
  };
  nc::change c;
  c.added = {rec("A", "www", "192.0.2.1")};
  for (const auto& r : rows) {
    lines.clear();
    clock.sleeps.clear();
    const std::size_t asked = questions(*ns1).size();
    p.live.waited = r.waited;
    auto got = p.confirm("example.test", c);
    // One line before the passes, and one before each pause that names it.
    const auto said = progress();
    ASSERT_EQ(said.size(), r.pauses.size() + 1) << r.words;
    EXPECT_EQ(said.front(), "{\"status\":\"asking example.test's name servers for 1 record(s), for up to " + r.words +
                                "\",\"t\":\"progress\"}\n")
        << r.words;
    for (std::size_t i = 0; i < r.pauses.size(); ++i)
      EXPECT_TRUE(said[i + 1].ends_with("; asking again in " + nc::waitWords(r.pauses[i]) + "\",\"t\":\"progress\"}\n"))
          << said[i + 1];
    EXPECT_NE(reportOf(got).find("not yet served by ns1.example.test and ns2.example.test after " + r.words + ": "),
              std::string::npos)
        << reportOf(got);
    EXPECT_EQ(clock.sleeps, r.pauses) << r.words;
    EXPECT_EQ(questions(*ns1).size() - asked, r.pauses.size() + 1) << r.words << ": one pass after each pause";
    std::chrono::nanoseconds paused{0};
    for (auto d : r.pauses) paused += d;
    EXPECT_EQ(p.live.waited, r.waited + paused) << r.words;
  }
}

// Between two passes one line says how many of the records each server
// answers as the change has them so far, and when it asks again.
TEST_F(Confirm, EachPauseSaysWhatEachServerServesSoFar) {
  zone1->set({a("www.example.test", "192.0.2.1"), a("api.example.test", "192.0.2.2")});
  zone2->set({a("www.example.test", "192.0.2.1")});
  onSleep = [this](std::size_t pauses) {
    if (pauses == 2) zone2->set({a("www.example.test", "192.0.2.1"), a("api.example.test", "192.0.2.2")});
  };
  nc::change c;
  c.added = {rec("A", "www", "192.0.2.1"), rec("A", "api", "192.0.2.2")};
  c.removed = {rec("A", "old", "192.0.2.9")};
  p.live.waited = 290s;
  auto got = p.confirm("example.test", c);
  EXPECT_EQ(liveOf(got), (std::vector<bool>{true, true, true}));
  // The records live after the first pass count for every server in the second.
  const std::string soFar =
      R"({"status":"example.test's name servers so far: ns1.example.test serves 3 of 3 record(s) as the change has )"
      R"(them, ns2.example.test 2 of 3; asking again in 5 s","t":"progress"})"
      "\n";
  EXPECT_EQ(progress(), (std::vector<std::string>{
                            R"({"status":"asking example.test's name servers for 3 record(s), for up to 10 s","t":"progress"})"
                            "\n",
                            soFar, soFar}));

  // A server that gives no answer says why.
  lines.clear();
  onSleep = nullptr;
  servers = {servers[0], {"ns3.example.test", ""}};
  p.live.waited = 295s;
  c.removed.clear();
  (void)p.confirm("example.test", c);
  EXPECT_EQ(progress().at(1),
            R"({"status":"example.test's name servers so far: ns1.example.test serves 2 of 2 record(s) as the change )"
            R"(has them, ns3.example.test 0 of 2 (no answer: its address could not be found); asking again in 5 s","t":"progress"})"
            "\n");
}

TEST_F(Confirm, PassesStopOnceLive) {
  // ns2 begins to serve the record during the second pause: three passes.
  zone1->set({a("www.example.test", "192.0.2.1")});
  // Passes run at 0, 5 and 10 seconds. The hook fires after the second pause, so the third pass is
  // the first that can see the record on ns2.
  onSleep = [this](std::size_t pauses) {
    if (pauses == 2) zone2->set({a("www.example.test", "192.0.2.1")});
  };
  nc::change c;
  c.added = {rec("A", "www", "192.0.2.1")};
  // No zone holds this name, so the removal is already true in the first pass.
  c.removed = {rec("A", "old", "192.0.2.9")};
  auto got = p.confirm("example.test", c);
  EXPECT_EQ(liveOf(got), (std::vector<bool>{true, true}));
  EXPECT_EQ(clock.sleeps.size(), 2u);
  EXPECT_EQ(p.live.waited, 10s);
  // The removal was live in the first pass and not asked about again.
  EXPECT_EQ(questions(*ns2), (std::vector<std::string>{"www.example.test A", "old.example.test A",
                                                       "www.example.test A", "www.example.test A"}));

  // A second confirmation of the run has that much less to spend.
  lines.clear();
  // Only the added record is left, and both zones now serve it, so the calls below end in their
  // first pass without a pause. Their first line shows the budget they were given.
  c.removed.clear();
  (void)p.confirm("example.test", c);
  EXPECT_NE(lines.at(0).find("for up to 60 s"), std::string::npos) << "300 - 10 seconds is still above 60";
  // 300 less 255 leaves 45 s, below the cap of 60, so now the remainder decides.
  p.live.waited = 255s;
  lines.clear();
  (void)p.confirm("example.test", c);
  EXPECT_NE(lines.at(0).find("for up to 45 s"), std::string::npos);
}

TEST_F(Confirm, EachRecordEventCarriesTheVerdictOfItsOwnEdit) {
  // Served and unserved edits of every kind, interleaved, so that a verdict
  // given to a neighbouring edit shows.
  zone1->set({a("www.example.test", "192.0.2.1"), a("api.example.test", "192.0.2.3")});
  // The second zone alone still has stale, which keeps that removal from being live; gone is in
  // neither zone.
  zone2->set({a("www.example.test", "192.0.2.1"), a("api.example.test", "192.0.2.3"), a("stale.example.test", "192.0.2.8")});
  nc::change c;
  c.added = {rec("A", "www", "192.0.2.1"), rec("A", "new", "192.0.2.4")};
  c.changed = {{rec("A", "api", "192.0.2.2"), rec("A", "api", "192.0.2.3")}};
  // The URL record cannot be asked about, so it shows how an unchecked edit comes out in the
  // events: as not live.
  c.removed = {rec("A", "gone", "192.0.2.9"), rec("A", "stale", "192.0.2.8"), rec("URL", "go", "https://example.net/")};
  p.live.waited = 300s;  // one pass
  const auto got = p.confirm("example.test", c);
  // Drops the confirmation's own progress line, so that what remains comes from reporting the
  // outcome.
  lines.clear();
  (void)p.reportOutcome("ensure", "example.test", nc::madeVerified{c, std::nullopt, "20260101T120000Z", c.after, {}, got});
  // The "changed" event comes first; the record events follow it.
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find(R"("type":"changed")"), std::string::npos) << lines.front();
  lines.erase(lines.begin());

  std::vector<std::string> events;
  for (const auto& l : lines) {
    auto v = nc::parseJson(l);
    ASSERT_TRUE(v) << l;
    // Flattens one event into a map: its type from the top level, and the payload's fields by
    // name. Booleans become "live" or "not live". A missing field reads as an empty string through
    // operator[], so it shows up as a mismatch in the comparisons.
    std::map<std::string, std::string> m;
    for (const auto& top : v->members) {
      if (top.name == "type") m["type"] = top.value.text;
      if (top.name != "payload") continue;
      for (const auto& f : top.value.members)
        m[f.name] = f.value.t == nc::jsonValue::type::boolean ? (f.value.boolean ? "live" : "not live") : f.value.text;
    }
    EXPECT_EQ(m["type"], "record") << l;
    EXPECT_EQ(m["domain"], "example.test") << l;
    EXPECT_EQ(m["backupId"], "20260101T120000Z") << l;
    events.push_back(m["action"] + " " + m["recordType"] + " " + m["host"] + " " + m["value"] + ": " + m["live"]);
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        "added A www 192.0.2.1: live",
                        "added A new 192.0.2.4: not live",
                        "changed A api 192.0.2.3: live",
                        "removed A gone 192.0.2.9: live",
                        "removed A stale 192.0.2.8: not live",
                        "removed URL go https://example.net/: not live",
                    }));
}

TEST_F(Confirm, TheBudgetIsMeasuredOnTheMonotonicClock) {
  // The wall clock steps by ten minutes during the first pause, back as when
  // a time service corrects it, or forward; the passes keep to the 60 seconds
  // that really pass, and `waited` grows by just those.
  nc::change c;
  c.added = {rec("A", "www", "192.0.2.1")};
  for (auto step : {-10min, 10min}) {
    const std::size_t asked = questions(*ns1).size();
    clock.sleeps.clear();
    clock.wallStep = 0s;
    p.live.waited = 0s;
    onSleep = [this, step](std::size_t pauses) {
      if (pauses == 1) clock.wallStep = step;
    };
    auto got = p.confirm("example.test", c);
    EXPECT_EQ(clock.sleeps, std::vector<std::chrono::nanoseconds>(12, 5s)) << "step " << step.count() << " min";
    EXPECT_EQ(questions(*ns1).size() - asked, 13u) << "passes; step " << step.count() << " min";
    EXPECT_EQ(p.live.waited, 60s) << "step " << step.count() << " min";
    EXPECT_NE(reportOf(got).find(" after 60 s: "), std::string::npos) << reportOf(got);
  }
}

TEST_F(Confirm, ServersNotFound) {
  nc::change c;
  c.added = {rec("A", "www", "192.0.2.1"), rec("URL", "go", "https://example.net/")};
  p.live.waited = 42s;
  for (std::optional<std::string> err : {std::optional<std::string>("the resolver failed"), std::optional<std::string>()}) {
    findError = err;
    servers.clear();
    auto got = p.confirm("example.test", c);
    EXPECT_EQ(liveOf(got), (std::vector<bool>{false, false}));
    EXPECT_EQ(reportOf(got), "Not checked on the name servers: example.test's name servers could not be found (" +
                              err.value_or("none was found") +
                              "). `check example.test <host> <type>` asks them later.");
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_EQ(p.live.waited, 42s);
}

TEST_F(Confirm, AServerThatNeverAnswers) {
  // One server stays silent through every pass, one has no address.
  serveEverywhere({a("www.example.test", "192.0.2.1")});
  nctest::dnsFake silent(nullptr);
  servers = {servers[0], {"ns2.example.test", silent.addr()}, {"ns3.example.test", ""}};
  p.env.dnsTimeout = 250ms;
  p.live.waited = 295s;
  nc::change c;
  c.added = {rec("A", "www", "192.0.2.1")};
  auto got = p.confirm("example.test", c);
  EXPECT_EQ(liveOf(got), std::vector<bool>{false});
  EXPECT_EQ(reportOf(got),
            "On the name servers (ns1.example.test, ns2.example.test, ns3.example.test), asked directly:"
            "\n  not yet served by ns2.example.test (no answer: it did not answer within 250ms) and ns3.example.test (no "
            "answer: its address could not be found) after 5 s: adds A www 192.0.2.1 ttl 300" +
                note);
  EXPECT_EQ(questions(silent).size(), 2u) << "asked again in the second pass";
  EXPECT_EQ(p.live.waited, 300s) << "the time-outs are not the clock's";
}

TEST_F(Confirm, TheDeploymentsDeadlineIsTheOneWaited) {
  // A run given a short DNS deadline waits that long for a silent server and
  // names it in the record's line.
  serveEverywhere({a("www.example.test", "192.0.2.1")});
  nctest::dnsFake silent(nullptr);
  servers = {servers[0], {"ns2.example.test", silent.addr()}};
  p.env.dnsTimeout = 250ms;
  p.live.waited = 300s;  // one pass
  nc::change c;
  c.added = {rec("A", "www", "192.0.2.1")};
  const auto start = std::chrono::steady_clock::now();
  auto got = p.confirm("example.test", c);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reportOf(got),
            "On the name servers (ns1.example.test, ns2.example.test), asked directly:"
            "\n  not yet served by ns2.example.test (no answer: it did not answer within 250ms) after 0 s: adds A www "
            "192.0.2.1 ttl 300" +
                note);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s) << "the deployed deadline was waited";
}

TEST_F(Confirm, TheQuestionsOfAPassGoOutTogether) {
  // Three servers that answer nothing until they have seen every question
  // of the pass between them: three names, one question each per server.
  // Asked one after another, each question would wait out its 3 s alone.
  auto zone = std::make_shared<nctest::fakeZone>("example.test");
  zone->set({a("www.example.test", "192.0.2.1"), a("api.example.test", "192.0.2.2"),
             {"example.test", 16, 300, nctest::txtData({"v=spf1 -all"})}});
  auto gate = std::make_shared<nctest::replyGate>(9);
  std::vector<std::unique_ptr<nctest::dnsFake>> gated;
  servers.clear();
  for (int i = 1; i <= 3; ++i) {
    gated.push_back(std::make_unique<nctest::dnsFake>(nctest::fakeZone::script(zone), nctest::fakeZone::script(zone),
                                                      nctest::fakeOptions{.gate = gate}));
    servers.push_back({"ns" + std::to_string(i) + ".example.test", gated.back()->addr()});
  }
  nc::change c;
  c.added = {rec("A", "www", "192.0.2.1"), rec("TXT", "@", "v=spf1 -all")};
  c.changed = {{rec("A", "api", "192.0.2.9"), rec("A", "api", "192.0.2.2")}};
  auto got = p.confirm("example.test", c);
  EXPECT_EQ(liveOf(got), (std::vector<bool>{true, true, true})) << reportOf(got);
  EXPECT_EQ(gate->seen.load(), 9u) << "one question per server, name and type";
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(Confirm, EachQuestionKeepsItsOwnOutcome) {
  // ns2 answers one name, stays silent on another and refuses a third: each
  // record's line names the outcome of its own question, whatever came of
  // the others asked of the same server in that pass.
  serveEverywhere({a("www.example.test", "192.0.2.1"), a("slow.example.test", "192.0.2.1"),
                   a("bad.example.test", "192.0.2.1")});
  nctest::dnsFake mixed([this](const nctest::dnsQuery& q) {
    if (q.name == "slow.example.test") return std::vector<nc::bytes>{};
    if (q.name == "bad.example.test") {
      return std::vector<nc::bytes>{nctest::errorReply(q, 5)};
    }
    return std::vector<nc::bytes>{zone2->answer(q)};
  });
  servers[1].Addr = mixed.addr();
  p.env.dnsTimeout = 250ms;
  p.live.waited = 300s;  // one pass
  nc::change c;
  c.added = {rec("A", "slow", "192.0.2.1"), rec("A", "bad", "192.0.2.1"), rec("A", "www", "192.0.2.1")};
  auto got = p.confirm("example.test", c);
  EXPECT_EQ(liveOf(got), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(reportOf(got),
            "On the name servers (ns1.example.test, ns2.example.test), asked directly:"
            "\n  not yet served by ns2.example.test (no answer: it did not answer within 250ms) after 0 s: adds A slow "
            "192.0.2.1 ttl 300"
            "\n  not yet served by ns2.example.test (no answer: it answered error code 5) after 0 s: adds A bad "
            "192.0.2.1 ttl 300"
            "\n  live on the name servers: adds A www 192.0.2.1 ttl 300" +
                note);
}

TEST_F(Confirm, ASilentServerCostsOneTimeOutAPass) {
  // Forty records, served by ns1; ns2 never answers. The clock's monotonic
  // time moves by what the exchanges really take as well as by the pauses,
  // which pass at once.
  std::vector<fakeRR> records;
  nc::change c;
  for (int i = 0; i < 40; ++i) {
    const std::string host = "h" + std::to_string(i);
    records.push_back(a(host + ".example.test", "192.0.2.1"));
    c.added.push_back(rec("A", host, "192.0.2.1"));
  }
  zone1->set(records);
  nctest::dnsFake silent(nullptr);
  servers = {servers[0], {"ns2.example.test", silent.addr()}};
  p.env.dnsTimeout = 250ms;
  const auto realStart = std::chrono::steady_clock::now();
  p.time.monotonic = [this, realStart] {
    return nc::steadyPoint(clock.t.time_since_epoch()) + (std::chrono::steady_clock::now() - realStart);
  };

  struct row {
    const char* rule;
    std::chrono::milliseconds waited;
    std::string words;
    std::size_t silentAsked;     // once a record and pass: every question of a pass is asked together
    std::size_t answeringAsked;  // the same
  };
  const std::vector<row> rows = {
      // Passes at 0 (to 0.25 s), 5.25 and 10.5; the pause from 10.75 is cut
      // at 15, where a last pass asks both servers about every record, and
      // its 0.25 s end past the deadline.
      {"three whole passes and a last look at the deadline", 285s, "15 s", 160, 160},
      // The second pass begins at 5.25 and ends at 5.5, past the deadline
      // at 5.4: no pass begins after it.
      {"a pass ends past the deadline", 294600ms, "5 s", 80, 80},
  };
  for (const auto& r : rows) {
    const std::size_t silentBefore = silent.queries().size();
    const std::size_t answeringBefore = questions(*ns1).size();
    p.live.waited = r.waited;
    auto got = p.confirm("example.test", c);
    const auto took = p.live.waited - r.waited;
    const auto budget = 300s - r.waited;
    EXPECT_LE(took, budget + 250ms + 500ms) << r.rule << ": at most one exchange past the budget";
    EXPECT_EQ(silent.queries().size() - silentBefore, r.silentAsked) << r.rule;
    EXPECT_EQ(questions(*ns1).size() - answeringBefore, r.answeringAsked) << r.rule;
    EXPECT_EQ(liveOf(got), std::vector<bool>(40, false)) << r.rule;
    for (int i = 0; i < 40; ++i)
      EXPECT_NE(reportOf(got).find("\n  not yet served by ns2.example.test (no answer: it did not answer within 250ms) "
                                "after " + r.words + ": adds A h" + std::to_string(i) + " 192.0.2.1 ttl 300\n"),
                std::string::npos)
          << r.rule << ", h" << i << ":\n"
          << reportOf(got);
  }
}

TEST_F(Confirm, APassOfManyQuestionsEndsWithTheBudget) {
  // Far more records than questions can be in flight at once, at a server
  // that never answers, and no budget left: the one pass ends one deadline
  // after it began, not when every question has had its turn. The records
  // whose question had no time left say so.
  constexpr int count = 2000;
  nc::change c;
  for (int i = 0; i < count; ++i) c.added.push_back(rec("A", "h" + std::to_string(i), "192.0.2.1"));
  nctest::dnsFake silent(nullptr);
  servers = {{"ns2.example.test", silent.addr()}};
  p.env.dnsTimeout = 250ms;
  const auto realStart = std::chrono::steady_clock::now();
  p.time.monotonic = [this, realStart] {
    return nc::steadyPoint(clock.t.time_since_epoch()) + (std::chrono::steady_clock::now() - realStart);
  };
  p.live.waited = 300s;
  auto got = p.confirm("example.test", c);
  EXPECT_EQ(liveOf(got), std::vector<bool>(count, false));
  EXPECT_LT(p.live.waited - 300s, 1s) << "every question's turn was waited";
  EXPECT_LT(silent.queries().size(), static_cast<std::size_t>(count));
  auto line = [](int i, std::string_view reason) {
    return "\n  not yet served by ns2.example.test (no answer: " + std::string(reason) + ") after 0 s: adds A h" +
           std::to_string(i) + " 192.0.2.1 ttl 300\n";
  };
  EXPECT_NE(reportOf(got).find(line(0, "it did not answer within 250ms")), std::string::npos)
      << reportOf(got).substr(0, 400);
  EXPECT_NE(reportOf(got).find(line(count - 1, "there was no time left to ask it")), std::string::npos);
}

}  // namespace
