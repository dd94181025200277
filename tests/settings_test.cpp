// The member's settings: defaults, every problem in its order, and the
// domain helpers.
#include <gtest/gtest.h>

#include "json.h"
#include "settings.h"

using namespace nc;

namespace {

// Runs one config text through the same two steps for every test: JSON text to value, value to
// settings. The pair holds the settings first and the problem text second, which is empty when
// nothing is wrong.
std::pair<settings, std::string> parse(const std::string& config) {
  auto v = parseJson(config);
  EXPECT_TRUE(v) << config;
  // A JSON null is passed on as nullptr, so the text "null" takes the same path as a member with
  // no config at all.
  return parseSettings(v->isNull() ? nullptr : &*v);
}

// The problem text is one string: this head, the problems joined by "; ", then the tail. For
// {"mode":5} the middle part is just "`mode` must be text".
const std::string head = "This member's settings cannot be used: ";
const std::string tail = ". A person corrects them in this member's settings; nothing was changed.";

}  // namespace

TEST(ParseSettings, DefaultsWithoutConfig) {
  // Four ways of setting nothing have to give the same result. The last one matters most: a key
  // that is present but null counts as absent, so "sandbox":null gives false and not the problem
  // "`sandbox` must be on or off".
  for (auto [s, problem] : {parseSettings(nullptr), parse("null"), parse("{}"),
                            parse(R"({"mode":null,"domains":null,"defaultTtl":null,"sandbox":null,"clientIp":null})")}) {
    EXPECT_EQ(problem, "");
    EXPECT_TRUE(s.Domains.empty());
    EXPECT_EQ(modeName(s.Mode), "dryrun");
    EXPECT_EQ(s.ClientIP, "");
    EXPECT_FALSE(s.Sandbox);
    EXPECT_EQ(s.DefaultTTL, 1799);
  }
}

TEST(ParseSettings, AcceptedValues) {
  // One config covers several lenient readings at once: mode and clientIp are trimmed, mode is
  // lower-cased, 1e3 passes as the whole number 1000, and the unknown key "other" raises no
  // problem.
  auto [s, problem] = parse(R"({"mode":"  APPLY ","defaultTtl":1e3,"sandbox":true,"clientIp":"203.0.113.7 ",
                                "domains":["Example.COM.","  example.net ","",".","Example.com"],"other":5})");
  EXPECT_EQ(problem, "");
  EXPECT_EQ(modeName(s.Mode), "apply");
  EXPECT_EQ(s.DefaultTTL, 1000);
  EXPECT_TRUE(s.Sandbox);
  EXPECT_EQ(s.ClientIP, "203.0.113.7");
  // Five entries become three. "Example.COM." loses its capitals and final dot, "  example.net "
  // its spaces; "" and "." leave nothing and are dropped. "Example.com" stays as a second
  // example.com, because duplicates are kept and the order is that of the config.
  EXPECT_EQ(s.Domains, (std::vector<std::string>{"example.com", "example.net", "example.com"}));
  // An IPv4 address in its IPv6-mapped form is accepted, while the plain IPv6 address in the
  // Problems test is refused.
  EXPECT_EQ(parse(R"({"clientIp":"::ffff:203.0.113.7"})").second, "");
  // Both ends of the range count as inside it: 60 and 60000 pass here, 59 and 60000.5 fail in the
  // Problems test.
  EXPECT_EQ(parse(R"({"defaultTtl":60})").first.DefaultTTL, 60);
  EXPECT_EQ(parse(R"({"defaultTtl":60000})").first.DefaultTTL, 60000);
  EXPECT_EQ(modeName(parse(R"({"mode":"dryrun","mode":"apply"})").first.Mode), "apply") << "a later duplicate wins";
}

TEST(ParseSettings, Problems) {
  // Each row gives only the middle of the text. A value of the wrong type yields its type problem
  // alone, without a second one about its content. The last row shows that the order is the
  // parser's own: its config starts with mode and clientIp, yet sandbox, defaultTtl and domains
  // are reported first.
  struct row {
    const char* name;
    const char* config;
    std::string problems;
  } rows[] = {
      {"mode not text alone", R"({"mode":5})", "`mode` must be text"},
      {"empty mode", R"({"mode":""})", "`mode` must be dryrun or apply"},
      {"blank mode", R"({"mode":"   "})", "`mode` must be dryrun or apply"},
      {"clientIp not text", R"({"clientIp":7})", "`clientIp` must be text"},
      {"IPv6 client address", R"({"clientIp":"2001:db8::10"})",
       "`clientIp` must be an IPv4 address such as 203.0.113.7, or empty to find it"},
      {"sandbox as a string", R"({"sandbox":"on"})", "`sandbox` must be on or off"},
      {"ttl too low", R"({"defaultTtl":59})", "`defaultTtl` must be a whole number from 60 to 60000"},
      {"ttl too high", R"({"defaultTtl":60000.5})", "`defaultTtl` must be a whole number from 60 to 60000"},
      {"ttl not whole", R"({"defaultTtl":300.5})", "`defaultTtl` must be a whole number from 60 to 60000"},
      {"ttl as a string", R"({"defaultTtl":"300"})", "`defaultTtl` must be a whole number from 60 to 60000"},
      {"domains not a list", R"({"domains":"example.com"})", "`domains` must be a list"},
      {"single label", R"({"domains":["example"]})",
       "`domains` holds \"example\", which is not a domain name such as example.com"},
      {"underscore quoted as written", R"({"domains":["Bad_Name.com"]})",
       "`domains` holds \"Bad_Name.com\", which is not a domain name such as example.com"},
      {"wrong entry type, string entries still read", R"({"domains":["example.com",5,"bad"]})",
       "`domains` must be a list; `domains` holds \"bad\", which is not a domain name such as example.com"},
      {"order: text, sandbox, ttl, domains, mode, address",
       R"({"mode":"test","clientIp":"x","domains":["x"],"defaultTtl":5,"sandbox":1})",
       "`sandbox` must be on or off; `defaultTtl` must be a whole number from 60 to 60000; `domains` holds \"x\", which "
       "is not a domain name such as example.com; `mode` must be dryrun or apply; `clientIp` must be an IPv4 address "
       "such as 203.0.113.7, or empty to find it"},
  };
  // The whole string is compared, so an extra, missing or reordered problem fails the row.
  for (const auto& r : rows) EXPECT_EQ(parse(r.config).second, head + r.problems + tail) << r.name;
}

TEST(Domains, NormaliseListedNotListed) {
  EXPECT_EQ(normaliseDomain("  Example.COM. "), "example.com");
  // Only one trailing dot is taken off, so a doubled dot leaves one behind.
  EXPECT_EQ(normaliseDomain("example.com.."), "example.com.");
  settings s;
  // Listing a subdomain does not open its parent: the match is on the full name.
  s.Domains = {"mail.example.com"};
  EXPECT_FALSE(s.listed("example.com"));
  EXPECT_TRUE(s.listed("mail.example.com"));
  EXPECT_EQ(message(notListed("example.org")),
            "Refused: example.org is not in this member's domains setting, so it may not read or change it. A person "
            "adds it to domains to allow it. Nothing was changed.");
}

// Which names of members that match nothing count as slips for a setting or
// a field, and which do not.
TEST(Resembles, NearMissesAndNames) {
  // A row without a match has nullopt in like. The number of slips allowed grows with the name:
  // "mdoe" is one swap from mode and matches, "mdeo" is two away and does not, while sandbox still
  // matches "sandboks" at two.
  struct row {
    const char* rule;
    const char* name;
    memberGroup where;
    std::optional<std::string> like;
    // The group of the match can differ from the group searched: "api_key" among the settings
    // leads to the field apiKey.
    memberGroup likeGroup = memberGroup::setting;
  } rows[] = {
      {"a singular for a plural", "domain", memberGroup::setting, "domains"},
      {"a plural for a singular", "modes", memberGroup::setting, "mode"},
      {"letter case", "defaultTTL", memberGroup::setting, "defaultTtl"},
      {"letter case of a field", "APIKey", memberGroup::field, "apiKey", memberGroup::field},
      {"snake case", "default_ttl", memberGroup::setting, "defaultTtl"},
      {"kebab case", "client-ip", memberGroup::setting, "clientIp"},
      {"Namecheap's own parameter name", "ApiUser", memberGroup::field, "apiUser", memberGroup::field},
      {"a name Namecheap's pages use", "UserName", memberGroup::field, "apiUser", memberGroup::field},
      {"the label of the field", "whitelisted_ip", memberGroup::field, "clientIp", memberGroup::field},
      {"the label of the field among the settings", "whitelistedIp", memberGroup::setting, "clientIp"},
      {"a mode's value for its name", "dryRun", memberGroup::setting, "mode"},
      {"two neighbours swapped", "domians", memberGroup::setting, "domains"},
      {"a letter dropped", "sandbx", memberGroup::setting, "sandbox"},
      {"two slips in a long name", "sandboks", memberGroup::setting, "sandbox"},
      {"one slip in a short name", "mdoe", memberGroup::setting, "mode"},
      {"one word of a two-word name", "ttl", memberGroup::setting, "defaultTtl"},
      {"one word of a field's name", "key", memberGroup::field, "apiKey", memberGroup::field},
      {"the own group first", "clientIP", memberGroup::field, "clientIp", memberGroup::field},
      {"a field among the settings", "api_key", memberGroup::setting, "apiKey", memberGroup::field},
      {"a setting among the fields", "Domains", memberGroup::field, "domains", memberGroup::setting},
      {"two slips in a short name", "mdeo", memberGroup::setting, std::nullopt},
      {"three slips in a long name", "sandbxoes", memberGroup::setting, std::nullopt},
      {"a word two names share", "api", memberGroup::field, std::nullopt},
      {"unrelated", "padding", memberGroup::setting, std::nullopt},
      {"empty", "", memberGroup::setting, std::nullopt},
      {"far too long to compare", "domains_______________________________________________________________",
       memberGroup::setting, std::nullopt},
  };
  for (const auto& r : rows) {
    const auto got = resembles(r.name, r.where);
    // This has to be an ASSERT, because the lines below read both optionals and are only valid
    // when the two agree.
    ASSERT_EQ(got.has_value(), r.like.has_value()) << r.rule;
    if (!got) continue;
    EXPECT_EQ(got->name, *r.like) << r.rule;
    EXPECT_EQ(got->group, r.likeGroup) << r.rule;
  }
}
