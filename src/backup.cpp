// Backups: one JSON file per saved set under the working directory, created
// under their ids only once flushed whole to stable storage, before the write
// they guard.
#include "backup.h"

#include <dirent.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "api.h"
#include "files.h"
#include "json.h"
#include "lock.h"
#include "plugin.h"
#include "text.h"

namespace nc {

namespace {

// --- Time ---------------------------------------------------------------------

// 20260101T120000Z
std::string idStem(const utcTime& u) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02ld%02ld%02ldZ", u.year, u.month, u.day, u.hours, u.minutes,
                u.seconds);
  return buf;
}

// RFC 3339 in UTC without fractions: 2026-01-01T12:00:00Z
std::string rfc3339(const utcTime& u) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", u.year, u.month, u.day, u.hours, u.minutes,
                u.seconds);
  return buf;
}

// --- Files --------------------------------------------------------------------

// The largest backup this program can write. A set comes from a getHosts
// answer of at most 4 MiB (the client's answer limit). In a backup each host
// element becomes a record whose frame (indent, member names, quotes, the
// numbers) takes at most 160 bytes beside its texts, and each byte of a text
// at most six (">" becomes \u003e; case mapping grows a character by half at
// most). The shortest element, <host/>, has seven bytes, so the frames give
// at most 160/7 bytes per byte of the answer and the texts at most six; with
// the head of the file (id, domain, times, verb) that stays under 96 MiB.
// Anything longer was not written by this program.
constexpr std::size_t backupLimit = 96 * 1024 * 1024;

// Writes the backup under a temporary name, flushed, and only then gives it
// its id with link(2), which fails when the id is taken, as an exclusive
// creation does. The id is written inside the file, so a name lost to a race
// means the content is rewritten for the next one. Gives the id, or nothing;
// no temporary file is left behind either way.
std::optional<std::string> writeBackup(const std::string& where, const std::string& stem, backup b) {
  std::string temporary;
  // The dot keeps the name from ever matching a backup id.
  fileDescriptor fd = createTemporary(where, ".backup-", temporary);
  if (!fd) return std::nullopt;
  std::optional<std::string> saved;
  for (int attempt = 1; attempt <= 999; ++attempt) {
    const std::string id = attempt == 1 ? stem : stem + "-" + std::to_string(attempt);
    const std::string path = joinPath(where, id + ".json");
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) continue;  // taken: no need to write for it
    b.ID = id;
    const std::string text = encodeBackup(b);
    // Only a backup that would survive a crash may guard a write: the bytes
    // are flushed before the name appears.
    if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0 || !writeAll(fd.get(), text) ||
        ::fsync(fd.get()) != 0)
      break;
    if (::link(temporary.c_str(), path.c_str()) == 0) {
      saved = id;
      break;
    }
    if (errno != EEXIST) break;
  }
  const bool closed = fd.close();
  ::unlink(temporary.c_str());
  if (saved && (!closed || !syncDirectory(where))) {
    // The name is ours: it was linked from our own file a moment ago.
    ::unlink(joinPath(where, *saved + ".json").c_str());
    return std::nullopt;
  }
  return saved;
}

// --- Decoding -----------------------------------------------------------------

using decodeError = std::unexpected<std::string>;

// A text member: null leaves the field as it is, any other kind is an error.
bool readText(const jsonValue& v, std::string& field) {
  if (v.isNull()) return true;
  if (v.t != jsonValue::type::string) return false;
  field = v.text;
  return true;
}

bool readInteger(const jsonValue& v, long long& field) {
  if (v.isNull()) return true;
  if (v.t != jsonValue::type::number || !v.integral) return false;
  field = v.integer;
  return true;
}

bool readFlag(const jsonValue& v, bool& field) {
  if (v.isNull()) return true;
  if (v.t != jsonValue::type::boolean) return false;
  field = v.boolean;
  return true;
}

bool readRecord(const jsonValue& v, record& r) {
  if (v.isNull()) return true;
  if (v.t != jsonValue::type::object) return false;
  for (const auto& m : v.members) {
    bool ok = true;
    switch (matchField(m.name, {"type", "host", "value", "mxpref", "ttl", "ddns"})) {
      case 0: ok = readText(m.value, r.Type); break;
      case 1: ok = readText(m.value, r.Host); break;
      case 2: ok = readText(m.value, r.Value); break;
      case 3: ok = readInteger(m.value, r.MXPref); break;
      case 4: ok = readInteger(m.value, r.TTL); break;
      case 5: ok = readFlag(m.value, r.DDNS); break;
      default: break;
    }
    if (!ok) return false;
  }
  return true;
}

// Unlike the other members, the record list must stand there: a backup read
// as an empty set would have `restore` remove every record of the domain.
bool readRecords(const jsonValue& v, std::vector<record>& records) {
  if (v.t != jsonValue::type::array) return false;
  records.clear();
  for (const auto& item : v.items) {
    record r;
    if (!readRecord(item, r)) return false;
    records.push_back(std::move(r));
  }
  return true;
}

// --- Restoring ------------------------------------------------------------------

// A host element of a getHosts answer with every text and number left empty.
// Namecheap's answers carry all these attributes on every host (with a HostId,
// an MXPref even for other types, and flags that are never empty).
constexpr std::string_view emptyHostElement =
    R"(<host HostId="" Name="" Type="" Address="" MXPref="" TTL="" AssociatedAppTitle="" FriendlyName="" )"
    R"(IsActive="true" IsDDNSEnabled="false" />)";

// The fewest bytes the record's host element can take in the answer that
// reads the set back: the empty element, the host, type and value once each
// (escaping only lengthens them; the host as the backup holds it, as it is
// written), and the digits of the numbers a write sends. Neither the
// indentation, the line breaks, the HostId's digits nor the envelope around
// the hosts are counted, so a set that Namecheap has answered within the
// limit, as every saved backup was, always passes.
std::size_t leastAnswerBytes(const record& r) {
  std::size_t n = emptyHostElement.size() + r.Host.size() + r.Type.size() + r.Value.size();
  n += std::to_string(writtenTTL(r)).size();
  if (descriptor(r.Type).preference) n += std::to_string(r.MXPref).size();
  return n;
}

// The bounds of `ensure`, which are Namecheap's; a TTL of 0 (one Namecheap
// answered without a number) is written as Namecheap's automatic TTL.
bool restorableRecord(const record& r) {
  const bool ttl = r.TTL == 0 || (lowestTTL <= r.TTL && r.TTL <= highestTTL);
  const bool pref = 0 <= r.MXPref && r.MXPref <= highestPreference;
  return descriptor(r.Type).namecheap && !r.Host.empty() && !r.Value.empty() && ttl && pref;
}

}  // namespace

bool restorable(const std::vector<record>& records) {
  std::size_t answer = 0;
  for (const record& r : records) {
    if (!restorableRecord(r)) return false;
    answer += leastAnswerBytes(r);
  }
  return answer <= answerLimit;
}

error backupUnreadable(std::string_view id, std::string_view domain) {
  return refusedFor(format("backup %s for %s could not be read", id, domain));
}

bool isBackupId(std::string_view id) {
  // RE2's \d is ASCII only.
  static const RE2 pattern(R"(\d{8}T\d{6}Z(-\d{1,3})?)");
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), pattern);
}

std::string encodeBackup(const backup& b) {
  const jsonOut file{{"id", b.ID},
                     {"domain", b.Domain},
                     {"takenAt", b.TakenAt},
                     {"command", b.Command},
                     {"emailType", b.EmailType},
                     {"records", jsonList(b.Records.size(), [&b](std::size_t k) { return recordJson(b.Records[k]); })}};
  return encodeJsonIndented(file) + "\n";
}

std::expected<backup, std::string> decodeBackup(std::string_view text) {
  auto v = parseJson(text);
  if (!v) return decodeError(v.error());
  backup b;
  if (v->t != jsonValue::type::object) return decodeError("a backup is a JSON object");
  bool recordsRead = false;
  for (const auto& m : v->members) {
    bool ok = true;
    switch (matchField(m.name, {"id", "domain", "takenAt", "command", "emailType", "records"})) {
      case 0: ok = readText(m.value, b.ID); break;
      case 1: ok = readText(m.value, b.Domain); break;
      case 2: ok = readText(m.value, b.TakenAt); break;
      case 3: ok = readText(m.value, b.Command); break;
      case 4: ok = readText(m.value, b.EmailType); break;
      case 5:
        // Of two record lists, neither is known to be the set that was saved.
        if (recordsRead) return decodeError(format("member %q appears twice", m.name));
        recordsRead = true;
        ok = readRecords(m.value, b.Records);
        break;
      default: break;
    }
    if (!ok) return decodeError(format("member %q has the wrong kind of value", m.name));
  }
  if (!recordsRead) return decodeError("a backup holds its records in the member \"records\"");
  return b;
}

std::string plugin::backupDir(std::string_view domain) const {
  return joinPath(joinPath(dir, backupsDirName), domain);
}

result<std::string> plugin::saveBackup(std::string_view domain, std::string_view verb, const hostSet& set) {
  const std::string where = backupDir(domain);
  clearEarlierLock(where, domain);
  if (!makeDirectories(where)) return refuse(backupNotSaved());

  // The id and takenAt come from this one reading.
  const utcTime taken = utc(time.now());
  auto id = writeBackup(where, idStem(taken),
                        backup{"", std::string(domain), rfc3339(taken), std::string(verb), set.EmailType, set.Records});
  if (!id) return refuse(backupNotSaved());
  return std::move(*id);
}

result<backup> plugin::loadBackup(std::string_view domain, std::string_view id) {
  if (!isBackupId(id))
    return refuse(refusedFor(
        format("%q is not a backup id; a backup id looks like 20260101T120000Z, as a change answers it", id)));
  // A link to a regular file is followed (an operator may keep backups
  // elsewhere); a FIFO, a device or a directory is not a backup at all.
  const auto text = readBounded(joinPath(backupDir(domain), std::string(id) + ".json"), backupLimit, links::follow);
  if (!text && text.error() != readProblem::tooLarge)
    return refuse(refusedFor(format("there is no backup %s for %s in this member's workspace", id, domain)));
  auto b = text ? decodeBackup(*text) : std::unexpected<std::string>("larger than any backup");
  if (!b || b->Domain != domain) return std::unexpected(backupUnreadable(id, domain));
  return std::move(*b);
}

std::vector<std::string> plugin::recentBackups(std::string_view domain, std::size_t n) {
  std::vector<std::string> ids;
  DIR* d = ::opendir(backupDir(domain).c_str());
  if (d == nullptr) return ids;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() > 4 && name.ends_with(".json")) name.remove_suffix(5);
    // The kind of entry does not matter: an id is an id.
    if (isBackupId(name)) ids.emplace_back(name);
  }
  ::closedir(d);
  std::sort(ids.begin(), ids.end(), std::greater<>());
  if (ids.size() > n) ids.resize(n);
  return ids;
}

}  // namespace nc
