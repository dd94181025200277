/*
 * Turns the request's config object into typed settings plus one problem text, and supplies the
 * domain helpers that commands share. parseSettings looks up each setting by name, checks its JSON
 * kind and then its content, and gathers problems as it goes, so a person sees them together in
 * one message. Domain entries pass through normaliseDomain before they are stored, and listed
 * compares bytes, so a caller has to normalise a domain the same way before asking.
 */
#include "settings.h"

#include <re2/re2.h>

#include <cmath>
#include <optional>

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

std::string normaliseDomain(std::string_view text) {
  std::string d = lower(trim(text));
  // Trimming comes first so that the stop is the last character: " Example.COM. " gives
  // example.com. Only one stop goes, so example.com.. keeps one and fails domainPattern.
  if (!d.empty() && d.back() == '.') d.pop_back();
  return d;
}

error notListed(std::string_view domain) {
  return unchanged(format(
      "Refused: %s is not in this member's domains setting, so it may not read or change it. A person adds it to "
      "domains to allow it.",
      domain));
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
    // 300.0 passes and 300.5 does not; the range test also keeps the cast below within what long
    // long holds.
    const bool whole = v->t == jsonValue::type::number && std::trunc(v->number) == v->number &&
                       v->number >= 60 && v->number <= 60000;
    if (whole)
      s.DefaultTTL = static_cast<long long>(v->number);
    else
      problems.push_back(format("`defaultTtl` must be a whole number from %d to %d", 60, 60000));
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
      // Blank entries, null ones and a lone "." are skipped without a problem.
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
    text = "This member's settings cannot be used: " + join(problems, "; ") +
           ". A person corrects them in this member's settings; nothing was changed.";
  // The settings come back even when there are problems, holding defaults or the valid part, so
  // the text must be checked first.
  return {std::move(s), std::move(text)};
}

}  // namespace nc
