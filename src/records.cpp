// Records: the model, its validation and comparison, and the pure set editing.
#include "records.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "text.h"

namespace nc {

namespace {

// Each pattern is compiled once and always matched against the whole text.
const RE2& hostPattern() {
  static const RE2 re(
      R"(^(\*|[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?)(\.(\*|[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?))*$)");
  return re;
}

const RE2& targetPattern() {
  static const RE2 re(R"(^([a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9])?\.)*[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.?$)");
  return re;
}

// RE2's \s is exactly space, tab, newline, carriage return and form feed, and
// its dot stops only at a newline.
const RE2& caaPattern() {
  static const RE2 re(R"(^\d{1,3} (issue|issuewild|iodef) \S.*$)");
  return re;
}

bool fullMatch(std::string_view text, const RE2& re) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

// Unicode lower case, without the cost of the case tables for the ASCII text
// that nearly every value is.
std::string lowerText(std::string_view s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) return lower(s);
  return asciiLower(s);
}

// The form in which two values of a type are compared: equal forms are the
// same value (see sameValue).
std::string comparable(std::string_view type, std::string_view value) {
  const normalForm form = descriptor(type).form;
  if (form == normalForm::caa) return caaValue(value);
  if (form == normalForm::exact) return std::string(value);
  // Two spellings of one address are one value (RFC 5952 4).
  if (form == normalForm::ipv6)
    if (auto a = parseIPv6(trim(value))) return ipv6Text(*a);
  // A target is a DNS name, whose letters match without regard to case in
  // ASCII only (RFC 4343 3): a look-alike such as the Kelvin sign is not k.
  std::string v = form == normalForm::dnsName ? asciiLower(trim(value)) : lowerText(trim(value));
  if (!v.empty() && v.back() == '.') v.pop_back();
  return v;
}

void appendPart(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

// Two records have equal keys exactly when `same` holds for them. Every part
// is length-prefixed, so no two different records run together into one key.
std::string sameKey(const record& r) {
  const std::string value = comparable(r.Type, r.Value);
  std::string key;
  key.reserve(r.Type.size() + r.Host.size() + value.size() + 32);
  appendPart(key, r.Type);
  appendPart(key, r.Host);
  appendPart(key, value);
  if (descriptor(r.Type).preference) key += std::to_string(r.MXPref);
  return key;
}

// The key of `sameKey` with the TTL as written: equal exactly when two
// records are alike in every field a write gives them. The TTL follows
// behind a "/", which neither a length-prefixed part nor the preference's
// digits can take in.
std::string writtenKey(const record& r) { return sameKey(r) + "/" + std::to_string(writtenTTL(r)); }

// The records of a list grouped by key, each group chained in list order, so
// that the head of a group is always the first unmatched record that is the
// same as any record of that key. Matching stays linear in the list.
struct recordIndex {
  static constexpr std::size_t end = static_cast<std::size_t>(-1);
  std::string (*keyOf)(const record&);
  std::unordered_map<std::string, std::size_t> head;  // key -> first unmatched position
  std::vector<std::size_t> next;                      // position -> next position of its key

  explicit recordIndex(const std::vector<record>& records, std::string (*key)(const record&) = sameKey)
      : keyOf(key), next(records.size(), end) {
    head.reserve(records.size());
    for (std::size_t i = records.size(); i-- > 0;) {
      auto [it, fresh] = head.try_emplace(keyOf(records[i]), i);
      if (!fresh) {
        next[i] = it->second;
        it->second = i;
      }
    }
  }

  // Takes the first not yet matched record that is the same as r, if any.
  std::optional<std::size_t> take(const record& r) {
    auto it = head.find(keyOf(r));
    if (it == head.end() || it->second == end) return std::nullopt;
    const std::size_t pos = it->second;
    it->second = next[pos];
    return pos;
  }
};

std::vector<std::size_t> positionsAt(const std::vector<record>& set, std::string_view host) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < set.size(); ++i)
    if (set[i].Host == host) at.push_back(i);
  return at;
}

}  // namespace

std::string fqdn(std::string_view host, std::string_view domain) {
  if (host == "@") return std::string(domain);
  return std::string(host) + "." + std::string(domain);
}

// --- The record --------------------------------------------------------------

std::string record::String() const {
  // A value shown in quotes is shown in its normal form.
  const std::string value = descriptor(Type).quoted ? comparable(Type, Value) : Value;
  return recordWords(Type, Host, value, MXPref, TTL);
}

std::string servedHost(std::string_view held, std::string_view domain) {
  const std::string h = normalName(held);
  // Only the domain itself names the apex, as in Namecheap's own answers;
  // any longer name ending in it is served below it again.
  if (h.empty() || h == "@" || h == domain) return "@";
  return h;
}

record heldAs(record r, std::string_view held, std::string_view domain) {
  r.Host = servedHost(held, domain);
  r.Held = held == r.Host ? std::string() : std::string(held);
  return r;
}

std::vector<record> heldRecords(std::vector<record> records, std::string_view domain) {
  for (record& r : records) {
    const std::string held = std::move(r.Host);
    r = heldAs(std::move(r), held, domain);
  }
  return records;
}

jsonOut recordJson(const record& r) {
  jsonOut o{{"type", r.Type}, {"host", r.heldHost()}, {"value", r.Value}};
  if (r.MXPref != 0) o.fields.push_back({"mxpref", r.MXPref});
  o.fields.push_back({"ttl", r.TTL});
  if (r.DDNS) o.fields.push_back({"ddns", true});
  return o;
}

// --- What Namecheap puts in a set itself -------------------------------------

namespace {

constexpr std::string_view parkingTarget = "parkingpage.namecheap.com.";

std::string parkingRedirect(std::string_view domain) { return "http://www." + std::string(domain) + "/"; }

}  // namespace

std::vector<record> parkingRecords(std::string_view domain) {
  return {{"CNAME", "www", std::string(parkingTarget), 0, automaticTTL},
          {"URL", "@", parkingRedirect(domain), 0, automaticTTL}};
}

namespace {

// A parking value as Namecheap may give it back: letter case, a trailing
// dot or slash aside.
std::string parkingForm(std::string_view value) {
  std::string v = asciiLower(trim(value));
  if (v.ends_with('.') || v.ends_with('/')) v.pop_back();
  return v;
}

}  // namespace

bool isParking(const record& r, std::string_view domain) {
  return std::ranges::any_of(parkingRecords(domain), [&](const record& parked) {
    return r.Type == parked.Type && r.Host == parked.Host && parkingForm(r.Value) == parkingForm(parked.Value);
  });
}

std::vector<std::string> dynamicHosts(const std::vector<record>& set) {
  std::vector<std::string> hosts;
  for (const record& r : set)
    if (r.DDNS && std::find(hosts.begin(), hosts.end(), r.Host) == hosts.end()) hosts.push_back(r.Host);
  return hosts;
}

// --- Arguments, values, comparison -------------------------------------------

result<std::string> recordType(std::string_view typed, bool allowRedirects) {
  std::string type = upper(typed);
  const typeDescriptor& t = descriptor(type);
  if (t.changeable) return type;
  if (t.redirect) {
    if (allowRedirects) return type;
    return refuse(
        refusedFor(format("%s is a URL redirect record, which this plugin never adds or changes; it may "
                          "only remove one, with `remove <domain> %s <host> [value]`",
                          typed, type)));
  }
  return refuse(refusedFor(format(
      "%s is not a type this plugin changes; it changes %s records and may remove a URL redirect (%s), and keeps "
      "every other record as it is",
      typed, typeList(&typeDescriptor::changeable, " and "), typeList(&typeDescriptor::redirect, ", "))));
}

std::string normaliseHost(std::string_view host, std::string_view domain) {
  // As Namecheap serves it, but a name typed whole, ending in the domain,
  // is the name below it.
  std::string h = servedHost(host, domain);
  if (h != "@" && !domain.empty() && h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.')
    h.resize(h.size() - domain.size() - 1);
  return h;
}

std::optional<refusal> checkHost(std::string_view host) {
  if (host == "@" || fullMatch(host, hostPattern())) return std::nullopt;
  return refusedFor(
      format("%q is not a host; use @ for the domain itself, or a name below it such as www or _dmarc", host));
}

std::string checkValue(std::string_view type, std::string_view value) {
  const std::string named = withArticle(type);
  switch (descriptor(type).rule) {
    case valueRule::any:
      return "";
    case valueRule::ipv4:
      if (value.find(':') == std::string_view::npos && parseIPv4(value)) return "";
      return format("%s record's value is an IPv4 address, such as 203.0.113.10", named);
    case valueRule::ipv6: {
      // RFC 4291 2.5.5.2: an IPv4-mapped address is an IPv4 address in
      // disguise and belongs in an A record.
      auto a = parseIPv6(value);
      bool mapped = false;
      if (a) {
        mapped = true;
        for (std::size_t i = 0; i < 10; ++i) mapped = mapped && (*a)[i] == 0;
        mapped = mapped && (*a)[10] == 0xff && (*a)[11] == 0xff;
      }
      if (a && !mapped) return "";
      return format("%s record's value is an IPv6 address, such as 2001:db8::10", named);
    }
    case valueRule::hostName:
      // An address spells a name of digits that serves nothing: a mail
      // server's MX names its host (RFC 5321 5.1), never its address.
      if (parseIPv4(trim(value)))
        return format("%s record's value is a host name, never an address: the address goes in an A record of a "
                      "host such as mail.example.net, and the %s record names that host",
                      named, type);
      // Lower-cased by the ASCII rule only (RFC 4343 3): a letter such as the
      // Kelvin sign looks like k, is not k, and the name it spells is no
      // ASCII name. The value itself is kept as written.
      if (value.find('.') != std::string_view::npos && fullMatch(asciiLower(value), targetPattern())) return "";
      return format("%s record's value is a host name, such as target.example.net", named);
    case valueRule::text:
      if (!value.empty() && value.size() <= 2048) return "";
      return format("%s record's value is 1 to 2048 characters", named);
    case valueRule::caa: {
      // The flags are one octet (RFC 8659 4.1); the pattern admits any three digits.
      const bool oneOctet = parseInteger(value.substr(0, value.find(' '))).value_or(256) <= 255;
      if (fullMatch(value, caaPattern()) && oneOctet) return "";
      return format("%s record's value is a flag, a tag and a value, such as '0 issue ca.example.net'", named);
    }
  }
  return "";
}

namespace {

struct caaParts {
  std::string_view flags, tag, rest;
};

// A CAA value cut at its first two spaces, as caaValue cuts it; nothing when
// it has fewer than three parts.
std::optional<caaParts> caaSplit(std::string_view value) {
  const std::string_view v = trim(value);
  const std::size_t first = v.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = v.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return caaParts{v.substr(0, first), v.substr(first + 1, second - first - 1), trim(v.substr(second + 1))};
}


// A C0 control (CR and LF among them) or DEL: XML 1.0 cannot carry most of
// them, and an attribute gives the others back as spaces (XML 1.0 3.3.3), so
// a record holding one would never read back as written, or would make every
// later read of the domain fail.
bool holdsControl(std::string_view value) {
  return std::ranges::any_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// A CAA iodef value is a URL where a certificate authority reports
// (RFC 8659 4.4); Namecheap takes mailto: and https: ones only.
bool reportURL(std::string_view url) {
  const std::string u = asciiLower(url);
  return (u.starts_with("mailto:") && u.size() > 7) || (u.starts_with("https://") && u.size() > 8);
}

}  // namespace

std::optional<std::string> zoneFileStrings(std::string_view value) {
  // RFC 1035 5.1: a character string in quotes, with \X and \DDD escapes.
  std::string_view v = trim(value);
  std::string joined;
  int strings = 0;
  while (!v.empty()) {
    if (v.front() != '"') return std::nullopt;
    std::size_t i = 1;
    for (; i < v.size() && v[i] != '"'; ++i) {
      if (v[i] != '\\' || i + 1 >= v.size()) {
        joined += v[i];
        continue;
      }
      const std::string_view digits = v.substr(i + 1, 3);
      if (digits.size() == 3 && std::ranges::all_of(digits, [](char d) { return d >= '0' && d <= '9'; }) && parseInteger(digits).value_or(256) < 256) {
        joined += static_cast<char>(*parseInteger(digits));
        i += 3;
      } else {
        joined += v[++i];
      }
    }
    if (i >= v.size()) return std::nullopt;  // a quote left open
    ++strings;
    v = trim(v.substr(i + 1));
  }
  if (strings < 2) return std::nullopt;
  return joined;
}

result<std::string> newValue(std::string_view domain, std::string_view type, std::string_view host,
                             std::string_view value) {
  if (holdsControl(value))
    return refuse(refusedFor(
        format("%q holds a control character (a line break, a tab or another), which Namecheap's API cannot carry or "
               "gives back changed; a record's value holds printable characters and spaces only",
               value)));
  const typeDescriptor& t = descriptor(type);
  if (t.rule == valueRule::text)
    if (auto joined = zoneFileStrings(value))
      return refuse(refusedFor(
          "the value is in a zone file's form, strings in double quotes; Namecheap takes a TXT value as one text, and "
          "its name servers split a long one into strings themselves, so the quotes would stay in the record and it "
          "would never verify",
          format("Send the strings joined: `ensure %s %s %s %s`.", domain, type, host, argument(*joined))));
  // Namecheap takes a target as a whole name: it never adds the domain.
  if (t.rule == valueRule::hostName && value.find('.') == std::string_view::npos &&
      fullMatch(asciiLower(value), targetPattern()))
    return refuse(refusedFor(
        format("%s is a name of one label, and Namecheap takes %s record's target as a whole host name, never adding "
               "the domain to it",
               value, withArticle(type)),
        format("For %s.%s send `ensure %s %s %s %s.%s`.", value, domain, domain, type, host, value, domain)));
  // The CAA rule is written for the normal form: tag in lower case, value
  // part unquoted.
  const std::string judged = t.rule == valueRule::caa ? caaValue(value) : std::string(value);
  if (std::string valid = checkValue(type, judged); !valid.empty()) return refuse(refusedFor(valid));
  if (t.rule == valueRule::caa)
    if (const auto parts = caaSplit(judged); parts && parts->tag == "iodef" && !reportURL(parts->rest)) {
      const std::string_view given = parts->rest;
      const std::string url = asciiLower(given).starts_with("http://") ? "https://" + std::string(given.substr(7))
                              : given.find('@') != std::string_view::npos ? "mailto:" + std::string(given)
                                                                          : "https://" + std::string(given);
      return refuse(refusedFor(
          "a CAA iodef value is a URL where certificate authorities report, beginning mailto: or https:, and "
          "Namecheap refuses any other",
          format("Send `ensure %s %s %s %s`.", domain, type, host,
                 argument(format("%s iodef %s", parts->flags, url)))));
    }
  // Namecheap shows a CAA value with its value part in quotes, and takes it so.
  if (t.written == writtenForm::caaQuoted) return caaQuoted(value);
  return std::string(value);
}

std::string writtenValue(const record& r) {
  if (descriptor(r.Type).written == writtenForm::caaQuoted) return caaWritten(r.Value);
  return r.Value;
}

std::string caaValue(std::string_view value) {
  const std::string_view v = trim(value);
  const std::size_t first = v.find(' ');
  if (first == std::string_view::npos) return std::string(v);
  const std::size_t second = v.find(' ', first + 1);
  if (second == std::string_view::npos) return std::string(v);

  const std::string_view flag = v.substr(0, first);
  const std::string_view tag = v.substr(first + 1, second - first - 1);
  const std::string_view rest = trim(v.substr(second + 1));
  std::string text(rest);
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
    if (auto u = unquote(rest))
      text = std::move(*u);
    else
      text = std::string(rest.substr(1, rest.size() - 2));
  }
  std::string out(flag);
  out += ' ';
  out += lower(tag);
  out += ' ';
  out += text;
  return out;
}

bool sameValue(std::string_view type, std::string_view a, std::string_view b) {
  return comparable(type, a) == comparable(type, b);
}

bool same(const record& a, const record& b) {
  return a.Type == b.Type && a.Host == b.Host && sameValue(a.Type, a.Value, b.Value) &&
         (!descriptor(a.Type).preference || a.MXPref == b.MXPref);
}

long long writtenTTL(const record& r) {
  if (r.TTL <= 0) return automaticTTL;
  return std::clamp(r.TTL, lowestTTL, highestTTL);
}

namespace {

bool inQuotes(std::string_view part) { return part.size() >= 2 && part.front() == '"' && part.back() == '"'; }

}  // namespace

std::string caaQuoted(std::string_view value) {
  const auto parts = caaSplit(value);
  if (!parts) return std::string(trim(value));
  std::string out(parts->flags);
  out += ' ';
  out += lower(parts->tag);
  out += ' ';
  if (inQuotes(parts->rest)) return out + std::string(parts->rest);
  // A zone file's character string (RFC 1035 5.1): only a quote and a
  // backslash need their escape inside the quotes.
  out += '"';
  for (const char ch : parts->rest) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + '"';
}

std::string caaWritten(std::string_view value) {
  const auto parts = caaSplit(value);
  if (parts && inQuotes(parts->rest)) return std::string(value);
  return caaQuoted(value);
}

std::string heldString(const record& r, std::string_view domain) {
  // A host held spelt out ("mail.example.com") is served below the domain
  // again; a trailing dot is held but changes nothing; letter case is no
  // difference worth a word.
  const bool spelt = r.Host.ends_with("." + std::string(domain));
  const bool otherForm = !r.Held.empty() && lower(r.Held) != r.Host;
  record shown = r;
  if (spelt || otherForm)
    shown.Host = format("%s (served at %s)", r.heldHost(), fqdn(r.Host, domain));
  std::string line = shown.String();
  if (r.DDNS) line += " (kept up to date by Dynamic DNS)";
  return line;
}

result<long long> number(std::string_view arg, std::string_view name, long long lowest, long long highest) {
  if (auto n = parseInteger(arg); n && lowest <= *n && *n <= highest) return *n;
  return refuse(refusedFor(format("%s is a whole number from %d to %d", name, lowest, highest)));
}

// --- Set editing -------------------------------------------------------------

namespace {

// The records at the wanted host, by position in the set, and those of them of
// the wanted type.
struct atHost {
  std::vector<std::size_t> all;
  std::vector<std::size_t> ofType;
};

atHost recordsAt(const std::vector<record>& set, const wantedRecord& want) {
  atHost at{positionsAt(set, want.Host), {}};
  for (std::size_t i : at.all)
    if (set[i].Type == want.Type) at.ofType.push_back(i);
  return at;
}

// A record of a type that excludes the wanted one at its host, or that the
// wanted one excludes, is named with the command that removes it.
result<void> besideExcluded(std::string_view domain, const std::vector<record>& set, const atHost& at,
                            const wantedRecord& want) {
  const typeDescriptor& wanted = descriptor(want.Type);
  for (std::size_t i : at.all) {
    const record& r = set[i];
    const typeDescriptor& held = descriptor(r.Type);
    if (!excludeEachOther(held, wanted)) continue;
    return refuse(refusedFor(format(
        "%s holds %s record (%s), and %s record cannot sit beside it. When a person has "
        "approved replacing the %s, remove it first with `remove %s %s %s %s`, then ensure again",
        want.Host, withArticle(held.called.empty() ? held.name : held.called), r.String(), withArticle(want.Type),
        held.calledShort.empty() ? held.name : held.calledShort, domain, r.Type, r.Host, argument(r.Value))));
  }
  return {};
}

// The first record of the wanted type whose value counts as the wanted one.
std::optional<std::size_t> holdingValue(const std::vector<record>& set, const atHost& at, const wantedRecord& want) {
  for (std::size_t i : at.ofType)
    if (sameValue(want.Type, set[i].Value, want.Value)) return i;
  return std::nullopt;
}

// The change when the value is already there: only what was asked for
// explicitly changes.
change alreadyThere(const std::vector<record>& set, std::size_t i, const wantedRecord& want) {
  change c{.before = set, .after = set};
  const record& old = set[i];
  record now = old;
  if (want.TTL && writtenTTL(old) != *want.TTL) now.TTL = *want.TTL;
  if (descriptor(want.Type).preference && want.MXPref) now.MXPref = *want.MXPref;
  if (now != old) {
    c.after[i] = now;
    c.changed.emplace_back(old, now);
  }
  return c;
}

// Receivers use only one SPF policy and one DMARC policy per name (RFC 7208
// 4.5, RFC 7489 6.6.3); two make both void.
result<void> secondPolicy(std::string_view domain, const std::vector<record>& set, const atHost& at,
                          const wantedRecord& want) {
  if (!descriptor(want.Type).policies) return {};
  const std::string kind = singular(want.Value);
  if (kind.empty()) return {};
  for (std::size_t i : at.ofType) {
    const record& old = set[i];
    if (singular(old.Value) != kind) continue;
    return refuse(
        refusedFor(format("%s already has an %s record (%s), and a host holds only one. Merge the two into one value, "
                          "or remove the old one first with `remove %s %s %s %s`, then ensure again",
                          want.Host, kind, old.String(), domain, want.Type, want.Host, quoted(old.Value))));
  }
  return {};
}

// RFC 1034 3.6.2: a name with a CNAME holds no other data.
result<void> besideAlone(const std::vector<record>& set, const atHost& at, const wantedRecord& want) {
  if (descriptor(want.Type).alone) {
    for (std::size_t i : at.all) {
      if (set[i].Type == want.Type) continue;
      return refuse(
          refusedFor(format("%s already has other records (%s), and %s cannot sit beside them; remove them first",
                            want.Host, describe(set, at.all), withArticle(want.Type))));
    }
    return {};
  }
  for (std::size_t i : at.all) {
    if (!descriptor(set[i].Type).alone) continue;
    return refuse(refusedFor(format("%s is %s, and a %s record cannot sit beside it; remove the %s first", want.Host,
                                    withArticle(set[i].Type), want.Type, set[i].Type)));
  }
  return {};
}

// The record as it is added: the default TTL, and the type's own preference,
// where the command gave none.
record newRecord(const wantedRecord& want, long long defaultTTL) {
  const std::optional<long long>& preference = descriptor(want.Type).preference;
  return {want.Type, want.Host, want.Value, preference ? want.MXPref.value_or(*preference) : 0,
          want.TTL.value_or(defaultTTL)};
}

// A type that holds several values at a host, or none there yet, gains the
// record; the one value of a single-valued type is replaced in place, its own
// TTL kept unless one was given; two of them are refused, as it is not known
// which one to replace.
result<change> placed(const std::vector<record>& set, const atHost& at, const wantedRecord& want,
                      long long defaultTTL) {
  change c{.before = set, .after = set};
  if (descriptor(want.Type).multiValue || at.ofType.empty()) {
    const record added = newRecord(want, defaultTTL);
    c.after.push_back(added);
    c.added.push_back(added);
    return c;
  }
  if (at.ofType.size() >= 2)
    return refuse(refusedFor(
        format("%s has %d %s records (%s); remove the ones not wanted with `remove`, naming each value, then "
               "ensure again",
               want.Host, at.ofType.size(), want.Type, describe(set, at.ofType))));

  const std::size_t i = at.ofType.front();
  record now = set[i];
  now.Value = want.Value;
  if (want.TTL) now.TTL = *want.TTL;
  c.after[i] = now;
  c.changed.emplace_back(set[i], now);
  return c;
}

}  // namespace

namespace {

// Namecheap's parking records at the wanted host that would stand in the way
// of the wanted record: a parking redirect beside a type it excludes, a
// parking CNAME beside another type, or either beside a CNAME. They are
// nobody's data, so they go as a value of the wanted type would be replaced.
std::vector<std::size_t> parkingInTheWay(std::string_view domain, const std::vector<record>& set,
                                         const wantedRecord& want) {
  const typeDescriptor& wanted = descriptor(want.Type);
  std::vector<std::size_t> inTheWay;
  for (std::size_t i : positionsAt(set, want.Host)) {
    const record& r = set[i];
    if (r.Type == want.Type || !isParking(r, domain)) continue;
    const typeDescriptor& held = descriptor(r.Type);
    if (excludeEachOther(held, wanted) || held.alone || wanted.alone) inTheWay.push_back(i);
  }
  return inTheWay;
}

result<change> ensureOn(std::string_view domain, const std::vector<record>& set, const wantedRecord& want,
                        long long defaultTTL);

// The set split at ascending positions, in its order: the records kept, and
// those at the positions.
void splitAt(const std::vector<record>& set, const std::vector<std::size_t>& positions, std::vector<record>& kept,
             std::vector<record>& taken) {
  kept.reserve(set.size() - positions.size());
  taken.reserve(positions.size());
  for (std::size_t i = 0, next = 0; i < set.size(); ++i) {
    if (next < positions.size() && positions[next] == i) {
      taken.push_back(set[i]);
      ++next;
    } else {
      kept.push_back(set[i]);
    }
  }
}

// The change on the set without the parking records, which it removes.
result<change> replacingParking(std::string_view domain, const std::vector<record>& set, const wantedRecord& want,
                                long long defaultTTL, const std::vector<std::size_t>& parking) {
  std::vector<record> rest;
  std::vector<record> parked;
  splitAt(set, parking, rest, parked);
  auto c = ensureOn(domain, rest, want, defaultTTL);
  if (!c) return c;
  c->before = set;
  c->removed.insert(c->removed.begin(), parked.begin(), parked.end());
  return c;
}

result<change> ensureOn(std::string_view domain, const std::vector<record>& set, const wantedRecord& want,
                        long long defaultTTL) {
  const atHost at = recordsAt(set, want);
  if (auto fits = besideExcluded(domain, set, at, want); !fits) return std::unexpected(fits.error());
  if (auto there = holdingValue(set, at, want)) return alreadyThere(set, *there, want);
  if (auto fits = secondPolicy(domain, set, at, want); !fits) return std::unexpected(fits.error());
  if (auto fits = besideAlone(set, at, want); !fits) return std::unexpected(fits.error());
  return placed(set, at, want, defaultTTL);
}

}  // namespace

result<change> ensureRecord(std::string_view domain, const std::vector<record>& set, const wantedRecord& want,
                            long long defaultTTL) {
  // The domain itself always holds Namecheap's SOA and NS records, which the
  // set does not list: a CNAME there could never stand alone.
  if (descriptor(want.Type).alone && want.Host == "@")
    return refuse(refusedFor(format(
        "%s cannot stand at @, the domain itself, which always holds Namecheap's SOA and NS records beside "
        "it. Point the domain at an address with an A record (`ensure %s A @ <address>`), or at %s with Namecheap's "
        "ALIAS record, which a person adds in Namecheap (Domain List, Manage, Advanced DNS); %s fits a name below "
        "the domain, such as www",
        withArticle(want.Type), domain, want.Value, withArticle(want.Type))));
  if (auto parking = parkingInTheWay(domain, set, want); !parking.empty())
    return replacingParking(domain, set, want, defaultTTL, parking);
  return ensureOn(domain, set, want, defaultTTL);
}

namespace {

// Whether the set holds a record at `name` or at a name below it: a name
// with either exists (RFC 4592 2.2.2), and no wildcard answers it.
bool nameExists(const std::vector<record>& set, std::string_view name) {
  const std::string below = "." + std::string(name);
  return std::ranges::any_of(set, [&](const record& r) { return r.Host == name || r.Host.ends_with(below); });
}

// The command that gives `name` the wildcard record's value.
std::string ensureAs(std::string_view domain, const record& r, std::string_view name) {
  std::string command = format("ensure %s %s %s %s", domain, r.Type, name, argument(r.Value));
  const auto& preference = descriptor(r.Type).preference;
  if (preference && r.MXPref != *preference) command += format(" %d %d", writtenTTL(r), r.MXPref);
  return "`" + command + "`";
}

}  // namespace

result<void> wildcardShadow(std::string_view domain, const std::vector<record>& set, std::string_view host) {
  if (host == "@") return {};
  // The names between the host and the domain, from the one just below the
  // domain down: "chat" for "_acme-challenge.chat".
  std::string parent = "@";
  for (std::size_t dot = host.size(); dot > 0 && (dot = host.rfind('.', dot - 1)) != std::string_view::npos;) {
    const std::string name(host.substr(dot + 1));
    if (nameExists(set, name)) {
      parent = name;
      continue;
    }
    // The name does not exist; only a wildcard beside it, below the closest
    // name that does, answers it.
    const std::string wildcard = parent == "@" ? "*" : "*." + parent;
    const std::vector<std::size_t> answering = positionsAt(set, wildcard);
    if (answering.empty()) return {};
    std::vector<std::string> commands;
    std::vector<std::string> byHand;
    for (std::size_t i : answering) {
      if (descriptor(set[i].Type).changeable)
        commands.push_back(ensureAs(domain, set[i], name));
      else
        byHand.push_back(set[i].String());
    }
    std::string steps =
        commands.empty() ? std::string() : "Give it records of its own first: " + join(commands, ", ") + ", then ensure again.";
    if (!byHand.empty())
      steps += (steps.empty() ? "" : " ") +
               format("A person adds %s at %s in Namecheap (Domain List, Manage, Advanced DNS) first, as no command "
                      "here adds %s.",
                      join(byHand, "; "), name, byHand.size() == 1 ? "it" : "them");
    return refuse(refusedFor(format("%s.%s has no records of its own and is answered by the wildcard %s (%s); a "
                                    "record at %s would make it a name of its own, and the wildcard would stop "
                                    "answering it",
                                    name, domain, wildcard, describe(set, answering), host),
                             steps));
  }
  return {};
}

result<change> removeRecords(const std::vector<record>& set, std::string_view type, std::string_view host,
                             std::optional<std::string_view> value) {
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < set.size(); ++i) {
    const record& r = set[i];
    if (r.Type == type && r.Host == host && (!value || sameValue(type, r.Value, *value))) matches.push_back(i);
  }
  if (!value && matches.size() >= 2)
    return refuse(refusedFor(format("%s has %d %s records (%s); name the value of the one to remove", host,
                                    matches.size(), type, describe(set, matches))));

  change c;
  c.before = set;
  splitAt(set, matches, c.after, c.removed);
  return c;
}

change replace(const std::vector<record>& current, const std::vector<record>& backup) {
  change c;
  c.before = current;
  c.after = backup;

  // Pair the records first and copy them out afterwards, so that each list
  // of the change is allocated once at its final size.
  recordIndex unmatched(current);
  std::vector<std::size_t> matchOf(backup.size(), recordIndex::end);
  std::vector<bool> matched(current.size(), false);
  std::size_t added = 0, changed = 0;
  for (std::size_t j = 0; j < backup.size(); ++j) {
    auto pos = unmatched.take(backup[j]);
    if (!pos) {
      ++added;
      continue;
    }
    matchOf[j] = *pos;
    matched[*pos] = true;
    if (writtenTTL(current[*pos]) != writtenTTL(backup[j])) ++changed;
  }

  c.added.reserve(added);
  c.changed.reserve(changed);
  c.removed.reserve(current.size() - (backup.size() - added));
  for (std::size_t j = 0; j < backup.size(); ++j) {
    if (matchOf[j] == recordIndex::end)
      c.added.push_back(backup[j]);
    else if (writtenTTL(current[matchOf[j]]) != writtenTTL(backup[j]))
      c.changed.emplace_back(current[matchOf[j]], backup[j]);
  }
  for (std::size_t i = 0; i < current.size(); ++i)
    if (!matched[i]) c.removed.push_back(current[i]);
  return c;
}

namespace {

std::vector<record> lackingBy(const std::vector<record>& wanted, const std::vector<record>& readBack,
                              std::string (*key)(const record&)) {
  recordIndex unmatched(readBack, key);
  std::vector<record> lacking;
  for (const record& want : wanted)
    if (!unmatched.take(want)) lacking.push_back(want);
  return lacking;
}

}  // namespace

std::vector<record> missing(const std::vector<record>& wanted, const std::vector<record>& readBack) {
  return lackingBy(wanted, readBack, sameKey);
}

std::vector<record> missingAsWritten(const std::vector<record>& wanted, const std::vector<record>& held) {
  return lackingBy(wanted, held, writtenKey);
}

std::vector<edit> edits(const change& c) {
  std::vector<edit> out;
  out.reserve(c.added.size() + c.changed.size() + c.removed.size());
  for (const auto& r : c.added) out.push_back({editKind::added, r, std::nullopt});
  for (const auto& [old, now] : c.changed) out.push_back({editKind::changed, now, old});
  for (const auto& r : c.removed) out.push_back({editKind::removed, r, std::nullopt});
  return out;
}

// --- Text helpers --------------------------------------------------------------

namespace {

struct editName {
  std::string_view verb;    // as a summary says it
  std::string_view action;  // as an event names it
};

// Indexed by editKind.
constexpr std::array<editName, 3> editNames{{{"adds", "added"}, {"changes", "changed"}, {"removes", "removed"}}};

const editName& nameOf(editKind kind) { return editNames[std::to_underlying(kind)]; }

}  // namespace

std::string editWords(const edit& e) {
  std::string words(nameOf(e.kind).verb);
  words += ' ';
  if (e.old) words += e.old->String() + " to ";
  return words + e.r.String();
}

std::string actionName(editKind kind) { return std::string(nameOf(kind).action); }

std::string describe(const std::vector<record>& set, const std::vector<std::size_t>& positions) {
  std::vector<std::string> texts;
  texts.reserve(positions.size());
  for (std::size_t i : positions) texts.push_back(set[i].String());
  return join(texts, "; ");
}

std::string lines(const std::vector<record>& records) {
  if (records.empty()) return "  (no records)";
  std::vector<std::string> texts;
  texts.reserve(records.size());
  for (const record& r : records) texts.push_back("  " + r.String());
  return join(texts, "\n");
}

std::string argument(std::string_view value) {
  if (value.empty() || value.find_first_of(" \t\"'") != std::string_view::npos) return quoted(value);
  return std::string(value);
}

std::string singular(std::string_view value) {
  const std::string v = lower(trim(value));
  if (v == "v=spf1" || v.starts_with("v=spf1 ")) return "SPF";
  if (v.starts_with("v=dmarc1")) return "DMARC";
  return "";
}

std::string withArticle(std::string_view type) {
  return (type.starts_with('A') ? "an " : "a ") + std::string(type);
}

}  // namespace nc
