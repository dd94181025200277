// The run of one request: the plugin object that owns everything of a run,
// its messages on standard output, and `run`, which the process entry calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "backup.h"
#include "change.h"
#include "dns.h"
#include "errors.h"
#include "json.h"
#include "live.h"
#include "records.h"
#include "settings.h"

namespace nc {

using timePoint = std::chrono::system_clock::time_point;
using steadyPoint = std::chrono::steady_clock::time_point;

// The only way the pacing, the backups and the confirmation read or wait for
// time, so that all three can run under a fake clock. `now` is the wall clock,
// for stamps, backup ids and takenAt; `monotonic` never steps, and every bound
// on waiting is measured on it.
struct clock {
  std::function<timePoint()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<steadyPoint()> monotonic;
};

// The system's wall clock, its monotonic clock and a real sleep.
[[nodiscard]] clock systemClock();

// Where the program finds the world outside. The process entry passes the
// build's defaults; tests pass loopback fakes.
struct deployment {
  std::string productionEndpoint;
  std::string sandboxEndpoint;
  std::string addressService;
  std::string caFile;  // trusted certificates for HTTPS; empty: the system's
  authFinder findAuthServers;
  std::chrono::milliseconds httpTimeout{30000};  // one HTTP exchange, connecting and the whole answer included
  std::chrono::milliseconds dnsTimeout = deployedDNSTimeout;  // each leg of one exchange with a name server
  // Whether a run confines the process (confine.h) once it knows its working
  // directory: on for the program itself, off where a test runs `run` inside
  // its own process, which has to go on afterwards.
  bool confine = false;
};

[[nodiscard]] deployment defaultDeployment();

// Receives each message line, line feed included, in one piece.
using sink = std::function<void(std::string_view)>;

// Standard output, each line handed over at once with write(2); a failed
// write is ignored and the run goes on.
[[nodiscard]] sink standardOutput();

// Prepares the process before it reads the request: a closed standard output
// does not end it by a signal, and it leaves no core file that could carry the
// API key.
void prepareProcess();

// The forms in which the API key can stand in a written line, longest first:
// as it is, as messages quote it and as a call's form body carries it, each
// also as the JSON writer encodes it.
struct keyForms {
  std::string key;
  std::vector<std::string> forms;
};
[[nodiscard]] keyForms formsOf(std::string_view key);
// How often `formsOf` has run in this process: a run works the forms out once,
// not once a line.
[[nodiscard]] std::size_t keyFormsWorkedOut();

struct plugin {
  sink out;
  settings cfg;
  secrets sec;
  std::unique_ptr<client> api;
  std::string dir;
  clock time;
  std::chrono::nanoseconds waited{0};
  deployment env;
  int domainLockFd = -1;  // the held lock of a domain being changed, or -1
  bool callLogUnwritable = false;  // said once a run
  keyForms redaction;     // of `sec.APIKey`, worked out at the first line that could hold it
  // The run's look-ups of authoritative servers; a plugin made without one
  // asks the finder every time.
  std::unique_ptr<serverBook> authLookups;

  // --- Output (main) ---
  void emit(const jsonOut& message);
  // Writes an encoded message: the key redacted, a line feed added.
  void emitLine(std::string line);
  void progress(std::string_view status);
  void publish(std::string_view type, jsonOut payload);
  void fail(std::string text);
  void refused(std::string_view command, std::string_view domain, const error& e);
  // The encoded line with every form of the API key (raw, quoted, URL-encoded,
  // and each as the writer escapes it) replaced by "[apiKey]", in one pass.
  [[nodiscard]] std::string scrub(std::string line);

  // --- Commands (commands) ---
  [[nodiscard]] result<std::string> dispatch(std::string_view line);
  [[nodiscard]] result<std::string> domainArg(const std::vector<std::string>& args, std::string_view usage,
                                              std::size_t least, std::size_t most);
  [[nodiscard]] result<std::string> list(const std::vector<std::string>& args);
  [[nodiscard]] result<std::string> ensure(const std::vector<std::string>& args);
  [[nodiscard]] result<std::string> remove(const std::vector<std::string>& args);
  [[nodiscard]] result<std::string> restore(const std::vector<std::string>& args);

  // --- Setup (setup) ---
  [[nodiscard]] std::string setup();

  // --- Pacing (api) ---
  // Waits until the call log has room, logs the call and returns its stamp
  // (milliseconds since the epoch).
  long long waitForCallRoom();
  // Moves the call's stamp to now, when its request goes out: setting up a
  // connection can take longer than the margin, and Namecheap counts the
  // arrival, not the decision.
  void restampCall(long long stamp);

  // --- Reading and applying (change) ---
  [[nodiscard]] result<hostSet> readSet(std::string_view domain);
  [[nodiscard]] result<std::string> apply(std::string_view verb, std::string_view domain, const hostSet& set,
                                          std::string_view startingMail, const change& c);
  void publishRecords(std::string_view domain, std::string_view backupId, const std::vector<bool>& live,
                      const change& c);
  // Holds the domain's lock across processes, from the read of its set to the
  // end of the read-back after a write, so that two changes of one domain
  // cannot both start from the same set. Released by `unlockDomain`, by the
  // guard's end, or by the process's death. A lock held by another change is
  // waited for up to 60 s on the monotonic clock, with one progress line;
  // a lock still held then, or one that cannot be taken, refuses the change.
  [[nodiscard]] result<void> lockDomain(std::string_view domain);
  void unlockDomain();

  // --- Backups (backup) ---
  [[nodiscard]] result<std::string> saveBackup(std::string_view domain, std::string_view verb, const hostSet& set);
  [[nodiscard]] result<backup> loadBackup(std::string_view domain, std::string_view id);
  [[nodiscard]] std::vector<std::string> recentBackups(std::string_view domain, std::size_t n);
  [[nodiscard]] std::string backupDir(std::string_view domain) const;

  // --- Name servers (live) ---
  // Begins finding the domain's authoritative servers on a helper thread, so
  // that the look-up runs beside other work, unless the run has begun it.
  void lookAhead(std::string_view domain);
  // The domain's authoritative servers, found once in the run; an empty list
  // counts as the error "none was found".
  [[nodiscard]] serverList authServers(std::string_view domain);
  [[nodiscard]] confirmation confirm(std::string_view domain, const change& c);
  [[nodiscard]] result<std::string> check(const std::vector<std::string>& args);
};

// Runs one request and gives the exit status, 0 or 1.
[[nodiscard]] int run(std::istream& in, sink out, clock time, deployment env = defaultDeployment());

}  // namespace nc
