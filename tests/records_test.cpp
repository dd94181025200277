// The record model: types, hosts and values as typed, CAA normal forms,
// comparison, the one-line text form and bounded numbers.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "records.h"

namespace nc {
namespace {

// --- recordType ----------------------------------------------------------------

TEST(RecordType, UpperCasesAllowedTypesAndRefusesTheRest) {
  // The tail starts with a space because it follows the type as typed. The empty row therefore
  // expects two spaces after "Refused:", and " A" is quoted back with its blank. The changeable
  // types are spelt out in this text, so a change to that set has to be made here too.
  const std::string notAType =
      " is not a type this plugin changes; it changes A, AAAA, CNAME, MX, TXT and CAA records and may remove a URL "
      "redirect (URL, URL301, FRAME), and keeps every other record as it is. Nothing was changed.";
  // A row fills in either type or refusal. An empty refusal is what marks the row as accepted, so
  // a refused row must always carry its full text.
  struct row {
    const char* rule;
    std::string typed;
    // True stands for remove, which may name URL, URL301 or FRAME. The flag widens nothing else:
    // MXE is refused with it set.
    bool allowRedirects;
    std::string type;     // when accepted
    std::string refusal;  // when refused
  };
  // Case is folded and nothing else is repaired. In the url301 refusal the typed form comes first,
  // while the suggested command holds URL301, so the message shows both what was sent and what to
  // send.
  const std::vector<row> rows = {
      {"lower case", "cname", false, "CNAME", ""},
      {"mixed case", "Cname", false, "CNAME", ""},
      {"upper case", "CNAME", false, "CNAME", ""},
      {"every changeable type", "aaaa", false, "AAAA", ""},
      {"CAA", "caa", false, "CAA", ""},
      {"redirect allowed for remove", "url301", true, "URL301", ""},
      {"FRAME allowed for remove", "Frame", true, "FRAME", ""},
      {"changeable types stay allowed with the flag", "txt", true, "TXT", ""},
      {"redirect refused for ensure, typed form first, upper form in the command", "url301", false, "",
       "Refused: url301 is a URL redirect record, which this plugin never adds or changes; it may only remove one, "
       "with `remove <domain> URL301 <host> [value]`. Nothing was changed."},
      {"URL refused for ensure", "URL", false, "",
       "Refused: URL is a URL redirect record, which this plugin never adds or changes; it may only remove one, "
       "with `remove <domain> URL <host> [value]`. Nothing was changed."},
      {"a type never changed", "ns", false, "", "Refused: ns" + notAType},
      {"a type never changed, even for remove", "MXE", true, "", "Refused: MXE" + notAType},
      {"no trimming", " A", false, "", "Refused:  A" + notAType},
      {"empty", "", true, "", "Refused: " + notAType},
  };
  for (const row& r : rows) {
    // All rows run through the same few assertions, so the trace is what tells which rule failed.
    SCOPED_TRACE(r.rule);
    auto got = recordType(r.typed, r.allowRedirects);
    if (r.refusal.empty()) {
      // An ASSERT and not an EXPECT, since the next line reads the value, which a refused result
      // does not have. The streamed message is evaluated only when the assertion fails, which is
      // the one case where got.error() may be read.
      ASSERT_TRUE(got.has_value()) << message(got.error());
      EXPECT_EQ(*got, r.type);
    } else {
      // Stops the test here if the type was accepted, because the lines below read the error. The
      // wrongly accepted type is printed.
      ASSERT_FALSE(got.has_value()) << *got;
      // The kind of error is checked apart from its text, so another sort of failure with the same
      // words would not pass as a refusal.
      ASSERT_TRUE(isRefusal(got.error()));
      EXPECT_EQ(message(got.error()), r.refusal);
    }
  }
}

// --- normaliseHost -------------------------------------------------------------

TEST(NormaliseHost, GivesTheSetsForm) {
  // The domain is example.com for each row, so typed names are to be read relative to it.
  struct row {
    const char* rule;
    std::string typed;
    std::string host;
  };
  const std::vector<row> rows = {
      {"lower-cased", "WWW", "www"},
      {"trailing dot removed", "www.", "www"},
      {"full name in capitals with a trailing dot", "WWW.EXAMPLE.COM.", "www"},
      {"white space trimmed", "  www\t", "www"},
      {"the domain itself", "EXAMPLE.COM", "@"},
      {"the domain with a trailing dot", "example.com.", "@"},
      {"empty", "", "@"},
      {"a lone dot", ".", "@"},
      {"blanks only", "   ", "@"},
      {"@", "@", "@"},
      {"two labels below the domain", "a.b.example.com", "a.b"},
      {"the suffix is removed once", "mail.example.com.example.com", "mail.example.com"},
      {"another domain is a name below this one", "host.example.net", "host.example.net"},
      {"a suffix without a dot before it is not the domain", "myexample.com", "myexample.com"},
      {"only one trailing dot is removed", "www..", "www."},
      {"Unicode lower-casing", "ÉCOLE", "école"},
      {"wildcard kept", "*.Dev", "*.dev"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rule);
    // The result is a plain string with no error path; whether the host is acceptable is
    // checkHost's question.
    EXPECT_EQ(normaliseHost(r.typed, "example.com"), r.host);
  }
}

// --- checkHost -----------------------------------------------------------------

TEST(Fqdn, NamesTheDomainForTheApex) {
  // The @ stands for the domain itself and must not become a label: the result is example.com, not
  // @.example.com.
  EXPECT_EQ(fqdn("@", "example.com"), "example.com");
  EXPECT_EQ(fqdn("www", "example.com"), "www.example.com");
  // A host may hold several labels; they are put before the domain as they stand.
  EXPECT_EQ(fqdn("_dmarc.mail", "example.com"), "_dmarc.mail.example.com");
}

TEST(CheckHost, AcceptsHostNamesAndRefusesTheRestInQuotedForm) {
  // The two labels sit on either side of the limit: 63 characters are accepted, 64 are refused.
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  const std::string tail =
      " is not a host; use @ for the domain itself, or a name below it such as www or _dmarc. Nothing was changed.";
  // These hosts go to checkHost directly, without normaliseHost before it, so the rows show what
  // it does with a form that was never normalised.
  struct row {
    const char* rule;
    std::string host;
    // The text includes the quotes themselves. That keeps the refused empty host apart from an
    // accepted one: its quotedHost is two quote characters, not an empty string.
    std::string quotedHost;  // empty when the host is acceptable
  };
  // The check expects the form normaliseHost gives. "Www" is refused here although normaliseHost
  // would turn it into www, so a caller has to normalise first. An asterisk passes only as a whole
  // label, in whichever place it stands: a.*.b is accepted, a* is not.
  const std::vector<row> rows = {
      {"the domain itself", "@", ""},
      {"a lone wildcard", "*", ""},
      {"wildcard label first", "*.dev", ""},
      {"wildcard label in the middle", "a.*.b", ""},
      {"underscore first", "_dmarc", ""},
      {"underscore and hyphen", "_acme-challenge", ""},
      {"underscore last", "a_", ""},
      {"several labels", "a.b.c", ""},
      {"a label of 63 characters", label63, ""},
      {"a label of 64 characters", label64, "\"" + label64 + "\""},
      {"label beginning with a hyphen", "-a", "\"-a\""},
      {"label ending with a hyphen", "a-.b", "\"a-.b\""},
      {"wildcard inside a label", "a*", "\"a*\""},
      {"a space", "a b", "\"a b\""},
      {"empty", "", "\"\""},
      {"empty label", "a..b", "\"a..b\""},
      {"leading dot", ".a", "\".a\""},
      {"upper case is not the set's form", "Www", "\"Www\""},
      {"a non-ASCII letter", "école", "\"école\""},
      {"quote and control character escaped", "a\"\n", "\"a\\\"\\n\""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rule);
    // The result is empty for an acceptable host and otherwise holds the refusal, so a true value
    // here means refused.
    const auto refused = checkHost(r.host);
    // An accepted host gives an empty string on both sides. One comparison thus catches a wrong
    // refusal, a missing one and a wrong text.
    EXPECT_EQ(refused ? refused->text : "", r.quotedHost.empty() ? "" : "Refused: " + r.quotedHost + tail);
  }
}

// --- checkValue ----------------------------------------------------------------

TEST(CheckValue, AcceptsWhatFitsTheType) {
  // checkValue gives a bare description, without the "Refused:" and "Nothing was changed." that
  // checkHost puts around its own. The texts here must stay without them.
  const std::string aText = "an A record's value is an IPv4 address, such as 203.0.113.10";
  const std::string aaaaText = "an AAAA record's value is an IPv6 address, such as 2001:db8::10";
  const std::string cnameText = "a CNAME record's value is a host name, such as target.example.net";
  // Differs from the CNAME text in the type's name alone, so the MX rows prove that the name is
  // taken from the type given and not fixed in the message.
  const std::string mxText = "a MX record's value is a host name, such as target.example.net";
  const std::string txtText = "a TXT record's value is 1 to 2048 characters";
  const std::string caaText = "a CAA record's value is a flag, a tag and a value, such as '0 issue ca.example.net'";
  std::string euros;
  // The euro sign takes three bytes in UTF-8. These 700 characters would pass a limit of 2048
  // counted in characters and fail one counted in bytes, which is the difference the row is after.
  for (int i = 0; i < 700; ++i) euros += "€";  // 2100 bytes
  std::string euros682;
  // 682 is the largest count that fits: one more sign would make 2049 bytes.
  for (int i = 0; i < 682; ++i) euros682 += "€";  // 2046 bytes
  // Used as it is for the longest label allowed; the refused row adds one more b to reach 64.
  const std::string label63(63, 'b');
  struct row {
    const char* rule;
    std::string type;
    std::string value;
    std::string description;  // empty when acceptable
  };
  const std::vector<row> rows = {
      {"A dotted address", "A", "203.0.113.10", ""},
      {"A zeros", "A", "0.0.0.0", ""},
      {"A highest", "A", "255.255.255.255", ""},
      {"A number above 255", "A", "256.1.1.1", aText},
      {"A leading zero", "A", "203.0.113.010", aText},
      {"A leading zero first", "A", "01.2.3.4", aText},
      {"A three numbers", "A", "1.2.3", aText},
      {"A five numbers", "A", "1.2.3.4.5", aText},
      {"A IPv4-mapped IPv6 text", "A", "::ffff:203.0.113.10", aText},
      {"A IPv6", "A", "2001:db8::10", aText},
      {"A non-ASCII digit", "A", "１.2.3.4", aText},
      {"A empty", "A", "", aText},
      {"AAAA compressed", "AAAA", "2001:db8::10", ""},
      {"AAAA upper case", "AAAA", "2001:DB8::10", ""},
      {"AAAA full", "AAAA", "2001:db8:0:0:0:0:0:10", ""},
      {"AAAA loopback", "AAAA", "::1", ""},
      {"AAAA dotted tail that is not mapped", "AAAA", "64:ff9b::192.0.2.1", ""},
      {"AAAA dotted IPv4", "AAAA", "203.0.113.10", aaaaText},
      {"AAAA IPv4-mapped dotted", "AAAA", "::ffff:203.0.113.10", aaaaText},
      {"AAAA IPv4-mapped in hexadecimal", "AAAA", "::ffff:cb00:710a", aaaaText},
      {"AAAA zone suffix", "AAAA", "fe80::1%eth0", aaaaText},
      {"AAAA two double colons", "AAAA", "2001:db8::1::2", aaaaText},
      {"AAAA nine groups", "AAAA", "2001:db8:0:0:0:0:0:0:1", aaaaText},
      {"AAAA group of five digits", "AAAA", "12345::", aaaaText},
      {"AAAA empty", "AAAA", "", aaaaText},
      {"CNAME single label", "CNAME", "target", cnameText},
      {"CNAME single label with a trailing dot", "CNAME", "target.", ""},
      {"CNAME mixed case", "CNAME", "Target.Example.NET", ""},
      {"CNAME trailing dot", "CNAME", "target.example.net.", ""},
      {"CNAME underscore starting a label before the last", "CNAME", "_sip.example.net", ""},
      {"CNAME underscore ending a label", "CNAME", "a_.example.net", cnameText},
      {"CNAME underscore in the last label", "CNAME", "example.ne_t", cnameText},
      {"CNAME underscore starting the last label", "CNAME", "example._net", cnameText},
      {"CNAME hyphen starting a label", "CNAME", "-a.example.net", cnameText},
      {"CNAME hyphen ending a label", "CNAME", "a-.example.net", cnameText},
      {"CNAME leading dot", "CNAME", ".example.net", cnameText},
      {"CNAME empty label", "CNAME", "a..example.net", cnameText},
      {"CNAME label of 63 characters", "CNAME", label63 + ".example.net", ""},
      {"CNAME label of 64 characters", "CNAME", label63 + "b.example.net", cnameText},
      {"CNAME a space", "CNAME", "a b.example.net", cnameText},
      {"CNAME empty", "CNAME", "", cnameText},
      // The target is lower-cased by the ASCII rule only: the Kelvin sign
      // (U+212A), whose Unicode lower case is k, stays what it is.
      {"CNAME Kelvin sign is not the letter k", "CNAME", "\u212Aelvin.example.net", cnameText},
      {"CNAME Kelvin sign in a capitalised name", "CNAME", "\u212Aey.example.net", cnameText},
      {"CNAME Kelvin sign in the last label", "CNAME", "key.example.ne\u212A", cnameText},
      {"CNAME letter that lower-cases to a non-ASCII one", "CNAME", "CAF\u00C9.example.net", cnameText},
      {"CNAME non-ASCII lower-case letter", "CNAME", "caf\u00e9.example.net", cnameText},
      {"MX host name", "MX", "Mail.Example.net", ""},
      {"MX single label names its type", "MX", "mail", mxText},
      {"MX Kelvin sign in the last label", "MX", "mail.example.\u212A\u212A", mxText},
      {"MX capital I with a dot is not the letter I", "MX", "MA\u0130L.example.net", mxText},
      {"MX Kelvin sign with a trailing dot", "MX", "\u212A.example.net.", mxText},
      {"MX an address", "MX", "192.0.2.25",
       "a MX record's value is a host name, never an address: the address goes in an A record of a host such as "
       "mail.example.net, and the MX record names that host"},
      {"MX a name of digits that is no address", "MX", "192.0.2.25.in-addr.example.net", ""},
      {"CNAME an address", "CNAME", "192.0.2.25",
       "a CNAME record's value is a host name, never an address: the address goes in an A record of a host such as "
       "mail.example.net, and the CNAME record names that host"},
      {"TXT empty", "TXT", "", txtText},
      {"TXT one character", "TXT", "x", ""},
      {"TXT 2048 characters", "TXT", std::string(2048, 'x'), ""},
      {"TXT 2049 characters", "TXT", std::string(2049, 'x'), txtText},
      {"TXT counts bytes: 700 three-byte characters", "TXT", euros, txtText},
      {"TXT 682 three-byte characters", "TXT", euros682, ""},
      {"CAA issue", "CAA", "0 issue ca.example.net", ""},
      {"CAA flag of three digits", "CAA", "128 issue ca.example.net", ""},
      // The flags are one octet.
      {"CAA highest flag", "CAA", "255 issue ca.example.net", ""},
      {"CAA flag with leading zeros", "CAA", "007 issue ca.example.net", ""},
      {"CAA flag one above an octet", "CAA", "256 issue ca.example.net", caaText},
      {"CAA flag above an octet with a tag of its own", "CAA", "300 iodef mailto:a@example.net", caaText},
      {"CAA highest flag of three digits", "CAA", "999 issue ca.example.net", caaText},
      {"CAA issuewild", "CAA", "128 issuewild ;", ""},
      {"CAA iodef", "CAA", "0 iodef mailto:security@example.net", ""},
      {"CAA value with spaces", "CAA", "0 issue ca.example.net; account=1", ""},
      {"CAA flag of four digits", "CAA", "1000 issue ca.example.net", caaText},
      {"CAA no flag", "CAA", "issue ca.example.net", caaText},
      {"CAA other tag", "CAA", "0 contactemail a@example.net", caaText},
      {"CAA tag not in normal form", "CAA", "0 ISSUE ca.example.net", caaText},
      {"CAA empty value", "CAA", "0 issue ", caaText},
      {"CAA two spaces make an empty tag", "CAA", "0  issue ca.example.net", caaText},
      {"CAA value starting with white space", "CAA", "0 issue \tca", caaText},
      {"CAA value with a newline", "CAA", "0 issue a\nb", caaText},
      {"other types are not judged", "NS", "", ""},
      {"redirects are not judged", "URL", "not a url", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rule);
    // An empty result means there is no objection, not that the value was examined: NS with an
    // empty value and URL with "not a url" both give it, because those types are not judged.
    EXPECT_EQ(checkValue(r.type, r.value), r.description);
  }
}

// --- newValue --------------------------------------------------------------------

// A value a command gives, refused where Namecheap would not keep it as
// written, each refusal naming what to send instead.
TEST(NewValue, RefusesWhatNamecheapWouldNotKeepAsWritten) {
  // Follows the value in its quoted, escaped form, hence the leading space. The escaping keeps the
  // control character itself out of the message: a line feed appears as \n and DEL as \x7f.
  const std::string controls =
      " holds a control character (a line break, a tab or another), which Namecheap's API cannot carry or gives "
      "back changed; a record's value holds printable characters and spaces only. Nothing was changed.";
  // Ends inside an open backquote, in the middle of the suggested command. Each row that uses it
  // adds the host, the joined value in quotes, the closing backquote and the last sentence.
  const std::string zone =
      "Refused: the value is in a zone file's form, strings in double quotes; Namecheap takes a TXT value as one "
      "text, and its name servers split a long one into strings themselves, so the quotes would stay in the record "
      "and it would never verify. Send the strings joined: `ensure example.com TXT ";
  // Also stops within the command, but with the host @ already in it, so rows that use it must
  // have @ as their host.
  const std::string iodef =
      "Refused: a CAA iodef value is a URL where certificate authorities report, beginning mailto: or https:, and "
      "Namecheap refuses any other. Send `ensure example.com CAA @ ";
  // Type, host and value are what the command gave; the domain is example.com throughout.
  struct row {
    const char* rule;
    std::string type, host, value;
    // Its meaning depends on refused: the message when that is true, otherwise the value newValue
    // gives back, which need not be the one typed.
    std::string want;  // the value given, or the refusal
    bool refused;
  };
  // The NUL row passes a length of 3, since a string built from the literal alone would end at the
  // NUL and hold just "a". In the row of three strings, \" gives a quote and \059 is read as
  // decimal 59, a semicolon, so the parts a"b, c; and d join to a"bc;d. A value counts as zone
  // file form only when it is wholly made of two or more closed strings; one string, an open quote
  // or text before the quotes leaves it as typed.
  const std::vector<row> rows = {
      {"a NUL", "TXT", "@", std::string("a\0b", 3), "Refused: \"a\\x00b\"" + controls, true},
      {"a bell", "TXT", "@", "a\ab", "Refused: \"a\\ab\"" + controls, true},
      {"a line feed", "TXT", "@", "a\nb", "Refused: \"a\\nb\"" + controls, true},
      {"a carriage return", "TXT", "@", "a\rb", "Refused: \"a\\rb\"" + controls, true},
      {"a tab", "TXT", "@", "a\tb", "Refused: \"a\\tb\"" + controls, true},
      {"DEL", "TXT", "@", "a\x7f", "Refused: \"a\\x7f\"" + controls, true},
      {"a control in a CAA value", "CAA", "@", "0 issue \"ca\x01\"", "Refused: \"0 issue \\\"ca\\x01\\\"\"" + controls, true},
      {"other characters are kept", "TXT", "@", "caf\u00e9 \u20ac ~", "caf\u00e9 \u20ac ~", false},
      {"two strings of a zone file, joined", "TXT", "mail._domainkey",
       "\"v=DKIM1; k=rsa; p=MIIB\" \"kiG9w0B\"",
       zone + "mail._domainkey \"v=DKIM1; k=rsa; p=MIIBkiG9w0B\"`. Nothing was changed.", true},
      {"three strings, escapes read", "TXT", "@", "\"a\\\"b\" \"c\\059\"  \"d\"", zone + "@ \"a\\\"bc;d\"`. Nothing was changed.",
       true},
      {"one string in quotes is a value of its own", "TXT", "@", "\"v=spf1 -all\"", "\"v=spf1 -all\"", false},
      {"quotes inside a value", "TXT", "@", "say \"hi\" \"there\"", "say \"hi\" \"there\"", false},
      {"a quote left open", "TXT", "@", "\"a\" \"b", "\"a\" \"b", false},
      {"an iodef mail address without mailto:", "CAA", "@", "0 iodef security@example.com",
       iodef + "\"0 iodef mailto:security@example.com\"`. Nothing was changed.", true},
      {"an iodef host without https:", "CAA", "@", "0 iodef \"reports.example.com/caa\"",
       iodef + "\"0 iodef https://reports.example.com/caa\"`. Nothing was changed.", true},
      {"an iodef http: URL", "CAA", "@", "0 iodef http://example.com/caa",
       iodef + "\"0 iodef https://example.com/caa\"`. Nothing was changed.", true},
      {"an iodef mailto: URL in capitals", "CAA", "@", "0 IODEF MAILTO:security@example.com",
       "0 iodef \"MAILTO:security@example.com\"", false},
      {"an iodef https: URL", "CAA", "@", "0 iodef https://example.com/caa", "0 iodef \"https://example.com/caa\"",
       false},
      {"a target of one label, which Namecheap never takes below the domain", "CNAME", "www", "app",
       "Refused: app is a name of one label, and Namecheap takes a CNAME record's target as a whole host name, never "
       "adding the domain to it. For app.example.com send `ensure example.com CNAME www app.example.com`. Nothing "
       "was changed.",
       true},
      {"the same with its final dot stands as written", "MX", "@", "mail.", "mail.", false},
      {"a target of two labels", "CNAME", "www", "app.example.net", "app.example.net", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rule);
    // The host is passed along with the value because the suggested commands repeat it, as in
    // "ensure example.com CNAME www app.example.com".
    auto got = newValue("example.com", r.type, r.host, r.value);
    if (!r.refused) {
      ASSERT_TRUE(got) << message(got.error());
      EXPECT_EQ(*got, r.want);
      continue;
    }
    // Ends the test if the value was accepted, as there would be no error to read below.
    ASSERT_FALSE(got);
    EXPECT_TRUE(isRefusal(got.error()));
    EXPECT_EQ(message(got.error()), r.want);
  }
}

// --- caaValue ------------------------------------------------------------------

TEST(CaaValue, GivesTheNormalForm) {
  // Normal here means the form used to judge and compare CAA values, with the value part unquoted.
  // The form for writing, with quotes, is tested further down under CaaQuoted.
  struct row {
    const char* rule;
    std::string value;
    std::string normal;
  };
  // The value is cut at its first two spaces into flag, tag and the rest. With two spaces after
  // the flag the second part is empty, so "0  issue x" comes back unchanged, and with fewer than
  // three parts the tag keeps its capitals. The escape \101 is read as octal, 65, and gives A; the
  // zone file strings in NewValue read theirs as decimal. Quotes are taken off only as a pair, so
  // a lone one stays.
  const std::vector<row> rows = {
      {"tag lower-cased, value unquoted", "0 ISSUE \"letsencrypt.org\"", "0 issue letsencrypt.org"},
      {"already normal", "0 issue letsencrypt.org", "0 issue letsencrypt.org"},
      {"escaped quote inside", R"(0 issue "a\"b")", "0 issue a\"b"},
      {"octal escape", R"(0 issue "\101b")", "0 issue Ab"},
      {"not a valid quoted text: only the outer quotes go", R"(0 issue "a"b")", "0 issue a\"b"},
      {"spaces inside quotes kept", "0 issue \"ca.example.net; account=1\"", "0 issue ca.example.net; account=1"},
      {"outer white space trimmed", "  0 iodef mailto:a@example.net \t", "0 iodef mailto:a@example.net"},
      {"spaces before the value trimmed", "0 issue   ca.example.net", "0 issue ca.example.net"},
      {"the flag is kept as it stands", "X Issue y", "X issue y"},
      {"a lone quote is not quoted", "0 issue \"", "0 issue \""},
      {"empty quoted value", "0 issue \"\"", "0 issue "},
      {"two spaces make an empty tag", "0  issue x", "0  issue x"},
      {"two parts come back trimmed", " 0 ISSUE ", "0 ISSUE"},
      {"one part", "0", "0"},
      {"empty", "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rule);
    // Malformed input gives no error but comes back as far as it could be normalised, so a result
    // from caaValue still has to pass checkValue.
    EXPECT_EQ(caaValue(r.value), r.normal);
  }
}

// Ties the two functions together: checkValue refuses a tag in capitals, so the order has to be
// caaValue first and checkValue on its result.
TEST(CaaValue, NormalFormsThatThePatternRefuses) {
  // What arrives quoted or in capitals is judged in its normal form.
  EXPECT_EQ(checkValue("CAA", caaValue("0 ISSUE \"ca.example.net\"")), "");
  // Normalising does not repair these. The first becomes "0 issue " with no value left, the second
  // keeps a tag that is not accepted, and the third has an empty tag.
  for (const std::string typed : {"0 issue \"\"", "0 other x", "0  issue x"}) {
    SCOPED_TRACE(typed);
    // Any description will do here; the exact text is compared in the CheckValue rows.
    EXPECT_NE(checkValue("CAA", caaValue(typed)), "");
  }
}

// --- sameValue and same --------------------------------------------------------

TEST(SameValue, ComparesByType) {
  // The type decides how a and b are compared, so the same pair of texts can be equal under one
  // type and different under another.
  struct row {
    const char* rule;
    std::string type, a, b;
    bool same;
  };
  // Host name targets are trimmed, lose one final dot and are folded by the ASCII rule, so the
  // Kelvin sign never equals k. AAAA values are compared as addresses, and a text that is no
  // address falls back to folding. TXT and redirects are compared byte for byte, CAA by its normal
  // form. The last row follows from exact type names: "txt" is an unknown type, which is folded,
  // so Hello equals hello there and not under "TXT".
  const std::vector<row> rows = {
      {"target case and trailing dot ignored", "CNAME", "Target.Example.NET.", "target.example.net", true},
      {"target white space ignored", "MX", " mail.example.net ", "mail.example.net", true},
      {"only one trailing dot ignored", "CNAME", "target.example.net..", "target.example.net", false},
      {"different targets", "CNAME", "a.example.net", "b.example.net", false},
      {"target case by the ASCII rule only", "CNAME", "\u212Aelvin.example.net", "kelvin.example.net", false},
      {"MX target case by the ASCII rule only", "MX", "mail.example.\u212A\u212A", "mail.example.kk", false},
      {"target non-ASCII letters compared as written", "CNAME", "caf\u00e9.example.net", "caf\u00e9.example.net", true},
      {"addresses compared as addresses", "AAAA", "2001:db8::10", "2001:0db8::10", true},
      {"a run of zero groups spelt out", "AAAA", "2001:DB8:0:0::101", "2001:db8::101", true},
      {"another address", "AAAA", "2001:db8::101", "2001:db8::102", false},
      {"a text that is no address compared folded", "AAAA", "Not-An-Address", "not-an-address", true},
      {"address letter case ignored", "AAAA", "2001:DB8::10", "2001:db8::10", true},
      {"unknown types compare like targets", "NS", "NS1.Example.com.", "ns1.example.com", true},
      {"TXT letter case counts", "TXT", "Hello", "hello", false},
      {"TXT leading space counts", "TXT", " hello", "hello", false},
      {"TXT equal", "TXT", "hello", "hello", true},
      {"redirect case counts", "URL", "http://example.net/A", "http://example.net/a", false},
      {"redirect trailing dot counts", "URL301", "http://example.net.", "http://example.net", false},
      {"FRAME equal", "FRAME", "http://example.net", "http://example.net", true},
      {"CAA tag case and quoting ignored", "CAA", "0 ISSUE \"ca.example.net\"", "0 issue ca.example.net", true},
      {"CAA values differ", "CAA", "0 issue a.example.net", "0 issue b.example.net", false},
      {"CAA value case counts", "CAA", "0 issue CA.example.net", "0 issue ca.example.net", false},
      {"type names compare case-sensitively", "txt", "Hello", "hello", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rule);
    EXPECT_EQ(sameValue(r.type, r.a, r.b), r.same);
    // The same pair the other way round: equality must not depend on which side holds the
    // capitals, the dot or the quotes.
    EXPECT_EQ(sameValue(r.type, r.b, r.a), r.same);
  }
}

// Since the TTL is left out, two records that are the same here may still differ in it. Code that
// needs to notice a changed TTL has to compare that apart.
TEST(Same, ComparesTypeHostValueAndMXPreferenceButNotTTL) {
  struct row {
    const char* rule;
    // Filled by position: type, host, value, preference, TTL, and last the host as held, which
    // these rows leave empty.
    record a, b;
    bool same;
  };
  // The row on types uses CNAME and NS with one target, because both compare their values as
  // names; nothing but the type can tell them apart. The MX pair that is alike also differs in
  // TTL, 1800 against 60, and in the case and final dot of its target.
  const std::vector<row> rows = {
      {"MX preferences differ", {"MX", "@", "mail.example.net", 10, 1800}, {"MX", "@", "mail.example.net", 20, 1800}, false},
      {"MX alike", {"MX", "@", "mail.example.net", 10, 1800}, {"MX", "@", "Mail.Example.net.", 10, 60}, true},
      {"TTL alone differs", {"A", "www", "203.0.113.10", 0, 300}, {"A", "www", "203.0.113.10", 0, 1800}, true},
      {"hosts differ", {"A", "www", "203.0.113.10", 0, 300}, {"A", "api", "203.0.113.10", 0, 300}, false},
      {"types differ", {"CNAME", "www", "a.example.net", 0, 300}, {"NS", "www", "a.example.net", 0, 300}, false},
      {"TXT case counts", {"TXT", "@", "Hello", 0, 300}, {"TXT", "@", "hello", 0, 300}, false},
      {"CAA in quoted form", {"CAA", "@", "0 issue ca.example.net", 0, 300}, {"CAA", "@", "0 issue \"ca.example.net\"", 0, 300}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rule);
    EXPECT_EQ(same(r.a, r.b), r.same);
    // Asked in both directions, as for sameValue.
    EXPECT_EQ(same(r.b, r.a), r.same);
  }
}

// --- String and the JSON form --------------------------------------------------

TEST(RecordString, IsTheOneLineForm) {
  // The text is built from the record alone, with no domain at hand, so it cannot tell where the
  // host is served; heldString, tested below, does that.
  struct row {
    const char* rule;
    record r;
    std::string text;
  };
  // TXT and CAA values are quoted and escaped, the others stand bare even with a space in them, as
  // the redirect row shows. The preference appears for MX only. A CAA value is normalised before
  // it is quoted, so 0 ISSUE "ca.example.net" reads as "0 issue ca.example.net", without the inner
  // quotes. The sixth value of the WWW2. row is the held host, which must not appear in the text.
  const std::vector<row> rows = {
      {"MX with preference", {"MX", "@", "mail.example.net", 10, 1800}, "MX @ mail.example.net pref 10 ttl 1800"},
      {"A unquoted", {"A", "www", "203.0.113.10", 0, 300}, "A www 203.0.113.10 ttl 300"},
      {"TXT quoted with the inner quote escaped", {"TXT", "@", "say \"hi\"", 0, 300}, R"(TXT @ "say \"hi\"" ttl 300)"},
      {"TXT control character escaped", {"TXT", "@", "a\nb", 0, 60}, R"(TXT @ "a\nb" ttl 60)"},
      {"CAA quoted", {"CAA", "@", "0 issue ca.example.net", 0, 1799}, R"(CAA @ "0 issue ca.example.net" ttl 1799)"},
      {"CAA as Namecheap holds it, shown in its normal form", {"CAA", "@", "0 ISSUE \"ca.example.net\"", 0, 1799},
       R"(CAA @ "0 issue ca.example.net" ttl 1799)"},
      {"the normal host, not the held one", {"A", "www2", "203.0.113.10", 0, 300, "WWW2."}, "A www2 203.0.113.10 ttl 300"},
      {"redirect unquoted", {"URL301", "www", "http://example.net/a b", 0, 1799}, "URL301 www http://example.net/a b ttl 1799"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rule);
    EXPECT_EQ(r.r.String(), r.text);
  }
}

// A reader of the JSON sees a missing mxpref, not a 0, for a record without a preference.
TEST(RecordJson, LeavesOutAZeroPreference) {
  // Gives the field names in the order they are held, so the comparisons below check the order as
  // well as the set.
  auto names = [](const jsonOut& o) {
    std::vector<std::string> n;
    for (const jsonField& f : o.fields) n.push_back(f.name);
    return n;
  };
  const jsonOut a = recordJson({"A", "www", "203.0.113.10", 0, 300});
  // The fields are read by index below, which makes sense only for an object; an ASSERT stops the
  // test before that.
  ASSERT_EQ(a.t, jsonOut::type::object);
  // The indexes that follow rest on this order. With mxpref left out, ttl is the fourth field, at
  // index 3.
  EXPECT_EQ(names(a), (std::vector<std::string>{"type", "host", "value", "ttl"}));
  EXPECT_EQ(a.fields[0].value.s, "A");
  EXPECT_EQ(a.fields[1].value.s, "www");
  EXPECT_EQ(a.fields[2].value.s, "203.0.113.10");
  // The kind is checked beside the number, so that a TTL written as a string would fail here.
  EXPECT_EQ(a.fields[3].value.t, jsonOut::type::integer);
  EXPECT_EQ(a.fields[3].value.i, 300);

  const jsonOut mx = recordJson({"MX", "@", "mail.example.net", 10, 1800});
  // A preference other than 0 goes before ttl and moves it from index 3 to index 4.
  EXPECT_EQ(names(mx), (std::vector<std::string>{"type", "host", "value", "mxpref", "ttl"}));
  EXPECT_EQ(mx.fields[3].value.t, jsonOut::type::integer);
  EXPECT_EQ(mx.fields[3].value.i, 10);
  EXPECT_EQ(mx.fields[4].value.i, 1800);
}

TEST(RecordJson, HoldsTheHostAsNamecheapHoldsIt) {
  // The record starts with an empty host, which shows that heldAs sets it from the held name and
  // the domain.
  const jsonOut held = recordJson(heldAs({"A", "", "203.0.113.10", 0, 300}, "Mail.example.com.", "example.com"));
  // The JSON keeps the capitals and the final dot, where the one-line text of String shows the
  // normal host.
  EXPECT_EQ(held.fields[1].value.s, "Mail.example.com.");
  // A record that never went through heldAs has no held form, and its own host is given instead.
  EXPECT_EQ(recordJson({"A", "www", "203.0.113.10", 0, 300}).fields[1].value.s, "www");
}

// --- Hosts as Namecheap holds them -----------------------------------------------

TEST(HeldHost, MatchedWhereItIsServedAndKeptForWriting) {
  // Each row follows one held name through three forms: where it is matched, what is kept for
  // writing it back, and how it is listed.
  struct row {
    const char* rule;
    std::string held;
    std::string host;  // where it is served, below the domain
    // Empty when the held name is the same as the matched host, so that a second spelling is
    // stored only where there is one.
    std::string kept;  // Held
    std::string listed;
  };
  // A held name is not read as a typed one. normaliseHost turns mail.example.com into mail, but
  // held it stays mail.example.com, served at mail.example.com.example.com. Only the bare domain
  // becomes @. The listing adds "served at" where the name could mislead; for WWW2, which differs
  // by letter case alone, it shows www2 and no note.
  const std::vector<row> rows = {
      {"a plain name", "www", "www", "", "A www 192.0.2.1 ttl 300"},
      {"the apex", "@", "@", "", "A @ 192.0.2.1 ttl 300"},
      {"letter case alone is not shown", "WWW2", "www2", "WWW2", "A www2 192.0.2.1 ttl 300"},
      {"a name that repeats the domain is served below it, and matched there", "mail.example.com",
       "mail.example.com", "", "A mail.example.com (served at mail.example.com.example.com) 192.0.2.1 ttl 300"},
      {"the same in capitals with a trailing dot", "MAIL.Example.com.", "mail.example.com", "MAIL.Example.com.",
       "A MAIL.Example.com. (served at mail.example.com.example.com) 192.0.2.1 ttl 300"},
      {"a trailing dot", "legacy.", "legacy", "legacy.", "A legacy. (served at legacy.example.com) 192.0.2.1 ttl 300"},
      {"the domain spelt out names the apex", "example.com", "@", "example.com",
       "A example.com (served at example.com) 192.0.2.1 ttl 300"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rule);
    // The host "ignored" must be gone from the result: heldAs takes the host from its second
    // argument.
    const record got = heldAs({"A", "ignored", "192.0.2.1", 0, 300}, r.held, "example.com");
    EXPECT_EQ(got.Host, r.host);
    EXPECT_EQ(got.Held, r.kept);
    EXPECT_EQ(got.heldHost(), r.held);
    EXPECT_EQ(heldString(got, "example.com"), r.listed);
    // heldRecords takes records whose host is still the held name. For each row it must give the
    // very record heldAs gave, so the two ways in cannot drift apart.
    EXPECT_EQ(heldRecords({{"A", r.held, "192.0.2.1", 0, 300}}, "example.com"), std::vector<record>{got});
  }
}

// --- Namecheap's bounds ------------------------------------------------------------

TEST(WrittenTTL, WithinNamecheapsRangeAndAutomaticWhenNoneWasGiven) {
  // Each pair is the TTL of the record and the TTL written. Zero and below count as none given and
  // become 1799; anything else is drawn to the nearer bound. So 1 becomes 60 and not 1799, and
  // 86400 becomes 60000.
  const std::vector<std::pair<long long, long long>> rows = {
      {0, 1799}, {-5, 1799}, {1, 60}, {59, 60}, {60, 60}, {300, 300}, {60000, 60000}, {60001, 60000}, {86400, 60000}};
  for (const auto& [ttl, written] : rows) {
    SCOPED_TRACE(ttl);
    // Nothing is refused here, whereas a TTL outside the bounds is refused by number, tested
    // below, when it is read from an argument.
    EXPECT_EQ(writtenTTL({"A", "www", "192.0.2.1", 0, ttl}), written);
  }
}

TEST(CaaQuoted, TheValuePartInQuotesAsNamecheapShowsIt) {
  struct row {
    const char* rule;
    // quoted is what caaQuoted gives and written what caaWritten gives. They part only on a value
    // that is already quoted.
    std::string value, quoted, written;
  };
  // For 0 ISSUE "letsencrypt.org", caaQuoted normalises and then quotes, so the tag becomes issue;
  // caaWritten finds the quotes there and leaves every letter alone. In a"b\c both the quote and
  // the backslash get a backslash before them. A value of two parts has nothing to quote.
  const std::vector<row> rows = {
      {"a bare value is quoted", "0 issue letsencrypt.org", R"(0 issue "letsencrypt.org")",
       R"(0 issue "letsencrypt.org")"},
      {"a quoted one stays, the tag lower-cased only for a new value", R"(0 ISSUE "letsencrypt.org")",
       R"(0 issue "letsencrypt.org")", R"(0 ISSUE "letsencrypt.org")"},
      {"a quote and a backslash inside are escaped", R"(0 iodef mailto:a"b\c)", R"(0 iodef "mailto:a\"b\\c")",
       R"(0 iodef "mailto:a\"b\\c")"},
      {"fewer than three parts stay", "0 issue", "0 issue", "0 issue"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rule);
    EXPECT_EQ(caaQuoted(r.value), r.quoted);
    EXPECT_EQ(caaWritten(r.value), r.written);
    // Either form reads back as the value given.
    EXPECT_TRUE(sameValue("CAA", r.quoted, r.value));
  }
}

// --- number --------------------------------------------------------------------

TEST(Number, ReadsAWholeNumberWithinBounds) {
  // One text serves all refused rows, since the message names the argument and its bounds and not
  // what was wrong with the input.
  const std::string ttlRefusal = "Refused: ttl is a whole number from 60 to 60000. Nothing was changed.";
  struct row {
    const char* rule;
    std::string arg;
    // A refused row holds 0 here as a filler; it is not compared.
    long long value;  // when accepted
    bool accepted;
  };
  // The whole argument has to be a decimal number, with a sign allowed before it. 0300 is 300, not
  // the octal 192. Blanks are not trimmed, 3e2 is not read as 300, and a number too large for 64
  // bits is refused and not cut to the upper bound. Both bounds are themselves accepted.
  const std::vector<row> rows = {
      {"lowest", "60", 60, true},
      {"highest", "60000", 60000, true},
      {"plus sign", "+300", 300, true},
      {"leading zero", "0300", 300, true},
      {"below", "59", 0, false},
      {"above", "60001", 0, false},
      {"negative", "-300", 0, false},
      {"leading space", " 300", 0, false},
      {"trailing space", "300 ", 0, false},
      {"exponent", "3e2", 0, false},
      {"hexadecimal", "0x12c", 0, false},
      {"underscore", "3_00", 0, false},
      {"empty", "", 0, false},
      {"sign alone", "+", 0, false},
      {"beyond 64 bits", "99999999999999999999", 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rule);
    auto got = number(r.arg, "ttl", 60, 60000);
    if (r.accepted) {
      ASSERT_TRUE(got.has_value()) << message(got.error());
      EXPECT_EQ(*got, r.value);
    } else {
      // Prints the number that was wrongly accepted, and stops before the error is read from a
      // result that has none.
      ASSERT_FALSE(got.has_value()) << *got;
      ASSERT_TRUE(isRefusal(got.error()));
      EXPECT_EQ(message(got.error()), ttlRefusal);
    }
  }
}

TEST(Number, NamesTheArgumentAndItsBoundsNotTheValue) {
  // 65536 is one above the upper bound, and the expected message does not repeat it.
  auto got = number("65536", "mxpref", 0, 65535);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(message(got.error()), "Refused: mxpref is a whole number from 0 to 65535. Nothing was changed.");
  // The fallback of -1 lies outside the bounds, so a refusal cannot be mistaken for an accepted 0.
  // A minus sign is refused for the value it gives, not for itself: -0 is 0 and passes.
  EXPECT_EQ(number("-0", "mxpref", 0, 65535).value_or(-1), 0);
  EXPECT_EQ(number("65535", "mxpref", 0, 65535).value_or(-1), 65535);
}

}  // namespace
}  // namespace nc
