// Backups: one JSON file per saved set under the working directory, created
// exclusively and flushed to stable storage before the write it guards.
#include "backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>

#include "json.h"
#include "main.h"
#include "text.h"

namespace nc {

namespace {

constexpr std::string_view notSaved =
    "Refused: the backup could not be saved in this member's workspace, so nothing was changed.";

// --- Time ---------------------------------------------------------------------

struct utcTime {
  int year;
  unsigned month, day;
  long hours, minutes, seconds;
};

utcTime utc(timePoint t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{days};
  const hh_mm_ss hms{secs - days};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
          static_cast<long>(hms.seconds().count())};
}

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

std::string joinPath(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

// Makes the entries of a directory durable. A file system that cannot sync a
// directory at all answers EINVAL; there is nothing more to be done then.
bool syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return ok;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the directory and its missing parents with permission 0700. Each new
// directory's entry in its parent is synced, so that a backup file inside it
// does not vanish with its directory after a crash.
bool makeDirectories(const std::string& path) {
  if (path.empty() || isDirectory(path)) return true;
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (parent != path && !makeDirectories(parent)) return false;
  if (::mkdir(path.c_str(), 0700) != 0) return errno == EEXIST && isDirectory(path);
  return syncDirectory(parent);
}

// Writes the whole text, then flushes and closes; false on the first failure.
bool writeDurably(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  const bool synced = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  return synced && closed;
}

bool readFile(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// --- Encoding -----------------------------------------------------------------

// Writes a value of the record form with two spaces per level, members in the
// order given.
void writeIndented(std::string& out, const jsonOut& v, int level) {
  const std::string pad(static_cast<std::size_t>(2 * (level + 1)), ' ');
  const std::string closePad(static_cast<std::size_t>(2 * level), ' ');
  switch (v.t) {
    case jsonOut::type::string:
      out += jsonString(v.s);
      return;
    case jsonOut::type::boolean:
      out += v.b ? "true" : "false";
      return;
    case jsonOut::type::integer:
      out += std::to_string(v.i);
      return;
    case jsonOut::type::stringList:
      if (v.list.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t k = 0; k < v.list.size(); ++k) {
        out += pad + jsonString(v.list[k]);
        out += k + 1 < v.list.size() ? ",\n" : "\n";
      }
      out += closePad + "]";
      return;
    case jsonOut::type::object:
      if (v.fields.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      for (std::size_t k = 0; k < v.fields.size(); ++k) {
        out += pad + jsonString(v.fields[k].name) + ": ";
        writeIndented(out, v.fields[k].value, level + 1);
        out += k + 1 < v.fields.size() ? ",\n" : "\n";
      }
      out += closePad + "}";
      return;
  }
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

bool readRecord(const jsonValue& v, record& r) {
  if (v.isNull()) return true;
  if (v.t != jsonValue::type::object) return false;
  for (const auto& m : v.members) {
    bool ok = true;
    switch (matchField(m.name, {"type", "host", "value", "mxpref", "ttl"})) {
      case 0: ok = readText(m.value, r.Type); break;
      case 1: ok = readText(m.value, r.Host); break;
      case 2: ok = readText(m.value, r.Value); break;
      case 3: ok = readInteger(m.value, r.MXPref); break;
      case 4: ok = readInteger(m.value, r.TTL); break;
      default: break;
    }
    if (!ok) return false;
  }
  return true;
}

bool readRecords(const jsonValue& v, std::vector<record>& records) {
  if (v.isNull()) return true;
  if (v.t != jsonValue::type::array) return false;
  records.clear();
  for (const auto& item : v.items) {
    record r;
    if (!readRecord(item, r)) return false;
    records.push_back(std::move(r));
  }
  return true;
}

}  // namespace

bool isBackupId(std::string_view id) {
  // RE2's \d is ASCII only.
  static const RE2 pattern(R"(\d{8}T\d{6}Z(-\d{1,3})?)");
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), pattern);
}

std::string encodeBackup(const backup& b) {
  std::string out = "{\n";
  auto member = [&out](std::string_view name, const std::string& value) {
    out += "  " + jsonString(name) + ": " + jsonString(value) + ",\n";
  };
  member("id", b.ID);
  member("domain", b.Domain);
  member("takenAt", b.TakenAt);
  member("command", b.Command);
  member("emailType", b.EmailType);
  out += "  \"records\": ";
  if (b.Records.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t k = 0; k < b.Records.size(); ++k) {
      out += "    ";
      writeIndented(out, recordJson(b.Records[k]), 2);
      out += k + 1 < b.Records.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += "\n}\n";
  return out;
}

std::expected<backup, std::string> decodeBackup(std::string_view text) {
  auto v = parseJson(text);
  if (!v) return decodeError(v.error());
  backup b;
  if (v->isNull()) return b;
  if (v->t != jsonValue::type::object) return decodeError("a backup is a JSON object");
  for (const auto& m : v->members) {
    bool ok = true;
    switch (matchField(m.name, {"id", "domain", "takenAt", "command", "emailType", "records"})) {
      case 0: ok = readText(m.value, b.ID); break;
      case 1: ok = readText(m.value, b.Domain); break;
      case 2: ok = readText(m.value, b.TakenAt); break;
      case 3: ok = readText(m.value, b.Command); break;
      case 4: ok = readText(m.value, b.EmailType); break;
      case 5: ok = readRecords(m.value, b.Records); break;
      default: break;
    }
    if (!ok) return decodeError(format("member %q has the wrong kind of value", m.name));
  }
  return b;
}

std::string plugin::backupDir(std::string_view domain) const {
  return joinPath(joinPath(dir, "namecheap-backups"), domain);
}

result<std::string> plugin::saveBackup(std::string_view domain, std::string_view verb, const hostSet& set) {
  const std::string where = backupDir(domain);
  if (!makeDirectories(where)) return refuse(format(notSaved));

  // The id and takenAt come from this one reading.
  const utcTime taken = utc(time.now());
  const std::string stem = idStem(taken);

  std::string id, path;
  int fd = -1;
  for (int attempt = 1; attempt <= 999 && fd < 0; ++attempt) {
    id = attempt == 1 ? stem : stem + "-" + std::to_string(attempt);
    path = joinPath(where, id + ".json");
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return refuse(format(notSaved));
  }
  if (fd < 0) return refuse(format(notSaved));

  const backup b{id, std::string(domain), rfc3339(taken), std::string(verb), set.EmailType, set.Records};
  // Only a backup that would survive a crash may guard a write: the file's
  // bytes and its name in the directory are both flushed.
  if (!writeDurably(fd, encodeBackup(b)) || !syncDirectory(where)) {
    ::unlink(path.c_str());
    return refuse(format(notSaved));
  }
  return id;
}

result<backup> plugin::loadBackup(std::string_view domain, std::string_view id) {
  if (!isBackupId(id))
    return refuse(format(
        "Refused: %q is not a backup id; a backup id looks like 20260101T120000Z, as a change answers it. Nothing "
        "was changed.",
        id));
  std::string text;
  if (!readFile(joinPath(backupDir(domain), std::string(id) + ".json"), text))
    return refuse(format("Refused: there is no backup %s for %s in this member's workspace. Nothing was changed.", id,
                         domain));
  auto b = decodeBackup(text);
  if (!b || b->Domain != domain)
    return refuse(format("Refused: backup %s for %s could not be read. Nothing was changed.", id, domain));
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
