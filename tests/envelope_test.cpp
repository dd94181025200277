// The envelope decoder on its own: which elements and texts it takes from a
// well-formed answer, which answers it refuses, and how the body's bytes are
// read whatever encoding it declares.
#include <gtest/gtest.h>

#include <string>

#include "api.h"

namespace {

// Feeds small hand-written XML answers to nc::decodeEnvelope and checks the fields it returns, or
// that it returns nothing. This helper puts the text it is given, unescaped, inside a root element
// with a status and the API's namespace, so a test controls the exact markup; the encoding tests
// write their root themselves because a declaration or byte order mark has to come before it. Most
// rules stand as rows of a table, each named through SCOPED_TRACE when it fails. Error numbers and
// host fields are compared as text, paging counts as integers.
std::string answer(std::string_view status, std::string_view inner) {
  return "<ApiResponse Status=\"" + std::string(status) + "\" xmlns=\"http://api.namecheap.com/xml.response\">" +
         std::string(inner) + "</ApiResponse>";
}

// Errors as one text each, "number|message", in the answer's order.
std::vector<std::string> errorsOf(const nc::apiResponse& r) {
  std::vector<std::string> out;
  // Both parts are joined as they come, without trimming, so a stray space or line break shows up
  // in the comparison.
  for (const auto& e : r.Errors) out.push_back(e.Number + "|" + e.Message);
  return out;
}

TEST(envelope, ErrorTexts) {
  struct row {
    const char* rule;
    std::string body;
    std::vector<std::string> errors;
  };
  // The expected texts follow from XML's own rules. In the attribute row the tab and the line
  // break typed into the value each become a space, while the reference &#9; stays a tab, giving
  // "1 a b\tc". In the row with the b element, "Domain " and "not found" are joined and "bold" is
  // dropped.
  const row rows[] = {
      {"every Error of every Errors of the root",
       answer("ERROR", "<Errors><Error Number=\"1\">a</Error></Errors><Errors><Error Number=\"2\">b</Error></Errors>"),
       {"1|a", "2|b"}},
      {"only the element's own text, not that of elements inside it",
       answer("ERROR", "<Errors><Error Number=\"1\">Domain <b>bold</b>not found</Error></Errors>"),
       {"1|Domain not found"}},
      {"comments and instructions inside the text are left out",
       answer("ERROR", "<Errors><Error Number=\"1\">Dom<!-- x -->ain<?pi y?> not found</Error></Errors>"),
       {"1|Domain not found"}},
      {"CDATA joins the text around it",
       answer("ERROR", "<Errors><Error Number=\"1\">a <![CDATA[<b> & ]]>c</Error></Errors>"), {"1|a <b> & c"}},
      {"an Error outside Errors is not one", answer("ERROR", "<Error Number=\"9\">stray</Error>"), {}},
      {"Errors below the root's children are not the answer's",
       answer("ERROR", "<CommandResponse><Errors><Error Number=\"9\">deep</Error></Errors></CommandResponse>"), {}},
      {"white space is kept until the caller trims it",
       answer("ERROR", "<Errors><Error Number=\" 7 \">\n  x  \n</Error></Errors>"), {" 7 |\n  x  \n"}},
      {"a line end written as CR LF reads as a line feed",
       answer("ERROR", "<Errors><Error Number=\"1\">a\r\nb</Error></Errors>"), {"1|a\nb"}},
      {"an attribute's tab and line break read as spaces, its references do not",
       answer("ERROR", "<Errors><Error Number=\"1\ta\nb&#9;c\">x</Error></Errors>"), {"1 a b\tc|x"}},
      {"a prefixed attribute counts by its local name",
       answer("ERROR", "<Errors><Error p:Number=\"5\" xmlns:p=\"urn:x\">x</Error></Errors>"), {"5|x"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    const auto e = nc::decodeEnvelope(r.body);
    // Every row is well-formed and has to decode, also those that expect no errors: an Error in
    // the wrong place is passed over, not refused.
    ASSERT_TRUE(e);
    EXPECT_EQ(errorsOf(*e), r.errors);
  }
}

// Only the first CommandResponse of the root is read, and in it only the
// first of each result element; later ones are ignored, even when they would
// not decode.
TEST(envelope, FirstOfEachElementCounts) {
  // The extra elements are traps. One host lies inside another, one is spelled Host with a
  // capital, one Domain sits inside an x element, and the later counts are words that would make
  // the decoding fail if they were read.
  const auto e = nc::decodeEnvelope(answer("OK", R"(
    <CommandResponse>
      <DomainDNSGetHostsResult Domain="example.com" EmailType="MX">
        <host Name="www" Type="A" Address="10.0.0.1"><host Name="inner" Type="A" Address="10.0.0.9"/></host>
        <Host Name="capital" Type="A" Address="10.0.0.8"/>
        <host Name="@" Type="MX" Address="mail.example.com" MXPref="10" TTL="1800"/>
      </DomainDNSGetHostsResult>
      <DomainDNSGetHostsResult Domain="example.net" EmailType="FWD"><host Name="other"/></DomainDNSGetHostsResult>
      <DomainDNSSetHostsResult IsSuccess="true"/><DomainDNSSetHostsResult IsSuccess="false"/>
      <DomainGetListResult><Domain Name="a.test"/><x><Domain Name="nested.test"/></x></DomainGetListResult>
      <DomainGetListResult><Domain Name="second.test"/></DomainGetListResult>
      <Paging><TotalItems>3</TotalItems><TotalItems>many</TotalItems><PageSize>20</PageSize></Paging>
      <Paging><TotalItems>many</TotalItems></Paging>
    </CommandResponse>
    <CommandResponse><DomainDNSSetHostsResult IsSuccess="no"/><Paging><PageSize>x</PageSize></Paging></CommandResponse>
    <Paging><TotalItems>outside</TotalItems></Paging>)"));
  ASSERT_TRUE(e);
  const auto& c = e->CommandResponse;
  EXPECT_EQ(c.Hosts.Domain, "example.com");
  EXPECT_EQ(c.Hosts.EmailType, "MX");
  // Two of the four host entries in the first result count: the nested one is not a direct child,
  // and element names are compared with their case.
  ASSERT_EQ(c.Hosts.Hosts.size(), 2u);
  EXPECT_EQ(c.Hosts.Hosts[0].Name, "www");
  EXPECT_EQ(c.Hosts.Hosts[1].Name, "@");
  EXPECT_EQ(c.Hosts.Hosts[1].MXPref, "10");
  EXPECT_EQ(c.Hosts.Hosts[1].TTL, "1800");
  EXPECT_EQ(c.SetHosts.IsSuccess, "true");
  // Leaves out nested.test, which is not a direct child, and second.test, which is in the second
  // result.
  ASSERT_EQ(c.Domains.size(), 1u);
  EXPECT_EQ(c.Domains[0].Name, "a.test");
  // The second TotalItems holds "many", which PagingCounts shows to be refused when read; that e
  // holds a value at all proves it was skipped.
  EXPECT_EQ(c.Paging.TotalItems, 3);
  // The answer has no CurrentPage, and a count that is absent stays 0.
  EXPECT_EQ(c.Paging.CurrentPage, 0);
  EXPECT_EQ(c.Paging.PageSize, 20);
}

TEST(envelope, PagingCounts) {
  struct row {
    const char* rule;
    std::string paging;
    bool reads;
    long long total;
  };
  // Text is gathered from all its pieces before it is read as a number: 2, 5 and a CDATA 0 make
  // 250, and 4 and 2 around an element make 42. White space may surround the digits but not part
  // them. The last row is one more than the largest signed 64-bit value, 9223372036854775807, and
  // is refused rather than wrapped or cut down.
  const row rows[] = {
      {"decimal text", "<TotalItems>250</TotalItems>", true, 250},
      {"white space around the digits", "<TotalItems>\n 250 \n</TotalItems>", true, 250},
      {"text in pieces", "<TotalItems>2<!-- -->5<![CDATA[0]]></TotalItems>", true, 250},
      {"an empty count is 0", "<TotalItems/>", true, 0},
      {"a sign", "<TotalItems>+7</TotalItems>", true, 7},
      {"an element inside leaves its text out", "<TotalItems>4<x>x</x>2</TotalItems>", true, 42},
      {"letters", "<TotalItems>many</TotalItems>", false, 0},
      {"a space inside the number", "<TotalItems>2 50</TotalItems>", false, 0},
      {"beyond 64 bits", "<TotalItems>9223372036854775808</TotalItems>", false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    const auto e = nc::decodeEnvelope(answer("OK", "<CommandResponse><Paging>" + r.paging + "</Paging></CommandResponse>"));
    // One count that cannot be read makes the whole answer fail, not just that field. In the rows
    // that do not read, total is a filler and is not compared.
    ASSERT_EQ(e.has_value(), r.reads);
    if (e) {
      EXPECT_EQ(e->CommandResponse.Paging.TotalItems, r.total);
    }
  }
}

// The body is read as UTF-8 whatever its declaration names, so the same bytes
// always give the same text; bytes that are not UTF-8 are refused.
TEST(envelope, BodyIsReadAsUtf8) {
  struct row {
    const char* rule;
    std::string body;
    bool reads;
  };
  // Holds everything after the opening tag, the closing tag included, so root + e is one complete
  // answer. The é is written as its two UTF-8 bytes, c3 a9.
  const std::string e = "<Errors><Error Number=\"1\">Caf\xc3\xa9</Error></Errors></ApiResponse>";
  const std::string root = "<ApiResponse Status=\"ERROR\">";
  // The rows that read all carry the same UTF-8 bytes, and just the declaration or the byte order
  // mark differs. Among the refused ones, ed a0 80 would be the surrogate U+D800 and c0 ae a full
  // stop spelled in two bytes instead of one, both forbidden in UTF-8. The UTF-16 row gives its
  // length, 10, because a string built from the bare literal would end at the first zero byte.
  const row rows[] = {
      {"declared UTF-8", "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + root + e, true},
      {"no declaration", root + e, true},
      {"a byte order mark", "\xef\xbb\xbf" + root + e, true},
      {"declared Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + root + e, true},
      {"declared UTF-16", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + root + e, true},
      {"declared ASCII", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>" + root + e, true},
      {"a Latin-1 byte", root + "<Errors><Error Number=\"1\">Caf\xe9</Error></Errors></ApiResponse>", false},
      {"a Latin-1 byte under a Latin-1 declaration",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + root +
           "<Errors><Error Number=\"1\">Caf\xe9</Error></Errors></ApiResponse>",
       false},
      {"a surrogate written in UTF-8", root + "<Errors><Error>\xed\xa0\x80</Error></Errors></ApiResponse>", false},
      {"an overlong form", root + "<Errors><Error>\xc0\xae</Error></Errors></ApiResponse>", false},
      {"UTF-16 with its byte order mark", std::string("\xff\xfe<\0A\0/\0>\0", 10), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    const auto d = nc::decodeEnvelope(r.body);
    ASSERT_EQ(d.has_value(), r.reads);
    if (d) {
      // One expected value serves every row that reads, which is what shows that the declared
      // encoding has no effect.
      EXPECT_EQ(errorsOf(*d), std::vector<std::string>{"1|Caf\xc3\xa9"});
    }
  }
}

// Every cut of a small answer short of its end fails: an answer broken off
// at the size bound is never taken for a whole one.
TEST(envelope, EveryTruncationFails) {
  const std::string body =
      "<?xml version=\"1.0\"?>" +
      answer("OK", "<CommandResponse><DomainDNSSetHostsResult IsSuccess=\"true\"/></CommandResponse>") + "\n";
  // The whole answer has to decode first; otherwise the loop below would pass for a body that is
  // wrong at any length.
  ASSERT_TRUE(nc::decodeEnvelope(body));
  const std::size_t whole = body.size() - 1;  // the final line break is not needed
  // Runs from the empty text, n = 0, up to the answer that lacks just its final >.
  for (std::size_t n = 0; n < whole; ++n) EXPECT_FALSE(nc::decodeEnvelope(body.substr(0, n))) << n;
}

}  // namespace
