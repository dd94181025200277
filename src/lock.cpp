// The domain lock: its file, the bounded wait for a change that holds it, and
// its release on every way out of a command.
#include "lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "plugin.h"
#include "text.h"
#include "workspace.h"

namespace nc {

namespace {

// The lock stands beside the domains' backup directories under a name that
// begins with a dot, which no domain name does: it can never take the place
// of a domain's directory.
std::string domainLockName(std::string_view domain) { return "." + std::string(domain) + ".lock"; }

// A change of a domain waits this long for another change of it to end; one
// that holds the lock longer is taken to be stopped or hung. The lock is
// looked at again after each pause.
constexpr std::chrono::seconds lockWait{60};
constexpr std::chrono::milliseconds lockPause{200};

error notLocked(std::string_view domain, std::string_view cause) {
  return refusedFor(
      format("the lock that keeps changes of %s apart could not be taken in this member's workspace (%s: %s), and "
             "without it two changes at once could lose one",
             domain, joinPath(backupsDirName, domainLockName(domain)), cause),
      "A person makes sure the workspace is writable and that namecheap-backups holds no directory, link or other "
      "special file by that name; then send the same command again.");
}

// `waited` is the whole wait, from its first pause: behind a queue of changes
// that moved it can be far longer than the bound.
error heldTooLong(std::string_view domain, std::chrono::nanoseconds waited) {
  return refusedFor(format("another change of %s in this workspace is still running, or has hung, after a wait of "
                           "%d s for it to finish",
                           domain, std::chrono::round<std::chrono::seconds>(waited).count()),
                    "Send the same command again once it has finished; a hung change keeps the domain until its "
                    "process is stopped.");
}

// The domain's lock file in the working directory `dir`, opened, and the
// time it was last touched; the refusal when it cannot be used.
result<fileDescriptor> openDomainLock(const std::string& dir, std::string_view domain, timespec& touched) {
  const std::string backups = joinPath(dir, backupsDirName);
  // Created 0700 with any missing parents; an existing directory, or a link
  // to one, is used as it is. Where it cannot be made, no backup can be
  // saved either, and the change is refused as the backup would refuse it.
  if (!makeDirectories(backups)) return refuse(backupNotSaved());
  const std::string path = joinPath(backups, domainLockName(domain));
  fileDescriptor file = openLockFile(path);
  if (!file) return std::unexpected(notLocked(domain, std::strerror(errno)));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(notLocked(domain, "not a regular file"));
  touched = st.st_mtim;
  return file;
}

// Whether the lock file was touched since `touched`, which then moves on.
bool touchedSince(const fileDescriptor& file, timespec& touched) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 ||
      (st.st_mtim.tv_sec == touched.tv_sec && st.st_mtim.tv_nsec == touched.tv_nsec))
    return false;
  touched = st.st_mtim;
  return true;
}

}  // namespace

result<void> plugin::lockDomain(std::string_view domain) {
  unlockDomain();
  timespec handedOver{};
  auto file = openDomainLock(dir, domain, handedOver);
  if (!file) return std::unexpected(file.error());
  // A held lock is polled rather than waited for in flock(2), so that the
  // wait is bounded on the plugin's monotonic clock. The bound is on a wait
  // in which no change of the domain ends: each change that takes the lock
  // touches the file, so a queue of live changes that moves is waited for,
  // and only one that stands still for the whole bound is taken as hung.
  std::optional<steadyPoint> firstPause, waitBegan;
  while (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(notLocked(domain, std::strerror(errno)));
    if (!waitBegan) {
      waitBegan = firstPause = time.monotonic();
      progress(format("waiting for another change of %s in this workspace to finish", domain));
    } else if (touchedSince(*file, handedOver)) {
      waitBegan = time.monotonic();
    }
    const std::chrono::nanoseconds spent = time.monotonic() - *waitBegan;
    if (spent >= lockWait) return std::unexpected(heldTooLong(domain, time.monotonic() - *firstPause));
    time.sleep(std::min<std::chrono::nanoseconds>(lockPause, lockWait - spent));
  }
  // Tells the changes that wait that this one has begun, and so that the one
  // before it has ended; the file stays empty.
  (void)::futimens(file->get(), nullptr);
  changeLock.file = std::move(*file);
  return {};
}

// A change that held the lock has ended with it, its calls past the backup
// included.
void plugin::unlockDomain() {
  changeLock.release();
  if (api) api->pace.pastBackup = false;
}

void domainLock::touch() const noexcept {
  if (file) (void)::futimens(file.get(), nullptr);
}

void plugin::pause(std::chrono::nanoseconds d) {
  if (!changeLock.file) return time.sleep(d);
  // Well within the bound of those waiting, however late a touch is seen.
  constexpr std::chrono::seconds heartbeat{10};
  for (;;) {
    changeLock.touch();
    if (d <= std::chrono::nanoseconds::zero()) return;
    const std::chrono::nanoseconds slice = std::min<std::chrono::nanoseconds>(d, heartbeat);
    time.sleep(slice);
    d -= slice;
  }
}

lockGuard::lockGuard(plugin& owner, std::string_view domain) : p(owner) {
  if (p.cfg.Mode == mode::apply && p.cfg.listed(domain)) held = p.lockDomain(domain);
}

lockGuard::~lockGuard() { p.unlockDomain(); }

void clearEarlierLock(const std::string& where, std::string_view domain) {
  if (!domain.ends_with(".lock")) return;
  struct stat st {};
  if (::lstat(where.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return;
  const fileDescriptor file(::open(where.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return;
  struct stat opened {};
  if (::fstat(file.get(), &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
      opened.st_size == 0 && ::flock(file.get(), LOCK_EX | LOCK_NB) == 0)
    ::unlink(where.c_str());
}

}  // namespace nc
