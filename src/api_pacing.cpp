// Call pacing across the processes of one member: the call log
// "namecheap-calls.json" in the working directory holds the times of the
// calls of the last day. A new call waits while the last minute holds the
// minute's budget (18, two under Namecheap's 20), and is refused at once when
// the hour's or the day's budget (a tenth under Namecheap's 700 and 8,000)
// has no room within that long a wait, or when room comes only past the
// deadline of the try (wait_bounds.h).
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
#include "call_limits.h"
#include "clock.h"
#include "files.h"
#include "json.h"
#include "text.h"

namespace nc {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// However the wall clock moves, every call logged before a wait began has
// left Namecheap's minute once this much real time has passed; a call whose
// room comes later than that is refused rather than kept waiting.
constexpr nanoseconds longestWait = minuteBudget.length + windowMargin;

constexpr const char* callLogName = "namecheap-calls.json";
// The lock that serialises reading, deciding and writing the log across
// processes lives beside it, so that the log keeps its plain content.
constexpr const char* lockName = "namecheap-calls.json.lock";

// The log holds the calls of one day: at most the day's budget, and a few
// more from clocks that were ahead. A stamp takes at most 20 characters and a
// comma, so the bound holds twice the day's budget of them; a longer log was
// not written by this program and counts as damaged.
constexpr std::size_t stampBytes = 21;
constexpr std::size_t callLogLimit = 512 * 1024;
static_assert(2 * dayBudget.allowed * stampBytes <= callLogLimit);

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
  text.reserve(stamps.size() * stampBytes + 2);
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(stamps[i]);
  }
  text += ']';
  const auto written = replaceWhole(path, text);
  if (written || pace.callLogUnwritable) return;
  pace.callLogUnwritable = true;
  pace.wait.progress(format("the call log %s could not be written (%s), so this member's runs cannot keep their "
                            "calls under Namecheap's limit of %s calls %s",
                            path, std::strerror(written.error()), groupedNumber(minuteBudget.allowed),
                            minuteBudget.rate));
}

long long floorDiv(long long a, long long b) {
  const long long q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The newest stamp, in milliseconds, that is `length` old or older at `now`.
long long leftBefore(timePoint now, nanoseconds length) {
  // stamp * 1e6 > now - length in nanoseconds, kept in range for any stamp.
  return floorDiv((now.time_since_epoch() - length).count(), 1'000'000);
}

// The stamps younger than the day at `now` (later ones included), sorted:
// what the log keeps.
std::vector<long long> ofTheDay(std::vector<long long> stamps, timePoint now) {
  const long long oldest = leftBefore(now, dayBudget.length);
  std::erase_if(stamps, [&](long long s) { return s <= oldest; });
  std::sort(stamps.begin(), stamps.end());
  return stamps;
}

// How many of the sorted stamps are younger than the budget's window at `now`.
std::size_t madeIn(const std::vector<long long>& sorted, const callBudget& b, timePoint now) {
  const long long oldest = leftBefore(now, b.length);
  return static_cast<std::size_t>(sorted.end() - std::upper_bound(sorted.begin(), sorted.end(), oldest));
}

// How long until `stamp` has left a window of `length`, plus the margin;
// saturated for a stamp so far ahead that the nanoseconds would overflow.
nanoseconds waitFor(long long stamp, nanoseconds length, timePoint now) {
  constexpr long long msMax = std::numeric_limits<long long>::max() / 1'000'000 - 2 * 86'400'000;
  if (stamp > msMax) return nanoseconds::max();
  const nanoseconds until = nanoseconds(stamp * 1'000'000) + length + windowMargin - now.time_since_epoch();
  return std::max(until, nanoseconds(0));
}

// The wait until a window of the budget holds fewer than `kept` of the
// sorted stamps, so that one more call keeps to it: none while it does now.
// With `kept` or more in the window, the kept-th from the end decides.
nanoseconds roomIn(const std::vector<long long>& sorted, const callBudget& b, std::size_t kept, timePoint now) {
  if (madeIn(sorted, b, now) < kept) return nanoseconds(0);
  return waitFor(sorted[sorted.size() - kept], b.length, now);
}

// The calls of the hour's or the day's budget that a call of this kind may
// take: all but the room kept for a change past its backup, or all of them.
std::size_t keptFor(const callBudget& b, const pacing& pace) {
  return static_cast<std::size_t>(pace.pastBackup ? b.kept() : b.kept() - callsAfterBackup);
}

constexpr const callBudget* longBudgets[] = {&hourBudget, &dayBudget};

// The hour's or the day's budget that has no room for a call of this kind,
// with the wait until it has (the longer, where both are spent).
struct longRoom {
  const callBudget* budget = nullptr;
  nanoseconds wait{0};
};

longRoom roomOfTheLongBudgets(const std::vector<long long>& sorted, const pacing& pace, timePoint now) {
  longRoom room;
  for (const callBudget* b : longBudgets) {
    const nanoseconds wait = roomIn(sorted, *b, keptFor(*b, pace), now);
    if (wait > room.wait) room = {b, wait};
  }
  return room;
}

apiError budgetSpent(const callBudget& b, const std::vector<long long>& sorted, const pacing& pace, timePoint now,
                     nanoseconds wait) {
  apiError e = callFailed(callFailure::overBudget, callOutcome::notSent);
  const auto until = wait == nanoseconds::max() ? timePoint::max()
                                                : now + std::chrono::ceil<std::chrono::seconds>(wait);
  e.Budget = {&b, static_cast<long long>(madeIn(sorted, b, now)), static_cast<long long>(keptFor(b, pace)), until};
  return e;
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

// Whether one more call of this kind keeps to every budget now.
bool roomNow(const std::vector<long long>& sorted, const pacing& pace, timePoint now) {
  return madeIn(sorted, minuteBudget, now) < static_cast<std::size_t>(minuteBudget.kept()) &&
         roomOfTheLongBudgets(sorted, pace, now).budget == nullptr;
}

}  // namespace

result<long long> waitForCallRoom(pacing& pace) {
  const clock& time = pace.time;
  const std::string path = joinPath(pace.dir, callLogName);
  const std::string lockPath = joinPath(pace.dir, lockName);
  const auto minuteKept = static_cast<std::size_t>(minuteBudget.kept());

  // When the present wait began, on the monotonic clock, and the stamps of
  // the minute that stood then; and the stamps known to have left
  // Namecheap's minute in real time.
  std::optional<steadyPoint> waitBegan;
  std::vector<long long> standingThen;
  std::vector<long long> expired;

  for (;;) {
    nanoseconds wait{0};
    const callBudget* decides = &minuteBudget;
    {
      logLock held(lockPath);
      const timePoint now = time.now();
      std::vector<long long> stamps = ofTheDay(readStamps(path), now);
      if (waitBegan && time.monotonic() - *waitBegan >= longestWait) {
        // The calls that stood when the wait began have all left Namecheap's
        // minute in real time, whatever the wall clock says now (it may have
        // been stepped back). Calls logged since do count.
        expired.insert(expired.end(), standingThen.begin(), standingThen.end());
        waitBegan.reset();
      }
      // Such a call is kept for the hour and the day as one just out of the
      // minute: in the wall clock's own time, it was made at least that long
      // ago.
      const long long minuteAgo = leftBefore(now, minuteBudget.length);
      for (const long long old : expired)
        if (const auto it = std::find(stamps.begin(), stamps.end(), old); it != stamps.end() && *it > minuteAgo)
          *it = minuteAgo;
      std::sort(stamps.begin(), stamps.end());

      const longRoom spent = roomOfTheLongBudgets(stamps, pace, now);
      if (spent.budget != nullptr && spent.wait > longestWait)
        return std::unexpected(budgetSpent(*spent.budget, stamps, pace, now, spent.wait));
      const std::size_t inMinute = madeIn(stamps, minuteBudget, now);
      if (inMinute < minuteKept && spent.budget == nullptr) {
        const long long stamp = epochMillis(now);
        stamps.insert(std::upper_bound(stamps.begin(), stamps.end(), stamp), stamp);
        writeStamps(pace, path, stamps);
        return stamp;
      }
      if (!waitBegan) {
        waitBegan = time.monotonic();
        standingThen.assign(stamps.end() - static_cast<std::ptrdiff_t>(inMinute), stamps.end());
      }
      // With 18 or more in the minute, the eighteenth from the end decides:
      // once it has left, 17 remain and this call makes 18. The wall clock
      // decides the wait, but no stamp holds a call back for longer than a
      // minute and its margin of real time.
      if (inMinute >= minuteKept) {
        const nanoseconds spentWaiting = time.monotonic() - *waitBegan;
        wait = std::min(roomIn(stamps, minuteBudget, minuteKept, now), longestWait - spentWaiting);
      }
      if (spent.wait > wait) wait = spent.wait, decides = spent.budget;
      // A call that could only go out past its deadline is not made: nothing
      // is gained by waiting for it.
      if (pace.deadline && time.monotonic() + wait > pace.deadline->latestStart)
        return std::unexpected(pace.deadline->missed());
    }
    // The sleep holds no lock. Afterwards the log is read again, so that the
    // stamps other processes logged meanwhile are counted and kept. A wait
    // too short to tell of goes by unannounced.
    if (wait >= std::chrono::seconds(1))
      pace.wait.progress(format("waiting %s to stay under Namecheap's limit of %s calls %s",
                                durationText(roundedSeconds(wait)), groupedNumber(decides->allowed), decides->rate));
    pace.wait.pause(wait);
  }
}

// A resend goes out without a wait of its own: it is logged only while every
// budget has room for it, as a first request would be without waiting.
bool stampResend(pacing& pace, std::vector<long long>& stamps) {
  logLock held(joinPath(pace.dir, lockName));
  const timePoint now = pace.time.now();
  const std::string path = joinPath(pace.dir, callLogName);
  std::vector<long long> logged = ofTheDay(readStamps(path), now);
  if (!roomNow(logged, pace, now)) return false;
  const long long stamp = epochMillis(now);
  logged.insert(std::upper_bound(logged.begin(), logged.end(), stamp), stamp);
  writeStamps(pace, path, logged);
  stamps.push_back(stamp);
  return true;
}

// The room was found for the stamps' times; a later stamp only makes other
// calls wait longer, so moving them never lets a window hold more than its
// budget. Taken once the exchange has ended, the new time is never earlier
// than the request's arrival at Namecheap, however long the log took to
// write.
void restampCall(pacing& pace, const std::vector<long long>& stamps) {
  logLock held(joinPath(pace.dir, lockName));
  const timePoint now = pace.time.now();
  const long long ended = epochMillis(now);
  const std::string path = joinPath(pace.dir, callLogName);
  std::vector<long long> logged = ofTheDay(readStamps(path), now);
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
