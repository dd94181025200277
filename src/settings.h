// The member's settings and the connection's secrets, and the domain helpers
// that every command uses on the domain it is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"
#include "json.h"
#include "record_limits.h"

namespace nc {

// Whether a change is made, or only shown.
enum class mode { dryrun, apply };

// The mode as the setting writes it and the messages show it.
[[nodiscard]] std::string_view modeName(mode m);

struct settings {
  std::vector<std::string> Domains;  // normalised, in the order written, duplicates kept
  mode Mode = mode::dryrun;
  std::string ClientIP;              // empty: ask the address service
  bool Sandbox = false;
  long long DefaultTTL = automaticTTL;

  // The domain (already normalised) equals an entry byte for byte.
  [[nodiscard]] bool listed(std::string_view domain) const;
};

struct secrets {
  std::string APIUser;
  std::string APIKey;
  std::string ClientIP;
};

// The settings and one problem text, empty when they are usable. `config` is
// the request's "config" object, or nullptr when there is none.
[[nodiscard]] std::pair<settings, std::string> parseSettings(const jsonValue* config);

// Trimmed, lower-cased, one final full stop removed.
[[nodiscard]] std::string normaliseDomain(std::string_view text);

// The refusal for a domain the member has not listed.
[[nodiscard]] error notListed(std::string_view domain);

// --- Members that match nothing ------------------------------------------------

// Where a member of the request is read: among the member's settings
// ("config"), or among the fields of the namecheap connection.
enum class memberGroup { setting, field };

// A name the run reads, and where it belongs.
struct knownName {
  std::string_view name;
  memberGroup group;
};

// The setting or field that the name of a member matching none resembles, if
// any: the same but for letter case, underscores, hyphens, blanks or dots; a
// plural for a singular or the other way round; a slip of one letter (two in
// a name of seven or more), a swap of two neighbours counting as one; one
// word of a name of two words (`ttl`, `key`); or a name Namecheap's pages use
// for it (`userName`, `whitelistedIp`). A name of the member's own group is
// preferred, the nearest first; one of the other group is named where it
// belongs (an API key put among the settings).
[[nodiscard]] std::optional<knownName> resembles(std::string_view name, memberGroup where);
// Whether the run reads a member of that name in `where`, matched exactly.
[[nodiscard]] bool isKnown(std::string_view name, memberGroup where);

// A member of `where` that matches nothing, and what it resembles.
struct ignoredMember {
  std::string name;
  knownName like;
};

// The progress line that says the member is ignored and names what it
// resembles.
[[nodiscard]] std::string ignoredMemberLine(const ignoredMember& member, memberGroup where);

// Whether the text reads as an IPv4 address or an IPv4-mapped IPv6 address.
[[nodiscard]] bool hasIPv4Form(std::string_view text);

}  // namespace nc
