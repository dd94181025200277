// Namecheap's XML API: every call with its credentials, client address,
// pacing, envelope and errors; the account's domain list and a domain's host
// set.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"
#include "records.h"
#include "tries.h"

namespace nc {

struct clock;

// The largest answer of a call that is read; a longer one fails the call.
// A set whose getHosts answer outgrows it can never be read again.
inline constexpr std::size_t answerLimit = 4 * 1024 * 1024;

// --- The envelope ----------------------------------------------------------------

struct xmlHost {
  std::string Name, Type, Address, MXPref, TTL, IsDDNSEnabled;
};

struct xmlDomain {
  std::string Name, IsOurDNS;
};

struct apiResponse {
  struct errorEntry {
    std::string Number;
    std::string Message;
  };
  struct hostsResult {
    std::string Domain, EmailType, IsUsingOurDNS;
    std::vector<xmlHost> Hosts;
  };
  struct setHostsResult {
    std::string IsSuccess;
  };
  struct paging {
    long long TotalItems = 0, CurrentPage = 0, PageSize = 0;
  };
  struct commandResponse {
    hostsResult Hosts;
    setHostsResult SetHosts;
    std::vector<xmlDomain> Domains;
    paging Paging;
  };

  std::string Status;
  std::vector<errorEntry> Errors;
  commandResponse CommandResponse;
};

// Decodes an answer's body as UTF-8, whatever encoding it declares;
// elements and attributes by their local name, so that a namespace prefix
// never matters. Nothing when the body is not well-formed XML, holds a
// document type declaration or a Paging value is not an integer.
[[nodiscard]] std::optional<apiResponse> decodeEnvelope(std::string_view body);

// --- Results of the commands -------------------------------------------------------

struct accountDomain {
  std::string Name;  // normalised
  bool OurDNS = false;
};

// The account's domains as far as they were read.
struct accountDomains {
  std::vector<accountDomain> Domains;
  // False when the list stopped at its page limit while Namecheap's count
  // promised more: a domain not in it may still be in the account.
  bool Complete = true;
};

struct hostSet {
  std::string EmailType;
  bool OurDNS = false;
  std::vector<record> Records;
};

using formParams = std::vector<std::pair<std::string, std::string>>;

// The body of a form POST: names and values URL-encoded with "+" for a space,
// pairs in ascending byte order of their names.
[[nodiscard]] std::string formBody(const formParams& params);

// The SLD (before the first dot) and the TLD (everything after it).
[[nodiscard]] std::pair<std::string, std::string> splitDomain(std::string_view domain);

// The numbered parameters of a write (without the five of every call).
[[nodiscard]] formParams setHostsParams(std::string_view domain, std::string_view emailType,
                                        const std::vector<record>& records);

// Where the client address comes from, in the order that decides: the
// namecheap connection's Whitelisted IP (`connection`), else the clientIp
// setting (`setting`), else the address service.
enum class addressSource { connection, setting, service };
[[nodiscard]] addressSource addressSourceOf(std::string_view connection, std::string_view setting);

// --- Waiting and pacing -----------------------------------------------------------

// How the client waits on Namecheap and tells of it, through its run: a
// progress line before each wait, then the run's pause (which keeps a held
// domain lock alive meanwhile); and `alive`, which tells those waiting for a
// held domain lock that its holder is still at work, before each try of a
// call and all through its exchange.
struct waiting {
  std::function<void(std::string_view status)> progress;
  std::function<void(std::chrono::nanoseconds)> pause;
  std::function<void()> alive;
};

struct waitBound;

// The latest moment a try's request may go out, so that the try ends within
// a bound of wait_bounds.h (with room after it, for a write, to settle a lost
// answer), and the bound that sets it.
struct callDeadline {
  std::chrono::steady_clock::time_point latestStart;
  const waitBound* bound = nullptr;

  // The failure of a call that was not made since it could not go out by
  // `latestStart`: an apiError of failure outOfTime, outcome notSent.
  [[nodiscard]] apiError missed() const;
};

// The pacing of a run's calls (api_pacing.cpp): the call log in the run's
// working directory, read on the run's clock, keeps the member's processes to
// the budgets of call_limits.h; a call that finds no room in the minute waits
// through `wait`.
struct pacing {
  const std::string& dir;
  const clock& time;
  waiting wait;
  bool callLogUnwritable = false;  // said once a run
  // The run's change has gone past its backup (its write has been asked
  // for): its calls may take the room of the hour's and the day's budget kept
  // for that. Set by the client's write, cleared when the domain's lock goes.
  bool pastBackup = false;
  // The deadline of the try under way, set by the client's tries: a wait for
  // room that would end past it refuses the call. None: the call waits as long
  // as the budgets ask.
  std::optional<callDeadline> deadline = std::nullopt;
};

// Waits until the call log has room in the minute, logs the call and returns
// its stamp (milliseconds since the epoch). Errors: an apiError of failure
// overBudget, nothing logged, when the hour's or the day's budget has no
// room within a wait of the minute's length; `pacing::deadline`'s missed
// call, nothing logged and no wait, when the room comes after it.
[[nodiscard]] result<long long> waitForCallRoom(pacing& pace);
// Logs a request of a call that the HTTP client sends again, and adds its
// stamp to the call's; false, and nothing logged, when a budget has no room
// for it.
[[nodiscard]] bool stampResend(pacing& pace, std::vector<long long>& stamps);
// Moves the call's stamps to now, once its exchange has ended: Namecheap
// counts a request when it arrives, which only the end of the exchange is
// sure to follow, while connecting and writing the log take their time.
void restampCall(pacing& pace, const std::vector<long long>& stamps);

// --- The client --------------------------------------------------------------------

// What the client calls with, fixed for the run it is made for.
struct apiAccess {
  std::string endpoint;  // Namecheap's API, in production or in the sandbox
  std::string apiUser, apiKey;
  std::string givenIP;  // the client address the run was given; empty: the address service's
  std::string addressService;
  std::string caFile;  // trusted certificates for HTTPS; empty: the system's
  // The limit of one HTTP exchange, connecting, sending and reading the
  // whole answer included.
  std::chrono::milliseconds timeout = deployedHTTPTimeout;
};

// One per run. It reaches the run only through what a call needs: what it
// calls with, and the pacing of its calls, whose waits are also the client's
// own.
struct client {
  apiAccess access;
  pacing pace;
  std::string clientIP;  // found from the address service, kept for the run
  // Namecheap's refusal for its call limit that outlasted the waits of a
  // call: the run's later calls end with it at once, making none of their own.
  std::optional<apiError> stillLimited;
  // When the last exchange with Namecheap ended, on the run's monotonic clock:
  // a connection idle for longer than a moment is not used again.
  std::optional<std::chrono::steady_clock::time_point> lastExchange;
  // The ends of the request's and the command's bounds on waiting on
  // Namecheap (wait_bounds.h), on the run's monotonic clock, each set by the
  // first try it bounds.
  std::optional<std::chrono::steady_clock::time_point> requestEnds, commandEnds;
  // The command is a change in mode apply: its reads before its backup leave
  // room in the bound for the write and its settling.
  bool changing = false;

  client(apiAccess runAccess, pacing runPacing);
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Errors: the refusal of `address`, or an apiError. Its Outcome tells an
  // answer Namecheap gave from a request that never went out, and both from a
  // request that went out but whose answer was lost (the time-out, a dropped
  // connection, an answer broken off after its status line): Namecheap may
  // have carried that one out. A call the budgets of the hour or the day
  // have no room for (overBudget), or one made after the call limit outlasted
  // an earlier call's waits (`stillLimited`), is never sent.
  [[nodiscard]] result<apiResponse> call(std::string_view command, const formParams& params);
  // The client address, or the refusal that it could not be found. The
  // address service is asked up to three times, as a read is tried, when it
  // cannot be reached, answers HTTP 5xx or breaks off; within a try of `read`
  // or `write`, only while the call can still go out by its deadline.
  [[nodiscard]] result<std::string> address();
  // A command begins (`changes`: a change in mode apply); its bound is set by
  // its first try.
  void beginCommand(bool changes);

  // `call` tried again where that is safe, each try paced like any call, and
  // one progress line for each wait. A read is tried up to twice more after
  // a passing fault (`apiError::passing`): 2 s, then 5 s later; after the
  // call limit, once the minute of Namecheap's window has passed. A write is
  // sent again only when it cannot have been made: its request never went
  // out, or Namecheap refused it for the call limit. Any other failure of a
  // write is the caller's to judge by its Outcome. Neither waits out a spent
  // budget of the hour or the day, and a call limit that outlasts the tries
  // ends the run's later calls too (`stillLimited`). A write, and every call
  // after it until the domain's lock goes, is past its change's backup
  // (`pacing::pastBackup`).
  //
  // Each try starts, its wait for room included, only while it can end
  // within the command's and the request's bounds (wait_bounds.h): a read's
  // exchange must fit, and a change's read before its backup leaves room for
  // the write's too; a write's exchange must leave room for the whole wait
  // for a late write and one read after it. A try that could not is not
  // made, and the call fails with the deadline's missed call, so that a
  // request past its bound ends its later commands at once.
  [[nodiscard]] result<apiResponse> read(std::string_view command, const formParams& params);
  [[nodiscard]] result<apiResponse> write(std::string_view command, const formParams& params);

  // The account's domains, read in pages of 100 (at most 50 pages). Errors:
  // those of `read`; a failing page drops the domains of earlier pages.
  [[nodiscard]] result<accountDomains> domains();
  // The domain's whole set as Namecheap holds it. Errors: those of `read`.
  [[nodiscard]] result<hostSet> getHosts(std::string_view domain);
  // Replaces the domain's whole set; an empty mail setting is not sent.
  // Errors: those of `write`, or an apiError when Namecheap answers OK without
  // confirming the write.
  [[nodiscard]] result<void> setHosts(std::string_view domain, std::string_view emailType,
                                      const std::vector<record>& records);
};

}  // namespace nc
