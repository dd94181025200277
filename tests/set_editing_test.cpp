// Set editing: the new set and its change for ensure, remove and restore, the
// check of a set read back, and the texts used in listings and refusals.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "records.h"

namespace nc {
namespace {

using records = std::vector<record>;
using pairs = std::vector<std::pair<record, record>>;

// The edit was refused, as a refusal, with exactly `text`.
template <class T>
::testing::AssertionResult refusedWith(const result<T>& got, const std::string& text) {
  // The order of the checks matters: error() may be read only once the result is known to hold no
  // value, so the success case returns first.
  if (got) return ::testing::AssertionFailure() << "not refused";
  // The kind of error is checked apart from its text, so an ordinary failure that happens to carry
  // the expected words does not pass for a refusal.
  if (!isRefusal(got.error())) return ::testing::AssertionFailure() << "not a refusal: " << message(got.error());
  // The whole text is compared, not a part of it, so a record listed with another TTL or a wrong
  // count in a refusal fails the row.
  if (message(got.error()) != text)
    return ::testing::AssertionFailure() << "refused with \"" << message(got.error()) << "\", not \"" << text << "\"";
  return ::testing::AssertionSuccess();
}

// Handed to ensureRecord as the TTL for a new record when the command gives none. It differs from
// the 300 of most builders below and from the 1799 of `other`, so an expected record shows where
// its TTL came from: a wanted A with no TTL must come out with 1800, not 300 or 0.
constexpr long long defaultTTL = 1800;

// The fields go in the order type, host, value, preference, TTL. The preference is 0 for
// everything but MX. The records are compared with ==, so an expected record must repeat the TTL
// of the one it stands for.
record A(std::string host, std::string value, long long ttl = 300) { return {"A", host, value, 0, ttl}; }
record AAAA(std::string host, std::string value, long long ttl = 300) { return {"AAAA", host, value, 0, ttl}; }
record CNAME(std::string host, std::string value, long long ttl = 300) { return {"CNAME", host, value, 0, ttl}; }
record TXT(std::string host, std::string value, long long ttl = 300) { return {"TXT", host, value, 0, ttl}; }
record CAA(std::string host, std::string value, long long ttl = 300) { return {"CAA", host, value, 0, ttl}; }
// The preference comes before the TTL here, so MX("@", "b.example.net", 0, 600) means preference 0
// and TTL 600. The default TTL is 1800, unlike the 300 of the builders above.
record MX(std::string host, std::string value, long long pref, long long ttl = 1800) {
  return {"MX", host, value, pref, ttl};
}
// For types without a builder of their own, such as URL301, FRAME and NS. Its default of 1799 is
// the automatic TTL, which is why refusals that list these records end in "ttl 1799".
record other(std::string type, std::string host, std::string value, long long ttl = 1799) {
  return {type, host, value, 0, ttl};
}

// What an edit should give when it does not refuse: removed is always empty
// for ensure, and before is always the set as given.
struct outcome {
  // The whole set in order, compared position by position: a changed record must keep its place
  // and a new one must stand at the end.
  records after;
  records added;
  // Each pair holds the old record first and the new one second. A record replaced in place
  // appears here and in neither `added` nor the removed list.
  pairs changed;
};

// --- ensure ----------------------------------------------------------------------

// What a command asks for: the record, with its TTL and preference only when
// the command gives them.
wantedRecord asked(const record& r, bool ttlGiven, bool prefGiven) {
  return {r.Type, r.Host, r.Value, ttlGiven ? std::optional(r.TTL) : std::nullopt,
          prefGiven ? std::optional(r.MXPref) : std::nullopt};
}

// The rows follow the order in which ensure decides, and some fit two steps at once to pin that
// order. An AAAA already present beside a FRAME redirect is still refused, so redirects are looked
// at before values. An A already present beside a CNAME is accepted with no change, so values are
// looked at before the CNAME rules.
TEST(Ensure, DecisionTable) {
  struct row {
    const char* rule;
    records set;
    // Where the matching flag below is false, the TTL and preference in here have no effect; many
    // rows write 0 to make that plain.
    record want;
    bool ttlGiven = false;
    bool prefGiven = false;
    std::optional<outcome> expect;  // nothing when refused
    // Compared only when `expect` is empty; the "" in the other rows is just a filler.
    std::string refusal;
  };
  // The space in the value tells two forms apart in the refusal: the listing shows the value bare,
  // while the `remove` command offered to the user must quote it to keep it one argument.
  const record redirect = other("URL301", "www", "http://example.net/a page");
  const record spf = TXT("@", "v=spf1 include:mail.example.net -all");
  // It has no space on purpose: the quotes around it in the refusal therefore come from its being
  // a TXT record and not from the space rule that the redirect rows test.
  const record dmarc = TXT("_dmarc", "v=DMARC1;p=none");
  // Mostly a bystander that the edit must leave alone. Placed before or after the record in
  // question, it shows whether a change was made in place or the record was moved to the end.
  const record apex = A("@", "203.0.113.1");
  const std::vector<row> rows = {
      // Step 1: a URL redirect at the host.
      {"redirect refuses A, its value quoted because it holds a space",
       {apex, redirect}, A("www", "203.0.113.10"), false, false, std::nullopt,
       "Refused: www holds a URL redirect record (URL301 www http://example.net/a page ttl 1799), and an A record "
       "cannot sit beside it. When a person has approved replacing the redirect, remove it first with `remove "
       "example.com URL301 www \"http://example.net/a page\"`, then ensure again. Nothing was changed."},
      {"redirect refuses CNAME, its value bare without a space",
       {other("URL", "www", "http://example.net")}, CNAME("www", "t.example.net"), false, false, std::nullopt,
       "Refused: www holds a URL redirect record (URL www http://example.net ttl 1799), and a CNAME record cannot "
       "sit beside it. When a person has approved replacing the redirect, remove it first with `remove example.com "
       "URL www http://example.net`, then ensure again. Nothing was changed."},
      {"redirect refuses AAAA, even when the value is already there",
       {AAAA("@", "2001:db8::1"), other("FRAME", "@", "http://example.net")}, AAAA("@", "2001:db8::1"), false,
       false, std::nullopt,
       "Refused: @ holds a URL redirect record (FRAME @ http://example.net ttl 1799), and an AAAA record cannot "
       "sit beside it. When a person has approved replacing the redirect, remove it first with `remove example.com "
       "FRAME @ http://example.net`, then ensure again. Nothing was changed."},
      {"redirect does not matter to TXT", {redirect}, TXT("www", "hello", 0), false, false,
       outcome{{redirect, TXT("www", "hello", defaultTTL)}, {TXT("www", "hello", defaultTTL)}, {}}, ""},
      {"redirect at another host does not matter", {redirect}, A("api", "203.0.113.10", 0), false, false,
       outcome{{redirect, A("api", "203.0.113.10", defaultTTL)}, {A("api", "203.0.113.10", defaultTTL)}, {}}, ""},

      // Step 2: the value is already there.
      {"value there, no TTL given: nothing, even with a TTL other than the default",
       {apex, A("www", "203.0.113.10", 600)}, A("www", "203.0.113.10", 0), false, false,
       outcome{{apex, A("www", "203.0.113.10", 600)}, {}, {}}, ""},
      {"value there, other TTL given: TTL changed in place",
       {A("www", "203.0.113.10", 600), apex}, A("www", "203.0.113.10", 300), true, false,
       outcome{{A("www", "203.0.113.10", 300), apex}, {}, {{A("www", "203.0.113.10", 600), A("www", "203.0.113.10", 300)}}},
       ""},
      {"value there, same TTL given: nothing", {A("www", "203.0.113.10", 600)}, A("www", "203.0.113.10", 600), true,
       false, outcome{{A("www", "203.0.113.10", 600)}, {}, {}}, ""},
      {"value there without a TTL from Namecheap, the automatic TTL given: nothing, as it is written so",
       {A("www", "203.0.113.10", 0)}, A("www", "203.0.113.10", 1799), true, false,
       outcome{{A("www", "203.0.113.10", 0)}, {}, {}}, ""},
      {"MX target in other case with a trailing dot, preference given: preference changed, stored value kept",
       {MX("@", "mail.example.net", 10)}, MX("@", "Mail.Example.NET.", 20, 0), false, true,
       outcome{{MX("@", "mail.example.net", 20)}, {}, {{MX("@", "mail.example.net", 10), MX("@", "mail.example.net", 20)}}},
       ""},
      {"MX target there, no preference given: nothing (no default 10)", {MX("@", "mail.example.net", 5)},
       MX("@", "mail.example.net", 0, 0), false, false, outcome{{MX("@", "mail.example.net", 5)}, {}, {}}, ""},
      {"one of two A records ensured: only its TTL changes, no refusal",
       {A("www", "203.0.113.10"), A("www", "203.0.113.11")}, A("www", "203.0.113.11", 900), true, false,
       outcome{{A("www", "203.0.113.10"), A("www", "203.0.113.11", 900)}, {},
               {{A("www", "203.0.113.11"), A("www", "203.0.113.11", 900)}}},
       ""},
      {"CAA differing in tag case and quoting is there", {CAA("@", "0 issue ca.example.net")},
       CAA("@", "0 ISSUE \"ca.example.net\"", 0), false, false, outcome{{CAA("@", "0 issue ca.example.net")}, {}, {}},
       ""},
      {"value there ends the edit before the SPF check", {spf}, TXT("@", spf.Value, 0), false, false,
       outcome{{spf}, {}, {}}, ""},
      {"value there ends the edit before the CNAME checks", {CNAME("www", "t.example.net"), A("www", "203.0.113.10")},
       A("www", "203.0.113.10", 0), false, false,
       outcome{{CNAME("www", "t.example.net"), A("www", "203.0.113.10")}, {}, {}}, ""},

      // Step 3: one SPF and one DMARC text per host.
      {"SPF blocks a second SPF differing only in case", {apex, spf},
       TXT("@", "V=SPF1 include:mail.example.net -all", 0), false, false, std::nullopt,
       "Refused: @ already has an SPF record (TXT @ \"v=spf1 include:mail.example.net -all\" ttl 300), and a host "
       "holds only one. Merge the two into one value, or remove the old one first with `remove example.com TXT @ "
       "\"v=spf1 include:mail.example.net -all\"`, then ensure again. Nothing was changed."},
      {"DMARC blocks another, its value quoted though it has no space", {dmarc},
       TXT("_dmarc", "v=DMARC1; p=reject", 0), false, false, std::nullopt,
       "Refused: _dmarc already has an DMARC record (TXT _dmarc \"v=DMARC1;p=none\" ttl 300), and a host holds "
       "only one. Merge the two into one value, or remove the old one first with `remove example.com TXT _dmarc "
       "\"v=DMARC1;p=none\"`, then ensure again. Nothing was changed."},
      {"a plain text is added beside SPF", {spf}, TXT("@", "google-site-verification=abc", 0), false, false,
       outcome{{spf, TXT("@", "google-site-verification=abc", defaultTTL)},
               {TXT("@", "google-site-verification=abc", defaultTTL)},
               {}},
       ""},
      {"an SPF is added beside a DMARC text at the same host", {TXT("@", "v=DMARC1")}, TXT("@", "v=spf1 -all", 0),
       false, false,
       outcome{{TXT("@", "v=DMARC1"), TXT("@", "v=spf1 -all", defaultTTL)}, {TXT("@", "v=spf1 -all", defaultTTL)}, {}},
       ""},
      {"an SPF at another host does not block", {spf}, TXT("mail", "v=spf1 -all", 600), true, false,
       outcome{{spf, TXT("mail", "v=spf1 -all", 600)}, {TXT("mail", "v=spf1 -all", 600)}, {}}, ""},

      // Step 5: a CNAME is alone at its host.
      {"CNAME beside an A and a TXT: every record at the host listed",
       {A("www", "203.0.113.10"), MX("@", "mail.example.net", 10), TXT("www", "x")}, CNAME("www", "t.example.net"),
       false, false, std::nullopt,
       "Refused: www already has other records (A www 203.0.113.10 ttl 300; TXT www \"x\" ttl 300), and a CNAME "
       "cannot sit beside them; remove them first. Nothing was changed."},
      {"CNAME beside a type never changed, CNAME there listed too",
       {CNAME("www", "old.example.net"), other("NS", "www", "ns1.example.net")}, CNAME("www", "t.example.net"), false,
       false, std::nullopt,
       "Refused: www already has other records (CNAME www old.example.net ttl 300; NS www ns1.example.net ttl "
       "1799), and a CNAME cannot sit beside them; remove them first. Nothing was changed."},
      {"A at a CNAME", {CNAME("www", "t.example.net")}, A("www", "203.0.113.10"), false, false, std::nullopt,
       "Refused: www is a CNAME, and a A record cannot sit beside it; remove the CNAME first. Nothing was changed."},
      {"TXT at a CNAME", {CNAME("www", "t.example.net")}, TXT("www", "hello"), false, false, std::nullopt,
       "Refused: www is a CNAME, and a TXT record cannot sit beside it; remove the CNAME first. Nothing was "
       "changed."},
      {"MX at a CNAME", {CNAME("@", "t.example.net")}, MX("@", "mail.example.net", 0, 0), false, false, std::nullopt,
       "Refused: @ is a CNAME, and a MX record cannot sit beside it; remove the CNAME first. Nothing was changed."},

      // Step 6: placement.
      {"A on an empty set: default TTL", {}, A("@", "203.0.113.10", 0), false, false,
       outcome{{A("@", "203.0.113.10", defaultTTL)}, {A("@", "203.0.113.10", defaultTTL)}, {}}, ""},
      {"new MX without preference: 10 and the default TTL, appended at the end",
       {MX("@", "a.example.net", 20), apex}, MX("@", "b.example.net", 0, 0), false, false,
       outcome{{MX("@", "a.example.net", 20), apex, MX("@", "b.example.net", 10, defaultTTL)},
               {MX("@", "b.example.net", 10, defaultTTL)},
               {}},
       ""},
      {"new MX with preference 0 and a TTL", {}, MX("@", "b.example.net", 0, 600), true, true,
       outcome{{MX("@", "b.example.net", 0, 600)}, {MX("@", "b.example.net", 0, 600)}, {}}, ""},
      {"TXT added beside another TXT", {TXT("@", "one")}, TXT("@", "two", 0), false, false,
       outcome{{TXT("@", "one"), TXT("@", "two", defaultTTL)}, {TXT("@", "two", defaultTTL)}, {}}, ""},
      {"CAA added beside another CAA", {CAA("@", "0 issue a.example.net")}, CAA("@", "0 issue b.example.net", 0),
       false, false,
       outcome{{CAA("@", "0 issue a.example.net"), CAA("@", "0 issue b.example.net", defaultTTL)},
               {CAA("@", "0 issue b.example.net", defaultTTL)},
               {}},
       ""},
      {"AAAA added where the host holds only an A", {A("www", "203.0.113.10")}, AAAA("www", "2001:db8::10", 0), false,
       false,
       outcome{{A("www", "203.0.113.10"), AAAA("www", "2001:db8::10", defaultTTL)},
               {AAAA("www", "2001:db8::10", defaultTTL)},
               {}},
       ""},
      {"two A records: a third address refused",
       {A("www", "203.0.113.10"), apex, A("www", "203.0.113.11", 600)}, A("www", "203.0.113.12"), false, false,
       std::nullopt,
       "Refused: www has 2 A records (A www 203.0.113.10 ttl 300; A www 203.0.113.11 ttl 600); remove the ones "
       "not wanted with `remove`, naming each value, then ensure again. Nothing was changed."},
      {"one A with another value: replaced in place, its own TTL kept (not the default)",
       {apex, A("www", "203.0.113.10", 600), TXT("www", "x")}, A("www", "203.0.113.20", 0), false, false,
       outcome{{apex, A("www", "203.0.113.20", 600), TXT("www", "x")}, {},
               {{A("www", "203.0.113.10", 600), A("www", "203.0.113.20", 600)}}},
       ""},
      {"one A with another value and a TTL: both replaced", {A("www", "203.0.113.10", 600)},
       A("www", "203.0.113.20", 120), true, false,
       outcome{{A("www", "203.0.113.20", 120)}, {}, {{A("www", "203.0.113.10", 600), A("www", "203.0.113.20", 120)}}},
       ""},
      {"one CNAME with another target: replaced in place, value as typed",
       {apex, CNAME("www", "old.example.net", 600)}, CNAME("www", "New.Example.net", 0), false, false,
       outcome{{apex, CNAME("www", "New.Example.net", 600)}, {},
               {{CNAME("www", "old.example.net", 600), CNAME("www", "New.Example.net", 600)}}},
       ""},
  };
  for (const row& r : rows) {
    // All rows share the same assertions, so without the rule in the trace a failure would not
    // tell which row it came from.
    SCOPED_TRACE(r.rule);
    // The domain is needed for the text alone in these rows: it appears in the `remove example.com
    // …` commands that the expected refusals offer.
    auto got = ensureRecord("example.com", r.set, asked(r.want, r.ttlGiven, r.prefGiven), defaultTTL);
    if (!r.expect) {
      EXPECT_TRUE(refusedWith(got, r.refusal));
      // A refused edit holds no change, so the checks below, which read through `got`, must be
      // skipped.
      continue;
    }
    // ASSERT and not EXPECT, because the next lines read the change and there is none after a
    // refusal. It ends the whole test, so the rows after an unexpected refusal are not run.
    ASSERT_TRUE(got.has_value()) << message(got.error());
    EXPECT_EQ(got->before, r.set);
    EXPECT_EQ(got->after, r.expect->after);
    EXPECT_EQ(got->added, r.expect->added);
    EXPECT_EQ(got->changed, r.expect->changed);
    // Replacing a value counts as a change, so ensure has nothing to report as removed, even when
    // an old address is gone from the set.
    EXPECT_TRUE(got->removed.empty());
    // none() must agree with the lists: replacing one address leaves `added` empty and `changed`
    // with one pair, so it is false; a value already present with no TTL given leaves both empty,
    // so it is true.
    EXPECT_EQ(got->none(), r.expect->added.empty() && r.expect->changed.empty());
  }
}

// --- remove ----------------------------------------------------------------------

TEST(Remove, TakesMatchingRecordsAwayInOrder) {
  const record apex = A("@", "203.0.113.1");
  // Two MX records of one host with different values: naming only the type and host is ambiguous
  // between them, naming a value is not.
  const record mxA = MX("@", "a.example.net", 10);
  const record mxB = MX("@", "b.example.net", 20);
  struct row {
    const char* rule;
    records set;
    std::string type, host, value;
    // Keeps "no value named" apart from "an empty value named". For one TXT at @, the first would
    // remove it, while the second matches no record and removes nothing.
    bool valueGiven;
    // An empty list is not a refusal: removing something that is not there succeeds with no
    // change, so `records{}` and nothing at all stand for different results.
    std::optional<records> removed;  // nothing when refused
    std::string refusal;
  };
  const std::vector<row> rows = {
      {"no value, two records of the type: refused with both listed", {mxA, apex, mxB}, "MX", "@", "", false,
       std::nullopt,
       "Refused: @ has 2 MX records (MX @ a.example.net pref 10 ttl 1800; MX @ b.example.net pref 20 ttl 1800); "
       "name the value of the one to remove. Nothing was changed."},
      {"no value, one record", {apex, mxA, TXT("@", "x")}, "MX", "@", "", false, records{mxA}, ""},
      {"no value, none there", {apex}, "MX", "@", "", false, records{}, ""},
      {"value given: only the one with that value", {mxA, apex, mxB}, "MX", "@", "b.example.net", true, records{mxB},
       ""},
      {"value given: every record with a same value, target in any case with a trailing dot",
       {MX("@", "mail.example.net", 10), apex, MX("@", "Mail.Example.net", 20), MX("@", "other.example.net", 30)},
       "MX", "@", "MAIL.example.net.", true,
       records{MX("@", "mail.example.net", 10), MX("@", "Mail.Example.net", 20)}, ""},
      {"TXT value compared exactly", {TXT("@", "Hello")}, "TXT", "@", "hello", true, records{}, ""},
      {"type compared exactly", {AAAA("www", "2001:db8::1")}, "A", "www", "", false, records{}, ""},
      {"host compared exactly", {A("www", "203.0.113.10")}, "A", "api", "", false, records{}, ""},
      {"a redirect by its value", {other("URL301", "www", "http://example.net"), apex}, "URL301", "www",
       "http://example.net", true, records{other("URL301", "www", "http://example.net")}, ""},
      {"an empty value given matches nothing", {TXT("@", "x")}, "TXT", "@", "", true, records{}, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rule);
    // The view points into r.value, which lives in `rows` for the whole loop, so it stays valid
    // through the call.
    auto got =
        removeRecords(r.set, r.type, r.host, r.valueGiven ? std::optional<std::string_view>(r.value) : std::nullopt);
    if (!r.removed) {
      EXPECT_TRUE(refusedWith(got, r.refusal));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << message(got.error());
    EXPECT_EQ(got->before, r.set);
    // The removed records come back as the set spelled them, not as the command did: asking for
    // "MAIL.example.net." yields "mail.example.net" and "Mail.Example.net".
    EXPECT_EQ(got->removed, *r.removed);
    // after is the set without the removed records, in set order.
    records rest;
    // Index of the next removed record still to be met in the set. For {mxA, apex, mxB} with {mxB}
    // removed, mxA and apex go to `rest`, then mxB matches and the index becomes 1. This works
    // only if a row lists its removed records in set order; otherwise the index would stick at the
    // first one.
    std::size_t next = 0;
    for (const record& x : r.set) {
      // The bound is tested first because the index reaches the end of the list once every removed
      // record has been met, and reading there would be out of range.
      if (next < r.removed->size() && x == (*r.removed)[next])
        ++next;
      else
        rest.push_back(x);
    }
    EXPECT_EQ(got->after, rest);
    EXPECT_TRUE(got->added.empty());
    EXPECT_TRUE(got->changed.empty());
  }
}

// Namecheap's parking records stand in nobody's way: an ensure that one of
// them would refuse replaces it, while a person's own CNAME or redirect stays
// protected.
TEST(Ensure, NamecheapsParkingRecordsGiveWay) {
  const record parkedWww = CNAME("www", "parkingpage.namecheap.com.", 1799);
  const record parkedApex = other("URL", "@", "http://www.example.com/");
  const record verification = TXT("@", "google-site-verification=4Kx");
  struct row {
    const char* rule;
    records set;
    record want;
    records after, added, removed;
    pairs changed;
    std::string refusal;  // empty: not refused
  };
  const std::vector<row> rows = {
      {"an A at the apex replaces the parking redirect", {parkedWww, parkedApex}, A("@", "192.0.2.50", 0),
       {parkedWww, A("@", "192.0.2.50", defaultTTL)}, {A("@", "192.0.2.50", defaultTTL)}, {parkedApex}, {}, ""},
      {"an A at www replaces the parking CNAME", {parkedWww, parkedApex}, A("www", "192.0.2.50", 0),
       {parkedApex, A("www", "192.0.2.50", defaultTTL)}, {A("www", "192.0.2.50", defaultTTL)}, {parkedWww}, {}, ""},
      {"a TXT at www too", {parkedWww}, TXT("www", "hello", 0), {TXT("www", "hello", defaultTTL)},
       {TXT("www", "hello", defaultTTL)}, {parkedWww}, {}, ""},
      {"a CNAME at www replaces the parking CNAME in place, as any CNAME", {parkedWww, parkedApex},
       CNAME("www", "app.example.net", 0), {CNAME("www", "app.example.net", 1799), parkedApex}, {}, {},
       {{parkedWww, CNAME("www", "app.example.net", 1799)}}, ""},
      {"the parking redirect goes though the apex holds a text of the person's", {verification, parkedApex},
       A("@", "192.0.2.50", 0), {verification, A("@", "192.0.2.50", defaultTTL)}, {A("@", "192.0.2.50", defaultTTL)},
       {parkedApex}, {}, ""},
      {"a redirect spelt in capitals without its slash is Namecheap's too", {other("URL", "@", "HTTP://www.example.com")},
       A("@", "192.0.2.50", 0), {A("@", "192.0.2.50", defaultTTL)}, {A("@", "192.0.2.50", defaultTTL)},
       {other("URL", "@", "HTTP://www.example.com")}, {}, ""},
      {"a TXT at the apex leaves the parking redirect alone", {parkedApex}, TXT("@", "hello", 0),
       {parkedApex, TXT("@", "hello", defaultTTL)}, {TXT("@", "hello", defaultTTL)}, {}, {}, ""},
      {"a person's own redirect at the apex still refuses", {other("URL", "@", "https://shop.example.net/")},
       A("@", "192.0.2.50", 0), {}, {}, {}, {},
       "Refused: @ holds a URL redirect record (URL @ https://shop.example.net/ ttl 1799), and an A record cannot sit "
       "beside it. When a person has approved replacing the redirect, remove it first with `remove example.com URL @ "
       "https://shop.example.net/`, then ensure again. Nothing was changed."},
      {"a person's own CNAME at www still refuses", {CNAME("www", "example.com.")}, A("www", "192.0.2.50", 0), {}, {},
       {}, {},
       "Refused: www is a CNAME, and a A record cannot sit beside it; remove the CNAME first. Nothing was changed."},
      {"the parking CNAME at another host is no parking record", {CNAME("shop", "parkingpage.namecheap.com.")},
       A("shop", "192.0.2.50", 0), {}, {}, {}, {},
       "Refused: shop is a CNAME, and a A record cannot sit beside it; remove the CNAME first. Nothing was changed."},
      {"a CNAME at the apex is refused with advice that can be followed, parking or not", {parkedApex},
       CNAME("@", "app.example.net", 0), {}, {}, {}, {},
       "Refused: a CNAME cannot stand at @, the domain itself, which always holds Namecheap's SOA and NS records "
       "beside it. Point the domain at an address with an A record (`ensure example.com A @ <address>`), or at "
       "app.example.net with Namecheap's ALIAS record, which a person adds in Namecheap (Domain List, Manage, Advanced "
       "DNS); a CNAME fits a name below the domain, such as www. Nothing was changed."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rule);
    auto got = ensureRecord("example.com", r.set, asked(r.want, false, false), defaultTTL);
    if (!r.refusal.empty()) {
      EXPECT_TRUE(refusedWith(got, r.refusal));
      continue;
    }
    ASSERT_TRUE(got) << message(got.error());
    EXPECT_EQ(got->before, r.set);
    EXPECT_EQ(got->after, r.after);
    EXPECT_EQ(got->added, r.added);
    EXPECT_EQ(got->removed, r.removed);
    EXPECT_EQ(got->changed, r.changed);
  }
}

// A host Namecheap holds spelt out is served below the domain again, and is
// matched there: never by the name a member types for the shorter one.
TEST(Ensure, HostsHeldSpeltOutMatchedWhereTheyAreServed) {
  const records set = heldRecords({A("mail.example.com", "192.0.2.25")}, "example.com");
  ASSERT_EQ(set[0].Host, "mail.example.com");
  const record mail = A("mail", "192.0.2.25", 0);

  auto same = ensureRecord("example.com", set, asked(mail, false, false), defaultTTL);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->added, records{A("mail", "192.0.2.25", defaultTTL)}) << "not already as asked";
  auto other = ensureRecord("example.com", set, asked(A("mail", "192.0.2.26", 0), false, false), defaultTTL);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->changed.empty()) << "the record at the other name is not rewritten";
  EXPECT_EQ(other->after.front(), set.front());

  auto removed = removeRecords(set, "A", "mail", std::nullopt);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->none());
  auto removedThere = removeRecords(set, "A", normaliseHost("mail.example.com.example.com", "example.com"),
                                    std::nullopt);
  ASSERT_TRUE(removedThere);
  EXPECT_EQ(removedThere->removed, set);

  // A backup holding `mail` puts the record back at mail and takes the one at
  // the other name away.
  const change c = replace(set, heldRecords({A("mail", "192.0.2.25")}, "example.com"));
  EXPECT_EQ(c.added, records{A("mail", "192.0.2.25")});
  EXPECT_EQ(c.removed, set);
}

// A record below a name that only a wildcard answers would end those answers.
TEST(WildcardShadow, RefusesARecordThatWouldEndAWildcardsAnswers) {
  const record star = A("*", "192.0.2.90", 1799);
  struct row {
    const char* rule;
    records set;
    std::string host;
    std::string refusal;  // empty: no such case
  };
  const std::vector<row> rows = {
      {"the usual challenge below a name the wildcard answers", {star}, "_acme-challenge.chat",
       "Refused: chat.example.net has no records of its own and is answered by the wildcard * (A * 192.0.2.90 ttl "
       "1799); a record at _acme-challenge.chat would make it a name of its own, and the wildcard would stop "
       "answering it. Give it records of its own first: `ensure example.net A chat 192.0.2.90`, then ensure again. "
       "Nothing was changed."},
      {"every record the wildcard holds gets its command, an MX's preference with its TTL",
       {star, TXT("*", "v=spf1 -all", 1799), MX("*", "mx.example.net", 20, 1799)}, "_dmarc.chat",
       "Refused: chat.example.net has no records of its own and is answered by the wildcard * (A * 192.0.2.90 ttl "
       "1799; TXT * \"v=spf1 -all\" ttl 1799; MX * mx.example.net pref 20 ttl 1799); a record at _dmarc.chat would "
       "make it a name of its own, and the wildcard would stop answering it. Give it records of its own first: "
       "`ensure example.net A chat 192.0.2.90`, `ensure example.net TXT chat \"v=spf1 -all\"`, `ensure example.net MX "
       "chat mx.example.net 1799 20`, then ensure again. Nothing was changed."},
      {"a wildcard below another name answers the names beside it", {A("*.dev", "192.0.2.91"), A("dev", "192.0.2.1")},
       "x.api.dev",
       "Refused: api.dev.example.net has no records of its own and is answered by the wildcard *.dev (A *.dev "
       "192.0.2.91 ttl 300); a record at x.api.dev would make it a name of its own, and the wildcard would stop "
       "answering it. Give it records of its own first: `ensure example.net A api.dev 192.0.2.91`, then ensure again. "
       "Nothing was changed."},
      {"a record no command adds is left to a person", {other("URL", "*", "http://example.net/")}, "a.b",
       "Refused: b.example.net has no records of its own and is answered by the wildcard * (URL * http://example.net/ "
       "ttl 1799); a record at a.b would make it a name of its own, and the wildcard would stop answering it. A "
       "person adds URL * http://example.net/ ttl 1799 at b in Namecheap (Domain List, Manage, Advanced DNS) first, "
       "as no command here adds it. Nothing was changed."},
      {"a name with records of its own", {star, A("chat", "192.0.2.5")}, "_acme-challenge.chat", ""},
      {"a name that exists through another name below it", {star, TXT("x.chat", "hi")}, "_acme-challenge.chat", ""},
      {"a name directly below the zone", {star}, "_acme-challenge", ""},
      {"no wildcard", {A("www", "192.0.2.5")}, "_acme-challenge.chat", ""},
      {"a wildcard below another name answers nothing beside this one", {A("*.dev", "192.0.2.91")}, "x.api.test",
       ""},
      {"a wildcard whose name exists only through it still answers the names beside it", {A("*.dev", "192.0.2.91")},
       "x.api.dev",
       "Refused: api.dev.example.net has no records of its own and is answered by the wildcard *.dev (A *.dev "
       "192.0.2.91 ttl 300); a record at x.api.dev would make it a name of its own, and the wildcard would stop "
       "answering it. Give it records of its own first: `ensure example.net A api.dev 192.0.2.91`, then ensure again. "
       "Nothing was changed."},
      {"the apex", {star}, "@", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rule);
    auto got = wildcardShadow("example.net", r.set, r.host);
    if (r.refusal.empty())
      EXPECT_TRUE(got) << message(got.error());
    else
      EXPECT_TRUE(refusedWith(got, r.refusal));
  }
}

// --- replace -----------------------------------------------------------------------

TEST(Replace, PutsTheBackupBack) {
  const record apex = A("@", "203.0.113.1");
  const record www = CNAME("www", "t.example.net");
  struct row {
    const char* rule;
    // `backup` is also the expected `after`, so the rows need no field for it.
    records current, backup;
    records added;
    pairs changed;
    records removed;
  };
  // Type, host, value and MX preference decide whether two records are the same one, and the TTL
  // does not. A TTL going from 300 to 60 is therefore one changed pair, while an MX preference
  // going from 10 to 20 is a removal and an addition. This is unlike ensure, which reports a new
  // preference as a change.
  const std::vector<row> rows = {
      {"backup equal to the set", {apex, www}, {apex, www}, {}, {}, {}},
      {"order alone differs", {apex, www}, {www, apex}, {}, {}, {}},
      {"TTL alone differs: changed", {apex, www}, {A("@", "203.0.113.1", 60), www}, {}, {{apex, A("@", "203.0.113.1", 60)}}, {}},
      {"MX preference differs: removed and added", {MX("@", "m.example.net", 10)}, {MX("@", "m.example.net", 20)},
       {MX("@", "m.example.net", 20)}, {}, {MX("@", "m.example.net", 10)}},
      {"TXT differs in one byte: removed and added", {TXT("@", "abc")}, {TXT("@", "abC")}, {TXT("@", "abC")}, {},
       {TXT("@", "abc")}},
      {"target case and trailing dot with an equal TTL: no difference", {www}, {CNAME("www", "T.example.net.")}, {},
       {}, {}},
      {"CAA quoting with an equal TTL: no difference", {CAA("@", "0 issue ca.example.net")},
       {CAA("@", "0 issue \"ca.example.net\"")}, {}, {}, {}},
      {"no TTL in the backup against the automatic TTL: no difference, as it is written so",
       {A("@", "203.0.113.1", 1799)}, {A("@", "203.0.113.1", 0)}, {}, {}, {}},
      {"no TTL in the backup against another TTL: changed", {apex}, {A("@", "203.0.113.1", 0)}, {},
       {{apex, A("@", "203.0.113.1", 0)}}, {}},
      {"a record twice in the backup, once in the set: one matched, one added", {apex}, {apex, apex}, {apex}, {}, {}},
      {"a record twice in the set, once in the backup: one removed", {apex, apex}, {apex}, {}, {}, {apex}},
      {"empty set", {}, {apex, www}, {apex, www}, {}, {}},
      {"empty backup", {apex, www}, {}, {}, {}, {apex, www}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rule);
    const change c = replace(r.current, r.backup);
    EXPECT_EQ(c.before, r.current);
    // The set to write is the backup exactly as given, in its order and spelling, even when
    // nothing counts as different: {apex, www} against {www, apex} has no change, yet `after` is
    // {www, apex}.
    EXPECT_EQ(c.after, r.backup);
    EXPECT_EQ(c.added, r.added);
    EXPECT_EQ(c.changed, r.changed);
    EXPECT_EQ(c.removed, r.removed);
    // All three lists count here, since a restore can consist of removals alone, as with an empty
    // backup.
    EXPECT_EQ(c.none(), r.added.empty() && r.changed.empty() && r.removed.empty());
  }
}

// --- missing -------------------------------------------------------------------------

TEST(Missing, FindsWantedRecordsNotReadBack) {
  const record apex = A("@", "203.0.113.1");
  const record mx = MX("@", "mail.example.net", 10);
  struct row {
    const char* rule;
    // `missing` holds records in the order and spelling of `wanted`, never those of `readBack`.
    records wanted, readBack, missing;
  };
  // The comparison is by count as well as by content: two equal wanted records need two read back,
  // and one answer cannot serve for both. A different TTL is let pass, so 300 wanted and 1799 read
  // back is no loss, but a different MX preference is.
  const std::vector<row> rows = {
      {"all there", {apex, mx}, {mx, apex}, {}},
      {"TTL alone differs", {apex}, {A("@", "203.0.113.1", 1799)}, {}},
      {"one lacking", {apex, mx}, {apex}, {mx}},
      {"preference differs", {mx}, {MX("@", "mail.example.net", 20)}, {mx}},
      {"two equal wanted need two read back", {apex, apex}, {apex}, {apex}},
      {"records read back but not wanted are not reported", {apex}, {apex, mx}, {}},
      {"CAA read back quoted", {CAA("@", "0 issue ca.example.net")}, {CAA("@", "0 issue \"ca.example.net\"")}, {}},
      {"TXT read back in other case", {TXT("@", "Hello")}, {TXT("@", "hello")}, {TXT("@", "Hello")}},
      {"nothing read back", {apex, mx}, {}, {apex, mx}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rule);
    // Inside the loop the plain name is the function under test; the field of the same name is
    // reached only through r.
    EXPECT_EQ(missing(r.wanted, r.readBack), r.missing);
  }
}

// As written, the TTL counts too, as Namecheap writes it.
TEST(Missing, AsWrittenTheTTLCounts) {
  const record apex = A("@", "203.0.113.1", 300);
  struct row {
    const char* rule;
    records wanted, held, missing;
  };
  const std::vector<row> rows = {
      {"all there", {apex}, {apex}, {}},
      {"another TTL", {apex}, {A("@", "203.0.113.1", 1799)}, {apex}},
      {"no TTL is held as the automatic one", {A("@", "203.0.113.1", 0)}, {A("@", "203.0.113.1", 1799)}, {}},
      {"a TTL below the range is held as the lowest", {A("@", "203.0.113.1", 30)}, {A("@", "203.0.113.1", 60)}, {}},
      {"the value still counts", {apex}, {A("@", "203.0.113.2", 300)}, {apex}},
      {"each held record matches one wanted", {apex, apex}, {apex}, {apex}},
      {"the preference still counts", {MX("@", "m.example.net", 10, 300)}, {MX("@", "m.example.net", 20, 300)},
       {MX("@", "m.example.net", 10, 300)}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rule);
    EXPECT_EQ(missingAsWritten(r.wanted, r.held), r.missing);
  }
}

// --- matching stays the simple definition ----------------------------------------------

// replace and missing as first written: every record against every other one.
change replaceByDefinition(const records& current, const records& backup) {
  change c;
  c.before = current;
  c.after = backup;
  // One mark for each current record, so that each is paired at most once. Without the marks, a
  // backup holding apex twice would match the single current apex twice and report nothing added.
  std::vector<bool> matched(current.size(), false);
  for (const record& b : backup) {
    bool found = false;
    // Stopping at the first match makes the pairing follow set order. The choice shows in the
    // result, because same records may still differ in TTL.
    for (std::size_t i = 0; i < current.size() && !found; ++i) {
      if (matched[i] || !same(current[i], b)) continue;
      matched[i] = found = true;
      // The TTLs are compared as plain numbers, whereas the Replace table treats 0 and 1799 as
      // equal. The two agree in the random test because its pool holds no record with TTL 0;
      // adding one could make them differ.
      if (current[i].TTL != b.TTL) c.changed.emplace_back(current[i], b);
    }
    if (!found) c.added.push_back(b);
  }
  // Whatever no backup record claimed is removed, in set order. This can run only after every
  // backup record has had its turn.
  for (std::size_t i = 0; i < current.size(); ++i)
    if (!matched[i]) c.removed.push_back(current[i]);
  return c;
}

records missingByDefinition(const records& wanted, const records& readBack, bool asWritten = false) {
  std::vector<bool> matched(readBack.size(), false);
  records out;
  for (const record& w : wanted) {
    bool found = false;
    for (std::size_t i = 0; i < readBack.size() && !found; ++i)
      if (!matched[i] && same(readBack[i], w) && (!asWritten || writtenTTL(readBack[i]) == writtenTTL(w)))
        matched[i] = found = true;
    if (!found) out.push_back(w);
  }
  return out;
}

TEST(Matching, RepeatedRecordsPairInOrder) {
  // The first unmatched same record is taken: the TTL 100 one pairs with the
  // backup record, and the TTL 200 one, though equal to it, is removed.
  const records current = {A("www", "203.0.113.10", 100), A("www", "203.0.113.10", 200)};
  // Its TTL equals that of the second current record, so the outcome depends on the pairing rule.
  // A search for the closest TTL would report no change and the TTL 100 record removed.
  const records backup = {A("www", "203.0.113.10", 200)};
  const change c = replace(current, backup);
  EXPECT_EQ(c.changed, (pairs{{A("www", "203.0.113.10", 100), A("www", "203.0.113.10", 200)}}));
  EXPECT_EQ(c.removed, records{A("www", "203.0.113.10", 200)});
  EXPECT_TRUE(c.added.empty());

  // Each wanted record in turn takes a read-back record; the later one of
  // three equal wanted records is the one reported.
  const records wanted = {A("www", "203.0.113.10", 1), A("www", "203.0.113.10", 2), A("www", "203.0.113.10", 3)};
  // Since TTLs do not affect matching, 1, 2 and 3 serve as labels for equal records: 1 takes the
  // first answer, 2 takes the second, and 3 is left over.
  EXPECT_EQ(missing(wanted, {A("www", "203.0.113.10", 9), A("www", "203.0.113.10", 9)}),
            records{A("www", "203.0.113.10", 3)});
}

TEST(Matching, AgreesWithTheDefinitionOnSetsWithRepeatedRecords) {
  // A small pool of records and spellings, so that random sets repeat records,
  // hold several spellings of one value and differ in TTL and preference.
  const records pool = {
      A("@", "203.0.113.1"),         A("@", "203.0.113.1", 60),   A("www", "203.0.113.1"),
      AAAA("@", "2001:db8::1"),      AAAA("@", "2001:DB8::1"),    CNAME("www", "t.example.net"),
      CNAME("www", "T.Example.net."), MX("@", "m.example.net", 10), MX("@", "M.example.net.", 10, 60),
      MX("@", "m.example.net", 20),  TXT("@", "hello"),           TXT("@", "Hello"),
      TXT("@", "hello", 60),         CAA("@", "0 issue ca.example.net"), CAA("@", "0 ISSUE \"ca.example.net\"", 60),
      other("NS", "sub", "ns1.example.net"), other("URL", "go", "http://example.net/A"),
      other("URL", "go", "http://example.net/a"),
  };
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::uniform_int_distribution<int> size(0, 24);
  auto randomSet = [&] {
    records s;
    for (int n = size(rng); n > 0; --n) s.push_back(pool[pick(rng)]);
    return s;
  };
  for (int round = 0; round < 500; ++round) {
    const records a = randomSet();
    const records b = randomSet();
    SCOPED_TRACE(round);
    const change fast = replace(a, b);
    const change slow = replaceByDefinition(a, b);
    ASSERT_EQ(fast.added, slow.added);
    ASSERT_EQ(fast.changed, slow.changed);
    ASSERT_EQ(fast.removed, slow.removed);
    ASSERT_EQ(missing(a, b), missingByDefinition(a, b));
    ASSERT_EQ(missingAsWritten(a, b), missingByDefinition(a, b, true));
  }
}

// --- text helpers ------------------------------------------------------------------------

TEST(TextHelpers, Lines) {
  // An empty set still gives a line, indented like a record, so a listing is never blank.
  EXPECT_EQ(lines({}), "  (no records)");
  // Lines are joined by a newline with none after the last, so the caller adds its own.
  EXPECT_EQ(lines({A("@", "203.0.113.1"), TXT("@", "a b")}), "  A @ 203.0.113.1 ttl 300\n  TXT @ \"a b\" ttl 300");
}

TEST(TextHelpers, DescribeFollowsThePositions) {
  const records set = {A("@", "203.0.113.1"), MX("@", "m.example.net", 5), TXT("@", "x")};
  // Positions count from 0 and set the order of the text: {2, 0} names the TXT before the A,
  // although the set holds them the other way round.
  EXPECT_EQ(describe(set, {2, 0}), "TXT @ \"x\" ttl 300; A @ 203.0.113.1 ttl 300");
  // The preference is written for the MX record and left out for the A and TXT ones, although
  // those records carry the field too.
  EXPECT_EQ(describe(set, {1}), "MX @ m.example.net pref 5 ttl 1800");
  EXPECT_EQ(describe(set, {}), "");
}

// Shows a value as it would be typed in a command. Blanks and either kind of quote call for double
// quotes around it, and a double quote inside is then escaped: a"b becomes "a\"b". An empty value
// has to become "" or the argument would vanish from the command.
TEST(TextHelpers, Argument) {
  struct row {
    const char* rule;
    std::string value, shown;
  };
  const std::vector<row> rows = {
      {"plain", "http://example.net/a", "http://example.net/a"},
      {"a space", "a b", "\"a b\""},
      {"a tab", "a\tb", R"("a\tb")"},
      {"a double quote escaped", "a\"b", R"("a\"b")"},
      {"a single quote", "it's", "\"it's\""},
      {"empty", "", "\"\""},
      {"a backslash alone is not quoted", R"(a\b)", R"(a\b)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rule);
    EXPECT_EQ(argument(r.value), r.shown);
  }
}

// The kind decides which texts exclude each other at a host: ensure refuses a second text of the
// same kind, while an SPF text may stand beside a DMARC one. An empty kind means no such limit.
TEST(TextHelpers, Singular) {
  struct row {
    std::string value, kind;
  };
  // Case and leading blanks do not matter. "v=spf1" must be followed by a space or the end of the
  // text, so "v=spf10" has no kind, while for DMARC the beginning alone is enough and "v=dmarc1x"
  // counts.
  const std::vector<row> rows = {
      {"v=spf1", "SPF"},
      {"v=spf1 include:example.net -all", "SPF"},
      {"  V=SPF1 -all ", "SPF"},
      {"v=spf10", ""},
      {"v=spf1-all", ""},
      {"v=DMARC1; p=none", "DMARC"},
      {"v=dmarc1", "DMARC"},
      {"v=dmarc1x", "DMARC"},
      {"hello", ""},
      {"", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(singular(r.value), r.kind);
  }
}

TEST(TextHelpers, WithArticle) {
  EXPECT_EQ(withArticle("A"), "an A");
  EXPECT_EQ(withArticle("AAAA"), "an AAAA");
  EXPECT_EQ(withArticle("CNAME"), "a CNAME");
  EXPECT_EQ(withArticle("MX"), "a MX");
}

}  // namespace
}  // namespace nc
