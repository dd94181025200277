// Call pacing across the processes of one member: the call log
// "namecheap-calls.json" in the working directory holds the times of the
// calls of the last minute, and a new call waits while 18 of them stand in
// the window, two under Namecheap's limit of 20 calls a minute.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "api.h"
#include "json.h"
#include "main.h"
#include "text.h"

namespace nc {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr auto window = std::chrono::seconds(60);
constexpr std::size_t callsThatWait = 18;
constexpr auto margin = milliseconds(100);

constexpr const char* callLogName = "namecheap-calls.json";
// The lock that serialises reading, deciding and writing the log across
// processes lives beside it, so that the log keeps its plain content.
constexpr const char* lockName = "namecheap-calls.json.lock";

std::string inDir(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  return (std::filesystem::path(dir) / name).string();
}

// An exclusive lock on the companion file for as long as the object lives.
// When the file cannot be opened the steps run unlocked: pacing never stops
// a call.
class logLock {
 public:
  explicit logLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) break;
    }
  }
  ~logLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
  }
  logLock(const logLock&) = delete;
  logLock& operator=(const logLock&) = delete;

 private:
  int fd_ = -1;
};

std::string readFile(const std::string& path) {
  std::string data;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// A missing, unreadable or damaged log counts as empty.
std::vector<long long> readStamps(const std::string& path) {
  std::vector<long long> stamps;
  const auto value = parseJson(readFile(path));
  if (!value || value->t != jsonValue::type::array) return stamps;
  for (const jsonValue& item : value->items) {
    if (item.t != jsonValue::type::number || !item.integral) return {};
    stamps.push_back(item.integer);
  }
  return stamps;
}

void writeStamps(const std::string& path, const std::vector<long long>& stamps) {
  std::string text = "[";
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(stamps[i]);
  }
  text += ']';
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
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

long long plugin::waitForCallRoom() {
  const std::string path = inDir(dir, callLogName);
  const std::string lockPath = inDir(dir, lockName);

  for (;;) {
    nanoseconds wait{0};
    {
      logLock held(lockPath);
      const timePoint now = time.now();
      std::vector<long long> stamps = inWindow(readStamps(path), now);
      if (stamps.size() < callsThatWait) {
        const long long stamp = epochMillis(now);
        stamps.push_back(stamp);
        writeStamps(path, stamps);
        return stamp;
      }
      // With 18 or more in the window, the eighteenth from the end decides:
      // once it has left, 17 remain and this call makes 18.
      wait = waitFor(stamps[stamps.size() - callsThatWait], now);
    }
    // The sleep holds no lock. Afterwards the log is read again, so that the
    // stamps other processes logged meanwhile are counted and kept.
    progress(format("waiting %s to stay under Namecheap's limit of 20 calls a minute",
                    durationText(roundedSeconds(wait))));
    time.sleep(wait);
  }
}

// The room was found for the stamp's time; a later stamp only makes other
// calls wait longer, so moving it never lets a window hold more than 18.
void plugin::restampCall(long long stamp) {
  logLock held(inDir(dir, lockName));
  const timePoint now = time.now();
  const long long sent = epochMillis(now);
  if (sent <= stamp) return;
  const std::string path = inDir(dir, callLogName);
  std::vector<long long> stamps = inWindow(readStamps(path), now);
  // Equal stamps of other calls are interchangeable with this one.
  const auto mine = std::find(stamps.begin(), stamps.end(), stamp);
  if (mine != stamps.end()) {
    *mine = sent;
  } else {
    stamps.push_back(sent);  // the log was lost or damaged meanwhile: the call still counts
  }
  std::sort(stamps.begin(), stamps.end());
  writeStamps(path, stamps);
}

}  // namespace nc
