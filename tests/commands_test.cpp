// Command lines: splitting with quotes, and dispatch with its refused events.
#include <gtest/gtest.h>

#include "commands.h"
#include "harness.h"
#include "main.h"

using namespace nc;

TEST(Split, QuotingRules) {
  using args = std::vector<std::string>;
  struct row {
    const char* name;
    std::string line;
    args want;
  } rows[] = {
      {"blanks and tabs separate", "ensure  example.com\tTXT @", {"ensure", "example.com", "TXT", "@"}},
      {"line feed and carriage return separate", "a\nb\r\nc", {"a", "b", "c"}},
      {"double quotes keep blanks", "ensure d TXT @ \"v=spf1 -all\"", {"ensure", "d", "TXT", "@", "v=spf1 -all"}},
      {"single quotes hold a double quote", "x 'say \"hi\"'", {"x", "say \"hi\""}},
      {"a quoted stretch joins its neighbours", "a'b c'd", {"ab cd"}},
      {"empty quotes are an empty argument", "ensure d TXT @ \"\"", {"ensure", "d", "TXT", "@", ""}},
      {"backslash is ordinary", "a\\ b", {"a\\", "b"}},
      {"no-break space is not a separator", "a\xc2\xa0" "b", {"a\xc2\xa0" "b"}},
      {"form feed and vertical tab are not separators", "a\fb\vc", {"a\fb\vc"}},
      {"invalid byte reads as U+FFFD", "a\xff", {"a\xef\xbf\xbd"}},
      {"nothing", "   ", {}},
  };
  for (const auto& r : rows) {
    auto got = split(r.line);
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(*got, r.want) << r.name;
  }
  for (const char* open : {"ensure d TXT @ \"open", "it's", "'"}) {
    auto got = split(open);
    ASSERT_FALSE(got) << open;
    EXPECT_EQ(message(got.error()),
              "Refused: a quote is not closed. Put a value with spaces in one pair of double or single quotes. Nothing "
              "was changed.");
  }
}

namespace {

const std::string noCommand =
    "No command was given. The namecheap commands are: setup, list <domain>, ensure <domain> <type> <host> <value> "
    "[ttl] [mxpref], remove <domain> <type> <host> [value], restore <domain> <backup id>, check <domain> <host> "
    "<type>.";

struct dispatched {
  std::string answer;
  bool failed;
  std::vector<std::string> lines;
};

dispatched dispatchLine(const std::string& line) {
  plugin p;
  dispatched d;
  p.out = [&](std::string_view l) { d.lines.emplace_back(l.substr(0, l.size() - 1)); };
  p.env = nctest::offlineDeployment();
  nctest::fakeClock clock;
  p.time = clock.get();
  p.api = newClient(p);
  auto r = p.dispatch(line);
  d.failed = !r;
  d.answer = r ? *r : message(r.error());
  return d;
}

}  // namespace

TEST(Dispatch, RefusalsAndEvents) {
  struct row {
    const char* name;
    std::string line;
    std::string answer;
    std::vector<std::string> events;
  } rows[] = {
      {"only the plugin's name", "NameCheap", noCommand, {}},
      {"blank line", "   ", noCommand, {}},
      {"empty quoted command", "\"\" x", noCommand, {}},
      {"unknown word keeps its case", "Frobnicate example.com",
       "Unknown command \"Frobnicate\". The namecheap commands are: setup, list <domain>, ensure <domain> <type> "
       "<host> <value> [ttl] [mxpref], remove <domain> <type> <host> [value], restore <domain> <backup id>, check "
       "<domain> <host> <type>.",
       {}},
      {"the plugin's name twice", "namecheap namecheap",
       "Unknown command \"namecheap\". The namecheap commands are: setup, list <domain>, ensure <domain> <type> "
       "<host> <value> [ttl] [mxpref], remove <domain> <type> <host> [value], restore <domain> <backup id>, check "
       "<domain> <host> <type>.",
       {}},
      {"open quote", "ensure example.com TXT @ it's",
       "Refused: a quote is not closed. Put a value with spaces in one pair of double or single quotes. Nothing was "
       "changed.",
       {R"({"payload":{"command":"","reason":"Refused: a quote is not closed. Put a value with spaces in one pair of double or single quotes. Nothing was changed."},"t":"publish","type":"refused"})"}},
      {"list without a domain", "list", "Usage: list <domain>. Nothing was changed.",
       {R"({"payload":{"command":"list","reason":"Usage: list \u003cdomain\u003e. Nothing was changed."},"t":"publish","type":"refused"})"}},
      {"list with two domains names the first", "namecheap LIST Example.COM. other.com",
       "Usage: list <domain>. Nothing was changed.",
       {R"({"payload":{"command":"list","domain":"example.com","reason":"Usage: list \u003cdomain\u003e. Nothing was changed."},"t":"publish","type":"refused"})"}},
      {"ensure with three arguments", "ensure a.com A www",
       "Usage: ensure <domain> <type> <host> <value> [ttl] [mxpref], with a value holding spaces in quotes. Nothing "
       "was changed.",
       {R"({"payload":{"command":"ensure","domain":"a.com","reason":"Usage: ensure \u003cdomain\u003e \u003ctype\u003e \u003chost\u003e \u003cvalue\u003e [ttl] [mxpref], with a value holding spaces in quotes. Nothing was changed."},"t":"publish","type":"refused"})"}},
      {"remove with five arguments", "remove a.com A www 1.2.3.4 x",
       "Usage: remove <domain> <type> <host> [value]. Nothing was changed.",
       {R"({"payload":{"command":"remove","domain":"a.com","reason":"Usage: remove \u003cdomain\u003e \u003ctype\u003e \u003chost\u003e [value]. Nothing was changed."},"t":"publish","type":"refused"})"}},
      {"restore with one argument", "restore a.com", "Usage: restore <domain> <backup id>. Nothing was changed.",
       {R"({"payload":{"command":"restore","domain":"a.com","reason":"Usage: restore \u003cdomain\u003e \u003cbackup id\u003e. Nothing was changed."},"t":"publish","type":"refused"})"}},
  };
  for (const auto& r : rows) {
    auto d = dispatchLine(r.line);
    EXPECT_TRUE(d.failed) << r.name;
    EXPECT_EQ(d.answer, r.answer) << r.name;
    EXPECT_EQ(d.lines, r.events) << r.name;
  }
}

TEST(Dispatch, SetupIgnoresItsArgumentsAndNeverFails) {
  auto plain = dispatchLine("setup");
  auto extra = dispatchLine("namecheap SETUP now please");
  EXPECT_FALSE(plain.failed);
  EXPECT_FALSE(extra.failed);
  EXPECT_EQ(plain.answer, extra.answer);
}
