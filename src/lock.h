// The domain lock: keeps the changes of one domain apart across the member's
// processes, so that two of them never start from the same set. It is an
// flock(2) on an empty file beside the domains' backup directories, taken by
// `plugin::lockDomain`, held from the read of the set to the end of the
// read-back after the write, and released when its descriptor is closed: by
// `plugin::unlockDomain`, by the command's guard, or by the process's end.
#pragma once

#include <string>
#include <string_view>

#include "errors.h"
#include "files.h"

namespace nc {

struct plugin;

// The held lock of one domain; holding nothing is the unlocked state.
struct domainLock {
  fileDescriptor file;  // open while the lock is held

  // Closing the descriptor releases the lock.
  void release() noexcept { file.reset(); }
  // Tells the changes waiting for the lock that its holder is alive.
  void touch() const noexcept;
};

// Holds the lock of a change command's domain from before the read of its
// set, and releases it on every way out of the command. Only a change in mode
// apply writes, and only a listed domain names a lock; any other takes none.
struct lockGuard {
  plugin& p;
  result<void> held;  // the refusal when the lock could not be taken
  lockGuard(plugin& owner, std::string_view domain);
  ~lockGuard();
  lockGuard(const lockGuard&) = delete;
  lockGuard& operator=(const lockGuard&) = delete;
};

// An earlier version kept the lock of domain D in the file D.lock beside the
// domain directories, where the directory `where` of a listed domain named
// D.lock must go. Such a file is taken away only when it is plainly that
// lock: empty, a regular file, and held by no process (an earlier version's
// change of D may still be running). Anything else stays, and the backup's
// save is then refused.
void clearEarlierLock(const std::string& where, std::string_view domain);

}  // namespace nc
