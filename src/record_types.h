// The record types: one row per type holding every fact of it that the
// system acts on (its DNS code and record data, its value rule and normal
// form, how it is shown, written to Namecheap and asked for on the name
// servers, the sets it belongs to, and which types it cannot sit beside at a
// host). Every layer reads the table instead of comparing type names, so a
// new type is one new row.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nc {

// How a record's data is laid out on the wire, and so how a reply's record of
// the type is read.
enum class wireForm {
  opaque,            // not read: the record keeps no value
  address,           // 4 or 16 bytes, an IPv4 or IPv6 address (RFC 1035 3.4.1, RFC 3596 2.2)
  name,              // one domain name (RFC 1035 3.3.1, 3.3.11)
  soa,               // two names and five numbers, of which MINIMUM is kept (RFC 1035 3.3.13)
  preferenceName,    // a 16-bit preference, then a domain name (RFC 1035 3.3.9)
  characterStrings,  // one or more character-strings, kept joined (RFC 1035 3.3.14)
  caa,               // flags, tag length, tag, value (RFC 8659 4.1)
};

// What a value a command gives must be.
enum class valueRule {
  any,       // not judged
  ipv4,      // an IPv4 address in dotted form
  ipv6,      // an IPv6 address, not an IPv4-mapped one
  hostName,  // a host name of at least two labels
  text,      // 1 to 2048 bytes
  caa,       // flags of one octet, the tag issue, issuewild or iodef, and a value; judged in its normal form
};

// The normal form of a value, in which two values of the type are the same
// exactly when their normal forms are equal.
enum class normalForm {
  folded,   // trimmed, Unicode lower case, one trailing dot dropped
  dnsName,  // trimmed, ASCII lower case (RFC 4343 3), one trailing dot dropped
  exact,    // as it stands
  caa,      // flags, the tag in lower case, the value part unquoted
  ipv6,     // an IPv6 address in the form of RFC 5952 4; a text that is none, folded
};

// How a value is written to Namecheap.
enum class writtenForm {
  held,       // as Namecheap holds it
  caaQuoted,  // with its value part in quotes, as Namecheap shows and takes a CAA value
};

struct typeDescriptor;
// A set of types: the rows whose member is true.
using typeSet = bool typeDescriptor::*;

// One record type. Rows name only what holds; a type not in the table has the
// defaults: no code, not read, not judged, compared folded, in no set,
// excluding nothing, served as itself.
struct typeDescriptor {
  std::string_view name;   // upper case, as Namecheap and DNS both spell it
  std::uint16_t code = 0;  // the DNS type code; 0 when there is none
  wireForm wire = wireForm::opaque;
  valueRule rule = valueRule::any;
  normalForm form = normalForm::folded;
  bool quoted = false;  // shown in quotes, in its normal form: its values are text
  // Carries a preference (Namecheap's MXPref), which is compared, shown and
  // written with it; the preference of a new record when none is given.
  std::optional<long long> preference = std::nullopt;
  writtenForm written = writtenForm::held;
  bool namecheap = false;   // Namecheap's API holds records of it
  bool changeable = false;  // commands add and change it
  bool redirect = false;    // a URL redirect: only ever removed
  bool asked = false;       // check asks the name servers for it, and a confirmation looks for it
  bool address = false;     // answers a look-up of the name
  bool multiValue = false;  // a host may hold several values of it
  bool alone = false;       // a name holding it holds nothing else (RFC 1034 3.6.2)
  bool policies = false;    // may hold SPF and DMARC policies, of which a host holds one each
  // The set of types that cannot sit beside it at one host, either way round
  // (`excludeEachOther`); none when null.
  typeSet excludes = nullptr;
  // What a refusal calls a record of it, in full and for short, where its
  // name would not say what it is; its name when empty.
  std::string_view called = {};
  std::string_view calledShort = {};
  // The type its records are served as, when not their own: the name servers
  // then answer the name with records Namecheap makes for it, whose values
  // are not the record's, so that being answered is all that shows it served.
  std::string_view servedAs = {};
  // The mail setting (Namecheap's EmailType) under which Namecheap serves
  // records of the type, and with which a set holding one is written; empty
  // for a type no mail setting serves.
  std::string_view mailSetting = {};
};

// In the order the refusals list them: the changeable types, the redirects,
// the other types Namecheap holds, then those only name servers serve.
inline constexpr std::array<typeDescriptor, 13> recordTypes{{
    {.name = "A", .code = 1, .wire = wireForm::address, .rule = valueRule::ipv4, .namecheap = true,
     .changeable = true, .asked = true, .address = true},
    {.name = "AAAA", .code = 28, .wire = wireForm::address, .rule = valueRule::ipv6, .form = normalForm::ipv6, .namecheap = true,
     .changeable = true, .asked = true, .address = true},
    {.name = "CNAME", .code = 5, .wire = wireForm::name, .rule = valueRule::hostName, .form = normalForm::dnsName,
     .namecheap = true, .changeable = true, .asked = true, .address = true, .alone = true},
    {.name = "MX", .code = 15, .wire = wireForm::preferenceName, .rule = valueRule::hostName,
     .form = normalForm::dnsName, .preference = 10, .namecheap = true, .changeable = true, .asked = true,
     .multiValue = true, .mailSetting = "MX"},
    {.name = "TXT", .code = 16, .wire = wireForm::characterStrings, .rule = valueRule::text, .form = normalForm::exact,
     .quoted = true, .namecheap = true, .changeable = true, .asked = true, .multiValue = true, .policies = true},
    {.name = "CAA", .code = 257, .wire = wireForm::caa, .rule = valueRule::caa, .form = normalForm::caa,
     .quoted = true, .written = writtenForm::caaQuoted, .namecheap = true, .changeable = true, .asked = true,
     .multiValue = true},
    // Namecheap answers a redirect's name with the address of its redirect
    // service, which leaves no room for an address of the member's.
    {.name = "URL", .form = normalForm::exact, .namecheap = true, .redirect = true,
     .excludes = &typeDescriptor::address, .called = "URL redirect", .calledShort = "redirect", .servedAs = "A"},
    {.name = "URL301", .form = normalForm::exact, .namecheap = true, .redirect = true,
     .excludes = &typeDescriptor::address, .called = "URL redirect", .calledShort = "redirect", .servedAs = "A"},
    {.name = "FRAME", .form = normalForm::exact, .namecheap = true, .redirect = true,
     .excludes = &typeDescriptor::address, .called = "URL redirect", .calledShort = "redirect", .servedAs = "A"},
    // Namecheap's own types, which no command adds: ALIAS is answered with
    // its target's addresses, MXE with MX records of Namecheap's mail service.
    {.name = "ALIAS", .namecheap = true, .servedAs = "A"},
    {.name = "MXE", .namecheap = true, .servedAs = "MX", .mailSetting = "MXE"},
    {.name = "NS", .code = 2, .wire = wireForm::name, .namecheap = true},
    {.name = "SOA", .code = 6, .wire = wireForm::soa},
}};

// The defaults, for a type not in the table.
inline constexpr typeDescriptor unknownType{};

// The row of a type, by its name compared exactly (upper case), or unknownType.
[[nodiscard]] constexpr const typeDescriptor& descriptor(std::string_view name) {
  for (const auto& t : recordTypes)
    if (t.name == name) return t;
  return unknownType;
}

// The row of a DNS type code, or unknownType.
[[nodiscard]] constexpr const typeDescriptor& descriptorOfCode(std::uint16_t code) {
  for (const auto& t : recordTypes)
    if (t.code != 0 && t.code == code) return t;
  return unknownType;
}

// The code of a name in the table, when it has one.
[[nodiscard]] constexpr std::optional<std::uint16_t> codeOf(std::string_view name) {
  const typeDescriptor& t = descriptor(name);
  if (t.code == 0) return std::nullopt;
  return t.code;
}

// The zone's SOA, asked for its negative TTL, and its NS, which name its
// servers.
inline constexpr std::uint16_t soaCode = *codeOf("SOA");
inline constexpr std::uint16_t nsCode = *codeOf("NS");

// Whether records of the two types cannot sit at one host: one of them
// excludes the other's set. A type never excludes itself.
[[nodiscard]] constexpr bool excludeEachOther(const typeDescriptor& a, const typeDescriptor& b) {
  return a.name != b.name && ((a.excludes && b.*a.excludes) || (b.excludes && a.*b.excludes));
}

// The code of the type the name servers are asked for to find a record of
// the type: its own, or that of the type it is served as; 0 when none.
[[nodiscard]] constexpr std::uint16_t askedCode(const typeDescriptor& t) {
  return t.servedAs.empty() ? t.code : descriptor(t.servedAs).code;
}

// The table's name for the code, or TYPE followed by the code.
[[nodiscard]] std::string typeName(std::uint16_t code);

// The names of a set in the table's order, joined by ", " but for the last,
// joined by `last`: "A, AAAA, CNAME, MX, TXT and CAA".
[[nodiscard]] std::string typeList(typeSet set, std::string_view last);

// The words of one record, "TYPE[ host] value[ pref N] ttl N": the value (in
// the form to show) in quotes when the type's values are text, the preference
// when the type has one. The records of a set and those a name server serves
// both read so.
[[nodiscard]] std::string recordWords(std::string_view type, std::optional<std::string_view> host,
                                      std::string_view value, long long preference, long long ttl);

}  // namespace nc
