// The shared text layer: the quoted form, the formatter, durations, strict
// integers, trimming and case mapping, and IP address text.
#include <gtest/gtest.h>

#include "text.h"

using namespace nc;
using namespace std::chrono_literals;

TEST(Quoted, EscapesAsMessagesShowThem) {
  struct row {
    const char* name;
    std::string in, want;
  } rows[] = {
      {"plain", "example.com", "\"example.com\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named controls", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other control and DEL", std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"invalid byte", "a\xffz", "\"a\\xffz\""},
      {"printable non-ASCII", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"no-break space is not printable", "a\xc2\xa0" "b", "\"a\\u00a0b\""},
      {"soft hyphen (format character)", "\xc2\xad", "\"\\u00ad\""},
      {"beyond the basic plane, unassigned", "\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"empty", "", "\"\""},
  };
  for (const auto& r : rows) EXPECT_EQ(nc::quoted(r.in), r.want) << r.name;
}

TEST(Unquote, ReadsEscapesAndRefusesBadText) {
  EXPECT_EQ(unquote("\"a\\\"b\""), "a\"b");
  EXPECT_EQ(unquote("\"\\101\\x42\\u00e9\""), "AB\xc3\xa9");
  EXPECT_EQ(unquote("\"\""), "");
  EXPECT_EQ(unquote("\"a\"b\""), std::nullopt) << "an unescaped quote inside";
  EXPECT_EQ(unquote("\"a\\q\""), std::nullopt) << "an unknown escape";
  // Octal 400 is 256, one more than a byte holds.
  EXPECT_EQ(unquote("\"\\400\""), std::nullopt) << "octal above 255";
  EXPECT_EQ(unquote("abc"), std::nullopt);
}

TEST(Format, FillsPlaceholdersInOrder) {
  // %q inserts the argument in the quoted form, %s as it stands.
  EXPECT_EQ(format("%s: %d records (%q)", "example.com", 3, "a b"), "example.com: 3 records (\"a b\")");
  EXPECT_EQ(format("100%% of %s", "it"), "100% of it");
  EXPECT_EQ(format("%d", -5LL), "-5");
  EXPECT_EQ(format("%s and %s", "one"), "one and %s") << "a missing argument leaves the placeholder";
}

// Zero parts after the largest unit stay (1h0m0s) and nothing is padded (1m5s). Fractions lose
// their trailing zeros, and below one second the unit itself gets smaller.
TEST(DurationText, ShortForm) {
  struct row {
    std::chrono::nanoseconds d;
    const char* want;
  } rows[] = {
      {0s, "0s"},       {3s, "3s"},           {45s, "45s"},          {60s, "1m0s"},       {65s, "1m5s"},
      {90s, "1m30s"},   {3600s, "1h0m0s"},    {1500ms, "1.5s"},      {250ms, "250ms"},    {10100ms, "10.1s"},
      {1us, "1\u00b5s"}, {7ns, "7ns"},
  };
  for (const auto& r : rows) EXPECT_EQ(durationText(r.d), r.want) << r.d.count();
}

TEST(ParseInteger, StrictDecimal) {
  EXPECT_EQ(parseInteger("300"), 300);
  EXPECT_EQ(parseInteger("+300"), 300);
  // A leading zero does not mean octal, which would give 192.
  EXPECT_EQ(parseInteger("0300"), 300);
  EXPECT_EQ(parseInteger("-5"), -5);
  EXPECT_EQ(parseInteger("9223372036854775807"), 9223372036854775807LL);
  // The lowest value has no positive counterpart, so a parser that reads the digits first and
  // negates afterwards would overflow here. C++ cannot write it as a plain literal either, hence
  // numeric_limits.
  EXPECT_EQ(parseInteger("-9223372036854775808"), std::numeric_limits<long long>::min());
  // Covers missing digits, surrounding spaces, other notations and the first value above the
  // range, which must be refused and not wrap round.
  for (const char* bad : {"", "+", " 300", "300 ", "3e2", "1_000", "0x10", "9223372036854775808", "1.0"})
    EXPECT_EQ(parseInteger(bad), std::nullopt) << bad;
}

TEST(Trim, AsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\n example.com \r\n"), "example.com");
  // These spaces take two or three bytes each, so trimming has to go by code point, not by byte.
  EXPECT_EQ(trim("\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8"), "x") << "no-break space, ideographic space, line separator";
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim("   "), "");
}

TEST(CaseMapping, UnicodeSimpleMapping) {
  EXPECT_EQ(lower("Example.COM"), "example.com");
  EXPECT_EQ(lower("\xc3\x89TAT"), "\xc3\xa9tat");
  EXPECT_EQ(upper("cname"), "CNAME");
  // The replacement takes three bytes, so mapping can lengthen a text: two bytes in, four out.
  EXPECT_EQ(lower("a\xff"), "a\xef\xbf\xbd") << "an invalid byte becomes U+FFFD";
  EXPECT_TRUE(equalFold("WorkingDirectory", "workingdirectory"));
  // A common prefix is not enough; the lengths must agree too.
  EXPECT_FALSE(equalFold("work", "works"));
}

TEST(IPText, IPv4Rules) {
  EXPECT_TRUE(parseIPv4("203.0.113.7"));
  EXPECT_TRUE(parseIPv4("0.0.0.0"));
  // The leading zero in "07" is refused because some readers take it as octal.
  for (const char* bad : {"203.0.113.07", "256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.4 ", "1..2.3", "a.b.c.d", "", "1.2.3.-4"})
    EXPECT_FALSE(parseIPv4(bad)) << bad;
}

TEST(IPText, IPv6Rules) {
  // A dotted IPv4 tail stands for two groups, so six groups may precede it.
  for (const char* good : {"2001:db8::10", "2001:DB8::10", "::", "::1", "1::", "1:2:3:4:5:6:7:8", "::ffff:203.0.113.7",
                           "1:2:3:4:5:6:1.2.3.4", "fe80::1:2"})
    EXPECT_TRUE(parseIPv6(good)) << good;
  // Eight groups followed by "::" are refused, since nothing is left for it to stand for; so are a
  // zone such as %eth0 and a bare IPv4 address.
  for (const char* bad : {"2001:db8::10%eth0", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", ":1", "1:", "1:2:3:4:5:6:7:8::",
                          "::1.2.3.04", "1.2.3.4", "g::1", ""})
    EXPECT_FALSE(parseIPv6(bad)) << bad;
}

TEST(IPText, PrintsRfc5952AndMappedAsDotted) {
  EXPECT_EQ(ipText(*parseIP("2001:0DB8:0:0:0:0:0:10")), "2001:db8::10");
  // Only one run may be shortened: the three zeros win over the earlier two.
  EXPECT_EQ(ipText(*parseIP("1:0:0:2:0:0:0:3")), "1:0:0:2::3") << "the longest run of zeros";
  EXPECT_EQ(ipText(*parseIP("1:0:2:3:4:5:6:7")), "1:0:2:3:4:5:6:7") << "a single zero group is not compressed";
  EXPECT_EQ(ipText(*parseIP("::ffff:203.0.113.7")), "203.0.113.7");
  EXPECT_EQ(ipText(*parseIP("203.0.113.7")), "203.0.113.7");
  // The same mapped address in hex: cb is 203, 00 is 0, 71 is 113 and 07 is 7.
  EXPECT_TRUE(parseIP("::ffff:cb00:7107")->isIPv4());
  EXPECT_FALSE(parseIP("2001:db8::1")->isIPv4());
}
