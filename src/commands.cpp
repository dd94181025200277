#include "commands.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "change.h"
#include "lock.h"
#include "plugin.h"
#include "records.h"
#include "settings.h"
#include "text.h"

namespace nc {

// --- Splitting -----------------------------------------------------------------

result<std::vector<std::string>> split(std::string_view line, std::size_t keep) {
  std::vector<std::string> args;
  std::string arg;
  bool started = false;
  char32_t quote = 0;
  // A line of millions of short words costs no more than its first ones.
  const auto add = [&](const rune& r, std::size_t at) {
    if (args.size() >= keep) return;
    if (r.valid)
      arg.append(line, at, r.len);
    else
      appendUtf8(arg, r.cp);  // U+FFFD
  };
  const auto finish = [&] {
    if (started && args.size() < keep) args.push_back(std::move(arg));
    arg.clear();
    started = false;
  };
  for (std::size_t i = 0; i < line.size();) {
    const rune r = decodeRune(line, i);
    const char32_t c = r.cp;  // an invalid byte reads as U+FFFD
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        add(r, i);
    } else if (c == '"' || c == '\'') {
      quote = c;
      started = true;
    } else if (isBlank(c)) {
      finish();
    } else {
      add(r, i);
      started = true;
    }
    i += r.len;
  }
  if (quote)
    return refuse(
        refusedFor("a quote is not closed", "Put a value with spaces in one pair of double or single quotes."));
  finish();
  return args;
}

// --- Dispatch --------------------------------------------------------------------

error unknownCommand(std::string_view first) {
  if (first.empty()) return refusedAs(format("No command was given. The namecheap commands are: %s.", commandList));
  return refusedAs(format("Unknown command %q. The namecheap commands are: %s.", first, commandList));
}

namespace {

// A command of the table: what it did, or the refusal that stopped it.
using handler = result<outcome> (*)(plugin&, const std::vector<std::string>&);

struct command {
  std::string_view word;
  handler run;
  bool changes = false;  // a change, in mode apply: its read leaves room in its bound for the write
};

// The most words of a line a command reads: ensure's domain, type and host
// and the words of a value with blanks written without quotes, which its
// refusal gives back quoted (a TXT policy has a handful; more are cut).
constexpr std::size_t mostValueWords = 32;
constexpr std::size_t mostArguments = 3 + mostValueWords;

// The commands that take arguments; setup stands apart, since it takes none
// and never fails.
constexpr std::array<command, 5> commandTable{{
    {"list", [](plugin& p, const std::vector<std::string>& a) { return p.list(a); }},
    {"ensure", [](plugin& p, const std::vector<std::string>& a) { return p.ensure(a); }, true},
    {"remove", [](plugin& p, const std::vector<std::string>& a) { return p.remove(a); }, true},
    {"restore", [](plugin& p, const std::vector<std::string>& a) { return p.restore(a); }, true},
    {"check",
     [](plugin& p, const std::vector<std::string>& a) -> result<outcome> {
       auto text = p.check(a);
       if (!text) return std::unexpected(std::move(text.error()));
       return plainAnswer{std::move(*text)};
     }},
}};

}  // namespace

answer plugin::dispatch(std::string_view line) {
  // The plugin's name, the command word and one argument more than any
  // command reads: a longer line gets the same answer as one cut there.
  auto split_ = split(trim(line), 2 + mostArguments + 1);
  if (!split_) return reportOutcome("", "", refused{std::move(split_.error())});
  std::vector<std::string> args = std::move(*split_);
  // A word far longer than every command word is none of them, in any case:
  // it is not lowered, which would copy a line that may be as large as the request.
  auto lowered = [](const std::string& w) { return w.size() <= 64 ? lower(w) : std::string(); };
  if (!args.empty() && lowered(args.front()) == "namecheap") args.erase(args.begin());
  if (args.empty()) return reportOutcome("", "", notACommand{});

  std::string typed = std::move(args.front());
  const std::string word = lowered(typed);
  args.erase(args.begin());

  // Each command has a bound of its own on waiting on Namecheap, set by its
  // first call.
  const auto begin = [this](bool changes) {
    if (api) api->beginCommand(changes && cfg.Mode == mode::apply);
  };
  if (word == "setup") {
    begin(false);
    return reportOutcome(word, "", plainAnswer{setup()});
  }
  for (const command& c : commandTable) {
    if (word != c.word) continue;
    begin(c.changes);
    result<outcome> done = c.run(*this, args);
    const std::string domain = args.empty() ? std::string() : normaliseDomain(args.front());
    return reportOutcome(word, domain, done ? std::move(*done) : outcome(refused{std::move(done.error())}));
  }
  return reportOutcome("", "", notACommand{std::move(typed)});
}

result<std::string> plugin::domainArg(const std::vector<std::string>& args, std::string_view usage, std::size_t least,
                                      std::size_t most) {
  if (args.size() < least || args.size() > most) return refuse(refusedUsage(usage));
  return normaliseDomain(args.front());
}

// --- Command handlers ------------------------------------------------------------

result<outcome> plugin::list(const std::vector<std::string>& args) {
  auto domain = domainArg(args, "list <domain>", 1, 1);
  if (!domain) return std::unexpected(domain.error());
  auto set = readSet(*domain);
  if (!set) return std::unexpected(set.error());
  // A host held in another form than its normal one says where it is served.
  std::vector<std::string> shown;
  shown.reserve(set->Records.size());
  for (const record& r : set->Records) shown.push_back("  " + heldString(r, *domain));
  std::string text = format("%s: %d records on Namecheap DNS (mail setting %s, mode %s).\n%s", *domain,
                            set->Records.size(), orNone(set->EmailType), modeName(cfg.Mode),
                            shown.empty() ? lines(set->Records) : join(shown, "\n"));
  // A backup directory that cannot be read only leaves the line out.
  const auto ids = recentBackups(*domain, 5);
  if (!ids.empty()) text += format("\nNewest backups: %s.", join(ids, ", "));
  return plainAnswer{std::move(text)};
}

namespace {

// A word as a command line reads it back as one argument: bare when it holds
// no blank and no quote, else in double quotes (single ones when it holds a
// double quote; a word holding both is pieced together from quoted stretches,
// since the line has no escape character).
std::string commandWord(std::string_view word) {
  if (!word.empty() && word.find_first_of(" \t\r\n\"'") == std::string_view::npos) return std::string(word);
  if (word.find('"') == std::string_view::npos) return "\"" + std::string(word) + "\"";
  if (word.find('\'') == std::string_view::npos) return "'" + std::string(word) + "'";
  std::string out = "\"";
  for (char c : word) out += c == '"' ? std::string("\"'\"'\"") : std::string(1, c);
  return out + "\"";
}

// Whether every word is a whole number, as a TTL and an MX preference are.
bool allNumbers(std::span<const std::string> words) {
  return std::all_of(words.begin(), words.end(), [](const std::string& w) { return parseInteger(w).has_value(); });
}

// A value of text (TXT, CAA) with blanks, written without quotes: its words
// after the first stand where a TTL and an MX preference go, or past them.
// The refusal gives the command back with the value quoted, its words joined
// by one blank; for a value of more words than are read, only its form.
// Nothing when the words after the value are numbers, which a TTL and a
// preference are, or the type's values are no text.
std::optional<refusal> unquotedText(std::string_view command, const std::vector<std::string>& args) {
  constexpr std::size_t valueAt = 3;  // after the domain, the type and the host
  if (args.size() <= valueAt + 1) return std::nullopt;
  const std::string type = upper(args[1]);
  const std::string domain = normaliseDomain(args[0]);
  if (!descriptor(type).quoted || checkHost(normaliseHost(args[2], domain))) return std::nullopt;
  const std::vector<std::string> words(args.begin() + valueAt, args.end());
  if (allNumbers(std::span(words).subspan(1))) return std::nullopt;
  const std::string start = format("%s %s %s %s", command, commandWord(domain), type, commandWord(args[2]));
  const std::string rule = format(
      "a %s value holding blanks stands in quotes; without them, its words after the first count as arguments of "
      "their own",
      type);
  if (args.size() > mostArguments)
    return refusedFor(format("%s: send `%s \"…\"` with the whole value between the quotes", rule, start));
  return refusedFor(format("%s: send `%s %s`", rule, start, commandWord(join(words, " "))));
}

// An MX preference given where the TTL goes (`… mx2.example.com 20`), or the
// two swapped: a number that is no TTL but is a preference there. The
// refusal gives the command with both in their places, the member's default
// TTL where none was given.
std::optional<refusal> preferenceFirst(std::string_view domain, std::string_view type,
                                       const std::vector<std::string>& args, long long defaultTTL) {
  if (!descriptor(type).preference || args.size() < 5) return std::nullopt;
  const auto first = parseInteger(args[4]);
  if (!first || (lowestTTL <= *first && *first <= highestTTL) || *first < 0 || *first > highestPreference) return std::nullopt;
  long long ttl = defaultTTL;
  if (args.size() == 6) {
    const auto second = parseInteger(args[5]);
    if (!second || *second < lowestTTL || *second > highestTTL) return std::nullopt;
    ttl = *second;
  }
  return refusedFor(format(
      "ttl is a whole number from %d to %d, and an MX record's preference comes after the TTL: `ensure %s %s %s %s %d "
      "%d` gives the record the preference %d and the TTL %d",
      lowestTTL, highestTTL, commandWord(domain), type, commandWord(args[2]), commandWord(trim(args[3])), ttl, *first,
      *first, ttl));
}

// The reason a set over Namecheap's record limit is not written: what would
// hold too many records, and what becomes of the command.
std::string overRecordLimit(std::string_view holds, std::string_view so) {
  return format("%s, and Namecheap keeps at most %d for a domain, so %s", holds, recordLimit, so);
}

}  // namespace

result<outcome> plugin::ensure(const std::vector<std::string>& args) {
  // Before the count of arguments: a value of many words is more than six.
  if (args.size() >= 4)
    if (auto slip = unquotedText("ensure", args)) return refuse(std::move(*slip));
  auto domain = domainArg(
      args, "ensure <domain> <type> <host> <value> [ttl] [mxpref], with a value holding spaces in quotes", 4, 6);
  if (!domain) return std::unexpected(domain.error());
  auto type = recordType(args[1], false);
  if (!type) return std::unexpected(type.error());
  const std::string host = normaliseHost(args[2], *domain);

  if (auto problem = checkHost(host)) return refuse(std::move(*problem));
  auto value = newValue(*domain, *type, host, trim(args[3]));
  if (!value) return std::unexpected(value.error());
  wantedRecord want{*type, host, *value};
  if (args.size() >= 5) {
    auto n = number(args[4], "ttl", lowestTTL, highestTTL);
    if (!n) {
      if (auto slip = preferenceFirst(*domain, *type, args, cfg.DefaultTTL)) return refuse(std::move(*slip));
      return std::unexpected(n.error());
    }
    want.TTL = *n;
  }
  if (args.size() == 6) {
    if (!descriptor(*type).preference) return refuse(refusedFor("mxpref is for MX records only"));
    auto n = number(args[5], "mxpref", 0, highestPreference);
    if (!n) return std::unexpected(n.error());
    want.MXPref = *n;
  }

  lockGuard lock(*this, *domain);
  if (!lock.held) return std::unexpected(lock.held.error());
  auto set = setToChange(*domain);
  if (!set) return std::unexpected(set.error());
  auto c = ensureRecord(*domain, set->Records, want, cfg.DefaultTTL);
  if (!c) return std::unexpected(c.error());
  if (!c->added.empty())
    if (auto shadow = wildcardShadow(*domain, set->Records, host); !shadow) return std::unexpected(shadow.error());
  if (!c->none() && c->after.size() > recordLimit)
    return refuse(
        refusedFor(overRecordLimit(format("%s would hold %d records after this change", *domain, c->after.size()),
                                   "it is not made"),
                   "A person removes records that are no longer needed first, then ensures again."));
  return apply("ensure", *domain, *set, set->EmailType, *c, mailSwitching::refused);
}

result<outcome> plugin::remove(const std::vector<std::string>& args) {
  if (args.size() >= 4)
    if (auto slip = unquotedText("remove", args)) return refuse(std::move(*slip));
  auto domain = domainArg(args, "remove <domain> <type> <host> [value]", 3, 4);
  if (!domain) return std::unexpected(domain.error());
  auto type = recordType(args[1], true);
  if (!type) return std::unexpected(type.error());
  const std::string host = normaliseHost(args[2], *domain);
  if (auto problem = checkHost(host)) return refuse(std::move(*problem));
  const auto value = args.size() == 4 ? std::optional<std::string_view>(trim(args[3])) : std::nullopt;

  lockGuard lock(*this, *domain);
  if (!lock.held) return std::unexpected(lock.held.error());
  auto set = setToChange(*domain);
  if (!set) return std::unexpected(set.error());
  auto c = removeRecords(set->Records, *type, host, value);
  if (!c) return std::unexpected(c.error());
  if (c->none())
    return plainAnswer{format("%s: there is no such %s record on %s; %s.", *domain, *type, host, nothingChanged)};
  return apply("remove", *domain, *set, set->EmailType, *c, mailSwitching::refused);
}

result<outcome> plugin::restore(const std::vector<std::string>& args) {
  auto domain = domainArg(args, "restore <domain> <backup id>", 2, 2);
  if (!domain) return std::unexpected(domain.error());
  if (!cfg.listed(*domain)) return std::unexpected(notListed(*domain));
  auto saved = loadBackup(*domain, args[1]);
  if (!saved) return std::unexpected(saved.error());
  // Checked before anything is read or written: a hand-made or damaged backup
  // could put back records Namecheap never holds, or a set too large for any
  // later command to read.
  if (!restorable(saved->Records)) return std::unexpected(backupUnreadable(args[1], *domain));
  // Namecheap would refuse the write: nothing is read, saved or written.
  if (saved->Records.size() > recordLimit)
    return refuse(refusedFor(overRecordLimit(format("backup %s holds %d records", saved->ID, saved->Records.size()),
                                             "it cannot be put back whole")));

  lockGuard lock(*this, *domain);
  if (!lock.held) return std::unexpected(lock.held.error());
  auto set = setToChange(*domain);
  if (!set) return std::unexpected(set.error());
  // A backup holds each host as Namecheap held it (an older one, the normal
  // form): it is matched by the normal form and written as it stands.
  const change c = replace(set->Records, heldRecords(std::move(saved->Records), *domain));
  if (c.none())
    return plainAnswer{format("%s already holds backup %s's records; %s.", *domain, saved->ID, nothingChanged)};
  // The backup's mail setting goes back with its records, as it stands; an
  // older backup without one takes the setting its records call for.
  if (!saved->EmailType.empty())
    return apply("restore", *domain, *set, saved->EmailType, c, mailSwitching::backupsOwn);
  return apply("restore", *domain, *set, set->EmailType, c, mailSwitching::allowed);
}

}  // namespace nc
