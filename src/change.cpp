// The guarded read of a domain's set, and the apply pipeline that turns a
// computed change into its outcome, step by step: nothing to do, a refused
// mail switch, a dry run, or the backup, the write, the settling of a lost
// write, the read-back and the confirmation.
#include "change.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "plugin.h"
#include "settings.h"
#include "text.h"

namespace nc {

// --- The guarded read ------------------------------------------------------------

std::string orNone(std::string_view text) { return text.empty() ? "none" : std::string(text); }

namespace {

// The listed domain that `name` lies below, if any: a host given as the domain.
std::optional<std::string> listedParent(const settings& cfg, std::string_view name) {
  for (std::size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1))
    if (cfg.listed(name.substr(dot + 1))) return std::string(name.substr(dot + 1));
  return std::nullopt;
}

}  // namespace

result<hostSet> plugin::readSet(std::string_view domain) {
  if (!cfg.listed(domain)) {
    const auto parent = listedParent(cfg, domain);
    if (!parent) return std::unexpected(notListed(domain));
    const std::string_view host = domain.substr(0, domain.size() - parent->size() - 1);
    return refuseUnchanged(format(
        "Refused: %s is not in this member's domains setting, but %s is, and %s is a host of it. Name the domain "
        "and the host apart, such as `list %s` or `ensure %s A %s <address>`.",
        domain, *parent, host, *parent, *parent, host));
  }
  // Without credentials a call could only fail, and would still count against
  // the account's limit.
  if (sec.APIUser.empty() || sec.APIKey.empty())
    return refuseUnchanged(format(
        "Refused: no Namecheap API user and API key are bound: a person binds a Namecheap API-key connection (API "
        "user, API key, Whitelisted IP) to this member's `namecheap` slot; the connection is added and assigned to "
        "the team in Team settings, Connections, then runs setup."));
  auto set = api->getHosts(domain);
  if (!set) {
    // A refusal already speaks to the person; it only lacks the closing sentence.
    if (isRefusal(set.error())) return refuseUnchanged(message(set.error()));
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
    return refuseUnchanged(format(
        "Refused: %s does not use Namecheap DNS, so its records are not Namecheap's to change.",
        domain));
  return set;
}

result<hostSet> plugin::setToChange(std::string_view domain) {
  // Only a set read in this run, for a domain that passed every check of
  // the read, is kept: no call is needed for it.
  if (cfg.Mode != mode::apply)
    if (auto shown = dryRunSets.find(domain); shown != dryRunSets.end()) return shown->second;
  return readSet(domain);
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

// The row of the mail type whose records the setting serves, or none.
const typeDescriptor* mailTypeOf(std::string_view setting) {
  for (const typeDescriptor& t : recordTypes)
    if (!t.mailSetting.empty() && sameSetting(setting, t.mailSetting)) return &t;
  return nullptr;
}

}  // namespace

namespace {

bool touchesMail(const change& c) {
  return std::ranges::any_of(edits(c), [](const edit& e) { return !descriptor(e.r.Type).mailSetting.empty(); });
}

}  // namespace

std::string emailType(std::string_view starting, const change& c, mailSwitching switching) {
  if (switching == mailSwitching::backupsOwn) return std::string(starting);
  // Under Namecheap's own mail the provider's MX records are listed in the
  // set while the setting stays; a change that leaves them alone keeps it.
  if (!managedMail(starting).empty() && !touchesMail(c)) return std::string(starting);
  for (const typeDescriptor& t : recordTypes)
    if (!t.mailSetting.empty() && hasType(c.after, t.name)) return std::string(t.mailSetting);
  if (mailTypeOf(starting) != nullptr) return "NONE";
  return std::string(starting);
}

bool keptByNamecheap(const record& r, std::string_view emailType) {
  return !descriptor(r.Type).mailSetting.empty() && !managedMail(emailType).empty();
}

std::string managedMail(std::string_view setting) {
  const std::string s = upper(setting);
  for (const auto& m : managedSettings)
    if (s == m.setting) return std::string(m.name);
  return "";
}

result<void> mailSwitch(std::string_view domain, std::string_view current, std::string_view next,
                        const std::vector<record>& after) {
  if (sameSetting(next, current)) return {};
  // Namecheap forwards mail through an MXE record only while the setting is
  // MXE: under another the record stays in the set but forwards nothing. (A
  // set holding MX records is always written with MX, so only MXE is ever
  // switched away from records of its own type.)
  if (const typeDescriptor* served = mailTypeOf(current))
    for (const record& r : after)
      if (r.Type == served->name)
        return refuseUnchanged(format(
            "Refused: %s's mail setting is %s, so Namecheap forwards its mail through its MXE record (%s). This "
            "change would switch it to %s, and the MXE record would stay but forward nothing, so it is not made. A "
            "person who means to move the domain's mail to MX records changes its mail setting in Namecheap (Domain "
            "List, Manage, Advanced DNS, Mail Settings) from MXE to custom MX first, then sends the change again.",
            domain, current, r.String(), orNone(next)));
  const std::string name = managedMail(current);
  if (name.empty()) return {};
  return refuseUnchanged(format(
      "Refused: %s's mail setting is %s (%s), so Namecheap serves its mail records itself. This change would switch "
      "it to %s and stop them, so it is not made. A person who means to move the domain's mail changes its mail "
      "setting in Namecheap (Domain List, Manage, Advanced DNS, Mail Settings) first.",
      domain, name, current, orNone(next)));
}

// --- The apply pipeline --------------------------------------------------------------

namespace {

// A step's value, or the outcome that ends the pipeline there.
template <class T>
using step = std::expected<T, outcome>;

template <class Alternative>
std::unexpected<outcome> endWith(Alternative a) {
  return std::unexpected<outcome>(std::in_place, std::move(a));
}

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

// The switch of the mail setting a change writes, if it switches it.
std::optional<mailChange> mailChangeOf(std::string_view current, std::string_view next) {
  if (sameSetting(next, current)) return std::nullopt;
  return mailChange{std::string(current), std::string(next)};
}

// The pauses before the set is read back after a write whose answer was
// lost: a write Namecheap carries out late (seconds after a gateway gave up
// on it) shows within them.
constexpr std::chrono::seconds firstLook{2};
constexpr std::chrono::seconds secondLook{5};

// The set read back after a write that was made; a read that failed ends the
// change made but not verified.
step<hostSet> heldAfterWrite(result<hostSet> readBack, const change& c, const std::string& backupId) {
  if (!readBack) return endWith(madeUnverified{c, backupId, readBackFailed{std::move(readBack.error())}});
  return std::move(*readBack);
}

// The records of a list but those Namecheap keeps itself under the mail
// setting written: whether they stand as written is Namecheap's affair, and
// no read-back judges them.
std::vector<record> ownRecords(const std::vector<record>& records, std::string_view emailType) {
  std::vector<record> own;
  own.reserve(records.size());
  for (const record& r : records)
    if (!keptByNamecheap(r, emailType)) own.push_back(r);
  return own;
}

// The set read back `after` a pause, following a write whose answer was
// `lost`: none while it is still exactly the set before (a write not, or not
// yet, made); the set of a write made, when it holds every record written
// beside what Namecheap may add on its own (the parking records of a set
// written empty); else the outcome that it is not known whether it was made.
std::optional<step<hostSet>> look(plugin& p, std::string_view domain, std::string_view emailType, const change& c,
                                  const std::string& backupId, std::chrono::seconds after, const error& lost) {
  p.pause(after);
  auto readBack = p.api->getHosts(domain);
  if (!readBack) return endWith(writeNotKnown{backupId, lost, readBackFailed{std::move(readBack.error())}});
  if (holdsExactly(c.before, readBack->Records)) return std::nullopt;
  if (!missing(ownRecords(c.after, emailType), ownRecords(readBack->Records, emailType)).empty())
    return endWith(writeNotKnown{backupId, lost, heldNeither{std::move(readBack->Records)}});
  return std::move(*readBack);
}

// A write whose answer was lost (no answer, one cut off or unreadable, a
// gateway's HTTP status) may have been made, may be made late, or may never
// be made. The set is read back after a short pause and, while it is still
// the set before, once more after a longer one; then the same whole set is
// written once more, under the same lock, so that a first write carried out
// late only writes the same set again. Never called failed on a guess.
step<hostSet> settleLostWrite(plugin& p, std::string_view domain, std::string_view emailType, const change& c,
                              const std::string& backupId, error lost) {
  for (int written = 1;; ++written) {
    p.progress(format("waiting %s before reading the set of %s back: Namecheap's answer to the write was lost (%s)",
                      durationText(firstLook), domain, message(lost)));
    std::optional<step<hostSet>> seen = look(p, domain, emailType, c, backupId, firstLook, lost);
    if (!seen) {
      p.progress(format("%s still holds the set before the write; reading it again in %s", domain,
                        durationText(secondLook)));
      seen = look(p, domain, emailType, c, backupId, secondLook, lost);
    }
    if (seen) {
      if (seen->has_value())
        p.progress(format("Namecheap's answer to the write of %s was lost (%s); reading the set back shows the write "
                          "was made",
                          domain, message(lost)));
      return std::move(*seen);
    }
    if (written == 2) return endWith(writeNotKnown{backupId, std::move(lost), heldBefore{}});
    p.progress(format("%s still holds the set before the write; writing the same set again", domain));
    auto again = p.api->setHosts(domain, emailType, c.after);
    if (again) return heldAfterWrite(p.api->getHosts(domain), c, backupId);
    if (!answerLost(again.error())) return endWith(writeRefused{backupId, std::move(again.error())});
    lost = std::move(again.error());
  }
}

// The write, and the set read back once it is made. An answer of
// Namecheap's own is believed; any other leaves the write made, not made or
// still to be made, and the set read back tells.
step<hostSet> writeSet(plugin& p, std::string_view domain, std::string_view emailType, const change& c,
                       const std::string& backupId) {
  auto written = p.api->setHosts(domain, emailType, c.after);
  if (written) return heldAfterWrite(p.api->getHosts(domain), c, backupId);
  if (!answerLost(written.error())) return endWith(writeRefused{backupId, std::move(written.error())});
  return settleLostWrite(p, domain, emailType, c, backupId, std::move(written.error()));
}

// The set read back compared with the set written, both ways: records
// missing end the change made but not verified; what Namecheap holds beyond
// the set written (its parking records in a set written empty, say) is named.
step<std::vector<record>> verifyReadBack(const change& c, std::string_view emailType, const std::string& backupId,
                                         const hostSet& held) {
  const std::vector<record> written = ownRecords(c.after, emailType);
  const std::vector<record> readBack = ownRecords(held.Records, emailType);
  readBackDifference found{missing(written, readBack), missing(readBack, written)};
  if (!found.lost.empty()) return endWith(madeUnverified{c, backupId, std::move(found)});
  return std::move(found.extra);
}

}  // namespace

result<outcome> plugin::apply(std::string_view verb, std::string_view domain, const hostSet& set,
                              std::string_view startingMail, const change& c, mailSwitching switching) {
  const std::string next = emailType(startingMail, c, switching);
  if (c.none()) return alreadyAsAsked{c.before.size()};
  if (switching == mailSwitching::refused)
    if (auto refused = mailSwitch(domain, set.EmailType, next, c.after); !refused)
      return std::unexpected(refused.error());
  std::optional<mailChange> mail = mailChangeOf(set.EmailType, next);
  if (cfg.Mode != mode::apply) {
    // A set written empty gets Namecheap's parking records back.
    hostSet left{next, true, c.after.empty() ? parkingRecords(domain) : c.after};
    dryRunSets.insert_or_assign(std::string(domain), std::move(left));
    return dryRun{c, std::move(mail)};
  }

  // The confirmation after the write asks the domain's servers: finding
  // them runs beside the backup and the write, off the critical path.
  lookAhead(domain);
  auto id = saveBackup(domain, verb, set);
  if (!id) return std::unexpected(id.error());
  progress(format("writing %d records for %s (backup %s)", c.after.size(), domain, *id));

  auto held = writeSet(*this, domain, next, c, *id);
  if (!held) return std::move(held.error());
  auto extra = verifyReadBack(c, next, *id, *held);
  if (!extra) return std::move(extra.error());

  // The change is written and verified: a slow confirmation must not keep
  // other changes of this domain waiting.
  unlockDomain();
  confirmation confirmed = confirm(domain, c);
  return madeVerified{c, std::move(mail), *id, std::move(held->Records), std::move(*extra), std::move(confirmed)};
}

}  // namespace nc
