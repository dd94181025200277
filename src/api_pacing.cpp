// Call pacing across the processes of one member: the call log
// "namecheap-calls.json" in the working directory holds the times of the
// calls of the last minute, and a new call waits while 18 of them stand in
// the window, two under Namecheap's limit of 20 calls a minute.
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api.h"
#include "clock.h"
#include "files.h"
#include "json.h"
#include "text.h"

namespace nc {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr auto window = std::chrono::seconds(60);
constexpr std::size_t callsThatWait = 18;
constexpr auto margin = milliseconds(100);
// However the wall clock moves, every call logged before a wait began has
// left Namecheap's window once this much real time has passed.
constexpr nanoseconds longestWait = window + margin;

constexpr const char* callLogName = "namecheap-calls.json";
// The lock that serialises reading, deciding and writing the log across
// processes lives beside it, so that the log keeps its plain content.
constexpr const char* lockName = "namecheap-calls.json.lock";

// The log holds the calls of one minute: at most 18 paced ones, and a few
// more from clocks that were ahead. A stamp takes at most 20 characters and
// a comma, so 64 KiB holds some three thousand of them; a longer log was not
// written by this program and counts as damaged.
constexpr std::size_t callLogLimit = 64 * 1024;

// An exclusive lock on the companion file for as long as the object lives.
// When the file cannot be opened the steps run unlocked: pacing never stops
// a call. Closing the descriptor releases the lock.
class logLock {
 public:
  explicit logLock(const std::string& path) : file_(openLockFile(path)) {
    if (!file_) return;
    while (::flock(file_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) break;
    }
  }

 private:
  fileDescriptor file_;
};

// The log as a JSON array of integers, each read straight into its value by
// the pulling reader, with no tree built: nothing when the text is anything
// else (an integer out of range, a fraction or an exponent included). A byte
// order mark is not skipped: this program never writes one.
std::optional<std::vector<long long>> decodeStamps(std::string_view text) {
  std::vector<long long> stamps;
  jsonReader r{text};
  if (!enterArray(r)) return std::nullopt;
  for (bool first = true; moreItems(r, first);) {
    jsonNumber stamp;
    if (!readNumber(r, stamp) || !stamp.integral) return std::nullopt;
    stamps.push_back(stamp.integer);
  }
  if (r.failed || !atEnd(r)) return std::nullopt;
  return stamps;
}

// A missing, unreadable, oversized or damaged log, or anything but a regular
// file (a link included: it is replaced on the next write), counts as empty.
std::vector<long long> readStamps(const std::string& path) {
  const auto text = readBounded(path, callLogLimit, links::refuse);
  if (!text) return {};
  return decodeStamps(*text).value_or(std::vector<long long>{});
}

// The log is replaced whole, never truncated in place: a process killed in
// the middle leaves the old log, not an empty or cut one. A log that cannot
// be written never stops the call, but no other run then knows of it, and
// nothing else would tell a person why calls fail with HTTP 405: said once a
// run.
void writeStamps(pacing& pace, const std::string& path, const std::vector<long long>& stamps) {
  std::string text = "[";
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(stamps[i]);
  }
  text += ']';
  const auto written = replaceWhole(path, text);
  if (written || pace.callLogUnwritable) return;
  pace.callLogUnwritable = true;
  pace.wait.progress(format("the call log %s could not be written (%s), so this member's runs cannot keep their "
                            "calls under Namecheap's limit of 20 calls a minute",
                            path, std::strerror(written.error())));
}

long long floorDiv(long long a, long long b) {
  const long long q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The stamps younger than the window at `now` (later ones included), sorted.
std::vector<long long> inWindow(std::vector<long long> stamps, timePoint now) {
  // stamp * 1e6 > now - 60 s in nanoseconds, kept in range for any stamp.
  const long long oldestKeptAfter = floorDiv((now.time_since_epoch() - window).count(), 1'000'000);
  std::erase_if(stamps, [&](long long s) { return s <= oldestKeptAfter; });
  std::sort(stamps.begin(), stamps.end());
  return stamps;
}

// How long until `stamp` has left the window, plus the margin; saturated for
// a stamp so far ahead that the nanoseconds would overflow.
nanoseconds waitFor(long long stamp, timePoint now) {
  constexpr long long msMax = std::numeric_limits<long long>::max() / 1'000'000 - 120'000;
  if (stamp > msMax) return nanoseconds::max();
  const nanoseconds until = nanoseconds(stamp * 1'000'000) + window + margin - now.time_since_epoch();
  return std::max(until, nanoseconds(0));
}

// The announced wait: whole seconds, halves away from zero.
std::chrono::seconds roundedSeconds(nanoseconds wait) {
  constexpr long long perSecond = 1'000'000'000;
  const long long ns = wait.count();
  const long long whole = ns / perSecond;
  return std::chrono::seconds(ns % perSecond >= perSecond / 2 ? whole + 1 : whole);
}

long long epochMillis(timePoint t) {
  return std::chrono::floor<milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

long long waitForCallRoom(pacing& pace) {
  const clock& time = pace.time;
  const std::string path = joinPath(pace.dir, callLogName);
  const std::string lockPath = joinPath(pace.dir, lockName);

  // When the present wait began, on the monotonic clock, and the stamps that
  // stood then; and the stamps known to have left Namecheap's window.
  std::optional<steadyPoint> waitBegan;
  std::vector<long long> standingThen;
  std::vector<long long> expired;
  auto dropOnce = [](std::vector<long long>& from, const std::vector<long long>& gone) {
    for (const long long old : gone)
      if (const auto it = std::find(from.begin(), from.end(), old); it != from.end()) from.erase(it);
  };

  for (;;) {
    nanoseconds wait{0};
    {
      logLock held(lockPath);
      const timePoint now = time.now();
      std::vector<long long> stamps = inWindow(readStamps(path), now);
      dropOnce(stamps, expired);
      if (waitBegan && time.monotonic() - *waitBegan >= longestWait) {
        // The calls that stood when the wait began have all left Namecheap's
        // window in real time, whatever the wall clock says now (it may have
        // been stepped back): they no longer count. Calls logged since do.
        dropOnce(stamps, standingThen);
        expired.insert(expired.end(), standingThen.begin(), standingThen.end());
        waitBegan.reset();
      }
      if (stamps.size() < callsThatWait) {
        const long long stamp = epochMillis(now);
        stamps.push_back(stamp);
        std::sort(stamps.begin(), stamps.end());
        writeStamps(pace, path, stamps);
        return stamp;
      }
      if (!waitBegan) {
        waitBegan = time.monotonic();
        standingThen = stamps;
      }
      // With 18 or more in the window, the eighteenth from the end decides:
      // once it has left, 17 remain and this call makes 18. The wall clock
      // decides the wait, but no stamp holds a call back for longer than a
      // minute and its margin of real time.
      const nanoseconds spent = time.monotonic() - *waitBegan;
      wait = std::min(waitFor(stamps[stamps.size() - callsThatWait], now), longestWait - spent);
    }
    // The sleep holds no lock. Afterwards the log is read again, so that the
    // stamps other processes logged meanwhile are counted and kept.
    pace.wait.progress(format("waiting %s to stay under Namecheap's limit of 20 calls a minute",
                              durationText(roundedSeconds(wait))));
    pace.wait.pause(wait);
  }
}

// A resend goes out without a wait of its own: it is logged only while the
// window has room for it, as a first request would be without waiting.
bool stampResend(pacing& pace, std::vector<long long>& stamps) {
  logLock held(joinPath(pace.dir, lockName));
  const timePoint now = pace.time.now();
  const std::string path = joinPath(pace.dir, callLogName);
  std::vector<long long> logged = inWindow(readStamps(path), now);
  if (logged.size() >= callsThatWait) return false;
  const long long stamp = epochMillis(now);
  logged.push_back(stamp);
  std::sort(logged.begin(), logged.end());
  writeStamps(pace, path, logged);
  stamps.push_back(stamp);
  return true;
}

// The room was found for the stamps' times; a later stamp only makes other
// calls wait longer, so moving them never lets a window hold more than 18.
// Taken once the exchange has ended, the new time is never earlier than the
// request's arrival at Namecheap, however long the log took to write.
void restampCall(pacing& pace, const std::vector<long long>& stamps) {
  logLock held(joinPath(pace.dir, lockName));
  const timePoint now = pace.time.now();
  const long long ended = epochMillis(now);
  const std::string path = joinPath(pace.dir, callLogName);
  std::vector<long long> logged = inWindow(readStamps(path), now);
  bool changed = false;
  for (const long long stamp : stamps) {
    // Equal stamps of other calls are interchangeable with this one.
    const auto mine = std::find(logged.begin(), logged.end(), stamp);
    if (mine == logged.end()) {
      logged.push_back(std::max(stamp, ended));  // the log was lost or damaged meanwhile: the call still counts
      changed = true;
    } else if (ended > stamp) {
      *mine = ended;
      changed = true;
    }
  }
  if (!changed) return;
  std::sort(logged.begin(), logged.end());
  writeStamps(pace, path, logged);
}

}  // namespace nc
