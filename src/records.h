// Host records: the model, its validation and comparison, and the pure set
// editing that computes a domain's whole new set for each command.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"
#include "json.h"
#include "record_limits.h"
#include "record_types.h"

namespace nc {

// One host record as Namecheap holds it. Records in a set always have an
// upper-case Type, a normalised Host and MXPref 0 unless the type is MX; the
// Value stands as Namecheap gave it (a CAA value with its value part in
// quotes) and is compared by its normal form.
//
// Namecheap keeps a host as it was typed, and serves it so: `mail.example.com`
// is served at mail.example.com.example.com. Host is the name where the record
// is served, below the domain, in lower case without a trailing dot (so
// "mail.example.com" for that one), by which records are matched and
// compared; Held keeps the form Namecheap holds when that is another (letter
// case, a trailing dot), so that a write gives every record back as it was
// read.
struct record {
  std::string Type;
  std::string Host;
  std::string Value;
  long long MXPref = 0;
  long long TTL = 0;
  std::string Held = {};  // the host as Namecheap holds it, when not Host itself
  // Namecheap's Dynamic DNS keeps the host's address up to date. No write
  // through the API can keep the mark: every write ends it.
  bool DDNS = false;

  // The host as Namecheap holds it, and as it is written.
  [[nodiscard]] const std::string& heldHost() const { return Held.empty() ? Host : Held; }
  // "TYPE host value[ pref N] ttl N"; TXT and CAA values in quoted form, a
  // CAA value in its normal form.
  [[nodiscard]] std::string String() const;
  bool operator==(const record&) const = default;
};

// The name below the domain where Namecheap serves a host it holds: lower
// case, one trailing dot dropped, "@" for the domain itself; a host holding
// the domain spelt out is served below it again.
[[nodiscard]] std::string servedHost(std::string_view held, std::string_view domain);
// The record with the host Namecheap holds: Host the name where it is
// served, Held the host itself when that differs.
[[nodiscard]] record heldAs(record r, std::string_view held, std::string_view domain);
// Every record of a list read in the form Namecheap holds (a backup's), with
// its host as served and the held form kept.
[[nodiscard]] std::vector<record> heldRecords(std::vector<record> records, std::string_view domain);

// The backup form: "type", "host" (as Namecheap holds it), "value", "mxpref"
// (left out when 0), "ttl", and "ddns" true for a host Dynamic DNS kept up to
// date (left out otherwise).
[[nodiscard]] jsonOut recordJson(const record& r);

// --- What Namecheap puts in a set itself -------------------------------------

// Namecheap's parking records, which it puts in a new domain's set and in a
// set written empty: `CNAME www parkingpage.namecheap.com.` and a URL
// redirect at @ to http://www.<domain>/. They are nobody's data.
[[nodiscard]] std::vector<record> parkingRecords(std::string_view domain);
[[nodiscard]] bool isParking(const record& r, std::string_view domain);
// The hosts of the set that Dynamic DNS keeps up to date, each once, in set order.
[[nodiscard]] std::vector<std::string> dynamicHosts(const std::vector<record>& set);

// --- Namecheap's bounds (record_limits.h) -------------------------------------

// The TTL the record is written with, and so the one it is compared by: its
// own within Namecheap's range, the nearer bound outside it, and Namecheap's
// automatic TTL when Namecheap gave none (0).
[[nodiscard]] long long writtenTTL(const record& r);
// A new CAA value in the form Namecheap shows and accepts: the flags, the tag
// in lower case and the value part in double quotes (as typed when it stands
// in quotes already), such as 0 issue "letsencrypt.org".
[[nodiscard]] std::string caaQuoted(std::string_view value);
// A CAA value as it is written: as it stands when its value part is in
// quotes, as Namecheap gives it; otherwise (the bare normal form that older
// backups hold) caaQuoted of it.
[[nodiscard]] std::string caaWritten(std::string_view value);
// The line `list` shows: the record's String, and for a host held in a form
// that differs from its normal form by more than letter case, that form and
// the name Namecheap serves it at.
[[nodiscard]] std::string heldString(const record& r, std::string_view domain);

// --- Arguments, values, comparison -------------------------------------------

// The type upper-cased, or the refusal for a redirect type (unless allowed) or
// a type this system does not change.
[[nodiscard]] result<std::string> recordType(std::string_view typed, bool allowRedirects);
// "@" for the domain itself, otherwise the name below the domain.
[[nodiscard]] std::string normaliseHost(std::string_view host, std::string_view domain);
// The whole name of a host in the set's form: the domain for "@".
[[nodiscard]] std::string fqdn(std::string_view host, std::string_view domain);
// Nothing when the host is acceptable, else its refusal.
[[nodiscard]] std::optional<refusal> checkHost(std::string_view host);
// Empty when acceptable by the type's rule, else a description of a valid
// value (no "Refused: ", no closing sentence). A CAA value is given in its
// normal form.
[[nodiscard]] std::string checkValue(std::string_view type, std::string_view value);
// A value as a command gives it (trimmed), judged by its type's rule and put
// in the form Namecheap takes (a CAA value with its value part in quotes); or
// the refusal. `domain` and `host` name the command a refusal suggests.
[[nodiscard]] result<std::string> newValue(std::string_view domain, std::string_view type, std::string_view host,
                                           std::string_view value);
// The strings of a value pasted in a zone file's form (two or more strings in
// double quotes, such as "v=DKIM1; k=rsa; p=MIIB" "kiG9w0B"), joined as DNS
// joins them; nothing for any other value.
[[nodiscard]] std::optional<std::string> zoneFileStrings(std::string_view value);
// A value as it is written to Namecheap: as held, or for CAA caaWritten of it.
[[nodiscard]] std::string writtenValue(const record& r);
// The normal form of a CAA value: flags, tag in lower case, the value unquoted.
[[nodiscard]] std::string caaValue(std::string_view value);
[[nodiscard]] bool sameValue(std::string_view type, std::string_view a, std::string_view b);
// Type, host and value alike, and for MX the preference; the TTL is not compared.
[[nodiscard]] bool same(const record& a, const record& b);
// A whole number from lowest to highest, or the refusal that `name` is a whole
// number from lowest to highest.
[[nodiscard]] result<long long> number(std::string_view arg, std::string_view name, long long lowest, long long highest);

// --- Set editing -------------------------------------------------------------

struct change {
  std::vector<record> before;
  std::vector<record> after;
  std::vector<record> added;
  std::vector<std::pair<record, record>> changed;  // (old, new)
  std::vector<record> removed;

  [[nodiscard]] bool none() const { return added.empty() && changed.empty() && removed.empty(); }
};

// What a change does to one record.
enum class editKind { added, changed, removed };
inline constexpr std::array<editKind, 3> editKinds{editKind::added, editKind::changed, editKind::removed};

// One record's part in a change.
struct edit {
  editKind kind = editKind::added;
  record r;                   // the record added, the new form of one changed, or the record removed
  std::optional<record> old;  // the old form of a changed record
};

// A change's edits in the one order that its summary, its events and its
// confirmation all keep: the records added, then changed, then removed.
[[nodiscard]] std::vector<edit> edits(const change& c);

// What ensure is asked for: an upper-case type, a normalised host, a value as
// newValue gives it, and the TTL and MX preference only when the command
// gives them.
struct wantedRecord {
  std::string Type;
  std::string Host;
  std::string Value;
  std::optional<long long> TTL = std::nullopt;
  std::optional<long long> MXPref = std::nullopt;
};

// The change that makes the wanted record present: nothing, or only what was
// asked for explicitly, when its value is there; otherwise the record added,
// or put in place of the one value of a type that holds one. A new record
// takes defaultTTL and the type's own preference when none is given. Refused
// for an address beside a URL redirect, a second SPF or DMARC policy at the
// host, a record beside a CNAME (or a CNAME beside records), and a
// single-valued type the host already holds twice.
[[nodiscard]] result<change> ensureRecord(std::string_view domain, const std::vector<record>& set,
                                          const wantedRecord& want, long long defaultTTL);
// The change that takes records of one type at one host away: all of them
// whose value counts as the same when a value is given, else the one there
// (refused when there are several).
[[nodiscard]] result<change> removeRecords(const std::vector<record>& set, std::string_view type,
                                           std::string_view host, std::optional<std::string_view> value);
// The refusal of a record at `host` that would end a wildcard's answers for
// a name between it and the domain: a name that holds no records of its own
// and that a wildcard answers stops being answered once a name below it
// holds records (RFC 4592 2.2.2). Names the commands that give it its own
// records first.
[[nodiscard]] result<void> wildcardShadow(std::string_view domain, const std::vector<record>& set,
                                          std::string_view host);
// Puts a backup's records back.
[[nodiscard]] change replace(const std::vector<record>& current, const std::vector<record>& backup);
// The wanted records that the read-back list lacks; each read-back record
// matches at most one wanted record.
[[nodiscard]] std::vector<record> missing(const std::vector<record>& wanted, const std::vector<record>& readBack);
// The same, each record compared in every field a write gives it: as `same`
// compares, and the TTL as `writtenTTL` gives it.
[[nodiscard]] std::vector<record> missingAsWritten(const std::vector<record>& wanted,
                                                   const std::vector<record>& held);

// --- Text helpers --------------------------------------------------------------

// "adds …", "changes … to …" or "removes …", the records as their String.
[[nodiscard]] std::string editWords(const edit& e);
// "added", "changed" or "removed", as the published events name an edit.
[[nodiscard]] std::string actionName(editKind kind);

// The records at the positions, as their String, joined by "; ".
[[nodiscard]] std::string describe(const std::vector<record>& set, const std::vector<std::size_t>& positions);
// One line per record, two spaces before each; "  (no records)" when empty.
[[nodiscard]] std::string lines(const std::vector<record>& records);
// The value as it stands in a suggested command: quoted when empty or holding
// a space, tab or quote.
[[nodiscard]] std::string argument(std::string_view value);
// "SPF", "DMARC" or empty.
[[nodiscard]] std::string singular(std::string_view value);
// "an A", "an AAAA", "a CNAME".
[[nodiscard]] std::string withArticle(std::string_view type);

}  // namespace nc
