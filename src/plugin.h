// The plugin: the one object that owns everything of a run (its settings,
// secrets, API client with the pacing of its calls, clock, deployment,
// output, the domain lock it holds and the name servers found) and whose
// methods are the run's operations. Each group of methods is defined in the
// module named beside it, and each group of its state is kept by that module.
#pragma once

#include <chrono>
#include <map>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api.h"
#include "backup.h"
#include "change.h"
#include "clock.h"
#include "deployment.h"
#include "errors.h"
#include "json.h"
#include "live.h"
#include "lock.h"
#include "outcome.h"
#include "output.h"
#include "records.h"
#include "settings.h"

namespace nc {

struct plugin {
  outputState output;  // the sink of every line and the key's redaction (output)
  // What the run is given: its settings and the member's secrets, where it
  // reaches the world outside, its working directory (backups, domain locks,
  // the call log) and its clock.
  settings cfg;
  secrets sec;
  deployment env;
  std::string dir;
  clock time;
  std::unique_ptr<client> api;  // with the pacing of the run's calls (api, api_pacing)
  domainLock changeLock;        // the held lock of a domain being changed, if any (lock)
  liveState live;               // the confirmation's budget and the servers found (live)
  // In mode dryrun, each domain's set as the request's earlier changes would
  // leave it, so that a later item is shown on that set (change).
  std::map<std::string, hostSet, std::less<>> dryRunSets;

  // --- Output (output) ---
  void emit(const jsonOut& message);
  // Writes an encoded message: the key redacted, a line feed added.
  void emitLine(std::string line);
  void progress(std::string_view status);
  void publish(std::string_view type, jsonOut payload);
  // Ends the run with a failed result line (a request that cannot be carried out).
  void failRun(std::string text);
  // Publishes the events of a command's outcome and gives its answer, both
  // rendered from it (`render`).
  [[nodiscard]] answer reportOutcome(std::string_view command, std::string_view domain, outcome o);
  // The encoded line with every form of the API key (raw, quoted, URL-encoded,
  // and each as the writer escapes it) replaced by "[apiKey]", in one pass.
  [[nodiscard]] std::string scrub(std::string line);

  // --- Commands (commands) ---
  // Carries out one command line and reports its outcome.
  [[nodiscard]] answer dispatch(std::string_view line);
  [[nodiscard]] result<std::string> domainArg(const std::vector<std::string>& args, std::string_view usage,
                                              std::size_t least, std::size_t most);
  [[nodiscard]] result<outcome> list(const std::vector<std::string>& args);
  [[nodiscard]] result<outcome> ensure(const std::vector<std::string>& args);
  [[nodiscard]] result<outcome> remove(const std::vector<std::string>& args);
  [[nodiscard]] result<outcome> restore(const std::vector<std::string>& args);

  // --- Setup (setup) ---
  [[nodiscard]] std::string setup();

  // --- Reading and applying (change) ---
  [[nodiscard]] result<hostSet> readSet(std::string_view domain);
  // The set a change is computed on: in mode dryrun, the set as the
  // request's earlier changes of the domain would leave it; else readSet's.
  [[nodiscard]] result<hostSet> setToChange(std::string_view domain);
  // The outcome of a change computed on `set` (read under the domain's lock),
  // backed up as `verb`'s; the error is a refusal before anything was written.
  [[nodiscard]] result<outcome> apply(std::string_view verb, std::string_view domain, const hostSet& set,
                                      std::string_view startingMail, const change& c, mailSwitching switching);

  // --- The domain lock (lock) ---
  // Holds the domain's lock across processes, from the read of its set to the
  // end of the read-back after a write, so that two changes of one domain
  // cannot both start from the same set. Released by `unlockDomain`, by the
  // guard's end, or by the process's death. A lock held by another change is
  // waited for up to 60 s on the monotonic clock, with one progress line;
  // a lock still held then, or one that cannot be taken, refuses the change.
  [[nodiscard]] result<void> lockDomain(std::string_view domain);
  void unlockDomain();
  // Waits `d` on the run's clock. While the domain's lock is held, its file is
  // touched every few seconds, so that the changes queued behind a change
  // that waits on Namecheap (its call limit, a passing fault) go on waiting
  // for it, while one that hangs stops touching it.
  void pause(std::chrono::nanoseconds d);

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

// The run's progress lines and its pause, as the client and its pacing wait,
// and the touch of a held domain lock while the client is at work.
[[nodiscard]] inline waiting waitingOf(plugin& p) {
  return {[&p](std::string_view status) { p.progress(status); }, [&p](std::chrono::nanoseconds d) { p.pause(d); },
          [&p] { p.changeLock.touch(); }};
}

// A plugin begun as a run begins it, before its request is read: where its
// lines go, its clock, where it reaches the world outside, and the book in
// which the name servers it finds are kept, each domain's looked up once a
// run. `run` and the tests' runs both begin theirs here.
inline void beginRun(plugin& p, sink out, clock time, deployment env) {
  p.output.sink = std::move(out);
  p.time = std::move(time);
  p.env = std::move(env);
  p.live.authLookups = std::make_unique<serverBook>();
}

// What the run's client calls with, from the run's settings, secrets and
// deployment: the one place they are read for it.
[[nodiscard]] inline apiAccess accessOf(const plugin& p) {
  apiAccess a{.endpoint = p.cfg.Sandbox ? p.env.sandboxEndpoint : p.env.productionEndpoint,
              .apiUser = p.sec.APIUser,
              .apiKey = p.sec.APIKey,
              .givenIP = {},
              .addressService = p.env.addressService,
              .caFile = p.env.caFile,
              .timeout = p.env.httpTimeout};
  switch (addressSourceOf(p.sec.ClientIP, p.cfg.ClientIP)) {
    case addressSource::connection: a.givenIP = p.sec.ClientIP; break;
    case addressSource::setting: a.givenIP = p.cfg.ClientIP; break;
    case addressSource::service: break;
  }
  return a;
}

// The run's client, with the pacing of its calls in the run's working
// directory on the run's clock; made once the settings, secrets and
// directory are known. It calls with them as they were then: a client
// for other ones is made anew.
[[nodiscard]] inline std::unique_ptr<client> newClient(plugin& p) {
  return std::make_unique<client>(accessOf(p), pacing{p.dir, p.time, waitingOf(p)});
}

}  // namespace nc
