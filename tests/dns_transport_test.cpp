// One exchange with one server over UDP and TCP, the judging of its answer,
// and the finding of a domain's servers through the system resolver.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "dns.h"
#include "dns_internal.h"
#include "dns_fake.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;
using nc::bytes;
using nctest::dnsFake;
using nctest::dnsQuery;
using nctest::fakeMessage;
using nctest::fakeRR;

// Tests that wait a silent server out give it this deadline, through the
// same seam as a run's; one test waits out the deployed one.
constexpr auto shortDeadline = 250ms;
const std::string timedOut = "it did not answer within 250ms";
const std::string refused = "it refused the question: its port is closed";
const std::string unreadable(nc::unreadableAnswer);

// The sentence of the failure, if it failed.
std::optional<std::string> reasonOf(const nc::serverAnswer& a) { return a.Err.transform(nc::dnsFailureText); }
std::optional<std::string> reasonOf(const nc::dnsOutcome& o) {
  if (o) return std::nullopt;
  return nc::dnsFailureText(o.error());
}

// A reply to the query: its ID, name and type, AA set, the answers given.
fakeMessage replyTo(const dnsQuery& q, std::vector<fakeRR> answer = {}) {
  fakeMessage m;
  m.id = q.id;
  m.qname = q.name;
  m.qtype = q.type;
  m.answer = std::move(answer);
  return m;
}

fakeRR aRecord(std::string name, std::string ip, std::uint32_t ttl = 300) {
  return {std::move(name), 1, ttl, nctest::addressData(ip)};
}

// Datagrams for the query, one for each change of its reply.
nctest::dnsScript udpSends(std::vector<std::function<bytes(const dnsQuery&)>> parts) {
  return [parts](const dnsQuery& q) {
    std::vector<bytes> out;
    for (const auto& p : parts) out.push_back(p(q));
    return out;
  };
}

bytes goodReply(const dnsQuery& q) { return nctest::wire(replyTo(q, {aRecord(q.name, "192.0.2.1")})); }
bytes otherID(const dnsQuery& q) {
  auto m = replyTo(q, {aRecord(q.name, "192.0.2.66")});
  m.id = static_cast<std::uint16_t>(q.id + 1);
  return nctest::wire(m);
}
bytes garbage(const dnsQuery& q) {
  bytes b = {static_cast<std::uint8_t>(q.id >> 8), static_cast<std::uint8_t>(q.id), 0x84, 0, 0, 0, 0, 5};
  return b;  // the right ID, yet too short to read
}
bytes truncated(const dnsQuery& q) {
  auto m = replyTo(q);
  m.tc = true;
  return nctest::wire(m);
}

// --- UDP -----------------------------------------------------------------------------

TEST(ExchangeUDP, SendsTheOneQueryAndTakesTheReply) {
  dnsFake server(udpSends({goodReply}));
  auto reply = nc::dnsExchange(server.addr(), "WWW.Example.com.", 1);
  ASSERT_TRUE(reply.has_value()) << nc::dnsFailureText(reply.error());
  ASSERT_EQ(reply->Answer.size(), 1u);
  EXPECT_EQ(reply->Answer[0].Value, "192.0.2.1");

  auto queries = server.queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_FALSE(queries[0].tcp);
  EXPECT_EQ(queries[0].raw, nc::buildQuery(queries[0].id, "WWW.Example.com.", 1).value());
}

TEST(ExchangeUDP, PassesOverWhatDoesNotAnswerTheQuery) {
  struct row {
    const char* rule;
    std::vector<std::function<bytes(const dnsQuery&)>> sends;
  };
  const std::vector<row> rows = {
      {"another ID first", {otherID, goodReply}},
      {"garbage first", {garbage, goodReply}},
      {"both, twice over", {garbage, otherID, otherID, garbage, goodReply}},
  };
  for (const auto& r : rows) {
    dnsFake server(udpSends(r.sends));
    auto reply = nc::dnsExchange(server.addr(), "example.com", 1);
    ASSERT_TRUE(reply.has_value()) << r.rule << ": " << nc::dnsFailureText(reply.error());
    ASSERT_EQ(reply->Answer.size(), 1u) << r.rule;
    EXPECT_EQ(reply->Answer[0].Value, "192.0.2.1") << r.rule;
    EXPECT_EQ(server.queries().size(), 1u) << r.rule;
  }
}

TEST(ExchangeUDP, QueryIDsAreDrawnAnew) {
  dnsFake server(udpSends({goodReply}));
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(nc::dnsExchange(server.addr(), "example.com", 1).has_value());
  for (const auto& q : server.queries()) ids.insert(q.id);
  EXPECT_GT(ids.size(), 1u);
}

TEST(ExchangeUDP, TimesOutWithinItsBound) {
  // Silence, and a server that says only what cannot be taken (another ID, an
  // unreadable truncated reply): both end at the one deadline. The silent
  // server is waited out with the deployed deadline of 3 seconds, the one
  // test here that does.
  auto unreadableTruncated = [](const dnsQuery& q) {
    bytes b = truncated(q);
    b.resize(b.size() - 3);
    return b;
  };
  struct row {
    const char* rule;
    nctest::dnsScript udp;
    std::chrono::milliseconds deadline;
    std::string reason;
  };
  const std::vector<row> rows = {
      {"silent", nullptr, nc::deployedDNSTimeout, "it did not answer within 3s"},
      {"only strays", udpSends({otherID, garbage, unreadableTruncated}), shortDeadline, timedOut},
  };
  for (const auto& r : rows) {
    dnsFake server(r.udp);
    const auto start = std::chrono::steady_clock::now();
    auto reply = nc::dnsExchange(server.addr(), "example.com", 1, r.deadline);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply.has_value()) << r.rule;
    EXPECT_EQ(nc::dnsFailureText(reply.error()), r.reason) << r.rule;
    EXPECT_GE(took, r.deadline) << r.rule;
    EXPECT_LT(took, r.deadline + 1500ms) << r.rule;
    EXPECT_EQ(server.queries().size(), 1u) << r.rule << ": no TCP leg without a readable TC reply";
  }
}

TEST(ExchangeUDP, RefusedPortEndsTheWaitAtOnce) {
  // ICMP port unreachable comes back at once; the reason says the server
  // refused, not that it stayed silent for 3s.
  const auto start = std::chrono::steady_clock::now();
  auto reply = nc::dnsExchange(nctest::closedAddr(), "example.com", 1);
  EXPECT_EQ(nc::dnsFailureText(reply.error()), refused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Exchange, FailsBeforeSending) {
  EXPECT_EQ(nc::dnsFailureText(nc::dnsExchange("", "example.com", 1).error()), "its address could not be found");
  dnsFake server(udpSends({goodReply}));
  EXPECT_EQ(nc::dnsFailureText(nc::dnsExchange(server.addr(), "a..example.com", 1).error()),
            "\"a..example.com\" is not a domain name");
  EXPECT_TRUE(server.queries().empty());
  EXPECT_EQ(nc::dnsFailureText(nc::dnsExchange("not an address", "example.com", 1).error()), "it could not be reached");
}

// --- TCP after truncation ----------------------------------------------------------------

TEST(ExchangeTCP, FollowsATruncatedReplyOnce) {
  dnsFake server(udpSends({truncated}), [](const dnsQuery& q) {
    return std::vector<bytes>{nctest::framed(goodReply(q))};
  });
  auto reply = nc::dnsExchange(server.addr(), "example.com", 28);
  ASSERT_TRUE(reply.has_value()) << nc::dnsFailureText(reply.error());
  ASSERT_EQ(reply->Answer.size(), 1u);
  EXPECT_FALSE(reply->TC);

  auto queries = server.queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_FALSE(queries[0].tcp);
  EXPECT_TRUE(queries[1].tcp);
  EXPECT_EQ(queries[1].id, queries[0].id);
  EXPECT_EQ(queries[1].raw, queries[0].raw);
}

TEST(ExchangeTCP, AnswersThatFail) {
  auto tcpReply = [](std::function<bytes(const dnsQuery&)> make) {
    return [make](const dnsQuery& q) { return std::vector<bytes>{make(q)}; };
  };
  struct row {
    const char* rule;
    nctest::dnsScript tcp;
    std::string error;
  };
  const std::vector<row> rows = {
      {"zero length", tcpReply([](const dnsQuery&) { return bytes{0, 0}; }), unreadable},
      {"another ID", tcpReply([](const dnsQuery& q) { return nctest::framed(otherID(q)); }), unreadable},
      {"unreadable reply", tcpReply([](const dnsQuery& q) { return nctest::framed(garbage(q)); }), unreadable},
      {"closed after one length byte", tcpReply([](const dnsQuery&) { return bytes{0}; }), "it did not answer within 3s"},
      {"closed inside the reply",
       tcpReply([](const dnsQuery& q) {
         auto b = nctest::framed(goodReply(q));
         b.resize(b.size() - 1);
         return b;
       }),
       "it did not answer within 3s"},
  };
  for (const auto& r : rows) {
    dnsFake server(udpSends({truncated}), r.tcp);
    auto reply = nc::dnsExchange(server.addr(), "example.com", 1);
    ASSERT_FALSE(reply.has_value()) << r.rule;
    EXPECT_EQ(nc::dnsFailureText(reply.error()), r.error) << r.rule;
  }
}

TEST(ExchangeTCP, ReplyInPieces) {
  // The length and the message may come in separate segments.
  dnsFake server(udpSends({truncated}), [](const dnsQuery& q) {
    auto b = nctest::framed(goodReply(q));
    return std::vector<bytes>{bytes(b.begin(), b.begin() + 1), bytes(b.begin() + 1, b.begin() + 9),
                              bytes(b.begin() + 9, b.end())};
  });
  auto reply = nc::dnsExchange(server.addr(), "example.com", 1);
  ASSERT_TRUE(reply.has_value()) << nc::dnsFailureText(reply.error());
  EXPECT_EQ(reply->Answer.size(), 1u);
}

TEST(ExchangeTCP, SilentServerTimesOut) {
  dnsFake server(udpSends({truncated}), nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto reply = nc::dnsExchange(server.addr(), "example.com", 1, shortDeadline);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(nc::dnsFailureText(reply.error()), timedOut);
  EXPECT_GE(took, shortDeadline);
  EXPECT_LT(took, shortDeadline + 1500ms);
}

TEST(ExchangeTCP, NoListener) {
  dnsFake server(udpSends({truncated}), nullptr, {.tcp = false});
  EXPECT_EQ(nc::dnsFailureText(nc::dnsExchange(server.addr(), "example.com", 1).error()),
            "it could not be reached over TCP");
}

// --- The deadline the caller gives -----------------------------------------------------------

TEST(Deadline, TheOneGivenIsWaitedAndStated) {
  // Each way of staying silent ends at the deadline the caller gave, well
  // before the deployed one, and its reason names that deadline.
  constexpr auto deadline = 250ms;
  dnsFake silent(nullptr);
  dnsFake silentOverTCP(udpSends({truncated}), nullptr);
  const bytes query = nc::buildQuery(7, "example.com", 1).value();
  struct row {
    const char* rule;
    std::function<std::optional<std::string>()> reason;
  };
  const std::vector<row> rows = {
      {"dnsExchange, silent over UDP",
       [&] { return reasonOf(nc::dnsExchange(silent.addr(), "example.com", 1, deadline)); }},
      {"dnsExchange, silent over TCP after a truncated reply",
       [&] { return reasonOf(nc::dnsExchange(silentOverTCP.addr(), "example.com", 1, deadline)); }},
      {"dnsExchangeUDP", [&] { return reasonOf(nc::dnsExchangeUDP(silent.addr(), 7, query, deadline)); }},
      {"dnsExchangeTCP", [&] { return reasonOf(nc::dnsExchangeTCP(silentOverTCP.addr(), 7, query, deadline)); }},
      {"ask", [&] { return reasonOf(nc::ask("ns1", silent.addr(), "example.com", 1, deadline)); }},
      {"ask together",
       [&] {
         dnsFake answering(udpSends({goodReply}));
         auto answers = nc::askTogether(
             {{"ns1", answering.addr(), "a.example.com", 1}, {"ns2", silent.addr(), "a.example.com", 1}}, deadline);
         return answers.size() == 2 && !answers[0].Err ? reasonOf(answers[1]) : std::nullopt;
       }},
  };
  for (const auto& r : rows) {
    const auto start = std::chrono::steady_clock::now();
    const auto reason = r.reason();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reason, "it did not answer within 250ms") << r.rule;
    EXPECT_GE(took, deadline) << r.rule;
    EXPECT_LT(took, 2s) << r.rule << ": the deployed deadline was waited";
  }
}

// --- Judging an answer ------------------------------------------------------------------

fakeRR soa(std::uint32_t ttl, std::uint32_t minimum) {
  return {"example.com", 6, ttl, nctest::soaData("ns1.example.com", "hostmaster.example.com", minimum)};
}

TEST(Ask, Judgements) {
  struct row {
    const char* rule;
    std::function<fakeMessage(const dnsQuery&)> reply;
    std::optional<std::string> err;
    bool noName = false;
  };
  auto base = [](const dnsQuery& q) { return replyTo(q); };
  const std::vector<row> rows = {
      {"REFUSED with AA", [&](const dnsQuery& q) { auto m = base(q); m.rcode = 5; return m; }, "it answered error code 5"},
      {"SERVFAIL with AA", [&](const dnsQuery& q) { auto m = base(q); m.rcode = 2; return m; }, "it answered error code 2"},
      {"SERVFAIL without AA",
       [&](const dnsQuery& q) { auto m = base(q); m.rcode = 2; m.aa = false; return m; }, "it answered error code 2"},
      {"no AA", [&](const dnsQuery& q) { auto m = base(q); m.aa = false; return m; }, "its answer was not authoritative"},
      {"NXDOMAIN without AA",
       [&](const dnsQuery& q) { auto m = base(q); m.rcode = 3; m.aa = false; return m; }, "its answer was not authoritative"},
      {"NXDOMAIN with AA",
       [&](const dnsQuery& q) { auto m = base(q); m.rcode = 3; m.authority = {soa(3600, 300)}; return m; },
       std::nullopt, true},
      {"SOA TTL below its MINIMUM",
       [&](const dnsQuery& q) { auto m = base(q); m.authority = {soa(60, 300)}; return m; }, std::nullopt, false},
      {"the last SOA counts",
       [&](const dnsQuery& q) { auto m = base(q); m.authority = {soa(100, 100), soa(900, 900)}; return m; },
       std::nullopt, false},
  };
  for (const auto& r : rows) {
    dnsFake server([&](const dnsQuery& q) { return std::vector<bytes>{nctest::wire(r.reply(q))}; });
    auto a = nc::ask("ns1.example.com", server.addr(), "www.example.com", 1);
    EXPECT_EQ(a.Server.Name, "ns1.example.com") << r.rule;
    EXPECT_EQ(a.Server.Addr, server.addr()) << r.rule;
    EXPECT_EQ(reasonOf(a), r.err) << r.rule;
    EXPECT_EQ(a.NoName, r.noName) << r.rule;
    EXPECT_TRUE(a.Records.empty() && a.Other.empty()) << r.rule;
  }
}

TEST(Ask, EachWayOfFailingHasItsReason) {
  auto unreadableOverTCP = [](const dnsQuery&) { return std::vector<bytes>{nctest::framed({0, 1, 2})}; };
  dnsFake silent(nullptr);
  dnsFake truncatingNoTCP(udpSends({truncated}), nullptr, {.tcp = false});
  dnsFake truncatingBadTCP(udpSends({truncated}), unreadableOverTCP);
  dnsFake answering(udpSends({goodReply}));
  struct row {
    const char* rule;
    std::string addr;
    std::string name;
    std::string err;
  };
  const std::vector<row> rows = {
      {"no address", "", "example.com", "its address could not be found"},
      {"port refused", nctest::closedAddr(), "example.com", refused},
      {"silent", silent.addr(), "example.com", timedOut},
      {"truncated, nothing on TCP", truncatingNoTCP.addr(), "example.com", "it could not be reached over TCP"},
      {"truncated, unreadable over TCP", truncatingBadTCP.addr(), "example.com", unreadable},
      {"a name that cannot be asked", answering.addr(), "a..example.com", "\"a..example.com\" is not a domain name"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(reasonOf(nc::ask("ns1.example.com", r.addr, r.name, 1, shortDeadline)), r.err) << r.rule;
}

TEST(Ask, FailuresCarryNothingElse) {
  auto a = nc::ask("ns9.example.com", "", "example.com", 1);
  EXPECT_EQ(reasonOf(a), "its address could not be found");
  EXPECT_EQ(a.Server.Name, "ns9.example.com");
  EXPECT_FALSE(a.NoName);
}

TEST(Ask, SortsRecordsByOwnerAndType) {
  // Asked for A at www: the CNAME there goes to Other, the target's A further
  // down the chain and a record at another name are dropped; owner names in
  // upper case and an asked name with a trailing dot still match.
  dnsFake server([](const dnsQuery& q) {
    auto m = replyTo(q, {{"WWW.Example.COM", 5, 300, nctest::nameData("target.example.net")},
                         aRecord("target.example.net", "192.0.2.9"),
                         aRecord("www.EXAMPLE.com", "192.0.2.1", 60),
                         {"www.example.com", 16, 60, nctest::txtData({"t"})},
                         aRecord("www.example.com", "192.0.2.2", 61),
                         aRecord("other.example.com", "192.0.2.3")});
    m.authority = {soa(3600, 300)};
    return std::vector<bytes>{nctest::wire(m)};
  });
  auto a = nc::ask("ns1", server.addr(), "WWW.example.com.", 1);
  ASSERT_FALSE(a.Err.has_value()) << nc::dnsFailureText(*a.Err);
  ASSERT_EQ(a.Records.size(), 2u);
  EXPECT_EQ(a.Records[0].Value, "192.0.2.1");
  EXPECT_EQ(a.Records[1].Value, "192.0.2.2");
  ASSERT_EQ(a.Other.size(), 2u);
  EXPECT_EQ(a.Other[0].Type, 5);
  EXPECT_EQ(a.Other[0].Value, "target.example.net");
  EXPECT_EQ(a.Other[1].Type, 16);
  EXPECT_FALSE(a.NoName);
}

// --- Asking together ------------------------------------------------------------------

TEST(AskTogether, EachReplyGoesToItsOwnQuestion) {
  // Four questions to one server and one to another, all at once: both
  // servers hold their replies until all five have arrived. Before each
  // real reply the first server sends decoys that carry another ID, one of
  // them the ID of another question to the same server; one question is
  // truncated over UDP and answered over TCP.
  auto gate = std::make_shared<nctest::replyGate>(5);
  std::mutex idsMutex;
  std::vector<std::uint16_t> ids;  // of the questions the first server has had
  auto decoy = [&](const dnsQuery& q, std::uint16_t id) {
    auto m = replyTo(q, {aRecord(q.name, "192.0.2.66")});
    m.id = id;
    return nctest::wire(m);
  };
  auto otherQuestionsID = [&](const dnsQuery& q) {
    std::lock_guard lock(idsMutex);
    ids.push_back(q.id);
    for (auto id : ids)
      if (id != q.id) return id;
    return static_cast<std::uint16_t>(q.id ^ 0x8000);
  };
  dnsFake first(
      [&](const dnsQuery& q) {
        if (q.name == "big.example.com") return std::vector<bytes>{truncated(q)};
        auto m = replyTo(q, {aRecord(q.name, q.name == "a.example.com" ? "192.0.2.1" : "192.0.2.2")});
        if (q.type == 16) m.answer = {{q.name, 16, 300, nctest::txtData({"text of " + q.name})}};
        return std::vector<bytes>{decoy(q, otherQuestionsID(q)), decoy(q, static_cast<std::uint16_t>(q.id + 1)),
                                  nctest::wire(m)};
      },
      [](const dnsQuery& q) {
        return std::vector<bytes>{nctest::framed(nctest::wire(replyTo(q, {aRecord(q.name, "192.0.2.3")})))};
      },
      {.gate = gate});
  dnsFake second([](const dnsQuery& q) { return std::vector<bytes>{goodReply(q)}; }, nullptr, {.gate = gate});
  auto answers = nc::askTogether({{"ns1", first.addr(), "a.example.com", 1},
                                  {"ns1", first.addr(), "a.example.com", 16},
                                  {"ns1", first.addr(), "big.example.com", 1},
                                  {"ns2", second.addr(), "b.example.com", 1},
                                  {"ns1", first.addr(), "b.example.com", 1}});
  ASSERT_EQ(answers.size(), 5u);
  auto only = [](const nc::serverAnswer& a) {
    if (a.Err) return "error: " + nc::dnsFailureText(*a.Err);
    std::string out = a.Server.Name;
    for (const auto& r : a.Records) out += " " + r.Value;
    return out;
  };
  EXPECT_EQ(only(answers[0]), "ns1 192.0.2.1");
  EXPECT_EQ(only(answers[1]), "ns1 text of a.example.com");
  EXPECT_EQ(only(answers[2]), "ns1 192.0.2.3") << "over TCP after the truncated reply";
  EXPECT_EQ(only(answers[3]), "ns2 192.0.2.1");
  EXPECT_EQ(only(answers[4]), "ns1 192.0.2.2");
  std::size_t overTCP = 0;
  for (const auto& q : first.queries()) overTCP += q.tcp;
  EXPECT_EQ(overTCP, 1u);
}

TEST(AskTogether, OneFailureStaysWithItsQuestion) {
  // A silent server, a refused port and a server without an address beside
  // one that answers: each outcome is its question's own, and the silent
  // one costs one deadline for all.
  dnsFake silent(nullptr);
  dnsFake answering(udpSends({goodReply}));
  const auto start = std::chrono::steady_clock::now();
  auto answers = nc::askTogether({{"silent", silent.addr(), "a.example.com", 1},
                                  {"refusing", nctest::closedAddr(), "a.example.com", 1},
                                  {"nowhere", "", "a.example.com", 1},
                                  {"silent", silent.addr(), "b.example.com", 1},
                                  {"answering", answering.addr(), "a.example.com", 1}},
                                 500ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(reasonOf(answers[0]), "it did not answer within 500ms");
  EXPECT_EQ(reasonOf(answers[1]), refused);
  EXPECT_EQ(reasonOf(answers[2]), "its address could not be found");
  EXPECT_EQ(reasonOf(answers[3]), "it did not answer within 500ms");
  EXPECT_FALSE(answers[4].Err.has_value());
  EXPECT_EQ(answers[4].Records.size(), 1u);
  EXPECT_EQ(silent.queries().size(), 2u);
  EXPECT_LT(took, 900ms) << "the deadlines run side by side";
}

TEST(AskTogether, EverythingEndsWithinTheTimeGiven) {
  // More questions to a silent server than can be in flight at once, and
  // less time than their turns would take: those asked wait out their
  // deadline, those whose turn has not come when the time is up are not
  // asked, and the whole ends at most one deadline after the time given.
  dnsFake silent(nullptr);
  std::vector<nc::question> questions(2000, {"silent", silent.addr(), "a.example.com", 1});
  const auto start = std::chrono::steady_clock::now();
  auto answers = nc::askTogether(questions, shortDeadline, 400ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(answers.size(), questions.size());
  EXPECT_EQ(reasonOf(answers.front()), timedOut);
  EXPECT_EQ(reasonOf(answers.back()), "there was no time left to ask it");
  for (const auto& a : answers) {
    const auto reason = reasonOf(a).value_or("answered");
    EXPECT_TRUE(reason.starts_with("it did not answer within ") || reason == "there was no time left to ask it")
        << reason;
  }
  EXPECT_LT(silent.queries().size(), questions.size());
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 400ms + shortDeadline + 800ms) << "the turns of every question were waited";
}

// The hand-written reply to a query: the header with the query's ID, the
// flags and counts given, then the sections' bytes as they stand.
bytes handWritten(const dnsQuery& q, std::uint16_t flags, std::uint16_t questions, std::uint16_t answers,
                  std::uint16_t authorities, const bytes& sections) {
  bytes b = {static_cast<std::uint8_t>(q.id >> 8), static_cast<std::uint8_t>(q.id),
             static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags),
             0, static_cast<std::uint8_t>(questions), 0, static_cast<std::uint8_t>(answers),
             0, static_cast<std::uint8_t>(authorities), 0, 0};
  b.insert(b.end(), sections.begin(), sections.end());
  return b;
}

TEST(AskTogether, AReplyOnTheQuestionsSocketWithItsIDIsItsReply) {
  // Whatever a reply repeats of the question (nothing, as some servers send
  // with FORMERR or an empty answer; another name; another type; two
  // questions), the reply that comes on the question's own socket with its
  // ID is judged as its answer, over UDP and over TCP alike.
  auto question = [](std::string_view name, std::uint16_t type) {
    bytes b = nctest::wireName(name);
    b.insert(b.end(), {0, static_cast<std::uint8_t>(type), 0, 1});
    return b;
  };
  // An A record for a.example.com, 192.0.2.1, TTL 300.
  bytes answer = nctest::wireName("a.example.com");
  answer.insert(answer.end(), {0, 1, 0, 1, 0, 0, 1, 0x2c, 0, 4, 192, 0, 2, 1});
  // The zone's SOA: TTL 3600, MINIMUM 300.
  bytes soa = nctest::wireName("example.com");
  const bytes soaData = nctest::soaData("ns1.example.com", "hostmaster.example.com", 300);
  soa.insert(soa.end(), {0, 6, 0, 1, 0, 0, 0x0e, 0x10, 0, static_cast<std::uint8_t>(soaData.size())});
  soa.insert(soa.end(), soaData.begin(), soaData.end());
  auto concat = [](std::vector<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };

  struct row {
    const char* rule;
    std::function<bytes(const dnsQuery&)> reply;
    std::string outcome;
  };
  const std::vector<row> rows = {
      {"FORMERR without a question", [&](const dnsQuery& q) { return handWritten(q, 0x8401, 0, 0, 0, {}); },
       "error: it answered error code 1"},
      {"an empty answer without a question", [&](const dnsQuery& q) { return handWritten(q, 0x8400, 0, 0, 0, {}); },
       "no records"},
      {"no such name without a question",
       [&](const dnsQuery& q) { return handWritten(q, 0x8403, 0, 0, 1, soa); }, "no such name"},
      {"the answer without a question", [&](const dnsQuery& q) { return handWritten(q, 0x8400, 0, 1, 0, answer); },
       "192.0.2.1"},
      {"another name repeated",
       [&](const dnsQuery& q) { return handWritten(q, 0x8400, 1, 1, 0, concat({question("b.example.com", 1), answer})); },
       "192.0.2.1"},
      {"another type repeated",
       [&](const dnsQuery& q) {
         return handWritten(q, 0x8400, 1, 1, 0, concat({question("a.example.com", 28), answer}));
       },
       "192.0.2.1"},
      {"two questions repeated",
       [&](const dnsQuery& q) {
         return handWritten(q, 0x8400, 2, 1, 0,
                            concat({question("a.example.com", 1), question("c.example.com", 16), answer}));
       },
       "192.0.2.1"},
  };
  auto outcome = [](const nc::serverAnswer& a) -> std::string {
    if (a.Err) return "error: " + nc::dnsFailureText(*a.Err);
    if (a.NoName) return "no such name";
    if (a.Records.empty()) return "no records";
    return a.Records.front().Value;
  };
  for (const auto& r : rows) {
    for (const bool overTCP : {false, true}) {
      const auto truncatedWithoutQuestion = [](const dnsQuery& q) { return handWritten(q, 0x8600, 0, 0, 0, {}); };
      dnsFake server(overTCP ? udpSends({truncatedWithoutQuestion}) : udpSends({r.reply}),
                     [&](const dnsQuery& q) { return std::vector<bytes>{nctest::framed(r.reply(q))}; });
      const auto answers = nc::askTogether({{"ns1", server.addr(), "a.example.com", 1}}, shortDeadline);
      EXPECT_EQ(outcome(answers.front()), r.outcome) << r.rule << (overTCP ? ", over TCP" : ", over UDP");
    }
  }
}

TEST(AskTogether, QuestionsBeyondTheDescriptorLimitWaitForOne) {
  // In a child whose descriptor limit leaves a few free, or none: forty
  // questions to a server that answers each at once. With a few free, each
  // question waits for another's descriptor and every one is answered; with
  // none that the questions can free, they give up after one deadline.
  dnsFake server(udpSends({goodReply}));
  struct row {
    const char* rule;
    int free;
    std::string outcome;
  };
  const std::vector<row> rows = {
      {"three free", 3, "40 answered"},
      {"none free", 0, "40 could not be reached"},
  };
  for (const auto& r : rows) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // Every descriptor below the limit is taken but the last `free`.
      int highest = 0;
      for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) highest = fd;
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = static_cast<rlim_t>(highest + 1 + r.free);
      for (int fd = 0; fd <= highest; ++fd)
        if (::fcntl(fd, F_GETFD) == -1) ::dup2(fds[1], fd);  // fill the gaps
      std::string out = "no limit";
      if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
        const auto answers = nc::askTogether(
            std::vector<nc::question>(40, {"ns1", server.addr(), "a.example.com", 1}), shortDeadline);
        std::map<std::string, int> counts;
        for (const auto& a : answers) ++counts[a.Err ? nc::dnsFailureText(*a.Err) : "answered"];
        out.clear();
        for (const auto& [what, n] : counts)
          out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + (what.starts_with("it ") ? what.substr(3) : what);
      }
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(got, r.outcome) << r.rule;
  }
}

// --- Small helpers ------------------------------------------------------------------------

TEST(ServerHelpers, NamesNegativeTTL) {
  EXPECT_EQ(nc::serverNames({{"b", "x"}, {"a", ""}, {"b", "y"}}), (std::vector<std::string>{"b", "a", "b"}));
  auto soaRR = [](std::uint32_t ttl, std::uint32_t minimum) {
    nc::rr r;
    r.Type = 6;
    r.TTL = ttl;
    r.SOAMin = minimum;
    return r;
  };
  EXPECT_EQ(nc::negativeTTL(soaRR(3600, 300)), 300);
  EXPECT_EQ(nc::negativeTTL(soaRR(60, 300)), 60);
  EXPECT_EQ(nc::negativeTTL(soaRR(0xffffffffu, 0xfffffffeu)), 0xfffffffeLL);
}

// --- Finding the servers ----------------------------------------------------------------------

// A child process inside a network namespace of its own, where only
// loopback exists, with /etc/resolv.conf replaced by the given text.
struct isolatedChild {
  pid_t pid = -1;
  int output = -1;                       // the read end of what the child writes
  std::unique_ptr<nctest::tempDir> dir;  // holds resolv.conf until the child has bound it
};

isolatedChild startIsolated(const std::function<std::string()>& body,
                            const std::string& resolvText = "nameserver 127.0.0.1\noptions attempts:1 timeout:2\n") {
  auto dir = std::make_unique<nctest::tempDir>();
  const std::string resolvConf = dir->path + "/resolv.conf";
  std::ofstream(resolvConf) << resolvText;
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "SKIP";
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0) {
      int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      ifreq ifr{};
      std::strcpy(ifr.ifr_name, "lo");
      ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
      if (s >= 0 && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0) out = body();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  return {pid, fds[0], std::move(dir)};
}

// What the child wrote, or nothing when no such namespace can be made here.
// A child that has not finished within the limit is killed and gives
// "TIMEOUT", so that a look-up that never ends fails the test instead of
// hanging it.
std::optional<std::string> finishIsolated(isolatedChild& child, std::chrono::seconds limit = 60s) {
  if (child.pid < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{child.output, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ::kill(child.pid, SIGKILL);
      out = "TIMEOUT";
      break;
    }
    const ssize_t n = ::read(child.output, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(child.output);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  if (out == "SKIP") return std::nullopt;
  return out;
}

std::optional<std::string> inIsolatedNetwork(const std::function<std::string()>& body) {
  auto child = startIsolated(body);
  return finishIsolated(child);
}

std::string describe(const nc::serverList& servers) {
  std::ostringstream out;
  for (const auto& s : *servers) out << s.Name << "=" << s.Addr << ";";
  return out.str();
}

TEST(LookupAuthServers, ThroughTheSystemResolver) {
  auto got = inIsolatedNetwork([] {
    auto zone = std::make_shared<nctest::fakeZone>("example.test");
    zone->set({{"example.test", 2, 300, nctest::nameData("ns2.example.test")},
              {"example.test", 2, 300, nctest::nameData("NS1.Example.TEST")},
              {"example.test", 2, 300, nctest::nameData("both.example.test")},
              {"example.test", 2, 300, nctest::nameData("ns1.example.test")},  // duplicates stay
              {"example.test", 2, 300, nctest::nameData("")},                  // the root: dropped
              {"example.test", 2, 300, nctest::nameData("v6.example.test")},
              aRecord("ns1.example.test", "127.0.0.11"),
              aRecord("ns2.example.test", "127.0.0.12"),
              {"both.example.test", 28, 300, nctest::addressData("::1")},
              aRecord("both.example.test", "127.0.0.13"),
              {"v6.example.test", 28, 300, nctest::addressData("2001:db8::53")}});
    dnsFake server(nctest::fakeZone::script(zone), nctest::fakeZone::script(zone), {.port = 53});
    // The resolver lists ::1 before 127.0.0.13 (RFC 6724's default
    // precedence), so the IPv4 address is taken though it comes second.
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    std::string first = "none;";
    if (::getaddrinfo("both.example.test", nullptr, &hints, &list) == 0) {
      first = list->ai_family == AF_INET6 ? "IPv6 first;" : "IPv4 first;";
      ::freeaddrinfo(list);
    }
    return first + describe(nc::lookupAuthServers("example.test"));
  });
  if (!got) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(*got,
            "IPv6 first;"
            "both.example.test=127.0.0.13:53;"
            "ns1.example.test=127.0.0.11:53;ns1.example.test=127.0.0.11:53;"
            "ns2.example.test=127.0.0.12:53;"
            "v6.example.test=[2001:db8::53]:53;");
}

TEST(LookupAuthServers, FallsBackToTheRegistrarsServers) {
  auto got = inIsolatedNetwork([] {
    // The domain's NS look-up fails, and so do the addresses of the fallback
    // servers.
    dnsFake server([](const dnsQuery& q) {
      auto m = replyTo(q);
      m.rcode = 2;
      return std::vector<bytes>{nctest::wire(m)};
    }, nullptr, {.port = 53});
    return describe(nc::lookupAuthServers("broken.test"));
  });
  if (!got) GTEST_SKIP() << "no network namespace can be made here";
  auto names = nc::fallbackNameServers();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(*got, names[0] + "=;" + names[1] + "=;");
}

TEST(LookupAuthServers, AStalledResolverMeetsTheDeadline) {
  // A resolver that answers over UDP with the TC flag set and then holds or
  // drips the TCP answer: glibc waits on such a TCP answer without a limit of
  // its own. The NS look-up gives up at its deadline and the registrar's
  // servers take the domain's place; an address look-up that stalls leaves
  // its server without an address. The resolver keeps glibc's default time
  // limits. Each case runs in a namespace of its own, all at once, with a
  // short deadline: the deployed one is as much a constant as this.
  constexpr auto deadline = 1000ms;
  auto fallback = nc::fallbackNameServers();
  std::sort(fallback.begin(), fallback.end());
  auto answerFrom = [](std::function<std::vector<fakeRR>(const dnsQuery&)> records) {
    return [records](const dnsQuery& q) { return nctest::wire(replyTo(q, records(q))); };
  };
  auto truncatedFor = [](std::uint16_t stalledType, std::function<bytes(const dnsQuery&)> otherwise) {
    return [stalledType, otherwise](const dnsQuery& q) {
      const bool stall = stalledType == 0 ? q.type == 1 || q.type == 28 : q.type == stalledType;
      return std::vector<bytes>{stall ? truncated(q) : otherwise(q)};
    };
  };
  // Every address asked for is 127.0.0.21; no IPv6 ones.
  auto addresses = answerFrom([](const dnsQuery& q) {
    return q.type == 1 ? std::vector<fakeRR>{aRecord(q.name, "127.0.0.21")} : std::vector<fakeRR>{};
  });
  auto nsRecords = [](const dnsQuery& q) {
    return std::vector<fakeRR>{{q.name, 2, 300, nctest::nameData("ns2." + q.name)},
                               {q.name, 2, 300, nctest::nameData("ns1." + q.name)}};
  };
  // The whole framed NS answer, one byte at a time.
  auto dripped = [nsRecords](const dnsQuery& q) {
    std::vector<bytes> runs;
    for (auto b : nctest::framed(nctest::wire(replyTo(q, nsRecords(q))))) runs.push_back({b});
    return runs;
  };

  struct row {
    const char* rule;
    std::string domain;
    nctest::dnsScript udp;
    nctest::dnsScript tcp;  // none: held
    std::chrono::milliseconds tcpPause;
    std::string servers;
  };
  const std::vector<row> rows = {
      {"NS answer held", "held.test", truncatedFor(2, addresses), nullptr, 20ms,
       fallback[0] + "=127.0.0.21:53;" + fallback[1] + "=127.0.0.21:53;"},
      {"NS answer dripped", "drip.test", truncatedFor(2, addresses), dripped, 1000ms,
       fallback[0] + "=127.0.0.21:53;" + fallback[1] + "=127.0.0.21:53;"},
      {"address answers held", "slow.test", truncatedFor(0, answerFrom(nsRecords)), nullptr, 20ms,
       "ns1.slow.test=;ns2.slow.test=;"},
  };
  std::vector<isolatedChild> children;
  for (const auto& r : rows)
    children.push_back(startIsolated(
        [&r] {
          dnsFake resolver(r.udp, r.tcp, {.port = 53, .tcpPause = r.tcpPause});
          const auto start = std::chrono::steady_clock::now();
          auto servers = nc::lookupAuthServers(r.domain, deadline);
          const auto took =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
          const auto queries = resolver.queries();
          const bool overTCP = std::any_of(queries.begin(), queries.end(), [](const dnsQuery& q) { return q.tcp; });
          return std::to_string(took.count()) + (overTCP ? " tcp " : " udp ") + describe(servers);
        },
        "nameserver 127.0.0.1\n"));
  std::vector<std::optional<std::string>> outputs;
  for (auto& child : children) outputs.push_back(finishIsolated(child, 30s));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!outputs[i]) GTEST_SKIP() << "no network namespace can be made here";
    std::istringstream words(*outputs[i]);
    long long ms = 0;
    std::string leg, servers;
    words >> ms >> leg >> servers;
    EXPECT_EQ(servers, rows[i].servers) << rows[i].rule << ": " << *outputs[i];
    EXPECT_EQ(leg, "tcp") << rows[i].rule << ": the resolver was held over TCP";
    // The deadline of the one look-up that stalls.
    EXPECT_GE(ms, deadline.count() - 100) << rows[i].rule;
    EXPECT_LT(ms, deadline.count() + 2000) << rows[i].rule;
  }
}

}  // namespace
