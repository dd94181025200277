// One system call made to fail on purpose, for the failures a test cannot
// otherwise bring about, such as a close that reports a lost write.
#pragma once

namespace nctest {

// From now on every call of the system call `number` (a __NR_ constant) in
// this process fails with `err` and is not made. It cannot be undone, so it
// is for a forked child. False when the filter could not be installed.
[[nodiscard]] bool failSystemCall(long number, int err);

}  // namespace nctest
