// The run's messages on standard output: each line encoded, the API key
// redacted from it as a whole, a command's outcome rendered as its answer and
// its events, and the result line with its numbered answers.
#include "output.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>

#include "change.h"
#include "commands.h"
#include "json.h"
#include "plugin.h"
#include "text.h"

namespace nc {

// --- Standard output -----------------------------------------------------------

sink standardOutput() {
  return [](std::string_view line) {
    while (!line.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a reader that went away: the line is lost, the run goes on
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

// --- Redaction -------------------------------------------------------------------

namespace {

constexpr std::string_view redacted = "[apiKey]";

std::atomic<std::size_t> formsWorkedOut{0};

std::string withoutQuotes(std::string s) {
  s.pop_back();
  s.erase(0, 1);
  return s;
}

// The position of the next occurrence of `form` at or after `from`. The
// search takes time linear in the text and the form, whatever their bytes.
std::size_t findFrom(std::string_view text, std::string_view form, std::size_t from) {
  if (from > text.size() || form.size() > text.size() - from) return std::string_view::npos;
  const void* at = ::memmem(text.data() + from, text.size() - from, form.data(), form.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}

// Walks an encoded line piece by piece, a piece being one byte or one of the
// writer's escapes (\X or \uXXXX), only ever forwards. Escapes occur only
// inside strings and every backslash of a text is itself escaped, so a walk
// from the start of the line finds each one.
struct pieceWalker {
  std::string_view line;
  std::size_t start = 0;  // the start of the piece the walk stands on

  std::size_t endOf(std::size_t s) const {
    if (line[s] != '\\') return s + 1;
    const std::size_t size = s + 1 < line.size() && line[s + 1] == 'u' ? 6 : 2;
    return std::min(line.size(), s + size);
  }
  // The start of the piece that holds byte `i`, at or after the last one asked.
  std::size_t pieceOf(std::size_t i) {
    for (std::size_t e; (e = endOf(start)) <= i;) start = e;
    return start;
  }
};

// Replaces every non-overlapping occurrence of any form, scanning once from
// the left; at one position the longest form wins (the forms come longest
// first). What was put in is never scanned again, so a key that is a piece of
// "[apiKey]" leaves the replacement whole. An occurrence that begins or ends
// inside one of the writer's escapes takes the whole escape with it: a key
// beginning with 0 after "\u0000", or with c after "\u003c", would otherwise
// leave half an escape behind and the line would no longer be JSON.
void redactLine(std::string& line, const std::vector<std::string>& forms) {
  std::vector<std::size_t> next(forms.size());
  bool any = false;
  for (std::size_t f = 0; f < forms.size(); ++f) {
    next[f] = findFrom(line, forms[f], 0);
    any = any || next[f] != std::string_view::npos;
  }
  if (!any) return;
  std::string out;
  out.reserve(line.size());
  pieceWalker walk{line};
  std::size_t from = 0;
  while (true) {
    std::size_t best = std::string_view::npos, which = 0;
    for (std::size_t f = 0; f < forms.size(); ++f) {
      if (next[f] != std::string_view::npos && next[f] < from) next[f] = findFrom(line, forms[f], from);
      if (next[f] < best) best = next[f], which = f;
    }
    if (best == std::string_view::npos) break;
    const std::size_t begin = std::max(from, walk.pieceOf(best));
    out.append(line, from, begin - from);
    out += redacted;
    from = walk.endOf(walk.pieceOf(best + forms[which].size() - 1));
  }
  out.append(line, from);
  line = std::move(out);
}

}  // namespace

keyForms formsOf(std::string_view key) {
  ++formsWorkedOut;
  keyForms k{std::string(key), {}};
  // The key as messages quote it, as the form body of a call carries it (an
  // answer may echo the request), and each of them as the writer encodes it
  // inside a string.
  std::string quotedKey = withoutQuotes(quoted(key));
  std::string wire;
  urlEncode(wire, key);
  for (std::string form : {std::string(key), std::move(quotedKey), std::move(wire)}) {
    std::string encoded = withoutQuotes(jsonString(form));
    k.forms.push_back(std::move(form));
    k.forms.push_back(std::move(encoded));
  }
  std::sort(k.forms.begin(), k.forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  k.forms.erase(std::unique(k.forms.begin(), k.forms.end()), k.forms.end());
  return k;
}

std::size_t keyFormsWorkedOut() { return formsWorkedOut; }

std::string plugin::scrub(std::string line) {
  const std::string& key = sec.APIKey;
  // A key of fewer than 4 bytes is written as it is: it is no key Namecheap
  // gives out (its keys have 32 characters), and so short a text stands in
  // ordinary words and member names, which replacing it would garble. Every
  // form of the key is at least as long as the key, so a shorter line holds
  // none; a longer one pays for comparing the key with the one whose forms
  // are at hand.
  if (key.size() >= 4 && line.size() >= key.size()) {
    if (output.redaction.key != key) output.redaction = formsOf(key);
    redactLine(line, output.redaction.forms);
  }
  return line;
}

// --- Messages ------------------------------------------------------------------

void plugin::emit(const jsonOut& message) { emitLine(encodeJson(message)); }

void plugin::emitLine(std::string line) {
  line = scrub(std::move(line));
  line += '\n';
  if (output.sink) output.sink(line);
}

void plugin::progress(std::string_view status) { emit({{"t", "progress"}, {"status", std::string(status)}}); }

void plugin::publish(std::string_view type, jsonOut payload) {
  emit({{"t", "publish"}, {"type", std::string(type)}, {"payload", std::move(payload)}});
}

// --- The result line -------------------------------------------------------------

namespace {

// A result message; the text is moved in, never copied: it may be as large
// as the request.
jsonOut resultMessage(bool ok, std::string text) {
  jsonOut m;
  m.fields.push_back({"t", "result"});
  m.fields.push_back({"ok", ok});
  m.fields.push_back({ok ? "output" : "error", jsonOut(std::move(text))});
  return m;
}

}  // namespace

// Each piece is encoded straight into its place in a line sized once, and
// dropped as soon as it is in, so that the answers are never held twice.
std::string resultLine(bool ok, std::deque<std::string>& pieces) {
  const std::string shell = encodeJson(resultMessage(ok, ""));
  const std::string member = ok ? R"("output":"")" : R"("error":"")";
  const std::size_t at = shell.find(member) + member.size() - 1;
  std::size_t size = shell.size() + 64;
  for (const auto& piece : pieces) size += jsonTextSize(piece);
  std::string line;
  line.reserve(size);
  line.append(shell, 0, at);
  for (; !pieces.empty(); pieces.pop_front()) appendJsonText(line, pieces.front());
  line.append(shell, at);
  return line;
}

// The answers are held until the run ends: a short one is put in a string of
// its exact size, which drops the spare room it was built with; a long one
// (beyond a memory page) gets the number in place, since copying it would
// hold it twice for a moment.
std::string numberedAnswer(std::string text, std::size_t n) {
  constexpr std::size_t copiedUpTo = 4096;
  const std::string prefix = format(n > 1 ? "\n\n%d. " : "%d. ", n);
  if (text.size() > copiedUpTo) return text.insert(0, prefix);
  std::string piece;
  piece.reserve(prefix.size() + text.size());
  piece += prefix;
  piece += text;
  return piece;
}

void plugin::failRun(std::string text) { emit(resultMessage(false, std::move(text))); }

// --- A command's outcome, rendered -------------------------------------------------

namespace {

// The message of an error, its text moved out rather than copied: it may be
// as large as the request.
std::string takeMessage(error& e) {
  if (auto* r = std::get_if<refusal>(&e)) return std::move(r->text);
  if (auto* f = std::get_if<plainFailure>(&e)) return std::move(f->text);
  return message(e);
}

// "adds …; changes … to …; removes …."
std::string summarise(const change& c) {
  std::vector<std::string> parts;
  for (const edit& e : edits(c)) parts.push_back(editWords(e));
  return join(parts, "; ") + ".";
}

std::vector<std::string> texts(const std::vector<record>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const record& r : records) out.push_back(r.String());
  return out;
}

// The line of a switched mail setting, or nothing.
std::string mailLine(const std::optional<mailChange>& mail) {
  if (!mail) return "";
  return format("\nMail setting (EmailType): %s -> %s.", orNone(mail->from), mail->to);
}

// The lines on what Namecheap does to a set on its own, or nothing: its
// parking records that go (nobody's data), those it puts in a set left
// empty, and the hosts whose Dynamic DNS mark a write ends (no write through
// the API can keep it). `made`: the write was made.
std::string namecheapsOwnLines(std::string_view domain, const change& c, bool made) {
  std::string out;
  std::vector<std::string> parked;
  for (const edit& e : edits(c)) {
    const record& gone = e.old ? *e.old : e.r;
    if (e.kind != editKind::added && isParking(gone, domain)) parked.push_back(gone.String());
  }
  if (!parked.empty())
    out += format("\nNamecheap's parking %s, which Namecheap puts in a new domain's set and which holds nobody's "
                  "data: %s.",
                  parked.size() == 1 ? "record goes" : "records go", join(parked, "; "));
  if (c.after.empty())
    out += format("\nThe set %s left empty, and Namecheap then puts its parking records there: %s.",
                  made ? "was" : "would be", join(texts(parkingRecords(domain)), "; "));
  if (const std::vector<std::string> hosts = dynamicHosts(c.before); !hosts.empty())
    out += format(
        "\nDynamic DNS kept %s up to date, and Namecheap ends that with every write through its API: this change %s "
        "it. A person switches Dynamic DNS on again for %s in Namecheap (Domain List, Manage, Advanced DNS) and "
        "checks that the Dynamic DNS client still updates %s.",
        join(hosts, ", "), made ? "ended" : "would end", hosts.size() == 1 ? "it" : "them",
        hosts.size() == 1 ? "it" : "them");
  return out;
}

// A changed record held otherwise than written: which of its fields differ
// (its preference, its TTL), or, for another value, the record as held.
std::string otherwiseWords(const heldOtherwise& o) {
  const record& w = o.written;
  const record& h = o.held;
  std::vector<std::string> fields;
  if (sameValue(w.Type, w.Value, h.Value)) {
    if (descriptor(w.Type).preference && w.MXPref != h.MXPref) fields.push_back(format("pref %d", h.MXPref));
    if (writtenTTL(w) != writtenTTL(h)) fields.push_back(format("ttl %d", writtenTTL(h)));
  }
  if (fields.empty()) return format("%s, which Namecheap holds as %s", w.String(), h.String());
  return format("%s, which Namecheap holds with %s", w.String(), join(fields, " and "));
}

// What a read-back shows that the change did not do, part by part, each
// part a count, its words and its records (as `listed` gives them).
template <class Listed>
std::vector<std::string> notDoneParts(const readBackDifference& d, Listed listed) {
  std::vector<std::string> parts;
  if (!d.lost.empty()) parts.push_back(format("%d record(s) missing:%s", d.lost.size(), listed(texts(d.lost))));
  if (!d.kept.empty())
    parts.push_back(format("%d record(s) still there that the change takes away:%s", d.kept.size(),
                           listed(texts(d.kept))));
  if (!d.otherwise.empty()) {
    std::vector<std::string> words;
    for (const heldOtherwise& o : d.otherwise) words.push_back(otherwiseWords(o));
    parts.push_back(format("%d record(s) not held as written:%s", d.otherwise.size(), listed(words)));
  }
  return parts;
}

// The lines of what Namecheap holds beyond the set written, or nothing.
std::string extraLines(const std::vector<record>& extra) {
  if (extra.empty()) return "";
  return format("\nNamecheap holds %d record(s) that were not written:\n%s", extra.size(), lines(extra));
}

// How the words that lead to the backup of the set before read: they fit
// what is known of the write.
enum class backupHint {
  check,       // not made, or not known whether made: check the set, restore if anything is lost
  checkLater,  // a write that may yet be made: check in a few minutes
  unread,      // made, but not read back
  missing,     // made, with records missing
  notDone,     // answered as made, with what the change takes away still there or held otherwise
  made,        // made and verified
};

std::string backupWords(backupHint hint, std::string_view domain, std::string_view id) {
  switch (hint) {
    case backupHint::check:
    case backupHint::checkLater:
      return format(
          "The set before is saved as backup %s; check it with `list %s`%s and, if anything is lost, `restore %s %s`.",
          id, domain, hint == backupHint::checkLater ? " in a few minutes" : "", domain, id);
    case backupHint::unread:
      return format("The set before is backup %s; check with `list %s` and restore with `restore %s %s` if anything "
                    "is lost.",
                    id, domain, domain, id);
    case backupHint::missing:
      return format("The set before is backup %s; `restore %s %s` puts it back.", id, domain, id);
    case backupHint::notDone:
      return format("Namecheap answered the write as made: check with `list %s`, and while it still shows them so, "
                    "send the same command again. The set before is backup %s; `restore %s %s` puts it back.",
                    domain, id, domain, id);
    case backupHint::made:
      return format("Backup %s holds the set before; `restore %s %s` puts it back.", id, domain, id);
  }
  return {};
}

// The "changed" event: each edit's record, "old -> new" for a changed one, in
// the list its action names (each list present, empty or not), and whether
// every edit is served.
jsonOut changedEvent(std::string_view command, std::string_view domain, const change& c, const std::string& backupId,
                     bool live) {
  std::array<std::vector<std::string>, editKinds.size()> lists;
  for (const edit& e : edits(c))
    lists[std::to_underlying(e.kind)].push_back(e.old ? e.old->String() + " -> " + e.r.String() : e.r.String());
  jsonOut payload{{"domain", std::string(domain)},
                  {"command", std::string(command)},
                  {"backupId", backupId},
                  {"live", live}};
  for (const editKind k : editKinds)
    payload.fields.push_back({actionName(k), std::move(lists[std::to_underlying(k)])});
  return payload;
}

// One "record" event per confirmed edit, with its own verdict; the "changed"
// event lists every record, so only the first 25 get one.
void addRecordEvents(std::vector<event>& events, std::string_view domain, const std::string& backupId,
                     const confirmation& confirmed) {
  const std::size_t shown = std::min<std::size_t>(confirmed.expected.size(), 25);
  for (std::size_t i = 0; i < shown; ++i) {
    const expectation& e = confirmed.expected[i];
    events.push_back({"record", jsonOut{{"domain", std::string(domain)},
                                        {"recordType", e.r.Type},
                                        {"host", e.r.Host},
                                        {"value", e.r.Value},
                                        {"action", actionName(e.kind)},
                                        {"backupId", backupId},
                                        {"live", e.live}}});
  }
}

// "adds …", "changes … to …" or "removes …": an expectation's edit in words.
std::string editWordsOf(const expectation& e) { return editWords(edit{e.kind, e.r, e.old}); }

// The servers that lag behind an edit, and why a server gave no answer.
std::string laggingText(const std::vector<laggingServer>& lagging) {
  std::vector<std::string> names;
  for (const laggingServer& s : lagging)
    names.push_back(s.noAnswer.empty() ? s.name : format("%s (no answer: %s)", s.name, s.noAnswer));
  return join(names, " and ");
}

}  // namespace

std::string confirmationText(std::string_view domain, const confirmation& confirmed) {
  switch (confirmed.skipped) {
    case notAsked::sandbox:
      return format(
          "Not checked on the name servers: this member is in sandbox mode, and changes made in Namecheap's sandbox "
          "are not served by public name servers. `list %s` shows what the sandbox holds.",
          domain);
    case notAsked::noServers:
      return format(
          "Not checked on the name servers: %s's name servers could not be found (%s). `check %s <host> <type>` "
          "asks them later.",
          domain, confirmed.noServersBecause, domain);
    case notAsked::none:
      break;
  }
  const std::string budgetWords = waitWords(confirmed.budget);
  std::string report = format("On the name servers (%s), asked directly:", join(confirmed.servers, ", "));
  bool notYet = false;
  for (const expectation& e : confirmed.expected) {
    if (!descriptor(e.r.Type).asked) {
      report += format("\n  not checked: %s (a URL redirect or %s record is not served under its own type)",
                       editWordsOf(e), e.r.Type);
    } else if (e.live) {
      report += format("\n  live on the name servers: %s", editWordsOf(e));
    } else {
      report += format("\n  not yet served by %s after %s: %s%s", laggingText(e.lagging), budgetWords, editWordsOf(e),
                       e.present ? "" : " (it still answers the record)");
      notYet = true;
    }
  }
  if (notYet)
    report += format(
        "\nNot yet live is not a failure: Namecheap holds the change, and its name servers usually serve it within "
        "minutes. `check %s <host> <type>` asks them again; look nothing up any other way until check shows it live.",
        domain);
  return report;
}

namespace {

// Each alternative's answer and events.
struct renderer {
  std::string_view command;
  std::string_view domain;
  rendered out;

  void answered(std::string text) { out.Answer = {std::move(text), true}; }
  void failed(std::string text) { out.Answer = {std::move(text), false}; }
  // A refusal tells the platform that nothing changed; its reason is the answer.
  void refusedWith(std::string text) {
    jsonOut payload{{"command", std::string(command)}, {"reason", text}};
    if (!domain.empty()) payload.fields.push_back({"domain", std::string(domain)});
    out.Events.push_back({"refused", std::move(payload)});
    failed(std::move(text));
  }
  // A write that was made tells the platform that the domain changed, even
  // when what it holds now is not known.
  void changed(const change& c, const std::string& backupId, bool live, std::optional<std::string> unverified,
               const std::vector<record>& extra) {
    jsonOut payload = changedEvent(command, domain, c, backupId, live);
    if (unverified) payload.fields.push_back({"unverified", std::move(*unverified)});
    if (!extra.empty()) payload.fields.push_back({"extra", texts(extra)});
    out.Events.push_back({"changed", std::move(payload)});
  }
  // What became of the sends of a write whose outcome is not known: the
  // first, and the same set written again, if it was.
  std::string sendsWords(const writeNotKnown& w) const {
    std::string words = format(answerLost(w.First) ? "Namecheap's answer to the write of %s was lost (%s)"
                                             : "Namecheap's answer to the write of %s was an error that may pass (%s)",
                               domain, message(w.First));
    if (!w.Again) return words;
    if (answerLost(*w.Again) && answerLost(w.First)) return words + ", also when the same set was written again";
    const apiError* again = asApiError(*w.Again);
    const char* clause = answerLost(*w.Again) ? "; its answer to the same set written again was lost (%s)"
                         : again != nullptr && again->Outcome == callOutcome::notSent
                             ? "; the same set, written again, could not be sent (%s)"
                             : "; the same set, written again, was refused (%s)";
    return words + format(clause, message(*w.Again));
  }

  void operator()(plainAnswer& a) { answered(std::move(a.text)); }
  void operator()(const alreadyAsAsked& a) {
    answered(format("%s: already as asked; %s (%d records).", domain, nothingChanged, a.records));
  }
  void operator()(const dryRun& d) {
    const change& c = d.Change;
    answered(
        format("Dry run for %s: %s. %s%s%s\nBefore (%d records):\n%s\nAfter (%d records):\n%s\nTo make the change, a "
               "person sets this member's mode to apply; then send the same command again.",
               domain, nothingChanged, summarise(c), mailLine(d.Mail), namecheapsOwnLines(domain, c, false),
               c.before.size(), lines(c.before), c.after.size(), lines(c.after)));
  }
  void operator()(const writeRefused& w) {
    refusedWith(format("The write to %s failed (%s). %s", domain, message(w.Error),
                       backupWords(backupHint::check, domain, w.BackupID)));
  }
  void operator()(const madeVerified& m) {
    const bool live = std::ranges::all_of(m.Confirmed.expected, &expectation::live);
    changed(m.Change, m.BackupID, live, std::nullopt, m.Extra);
    addRecordEvents(out.Events, domain, m.BackupID, m.Confirmed);
    answered(format("%s: %s%s%s\n%s\nNow (%d records, every earlier record checked present):\n%s%s\n%s", domain,
                    summarise(m.Change), mailLine(m.Mail), namecheapsOwnLines(domain, m.Change, true),
                    backupWords(backupHint::made, domain, m.BackupID), m.Held.size(), lines(m.Held),
                    extraLines(m.Extra), confirmationText(domain, m.Confirmed)));
  }
  void operator()(const madeUnverified& m) {
    if (const auto* unread = std::get_if<readBackFailed>(&m.Seen)) {
      const std::string reason = message(unread->Error);
      changed(m.Change, m.BackupID, false,
              format("reading the set back failed (%s): whether every record is there is not known", reason), {});
      failed(format("%s was written, but reading it back failed (%s), so it is not known whether every record is "
                    "still there. %s",
                    domain, reason, backupWords(backupHint::unread, domain, m.BackupID)));
      return;
    }
    const auto& found = std::get<readBackDifference>(m.Seen);
    const auto inLine = [](const std::vector<std::string>& items) { return " " + join(items, "; "); };
    const auto asLines = [](const std::vector<std::string>& items) { return "\n  " + join(items, "\n  "); };
    changed(m.Change, m.BackupID, false,
            format("reading the set back shows %s", join(notDoneParts(found, inLine), "; ")), found.extra);
    const bool onlyMissing = found.kept.empty() && found.otherwise.empty();
    failed(format("%s was written, but reading it back shows %s%s\n%s", domain,
                  join(notDoneParts(found, asLines), "\n"), extraLines(found.extra),
                  backupWords(onlyMissing ? backupHint::missing : backupHint::notDone, domain, m.BackupID)));
  }
  // Neither refused nor changed: the domain may have changed.
  void operator()(const writeNotKnown& w) {
    if (const auto* unread = std::get_if<readBackFailed>(&w.Seen))
      failed(format("%s, and reading the set back failed too (%s), so it is not known whether the write was made. %s",
                    sendsWords(w), message(unread->Error), backupWords(backupHint::check, domain, w.BackupID)));
    else if (const auto* neither = std::get_if<heldNeither>(&w.Seen))
      failed(format("%s, and reading the set back shows neither the set before nor the set written. Namecheap now "
                    "holds (%d records):\n%s\n%s",
                    sendsWords(w), neither->Held.size(), lines(neither->Held),
                    backupWords(backupHint::check, domain, w.BackupID)));
    else
      failed(format("%s, and reading the set back still shows the set before, so it is not known whether the write "
                    "will yet be made. %s",
                    sendsWords(w), backupWords(backupHint::checkLater, domain, w.BackupID)));
  }
  void operator()(refused& r) { refusedWith(takeMessage(r.Error)); }
  // No command to name: no event.
  void operator()(const notACommand& n) {
    error e = unknownCommand(n.typed);
    failed(takeMessage(e));
  }
};

}  // namespace

rendered render(std::string_view command, std::string_view domain, outcome o) {
  renderer r{command, domain, {}};
  std::visit(r, o);
  return std::move(r.out);
}

answer plugin::reportOutcome(std::string_view command, std::string_view domain, outcome o) {
  rendered r = render(command, domain, std::move(o));
  for (event& e : r.Events) publish(e.type, std::move(e.payload));
  return std::move(r.Answer);
}

}  // namespace nc
