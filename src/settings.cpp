#include "settings.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "record_limits.h"
#include "text.h"

namespace nc {

namespace {

const RE2& domainPattern() {
  static const RE2 pattern(R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z][a-z0-9-]{0,62}$)");
  return pattern;
}

// The last value of a setting among the config's members (a later duplicate
// wins); nullptr when absent or null.
const jsonValue* setting(const jsonValue* config, std::string_view name) {
  if (!config) return nullptr;
  const jsonValue* found = nullptr;
  for (const auto& m : config->members)
    if (m.name == name) found = &m.value;
  // The null test comes after the search, so a null written last hides an earlier value and the
  // default applies.
  if (found && found->isNull()) return nullptr;
  return found;
}

// Reads a setting as text into the field, recording a problem when it is not
// a JSON string; the field is trimmed either way.
void readTextSetting(const jsonValue* config, std::string_view name, std::string& field,
                     std::vector<std::string>& problems) {
  if (const jsonValue* v = setting(config, name)) {
    if (v->t == jsonValue::type::string)
      field = v->text;
    else
      problems.push_back(format("`%s` must be text", name));
  }
  // A value of the wrong kind leaves the caller's default in the field, so a numeric mode is
  // reported once and not again as an unknown word.
  field = std::string(trim(field));
}

}  // namespace

std::string_view modeName(mode m) { return m == mode::apply ? "apply" : "dryrun"; }

bool settings::listed(std::string_view domain) const {
  // With no domains set, this refuses every domain.
  for (const auto& d : Domains)
    if (d == domain) return true;
  return false;
}

std::string normaliseDomain(std::string_view text) { return normalName(text); }

error notListed(std::string_view domain) {
  return refusedFor(format("%s is not in this member's domains setting, so it may not read or change it", domain),
                    "A person adds it to domains to allow it.");
}

// --- Members that match nothing ------------------------------------------------

namespace {

// Every name the run reads among the settings and the connection's fields,
// each with the other names it is known by.
struct nameRow {
  knownName known;
  std::array<std::string_view, 2> aliases;  // folded, as `fold` gives them
};

constexpr std::array<nameRow, 8> knownNames{{
    {{"domains", memberGroup::setting}, {}},
    {{"mode", memberGroup::setting}, {"dryrun"}},
    {{"clientIp", memberGroup::setting}, {"whitelistedip"}},
    {{"sandbox", memberGroup::setting}, {}},
    {{"defaultTtl", memberGroup::setting}, {}},
    {{"apiUser", memberGroup::field}, {"username"}},
    {{"apiKey", memberGroup::field}, {}},
    {{"clientIp", memberGroup::field}, {"whitelistedip"}},
}};

}  // namespace

bool isKnown(std::string_view name, memberGroup where) {
  return std::ranges::any_of(knownNames,
                             [&](const nameRow& row) { return row.known.group == where && row.known.name == name; });
}

namespace {

// A name without letter case and without the marks that join words.
std::string fold(std::string_view name) {
  std::string out;
  for (char c : asciiLower(name))
    if (c != '_' && c != '-' && c != ' ' && c != '.') out += c;
  return out;
}

// The words of a name in lower camel case, lower-cased: defaultTtl gives
// default and ttl.
std::vector<std::string> wordsOf(std::string_view name) {
  std::vector<std::string> words(1);
  for (char c : name) {
    if (c >= 'A' && c <= 'Z' && !words.back().empty()) words.emplace_back();
    words.back() += asciiLower(std::string_view(&c, 1));
  }
  return words;
}

// The edits (a letter added, dropped or replaced, or two neighbours
// swapped) that turn one text into the other: the optimal string alignment
// distance. The names compared are short (a longer one never resembles).
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// How far a folded name stands from a known name: 0 for the same name
// written otherwise or by another of its names, else its edits; nothing when
// it is too far to be a slip.
std::optional<std::size_t> distance(const std::string& folded, const nameRow& row) {
  const std::string known = fold(row.known.name);
  if (folded == known || folded + "s" == known || folded == known + "s") return 0;
  for (std::string_view alias : row.aliases)
    if (!alias.empty() && folded == alias) return 0;
  // One word of a two-word name, unless another name has that word too (api).
  for (const std::string& word : wordsOf(row.known.name)) {
    if (folded != word) continue;
    const bool shared = std::any_of(knownNames.begin(), knownNames.end(), [&](const nameRow& other) {
      const auto words = wordsOf(other.known.name);
      return other.known.name != row.known.name && std::find(words.begin(), words.end(), word) != words.end();
    });
    if (!shared) return 0;
  }
  const std::size_t allowed = known.size() >= 7 ? 2 : 1;
  if (folded.size() + allowed < known.size() || folded.size() > known.size() + allowed) return std::nullopt;
  const std::size_t edits = editDistance(folded, known);
  if (edits > allowed) return std::nullopt;
  return edits;
}

}  // namespace

std::optional<knownName> resembles(std::string_view name, memberGroup where) {
  // A name much longer than every known one is none of them, and is not
  // compared.
  if (name.size() > 64) return std::nullopt;
  const std::string folded = fold(name);
  std::optional<knownName> best;
  std::size_t bestRank = 0;
  for (const nameRow& row : knownNames) {
    const auto d = distance(folded, row);
    if (!d) continue;
    // The own group first at the same distance, the table's order after that.
    const std::size_t rank = *d * 2 + (row.known.group == where ? 0 : 1);
    if (!best || rank < bestRank) best = row.known, bestRank = rank;
  }
  return best;
}

std::string ignoredMemberLine(const ignoredMember& member, memberGroup where) {
  const std::string_view name = member.name;
  const knownName& like = member.like;
  const std::string ignored =
      where == memberGroup::setting
          ? format("ignoring %q in config: this member has no such setting", name)
          : format("ignoring the field %q of the namecheap connection: it has no such field", name);
  // A name of the same group is renamed where it stands; one of the other
  // group is named where it belongs.
  const bool setting = like.group == memberGroup::setting;
  if (like.group == where)
    return format("%s; a person renames it to `%s` in %s", ignored, like.name,
                  setting ? "this member's settings" : "Team settings, Connections");
  return format("%s; `%s` is %s", ignored, like.name,
                setting ? "a setting of this member, which a person sets in this member's settings"
                        : "a field of the namecheap connection, which a person fills in in Team settings, Connections");
}

bool hasIPv4Form(std::string_view text) {
  const auto a = parseIP(text);
  return a && a->isIPv4();
}

std::pair<settings, std::string> parseSettings(const jsonValue* config) {
  settings s;
  std::vector<std::string> problems;

  std::string modeText = "dryrun";
  readTextSetting(config, "mode", modeText, problems);
  modeText = lower(modeText);
  readTextSetting(config, "clientIp", s.ClientIP, problems);

  if (const jsonValue* v = setting(config, "sandbox")) {
    if (v->t == jsonValue::type::boolean)
      s.Sandbox = v->boolean;
    else
      problems.push_back("`sandbox` must be on or off");
  }

  if (const jsonValue* v = setting(config, "defaultTtl")) {
    const bool whole = v->t == jsonValue::type::number && std::trunc(v->number) == v->number &&
                       v->number >= lowestTTL && v->number <= highestTTL;
    if (whole)
      s.DefaultTTL = static_cast<long long>(v->number);
    else
      problems.push_back(format("`defaultTtl` must be a whole number from %d to %d", lowestTTL, highestTTL));
  }

  if (const jsonValue* v = setting(config, "domains")) {
    std::vector<std::string> entries;
    if (v->t != jsonValue::type::array) {
      problems.push_back("`domains` must be a list");
    } else {
      bool wrongType = false;
      for (const auto& item : v->items) {
        if (item.t == jsonValue::type::string)
          entries.push_back(item.text);
        else if (!item.isNull())  // a null entry reads as an empty text
          wrongType = true;
      }
      if (wrongType) problems.push_back("`domains` must be a list");
    }
    for (const auto& entry : entries) {
      const std::string d = normaliseDomain(entry);
      if (d.empty()) continue;
      if (RE2::FullMatch(d, domainPattern()))
        s.Domains.push_back(d);
      else
        problems.push_back(format("`domains` holds %q, which is not a domain name such as example.com", entry));
    }
  }

  if (modeText == modeName(mode::apply))
    s.Mode = mode::apply;
  else if (modeText != modeName(mode::dryrun))
    problems.push_back("`mode` must be dryrun or apply");
  if (!s.ClientIP.empty() && !hasIPv4Form(s.ClientIP))
    problems.push_back("`clientIp` must be an IPv4 address such as 203.0.113.7, or empty to find it");

  std::string text;
  if (!problems.empty())
    text = format("This member's settings cannot be used: %s. A person corrects them in this member's settings; %s.",
                  join(problems, "; "), nothingChanged);
  return {std::move(s), std::move(text)};
}

}  // namespace nc
