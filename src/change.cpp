// The guarded read of a domain's set, and the apply pipeline that turns a
// computed change into its outcome, step by step: nothing to do, a refused
// mail switch, a dry run, or the backup, the write, the settling of a write
// whose outcome is unknown, the read-back and the confirmation.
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
#include "tries.h"
#include "wait_bounds.h"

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
    return refuse(refusedFor(
        format("%s is not in this member's domains setting, but %s is, and %s is a host of it", domain, *parent, host),
        format("Name the domain and the host apart, such as `list %s` or `ensure %s A %s <address>`.", *parent, *parent,
               host)));
  }
  // Without credentials a call could only fail, and would still count against
  // the account's limit.
  if (sec.APIUser.empty() || sec.APIKey.empty())
    return refuse(refusedFor(
        "no Namecheap API user and API key are bound: a person binds a Namecheap API-key connection (API user, API "
        "key, Whitelisted IP) to this member's `namecheap` slot; the connection is added and assigned to the team in "
        "Team settings, Connections, then runs setup"));
  auto set = api->getHosts(domain);
  if (!set) {
    // A refusal already speaks to the person; it only lacks the closing sentence.
    if (const auto* r = std::get_if<refusal>(&set.error())) return refuse(closedUnchanged(*r));
    // The read was tried again already: advice fits only what it names.
    const apiError* a = asApiError(set.error());
    if (a != nullptr && a->Failure == callFailure::callLimit)
      return refuse(refusedAfter(format("%s's records could not be read: %s", domain, a->Error()), "Try again later."));
    if (a != nullptr && a->passing())
      return refuse(refusedAfter(
          format("%s's records could not be read: Namecheap did not answer properly (%s)", domain, a->Error()),
          "Try again in a few minutes."));
    if (a != nullptr && a->setupProblem())
      return refuse(refusedAfter(format("%s's records could not be read (%s)", domain, a->Error()),
                                 "Run setup to see what is missing."));
    return refuse(refusedAfter(format("%s's records could not be read (%s)", domain, message(set.error()))));
  }
  // Records of a domain served elsewhere are not Namecheap's to change: a write
  // there would have no effect.
  if (!set->OurDNS)
    return refuse(
        refusedFor(format("%s does not use Namecheap DNS, so its records are not Namecheap's to change", domain)));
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
        return refuse(refusedFor(
            format("%s's mail setting is %s, so Namecheap forwards its mail through its MXE record (%s). This change "
                   "would switch it to %s, and the MXE record would stay but forward nothing, so it is not made",
                   domain, current, r.String(), orNone(next)),
            "A person who means to move the domain's mail to MX records changes its mail setting in Namecheap (Domain "
            "List, Manage, Advanced DNS, Mail Settings) from MXE to custom MX first, then sends the change again."));
  const std::string name = managedMail(current);
  if (name.empty()) return {};
  return refuse(refusedFor(
      format("%s's mail setting is %s (%s), so Namecheap serves its mail records itself. This change would switch it "
             "to %s and stop them, so it is not made",
             domain, name, current, orNone(next)),
      "A person who means to move the domain's mail changes its mail setting in Namecheap (Domain List, Manage, "
      "Advanced DNS, Mail Settings) first."));
}

// --- The apply pipeline --------------------------------------------------------------

namespace {

using namespace std::chrono_literals;

// A step's value, or the outcome that ends the pipeline there.
template <class T>
using step = std::expected<T, outcome>;

template <class Alternative>
std::unexpected<outcome> endWith(Alternative a) {
  return std::unexpected<outcome>(std::in_place, std::move(a));
}

// --- Comparing a set read back --------------------------------------------------

// Whether two records are alike in every field a write gives them: as `same`
// compares (type, host, value by its normal form, MX preference), and the TTL
// as written.
bool alikeAsWritten(const record& a, const record& b) { return same(a, b) && writtenTTL(a) == writtenTTL(b); }

// Whether `held` is exactly the set `wanted`, every field compared.
bool holdsExactly(const std::vector<record>& wanted, const std::vector<record>& held) {
  return wanted.size() == held.size() && missingAsWritten(wanted, held).empty();
}

// The records of a list but those Namecheap keeps itself under the mail
// setting written: whether they stand as written is Namecheap's affair, and
// no read-back judges them.
std::vector<record> ownRecords(const std::vector<record>& records, std::string_view emailType) {
  if (managedMail(emailType).empty()) return records;
  std::vector<record> own;
  own.reserve(records.size());
  for (const record& r : records)
    if (descriptor(r.Type).mailSetting.empty()) own.push_back(r);
  return own;
}

// Whether the set read back holds every record written, beside what
// Namecheap may put there on its own (the parking records of a set written
// empty).
bool holdsWritten(const change& c, std::string_view emailType, const std::vector<record>& held) {
  return missingAsWritten(ownRecords(c.after, emailType), ownRecords(held, emailType)).empty();
}

// The record held at a changed record's place with other fields, if any: the
// old one as it was (a change Namecheap answered as made but did not make),
// or one with the new or the old value and another TTL or preference.
std::vector<record>::iterator heldInstead(std::vector<record>& extra, const record& old, const record& now) {
  auto at = std::ranges::find_if(extra, [&](const record& r) { return alikeAsWritten(r, old); });
  if (at == extra.end()) at = std::ranges::find_if(extra, [&](const record& r) { return same(r, now); });
  if (at == extra.end()) at = std::ranges::find_if(extra, [&](const record& r) { return same(r, old); });
  return at;
}

// The records a change takes away whose being held after the write is a
// fault: those it removes, beside Namecheap's parking records where the set
// is written empty (Namecheap puts them back there itself), and the old
// forms of those it changes, which `differenceOf` adds.
std::vector<record> takenAwayBy(const change& c, std::string_view domain, std::string_view emailType) {
  std::vector<record> gone;
  for (const record& r : ownRecords(c.removed, emailType))
    if (!c.after.empty() || !isParking(r, domain)) gone.push_back(r);
  return gone;
}

// The set read back compared with the change both ways, every field
// compared: records written and not held, held and not written, and among
// those, what the change took away and is still there, and each changed
// record held with other fields.
readBackDifference differenceOf(const change& c, std::string_view domain, std::string_view emailType,
                                const std::vector<record>& held) {
  const std::vector<record> written = ownRecords(c.after, emailType);
  const std::vector<record> readBack = ownRecords(held, emailType);
  readBackDifference d{missingAsWritten(written, readBack), missingAsWritten(readBack, written), {}, {}};
  std::vector<record> takenAway = takenAwayBy(c, domain, emailType);
  for (const auto& [old, now] : c.changed) {
    const auto lost = std::ranges::find(d.lost, now);
    const auto instead = lost == d.lost.end() ? d.extra.end() : heldInstead(d.extra, old, now);
    // One Namecheap keeps itself is never among the records read back
    // that are judged, so it is never found still held.
    if (instead == d.extra.end()) {
      takenAway.push_back(old);
      continue;
    }
    d.otherwise.push_back({now, *instead});
    d.lost.erase(lost);
    d.extra.erase(instead);
  }
  std::vector<record> beyond = missingAsWritten(d.extra, takenAway);
  d.kept = missingAsWritten(d.extra, beyond);
  d.extra = std::move(beyond);
  return d;
}

// The set read back after a write that was made (or answered as made)
// compared with the change: anything the change did not do ends it made but
// not verified; what Namecheap holds beyond the set written (its parking
// records in a set written empty, say) is named.
step<std::vector<record>> verifyReadBack(const change& c, std::string_view domain, std::string_view emailType,
                                         const std::string& backupId, const hostSet& held) {
  readBackDifference found = differenceOf(c, domain, emailType, held.Records);
  if (!found.lost.empty() || !found.kept.empty() || !found.otherwise.empty())
    return endWith(madeUnverified{c, backupId, std::move(found)});
  return std::move(found.extra);
}

// The switch of the mail setting a change writes, if it switches it.
std::optional<mailChange> mailChangeOf(std::string_view current, std::string_view next) {
  if (sameSetting(next, current)) return std::nullopt;
  return mailChange{std::string(current), std::string(next)};
}

// The set read back after a write that was made; a read that failed ends the
// change made but not verified.
step<hostSet> heldAfterWrite(result<hostSet> readBack, const change& c, const std::string& backupId) {
  if (!readBack) return endWith(madeUnverified{c, backupId, readBackFailed{std::move(readBack.error())}});
  return std::move(*readBack);
}

// --- Settling a write whose outcome is unknown ------------------------------------

// After a write whose answer was lost the domain stays locked until
// `lateWriteBound` (wait_bounds.h) after its answer was given up on. The
// client sends a write only while that wait and one read after it fit in
// the command's bound, so the wait is always kept whole.

// The pauses before the set is read back after a write of unknown outcome:
// a passing fault has passed, and a write Namecheap carries out a few
// seconds late shows, within them.
// They are the waits between the tries of a call, for the same faults.
constexpr std::chrono::seconds firstLook = waitBeforeSecondTry;
constexpr std::chrono::seconds secondLook = waitBeforeThirdTry;

// What became of one send of the write.
enum class sent {
  made,          // answered as made
  lost,          // its answer was lost: it may have been made, or be made late, or never
  unknownError,  // Namecheap answered its unknown error: made or not, the set read back tells
  refused,       // not made: Namecheap answered an error of its own, or it never went out
};

sent whatBecameOf(const result<void>& written) {
  if (written) return sent::made;
  if (answerLost(written.error())) return sent::lost;
  const apiError* a = asApiError(written.error());
  if (a != nullptr && a->unknownError()) return sent::unknownError;
  return sent::refused;
}

// A call not made since it could not end within the bound on waiting.
bool missedTheBound(const error& e) {
  const apiError* a = asApiError(e);
  return a != nullptr && a->Failure == callFailure::outOfTime;
}

// The settling of a write whose outcome is unknown, as far as it has come.
struct settling {
  plugin& p;
  std::string_view domain;
  std::string_view emailType;
  const change& c;
  const std::string& backupId;
  error first;                          // the first write's failure
  std::optional<error> again = std::nullopt;  // the failure of the same set written again
  bool answeredMade = false;            // the set written again was answered as made
  std::optional<steadyPoint> lateUntil = std::nullopt;  // the end of the wait for a write whose answer was lost
};

void answerLostNow(settling& s) { s.lateUntil = s.p.time.monotonic() + lateWriteBound; }

// What a set read back during the settling shows.
enum class shows { unread, before, written, neither };

struct sighting {
  shows what = shows::unread;
  result<hostSet> read;
};

sighting lookAt(const settling& s) {
  result<hostSet> read = s.p.api->getHosts(s.domain);
  if (!read) return {shows::unread, std::move(read)};
  if (holdsExactly(s.c.before, read->Records)) return {shows::before, std::move(read)};
  if (holdsWritten(s.c, s.emailType, read->Records)) return {shows::written, std::move(read)};
  return {shows::neither, std::move(read)};
}

// The end of a change whose write is not known to be made, from what the set
// read back last showed.
std::unexpected<outcome> notKnown(settling& s, sighting last) {
  std::variant<readBackFailed, heldNeither, heldBefore> seen = heldBefore{};
  if (last.what == shows::unread) seen = readBackFailed{std::move(last.read.error())};
  if (last.what == shows::neither) seen = heldNeither{std::move(last.read->Records)};
  return endWith(writeNotKnown{s.backupId, std::move(s.first), std::move(seen), std::move(s.again)});
}

// What became of the first write, as a clause: "Namecheap's answer to the
// write was lost (…)", with `of` naming the domain after "write".
std::string firstAnswerWords(const settling& s, sent first, std::string_view of) {
  return format(first == sent::lost ? "Namecheap's answer to the write%s was lost (%s)"
                                    : "Namecheap's answer to the write%s was an error that may pass (%s)",
                of, message(s.first));
}

// The set read back after the first write: after a short pause, and after
// a lost answer, while it still holds the set before, once more after a
// longer one.
sighting firstLooks(settling& s, sent first) {
  s.p.progress(format("waiting %s before reading the set of %s back: %s", durationText(firstLook), s.domain,
                      firstAnswerWords(s, first, "")));
  s.p.pause(firstLook);
  sighting seen = lookAt(s);
  if (first == sent::lost && seen.what == shows::before) {
    s.p.progress(format("%s still holds the set before the write; reading it again in %s", s.domain,
                        durationText(secondLook)));
    s.p.pause(secondLook);
    seen = lookAt(s);
  }
  if (seen.what == shows::written)
    s.p.progress(format("%s; reading the set back shows the write was made",
                        firstAnswerWords(s, first, format(" of %s", s.domain))));
  return seen;
}

// A write whose answer was lost may still be carried out: the domain stays
// locked, its lock kept alive by the pause, until the bound after the last
// such answer, and the set read then is what the change's outcome reports.
step<hostSet> lastLook(settling& s) {
  const std::chrono::nanoseconds left = *s.lateUntil - s.p.time.monotonic();
  if (left >= 1s)
    s.p.progress(format("waiting %s before reading the set of %s back once more: a write whose answer was lost may "
                        "still be carried out, so %s stays locked until %s after its answer was given up on",
                        durationText(std::chrono::round<std::chrono::seconds>(left)), s.domain, s.domain,
                        durationText(lateWriteBound)));
  if (left > 0ns) s.p.pause(left);
  sighting seen = lookAt(s);
  if (seen.what == shows::written || (s.answeredMade && seen.what != shows::unread)) return std::move(*seen.read);
  if (s.answeredMade) return endWith(madeUnverified{s.c, s.backupId, readBackFailed{std::move(seen.read.error())}});
  return notKnown(s, std::move(seen));
}

// A write whose outcome is unknown is read back before anything else is
// decided, and never called failed on a guess. The set written shows it
// made. While the set before is still held, the same whole set is written
// once more, under the same lock: at most two writes for one change. Once
// an answer was lost, the outcome waits for the bound on a late write, so
// that no answer to a later send makes it failed; after Namecheap's unknown
// error twice, the set before still held makes it failed in Namecheap's own
// words.
step<hostSet> settle(settling& s, sent first) {
  sighting seen = firstLooks(s, first);
  if (seen.what == shows::written) return std::move(*seen.read);
  if (seen.what != shows::before) return s.lateUntil ? lastLook(s) : notKnown(s, std::move(seen));

  s.p.progress(format("%s still holds the set before the write; writing the same set again", s.domain));
  result<void> again = s.p.api->setHosts(s.domain, s.emailType, s.c.after);
  const sent second = whatBecameOf(again);
  if (!again) s.again = std::move(again.error());
  if (second == sent::lost) answerLostNow(s);
  s.answeredMade = second == sent::made;
  if (s.lateUntil) return lastLook(s);
  // The first write was sent: one that cannot be sent again within the
  // command's bound leaves it not known, never failed.
  if (!again && missedTheBound(*s.again)) return notKnown(s, std::move(seen));
  // Namecheap answered both writes.
  if (second == sent::made) return heldAfterWrite(s.p.api->getHosts(s.domain), s.c, s.backupId);
  if (second == sent::refused) return endWith(writeRefused{s.backupId, std::move(*s.again)});
  s.p.progress(format("waiting %s before reading the set of %s back: Namecheap's answer to the same set written "
                      "again was an error that may pass too (%s)",
                      durationText(firstLook), s.domain, message(*s.again)));
  s.p.pause(firstLook);
  seen = lookAt(s);
  if (seen.what == shows::written) return std::move(*seen.read);
  if (seen.what == shows::before) return endWith(writeRefused{s.backupId, std::move(*s.again)});
  return notKnown(s, std::move(seen));
}

// The write, and the set read back once it is made. An answer of
// Namecheap's own is believed, but for its unknown error; any other leaves
// the write made, not made or still to be made, and the set read back
// tells.
step<hostSet> writeSet(plugin& p, std::string_view domain, std::string_view emailType, const change& c,
                       const std::string& backupId) {
  result<void> written = p.api->setHosts(domain, emailType, c.after);
  const sent first = whatBecameOf(written);
  if (first == sent::made) return heldAfterWrite(p.api->getHosts(domain), c, backupId);
  if (first == sent::refused) return endWith(writeRefused{backupId, std::move(written.error())});
  settling s{p, domain, emailType, c, backupId, std::move(written.error())};
  if (first == sent::lost) answerLostNow(s);
  return settle(s, first);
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
  auto extra = verifyReadBack(c, domain, next, *id, *held);
  if (!extra) return std::move(extra.error());

  // The change is written and verified: a slow confirmation must not keep
  // other changes of this domain waiting.
  unlockDomain();
  confirmation confirmed = confirm(domain, c);
  return madeVerified{c, std::move(mail), *id, std::move(held->Records), std::move(*extra), std::move(confirmed)};
}

}  // namespace nc
