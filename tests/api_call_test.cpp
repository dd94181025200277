// `call` and `address` of the API client against the fake Namecheap server:
// the failure texts, the envelope, the form on the wire, the endpoints, the
// client address and its sources, HTTPS and the answer's size bound.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <thread>
#include <utility>

#include <openssl/ssl.h>

#include "fake_namecheap.h"
#include "harness.h"
#include "json.h"
#include "raw_tls.h"
#include "clock.h"
#include "plugin.h"
#include "test_run.h"
#include "testcerts.h"
#include "world.h"

namespace {

using namespace std::chrono_literals;

// Drives the plugin's API client against servers that the tests start themselves, then checks what
// it returned, what arrived on the wire and what stands in the call log file. Most tests share a
// fixture with a fake Namecheap and a plugin on a fake clock: a test changes the plugin's secrets,
// settings or environment, builds the client anew with `newClient`, arranges the next answers and
// calls. Tests that need a certificate or broken bytes build their own server, and the last two
// run the command as a child process, because what they check depends on its environment.
const std::string allowedIp = "198.51.100.7";
// The text for HTTP 405, which Namecheap's limit is answered with here; it stands in place of the
// plain "answered HTTP" text that a 500 gives.
const std::string limitText =
    "Namecheap refused the call for its limit of 20 calls a minute, 700 an hour and 8,000 a day, which every member "
    "and tool using this account shares";
// Told as a refusal and not as an API error, since no call was made: a person has to act before a
// call can go out.
const std::string notFoundText =
    "This computer's internet address could not be found from the address service; a person sets it as the "
    "Whitelisted IP of the namecheap connection in Team settings, Connections.";

// One canned answer and what `call` must make of it. `expectAnswers` compares the error text
// whole, so trimming and punctuation count.
struct envelopeCase {
  const char* rule;
  std::string body;
  std::string error;  // empty: the call succeeds
};

// Members are destroyed in reverse order, so the plugin goes before the clock, the fake server and
// the directory it was started with. Keep `p` declared after those three.
struct apiCall : ::testing::Test {
  nctest::tempDir dir;
  nctest::fakeNamecheap fake;
  nctest::fakeClock clock;
  nc::plugin p;
  std::vector<std::string> lines;

  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test's body, so no test runs against a server
    // that did not start.
    ASSERT_TRUE(fake.start());
    nctest::startRun(p, {.out = [this](std::string_view l) { lines.emplace_back(l); },
                         .time = clock.get(),
                         .env = nctest::deploymentFor(fake),
                         .dir = dir.path,
                         .sec = {"alice", fake.account().ApiKey, allowedIp}});
  }

  // Goes through `call`, which makes one try. The tests that arrange a fault for a single request
  // rely on that: a second try would get a good answer and hide the fault.
  nc::result<nc::apiResponse> getList() {
    return p.api->call("namecheap.domains.getList", {{"PageSize", "100"}, {"Page", "1"}});
  }
  // Each canned answer in turn: read, or failing with its text.
  void expectAnswers(std::span<const envelopeCase> cases) {
    // Uses no fatal assertion, so one wrong answer does not keep the later cases from running.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.rule);
      fake.cannedAnswers({c.body});
      auto r = getList();
      if (c.error.empty()) {
        EXPECT_TRUE(r) << (r ? "" : nc::message(r.error()));
      } else if (r) {
        ADD_FAILURE() << "the answer was read";
      } else {
        EXPECT_EQ(nc::message(r.error()), c.error);
      }
    }
  }
  // The log's raw text, so that tests can compare stamps and their order exactly. A file that does
  // not exist reads as an empty string.
  std::string callLog() const {
    std::ifstream in(dir.path + "/namecheap-calls.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The address service and the API are served by the same fake, so lookups are told from calls by
  // their path. A comparison adds 1 or 0 to the count.
  std::size_t addressLookups() const {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r.path == "/ip";
    return n;
  }
};

// Wraps the given elements in an answer with status OK, so that an error in reading it can only
// come from those elements.
std::string okList(std::string_view inner) {
  return R"(<?xml version="1.0" encoding="utf-8"?><ApiResponse Status="OK" xmlns="http://api.namecheap.com/xml.response"><Errors /><CommandResponse Type="namecheap.domains.getList">)" +
         std::string(inner) + "</CommandResponse></ApiResponse>";
}

// --- Failures ----------------------------------------------------------------

using nc::callOutcome;

// `arrange` gets the fixture itself and may change its server, secrets or environment, or make
// calls of its own. The outcome is compared only where the error is an API error, so the refusal's
// row leaves it at its default.
struct failureCase {
  const char* rule;
  std::function<void(apiCall&)> arrange;
  bool isRefusal;
  std::string text;
  callOutcome outcome = callOutcome::answered;  // of an apiError
};

// Each row starts from the same working state, breaks one thing and makes one call. The outcome
// matters as much as the text: `notSent` says that nothing reached Namecheap, `answerLost` that
// the call may have been carried out, and `answered` that Namecheap's reply is known.
TEST_F(apiCall, EveryFailureGivesItsText) {
  const failureCase cases[] = {
      {"connection refused", [](apiCall& t) { t.p.env.productionEndpoint = "http://127.0.0.1:1/xml.response"; },
       false, "Namecheap's API could not be reached", callOutcome::notSent},
      {"no answer head within the time-out",
       [](apiCall& t) {
         // The fake holds its answer back for 3 s of real time while the client gives up after 300
         // ms. The request did go out, so the outcome is `answerLost` and not `notSent`.
         t.fake.misbehave({nctest::fault::slowHead, 1, 3000ms});
         t.p.env.httpTimeout = 300ms;
       },
       false, "Namecheap's API could not be reached", callOutcome::answerLost},
      {"HTTP 500 whatever the body", [](apiCall& t) { t.fake.misbehave({nctest::fault::http500, 1}); }, false,
       "Namecheap's API answered HTTP 500", callOutcome::answerLost},
      {"HTTP 405 over Namecheap's limit",
       [](apiCall& t) {
         // The arranged call takes the one place in the minute, so the call under test is the
         // second and meets the limit.
         t.fake.limitCallsPerMinute(1);
         ASSERT_TRUE(t.getList());
       },
       false, limitText},
      {"body broken off by the time-out after the head",
       [](apiCall& t) {
         // The head arrives within the 500 ms and the body does not. With a head seen, the text
         // says that the answer could not be read, not that the API could not be reached.
         t.fake.misbehave({nctest::fault::slowBody, 1, 3000ms});
         t.p.env.httpTimeout = 500ms;
       },
       false, "Namecheap's answer could not be read", callOutcome::answerLost},
      {"body that is no XML", [](apiCall& t) { t.fake.misbehave({nctest::fault::notXml, 1}); }, false,
       "Namecheap's answer could not be read", callOutcome::answerLost},
      {"answer one byte over 4 MiB",
       [](apiCall& t) { t.fake.misbehave({nctest::fault::oversize, 1, 0ms, 4 * 1024 * 1024 + 1}); }, false,
       "Namecheap's answer could not be read", callOutcome::answerLost},
      {"status ERROR without an Error element", [](apiCall& t) { t.fake.misbehave({nctest::fault::errorNoError, 1}); },
       false, "Namecheap answered error unknown: no reason given"},
      {"wrong API key", [](apiCall& t) { t.p.sec.APIKey = "not-the-key"; }, false,
       "Namecheap answered error 1011102: API Key is invalid or API access has not been enabled"},
      {"address not on the allow-list", [](apiCall& t) { t.p.sec.ClientIP = "203.0.113.9"; }, false,
       "Namecheap answered error 1011150: Invalid request IP: 203.0.113.9"},
      {"no client address from any source",
       [](apiCall& t) {
         // With the connection's address gone and the service answering 503, no source is left and
         // the call ends before it is sent.
         t.p.sec.ClientIP.clear();
         t.fake.setAddressAnswer(503, "");
       },
       true, notFoundText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // Undoes what the previous row may have changed: the fault, the limit, the address answer, the
    // secrets and the environment. A new field that a row changes has to be reset here too.
    fake.misbehave({});
    fake.limitCallsPerMinute(0);
    fake.setAddressAnswer(200, allowedIp);
    p.sec = {"alice", fake.account().ApiKey, allowedIp};
    p.env = nctest::deploymentFor(fake);
    // Needed before `arrange`, since a row may call with it; the client left from the previous row
    // was built from that row's broken settings.
    p.api = nc::newClient(p);
    c.arrange(*this);
    p.api = nc::newClient(p);  // calling with what the case arranged
    // Counted after `arrange`, so that a call the row made for itself is not taken for the one
    // under test.
    const std::size_t before = fake.calls().size();
    auto r = getList();
    ASSERT_FALSE(r);
    EXPECT_EQ(nc::isRefusal(r.error()), c.isRefusal);
    EXPECT_EQ(nc::message(r.error()), c.text);
    // Null for the refusal, which has no outcome and sent no request to wait for.
    if (const nc::apiError* a = nc::asApiError(r.error())) {
      EXPECT_EQ(a->Outcome, c.outcome);
      // A request the client gave up on may reach the fake only now; it is
      // let in before the next case sets its fault, or it would take that
      // fault for its own and the next call would find none.
      const auto giveUp = std::chrono::steady_clock::now() + 5s;
      // A request that was not sent will not arrive, so it is not waited for. Where the fake has
      // already counted the call the loop ends at once, and the 5 s bound keeps a lost request
      // from hanging the test.
      while (a->Outcome != callOutcome::notSent && fake.calls().size() == before &&
             std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(1ms);
    }
  }
}

TEST_F(apiCall, OversizedAnswerIsCutNotBuffered) {
  // 64 MiB on offer: the client stops reading at 4 MiB, so the fake can only
  // have pushed that much plus what the sockets hold.
  fake.misbehave({nctest::fault::oversize, 1, 0ms, 64u * 1024 * 1024});
  auto r = getList();
  ASSERT_FALSE(r);
  EXPECT_EQ(nc::message(r.error()), "Namecheap's answer could not be read");
  // The bound lies well above the 4 MiB read, to leave 12 MiB for socket buffers, and well below
  // the 64 MiB offered, so a client that read the whole answer would fail here.
  EXPECT_LT(fake.paddedBytesSent(), 16u * 1024 * 1024);
}

// The other side of the size bound: 4,194,304 bytes are read, while the failure table shows that
// one byte more is not.
TEST_F(apiCall, AnswerOfExactlyFourMiBIsRead) {
  fake.misbehave({nctest::fault::oversize, 1, 0ms, 4 * 1024 * 1024});
  EXPECT_TRUE(getList());
}

// --- The envelope ------------------------------------------------------------

TEST_F(apiCall, EnvelopeStatusAndErrors) {
  // Added to some of the answers and left out of others, since the reader must accept the envelope
  // with or without Namecheap's namespace.
  const std::string ns = R"( xmlns="http://api.namecheap.com/xml.response")";
  // The rows keep apart two things that are easily confused: the status value is compared without
  // regard to case, while names are matched exactly. So `Status="ok"` succeeds, but `status="OK"`
  // counts as no status at all and gives the "error unknown" text. A number that is absent or
  // blank leaves the message alone, whereas an empty message still keeps its number and colon.
  const envelopeCase cases[] = {
      {"status ok in lower case", "<ApiResponse Status=\"ok\"" + ns + "/>", ""},
      {"status Ok in mixed case", "<ApiResponse Status=\"Ok\"" + ns + "/>", ""},
      {"errors of an OK answer are ignored",
       "<ApiResponse Status=\"OK\"><Errors><Error Number=\"1\">x</Error></Errors></ApiResponse>", ""},
      {"the root element's name does not matter", "<Anything Status=\"OK\"/>", ""},
      {"a namespace prefix does not matter",
       R"(<nc:ApiResponse xmlns:nc="http://api.namecheap.com/xml.response" nc:Status="ERROR"><nc:Errors><nc:Error nc:Number="2019166">Domain not found</nc:Error></nc:Errors></nc:ApiResponse>)",
       "Namecheap answered error 2019166: Domain not found"},
      {"attribute names are matched with case", "<ApiResponse status=\"OK\"/>",
       "Namecheap answered error unknown: no reason given"},
      {"number and message are trimmed",
       "<ApiResponse Status=\"ERROR\"><Errors><Error Number=\" 1011150 \">\n  Something else  \n</Error></Errors></ApiResponse>",
       "Namecheap answered error 1011150: Something else"},
      {"the first of several errors wins",
       "<ApiResponse Status=\"ERROR\"><Errors><Error Number=\"1\">first</Error><Error Number=\"2\">second</Error></Errors></ApiResponse>",
       "Namecheap answered error 1: first"},
      {"an error without a number is its message alone",
       "<ApiResponse Status=\"ERROR\"><Errors><Error>Too many requests</Error></Errors></ApiResponse>",
       "Too many requests"},
      {"a number of blanks counts as none",
       "<ApiResponse Status=\"ERROR\"><Errors><Error Number=\"  \">Too many requests</Error></Errors></ApiResponse>",
       "Too many requests"},
      {"an empty message stays empty",
       "<ApiResponse Status=\"ERROR\"><Errors><Error Number=\"2019166\"/></Errors></ApiResponse>",
       "Namecheap answered error 2019166: "},
      {"character data in CDATA",
       "<ApiResponse Status=\"ERROR\"><Errors><Error Number=\"5\"><![CDATA[a <b>]]></Error></Errors></ApiResponse>",
       "Namecheap answered error 5: a <b>"},
      {"a status other than OK", "<ApiResponse Status=\"WARNING\"/>",
       "Namecheap answered error unknown: no reason given"},
      {"paging with blanks around its numbers", okList("<Paging><TotalItems> 250 </TotalItems></Paging>"), ""},
      {"paging that is not an integer", okList("<Paging><TotalItems>many</TotalItems></Paging>"),
       "Namecheap's answer could not be read"},
      {"paging in decimal fraction", okList("<Paging><PageSize>2.5</PageSize></Paging>"),
       "Namecheap's answer could not be read"},
      {"not well-formed", "<ApiResponse Status=\"OK\"><Errors></ApiResponse>",
       "Namecheap's answer could not be read"},
      {"an empty body", "", "Namecheap's answer could not be read"},
      {"invalid UTF-8", "<ApiResponse Status=\"OK\"><Server>\xff\xfe</Server></ApiResponse>",
       "Namecheap's answer could not be read"},
  };
  expectAnswers(cases);
}

// Elements with the prefix `x:` are in Namecheap's namespace and those without it are in none, and
// both kinds are read. What sets `<Host>` apart from `<x:host>` is therefore its capital letter,
// not its prefix.
TEST_F(apiCall, EnvelopeFieldsByLocalName) {
  fake.cannedAnswers({R"(<?xml version="1.0" encoding="utf-8"?>
<x:ApiResponse xmlns:x="http://api.namecheap.com/xml.response" Status="OK">
  <x:CommandResponse Type="namecheap.domains.dns.getHosts">
    <x:DomainDNSGetHostsResult Domain="example.com" EmailType="MXE" IsUsingOurDNS="true">
      <x:host HostId="1" Name="www" Type="A" Address="10.0.0.2" MXPref="10" TTL="1200" IsActive="true" />
      <Host Name="ignored" Type="A" Address="10.0.0.9" />
    </x:DomainDNSGetHostsResult>
    <DomainDNSSetHostsResult IsSuccess="true" />
    <DomainGetListResult><Domain Name="example.com" IsOurDNS="false" /><Domain Name="example.net" /></DomainGetListResult>
    <Paging><TotalItems>2</TotalItems><CurrentPage>1</CurrentPage><PageSize>20</PageSize></Paging>
  </x:CommandResponse>
</x:ApiResponse>)"});
  auto r = getList();
  ASSERT_TRUE(r);
  // Attributes are kept as the text that was sent, so "true" and "1200" are compared as strings,
  // while the paging numbers are already integers.
  const auto& c = r->CommandResponse;
  EXPECT_EQ(c.Hosts.Domain, "example.com");
  EXPECT_EQ(c.Hosts.EmailType, "MXE");
  EXPECT_EQ(c.Hosts.IsUsingOurDNS, "true");
  ASSERT_EQ(c.Hosts.Hosts.size(), 1u);  // `Host` is not `host`
  EXPECT_EQ(c.Hosts.Hosts[0].Name, "www");
  EXPECT_EQ(c.Hosts.Hosts[0].Address, "10.0.0.2");
  EXPECT_EQ(c.Hosts.Hosts[0].TTL, "1200");
  EXPECT_EQ(c.SetHosts.IsSuccess, "true");
  // Fatal, as the next lines index into the list and would read past its end if a domain had been
  // dropped.
  ASSERT_EQ(c.Domains.size(), 2u);
  EXPECT_EQ(c.Domains[0].IsOurDNS, "false");
  EXPECT_EQ(c.Domains[1].Name, "example.net");
  EXPECT_EQ(c.Paging.TotalItems, 2);
  EXPECT_EQ(c.Paging.CurrentPage, 1);
  EXPECT_EQ(c.Paging.PageSize, 20);
}

// Only a well-formed answer is read: whatever a lenient reader would pass
// through (an undeclared entity, a control character) would otherwise reach
// the user's text. What XML allows around the root element still reads.
TEST_F(apiCall, AnswerMustBeWellFormedXml) {
  const std::string unreadable = "Namecheap's answer could not be read";
  // Builds an ERROR answer, so that a reader which let the bad message through would give
  // "Namecheap answered error 2019166: ..." and be told apart from one that refused the document.
  auto failing = [](std::string_view message) {
    return "<ApiResponse Status=\"ERROR\"><Errors><Error Number=\"2019166\">" + std::string(message) +
           "</Error></Errors></ApiResponse>";
  };
  // Each entity holds the one before it ten times: `a` is 10 characters, `b` 100, and so on to `g`
  // with 10,000,000. The message names `g` ten times, so a reader that expanded it would build
  // 100,000,000 characters from an answer far below the 4 MiB bound. The size bound alone
  // therefore does not stop it.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE ApiResponse [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
      "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]>" +
      failing("&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;");
  // A document type is refused even when it declares nothing, which covers declared, nested and
  // external entities alike. The last rows show what must still work: comments, instructions and
  // blanks after the root, the five predefined entities, and numeric references to permitted
  // characters. A CR LF pair inside the message comes out as a single LF, as XML's line-end rule
  // demands.
  const envelopeCase cases[] = {
      {"an entity that is never declared", failing("Domain&nbsp;not found"), unreadable},
      {"a bare ampersand", failing("Domain & more not found"), unreadable},
      {"a character reference to a control character", failing("Domain&#1;not found"), unreadable},
      {"a character reference to a non-character", failing("Domain&#xFFFE;not found"), unreadable},
      {"a raw control character", failing("Domain\x01not found"), unreadable},
      {"an attribute given twice", "<ApiResponse Status=\"OK\" Status=\"ERROR\"/>", unreadable},
      {"text after the root element", "<ApiResponse Status=\"OK\"/>trailing", unreadable},
      {"a second root element", "<ApiResponse Status=\"OK\"/><ApiResponse Status=\"OK\"/>", unreadable},
      {"a document type declaration", "<!DOCTYPE ApiResponse><ApiResponse Status=\"OK\"/>", unreadable},
      {"an entity declared in the document type",
       "<!DOCTYPE ApiResponse [<!ENTITY nf \"Domain not found\">]>" + failing("&nf;"), unreadable},
      {"entities that would grow tenfold at every level", laughs, unreadable},
      {"an external entity", "<!DOCTYPE ApiResponse [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>" + failing("&x;"),
       unreadable},
      {"comments, instructions and white space after the root",
       "<ApiResponse Status=\"OK\"/>\r\n<!-- PHX01 --><?trace id=\"7\"?>\n  ", ""},
      {"the predefined entities and character references",
       failing("&lt;Domain&gt; &amp; &quot;x&quot; &apos;y&apos; &#233;&#x20AC;"),
       "Namecheap answered error 2019166: <Domain> & \"x\" 'y' \u00e9\u20ac"},
      {"a tab and a line break inside a message", failing("Domain\tnot\r\nfound"),
       "Namecheap answered error 2019166: Domain\tnot\nfound"},
  };
  expectAnswers(cases);
}

// An error is classed by its number or by words in its message, whichever matches, and the message
// is compared without regard to case. The two classes are checked separately in each row, so an
// error that fell into both would show.
TEST(apiError, Classification) {
  struct row {
    const char* rule;
    nc::apiError e;
    bool access, address;
  };
  // The last row guards against matching by prefix: 10111020 begins with 1011102, the number for
  // an access problem, but is a different error.
  const row rows[] = {
      {"key number whatever the message", {"1011102", "something"}, true, false},
      {"api key in any case", {"", "The API KEY is wrong"}, true, false},
      {"apiuser in the message", {"2", "ApiUser missing"}, true, false},
      {"api access in the message", {"3", "API access has not been enabled"}, true, false},
      {"address number whatever the message", {"1011150", "something else"}, false, true},
      {"invalid request ip in any case", {"", "INVALID REQUEST IP: 1.2.3.4"}, false, true},
      {"neither", {"2019166", "Domain not found"}, false, false},
      {"too many login attempts is neither: setup would only make more", {"1017411", "Too many login attempts"},
       false, false},
      {"a number is matched whole", {"10111020", "x"}, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    EXPECT_EQ(r.e.accessProblem(), r.access);
    EXPECT_EQ(r.e.addressProblem(), r.address);
  }
}

// --- The form and the endpoint -------------------------------------------------

TEST_F(apiCall, FormOnTheWire) {
  // The values are chosen to break a careless encoder. In "x&y=z+1" a bare "&" would start another
  // pair and a bare "+" would be read as a blank, so they go out as %26 and %2B; "ü" goes out as
  // its two UTF-8 bytes, %C3%BC, and "~" stays as it is. Three names are ones that the client sets
  // itself, and the caller's values for them must be gone.
  ASSERT_TRUE(p.api->call("namecheap.domains.getList", {{"Zeta", "a b"},
                                                        {"alpha", "x&y=z+1"},
                                                        {"Beta", "\xc3\xbc~"},
                                                        {"Command", "namecheap.users.getBalances"},
                                                        {"ApiKey", "caller's key"},
                                                        {"ClientIp", "192.0.2.1"}}));
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  // Pairs in byte order of their names (upper case before lower case), a
  // blank as "+", the system's five values in place of the caller's.
  EXPECT_EQ(calls[0].body, "ApiKey=" + fake.account().ApiKey +
                               "&ApiUser=alice&Beta=%C3%BC~&ClientIp=198.51.100.7&Command=namecheap.domains.getList"
                               "&UserName=alice&Zeta=a+b&alpha=x%26y%3Dz%2B1");
}

// Both endpoints are on the same fake and differ in their path, so the path shows which one was
// chosen. The client is built after the setting is changed.
TEST_F(apiCall, SandboxSettingChoosesTheEndpoint) {
  for (bool sandbox : {false, true}) {
    SCOPED_TRACE(sandbox);
    fake.clearRequests();
    p.cfg.Sandbox = sandbox;
    p.api = nc::newClient(p);
    ASSERT_TRUE(getList());
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, sandbox ? "/sandbox/xml.response" : "/xml.response");
  }
}

TEST_F(apiCall, CallsShareOneConnection) {
  // Without an address of its own the client asks the address service first, so the test also
  // covers reuse between that lookup and the API calls.
  p.sec.ClientIP.clear();
  p.api = nc::newClient(p);
  ASSERT_TRUE(getList());
  ASSERT_TRUE(getList());
  const auto all = fake.requests();
  ASSERT_EQ(all.size(), 3u);  // the address service, then two calls
  // The remote port is the client's end of the connection; a new connection would normally come
  // from another port.
  EXPECT_EQ(all[1].remotePort, all[0].remotePort);
  EXPECT_EQ(all[2].remotePort, all[0].remotePort);
}

// --- The client address -------------------------------------------------------

struct addressCase {
  const char* rule;
  // The two sources that come before the address service, in the order in which they are tried.
  std::string connection, setting;
  int serviceStatus;
  std::string serviceBody;
  std::string address;  // empty: refused
  // Requests that reached the address service: 0 shows that an earlier source settled the matter,
  // and 3 that the lookup was tried again.
  std::size_t lookups;
};

TEST_F(apiCall, AddressSources) {
  // What is asked again is a failed status, not a useless answer: a 503 is tried three times even
  // though its body holds an address, while an IPv6 address, a page of HTML or an empty body ends
  // the search after one lookup. In the row with 400 blanks the body is 412 bytes long; what lies
  // past byte 256 is dropped and the address in front still counts.
  const addressCase cases[] = {
      {"the connection first, the service never asked", "198.51.100.7", "203.0.113.5", 200, "192.0.2.1", "198.51.100.7",
       0},
      {"the setting second", "", "198.51.100.7", 200, "192.0.2.1", "198.51.100.7", 0},
      {"the service, its line break removed", "", "", 200, "198.51.100.7\n", "198.51.100.7", 1},
      {"an IPv4-mapped answer in dotted form", "", "", 200, "::ffff:198.51.100.7", "198.51.100.7", 1},
      {"an answer cut at 256 bytes", "", "", 200, "198.51.100.7" + std::string(400, ' '), "198.51.100.7", 1},
      {"an IPv6 answer", "", "", 200, "2001:db8::7", "", 1},
      {"status 503, asked three times", "", "", 503, "198.51.100.7", "", 3},
      {"no address at all", "", "", 200, "<html>hello</html>", "", 1},
      {"an empty answer", "", "", 200, "", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // Lookups are counted per row, so the previous row's have to go first.
    fake.clearRequests();
    fake.setAddressAnswer(c.serviceStatus, c.serviceBody);
    p.sec.ClientIP = c.connection;
    p.cfg.ClientIP = c.setting;
    p.api = nc::newClient(p);
    // Asks for the address alone; no API call is made, so a failure here comes from the sources
    // and not from Namecheap's answer.
    auto a = p.api->address();
    if (c.address.empty()) {
      ASSERT_FALSE(a);
      EXPECT_TRUE(nc::isRefusal(a.error()));
      EXPECT_EQ(nc::message(a.error()), notFoundText);
    } else {
      ASSERT_TRUE(a) << nc::message(a.error());
      EXPECT_EQ(*a, c.address);
    }
    EXPECT_EQ(addressLookups(), c.lookups);
  }
}

TEST_F(apiCall, AddressFoundOnceIsKeptForTheRun) {
  p.sec.ClientIP.clear();
  p.api = nc::newClient(p);
  ASSERT_TRUE(getList());
  // From here on a second lookup would fail, so the next call can succeed only with the address
  // found before.
  fake.setAddressAnswer(503, "");
  ASSERT_TRUE(getList());
  EXPECT_EQ(addressLookups(), 1u);
  EXPECT_EQ(fake.calls().back().param("ClientIp"), allowedIp);
}

// A found address is kept, but a failure is not: the same client, without being built anew, must
// ask the service again on its next call.
TEST_F(apiCall, FailedLookupIsAskedAgain) {
  p.sec.ClientIP.clear();
  p.api = nc::newClient(p);
  fake.setAddressAnswer(503, "");
  ASSERT_FALSE(getList());
  fake.setAddressAnswer(200, allowedIp);
  ASSERT_TRUE(getList());
  EXPECT_EQ(addressLookups(), 4u);  // three tries, then one
}

// The address is settled before a stamp is written or a request sent. If the order were turned
// round, a call that was never made would use up room in the log.
TEST_F(apiCall, MissingAddressSendsAndLogsNothing) {
  p.sec.ClientIP.clear();
  p.env.addressService = "http://127.0.0.1:1/ip";
  p.api = nc::newClient(p);
  auto r = getList();
  ASSERT_FALSE(r);
  EXPECT_EQ(nc::message(r.error()), notFoundText);
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/namecheap-calls.json"));
}

// Namecheap may count a call that it answers with an error, so its stamp must stay. The log is a
// JSON array of milliseconds since the epoch, and the fake clock stands still here, which makes
// the stamp exact.
TEST_F(apiCall, FailedCallKeepsItsStamp) {
  fake.misbehave({nctest::fault::http500, 1});
  ASSERT_FALSE(getList());
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.t.time_since_epoch()).count();
  EXPECT_EQ(callLog(), "[" + std::to_string(ms) + "]");
}

TEST_F(apiCall, StampIsWhenTheRequestWentOut) {
  // Every reading of this clock is a second later than the one before: the
  // first decides the room, a second one is taken only when the request is
  // about to be sent.
  nc::timePoint t = clock.t;
  // `std::exchange` hands out the current time and leaves a time one second later for the next
  // reading, so a stamp tells which reading it came from.
  p.time.now = [&t] { return std::exchange(t, t + 1s); };
  const long long start = std::chrono::duration_cast<std::chrono::milliseconds>(clock.t.time_since_epoch()).count();

  ASSERT_TRUE(getList());
  // The first reading, `start`, decided the room; the stamp holds the second, `start` + 1000,
  // taken as the request went out.
  EXPECT_EQ(callLog(), "[" + std::to_string(start + 1000) + "]");

  p.env.productionEndpoint = "http://127.0.0.1:1/xml.response";  // no connection: no request went out
  p.api = nc::newClient(p);
  ASSERT_FALSE(getList());
  // The second call reads the clock once, at `start` + 2000, to find its room. With no connection
  // there is no later reading, and the stamp from that moment stays in the log.
  EXPECT_EQ(callLog(), "[" + std::to_string(start + 1000) + "," + std::to_string(start + 2000) + "]");
}

// A stamp taken at the sending would be `start`, 5 s before Namecheap carried out the write, and
// would leave the window too early by that much.
TEST_F(apiCall, StampIsNoEarlierThanTheAnswer) {
  // The clock moves on only while Namecheap carries out the write, after the
  // request arrived: the call's stamp is taken after that.
  std::atomic<long long> ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.t.time_since_epoch()).count();
  const long long start = ms;
  p.time.now = [&ms] { return nc::timePoint{std::chrono::milliseconds(ms.load())}; };
  fake.putDomain({"example.com", true, "", {}});
  // Runs while the test's own thread waits inside `setHosts`, so the time is changed on one thread
  // and read on another; hence the atomic.
  fake.onSetHosts([&ms](const nctest::fakeDomain&) { ms += 5000; });
  nc::record r;
  r.Host = "@";
  r.Type = "A";
  r.Value = "192.0.2.1";
  r.TTL = 1800;
  ASSERT_TRUE(p.api->setHosts("example.com", "", {r}));
  EXPECT_EQ(callLog(), "[" + std::to_string(start + 5000) + "]");
}

// libcurl sends a request again on a new connection when the reused one was
// dropped before a byte of answer came: each request that goes out is in the
// call log, and one that finds the window full is held back.
TEST_F(apiCall, ResendAfterADroppedConnectionIsLoggedOrHeldBack) {
  // Every row makes one good call and then the one whose connection is dropped. With 16 older
  // stamps the good call is the 17th and the second call the 18th, which fills the minute, so the
  // resend would be the 19th. With 616 stamps from half an hour ago the minute has room, but the
  // resend would be the 619th of the hour.
  struct row {
    const char* rule;
    std::size_t logged;        // stamps of other calls before
    std::size_t requests;      // of the second call that reached Namecheap
    bool answered;
    long long age = 1000;      // of the stamps before, in milliseconds
  } rows[] = {
      {"room in the window: the resend goes out and is logged", 0, 2, true},
      {"the window full: the resend is held back", 16, 1, false},
      {"the hour's budget full: the resend is held back", 616, 1, false, 1800000},
  };
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(clock.t.time_since_epoch()).count();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    std::string log = "[";
    for (std::size_t i = 0; i < r.logged; ++i) log += (i ? "," : "") + std::to_string(now - r.age);
    // The temporary stream is closed at the end of this statement, so the whole log is on disk
    // before the client reads it. Writing it anew also drops the previous row's stamps.
    std::ofstream(dir.path + "/namecheap-calls.json") << log + "]";
    // Opens the connection that the next call reuses. Without it the next call would go out on a
    // fresh connection, and libcurl resends only on a reused one. It also leaves a stamp of its
    // own.
    ASSERT_TRUE(getList()) << "the connection that is then dropped";
    fake.clearRequests();
    // For one request only, so that a resend that goes out is answered properly.
    fake.misbehave({nctest::fault::closedAfterWrite, 1});
    const auto second = getList();
    EXPECT_EQ(fake.calls().size(), r.requests);
    EXPECT_EQ(second.has_value(), r.answered);
    if (!second) {
      const nc::apiError* a = nc::asApiError(second.error());
      ASSERT_TRUE(a);
      // The first sending did reach Namecheap, so holding the resend back must not be reported as
      // `notSent`: the call may have been carried out.
      EXPECT_EQ(a->Outcome, callOutcome::answerLost);
    }
    const auto stamps = nc::parseJson(callLog());
    ASSERT_TRUE(stamps);
    // The older stamps, the good call's one, and one for each request that went out: 3 in the
    // first row, 18 in the second, 618 in the third. A request held back adds none.
    EXPECT_EQ(stamps->items.size(), r.logged + 1 + r.requests);
    fake.misbehave({});
  }
}

// A change that holds its domain's lock is never silent for long while it
// waits on Namecheap's answer: the lock file is touched before the call and
// all through a slow exchange, so that the changes queued behind it, whose
// wait is bounded by the file's time, see it alive.
TEST_F(apiCall, AHeldLockIsTouchedThroughASlowExchange) {
  ASSERT_TRUE(p.lockDomain("example.com"));
  // The directory's name is the value of `backupsDirName`, written out here. If the lock lay
  // elsewhere the watcher would see no touch, the silence would count as the whole 3 s, and the
  // test would fail.
  const std::string lockFile = dir.path + "/namecheap-backups/.example.com.lock";
  // The exchange's touches are spaced on the run's monotonic clock: here the
  // real one, since the exchange takes real time.
  p.time.monotonic = [] { return std::chrono::steady_clock::now(); };
  fake.misbehave({nctest::fault::slowHead, 1, 3000ms});
  std::atomic<bool> done{false};
  // Filled by the watcher alone and read only after it has been joined, so it needs no lock.
  std::vector<std::chrono::steady_clock::time_point> touches;
  std::thread watcher([&] {
    timespec last{};
    while (!done) {
      struct stat st {};
      // A touch is seen as a change of the file's time, with nanoseconds compared too, since two
      // touches may fall within one second.
      if (::stat(lockFile.c_str(), &st) == 0 &&
          (st.st_mtim.tv_sec != last.tv_sec || st.st_mtim.tv_nsec != last.tv_nsec)) {
        last = st.st_mtim;
        touches.push_back(std::chrono::steady_clock::now());
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto began = std::chrono::steady_clock::now();
  const auto answered = getList();
  const auto ended = std::chrono::steady_clock::now();
  // Must come before the join, or the watcher's loop would not end. No fatal assertion may stand
  // between the thread's start and its join: returning early would destroy a running thread and
  // end the whole program.
  done = true;
  watcher.join();
  ASSERT_TRUE(answered) << nc::message(answered.error());
  // Makes sure that the exchange was really slow; a quick answer would pass the check on silence
  // without showing anything.
  ASSERT_GE(ended - began, 3s);
  // The longest silence is measured from the call's start to the first touch, between touches, and
  // from the last touch to the end. Touches at 1 s and 2 s of a 3 s call give 1 s; no touch at all
  // gives the full 3 s.
  auto last = began;
  std::chrono::steady_clock::duration longest{0};
  for (const auto t : touches)
    if (t > began) longest = std::max(longest, t - last), last = t;
  longest = std::max(longest, ended - last);
  EXPECT_LT(longest, 2s) << "the lock's holder was silent for "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  p.unlockDomain();
}

// --- The bound on waiting ------------------------------------------------------

// Each try of a read or a write starts only while it can end within the
// command's bound, its exchange counted at the whole time-out: a write with
// room behind it for the whole wait for a late write and a read after it, a
// change's read before its backup with room for that write too. Here every
// call takes the time its row gives on the run's clock, as a slow
// Namecheap's answers would, and no try may end past the bound.
TEST_F(apiCall, TriesStartOnlyWhileTheyCanEndWithinTheBound) {
  // `changesRead` is the same `getHosts` as `read`, made with the client's `changing` set, which
  // makes it leave room for the write that follows.
  enum class kind { read, changesRead, write };
  struct slowCall {
    nctest::fault fault;
    // Time added to the run's clock, not waited for, so 29 s costs the test nothing.
    std::chrono::seconds takes;
  };
  struct row {
    const char* rule;
    kind what;
    std::chrono::seconds left;  // of the command's bound when the call begins
    std::vector<slowCall> answers;
    std::size_t calls;
    std::string error;  // empty: the call succeeds
  };
  // Names the whole bound of six minutes, not what was left of it when the call was refused.
  const std::string bound = "Namecheap did not answer within 6m0s, the most one command waits on it";
  const slowCall slow503{nctest::fault::http500, 29s};
  const slowCall slowLimit{nctest::fault::limited, 29s};
  const slowCall answered{nctest::fault::none, 29s};
  // The limits add up from a time-out of 30 s. A write needs 30 s for itself, 120 s for a late
  // write and 30 s for a read, so 180 s is enough and 179 s is not. A change's read needs its own
  // 30 s on top of that, 210 s, hence the rows at 211 and 209. A plain read with 60 s left has 31
  // s after its first try, which no longer holds a pause and a whole second try.
  const row rows[] = {
      {"a read tried three times, each try within the bound", kind::read, 6min, {slow503, slow503, slow503}, 3,
       "Namecheap's API answered HTTP 503"},
      {"a read's next try that would end past the bound is not made", kind::read, 60s, {slow503}, 1, bound},
      {"a read whose try would end past the bound is not made at all", kind::read, 29s, {}, 0, bound},
      {"a change's read before its backup leaves room for the write and its settling", kind::changesRead, 211s,
       {answered}, 1, ""},
      {"a change's read without that room is not made", kind::changesRead, 209s, {}, 0, bound},
      {"a write with room for its exchange, a late write's two minutes and a read", kind::write, 180s, {answered}, 1,
       ""},
      {"a write without that room is not sent", kind::write, 179s, {}, 0, bound},
      {"a write refused for the call limit is not sent again past its room", kind::write, 4min, {slowLimit}, 1,
       bound},
  };
  // The time the calls took, on the run's clock; the fake adds each call's.
  std::atomic<long long> tookMs{0};
  // The fake clock's own time is kept underneath, so the client's pauses count as well as the time
  // that the calls are said to take. Both clocks move by the same amount; moving one alone would
  // let stamps and deadlines drift apart.
  const nc::clock base = clock.get();
  p.time.now = [&] { return base.now() + std::chrono::milliseconds(tookMs.load()); };
  p.time.monotonic = [&] { return base.monotonic() + std::chrono::milliseconds(tookMs.load()); };
  fake.putDomain({"example.com", true, "", {{"@", "A", "192.0.2.1", 10, 1800}}});
  nc::record www;
  www.Host = "www";
  www.Type = "A";
  www.Value = "192.0.2.2";
  www.TTL = 300;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    p.api = nc::newClient(p);
    // The rows' calls would otherwise pile up in the log, and pacing for the minute's limit would
    // add waits that the row does not expect.
    std::filesystem::remove(dir.path + "/namecheap-calls.json");
    fake.clearRequests();
    std::size_t next = 0;
    fake.planFaults([&](const nctest::fakeRequest&) {
      // The row's answers are handed out in order; a request beyond them is answered normally and
      // takes no time, so an extra try shows up in the count of calls.
      const slowCall c = next < r.answers.size() ? r.answers[next++] : slowCall{nctest::fault::none, 0s};
      // Added before the answer is given, so the client finds the time already gone when the
      // exchange returns.
      tookMs += std::chrono::milliseconds(c.takes).count();
      return nctest::misbehaviour{c.fault, -1, 0ms, 0, "", 503};
    });
    // `tookMs` is not set back between rows, so each deadline is counted from the clock as it
    // stands now.
    const nc::steadyPoint began = p.time.monotonic();
    p.api->commandEnds = began + r.left;
    p.api->changing = r.what == kind::changesRead;
    // Brings the results of a write and a read to one type, so that the checks below serve all
    // kinds.
    const nc::result<void> done = [&]() -> nc::result<void> {
      if (r.what == kind::write) return p.api->setHosts("example.com", "", {www});
      auto read = p.api->getHosts("example.com");
      if (!read) return std::unexpected(std::move(read.error()));
      return {};
    }();
    EXPECT_EQ(fake.calls().size(), r.calls);
    // Also covers the rows that make no call: a refusal must not have waited past the bound first.
    EXPECT_LE(p.time.monotonic() - began, r.left) << "a try ended past the bound";
    if (r.error.empty()) {
      EXPECT_TRUE(done) << nc::message(done.error());
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(nc::message(done.error()), r.error);
    const nc::apiError* e = nc::asApiError(done.error());
    ASSERT_NE(e, nullptr);
    if (r.error == bound) {
      // The outcome is that of the try which was held back, even where an earlier try was
      // answered, as in the row of the 60 s read.
      EXPECT_EQ(e->Outcome, callOutcome::notSent);
    }
  }
  fake.planFaults({});  // the plan holds a row
}

// A call whose room in the call log comes only past its deadline is not
// made, and nothing waits for it; and where the request's bound ends before
// the command's, the request's is named.
TEST_F(apiCall, ACallThatCouldOnlyGoOutPastItsDeadlineIsNotMade) {
  struct row {
    const char* rule;
    std::chrono::seconds commandLeft, requestLeft;
    std::size_t logged;  // calls in the last minute
    std::string error;
  };
  // In the first row 18 calls, 10 s old, fill the minute. Room comes only after about 50 s, which
  // leaves just under 30 s of the 80, less than one whole exchange. In the second row the log is
  // empty and the 20 s left of the request's bound are too short by themselves, although the
  // command still has six minutes.
  const row rows[] = {
      {"room in the minute only after the bound", 80s, 15min, 18,
       "Namecheap did not answer within 6m0s, the most one command waits on it"},
      {"the request's bound ends first", 6min, 20s, 0,
       "Namecheap did not answer within 15m0s, the most one request waits on it"},
  };
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(clock.t.time_since_epoch()).count();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    p.api = nc::newClient(p);
    fake.clearRequests();
    // Cleared so that the check below speaks of this row's call alone.
    clock.sleeps.clear();
    std::string log = "[";
    for (std::size_t i = 0; i < r.logged; ++i) log += (i ? "," : "") + std::to_string(now - 10000);
    std::ofstream(dir.path + "/namecheap-calls.json") << log + "]";
    // Compared as raw text after the call, which would also show stamps that were rewritten or
    // dropped.
    const std::string logBefore = callLog();
    // Both deadlines belong to the client, so they are set after it was built, and on the
    // monotonic clock.
    p.api->commandEnds = p.time.monotonic() + r.commandLeft;
    p.api->requestEnds = p.time.monotonic() + r.requestLeft;
    // Uses `read`, which may wait for room and try again, so the empty list of sleeps shows that
    // it gave up before the wait and not after it.
    const auto read = p.api->read("namecheap.domains.getList", {{"PageSize", "100"}, {"Page", "1"}});
    ASSERT_FALSE(read);
    EXPECT_EQ(nc::message(read.error()), r.error);
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_TRUE(clock.sleeps.empty()) << "nothing is waited for";
    EXPECT_EQ(callLog(), logBefore) << "a call not made is not logged";
  }
}

// A connection left idle across a wait of the pacing, which the server
// closed meanwhile, is not used again: the call goes out once, on a new
// connection, and its one stamp is its room. Used again, libcurl would send
// it a second time, and that resend would find the minute full.
TEST(apiIdleConnection, AConnectionIdleAcrossAWaitIsNotUsedAgain) {
  // Sets up its own fake, since the fixture's is started without a certificate. The log and the
  // certificates are kept in separate directories.
  nctest::tempDir dir, certDir;
  const auto ca = nctest::makeTestCerts(certDir.path);
  ASSERT_TRUE(ca);
  nctest::fakeNamecheap fake({.https = true, .certFile = ca->certFile, .keyFile = ca->keyFile});
  ASSERT_TRUE(fake.start());
  nctest::fakeClock clock;
  nc::plugin p;
  std::vector<std::string> lines;
  nctest::startRun(p, {.out = [&lines](std::string_view l) { lines.emplace_back(l); },
                       .time = clock.get(),
                       .env = nctest::deploymentFor(fake, ca->caFile),
                       .dir = dir.path,
                       .sec = {"alice", fake.account().ApiKey, allowedIp}});
  const auto getList = [&p] { return p.api->call("namecheap.domains.getList", {{"PageSize", "100"}, {"Page", "1"}}); };

  ASSERT_TRUE(getList());
  // With the minute full, its oldest call 58.5 s old, the next call waits
  // 1.6 s and then takes the minute's last room; meanwhile the fake closes
  // the idle connection, as it does after a second.
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(clock.t.time_since_epoch()).count();
  // Eighteen stamps fill the minute: one 58.5 s old, 16 from a second ago and the first call's
  // own, written last. When the oldest leaves the window 17 remain, which gives room for exactly
  // one request.
  std::string log = "[" + std::to_string(now - 58500) + ",";
  for (int i = 0; i < 16; ++i) log += std::to_string(now - 1000) + ",";
  std::ofstream(dir.path + "/namecheap-calls.json") << log + std::to_string(now) + "]";
  // The client's wait passes on the fake clock, but the server closes idle connections in real
  // time, so a real pause of 1.5 s is needed for the connection to be dropped.
  clock.onSleep = [](std::chrono::nanoseconds) { std::this_thread::sleep_for(1500ms); };
  fake.clearRequests();
  const auto second = getList();
  ASSERT_TRUE(second) << nc::message(second.error());
  // A single wait: the oldest stamp is let go 60.1 s after its time, and 60.1 s less 58.5 s is 1.6
  // s.
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{1600ms}));
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u) << "the call was sent twice";
  const auto stamps = nc::parseJson([&] {
    std::ifstream in(dir.path + "/namecheap-calls.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }());
  ASSERT_TRUE(stamps);
  // The 18 stamps written above and the second call's. A resend that went out would have made it
  // 20.
  EXPECT_EQ(stamps->items.size(), 19u) << "the two calls and the 17 others, the oldest kept for the day";
}

// --- HTTPS ---------------------------------------------------------------------

TEST(apiHttps, VerifiesTheServerCertificate) {
  nctest::tempDir dir;
  auto certs = nctest::makeTestCerts(dir.path);
  ASSERT_TRUE(certs);
  nctest::fakeNamecheap fake({.https = true, .certFile = certs->certFile, .keyFile = certs->keyFile});
  ASSERT_TRUE(fake.start());
  nctest::fakeClock clock;
  nc::plugin p;
  nctest::startRun(p, {.out = [](std::string_view) {},
                       .time = clock.get(),
                       .dir = dir.path,
                       .sec = {"alice", fake.account().ApiKey, ""}});

  struct row {
    const char* rule;
    std::string caFile;
    bool reached;
  };
  // The same server and certificate in both rows; only the authorities that the client trusts
  // differ, so a failure in the second row comes from the verification.
  const row rows[] = {{"trusting the test authority", certs->caFile, true},
                      {"trusting only the system's authorities", "", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    p.env = nctest::deploymentFor(fake, r.caFile);
    p.sec.ClientIP = "198.51.100.7";
    p.api = nc::newClient(p);
    auto answer = p.api->call("namecheap.domains.getList", {});
    if (r.reached) {
      EXPECT_TRUE(answer) << nc::message(answer.error());
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(nc::message(answer.error()), "Namecheap's API could not be reached");
    }
    // The address service goes through the same verified client.
    p.sec.ClientIP.clear();
    p.api = nc::newClient(p);
    auto address = p.api->address();
    EXPECT_EQ(address.has_value(), r.reached);
  }
}

// An answer that breaks off after its status line says nothing of what
// Namecheap meant to answer, whatever that line said.
TEST(apiBrokenAnswer, AnswerBrokenOffAfterTheStatusLineCouldNotBeRead) {
  nctest::tempDir dir;
  auto certs = nctest::makeTestCerts(dir.path);
  ASSERT_TRUE(certs);
  // Ends before the blank line that closes a head, so that each row can add its own headers or
  // break off there.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n";
  // Complete and with status OK, so a client that took what had arrived without regard to the
  // broken framing would report success.
  const std::string envelope = R"(<ApiResponse Status="OK"><CommandResponse/></ApiResponse>)";
  // Promises 1000 bytes and sends 40 blanks, one every 100 ms. Bytes keep coming for 4 s, so the
  // time-out of 1 s must bound the whole exchange and not just a silence.
  std::vector<nctest::rawPiece> drip{{ok + "Content-Length: 1000\r\n\r\n"}};
  for (int i = 0; i < 40; ++i) drip.push_back({" ", 100ms});

  struct row {
    const char* rule;
    std::vector<nctest::rawPiece> answer;
    std::string text;
    nc::callOutcome outcome;
  };
  const std::string unread = "Namecheap's answer could not be read";
  // A 200 whose framing is broken cannot be read, even where the whole envelope arrived, as in the
  // row that promises 100 bytes more than it sends. A 503 needs no body to be told, so its 4 bytes
  // out of 100 do not matter.
  const row rows[] = {
      {"a time-out while the body drips", drip, unread, nc::callOutcome::answerLost},
      {"a header over libcurl's limit",
       {{ok + "X-Padding: " + std::string(200 * 1024, 'a') + "\r\nContent-Length: " +
         std::to_string(envelope.size()) + "\r\n\r\n" + envelope}},
       unread, nc::callOutcome::answerLost},
      {"a malformed chunk", {{ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + envelope + "\r\n0\r\n\r\n"}},
       unread, nc::callOutcome::answerLost},
      {"closed inside the head", {{ok + "Content-Le"}}, unread, nc::callOutcome::answerLost},
      {"closed inside the body",
       {{ok + "Content-Length: " + std::to_string(envelope.size() + 100) + "\r\n\r\n" + envelope}}, unread,
       nc::callOutcome::answerLost},
      {"a status other than 200 is told, however its body ends",
       {{"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nbusy"}},
       "Namecheap's API answered HTTP 503", nc::callOutcome::answerLost},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    // Each row gets its own server, clock and plugin, so the count of requests and the state of a
    // broken connection do not carry over.
    nctest::rawTlsServer server({.certFile = certs->certFile, .keyFile = certs->keyFile}, r.answer);
    ASSERT_TRUE(server.start());
    nctest::fakeClock clock;
    nc::deployment env;
    env.productionEndpoint = server.url("/xml.response");
    env.caFile = certs->caFile;
    env.httpTimeout = 1000ms;
    nc::plugin p;
    nctest::startRun(p, {.out = [](std::string_view) {},
                         .time = clock.get(),
                         .env = std::move(env),
                         .dir = dir.path,
                         .sec = {"alice", "0123456789abcdef0123456789abcdef", allowedIp}});
    auto answer = p.api->call("namecheap.domains.getList", {});
    ASSERT_FALSE(answer);
    EXPECT_EQ(nc::message(answer.error()), r.text);
    const nc::apiError* a = nc::asApiError(answer.error());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Outcome, r.outcome);
    // The address is given in the connection, so no lookup adds to the count: 1 means that the
    // broken call was not sent again.
    EXPECT_EQ(server.requests(), 1u);
  }
}

// --- The protocol and its secrets ----------------------------------------------

// An OpenSSL configuration that allows TLS 1.0 and the ciphers it needs, as
// an old or careless system's may.
std::string legacyOpensslConf(const std::string& dir) {
  // OpenSSL 3 permits TLS 1.0 and 1.1 only at security level 0, so lowering `MinProtocol` alone
  // would not be enough. The file is closed, and so written out, before its path is returned.
  const std::string path = dir + "/openssl-legacy.cnf";
  std::ofstream(path) << "openssl_conf = default_conf\n[default_conf]\nssl_conf = ssl_sect\n[ssl_sect]\n"
                         "system_default = system_default_sect\n[system_default_sect]\nMinProtocol = TLSv1\n"
                         "CipherString = DEFAULT:@SECLEVEL=0\n";
  return path;
}

// The request that the command is given, as JSON. The client address is part of it, so the command
// looks up none and its first request is the API call. The directory is inserted without escaping
// and so must hold no quote or backslash.
std::string listRequest(const std::string& dir) {
  return R"({"work":[{"instruction":"list example.com"}],"config":{"domains":["example.com"]},)"
         R"("connections":{"namecheap":{"fields":{"apiUser":"alice","apiKey":"0123456789abcdef0123456789abcdef",)"
         R"("clientIp":"198.51.100.7"}}},"workingDirectory":")" +
         dir + R"("})";
}

// Run as a child process because OpenSSL reads `OPENSSL_CONF` when it is set up, which in the
// test's own process may already have happened.
TEST(apiTls, NoProtocolOlderThanTls12EvenWhenTheSystemAllowsIt) {
  nctest::tempDir dir;
  auto certs = nctest::makeTestCerts(dir.path);
  ASSERT_TRUE(certs);
  // A good answer, so that a client which accepted the old protocol would not end with the text
  // expected here.
  const std::string answer = R"(<ApiResponse Status="OK"><CommandResponse/></ApiResponse>)";
  nctest::rawTlsServer old({.certFile = certs->certFile,
                            .keyFile = certs->keyFile,
                            .minVersion = TLS1_VERSION,
                            .maxVersion = TLS1_1_VERSION,
                            .legacy = true},
                           {{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" +
                             answer}});
  ASSERT_TRUE(old.start());
  const auto out = nctest::runCommand({nctest::runDeployed, old.url("/xml.response"), old.url("/ip"), "--ca", certs->caFile},
                                      {"OPENSSL_CONF=" + legacyOpensslConf(dir.path)}, listRequest(dir.path));
  EXPECT_EQ(out.status, 1);
  ASSERT_FALSE(out.lines.empty());
  EXPECT_NE(out.lines.back().find("Namecheap's API could not be reached"), std::string::npos) << out.lines.back();
  // No handshake was completed, so the connection ended at the choice of protocol, before a
  // request could carry the key.
  EXPECT_EQ(old.handshakes(), 0u);
  EXPECT_EQ(old.requests(), 0u) << "the key went out over TLS 1.1 or older";
}

// `SSLKEYLOGFILE` makes a libcurl that supports it write each connection's TLS secrets to the
// named file, with which recorded traffic, and the API key in it, could be read. The command must
// ignore the variable.
TEST(apiTls, NoKeyLogFileIsWritten) {
  nctest::tempDir dir;
  auto certs = nctest::makeTestCerts(dir.path);
  ASSERT_TRUE(certs);
  nctest::rawTlsServer server({.certFile = certs->certFile, .keyFile = certs->keyFile},
                              {{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}});
  ASSERT_TRUE(server.start());
  const std::string keyLog = dir.path + "/keys.log";
  const auto out =
      nctest::runCommand({nctest::runDeployed, server.url("/xml.response"), server.url("/ip"), "--ca", certs->caFile},
                         {"SSLKEYLOGFILE=" + keyLog}, listRequest(dir.path));
  ASSERT_FALSE(out.lines.empty());
  EXPECT_NE(out.lines.back().find("Namecheap's API answered HTTP 404"), std::string::npos) << out.lines.back();
  // Without a connection there would be no secrets to write, and the absence of the file would
  // show nothing.
  EXPECT_EQ(server.requests(), 1u) << "a TLS connection was made";
  EXPECT_FALSE(std::filesystem::exists(keyLog)) << nctest::readWhole(keyLog);
}

}  // namespace
