// The DNS wire codec: names, the query, records of every type read, replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns.h"
#include "dns_internal.h"
#include "dns_fake.h"

namespace {

using nc::bytes;

// The tests of readName, readRR and parseReply compare their errors with this one text, so a name
// cut short, data that breaks its type and a short header are expected to read the same to a
// caller.
const std::string unreadable(nc::unreadableAnswer);

std::string label(std::size_t n, char c = 'a') { return std::string(n, c); }

// A name of the given encoded length (closing zero included), made of
// 63-byte labels and one shorter label.
std::string nameOfEncodedLength(std::size_t n) {
  // The closing zero is taken off first, and each round then spends one length byte plus its label
  // until nothing is left. For 255 the labels are 63, 63, 63 and 61 bytes: 64 + 64 + 64 + 62 + 1 =
  // 255. An n of 0 would wrap around, and 2 has no valid name, since one byte cannot hold a length
  // and a character.
  std::string name;
  std::size_t left = n - 1;
  while (left > 0) {
    std::size_t take = std::min<std::size_t>(left - 1, 63);
    // With 65 bytes left, a full label would use 64 and strand a single byte, which could hold a
    // length but no character. Shortening to 62 uses 63 and leaves 2, enough for a final
    // one-character label.
    if (left - (take + 1) == 1) --take;  // never leave a remainder too short for a label
    if (!name.empty()) name += '.';
    name += label(take, 'x');
    left -= take + 1;
  }
  return name;
}

// --- Type table --------------------------------------------------------------------

TEST(TypeTable, NamesAndCodesBothWays) {
  const std::vector<std::pair<std::string, std::uint16_t>> rows = {
      {"A", 1}, {"NS", 2}, {"CNAME", 5}, {"SOA", 6}, {"MX", 15}, {"TXT", 16}, {"AAAA", 28}, {"CAA", 257}};
  // Each row is checked in both directions, so a code changed on one side of the mapping fails
  // even if the other side still agrees with itself.
  for (const auto& [name, code] : rows) {
    EXPECT_EQ(nc::typeName(code), name);
    EXPECT_EQ(nc::codeOf(name), code) << name;
  }
  // A code without a name still gets a printable form, TYPE and the decimal number, so typeName
  // has an answer for types the table does not hold.
  EXPECT_EQ(nc::typeName(46), "TYPE46");
  EXPECT_EQ(nc::typeName(0), "TYPE0");
  // The way back has no such fallback: a name outside the table gives no code, and the caller has
  // to handle the empty optional.
  EXPECT_EQ(nc::codeOf("SRV"), std::nullopt);
  EXPECT_EQ(nc::codeOf("a"), std::nullopt);  // the table is upper case
}

// --- Encoding names ----------------------------------------------------------------

TEST(EncodeName, WireForms) {
  struct row {
    const char* rule;
    std::string name;
    bytes wire;
  };
  // Both spellings of the root come down to the single closing zero. Case survives here although
  // readName lower-cases what it reads, so a name sent as "Ab.C" comes back from the wire as
  // "ab.c".
  const std::vector<row> rows = {
      {"empty is the root", "", {0}},
      {"a lone dot is the root", ".", {0}},
      {"labels with their lengths", "ab.c", {2, 'a', 'b', 1, 'c', 0}},
      {"one trailing dot is dropped", "ab.c.", {2, 'a', 'b', 1, 'c', 0}},
      {"case is kept", "Ab.C", {2, 'A', 'b', 1, 'C', 0}},
      {"characters are not tested", "a_*\\b", {5, 'a', '_', '*', '\\', 'b', 0}},
  };
  for (const auto& r : rows) EXPECT_EQ(nc::encodeName(r.name), r.wire) << r.rule;
}

// The rows sit in pairs around the two limits, 63 bytes for a label and 255 for the encoded name.
// The expected messages quote the name after one trailing dot has been dropped, which is why
// "a.b.." is reported as "a.b." and ".." as ".".
TEST(EncodeName, LimitsOnBothSides) {
  struct row {
    const char* rule;
    std::string name;
    std::string error;  // empty: encodes
  };
  const std::string l63 = label(63);
  const std::string l64 = label(64);
  const std::string n255 = nameOfEncodedLength(255);
  const std::string n256 = nameOfEncodedLength(256);
  // The length rows mean something only if the helper really builds 255 bytes, so this stops the
  // test before they run on a name of another size.
  ASSERT_EQ(nc::encodeName(n255)->size(), 255u);
  const std::vector<row> rows = {
      {"63-byte label", l63 + ".com", ""},
      {"64-byte label", l64 + ".com", "\"" + l64 + ".com\" is not a domain name"},
      {"two dots in a row", "a..b", "\"a..b\" is not a domain name"},
      {"leading dot", ".a.b", "\".a.b\" is not a domain name"},
      {"two trailing dots: one is dropped, then an empty label", "a.b..", "\"a.b.\" is not a domain name"},
      {"two dots alone", "..", "\".\" is not a domain name"},
      {"255 bytes encoded", n255, ""},
      {"255 bytes with a trailing dot", n255 + ".", ""},
      {"256 bytes encoded", n256, "\"" + n256 + "\" is too long for a domain name"},
      {"the label rule comes first", n256 + "." + l64, "\"" + n256 + "." + l64 + "\" is not a domain name"},
      {"quoted with escapes", "a\"b..c", "\"a\\\"b..c\" is not a domain name"},
  };
  for (const auto& r : rows) {
    // A row without an error text expects success. The other rows compare the whole message, so
    // the wording, the quotes and the escaping are part of what encodeName must keep.
    auto got = nc::encodeName(r.name);
    if (r.error.empty())
      EXPECT_TRUE(got.has_value()) << r.rule;
    else
      EXPECT_EQ(got.error(), r.error) << r.rule;
  }
}

// --- The query ---------------------------------------------------------------------

TEST(BuildQuery, WholeMessage) {
  const bytes want = {
      0xBE, 0xEF,                                   // 0: ID
      0x00, 0x00,                                   // 2: flags, RD clear
      0x00, 0x01,                                   // 4: QDCOUNT
      0x00, 0x00,                                   // 6: ANCOUNT
      0x00, 0x00,                                   // 8: NSCOUNT
      0x00, 0x01,                                   // 10: ARCOUNT
      0x03, 'W', 'w', 'w', 0x02, 'e', 'X', 0x00,    // 12: QNAME, n = 8, case kept
      0x00, 0x10,                                   // 20: QTYPE TXT
      0x00, 0x01,                                   // 22: QCLASS IN
      0x00,                                         // 24: OPT owner, the root
      0x00, 0x29,                                   // 25: TYPE OPT (41)
      0x10, 0x00,                                   // 27: CLASS 4096, the payload offered
      0x00, 0x00, 0x00, 0x00,                       // 29: TTL 0
      0x00, 0x00,                                   // 33: RDLENGTH 0
  };
  auto q = nc::buildQuery(0xBEEF, "Www.eX.", 16);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(*q, want);
  // The 27 bytes around the name are 12 of header, 4 of type and class after it, and 11 of OPT
  // record, so a query is 27 bytes longer than its encoded name.
  EXPECT_EQ(q->size(), 8u + 27u);
}

// buildQuery does its own encoding through the same rules, so a bad name must come back as the
// error text of encodeName, unchanged and without any prefix.
TEST(BuildQuery, PassesOnTheNameError) {
  EXPECT_EQ(nc::buildQuery(1, "a..b", 1).error(), "\"a..b\" is not a domain name");
  EXPECT_EQ(nc::buildQuery(1, nameOfEncodedLength(256), 1).error(),
            "\"" + nameOfEncodedLength(256) + "\" is too long for a domain name");
}

// --- Reading names -----------------------------------------------------------------

TEST(ReadName, FormsAndPositions) {
  struct row {
    const char* rule;
    bytes msg;
    std::size_t start;
    std::string name;
    std::size_t after;
  };
  // The position after a name is where the next field starts, so it follows the bytes at the
  // starting place and not the place where the last label was found. In the backwards case reading
  // starts at 4, meets the pointer at 6, jumps to 0 and still reports 8. The stray 0xff bytes keep
  // that position apart from the end of the message.
  const std::vector<row> rows = {
      {"labels lower-cased, position after the zero",
       {0x03, 'W', 'w', 'W', 0x02, 'E', 'x', 0x00, 0xff},  // 0: www, 4: ex, 7: end
       0, "www.ex", 8},
      {"the root", {0x00}, 0, "", 1},
      {"a pointer backwards fixes the position after it",
       {0x02, 'e', 'x', 0x00,          // 0: ex
        0x01, 'a', 0xC0, 0x00, 0xff},  // 4: a, 6: pointer to 0
       4, "a.ex", 8},
      {"a pointer forwards",
       {0xC0, 0x03, 0xff,       // 0: pointer to 3
        0x01, 'b', 0x00},       // 3: b
       0, "b", 2},
      {"a second pointer does not move the position after the name",
       {0x01, 'c', 0x00,        // 0: c
        0x01, 'b', 0xC0, 0x00,  // 3: b, pointer to 0
        0xC0, 0x03},            // 7: pointer to 3
       7, "b.c", 9},
      {"a dot inside a label stays raw", {0x03, 'a', '.', 'B', 0x00}, 0, "a.b", 5},
  };
  for (const auto& r : rows) {
    auto got = nc::readName(r.msg, r.start);
    ASSERT_TRUE(got.has_value()) << r.rule;
    EXPECT_EQ(got->first, r.name) << r.rule;
    EXPECT_EQ(got->second, r.after) << r.rule;
  }
}

TEST(ReadName, Failures) {
  struct row {
    const char* rule;
    bytes msg;
    std::size_t start;
  };
  // A length byte with the top bits 00 starts a label and one with 11 starts a pointer; 64, 128
  // and 191 have 01 or 10 and must be refused, not taken as long labels. The two loop rows must
  // end in an error as well, where a reader that follows pointers without a bound would never
  // return.
  const std::vector<row> rows = {
      {"start at the end", {0x01, 'a', 0x00}, 3},
      {"start past the end", {0x00}, 5},
      {"no closing zero", {0x01, 'a'}, 0},
      {"label past the end", {0x05, 'a', 'b'}, 0},
      {"pointer missing its second byte", {0x01, 'a', 0xC0}, 0},
      {"pointer past the end", {0xC0, 0x10}, 0},
      {"pointer to itself", {0xC0, 0x00}, 0},
      {"two pointers in a loop", {0xC0, 0x02, 0xC0, 0x00}, 0},
      {"length byte 64", {0x40, 'a', 0x00}, 0},
      {"length byte 128", {0x80, 'a', 0x00}, 0},
      {"length byte 191", {0xBF, 'a', 0x00}, 0},
      {"reserved length behind a pointer", {0x41, 0xC0, 0x00}, 1},
  };
  // The starting position is part of the input, so a start at or beyond the end of the message has
  // to give the same error as bad bytes do.
  for (const auto& r : rows) {
    auto got = nc::readName(r.msg, r.start);
    ASSERT_FALSE(got.has_value()) << r.rule;
    EXPECT_EQ(got.error(), unreadable) << r.rule;
  }
}

// A chain of pointers, each pointing to the one before it, the first pointing
// at the name "a"; the name read at the last pointer follows `pointers` of
// them.
bytes pointerChain(int pointers) {
  // The name takes offsets 0 to 2 and each pointer two more bytes, so pointer i stands at 3 + 2i.
  // The first is C0 00, the second C0 03, the third C0 05.
  bytes msg = {0x01, 'a', 0x00};  // 0: a
  std::size_t target = 0;
  for (int i = 0; i < pointers; ++i) {
    std::size_t here = msg.size();
    // An offset has 14 bits, the upper six sharing this byte with the two pointer marks. The chain
    // must therefore stay below 16384 bytes, or the offset would spill into the marks.
    msg.push_back(static_cast<std::uint8_t>(0xC0 | target >> 8));
    msg.push_back(static_cast<std::uint8_t>(target & 0xff));
    target = here;
  }
  return msg;
}

// Every pointer in the chain leads backwards and none repeats, so the longer chain is refused for
// its count alone and not for being a loop.
TEST(ReadName, AtMost21Pointers) {
  auto chain21 = pointerChain(21);
  // The last pointer starts two bytes before the end: 3 + 2 * 21 = 45 bytes, so reading starts at
  // 43. It passes through 21 pointers to reach "a", and the position after the name is still 45,
  // fixed by the first pointer followed.
  auto got = nc::readName(chain21, chain21.size() - 2);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "a");
  EXPECT_EQ(got->second, chain21.size());

  auto chain22 = pointerChain(22);
  EXPECT_EQ(nc::readName(chain22, chain22.size() - 2).error(), unreadable);
}

TEST(ReadName, AtMost255Bytes) {
  // RFC 1035 3.1 caps a name at 255 bytes; read names keep to it, also when
  // put together through pointers, so that a reply of pointer loops cannot
  // make the reader copy megabytes.
  for (std::size_t n : {255u, 256u}) {
    // The 256-byte form has to exist on the wire to be refused, so it is built with wireName;
    // encodeName would reject it. The assertion confirms that both sizes come out as intended.
    const bytes flat = nctest::wireName(nameOfEncodedLength(n));
    ASSERT_EQ(flat.size(), n);
    auto got = nc::readName(flat, 0);
    EXPECT_EQ(got.has_value(), n == 255) << n;
    if (got) {
      EXPECT_EQ(got->first, nameOfEncodedLength(n));
    }

    // The first label, then a pointer to the rest further on.
    const std::size_t first = flat[0] + 1u;
    // Both names start with a 63-byte label, so first is 64 and the pointer at 64 leads to 66,
    // where the remaining labels begin. The offset fits in the low byte, which leaves the high
    // byte a plain 0xC0.
    bytes split(flat.begin(), flat.begin() + static_cast<std::ptrdiff_t>(first));
    split.push_back(0xC0);
    split.push_back(static_cast<std::uint8_t>(first + 2));
    split.insert(split.end(), flat.begin() + static_cast<std::ptrdiff_t>(first), flat.end());
    got = nc::readName(split, 0);
    // The message is now two bytes longer, but the name is not: the limit counts labels with their
    // length bytes and the closing zero, not the pointer. A reader that counted the pointer too
    // would refuse the 255-byte name.
    EXPECT_EQ(got.has_value(), n == 255) << n;
    if (got) {
      EXPECT_EQ(got->second, first + 2);
    }
  }
}

// --- Reading records ---------------------------------------------------------------

// One record at offset 0: owner "x", the type, TTL 0x00010203, the data.
bytes recordWith(std::uint16_t type, const bytes& data) {
  // The fixed offsets matter to other tests: UnsignedTTL overwrites bytes 7 to 10, and the pointer
  // tests count on data starting at 13. The owner is written without a pointer, so the record can
  // also be appended at another place in a message.
  bytes msg = {0x01, 'x', 0x00,                                    // 0: owner x
               static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type & 0xff),  // 3: TYPE
               0x00, 0x01,                                          // 5: CLASS IN
               0x00, 0x01, 0x02, 0x03,                              // 7: TTL
               static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size() & 0xff)};  // 11: RDLENGTH
  msg.insert(msg.end(), data.begin(), data.end());                 // 13: RDATA
  return msg;
}

// This lets the tests join messages from pieces. The left side is taken by value, so the constants
// used as operands stay unchanged. A bare brace list cannot be an operand, which is why the pieces
// are spelled bytes{...}.
bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ReadRR, EachTypeRow) {
  struct row {
    const char* rule;
    std::uint16_t type;
    bytes data;
    std::string value;
    // Rows that leave these two out expect zero, so they also check that a type without a
    // preference or a minimum does not set one.
    long long pref = 0;
    std::uint32_t soaMin = 0;
  };
  const bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  const bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  // For A and AAAA the length of the data picks the text form, not the type: 4 bytes print dotted,
  // 16 as IPv6. The SOA row gives its five numbers different values, so taking any but the last
  // shows. In CAA the value is whatever follows the tag: 13 data bytes less 2 and a 5-byte tag
  // leave the 6 of "ca.net". An empty value still keeps the space before it.
  const std::vector<row> rows = {
      {"A with 4 bytes", 1, {192, 0, 2, 1}, "192.0.2.1"},
      {"A with 16 bytes gives IPv6 text", 1, v6, "2001:db8::10"},
      {"AAAA with 4 bytes gives dotted text", 28, {10, 0, 0, 1}, "10.0.0.1"},
      {"AAAA in RFC 5952 form", 28, v6, "2001:db8::10"},
      {"AAAA IPv4-mapped prints dotted", 28, mapped, "192.0.2.1"},
      {"NS target lower-cased", 2, nctest::wireName("NS1.Example.NET"), "ns1.example.net"},
      {"CNAME target", 5, nctest::wireName("t.example"), "t.example"},
      {"SOA keeps only MINIMUM", 6,
       nctest::wireName("m") + nctest::wireName("r") +
           bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0x0e, 0x10},  // serial..expire, MINIMUM 3600
       "", 0, 3600},
      {"MX preference and exchange", 15, bytes{0x00, 0x0a} + nctest::wireName("Mail.example"), "mail.example", 10},
      {"TXT strings joined", 16, {2, 'a', 'b', 2, 'c', 'd'}, "abcd"},
      {"TXT with no data", 16, {}, ""},
      {"TXT with one empty string", 16, {0}, ""},
      {"CAA tag lower-cased, value bare", 257, bytes{0, 5} + bytes{'I', 'S', 'S', 'U', 'E', 'c', 'a', '.', 'n', 'e', 't'},
       "0 issue ca.net"},
      {"CAA critical flag, one-byte value", 257, {128, 5, 'I', 's', 's', 'u', 'e', ';'}, "128 issue ;"},
      {"CAA with an empty value", 257, {0, 5, 'i', 'o', 'd', 'e', 'f'}, "0 iodef "},
      {"a type outside the table keeps no value", 46, {1, 2, 3}, ""},
  };
  for (const auto& r : rows) {
    // For TXT and CAA, whose data runs to its end, a reader that went by the message length and
    // not by RDLENGTH would take this byte into the value or fail on it.
    const bytes msg = recordWith(r.type, r.data) + bytes{0xEE};  // a stray byte after the record
    auto got = nc::readRR(msg, 0);
    ASSERT_TRUE(got.has_value()) << r.rule;
    const nc::rr& rec = got->first;
    EXPECT_EQ(rec.Name, "x") << r.rule;
    EXPECT_EQ(rec.Type, r.type) << r.rule;
    // The four TTL bytes all differ, so reading them in the wrong order gives another number.
    EXPECT_EQ(rec.TTL, 0x00010203u) << r.rule;
    EXPECT_EQ(rec.Value, r.value) << r.rule;
    EXPECT_EQ(rec.Pref, r.pref) << r.rule;
    EXPECT_EQ(rec.SOAMin, r.soaMin) << r.rule;
    // The reported end is the start of the next record, 13 + the data length here; parseReply
    // needs it to step through a section.
    EXPECT_EQ(got->second, msg.size() - 1) << r.rule;
  }
}

TEST(ReadRR, DataThatBreaksItsType) {
  struct row {
    const char* rule;
    std::uint16_t type;
    bytes data;
  };
  // Several rows are one byte away from valid: 19 bytes where the five SOA numbers need 20, or a
  // CAA tag of 6 with 5 bytes left. In "MX with 2 bytes" the exchange is missing, and the zero
  // that follows the data would otherwise pass as the root name.
  const std::vector<row> rows = {
      {"A with 5 bytes", 1, {1, 2, 3, 4, 5}},
      {"AAAA with 15 bytes", 28, bytes(15, 1)},
      {"CNAME pointing past the message", 5, {0xC0, 0xFF}},
      {"SOA with 19 bytes after its names", 6, nctest::wireName("m") + nctest::wireName("r") + bytes(19, 0)},
      {"SOA without RNAME", 6, nctest::wireName("m")},
      {"MX with 2 bytes", 15, {0, 1}},
      {"MX with an unreadable exchange", 15, {0, 1, 0x40}},
      {"TXT string past the data", 16, {3, 'a', 'b'}},
      {"CAA with 1 byte", 257, {0}},
      {"CAA tag past the data", 257, {0, 6, 'i', 's', 's', 'u', 'e'}},
  };
  for (const auto& r : rows) {
    // The bytes after the data would let a reader that ignores RDLENGTH pass.
    const bytes msg = recordWith(r.type, r.data) + bytes(32, 0);
    auto got = nc::readRR(msg, 0);
    ASSERT_FALSE(got.has_value()) << r.rule;
    EXPECT_EQ(got.error(), unreadable) << r.rule;
  }
}

TEST(ReadRR, FixedPartAndDataMustFit) {
  const bytes whole = recordWith(1, {192, 0, 2, 1});
  // The record is 17 bytes, so the cuts 0 to 16 cover an unfinished owner, an unfinished fixed
  // part and, from 13 on, data shorter than the 4 bytes RDLENGTH promises.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    const bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(nc::readRR(part, 0).error(), unreadable) << cut;
  }
}

// A name's own bytes must lie inside the data, but the target of a pointer in it may lie anywhere
// in the message. Limiting the whole read to RDLENGTH would break compressed replies.
TEST(ReadRR, NameInDataMayReachPastTheData) {
  // The CNAME's data is one pointer to a name that lies after the record; the
  // record still ends where RDLENGTH says.
  bytes msg = recordWith(5, {0xC0, 0x0F});  // 13: pointer to 15
  msg = msg + nctest::wireName("far.example");  // 15: far.example
  auto got = nc::readRR(msg, 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first.Value, "far.example");
  // The end is 13 + 2 = 15, the byte right after the pointer, although the name was read from
  // beyond it.
  EXPECT_EQ(got->second, 15u);
}

TEST(ReadRR, UnsignedTTL) {
  bytes msg = recordWith(1, {1, 2, 3, 4});
  // These are the four TTL bytes, after 3 of owner, 2 of type and 2 of class. The largest value
  // must stay 4294967295 and not turn negative or be cut down.
  msg[7] = msg[8] = msg[9] = msg[10] = 0xff;
  EXPECT_EQ(nc::readRR(msg, 0)->first.TTL, 0xffffffffu);
}

// --- Replies -----------------------------------------------------------------------

// A reply of ID 0x1234, AA set, one question, one CNAME and one A answer, one
// SOA in authority, and one additional record.
const bytes sampleReply = {
    0x12, 0x34,                          // 0: ID
    0x84, 0x00,                          // 2: QR, AA; RCODE 0
    0x00, 0x01,                          // 4: QDCOUNT
    0x00, 0x02,                          // 6: ANCOUNT
    0x00, 0x01,                          // 8: NSCOUNT
    0x00, 0x01,                          // 10: ARCOUNT
    0x03, 'W', 'w', 'w', 0x02, 'e', 'x', 0x00,  // 12: www.ex
    0x00, 0x01, 0x00, 0x01,              // 20: QTYPE A, QCLASS IN
    0xC0, 0x0C,                          // 24: owner www.ex (pointer to 12)
    0x00, 0x05, 0x00, 0x01,              // 26: CNAME IN
    0x00, 0x00, 0x01, 0x2C,              // 30: TTL 300
    0x00, 0x04,                          // 34: RDLENGTH
    0x01, 'T', 0xC0, 0x10,               // 36: t.ex (pointer to 16)
    0xC0, 0x24,                          // 40: owner t.ex (pointer to 36)
    0x00, 0x01, 0x00, 0x01,              // 42: A IN
    0x00, 0x00, 0x00, 0x3C,              // 46: TTL 60
    0x00, 0x04, 192, 0, 2, 7,            // 50: RDLENGTH, 192.0.2.7
    0xC0, 0x10,                          // 56: owner ex (pointer to 16)
    0x00, 0x06, 0x00, 0x01,              // 58: SOA IN
    0x00, 0x00, 0x0E, 0x10,              // 62: TTL 3600
    0x00, 0x18,                          // 66: RDLENGTH 24
    0xC0, 0x10, 0xC0, 0x10,              // 68: MNAME, RNAME
    0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4,  // 72: serial, refresh, retry, expire
    0x00, 0x00, 0x01, 0x2C,              // 88: MINIMUM 300
    0x00, 0x00, 0x29, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 92: OPT
};
// The offset just past MINIMUM, 68 + 24. Two tests below cut the sample here, so it has to move
// with any change to the bytes before it.
const std::size_t sampleAuthorityEnd = 92;

TEST(ParseReply, Sample) {
  auto got = nc::parseReply(sampleReply);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, 0x1234);
  EXPECT_EQ(got->Rcode, 0);
  EXPECT_TRUE(got->AA);
  EXPECT_FALSE(got->TC);
  ASSERT_EQ(got->Answer.size(), 2u);
  EXPECT_EQ(got->Answer[0].Name, "www.ex");
  EXPECT_EQ(got->Answer[0].Type, 5);
  // This target is the label "T" followed by a pointer into the question, so it comes out right
  // only if offsets count from the start of the message. The next record's owner in turn points
  // into this data.
  EXPECT_EQ(got->Answer[0].Value, "t.ex");
  EXPECT_EQ(got->Answer[1].Name, "t.ex");
  EXPECT_EQ(got->Answer[1].Value, "192.0.2.7");
  EXPECT_EQ(got->Answer[1].TTL, 60u);
  ASSERT_EQ(got->Authority.size(), 1u);
  EXPECT_EQ(got->Authority[0].Name, "ex");
  EXPECT_EQ(got->Authority[0].TTL, 3600u);
  EXPECT_EQ(got->Authority[0].SOAMin, 300u);
}

TEST(ParseReply, HeaderFields) {
  struct row {
    const char* rule;
    std::uint8_t flagsHigh, flagsLow;
    int rcode;
    bool aa, tc;
  };
  // AA is 0x04 and TC 0x02 in the first flags byte, and RCODE is the low four bits of the second:
  // 0xFF gives 15, not 255. The rows with QR clear still parse, so checking that a message is a
  // reply at all is left to the caller.
  const std::vector<row> rows = {
      {"nothing set", 0x00, 0x00, 0, false, false},
      {"AA", 0x04, 0x00, 0, true, false},
      {"TC", 0x02, 0x00, 0, false, true},
      {"NXDOMAIN with AA", 0x84, 0x03, 3, true, false},
      {"RCODE 15, RA and Z bits ignored", 0x81, 0xFF, 15, false, false},
      {"QR, opcode and RD ignored", 0xF9, 0x05, 5, false, false},
  };
  for (const auto& r : rows) {
    // Twelve bytes with zero counts make the smallest reply that parses; the two sections then
    // come back empty.
    const bytes msg = {0xAB, 0xCD, r.flagsHigh, r.flagsLow, 0, 0, 0, 0, 0, 0, 0, 0};
    auto got = nc::parseReply(msg);
    ASSERT_TRUE(got.has_value()) << r.rule;
    EXPECT_EQ(got->ID, 0xABCD) << r.rule;
    EXPECT_EQ(got->Rcode, r.rcode) << r.rule;
    EXPECT_EQ(got->AA, r.aa) << r.rule;
    EXPECT_EQ(got->TC, r.tc) << r.rule;
    EXPECT_TRUE(got->Answer.empty() && got->Authority.empty()) << r.rule;
  }
  // One byte less than the header fails before any field can be used.
  EXPECT_EQ(nc::parseReply(bytes(11, 0)).error(), unreadable);
}

// Questions are not returned but must still be stepped over exactly, name plus 4 bytes. The first
// takes 3 + 4 and the second, a pointer, 2 + 4, which puts the answer at 12 + 7 + 6 = 25. Assuming
// equal sizes would start it in the wrong place.
TEST(ParseReply, Sections) {
  // Two questions (the second compressed), then answer and authority split
  // by the counts; ARCOUNT claims records that are not there.
  const bytes msg = bytes{0, 1, 0x84, 0, 0, 2, 0, 1, 0, 1, 0, 9} +  // 0: header
                    nctest::wireName("a") + bytes{0, 1, 0, 1} +      // 12: question a
                    bytes{0xC0, 0x0C, 0, 16, 0, 1} +                 // 19: question a (pointer)
                    recordWith(1, {1, 1, 1, 1}) +                    // 25: answer
                    recordWith(2, nctest::wireName("n"));            // 42: authority
  auto got = nc::parseReply(msg);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->Answer.size(), 1u);
  EXPECT_EQ(got->Answer[0].Value, "1.1.1.1");
  ASSERT_EQ(got->Authority.size(), 1u);
  EXPECT_EQ(got->Authority[0].Value, "n");
}

TEST(ParseReply, Failures) {
  struct row {
    const char* rule;
    bytes msg;
  };
  const bytes header1q = {0, 1, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // One bad record fails the whole reply, even when the records before it were readable: in the
  // third row the first answer is complete and the second is absent, and the caller gets no
  // partial result.
  const std::vector<row> rows = {
      {"question name past the end", header1q + bytes{3, 'a'}},
      {"question without type and class", header1q + nctest::wireName("a") + bytes{0, 1, 0}},
      {"more answers counted than present", bytes{0, 1, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 0} + recordWith(1, {1, 2, 3, 4})},
      {"an answer that breaks its type", bytes{0, 1, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0} + recordWith(1, {1, 2, 3, 4, 5})},
      {"an authority SOA too short",
       bytes{0, 1, 0x84, 0, 0, 0, 0, 0, 0, 1, 0, 0} + recordWith(6, nctest::wireName("m") + nctest::wireName("r"))},
      {"all counts at their largest", bytes{0, 1, 0x84, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& r : rows) EXPECT_EQ(nc::parseReply(r.msg).error(), unreadable) << r.rule;
}

TEST(ParseReply, AdditionalSectionIsNotRead) {
  bytes msg(sampleReply.begin(), sampleReply.begin() + sampleAuthorityEnd);
  // The header still counts one additional record, and its owner would be a pointer to 192 in a
  // message of 96 bytes. Success shows that parsing stops once the authority section has been
  // read.
  msg = msg + bytes{0xC0, 0xC0, 0x40, 0xFF};  // unreadable where the OPT stood
  auto got = nc::parseReply(msg);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Authority.size(), 1u);
}

TEST(ParseReply, EveryTruncation) {
  // Each shorter reply lacks something its counts promise and fails; once the
  // authority section is whole, the rest is not looked at.
  for (std::size_t cut = 0; cut <= sampleReply.size(); ++cut) {
    const bytes part(sampleReply.begin(), sampleReply.begin() + static_cast<std::ptrdiff_t>(cut));
    auto got = nc::parseReply(part);
    if (cut < sampleAuthorityEnd) {
      ASSERT_FALSE(got.has_value()) << cut;
      EXPECT_EQ(got.error(), unreadable) << cut;
    } else {
      ASSERT_TRUE(got.has_value()) << cut;
      EXPECT_EQ(got->Answer.size(), 2u) << cut;
    }
  }
}

}  // namespace
