// The table of record types: each type's facts, the sets read from it, the
// look-ups by name and by code, and the words of one record.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "record_types.h"

namespace nc {
namespace {

// --- One row per type ------------------------------------------------------------

TEST(RecordTypes, EachTypesFacts) {
  struct row {
    const char* name;
    std::uint16_t code;  // 0: none on the wire
    const char* source;  // where the code and the data's layout are defined
    wireForm wire;
    valueRule rule;
    normalForm form;
    bool quoted;
    std::optional<long long> preference;
    writtenForm written;
    std::set<std::string> sets;  // namecheap, changeable, redirect, asked, address, multiValue, alone, policies
  };
  using enum wireForm;
  const std::vector<row> rows = {
      {"A", 1, "RFC 1035 3.4.1", address, valueRule::ipv4, normalForm::folded, false, std::nullopt,
       writtenForm::held, {"namecheap", "changeable", "asked", "address"}},
      {"AAAA", 28, "RFC 3596 2.1", address, valueRule::ipv6, normalForm::ipv6, false, std::nullopt,
       writtenForm::held, {"namecheap", "changeable", "asked", "address"}},
      {"CNAME", 5, "RFC 1035 3.3.1", name, valueRule::hostName, normalForm::dnsName, false, std::nullopt,
       writtenForm::held, {"namecheap", "changeable", "asked", "address", "alone"}},
      {"MX", 15, "RFC 1035 3.3.9", preferenceName, valueRule::hostName, normalForm::dnsName, false, 10,
       writtenForm::held, {"namecheap", "changeable", "asked", "multiValue"}},
      {"TXT", 16, "RFC 1035 3.3.14", characterStrings, valueRule::text, normalForm::exact, true, std::nullopt,
       writtenForm::held, {"namecheap", "changeable", "asked", "multiValue", "policies"}},
      {"CAA", 257, "RFC 8659 4.1", caa, valueRule::caa, normalForm::caa, true, std::nullopt, writtenForm::caaQuoted,
       {"namecheap", "changeable", "asked", "multiValue"}},
      {"URL", 0, "Namecheap's own", opaque, valueRule::any, normalForm::exact, false, std::nullopt,
       writtenForm::held, {"namecheap", "redirect"}},
      {"URL301", 0, "Namecheap's own", opaque, valueRule::any, normalForm::exact, false, std::nullopt,
       writtenForm::held, {"namecheap", "redirect"}},
      {"FRAME", 0, "Namecheap's own", opaque, valueRule::any, normalForm::exact, false, std::nullopt,
       writtenForm::held, {"namecheap", "redirect"}},
      {"ALIAS", 0, "Namecheap's own", opaque, valueRule::any, normalForm::folded, false, std::nullopt,
       writtenForm::held, {"namecheap"}},
      {"MXE", 0, "Namecheap's own", opaque, valueRule::any, normalForm::folded, false, std::nullopt,
       writtenForm::held, {"namecheap"}},
      {"NS", 2, "RFC 1035 3.3.11", name, valueRule::any, normalForm::folded, false, std::nullopt, writtenForm::held,
       {"namecheap"}},
      {"SOA", 6, "RFC 1035 3.3.13", soa, valueRule::any, normalForm::folded, false, std::nullopt, writtenForm::held,
       {}},
  };
  ASSERT_EQ(rows.size(), recordTypes.size()) << "a type without its row here";
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const typeDescriptor& t = descriptor(r.name);
    ASSERT_EQ(t.name, r.name);
    EXPECT_EQ(t.code, r.code) << r.source;
    EXPECT_EQ(t.wire, r.wire) << r.source;
    EXPECT_EQ(t.rule, r.rule);
    EXPECT_EQ(t.form, r.form);
    EXPECT_EQ(t.quoted, r.quoted);
    EXPECT_EQ(t.preference, r.preference);
    EXPECT_EQ(t.written, r.written);
    EXPECT_EQ(t.namecheap, r.sets.contains("namecheap"));
    EXPECT_EQ(t.changeable, r.sets.contains("changeable"));
    EXPECT_EQ(t.redirect, r.sets.contains("redirect"));
    EXPECT_EQ(t.asked, r.sets.contains("asked"));
    EXPECT_EQ(t.address, r.sets.contains("address"));
    EXPECT_EQ(t.multiValue, r.sets.contains("multiValue"));
    EXPECT_EQ(t.alone, r.sets.contains("alone"));
    EXPECT_EQ(t.policies, r.sets.contains("policies"));
    if (r.code != 0) {
      EXPECT_EQ(typeName(r.code), r.name);
      EXPECT_EQ(&descriptorOfCode(r.code), &t);
      EXPECT_EQ(codeOf(r.name), r.code);
    } else {
      EXPECT_EQ(codeOf(r.name), std::nullopt);
    }
  }
  EXPECT_EQ(soaCode, 6);
  EXPECT_EQ(nsCode, 2);
}

// What each type cannot sit beside, what the refusals call it, and how the
// name servers are asked for it.
TEST(RecordTypes, EachTypesRelationsAndAsking) {
  struct row {
    const char* name;
    typeSet excludes;
    const char* called;
    const char* calledShort;
    const char* servedAs;  // "": as itself
    std::uint16_t askedCode;
  };
  constexpr typeSet address = &typeDescriptor::address;
  const std::vector<row> rows = {
      {"A", nullptr, "", "", "", 1},
      {"AAAA", nullptr, "", "", "", 28},
      {"CNAME", nullptr, "", "", "", 5},
      {"MX", nullptr, "", "", "", 15},
      {"TXT", nullptr, "", "", "", 16},
      {"CAA", nullptr, "", "", "", 257},
      {"URL", address, "URL redirect", "redirect", "A", 1},
      {"URL301", address, "URL redirect", "redirect", "A", 1},
      {"FRAME", address, "URL redirect", "redirect", "A", 1},
      {"ALIAS", nullptr, "", "", "A", 1},
      {"MXE", nullptr, "", "", "MX", 15},
      {"NS", nullptr, "", "", "", 2},
      {"SOA", nullptr, "", "", "", 6},
  };
  ASSERT_EQ(rows.size(), recordTypes.size()) << "a type without its row here";
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const typeDescriptor& t = descriptor(r.name);
    ASSERT_EQ(t.name, r.name);
    EXPECT_EQ(t.excludes, r.excludes);
    EXPECT_EQ(t.called, r.called);
    EXPECT_EQ(t.calledShort, r.calledShort);
    EXPECT_EQ(t.servedAs, r.servedAs);
    EXPECT_EQ(askedCode(t), r.askedCode);
  }
  EXPECT_EQ(askedCode(unknownType), 0);
}

// One type excludes another at a host whichever of the two holds the
// relation, and never itself.
TEST(RecordTypes, TypesThatExcludeEachOther) {
  // A type that answers a look-up of the name and excludes every other such
  // type, as a writable ALIAS would.
  constexpr typeDescriptor aliasLike{.name = "ALIAS", .address = true, .excludes = &typeDescriptor::address};
  struct pair {
    const typeDescriptor& a;
    const typeDescriptor& b;
    bool exclude;
  };
  const std::vector<pair> pairs = {
      {descriptor("URL"), descriptor("A"), true},
      {descriptor("A"), descriptor("URL"), true},
      {descriptor("URL301"), descriptor("AAAA"), true},
      {descriptor("CNAME"), descriptor("FRAME"), true},
      {descriptor("URL"), descriptor("TXT"), false},
      {descriptor("MX"), descriptor("URL301"), false},
      {descriptor("CAA"), descriptor("FRAME"), false},
      {descriptor("URL"), descriptor("URL301"), false},
      {descriptor("URL"), descriptor("URL"), false},
      {descriptor("CNAME"), descriptor("A"), false},
      {descriptor("ALIAS"), descriptor("A"), false},
      {descriptor("URL"), unknownType, false},
      {aliasLike, descriptor("A"), true},
      {descriptor("CNAME"), aliasLike, true},
      {aliasLike, descriptor("URL"), true},
      {aliasLike, descriptor("TXT"), false},
      {aliasLike, aliasLike, false},
  };
  for (const pair& p : pairs)
    EXPECT_EQ(excludeEachOther(p.a, p.b), p.exclude) << p.a.name << " beside " << p.b.name;
}

// What the code takes for granted of every row.
TEST(RecordTypes, WhatEveryRowKeeps) {
  std::set<std::string_view> names;
  std::set<std::uint16_t> codes;
  for (const typeDescriptor& t : recordTypes) {
    SCOPED_TRACE(std::string(t.name));
    EXPECT_TRUE(names.insert(t.name).second) << "one row per name";
    EXPECT_TRUE(t.code == 0 || codes.insert(t.code).second) << "one row per code";
    for (char ch : t.name) EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) << "names in upper case";
    // check and the confirmation ask for the type by its code.
    EXPECT_TRUE(!t.asked || t.code != 0);
    // A type a command adds is one Namecheap holds, and its values are judged.
    if (t.changeable) {
      EXPECT_TRUE(t.namecheap);
      EXPECT_NE(t.rule, valueRule::any);
    }
    EXPECT_TRUE(!t.redirect || !(t.changeable || t.asked || t.address));
    // A preference is read before the name on the wire.
    EXPECT_TRUE(!t.preference || t.code == 0 || t.wire == wireForm::preferenceName);
    // A type served as another is asked for by that one's code, which is
    // served as itself.
    if (!t.servedAs.empty()) {
      EXPECT_NE(descriptor(t.servedAs).code, 0);
      EXPECT_TRUE(descriptor(t.servedAs).servedAs.empty());
    }
    EXPECT_TRUE(!t.asked || askedCode(t) != 0);
    // A refusal that calls the type by other words than its name has both.
    EXPECT_EQ(t.called.empty(), t.calledShort.empty());
  }
}

// --- Look-ups --------------------------------------------------------------------

TEST(RecordTypes, UnknownNamesAndCodesHaveTheDefaults) {
  // The names a and txt show that letter case is not forgiven here, and TYPE16 that the fallback
  // name is not read back, although 16 is the code of TXT.
  for (const char* name : {"SRV", "a", "txt", "", "TYPE16"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(&descriptor(name), &unknownType);
    EXPECT_EQ(codeOf(name), std::nullopt);
  }
  // Code 0 is no code: the rows without one are not found by it.
  for (std::uint16_t code : {0, 3, 41, 46, 65535}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(&descriptorOfCode(code), &unknownType);
    EXPECT_EQ(typeName(code), "TYPE" + std::to_string(code));
  }
  // Folding is the default, so values of an unlisted type compare without regard to letter case.
  EXPECT_EQ(unknownType.form, normalForm::folded);
  EXPECT_EQ(unknownType.wire, wireForm::opaque);
  EXPECT_FALSE(unknownType.namecheap || unknownType.quoted || unknownType.preference);
}

// typeList takes the flag as a pointer to member and the words that go before the last name;
// commas separate the others. A list of one name, CNAME, gets no separator at all. The refusal of
// recordType carries the same wording, so the order of the table shows in messages.
TEST(RecordTypes, SetsListedInTheTablesOrder) {
  EXPECT_EQ(typeList(&typeDescriptor::changeable, " and "), "A, AAAA, CNAME, MX, TXT and CAA");
  EXPECT_EQ(typeList(&typeDescriptor::asked, " or "), "A, AAAA, CNAME, MX, TXT or CAA");
  EXPECT_EQ(typeList(&typeDescriptor::redirect, ", "), "URL, URL301, FRAME");
  EXPECT_EQ(typeList(&typeDescriptor::address, " or "), "A, AAAA or CNAME");
  EXPECT_EQ(typeList(&typeDescriptor::multiValue, " and "), "MX, TXT and CAA");
  EXPECT_EQ(typeList(&typeDescriptor::namecheap, " and "),
            "A, AAAA, CNAME, MX, TXT, CAA, URL, URL301, FRAME, ALIAS, MXE and NS");
  EXPECT_EQ(typeList(&typeDescriptor::alone, " and "), "CNAME");
}

// The mail setting under which Namecheap serves a type's records. MX comes
// before MXE: a set holding both is written with MX.
TEST(RecordTypes, MailSettingsInTheTablesOrder) {
  std::vector<std::pair<std::string_view, std::string_view>> served;
  for (const typeDescriptor& t : recordTypes)
    if (!t.mailSetting.empty()) served.emplace_back(t.name, t.mailSetting);
  EXPECT_EQ(served, (std::vector<std::pair<std::string_view, std::string_view>>{{"MX", "MX"}, {"MXE", "MXE"}}));
  EXPECT_TRUE(unknownType.mailSetting.empty());
}

// --- The words of one record -----------------------------------------------------

TEST(RecordWords, QuotesAndPreferenceByType) {
  struct row {
    const char* rule;
    const char* type;
    std::optional<std::string_view> host;
    std::string value;
    long long pref, ttl;
    std::string words;
  };
  // Preference 5 is given to MX and to CNAME alike, yet the words show it for MX alone: the type
  // decides, not the number. An empty value keeps the spaces on both sides of it, hence the two
  // after TYPE46. The lower-case txt is an unlisted type, so its value goes without quotes.
  const std::vector<row> rows = {
      {"with a host", "A", "www", "192.0.2.1", 0, 300, "A www 192.0.2.1 ttl 300"},
      {"without one", "A", std::nullopt, "192.0.2.1", 0, 300, "A 192.0.2.1 ttl 300"},
      {"text in quotes, escaped", "TXT", "@", "a\"b", 0, 60, "TXT @ \"a\\\"b\" ttl 60"},
      {"CAA in quotes", "CAA", std::nullopt, "0 issue ;", 0, 1, "CAA \"0 issue ;\" ttl 1"},
      {"the preference of MX", "MX", "@", "mx.example.net", 5, 60, "MX @ mx.example.net pref 5 ttl 60"},
      {"no preference for another type", "CNAME", "www", "t.example.net", 5, 60, "CNAME www t.example.net ttl 60"},
      {"an unknown type as it is", "TYPE46", std::nullopt, "", 7, 2, "TYPE46  ttl 2"},
      {"type names compared exactly", "txt", "@", "x", 0, 1, "txt @ x ttl 1"},
  };
  for (const row& r : rows) EXPECT_EQ(recordWords(r.type, r.host, r.value, r.pref, r.ttl), r.words) << r.rule;
}

}  // namespace
}  // namespace nc
