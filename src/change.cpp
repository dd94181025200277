// The guarded read of a domain's set, and the apply pipeline that turns a
// computed change into a dry run or a written, verified, published and
// confirmed change.
#include "change.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include "plugin.h"
#include "settings.h"
#include "text.h"

namespace nc {

// --- The guarded read ------------------------------------------------------------

std::string orNone(std::string_view text) { return text.empty() ? "none" : std::string(text); }

result<hostSet> plugin::readSet(std::string_view domain) {
  if (!cfg.listed(domain)) return std::unexpected(notListed(domain));
  // Without credentials a call could only fail, and would still count against
  // the account's limit.
  if (sec.APIUser.empty() || sec.APIKey.empty())
    return refuse(format(
        "Refused: no Namecheap API user and API key are bound: a person binds a Namecheap API-key connection (API "
        "user, API key, Whitelisted IP) to this member's `namecheap` slot; the connection is added and assigned to "
        "the team in Team settings, Connections, then runs setup. Nothing was changed."));
  auto set = api->getHosts(domain);
  if (!set) {
    // A refusal already speaks to the person; it only lacks the closing sentence.
    if (isRefusal(set.error())) return refuse(format("%s Nothing was changed.", message(set.error())));
    // The read was tried again already: advice fits only what it names.
    const apiError* a = asApiError(set.error());
    if (a != nullptr && a->Failure == callFailure::callLimit)
      return refuse(format("Refused: %s's records could not be read: %s, so nothing was changed. Try again later.",
                           domain, a->Error()));
    if (a != nullptr && a->passing())
      return refuse(format(
          "Refused: %s's records could not be read: Namecheap did not answer properly (%s), so nothing was changed. "
          "Try again in a few minutes.",
          domain, a->Error()));
    if (a != nullptr && a->setupProblem())
      return refuse(format(
          "Refused: %s's records could not be read (%s), so nothing was changed. Run setup to see what is missing.",
          domain, a->Error()));
    return refuse(
        format("Refused: %s's records could not be read (%s), so nothing was changed.", domain, message(set.error())));
  }
  // Records of a domain served elsewhere are not Namecheap's to change: a write
  // there would have no effect.
  if (!set->OurDNS)
    return refuse(format(
        "Refused: %s does not use Namecheap DNS, so its records are not Namecheap's to change. Nothing was changed.",
        domain));
  return set;
}

// --- Mail settings ---------------------------------------------------------------

namespace {

struct managedSetting {
  std::string_view setting;
  std::string_view name;
};

// The mail settings under which Namecheap serves the domain's mail records itself.
constexpr std::array<managedSetting, 3> managedSettings{{
    {"OX", "Namecheap Private Email"},
    {"FWD", "Namecheap email forwarding"},
    {"GMAIL", "Google Workspace through Namecheap"},
}};

bool hasType(const std::vector<record>& records, std::string_view type) {
  for (const auto& r : records)
    if (r.Type == type) return true;
  return false;
}

bool sameSetting(std::string_view a, std::string_view b) { return upper(a) == upper(b); }

}  // namespace

std::string emailType(std::string_view starting, const std::vector<record>& after) {
  if (hasType(after, "MX")) return "MX";
  if (hasType(after, "MXE")) return "MXE";
  if (sameSetting(starting, "MX") || sameSetting(starting, "MXE")) return "NONE";
  return std::string(starting);
}

std::string managedMail(std::string_view setting) {
  const std::string s = upper(setting);
  for (const auto& m : managedSettings)
    if (s == m.setting) return std::string(m.name);
  return "";
}

result<void> mailSwitch(std::string_view verb, std::string_view domain, std::string_view current,
                        std::string_view next, const std::vector<record>& after) {
  if (verb == "restore" || sameSetting(next, current)) return {};
  // Namecheap forwards mail through an MXE record only while the setting is
  // MXE: under another the record stays in the set but forwards nothing.
  if (sameSetting(current, "MXE"))
    for (const record& r : after)
      if (r.Type == "MXE")
        return refuse(format(
            "Refused: %s's mail setting is %s, so Namecheap forwards its mail through its MXE record (%s). This "
            "change would switch it to %s, and the MXE record would stay but forward nothing, so it is not made. A "
            "person who means to move the domain's mail to MX records changes its mail setting in Namecheap (Domain "
            "List, Manage, Advanced DNS, Mail Settings) from MXE to custom MX first, then sends the change again. "
            "Nothing was changed.",
            domain, current, r.String(), orNone(next)));
  const std::string name = managedMail(current);
  if (name.empty()) return {};
  return refuse(format(
      "Refused: %s's mail setting is %s (%s), so Namecheap serves its mail records itself. This change would switch "
      "it to %s and stop them, so it is not made. A person who means to move the domain's mail changes its mail "
      "setting in Namecheap (Domain List, Manage, Advanced DNS, Mail Settings) first. Nothing was changed.",
      domain, name, current, orNone(next)));
}

// --- Texts -----------------------------------------------------------------------

std::string summarise(const change& c) {
  std::vector<std::string> parts;
  for (const edit& e : edits(c)) parts.push_back(editWords(e));
  return join(parts, "; ") + ".";
}

// --- The apply pipeline --------------------------------------------------------------

namespace {

// Whether `held` is exactly the set `wanted`: each record matched once, as
// `same` matches, with the TTL it is written with, and nothing more.
bool holdsExactly(const std::vector<record>& wanted, const std::vector<record>& held) {
  if (wanted.size() != held.size()) return false;
  std::vector<bool> taken(held.size(), false);
  for (const record& w : wanted) {
    bool found = false;
    for (std::size_t i = 0; i < held.size() && !found; ++i) {
      if (taken[i] || !same(w, held[i]) || writtenTTL(w) != writtenTTL(held[i])) continue;
      taken[i] = found = true;
    }
    if (!found) return false;
  }
  return true;
}

bool answerLost(const error& e) {
  const apiError* a = asApiError(e);
  return a != nullptr && a->Outcome == callOutcome::answerLost;
}

// What the set read back after a write holds beside the set written, each
// record compared by its normal form (`same`). Namecheap acts on its own on a
// write: it puts parking records into a set written empty, and drops MX
// records unless the mail setting is MX.
struct readBackDifference {
  std::vector<record> lost;   // written, but not held
  std::vector<record> extra;  // held, but not written
};

readBackDifference compareReadBack(const std::vector<record>& written, const std::vector<record>& held) {
  return {missing(written, held), missing(held, written)};
}

std::vector<std::string> texts(const std::vector<record>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const record& r : records) out.push_back(r.String());
  return out;
}

// The "changed" event: each edit's record, "old -> new" for a changed one, in
// the list its action names (each list present, empty or not), and whether
// every edit is served.
jsonOut changedEvent(std::string_view domain, std::string_view verb, const change& c, const std::string& backupId,
                     bool live) {
  std::array<std::vector<std::string>, editKinds.size()> lists;
  for (const edit& e : edits(c))
    lists[std::to_underlying(e.kind)].push_back(e.old ? e.old->String() + " -> " + e.r.String() : e.r.String());
  jsonOut event{{"domain", std::string(domain)},
                {"command", std::string(verb)},
                {"backupId", backupId},
                {"live", live}};
  for (const editKind k : editKinds)
    event.fields.push_back({actionName(k), std::move(lists[std::to_underlying(k)])});
  return event;
}

// A write that was made but could not be verified fails the command; the
// platform still learns that the domain changed, and what is not known.
std::unexpected<error> madeUnverified(std::string text) {
  return std::unexpected<error>(failure{std::move(text), writeState::made});
}

// A write whose outcome is not known fails the command without a "refused"
// event: the domain may have changed.
std::unexpected<error> notKnown(std::string text) {
  return std::unexpected<error>(failure{std::move(text), writeState::unknown});
}

// The pauses before the set is read back after a write whose answer was
// lost: a write Namecheap carries out late (seconds after a gateway gave up
// on it) shows within them.
constexpr std::chrono::seconds firstLook{2};
constexpr std::chrono::seconds secondLook{5};

// What became of a write whose answer was not Namecheap's own.
struct lostWrite {
  enum class verdict {
    made,         // the set read back holds every record written (ReadBack)
    refused,      // the write was sent again and Namecheap refused it (Lost)
    readFailed,   // reading the set back failed (ReadBack's error)
    neither,      // the set read back is neither the set before nor the set written (ReadBack)
    stillBefore,  // written twice, both answers lost, and the set before still held
  };
  verdict Verdict = verdict::made;
  result<hostSet> ReadBack = std::unexpected<error>(failure{});
  error Lost;  // the last write's failure
};

// The set read back `after` a pause: what it shows of the write.
std::optional<lostWrite::verdict> look(plugin& p, std::string_view domain, const change& c,
                                       std::chrono::seconds after, result<hostSet>& readBack) {
  p.pause(after);
  readBack = p.api->getHosts(domain);
  if (!readBack) return lostWrite::verdict::readFailed;
  // The set before, held exactly, is a write not (yet) made; every record
  // written, held beside what Namecheap may add on its own (the parking
  // records of a set written empty), is a write made.
  if (holdsExactly(c.before, readBack->Records)) return std::nullopt;
  if (!missing(c.after, readBack->Records).empty()) return lostWrite::verdict::neither;
  return lostWrite::verdict::made;
}

// A write whose answer was lost (no answer, one cut off or unreadable, a
// gateway's HTTP status) may have been made, may be made late, or may never
// be made. The set is read back after a short pause and, while it is still
// the set before, once more after a longer one; then the same whole set is
// written once more, under the same lock, so that a first write carried out
// late only writes the same set again. Never called failed on a guess.
lostWrite settleLostWrite(plugin& p, std::string_view domain, std::string_view emailType, const change& c,
                          error lost) {
  lostWrite out;
  for (int written = 1;; ++written) {
    out.Lost = lost;
    p.progress(format("waiting %s before reading the set of %s back: Namecheap's answer to the write was lost (%s)",
                      durationText(firstLook), domain, message(lost)));
    std::optional<lostWrite::verdict> seen = look(p, domain, c, firstLook, out.ReadBack);
    if (!seen) {
      p.progress(format("%s still holds the set before the write; reading it again in %s", domain,
                        durationText(secondLook)));
      seen = look(p, domain, c, secondLook, out.ReadBack);
    }
    if (seen) {
      out.Verdict = *seen;
      if (out.Verdict == lostWrite::verdict::made)
        p.progress(format("Namecheap's answer to the write of %s was lost (%s); reading the set back shows the write "
                          "was made",
                          domain, message(lost)));
      return out;
    }
    if (written == 2) {
      out.Verdict = lostWrite::verdict::stillBefore;
      return out;
    }
    p.progress(format("%s still holds the set before the write; writing the same set again", domain));
    auto again = p.api->setHosts(domain, emailType, c.after);
    if (again) {
      out.Verdict = lostWrite::verdict::made;
      out.ReadBack = p.api->getHosts(domain);
      return out;
    }
    if (!answerLost(again.error())) {
      out.Verdict = lostWrite::verdict::refused;
      out.Lost = again.error();
      return out;
    }
    lost = again.error();
  }
}

}  // namespace

void plugin::publishRecords(std::string_view domain, std::string_view backupId, const confirmation& confirmed) {
  // The "changed" event lists every record; one event each only for the first 25.
  const std::size_t shown = std::min<std::size_t>(confirmed.expected.size(), 25);
  for (std::size_t i = 0; i < shown; ++i) {
    const expectation& e = confirmed.expected[i];
    publish("record", jsonOut{{"domain", std::string(domain)},
                              {"recordType", e.r.Type},
                              {"host", e.r.Host},
                              {"value", e.r.Value},
                              {"action", actionName(e.kind)},
                              {"backupId", std::string(backupId)},
                              {"live", e.live}});
  }
}

result<std::string> plugin::apply(std::string_view verb, std::string_view domain, const hostSet& set,
                                  std::string_view startingMail, const change& c) {
  const std::string next = emailType(startingMail, c.after);
  if (c.none())
    return format("%s: already as asked; nothing was changed (%d records).", domain, c.before.size());
  if (auto refused = mailSwitch(verb, domain, set.EmailType, next, c.after); !refused)
    return std::unexpected(refused.error());

  const std::string summary = summarise(c);
  const std::string mailLine =
      sameSetting(next, set.EmailType) ? "" : format("\nMail setting (EmailType): %s -> %s.", orNone(set.EmailType), next);

  if (cfg.Mode != mode::apply)
    return format(
        "Dry run for %s: nothing was changed. %s%s\nBefore (%d records):\n%s\nAfter (%d records):\n%s\nTo make the "
        "change, a person sets this member's mode to apply; then send the same command again.",
        domain, summary, mailLine, c.before.size(), lines(c.before), c.after.size(), lines(c.after));

  // The confirmation after the write asks the domain's servers: finding
  // them runs beside the backup and the write, off the critical path.
  lookAhead(domain);
  auto id = saveBackup(domain, verb, set);
  if (!id) return std::unexpected(id.error());
  progress(format("writing %d records for %s (backup %s)", c.after.size(), domain, *id));

  auto written = api->setHosts(domain, next, c.after);
  auto writeFailed = [&](const error& e) {
    return failed(format(
        "The write to %s failed (%s). The set before is saved as backup %s; check it with `list %s` and, if anything "
        "is lost, `restore %s %s`.",
        domain, message(e), *id, domain, domain, *id));
  };
  // An answer of Namecheap's own is believed. Any other outcome leaves the
  // write made, not made or still to be made: the set read back tells.
  if (!written && !answerLost(written.error())) return writeFailed(written.error());

  result<hostSet> readBack = std::unexpected<error>(failure{});
  if (written) {
    readBack = api->getHosts(domain);
  } else {
    lostWrite settled = settleLostWrite(*this, domain, next, c, written.error());
    switch (settled.Verdict) {
      case lostWrite::verdict::made:
        readBack = std::move(settled.ReadBack);
        break;
      case lostWrite::verdict::refused:
        return writeFailed(settled.Lost);
      case lostWrite::verdict::readFailed:
        return notKnown(format(
            "Namecheap's answer to the write of %s was lost (%s), and reading the set back failed too (%s), so it is "
            "not known whether the write was made. The set before is saved as backup %s; check it with `list %s` and, "
            "if anything is lost, `restore %s %s`.",
            domain, message(settled.Lost), message(settled.ReadBack.error()), *id, domain, domain, *id));
      case lostWrite::verdict::neither:
        return notKnown(format(
            "Namecheap's answer to the write of %s was lost (%s), and reading the set back shows neither the set "
            "before nor the set written. Namecheap now holds (%d records):\n%s\nThe set before is saved as backup %s; "
            "check it with `list %s` and, if anything is lost, `restore %s %s`.",
            domain, message(settled.Lost), settled.ReadBack->Records.size(), lines(settled.ReadBack->Records), *id,
            domain, domain, *id));
      case lostWrite::verdict::stillBefore:
        return notKnown(format(
            "Namecheap's answer to the write of %s was lost (%s), also when the same set was written again, and "
            "reading the set back still shows the set before, so it is not known whether the write will yet be made. "
            "The set before is saved as backup %s; check it with `list %s` in a few minutes and, if anything is lost, "
            "`restore %s %s`.",
            domain, message(settled.Lost), *id, domain, domain, *id));
    }
  }
  if (!readBack) {
    const std::string reason = message(readBack.error());
    jsonOut event = changedEvent(domain, verb, c, *id, false);
    event.fields.push_back(
        {"unverified", format("reading the set back failed (%s): whether every record is there is not known", reason)});
    publish("changed", std::move(event));
    return madeUnverified(format(
        "%s was written, but reading it back failed (%s), so it is not known whether every record is still there. "
        "The set before is backup %s; check with `list %s` and restore with `restore %s %s` if anything is lost.",
        domain, reason, *id, domain, domain, *id));
  }
  const readBackDifference found = compareReadBack(c.after, readBack->Records);

  const std::string extraLines =
      found.extra.empty() ? ""
                          : format("\nNamecheap holds %d record(s) that were not written:\n%s", found.extra.size(),
                                   lines(found.extra));
  if (!found.lost.empty()) {
    jsonOut event = changedEvent(domain, verb, c, *id, false);
    event.fields.push_back({"unverified", format("reading the set back shows %d record(s) missing: %s",
                                                 found.lost.size(), join(texts(found.lost), "; "))});
    if (!found.extra.empty()) event.fields.push_back({"extra", texts(found.extra)});
    publish("changed", std::move(event));
    return madeUnverified(format(
        "%s was written, but reading it back shows %d record(s) missing:\n%s%s\nThe set before is backup %s; "
        "`restore %s %s` puts it back.",
        domain, found.lost.size(), lines(found.lost), extraLines, *id, domain, *id));
  }

  // The change is written and verified: a slow confirmation must not keep
  // other changes of this domain waiting.
  unlockDomain();

  const confirmation confirmed = confirm(domain, c);
  jsonOut event = changedEvent(domain, verb, c, *id, std::ranges::all_of(confirmed.expected, &expectation::live));
  if (!found.extra.empty()) event.fields.push_back({"extra", texts(found.extra)});
  publish("changed", std::move(event));
  publishRecords(domain, *id, confirmed);

  return format(
      "%s: %s%s\nBackup %s holds the set before; `restore %s %s` puts it back.\nNow (%d records, every earlier record "
      "checked present):\n%s%s\n%s",
      domain, summary, mailLine, *id, domain, *id, readBack->Records.size(), lines(readBack->Records), extraLines,
      confirmed.report);
}

}  // namespace nc
