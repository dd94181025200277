// Command lines: splitting with quotes, and dispatch with its refused events.
#include <gtest/gtest.h>

#include "commands.h"
#include "harness.h"
#include "plugin.h"
#include "test_run.h"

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

TEST(Split, KeepsTheFirstArgumentsAndReadsTheRestForQuotes) {
  using args = std::vector<std::string>;
  struct row {
    const char* name;
    std::string line;
    std::size_t keep;
    args want;
  } rows[] = {
      {"cut after the kept ones", "check a.com www A x y", 3, {"check", "a.com", "www"}},
      {"fewer than kept", "list a.com", 9, {"list", "a.com"}},
      {"nothing kept", "list a.com", 0, {}},
      {"a quoted kept argument whole", "ensure d TXT @ \"v=spf1 -all\" 300", 5, {"ensure", "d", "TXT", "@", "v=spf1 -all"}},
      {"an empty quoted argument is kept", "a \"\" b", 2, {"a", ""}},
      {"an invalid byte past the cut", "a b \xff", 2, {"a", "b"}},
  };
  for (const auto& r : rows) {
    auto got = split(r.line, r.keep);
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(*got, r.want) << r.name;
  }
  // A quote left open far past the kept arguments still refuses the line.
  std::string open = "check a.com www A";
  for (int i = 0; i < 1000; ++i) open += " a";
  auto got = split(open + " 'x", 9);
  ASSERT_FALSE(got);
  EXPECT_EQ(message(got.error()),
            "Refused: a quote is not closed. Put a value with spaces in one pair of double or single quotes. Nothing "
            "was changed.");
  EXPECT_TRUE(split(open + " 'x y' z", 9));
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
  nctest::fakeClock clock;
  nctest::startRun(p, {.out = [&](std::string_view l) { d.lines.emplace_back(l.substr(0, l.size() - 1)); },
                       .time = clock.get(),
                       .env = nctest::offlineDeployment()});
  auto r = p.dispatch(line);
  d.failed = !r.ok;
  d.answer = std::move(r.text);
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
      // A target is lower-cased by the ASCII rule only, so a look-alike of an
      // ASCII name is refused with its type's own text.
      {"ensure a CNAME whose target holds the Kelvin sign", "ensure example.net CNAME www \u212Aey.example.net",
       "Refused: a CNAME record's value is a host name, such as target.example.net. Nothing was changed.",
       {R"({"payload":{"command":"ensure","domain":"example.net","reason":"Refused: a CNAME record's value is a host name, such as target.example.net. Nothing was changed."},"t":"publish","type":"refused"})"}},
      {"ensure a CAA record whose flag is above one octet", "ensure example.net CAA @ \"256 issue ca.example.net\"",
       "Refused: a CAA record's value is a flag, a tag and a value, such as '0 issue ca.example.net'. Nothing was "
       "changed.",
       {R"({"payload":{"command":"ensure","domain":"example.net","reason":"Refused: a CAA record's value is a flag, a tag and a value, such as '0 issue ca.example.net'. Nothing was changed."},"t":"publish","type":"refused"})"}},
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

// Only the first words of a line are kept: a line of a million more words
// gets the answer and the event it gets with all of them.
TEST(Dispatch, ManyArgumentsGiveTheAnswerOfAllOfThem) {
  std::string million;
  for (int i = 0; i < 1000000; ++i) million += " a";
  const std::string checkUsage = "Usage: check <domain> <host> <type>. Nothing was changed.";
  const std::string ensureUsage =
      "Usage: ensure <domain> <type> <host> <value> [ttl] [mxpref], with a value holding spaces in quotes. Nothing "
      "was changed.";
  const std::string checkEvent =
      R"({"payload":{"command":"check","domain":"a.com","reason":"Usage: check \u003cdomain\u003e \u003chost\u003e \u003ctype\u003e. Nothing was changed."},"t":"publish","type":"refused"})";
  const std::string ensureEvent =
      R"({"payload":{"command":"ensure","domain":"a.com","reason":"Usage: ensure \u003cdomain\u003e \u003ctype\u003e \u003chost\u003e \u003cvalue\u003e [ttl] [mxpref], with a value holding spaces in quotes. Nothing was changed."},"t":"publish","type":"refused"})";
  struct row {
    const char* name;
    std::string line;
    std::string answer;
    std::vector<std::string> events;
  } rows[] = {
      {"check and a million words", "check a.com www A" + million, checkUsage, {checkEvent}},
      {"check named after the plugin and a million words", "NameCheap check a.com www A" + million, checkUsage,
       {checkEvent}},
      {"ensure with one argument too many after the plugin's name",
       "namecheap ensure a.com MX @ mail.example.net 300 10 x", ensureUsage, {ensureEvent}},
      {"ensure and a million words", "ensure a.com MX @ mail.example.net 300 10" + million, ensureUsage,
       {ensureEvent}},
      {"an unknown word and a million words", "frob" + million,
       "Unknown command \"frob\". The namecheap commands are: setup, list <domain>, ensure <domain> <type> <host> "
       "<value> [ttl] [mxpref], remove <domain> <type> <host> [value], restore <domain> <backup id>, check <domain> "
       "<host> <type>.",
       {}},
      {"a quote left open after a million words", "check a.com www A" + million + " 'x",
       "Refused: a quote is not closed. Put a value with spaces in one pair of double or single quotes. Nothing was "
       "changed.",
       {R"({"payload":{"command":"","reason":"Refused: a quote is not closed. Put a value with spaces in one pair of double or single quotes. Nothing was changed."},"t":"publish","type":"refused"})"}},
  };
  for (const auto& r : rows) {
    auto d = dispatchLine(r.line);
    EXPECT_TRUE(d.failed) << r.name;
    EXPECT_EQ(d.answer, r.answer) << r.name;
    EXPECT_EQ(d.lines, r.events) << r.name;
  }
  EXPECT_FALSE(dispatchLine("setup" + million).failed);
}

TEST(Dispatch, SetupIgnoresItsArgumentsAndNeverFails) {
  auto plain = dispatchLine("setup");
  auto extra = dispatchLine("namecheap SETUP now please");
  EXPECT_FALSE(plain.failed);
  EXPECT_FALSE(extra.failed);
  EXPECT_EQ(plain.answer, extra.answer);
}

// The slips that put other words where ensure's TTL and MX preference go
// are refused with the command that was meant, which splits into the
// arguments meant.
TEST(Dispatch, SlipsAfterTheValueNameTheCommandMeant) {
  const std::string ttl = "Refused: ttl is a whole number from 60 to 60000. Nothing was changed.";
  const std::string notListed =
      "Refused: example.com is not in this member's domains setting, so it may not read or change it. A person adds "
      "it to domains to allow it. Nothing was changed.";
  auto preference = [](const std::string& command, const std::string& pref, const std::string& ttlMeant) {
    return "Refused: ttl is a whole number from 60 to 60000, and an MX record's preference comes after the TTL: `" +
           command + "` gives the record the preference " + pref + " and the TTL " + ttlMeant +
           ". Nothing was changed.";
  };
  auto quote = [](const std::string& type, const std::string& command) {
    return "Refused: a " + type +
           " value holding blanks stands in quotes; without them, its words after the first count as arguments of "
           "their own: send `" +
           command + "`. Nothing was changed.";
  };
  using args = std::vector<std::string>;
  struct row {
    const char* rule;
    std::string line;
    std::string answer;
    args meant;  // the arguments of the command named, when one is
  } rows[] = {
      {"an MX preference where the TTL goes", "ensure example.com MX @ mx2.example.com 20",
       preference("ensure example.com MX @ mx2.example.com 1799 20", "20", "1799"),
       {"ensure", "example.com", "MX", "@", "mx2.example.com", "1799", "20"}},
      {"an MX preference and a TTL swapped", "ensure Example.COM mx mail mx2.example.com 0 3600",
       preference("ensure example.com MX mail mx2.example.com 3600 0", "0", "3600"),
       {"ensure", "example.com", "MX", "mail", "mx2.example.com", "3600", "0"}},
      {"a preference above any TTL", "ensure example.com MX @ mx2.example.com 65535",
       preference("ensure example.com MX @ mx2.example.com 1799 65535", "65535", "1799"), {}},
      {"a number that is no preference either", "ensure example.com MX @ mx2.example.com 65536", ttl, {}},
      {"a negative number is no preference", "ensure example.com MX @ mx2.example.com -5", ttl, {}},
      {"two numbers neither of which is a TTL", "ensure example.com MX @ mx2.example.com 20 30", ttl, {}},
      {"a TTL in range is the TTL", "ensure example.com MX @ mx2.example.com 100", notListed, {}},
      {"a type without a preference", "ensure example.com A www 192.0.2.1 20", ttl, {}},
      {"a TXT value with blanks unquoted", "ensure example.com TXT @ v=spf1 include:_spf.example.net ~all",
       quote("TXT", R"(ensure example.com TXT @ "v=spf1 include:_spf.example.net ~all")"),
       {"ensure", "example.com", "TXT", "@", "v=spf1 include:_spf.example.net ~all"}},
      {"more words than ensure takes", "namecheap ensure example.com txt @ v=spf1 a mx include:x.example.net -all",
       quote("TXT", R"(ensure example.com TXT @ "v=spf1 a mx include:x.example.net -all")"),
       {"ensure", "example.com", "TXT", "@", "v=spf1 a mx include:x.example.net -all"}},
      {"a quoted value and a word after it", R"(ensure example.com TXT @ "v=spf1 mx" -all)",
       quote("TXT", R"(ensure example.com TXT @ "v=spf1 mx -all")"),
       {"ensure", "example.com", "TXT", "@", "v=spf1 mx -all"}},
      {"words holding both quotes", R"(ensure example.com TXT @ say '"hi"' "it's")",
       quote("TXT", R"(ensure example.com TXT @ "say "'"'"hi"'"'" it's")"),
       {"ensure", "example.com", "TXT", "@", R"(say "hi" it's)"}},
      {"words holding a double quote", R"(ensure example.com TXT @ say '"hi"')",
       quote("TXT", R"(ensure example.com TXT @ 'say "hi"')"), {"ensure", "example.com", "TXT", "@", R"(say "hi")"}},
      {"a CAA value with blanks unquoted", "ensure example.com CAA @ 0 issue letsencrypt.org",
       quote("CAA", R"(ensure example.com CAA @ "0 issue letsencrypt.org")"),
       {"ensure", "example.com", "CAA", "@", "0 issue letsencrypt.org"}},
      {"numbers after a TXT value are a TTL and a preference", "ensure example.com TXT @ v=spf1 300 10",
       "Refused: mxpref is for MX records only. Nothing was changed.", {}},
      {"a TXT value at a bad host is refused for the host",
       "ensure example.com TXT a_b.c- v=spf1 -all",
       "Refused: \"a_b.c-\" is not a host; use @ for the domain itself, or a name below it such as www or _dmarc. "
       "Nothing was changed.",
       {}},
      {"remove with a TXT value unquoted", "remove example.com TXT @ v=spf1 include:_spf.example.net ~all",
       quote("TXT", R"(remove example.com TXT @ "v=spf1 include:_spf.example.net ~all")"),
       {"remove", "example.com", "TXT", "@", "v=spf1 include:_spf.example.net ~all"}},
      {"remove with a number after the value", "remove example.com TXT @ v=spf1 300",
       "Usage: remove <domain> <type> <host> [value]. Nothing was changed.", {}},
  };
  for (const auto& r : rows) {
    auto d = dispatchLine(r.line);
    EXPECT_TRUE(d.failed) << r.rule;
    EXPECT_EQ(d.answer, r.answer) << r.rule;
    EXPECT_EQ(d.lines.size(), 1u) << r.rule << ": one refused event";
    if (r.meant.empty()) continue;
    const auto open = d.answer.find('`'), close = d.answer.rfind('`');
    ASSERT_NE(open, close) << r.rule;
    EXPECT_EQ(split(d.answer.substr(open + 1, close - open - 1)), r.meant) << r.rule;
  }
  // A value of more words than are read gets the form of the command.
  std::string many = "ensure example.com TXT @";
  for (int i = 0; i < 40; ++i) many += " w" + std::to_string(i);
  EXPECT_EQ(dispatchLine(many).answer,
            "Refused: a TXT value holding blanks stands in quotes; without them, its words after the first count as "
            "arguments of their own: send `ensure example.com TXT @ \"…\"` with the whole value between the quotes. "
            "Nothing was changed.");
}
